#include "lib/patcher/plugin_scanner.h"

#include "lib/files/text_conversion.h"
#include "lib/utils.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const std::array<std::string_view, 37> tagTable = {
    "ACTI", "ALCH", "APPA", "ARMO", "BOOK", "BODY", "CELL", "CLAS", "CLOT", "CONT",
    "CREA", "DOOR", "DIAL", "ENCH", "FACT", "FRMR", "GLOB", "INFO", "INGR", "LAND",
    "LEVC", "LEVI", "LIGH", "LTEX", "MGEF", "MISC", "NPC_", "PGRD", "PROB", "REPA",
    "SCPT", "SKIL", "SNDG", "SOUN", "SPEL", "STAT", "WEAP"};

ObjectsList::ObjectsList(std::vector<std::uint8_t> content, std::vector<std::size_t> cuts)
    : content_(std::move(content)), cuts_(std::move(cuts))
{
    assert(cuts_.size() >= 2 && cuts_.front() == 0 && cuts_.back() == content_.size() && "cuts span the content");
}

std::span<const std::uint8_t> ObjectsList::operator[](std::size_t index) const
{
    assert(index < size() && "object index in range");
    return std::span<const std::uint8_t>(content_).subspan(cuts_[index], cuts_[index + 1] - cuts_[index]);
}

std::vector<std::vector<std::uint8_t>> ObjectsList::copies() const
{
    std::vector<std::vector<std::uint8_t>> result;
    result.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        auto object = (*this)[i];
        result.emplace_back(object.begin(), object.end());
    }
    return result;
}

namespace {

constexpr std::uint32_t word(std::string_view tag)
{
    return std::uint32_t(std::uint8_t(tag[0])) | std::uint32_t(std::uint8_t(tag[1])) << 8 |
           std::uint32_t(std::uint8_t(tag[2])) << 16 | std::uint32_t(std::uint8_t(tag[3])) << 24;
}

constexpr std::uint32_t appaWord = word("APPA");

// Every tag is made of upper-case letters and "_": a position can start a tag only if its four bytes
// all are. The set of tags is looked up through a table of their words in which no two tags share a
// slot (checked below), so a lookup is one load and one compare.
class TagSet {
public:
    TagSet()
    {
        slots_.fill(0);
        for (auto tag : tagTable) {
            std::uint32_t value = word(tag);
            assert(slots_[hash(value)] == 0 && "no two tags share a slot");
            slots_[hash(value)] = value;
        }
    }
    bool contains(std::uint32_t value) const { return slots_[hash(value)] == value; }

private:
    static std::size_t hash(std::uint32_t value) { return (value * 2654435761u) >> 23; }
    std::array<std::uint32_t, 512> slots_;
};

const TagSet& tagSet()
{
    static const TagSet set;
    return set;
}

bool isTagByte(std::uint8_t b)
{
    return (b >= 'A' && b <= 'Z') || b == '_';
}

std::uint32_t load(const std::uint8_t* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value; // little-endian hosts only, as every target of the program is
}

// Appends to `cuts` every position in [begin, end) where a tag other than "APPA" starts, and to
// `appa` every position where "APPA" starts; reads up to three bytes past `end` (never past `n`).
// Positions are pushed plus `base` (the file offset of data[0]); with `kinds`, the kind of each cut
// beside it.
void scanRange(const std::uint8_t* data, std::size_t n, std::size_t begin, std::size_t end, std::vector<std::size_t>& cuts,
               std::vector<std::size_t>& appa, std::size_t base = 0, std::vector<std::uint8_t>* kinds = nullptr)
{
    if (n < 4)
        return;
    const std::size_t last = std::min(end, n - 3); // one past the last position a tag can start at
    const TagSet& tags = tagSet();
    static const std::uint32_t cellWord = word("CELL");
    static const std::uint32_t frmrWord = word("FRMR");
    auto check = [&](std::size_t position) {
        std::uint32_t value = load(data + position);
        if (!tags.contains(value))
            return;
        if (value == appaWord) {
            appa.push_back(base + position);
            return;
        }
        cuts.push_back(base + position);
        if (kinds)
            kinds->push_back(value == cellWord ? CutKind::cell : value == frmrWord ? CutKind::reference : CutKind::other);
    };
    std::size_t i = begin;
#if defined(__SSE2__)
    // 16 positions at a time: keep those whose four bytes are all tag bytes. Each byte is classified
    // once; a position's mask bit is that of its byte and the three after it, from this block and
    // the next.
    const __m128i upperLow = _mm_set1_epi8(char('A' - 1));
    const __m128i upperHigh = _mm_set1_epi8(char('Z' + 1));
    const __m128i underscore = _mm_set1_epi8('_');
    auto tagBytes = [&](const std::uint8_t* p) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compares: bytes 0x80-0xFF are negative and so below 'A'.
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, upperLow), _mm_cmplt_epi8(v, upperHigh));
        return std::uint32_t(unsigned(_mm_movemask_epi8(_mm_or_si128(letter, _mm_cmpeq_epi8(v, underscore)))));
    };
    if (i + 32 <= n && i + 16 <= last) {
        std::uint32_t here = tagBytes(data + i);
        for (; i + 16 <= last && i + 32 <= n; i += 16) {
            const std::uint32_t next = tagBytes(data + i + 16);
            const std::uint32_t both = here | next << 16;
            unsigned mask = unsigned(both & both >> 1 & both >> 2 & both >> 3) & 0xFFFFu;
            while (mask != 0) {
                unsigned bit = unsigned(__builtin_ctz(mask));
                check(i + bit);
                mask &= mask - 1;
            }
            here = next;
        }
    }
