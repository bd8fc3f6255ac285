#include "lib/patch.h"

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
// all are. The set of tags is looked up through a small open-addressed table of their words.
class TagSet {
public:
    TagSet()
    {
        slots_.fill(0);
        for (auto tag : tagTable) {
            std::uint32_t value = word(tag);
            std::size_t slot = hash(value);
            while (slots_[slot] != 0)
                slot = (slot + 1) % slots_.size();
            slots_[slot] = value;
        }
    }
    bool contains(std::uint32_t value) const
    {
        for (std::size_t slot = hash(value);; slot = (slot + 1) % slots_.size()) {
            if (slots_[slot] == value)
                return true;
            if (slots_[slot] == 0)
                return false;
        }
    }

private:
    static std::size_t hash(std::uint32_t value) { return (value * 2654435761u) >> 25; }
    std::array<std::uint32_t, 128> slots_;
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

// Appends `position` when a tag starts there. A tag's own occurrences do not overlap: of the tags,
// only "APPA" can overlap itself (at a distance of three), so an "APPA" three bytes after a kept one
// is skipped.
struct Collector {
    const std::uint8_t* data;
    std::vector<std::size_t>& cuts;
    const TagSet& tags;
    std::size_t lastAppa = SIZE_MAX;

    void check(std::size_t position)
    {
        std::uint32_t value = load(data + position);
        if (!tags.contains(value))
            return;
        if (value == appaWord) {
            if (lastAppa != SIZE_MAX && position - lastAppa < 4)
                return;
            lastAppa = position;
        }
        cuts.push_back(position);
    }
};

} // namespace

ObjectsList getObjectsList(std::vector<std::uint8_t> content)
{
    std::vector<std::size_t> cuts;
    cuts.reserve(content.size() / 128 + 2);
    cuts.push_back(0);
    const std::size_t n = content.size();
    if (n >= 4) {
        const std::size_t last = n - 4; // last position a tag can start at
        Collector collector{content.data(), cuts, tagSet()};
        std::size_t i = 0;
#if defined(__SSE2__)
        // 16 positions at a time: keep those whose four bytes are all tag bytes.
        const __m128i upperLow = _mm_set1_epi8(char('A' - 1));
        const __m128i upperHigh = _mm_set1_epi8(char('Z' + 1));
        const __m128i underscore = _mm_set1_epi8('_');
        auto tagBytes = [&](const std::uint8_t* p) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Signed compares: bytes 0x80-0xFF are negative and so below 'A'.
            __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, upperLow), _mm_cmplt_epi8(v, upperHigh));
            return _mm_or_si128(letter, _mm_cmpeq_epi8(v, underscore));
        };
        for (; i + 19 <= n; i += 16) {
            const std::uint8_t* p = content.data() + i;
            __m128i all = _mm_and_si128(_mm_and_si128(tagBytes(p), tagBytes(p + 1)),
                                        _mm_and_si128(tagBytes(p + 2), tagBytes(p + 3)));
            unsigned mask = unsigned(_mm_movemask_epi8(all));
            while (mask != 0) {
                unsigned bit = unsigned(__builtin_ctz(mask));
                collector.check(i + bit);
                mask &= mask - 1;
            }
        }
#endif
        for (; i <= last; ++i) {
            if (isTagByte(content[i]))
                collector.check(i);
        }
    }
    cuts.push_back(n);
    // Positions were found in ascending order, so the list is sorted already; only 0 can repeat.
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
