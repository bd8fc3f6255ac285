#pragma once

#include "lib/records/record_reader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The cells of a plugin file and the references inside them, as the format lays them out (public
// format notes and the open-source engine's reader):
// - The TES3 header holds HEDR and one MAST (master file name, zero-terminated) + DATA (u64 size)
//   pair per master, in order; a reference names its master by its 1-based position in that list.
// - A CELL record holds NAME (the cell's name; localized for interiors, empty or a region name for
//   exteriors) and DATA (12 bytes: u32 flags, 0x01 = interior; for exteriors two i32 grid
//   coordinates), further cell subrecords, then its references.
// - A reference begins with FRMR (u32: low 24 bits the object index, high byte the 1-based master
//   position, 0 for the plugin's own references), then NAME (object ID), optional subrecords, and
//   DATA (24 bytes: x, y, z, then the rotation about x, y, z, all f32) or DELE. Doors to interiors
//   carry DODT (24 bytes, the destination's position) and DNAM (the destination cell's name).
// - A moved reference is announced by MVRF (the same u32 as its FRMR) followed by CNDT (the target
//   grid, two i32) or CNAM (the target cell's name); its FRMR follows.
// - NAM0 (u32) counts the temporary references that follow it.

struct Placement {
    std::array<float, 3> position{};
    std::array<float, 3> rotation{};
};

// A text of a reference (its object ID, its details, a door's destination), one char per byte, held
// once in the pool of the cell records it was read with: the references of one object share it, and
// a reference takes a pointer's room for it. It compares and converts as the std::string it stands
// for; it lives as long as a cell record that holds its pool.
class PoolText {
public:
    PoolText() = default; // the empty text
    const std::string& str() const { return text_ ? *text_ : empty_; }
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    bool empty() const { return str().empty(); }
    std::size_t size() const { return str().size(); }
    const char* data() const { return str().data(); }

    friend bool operator==(const PoolText& a, const PoolText& b) { return a.text_ == b.text_ || a.str() == b.str(); }
    friend bool operator==(const PoolText& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const PoolText& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const PoolText& text) { return out << text.str(); }

private:
    friend class TextPool;
    friend class OptionalText;
    explicit PoolText(const std::string* text) : text_(text) {}
    static inline const std::string empty_;
    const std::string* text_ = nullptr;
};

// The texts of the references of some cell records, each once.
class TextPool {
public:
    PoolText intern(std::string_view text) { return text.empty() ? PoolText() : PoolText(&*texts_.emplace(text).first); }

private:
    std::unordered_set<std::string> texts_; // its elements stay where they are
};

// A reference's placement when it has one: as std::optional<Placement> reads. Its constructor is its
// own so that the flags of the reference that holds it may take the room after its flag.
class OptionalPlacement {
public:
    OptionalPlacement() {}
    OptionalPlacement(std::nullopt_t) {}
    OptionalPlacement(const Placement& placement) : value_(placement), has_(true) {}
    explicit operator bool() const { return has_; }
    bool has_value() const { return has_; }
    const Placement& operator*() const { return value_; }
    Placement& operator*() { return value_; }
    const Placement* operator->() const { return &value_; }
    Placement* operator->() { return &value_; }
    operator std::optional<Placement>() const { return has_ ? std::optional(value_) : std::nullopt; }

private:
    Placement value_;
    bool has_ = false;
};

// A text that may be missing (a door's destination): as std::optional<PoolText> reads, in a pointer's
// room. A text present but empty is told from a missing one.
class OptionalText {
public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(const PoolText& text) : text_(text.text_ ? text : PoolText(&presentEmpty_)) {}
    explicit operator bool() const { return text_.text_ != nullptr; }
    bool has_value() const { return text_.text_ != nullptr; }
    const PoolText& operator*() const { return text_; }
    const PoolText* operator->() const { return &text_; }

    friend bool operator==(const OptionalText& a, const OptionalText& b) { return a.has_value() == b.has_value() && a.text_ == b.text_; }
    friend bool operator==(const OptionalText& a, std::string_view b) { return a.has_value() && a.text_ == b; }
    friend bool operator==(const OptionalText& a, const char* b) { return a.has_value() && a.text_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const OptionalText& text)
    {
        return text ? out << '"' << *text << '"' : out << "(none)";
    }

private:
    static inline const std::string presentEmpty_;
    PoolText text_;
};

// A plugin of the real game's size holds a few hundred thousand of these, so they are laid out in
// 64 bytes: offsets in 32 bits (readPluginCells fails for a file of 4 GiB or more), the flags in the
// room the placement's optional leaves after its own flag, and the door's text in a pointer's room.
struct CellReference {
    std::uint32_t frmr = 0;          // the whole value: index in the low 24 bits, master in the high byte
    std::uint32_t offset = 0;        // of the FRMR subrecord in the file
    std::uint32_t moveOffset = 0;    // of that MVRF subrecord in the file, when moved
    [[no_unique_address]] OptionalPlacement placement;
    bool deleted = false;
    bool temporary = false;          // after the cell's NAM0
    bool moved = false;              // announced by an MVRF with its value
    PoolText id;                     // the NAME data up to its zero byte
    // Every subrecord of the reference but FRMR, NAME, DATA and DNAM, as tag, size and data: what
    // tells apart references of the same object at the same place (count, owner, lock, scale ...).
    PoolText details;
    OptionalText doorDestination;    // DNAM

    std::uint32_t index() const { return frmr & 0xFFFFFF; }
    std::uint8_t master() const { return std::uint8_t(frmr >> 24); }
};
static_assert(sizeof(CellReference) == 64, "a reference's flags lie in its placement's spare room");

// The largest file whose references' offsets a CellReference holds.
inline constexpr std::uint64_t largestCellFile = 0xFFFFFFFF;