#endif
    for (; i < last; ++i) {
        if (isTagByte(data[i]))
            check(i);
    }
}

// A tag's own occurrences do not overlap: of the tags, only "APPA" can overlap itself (at a
// distance of three), so an "APPA" less than four bytes after a kept one is skipped.
std::vector<std::size_t> keptAppa(const std::vector<std::size_t>& candidates)
{
    std::vector<std::size_t> kept;
    std::size_t lastAppa = SIZE_MAX;
    for (std::size_t position : candidates) {
        if (lastAppa != SIZE_MAX && position - lastAppa < 4)
            continue;
        lastAppa = position;
        kept.push_back(position);
    }
    return kept;
}

// The cuts of `content` scanned in `chunks` parts (by as many threads): each part finds the tags
// that start in it; the "APPA" rule is then applied over the whole file in order, so the cuts are
// those of one pass.
} // namespace

PartScan::PartScan(std::size_t size, std::size_t parts)
    : size_(size), found_(std::max<std::size_t>(parts, 1)), appa_(std::max<std::size_t>(parts, 1))
{
}

std::size_t PartScan::begin(std::size_t part) const
{
    // size_ * part / parts, exactly and without overflow: the remainder and the part are both below
    // the number of parts, which stays far below 2^32.
    const std::size_t parts = found_.size();
    return size_ / parts * part + size_ % parts * part / parts;
}

void PartScan::scanInside(std::span<const std::uint8_t> content, std::size_t part)
{
    assert(content.size() == size_ && "the content the scan was made for");
    const std::size_t from = begin(part);
    const std::size_t to = begin(part + 1);
    // Positions whose four bytes all lie in the part; the last three are left for finish().
    const std::size_t inside = part + 1 == found_.size() ? to : std::max(from, to >= 3 ? to - 3 : 0);
    found_[part].reserve((to - from) / 128 + 16);
    scanRange(content.data(), content.size(), from, inside, found_[part], appa_[part]);
}

std::vector<std::size_t> PartScan::finish(std::span<const std::uint8_t> content)
{
    assert(content.size() == size_ && "the content the scan was made for");
    const std::size_t n = content.size();
    for (std::size_t part = 0; part + 1 < found_.size(); ++part) {
        const std::size_t to = begin(part + 1);
        scanRange(content.data(), n, std::max(begin(part), to >= 3 ? to - 3 : 0), to, found_[part], appa_[part]);
    }
    std::vector<std::size_t> allAppa;
    for (auto& part : appa_)
        allAppa.insert(allAppa.end(), part.begin(), part.end());
    std::vector<std::size_t> kept = keptAppa(allAppa);
    std::size_t total = 2 + kept.size();
    for (auto& part : found_)
        total += part.size();
    std::vector<std::size_t> cuts;
    cuts.reserve(total);
    cuts.push_back(0);
    auto appaAt = kept.begin();
    for (auto& part : found_) {
        for (std::size_t position : part) {
            for (; appaAt != kept.end() && *appaAt < position; ++appaAt)
                cuts.push_back(*appaAt);
            cuts.push_back(position);
        }
        std::vector<std::size_t>().swap(part);
    }
    cuts.insert(cuts.end(), appaAt, kept.end());
    cuts.push_back(n);
    return cuts;
}

