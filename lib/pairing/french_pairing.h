#pragma once

#include "lib/records/plugin_cells.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Finds, for the references that English-edition plugins take from their master, the same
// references in the French edition of that master, without the English edition: what a French
// player owns. A plugin's reference of the master is one whose FRMR high byte is the master's
// 1-based position in the plugin's master list.
//
// What identifies a reference is its object and where it stands (position and rotation); what a
// plugin sets on a reference it keeps (owner, lock, count ...) is no evidence against a match, and
// only tells apart the members of a stack (the table of subrecords is in french_pairing.cpp).
//
// Cells: an exterior by its grid. An interior (whose name is translated) by its content: the
// plugin's references of the master (object ID and place) found in each French interior, accepted
// only with a clear margin over the next candidate, or for a single reference found at its very
// place in the same rotation and in no other interior, when that interior holds the objects of all
// the cell's other references of the master; a door of the plugin that leads there, paired with
// the French edition's door at its place, names the French interior too. An interior that cannot
// be told apart is reported and gets nothing. Several plugin cells of different names that point
// at one French interior are all left unpaired.
//
// References of a paired cell: the same object ID at the same place within a tolerance (plugins
// move what they change), told apart inside a stack by an exact place or identical data, then
// (among those at its very place) by rotation and scale, then by the fewest differences in what a
// plugin sets; then the same object ID where the French cell has only one reference of it. What
// stays uncertain is reported with its reason.

struct FrenchOptions {
    float tolerance = 64.0f;        // game units on each axis: how far a plugin may have moved a reference
    float exactTolerance = 0.05f;   // a reference the plugin did not move
    std::size_t minimumScore = 2;   // references found in the interior
    double margin = 2.0;            // best score at least this many times the next one
    std::size_t threads = 1;        // that score and resolve the cells: the result is the same for any number
};

enum class CellMatch { grid, content, door, contentAndDoor };
// "grid", "content", "door", "content_and_door"
std::string_view matchName(CellMatch match);

enum class ReferenceMatch { placement, placementAndData, uniqueId };
// "placement", "placement_and_data", "unique_id"
std::string_view matchName(ReferenceMatch match);

enum class Unresolved {
    stack,        // several French references of the object at its place, nothing tells them apart
    missing,      // the French cell has no reference of the object that fits
    deleted,      // deleted (DELE) in the plugin and its object's ID is not unique in the French cell
    moved,        // moved to another cell (MVRF) and its object's ID is not unique in the French cell
    duplicate,    // another reference of the plugins was found at the same French reference
    cellUnpaired, // its cell has no French cell
};
// "stack", "missing", "deleted", "moved", "duplicate", "cell_unpaired"
std::string_view unresolvedName(Unresolved kind);

struct ResolvedReference {
    std::size_t reference = 0;      // index into the plugin cell's references
    std::size_t french = 0;         // index into the French cell's references
    ReferenceMatch match = ReferenceMatch::placement;
    std::uint32_t index = 0;        // the French reference's object index (its FRMR's low 24 bits)
};

struct UnresolvedReference {
    std::size_t reference = 0;
    Unresolved kind = Unresolved::missing;
    std::string reason;             // lower case
};

struct PluginCellPairing {
    std::size_t plugin = 0;         // index into the plugins
    std::size_t cell = 0;           // index into the plugin's cells
    std::optional<std::size_t> french; // index into the French edition's cells
    CellMatch match = CellMatch::grid;
    std::string evidence;           // how it was paired, or why not
    std::vector<ResolvedReference> resolved;      // in the order of the plugin's references
    std::vector<UnresolvedReference> unresolved;
    std::size_t masterReferences = 0;             // the plugin cell's references of the master
};

struct PluginSummary {
    std::uint8_t masterPosition = 0; // 0: the plugin does not list the master
    std::size_t masterReferences = 0, ownReferences = 0, otherMasterReferences = 0;
};

// The English and the French name of one interior cell, one char per byte (ISO 8859-1) as the
// records hold them; the database stores them as UTF-8 text.
struct InteriorName {
    std::string english;
    std::string french;
};