struct CellRecord {
    std::size_t record = 0;          // its number in the file
    std::size_t offset = 0;          // of the record in the file
    std::span<const std::uint8_t> bytes; // the whole record (a view into the file's content)
    std::string name;                // the first NAME's data up to its zero byte, one char per byte
    std::uint32_t flags = 0;
    std::int32_t gridX = 0;
    std::int32_t gridY = 0;
    std::vector<CellReference> references;
    std::shared_ptr<const TextPool> texts; // where its references' texts are held

    bool interior() const { return (flags & 0x01) != 0; }
};

struct PluginCells {
    std::vector<std::string> masters; // MAST names, in order
    std::vector<CellRecord> cells;    // in file order
};

// Reads the header and every CELL record of a plugin held in memory (which must outlive the
// result). Throws RecordError for a damaged file, and for a CELL without a 12-byte DATA, or a FRMR,
// MVRF or reference DATA of the wrong size, and for a file larger than largestCellFile.
PluginCells readPluginCells(const std::string& fileName, std::span<const std::uint8_t> content);

// One CELL record read by `reader` (whose messages its errors use), its references' texts held in
// `texts`. Throws as readPluginCells.
CellRecord readCellRecord(const RecordReader& reader, const Record& record, const std::shared_ptr<TextPool>& texts);

// What readCellRecord reads of a CELL record (one `reader` read, with or without its list of
// subrecords), told to `sink` in the record's order as its subrecords are walked in place:
//   name(text)                         the cell's first NAME before its references
//   data(flags, gridX, gridY)          its first DATA before its references
//   reference(frmr, offset, temporary, moveOffset)   a FRMR (moveOffset: of the MVRF that moved it)
//   id(text), placement(placement), deleted(), door(text), detail(subrecord)   of that reference
//   end()                              after the last subrecord of a reference
// Texts are views into the record. Throws as readCellRecord.
template <typename Sink>
void walkCellRecord(const RecordReader& reader, const Record& record, Sink& sink)
{
    auto expectSize = [&](const Subrecord& subrecord, std::size_t size) {
        if (subrecord.data.size() != size)
            throw reader.error(record, subrecord, "holds " + std::to_string(subrecord.data.size()) + " bytes, not " + std::to_string(size));
    };
    bool named = false;
    bool hasData = false;
    bool temporary = false;
    bool inReferences = false;
    bool current = false;                     // a reference's subrecords are being read
    bool idEmpty = true;                      // of the current reference
    bool pendingMove = false;                 // an MVRF whose FRMR has not come yet: its value and offset
    std::uint32_t pendingMoveValue = 0;
    std::size_t pendingMoveOffset = 0;
    bool expectMoveTarget = false;            // the subrecord after MVRF is its CNDT or CNAM
    auto endReference = [&] {
        if (current)
            sink.end();
    };
    forEachSubrecord(record, [&](const Subrecord& subrecord) {
        if (subrecord.is("FRMR")) {
            expectSize(subrecord, 4);
            endReference();
            const std::uint32_t frmr = readU32(subrecord.data);
            const bool moved = pendingMove && pendingMoveValue == frmr;
            sink.reference(frmr, subrecord.offset, temporary, moved ? std::optional(pendingMoveOffset) : std::nullopt);
            pendingMove = expectMoveTarget = false;
            current = inReferences = idEmpty = true;
            return;
        }
        if (subrecord.is("MVRF")) {
            expectSize(subrecord, 4);
            endReference();
            pendingMove = true;
            pendingMoveValue = readU32(subrecord.data);
            pendingMoveOffset = subrecord.offset;
            expectMoveTarget = inReferences = true;
            current = false;
            return;
        }
        if (expectMoveTarget && (subrecord.is("CNDT") || subrecord.is("CNAM"))) {
            expectMoveTarget = false;
            return;
        }
        expectMoveTarget = false;
        if (subrecord.is("NAM0")) {
            endReference();
            temporary = inReferences = true;
            current = false;
            return;
        }
        if (current) {
            if (subrecord.is("NAME") && idEmpty) {
                const std::string_view id = textView(subrecord.data);
                idEmpty = id.empty();
                sink.id(id);
            } else if (subrecord.is("DATA")) {
                expectSize(subrecord, 24);
                Placement placement;
                for (std::size_t i = 0; i < 3; ++i) {
                    placement.position[i] = readF32(subrecord.data, 4 * i);
                    placement.rotation[i] = readF32(subrecord.data, 12 + 4 * i);
                }
                sink.placement(placement);
            } else if (subrecord.is("DELE")) {
                sink.deleted();
            } else if (subrecord.is("DNAM")) {
                sink.door(textView(subrecord.data));
            } else {
                sink.detail(subrecord);
            }
            return;
        }
        if (inReferences)
            return;
        if (subrecord.is("NAME") && !named) {
            sink.name(textView(subrecord.data));
            named = true;
        } else if (subrecord.is("DATA") && !hasData) {
            expectSize(subrecord, 12);
            sink.data(readU32(subrecord.data, 0), readI32(subrecord.data, 4), readI32(subrecord.data, 8));
            hasData = true;
        }
    });
    endReference();
    if (!hasData)
        throw reader.error(record, "the CELL record has no DATA subrecord before its references");
}

// A reference's details as CellReference holds them: each subrecord as tag, size, ":" and data.
void appendDetail(std::string& details, const Subrecord& subrecord);

// The masters of a TES3 header record.
std::vector<std::string> mastersOf(const Record& header);

// The 1-based position of `master` in `masters` (compared without regard to ASCII case), or 0.
std::uint8_t masterPosition(const std::vector<std::string>& masters, std::string_view master);