ChunkScan::ChunkScan(std::size_t size, std::size_t parts) : size_(size), parts_(std::max<std::size_t>(parts, 1))
{
}

std::size_t ChunkScan::begin(std::size_t part) const
{
    // size_ * part / parts, exactly and without overflow: the remainder and the part are both below
    // the number of parts, which stays far below 2^32.
    const std::size_t parts = parts_.size();
    return size_ / parts * part + size_ % parts * part / parts;
}

void ChunkScan::scan(std::size_t part, std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count)
{
    assert(bytes.size() >= std::min(count + 3, size_ - offset) && "the chunk and the three bytes after it");
    Part& into = parts_[part];
    scanRange(bytes.data(), bytes.size(), 0, count, into.cuts, into.appa, offset, &into.kinds);
}

std::vector<std::size_t> ChunkScan::finish(std::vector<std::uint8_t>& kinds)
{
    std::vector<std::size_t> allAppa;
    for (auto& part : parts_)
        allAppa.insert(allAppa.end(), part.appa.begin(), part.appa.end());
    std::vector<std::size_t> kept = keptAppa(allAppa);
    std::size_t total = 2 + kept.size();
    for (auto& part : parts_)
        total += part.cuts.size();
    std::vector<std::size_t> cuts;
    cuts.reserve(total);
    kinds.clear();
    kinds.reserve(total);
    cuts.push_back(0);
    kinds.push_back(CutKind::other);
    auto appaAt = kept.begin();
    for (auto& part : parts_) {
        for (std::size_t i = 0; i < part.cuts.size(); ++i) {
            for (; appaAt != kept.end() && *appaAt < part.cuts[i]; ++appaAt) {
                cuts.push_back(*appaAt);
                kinds.push_back(CutKind::other);
            }
            cuts.push_back(part.cuts[i]);
            kinds.push_back(part.kinds[i]);
        }
        part = Part{};
    }
    for (; appaAt != kept.end(); ++appaAt) {
        cuts.push_back(*appaAt);
        kinds.push_back(CutKind::other);
    }
    cuts.push_back(size_);
    kinds.push_back(CutKind::other);
    return cuts;
}

std::vector<std::size_t> cutPositions(std::span<const std::uint8_t> content, std::size_t threads)
{
    PartScan scan(content.size(), std::max<std::size_t>(1, std::min(threads, content.size() / (1u << 16) + 1)));
    inParallel(scan.parts(), [&](std::size_t part) { scan.scanInside(content, part); });
    return scan.finish(content);
}

ObjectsList getObjectsList(std::vector<std::uint8_t> content)
{
    return getObjectsList(std::move(content), 1);
}

ObjectsList getObjectsList(std::vector<std::uint8_t> content, std::size_t threads)
{
    std::vector<std::size_t> cuts = cutPositions(content, threads);
    // 0 can repeat (a tag at offset 0): the first object is then empty, as it should be.
    return ObjectsList(std::move(content), std::move(cuts));
}

std::string getName(std::span<const std::uint8_t> object)
{
    static constexpr std::uint8_t nameTag[] = {'N', 'A', 'M', 'E'};
    auto found = std::search(object.begin(), object.end(), std::begin(nameTag), std::end(nameTag));
    if (found == object.end())
        return {};
    std::size_t s = std::size_t(found - object.begin());
    std::size_t n = object.size();
    if (s + 7 >= n)
        return {};
    std::uint64_t size = std::uint64_t(object[s + 4]) | std::uint64_t(object[s + 5]) << 8 |
                         std::uint64_t(object[s + 6]) << 16 | std::uint64_t(object[s + 7]) << 24;
    if (size == 0 || s + 7 + size > n)
        return {};
    std::string name(reinterpret_cast<const char*>(object.data() + s + 8), std::size_t(size - 1));
    std::replace(name.begin(), name.end(), '\'', '%');
    return name;
}

std::string cellTableName(std::span<const std::uint8_t> recordBytes)
{
    // The first cut after offset 0: different tags' occurrences may overlap, so every offset counts.
    std::size_t cut = recordBytes.size();
    for (std::size_t at = 1; at + 4 <= recordBytes.size() && cut == recordBytes.size(); ++at)
        for (std::string_view tag : tagTable)
            if (std::memcmp(recordBytes.data() + at, tag.data(), 4) == 0) {
                cut = at;
                break;
            }
    return latin1ToUtf8(getName(recordBytes.first(cut)));
}