// An English interior name and the French one, one char per byte, as the records hold them.
struct NameEvidence {
    std::string english;
    std::string french;
    std::string source;             // "cell" (paired by content or doors) or "door"
};

struct NameConflict {
    std::string english;
    std::vector<std::string> french;
};

struct FrenchPairing {
    std::vector<PluginSummary> plugins;
    std::vector<PluginCellPairing> cells; // every cell of every plugin, plugin by plugin in file order
    std::vector<InteriorName> names;      // certain English -> French interior names, by English name
    std::vector<NameEvidence> nameEvidence;
    std::vector<NameConflict> nameConflicts;
};

// A placed reference of the master's own (master byte 0) in a French interior, as the search by
// content compares it: its object ID and its details by their numbers in FrenchPlaces.
struct FrenchPlace {
    std::uint32_t cell = 0;         // index into the French cells
    std::uint32_t id = 0;
    std::uint32_t details = 0;
    Placement placement;
};

// Where the references of the plugins lie, by object, in squares of the ground (x and y) twice as
// wide as the pairing's tolerance: a French reference of the object within the tolerance of one of
// them lies in its square or in one next to it, where its place is compared with theirs.
class PlaceSquares {
public:
    explicit PlaceSquares(float tolerance) : tolerance_(tolerance) {}
    float tolerance() const { return tolerance_; }
    void reserve(std::size_t references)
    {
        keys_.reserve(references);
        xs_.reserve(references);
        yzs_.reserve(references);
    }
    std::size_t size() const { return xs_.size(); }
    void add(const CellReference& reference);
    // The same with idKey(its ID), which a caller computes once per ID.
    void add(std::uint64_t idKey, const CellReference& reference);
    // Once every reference is added.
    void finish();
    // Lets the places go once nothing more is looked for: near() may not be asked again.
    void release();
    // Whether a reference of the plugins of the same object (ASCII case ignored) lies within the
    // tolerance of `reference` on every axis, as the pairing compares places; true as well, rarely,
    // for one of another object whose (object, square) hashes alike.
    bool near(const CellReference& reference) const;
    // The same for a place of an object known by idKey(its ID), which a reader computes once per ID.
    bool near(std::uint64_t idKey, const Placement& placement) const;
    static std::uint64_t idKey(std::string_view id);

private:
    float tolerance_;
    bool finished_ = false;
    struct Box {
        std::uint64_t key = 0;
        std::uint32_t begin = 0, end = 0; // its stretch of the places; end 0: a free slot
    };
    const Box* box(std::uint64_t key) const;
    bool nearIn(const Box& box, const Placement& placement) const;
    void reopen();
    std::vector<std::uint64_t> keys_;               // hash of (object, square) of each place, until finished
    // The places' x apart from the rest, so that a box is searched by x in a few cache lines; once
    // finished, by box and within a box by x.
    std::vector<float> xs_;
    std::vector<std::array<float, 2>> yzs_;
    std::vector<Box> boxes_;                        // a hash table of the boxes, open, its size a power of two
};

// The placed references of the French interiors, gathered as their cells are read.
class FrenchPlaces {
public:
    static constexpr std::uint32_t otherDetails = 0xFFFFFFFF;

    // With `details`, only those details texts get a number of their own (the plugin's: no other
    // can equal one of its references'); every other gets otherDetails. With `squares`, only the
    // references that may lie near one of the plugins' are noted: no other can be found by their
    // place. Both must outlive this.
    explicit FrenchPlaces(const std::unordered_set<std::string>* details = nullptr, const PlaceSquares* squares = nullptr)
        : knownDetails_(details), squares_(squares)
    {
    }
    // The tolerance the places were chosen for, when they were.
    std::optional<float> tolerance() const { return squares_ ? std::optional(squares_->tolerance()) : std::nullopt; }

    // Notes a reference of French cell `cell` when it is placed and the master's own.
    void add(std::size_t cell, const CellReference& reference);
    // For a reader that checks itself what add() checks (its references placed, the master's own and
    // near the plugins'): the numbers add() gives an object ID and a details text, a new one to each
    // in the order they are asked for (otherDetails for details that get none), and a place so
    // numbered, noted in the order of the file.
    std::uint32_t numberId(std::string_view id);
    std::uint32_t numberDetails(const std::string& details);
    void add(const FrenchPlace& place) { places_.push_back(place); }

    // In the order they were noted. A deque grows without a copy of what it holds.
    const std::deque<FrenchPlace>& places() const { return places_; }
    // The number of an object ID (ASCII case ignored) or of a details text some place has.
    std::optional<std::uint32_t> idNumber(std::string_view id) const;
    std::optional<std::uint32_t> detailsNumber(const std::string& details) const;

private:
    const std::unordered_set<std::string>* knownDetails_;
    const PlaceSquares* squares_;
    std::unordered_map<std::string, std::uint32_t> ids_, details_;
    std::deque<FrenchPlace> places_;
};

// The French edition's cells as the pairing reads them: every cell's name and place, the places of
// the interiors' references for the search by content, and one cell's references at a time, when a
// plugin cell is paired with it (a source may read them again from its file then).
class FrenchCells {
public:
    virtual ~FrenchCells() = default;
    virtual std::size_t size() const = 0;
    // Cell `cell` without its references: its record, name, flags and grid.
    virtual const CellRecord& header(std::size_t cell) const = 0;
    // Cell `cell` with its references, valid until the next call.
    virtual const CellRecord& withReferences(std::size_t cell) = 0;
    // The same from several threads at once, each with its own `buffer`, which it is read into where
    // the source does not hold it whole; valid while `buffer` is.
    virtual const CellRecord& withReferences(std::size_t cell, CellRecord& buffer) = 0;
    virtual const FrenchPlaces& places() const = 0;
};

// The cells of a French edition held whole in memory, which must outlive this.
class FrenchCellsInMemory : public FrenchCells {
public:
    explicit FrenchCellsInMemory(const PluginCells& cells);
    std::size_t size() const override { return cells_.cells.size(); }
    const CellRecord& header(std::size_t cell) const override { return cells_.cells[cell]; }
    const CellRecord& withReferences(std::size_t cell) override { return cells_.cells[cell]; }
    const CellRecord& withReferences(std::size_t cell, CellRecord&) override { return cells_.cells[cell]; }
    const FrenchPlaces& places() const override { return places_; }

private:
    const PluginCells& cells_;
    FrenchPlaces places_;
};

// What the pairing looks up in a French edition's cells whatever the plugins it pairs with them:
// the cells by grid and by name, and the interiors' places by object and square for the pairing's
// tolerance. Built once for cells read for several plugins, it is shared, read-only, by their
// pairings, from several threads at once if need be. `french` must outlive it, unchanged.
class FrenchIndex {
public:
    FrenchIndex(const FrenchCells& french, float tolerance);
    ~FrenchIndex();
    FrenchIndex(const FrenchIndex&) = delete;
    FrenchIndex& operator=(const FrenchIndex&) = delete;

    const FrenchCells& cells() const { return french_; }
    float tolerance() const { return tolerance_; }
    struct Tables;
    const Tables& tables() const { return *tables_; }

private:
    const FrenchCells& french_;
    float tolerance_;
    std::unique_ptr<const Tables> tables_;
};

FrenchPairing pairWithFrench(const std::vector<const PluginCells*>& plugins, FrenchCells& french, std::string_view master,
                             const FrenchOptions& options = {});
// The same through `index`, built of `french` for options.tolerance: the pairing is the one without it.
FrenchPairing pairWithFrench(const std::vector<const PluginCells*>& plugins, FrenchCells& french, const FrenchIndex& index,
                             std::string_view master, const FrenchOptions& options = {});
FrenchPairing pairWithFrench(const std::vector<const PluginCells*>& plugins, const PluginCells& french,
                             std::string_view master, const FrenchOptions& options = {});
