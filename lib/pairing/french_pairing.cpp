#include "lib/pairing/french_pairing.h"

#include "lib/files/text_conversion.h"
#include "lib/pairing/reference_pairing.h"
#include "lib/records/parallel_for.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

std::string_view matchName(CellMatch match)
{
    switch (match) {
    case CellMatch::grid:
        return "grid";
    case CellMatch::content:
        return "content";
    case CellMatch::door:
        return "door";
    case CellMatch::contentAndDoor:
        return "content_and_door";
    }
    return "unknown";
}

std::string_view matchName(ReferenceMatch match)
{
    switch (match) {
    case ReferenceMatch::placement:
        return "placement";
    case ReferenceMatch::placementAndData:
        return "placement_and_data";
    case ReferenceMatch::uniqueId:
        return "unique_id";
    }
    return "unknown";
}

std::string_view unresolvedName(Unresolved kind)
{
    switch (kind) {
    case Unresolved::stack:
        return "stack";
    case Unresolved::missing:
        return "missing";
    case Unresolved::deleted:
        return "deleted";
    case Unresolved::moved:
        return "moved";
    case Unresolved::duplicate:
        return "duplicate";
    case Unresolved::cellUnpaired:
        return "cell_unpaired";
    }
    return "unknown";
}

namespace {

std::string quoted(const std::string& latin1)
{
    return "\"" + latin1ToUtf8(latin1) + "\"";
}

std::string number(float value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string plural(std::size_t count, const std::string& one, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What a reference of a cell carries, and what the pairing makes of it. The layouts are the game's
// (public format notes, the open-source engine's reader), checked against real plugins, whose
// references carry every one of these but DELE:
//
//   subrecord   what it holds                                  pairing
//   NAME        the object's ID                                identifies the reference
//   DATA        position and rotation (six f32)                identifies it: the position within the
//                                                              tolerance (a plugin moves what it changes)
//                                                              or exactly, the rotation exactly
//   XSCL        scale (f32; none: 1)                           tells the members of a stack apart only
//   UNAM        blocked (one byte)                             set by a plugin
//   ANAM        owner (an NPC's ID)                            set by a plugin
//   BNAM        the owner's global variable                    set by a plugin
//   CNAM        owning faction                                 set by a plugin
//   INDX        rank in that faction (u32)                     set by a plugin
//   XSOL        soul (a creature's ID)                         set by a plugin
//   XCHG        enchantment charge (f32)                       set by a plugin
//   INTV        health, uses or time left (u32 or f32)         set by a plugin
//   NAM9        count or gold value (u32)                      set by a plugin
//   FLTV        lock level (u32)                               set by a plugin
//   KNAM        key (an object's ID)                           set by a plugin
//   TNAM        trap (a spell's ID)                            set by a plugin
//   DODT, DNAM  a door's destination: place, interior's name   set by a plugin (DNAM is translated)
//   DELE        deleted                                        set by a plugin
//   any other                                                  set by a plugin
//
// What identifies a reference is what the French edition keeps of it. What a plugin sets on a
// reference it keeps in place (an owner and its variable for a bed it rents, a lock, a count) is no
// evidence against a match: cells by content and references compare the identifying subrecords
// only. The others, and the scale, only tell apart the members of a stack that the identifying ones
// leave together, and never reject a match on their own.

// A reference's details (tag, size, ":", data ...) as (tag, data), in order; what cannot be read
// (no details are built so) ends them.
std::vector<std::pair<std::string_view, std::string_view>> subrecordsOf(std::string_view details)
{
    std::vector<std::pair<std::string_view, std::string_view>> subrecords;
    std::size_t at = 0;
    while (at + 4 < details.size()) {
        const std::size_t colon = details.find(':', at + 4);
        std::size_t size = 0;
        if (colon == std::string_view::npos || colon == at + 4)
            break;
        for (char digit : details.substr(at + 4, colon - at - 4))
            size = size * 10 + std::size_t(digit - '0');
        if (size > details.size() - colon - 1)
            break;
        subrecords.emplace_back(details.substr(at, 4), details.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    return subrecords;
}

// The data of the first subrecord `tag` among a reference's details.
std::optional<std::string_view> detail(std::string_view details, std::string_view tag)
{
    for (const auto& [current, data] : subrecordsOf(details))
        if (current == tag)
            return data;
    return std::nullopt;
}

// A reference's scale: its XSCL, else 1.
float scaleOf(std::string_view details)
{
    const auto scale = detail(details, "XSCL");
    return scale && scale->size() == 4 ? readF32(std::span(reinterpret_cast<const std::uint8_t*>(scale->data()), 4), 0) : 1.0f;
}

// How many of the subrecords a plugin sets (every one of the details but the scale) two references
// do not share: a tag that one has and the other has not, or with other data.
std::size_t setDifferences(std::string_view a, std::string_view b)
{
    auto set = [](std::string_view details) {
        auto subrecords = subrecordsOf(details);
        std::erase_if(subrecords, [](const auto& subrecord) { return subrecord.first == "XSCL"; });
        std::stable_sort(subrecords.begin(), subrecords.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        return subrecords;
    };
    const auto x = set(a), y = set(b);
    std::size_t differences = 0, i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        if (j == y.size() || (i < x.size() && x[i].first < y[j].first))
            ++differences, ++i;
        else if (i == x.size() || y[j].first < x[i].first)
            ++differences, ++j;
        else
            differences += x[i++].second != y[j++].second;
    }
    return differences;
}

std::uint64_t mixBits(std::uint64_t z) // splitmix64's finaliser
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Eight bytes with their ASCII capitals in lower case, each byte at once: a byte's 0x20 bit is set
// where its low seven bits lie in 'A'..'Z' and its high bit is clear (no sum carries into the next).
std::uint64_t lowerAsciiWord(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const std::uint64_t low = word & ~high;
    const std::uint64_t fromA = low + ones * (0x80 - 'A'), pastZ = low + ones * (0x80 - 'Z' - 1);
    return word | (((fromA ^ pastZ) & ~word & high) >> 2);
}

// A hash of a text with its ASCII letters in lower case, eight bytes at a time, without a copy of it.
std::uint64_t noCaseHash(std::string_view text)
{
    std::uint64_t hash = text.size();
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        hash = (hash ^ lowerAsciiWord(word)) * 0x9e3779b97f4a7c15ull;
        hash ^= hash >> 29;
    }
    if (at < text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, text.size() - at);
        hash ^= lowerAsciiWord(word);
    }
    return mixBits(hash);
}

// Whether two texts are the same but for the case of ASCII letters, as lowerAscii compares them.
bool sameNoCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether two door references lead to the same place: their DODT positions within `tolerance`.
bool sameDestination(const CellReference& a, const CellReference& b, float tolerance)
{
    auto da = detail(a.details, "DODT"), db = detail(b.details, "DODT");
    if (!da || !db || da->size() < 12 || db->size() < 12)
        return false;
    auto bytesOf = [](std::string_view text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    for (std::size_t i = 0; i < 3; ++i)
        if (!(std::fabs(readF32(bytesOf(*da), 4 * i) - readF32(bytesOf(*db), 4 * i)) <= tolerance))
            return false;
    return true;
}

bool samePosition(const std::array<float, 3>& a, const std::array<float, 3>& b, float tolerance)
{
    for (std::size_t i = 0; i < 3; ++i)
        if (!(std::fabs(a[i] - b[i]) <= tolerance))
            return false;
    return true;
}

bool samePlacement(const Placement& a, const Placement& b, float tolerance)
{
    return samePosition(a.position, b.position, tolerance);
}

bool sameRotation(const Placement& a, const Placement& b)
{
    for (std::size_t i = 0; i < 3; ++i)
        if (!(std::fabs(a.rotation[i] - b.rotation[i]) <= 0.001f))
            return false;
    return true;
}

// A coordinate in widths of a square, within a range whose squares (and their neighbours) an integer
// holds: a place beyond it (or no number at all, in a damaged file) falls in the square at the
// range's end, where the comparison of places still tells it apart.
double squareUnits(float value, double size)
{
    constexpr double limit = 1e9;
    const double at = double(value) / size;
    return at >= -limit && at <= limit ? at : at > limit ? limit : -limit; // NaN goes to -limit
}

// On one axis, the square of a point and the one on the side of its nearer border.
std::array<std::int64_t, 2> nearSquares(float value, double size)
{
    const double at = squareUnits(value, size);
    const auto square = (std::int64_t)std::floor(at);
    return {square, at - double(square) < 0.5 ? square - 1 : square + 1};
}

// Where each placed reference of the French edition's interiors lies, in squares (on the ground, x
// and y) twice as wide as the tolerance, so that the places within the tolerance of a point lie in
// the four squares nearest to it: the places sorted by (object, square), and each (object, square)
// with the end of its stretch of them, sorted too.
class PlaceIndex {
public:
    PlaceIndex(const FrenchPlaces& places, float tolerance) : tolerance_(tolerance), size_(2 * tolerance)
    {
        struct Entry {
            Key key;
            std::uint32_t place;
        };
        const auto& all = places.places();
        std::vector<Entry> entries;
        entries.reserve(all.size());
        for (std::size_t i = 0; i < all.size(); ++i)
            entries.push_back({keyOf(all[i].id, all[i].placement.position), std::uint32_t(i)});
        // The places come in the order of their cells and references in the file, which a box keeps.
        // By (key, place) as two words, the signed squares offset so that they order as unsigned.
        auto rank = [](const Entry& e) {
            return std::pair(std::uint64_t(e.key.id) << 32 | (std::uint32_t(e.key.x) ^ 0x80000000u),
                             std::uint64_t(std::uint32_t(e.key.y) ^ 0x80000000u) << 32 | e.place);
        };
        std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return rank(a) < rank(b); });
        order_.reserve(entries.size());
        std::size_t count = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            order_.push_back({all[entries[i].place].placement.position, entries[i].place});
            count += i + 1 == entries.size() || !(entries[i + 1].key == entries[i].key);
        }
        std::size_t slots = 1;
        while (slots < count + count / 2 + 1)
            slots *= 2;
        boxes_.resize(slots);
        for (std::size_t i = 0, begin = 0; i < entries.size(); ++i)
            if (i + 1 == entries.size() || !(entries[i + 1].key == entries[i].key)) {
                std::size_t at = hashOf(entries[i].key) & (slots - 1);
                while (boxes_[at].end != 0)
                    at = (at + 1) & (slots - 1);
                boxes_[at] = {entries[i].key, std::uint32_t(begin), std::uint32_t(i + 1)};
                begin = i + 1;
            }
    }

    // Lets the places go: near() finds nothing after it.
    void release()
    {
        std::vector<Box>(1).swap(boxes_);
        std::vector<Slot>().swap(order_);
    }

    // The places of French interior references of the same object (`id`, its number in the places)
    // within `tolerance` of `reference`'s place, in the order of their boxes, and within a box of
    // their cells and places in the file, into `found`.
    void near(const CellReference& reference, std::optional<std::uint32_t> id, std::vector<std::uint32_t>& found) const
    {
        found.clear();
        if (!id)
            return;
        const auto& p = reference.placement->position;
        const auto xs = nearSquares(p[0], size_), ys = nearSquares(p[1], size_);
        for (std::int64_t x : xs)
            for (std::int64_t y : ys) {
                const Box* box = find(Key{*id, std::int32_t(x), std::int32_t(y)});
                if (!box)
                    continue;
                for (std::uint32_t i = box->begin; i < box->end; ++i)
                    if (samePosition(p, order_[i].position, tolerance_))
                        found.push_back(order_[i].place);
            }
    }

private:
    struct Key {
        std::uint32_t id = 0;
        std::int32_t x = 0, y = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Box {
        Key key;
        std::uint32_t begin = 0, end = 0; // its stretch of order_; end 0: a free slot
    };
    Key keyOf(std::uint32_t id, const std::array<float, 3>& p) const
    {
        return {id, (std::int32_t)std::floor(squareUnits(p[0], size_)), (std::int32_t)std::floor(squareUnits(p[1], size_))};
    }
    static std::size_t hashOf(const Key& key)
    {
        return std::size_t(mixBits(mixBits(key.id + (std::uint64_t(std::uint32_t(key.x)) << 32)) + std::uint32_t(key.y)));
    }
    const Box* find(const Key& key) const
    {
        const std::size_t mask = boxes_.size() - 1;
        for (std::size_t at = hashOf(key) & mask; boxes_[at].end != 0; at = (at + 1) & mask)
            if (boxes_[at].key == key)
                return &boxes_[at];
        return nullptr;
    }
    // A place's position beside its number, so that a box is searched in the cache lines it fills.
    struct Slot {
        std::array<float, 3> position;
        std::uint32_t place = 0;
    };
    float tolerance_;
    double size_;
    std::vector<Box> boxes_;  // an open hash table, its size a power of two, a third of it free at least
    std::vector<Slot> order_; // places, by box
};

// A cell's own references (master byte 0) as (noCaseHash of the object ID, reference), sorted.
void ownIdsOf(const CellRecord& cell, std::vector<std::pair<std::uint64_t, std::size_t>>& ids)
{
    ids.clear();
    for (std::size_t r = 0; r < cell.references.size(); ++r)
        if (cell.references[r].master() == 0)
            ids.emplace_back(noCaseHash(cell.references[r].id), r);
    std::sort(ids.begin(), ids.end());
}

// How well one French interior holds a plugin interior's references.
struct Score {
    static constexpr std::uint32_t noContradiction = 0xFFFFFFFF;
    std::size_t found = 0;    // references of the plugin cell with a French reference of their object at their place
    bool strong = false;      // one of them lies at the very place, in the same rotation
    bool sameData = false;    // and one so found agrees in every other datum too
    // Where the interior is the only candidate and holds one reference of the plugin cell: the
    // first other reference of the master in the plugin cell whose object it holds none of.
    std::uint32_t contradiction = noContradiction;
};

// What a hit of a plugin's reference at a French place says beyond the place within the tolerance.
enum HitFlags : std::uint8_t {
    hitInPlace = 1,  // at the very place, in the same rotation
    hitSameData = 2, // and with the same details
};

// What one thread of the pairing keeps to itself.
struct PairingScratch {
    CellRecord french;                                       // the French cell resolved, when read into
    std::vector<std::pair<std::uint64_t, std::size_t>> frenchIds; // of its references: (noCaseHash of the ID, reference)
    std::vector<std::size_t> sameId;
    std::vector<std::uint64_t> idHashes; // of the plugin cell's references: noCaseHash of the ID
    std::vector<std::size_t> nearSameId; // of those, the ones at the plugin's reference's place
    std::vector<std::pair<std::size_t, std::uint8_t>> hits; // of an interior's references: (French cell, hitFlags)
    std::vector<std::uint32_t> near;
    std::vector<std::pair<std::size_t, std::size_t>> claims; // of the cell resolved
    std::vector<std::size_t> claimants;
    // The numbers of the plugins' IDs and details among the places, by the pooled texts that hold
    // them (the plugins' texts outlive the pairing).
    std::unordered_map<const std::string*, std::optional<std::uint32_t>> placeIds, placeDetails;
    std::map<std::string, std::set<std::string>> doorVotes; // of the cells it resolved
};

} // namespace

struct FrenchIndex::Tables {
    Tables(const FrenchCells& french, float tolerance) : places(french.places(), tolerance)
    {
        for (std::size_t c = 0; c < french.size(); ++c) {
            const CellRecord& cell = french.header(c);
            if (cell.interior())
                interiorsByName[cell.name].push_back(c);
            else
                exteriors[{cell.gridX, cell.gridY}].push_back(c);
        }
    }

    PlaceIndex places;
    std::map<std::string, std::vector<std::size_t>> interiorsByName;
    std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::size_t>> exteriors;
};

FrenchIndex::FrenchIndex(const FrenchCells& french, float tolerance)
    : french_(french), tolerance_(tolerance), tables_(std::make_unique<const Tables>(french, tolerance))
{
}

FrenchIndex::~FrenchIndex() = default;

namespace {

class FrenchPairer {
public:
    // Without `index`, the pairer builds its own.
    FrenchPairer(const std::vector<const PluginCells*>& plugins, FrenchCells& french, const FrenchIndex* index,
                 std::string_view master, const FrenchOptions& options)
        : plugins_(plugins), french_(french), master_(master), options_(options),
          ownTables_(index ? nullptr : std::make_unique<FrenchIndex::Tables>(french, options.tolerance)),
          index_(index ? index->tables() : *ownTables_)
    {
        if (french.places().tolerance() && *french.places().tolerance() != options.tolerance)
            throw std::logic_error("the French places were chosen for another tolerance than the pairing's");
        if (index && (&index->cells() != &french || index->tolerance() != options.tolerance))
            throw std::logic_error("the French index was built of other cells or for another tolerance than the pairing's");
        for (const PluginCells* plugin : plugins) {
            PluginSummary summary;
            summary.masterPosition = masterPosition(plugin->masters, master);
            for (const auto& cell : plugin->cells)
                for (const auto& reference : cell.references) {
                    if (reference.master() == 0)
                        ++summary.ownReferences;
                    else if (reference.master() == summary.masterPosition)
                        ++summary.masterReferences;
                    else
                        ++summary.otherMasterReferences;
                }
            result_.plugins.push_back(summary);
        }
    }

    FrenchPairing run()
    {
        for (std::size_t p = 0; p < plugins_.size(); ++p)
            for (std::size_t c = 0; c < plugins_[p]->cells.size(); ++c) {
                PluginCellPairing pairing;
                pairing.plugin = p;
                pairing.cell = c;
                for (const auto& reference : cellOf(pairing).references)
                    pairing.masterReferences += isMaster(pairing, reference);
                result_.cells.push_back(std::move(pairing));
            }
        std::vector<std::size_t> fresh, interiors;
        for (std::size_t i = 0; i < result_.cells.size(); ++i) {
            if (result_.plugins[result_.cells[i].plugin].masterPosition == 0) {
                result_.cells[i].evidence = "its plugin does not list " + std::string(master_) + " among its masters";
                continue;
            }
            if (!cellOf(result_.cells[i]).interior() && pairByGrid(result_.cells[i]))
                fresh.push_back(i);
            else if (cellOf(result_.cells[i]).interior())
                interiors.push_back(i);
        }
        const std::size_t threads = std::max<std::size_t>(options_.threads, 1);
        std::vector<PairingScratch> scratch(threads);
        std::vector<Scores> scores(interiors.size());
        forEachInParallel(interiors.size(), threads,
                          [&](std::size_t i, std::size_t worker) { scores[i] = contentScores(result_.cells[interiors[i]], scratch[worker]); });
        for (std::size_t i = 0; i < interiors.size(); ++i)
            scores_[interiors[i]] = std::move(scores[i]);
        // The scores are all the places are asked for: the references resolved next need the room.
        if (ownTables_)
            ownTables_->places.release();
        // Each round's pairs give doors that may pair more interiors in the next.
        for (;;) {
            forEachInParallel(fresh.size(), threads, [&](std::size_t i, std::size_t worker) { resolve(result_.cells[fresh[i]], scratch[worker]); });
            for (PairingScratch& own : scratch) {
                for (auto& [english, french] : own.doorVotes)
                    doorVotes_[english].merge(french);
                own.doorVotes.clear();
            }
            fresh = pairInteriors(interiors);
            if (fresh.empty())
                break;
        }
        for (std::size_t i : interiors)
            if (!result_.cells[i].french && !rejected_.contains(i))
                propose(i, result_.cells[i].evidence);
        for (auto& pairing : result_.cells)
            if (!pairing.french)
                for (std::size_t r = 0; r < cellOf(pairing).references.size(); ++r)
                    if (isMaster(pairing, cellOf(pairing).references[r]))
                        pairing.unresolved.push_back({r, Unresolved::cellUnpaired, "its cell has no French cell"});
        collectNames();
        return std::move(result_);
    }

private:
    const CellRecord& cellOf(const PluginCellPairing& pairing) const { return plugins_[pairing.plugin]->cells[pairing.cell]; }
    bool isMaster(const PluginCellPairing& pairing, const CellReference& reference) const
    {
        std::uint8_t position = result_.plugins[pairing.plugin].masterPosition;
        return position != 0 && reference.master() == position;
    }

    bool pairByGrid(PluginCellPairing& pairing)
    {
        const CellRecord& cell = cellOf(pairing);
        std::string grid = "(" + std::to_string(cell.gridX) + ", " + std::to_string(cell.gridY) + ")";
        auto found = index_.exteriors.find({cell.gridX, cell.gridY});
        if (found == index_.exteriors.end()) {
            pairing.evidence = "the French edition has no exterior cell at grid " + grid;
            return false;
        }
        if (found->second.size() > 1) {
            pairing.evidence = "the French edition has " + std::to_string(found->second.size()) + " exterior cells at grid " + grid;
            return false;
        }
        pairing.french = found->second[0];
        pairing.match = CellMatch::grid;
        pairing.evidence = "grid " + grid;
        return true;
    }

    // By French cell, in their order.
    using Scores = std::vector<std::pair<std::size_t, Score>>;

    Scores contentScores(const PluginCellPairing& pairing, PairingScratch& scratch) const
    {
        auto& hits = scratch.hits;
        auto& near = scratch.near;
        hits.clear();
        std::size_t from = 0;
        for (const auto& reference : cellOf(pairing).references) {
            if (!isMaster(pairing, reference) || !reference.placement || reference.moved)
                continue;
            auto [details, newDetails] = scratch.placeDetails.try_emplace(&reference.details.str());
            if (newDetails)
                details->second = french_.places().detailsNumber(reference.details);
            auto [id, newId] = scratch.placeIds.try_emplace(&reference.id.str());
            if (newId)
                id->second = french_.places().idNumber(reference.id);
            index_.places.near(reference, id->second, near);
            for (std::uint32_t i : near) {
                const FrenchPlace& other = french_.places().places()[i];
                const bool inPlace = samePlacement(*reference.placement, other.placement, options_.exactTolerance) &&
                                     sameRotation(*reference.placement, other.placement);
                hits.emplace_back(other.cell, std::uint8_t((inPlace ? hitInPlace : 0) | (inPlace && details->second == other.details ? hitSameData : 0)));
            }
            // One hit per French cell for each reference, with the flags of all its hits there.
            std::sort(hits.begin() + std::ptrdiff_t(from), hits.end());
            std::size_t kept = from;
            for (std::size_t h = from; h < hits.size(); ++h) {
                if (kept > from && hits[kept - 1].first == hits[h].first)
                    hits[kept - 1].second |= hits[h].second;
                else
                    hits[kept++] = hits[h];
            }
            hits.resize(kept);
            from = kept;
        }
        std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Scores scores;
        std::size_t count = 0;
        for (std::size_t h = 0; h < hits.size(); ++h)
            count += h == 0 || hits[h].first != hits[h - 1].first;
        scores.reserve(count);
        for (const auto& [c, flags] : hits) {
            if (scores.empty() || scores.back().first != c)
                scores.emplace_back(c, Score{});
            ++scores.back().second.found;
            scores.back().second.strong = scores.back().second.strong || (flags & hitInPlace);
            scores.back().second.sameData = scores.back().second.sameData || (flags & hitSameData);
        }
        if (scores.size() == 1 && scores[0].second.found == 1 && scores[0].second.strong)
            scores[0].second.contradiction = contradiction(pairing, scores[0].first, scratch);
        return scores;
    }

    // The first reference of the master in a plugin interior whose object French interior `c`
    // holds no reference of: the French edition keeps every reference of the master's cells, so
    // that interior is not the plugin's, whatever one of its references says.
    std::uint32_t contradiction(const PluginCellPairing& pairing, std::size_t c, PairingScratch& scratch) const
    {
        const CellRecord& french = french_.withReferences(c, scratch.french);
        auto& objects = scratch.frenchIds;
        ownIdsOf(french, objects);
        const auto& references = cellOf(pairing).references;
        for (std::size_t r = 0; r < references.size(); ++r) {
            if (!isMaster(pairing, references[r]))
                continue;
            const std::uint64_t hash = noCaseHash(references[r].id);
            bool held = false;
            for (auto at = std::lower_bound(objects.begin(), objects.end(), std::pair(hash, std::size_t(0))); !held && at != objects.end() && at->first == hash; ++at)
                held = sameNoCase(french.references[at->second].id, references[r].id);
            if (!held)
                return std::uint32_t(r);
        }
        return Score::noContradiction;
    }

    static const Score* scoreOf(const Scores& scores, std::size_t c)
    {
        auto found = std::lower_bound(scores.begin(), scores.end(), c, [](const auto& a, std::size_t b) { return a.first < b; });
        return found != scores.end() && found->first == c ? &found->second : nullptr;
    }

    // The French interiors the paired doors name for an English name; empty when no door does, and
    // `conflict` names them when the doors disagree.
    std::vector<std::size_t> doorTargets(const std::string& english, std::string& conflict) const
    {
        auto votes = doorVotes_.find(english);
        if (votes == doorVotes_.end())
            return {};
        if (votes->second.size() > 1) {
            for (const auto& name : votes->second)
                conflict += (conflict.empty() ? "" : ", ") + quoted(name);
            return {};
        }
        auto cells = index_.interiorsByName.find(*votes->second.begin());
        return cells == index_.interiorsByName.end() ? std::vector<std::size_t>{} : cells->second;
    }

    struct Proposal {
        std::size_t french = 0;
        CellMatch match = CellMatch::content;
        std::string evidence;
    };

    std::string scoreText(std::size_t found, std::size_t placed, std::size_t french, std::size_t next) const
    {
        return std::to_string(found) + " of its " + plural(placed, "placed reference", "placed references") +
               " found in French interior " + quoted(french_.header(french).name) + " (next best " + std::to_string(next) + ")";
    }

    // The French interior for a plugin interior, or why there is none.
    std::optional<Proposal> propose(std::size_t i, std::string& reason) const
    {
        const PluginCellPairing& pairing = result_.cells[i];
        const CellRecord& cell = cellOf(pairing);
        const auto& scores = scores_.at(i);
        std::size_t placed = 0;
        for (const auto& reference : cell.references)
            placed += isMaster(pairing, reference) && reference.placement && !reference.moved;
        auto ranked = [&](const std::vector<std::size_t>* within) {
            std::vector<std::pair<std::size_t, std::size_t>> list; // (found, French cell)
            for (const auto& [c, score] : scores)
                if (!within || std::find(within->begin(), within->end(), c) != within->end())
                    list.push_back({score.found, c});
            if (within)
                for (std::size_t c : *within)
                    if (!scoreOf(scores, c))
                        list.push_back({0, c});
            std::sort(list.begin(), list.end(), [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
            return list;
        };
        auto clear = [&](std::size_t best, std::size_t next) { return double(best) >= options_.margin * double(next); };

        std::string doorConflict;
        std::vector<std::size_t> doors = doorTargets(cell.name, doorConflict);
        if (!doorConflict.empty()) {
            reason = "doors of the plugins that lead to it lead in the French edition to different interiors (" + doorConflict + ")";
            return std::nullopt;
        }
        auto all = ranked(nullptr);
        if (!doors.empty()) {
            auto within = ranked(&doors);
            std::size_t best = within[0].first, next = within.size() > 1 ? within[1].first : 0;
            std::string target = quoted(french_.header(within[0].second).name);
            if (within.size() > 1 && !(best > 0 && clear(best, next))) {
                reason = "its doors lead to " + std::to_string(within.size()) + " French interiors named " + target +
                         ", and its references do not tell which (" + scoreText(best, placed, within[0].second, next) + ")";
                return std::nullopt;
            }
            for (auto [found, c] : all)
                if (std::find(doors.begin(), doors.end(), c) == doors.end() && found >= options_.minimumScore && clear(found, best)) {
                    reason = "its doors lead to French interior " + target + ", but its references are found in " +
                             quoted(french_.header(c).name) + " (" + std::to_string(found) + " against " + std::to_string(best) + ")";
                    return std::nullopt;
                }
            std::string evidence = "a door of the plugins leads to it, and the French door at its place leads to " + target;
            if (best > 0)
                evidence += "; " + scoreText(best, placed, within[0].second, next);
            return Proposal{within[0].second, best > 0 ? CellMatch::contentAndDoor : CellMatch::door, evidence};
        }
        if (all.empty()) {
            reason = placed == 0 ? "it holds no placed reference of the master, and no door of the plugins leads to it"
                                 : "none of its " + plural(placed, "placed reference", "placed references") +
                                       " of the master is found at its place in a French interior";
            return std::nullopt;
        }
        auto [best, c] = all[0];
        std::size_t next = all.size() > 1 ? all[1].first : 0;
        // A single reference is enough where nothing else is a candidate: at its very place, in the
        // same rotation, found in no other interior, and no other reference of the cell against it.
        // What the plugin set on it (an owner, a lock, a count) is no evidence either way.
        const Score& top = *scoreOf(scores, c);
        const bool single = best == 1 && next == 0 && top.strong && top.contradiction == Score::noContradiction;
        if ((best >= options_.minimumScore && clear(best, next)) || single) {
            std::string evidence = scoreText(best, placed, c, next);
            if (single && best < options_.minimumScore)
                evidence += top.sameData ? ", at its very place, in rotation and data" : ", at its very place, in rotation, with data the plugin set on it";
            return Proposal{c, CellMatch::content, evidence};
        }
        if (best == 1 && next == 0 && !top.strong) {
            reason = scoreText(best, placed, c, next) + "; a single reference that the plugin moved is not enough";
        } else if (best == 1 && next == 0) {
            const CellReference& against = cell.references[top.contradiction];
            reason = scoreText(best, placed, c, next) + "; a single reference is not enough where the cell's reference of " +
                     latin1ToUtf8(against.id) + " (index " + std::to_string(against.index()) + ") has no reference of its object there";
        } else
            reason = "no clear margin: " + scoreText(best, placed, c, next);
        return std::nullopt;
    }

    // One round over the interiors still unpaired; gives those it paired. Interiors of different
    // names that point at one French interior are all left unpaired, for good.
    std::vector<std::size_t> pairInteriors(const std::vector<std::size_t>& interiors)
    {
        std::map<std::size_t, std::vector<std::pair<std::size_t, Proposal>>> byFrench;
        for (std::size_t i : interiors) {
            std::string reason;
            if (result_.cells[i].french || rejected_.contains(i))
                continue;
            if (auto proposal = propose(i, reason))
                byFrench[proposal->french].push_back({i, *proposal});
        }
        std::vector<std::size_t> paired;
        for (auto& [french, proposals] : byFrench) {
            std::set<std::string> names;
            for (const auto& [i, proposal] : proposals)
                names.insert(cellOf(result_.cells[i]).name);
            if (auto taken = claims_.find(french); taken != claims_.end())
                names.insert(taken->second);
            for (auto& [i, proposal] : proposals) {
                PluginCellPairing& pairing = result_.cells[i];
                const std::string& name = cellOf(pairing).name;
                if (names.size() > 1) {
                    std::string rivals;
                    for (const auto& other : names)
                        if (other != name)
                            rivals += (rivals.empty() ? "" : ", ") + quoted(other);
                    pairing.evidence = "its references point at French interior " + quoted(french_.header(french).name) +
                                       ", which English interior " + rivals + " points at too";
                    rejected_.insert(i);
                    continue;
                }
                claims_[french] = name;
                pairing.french = french;
                pairing.match = proposal.match;
                pairing.evidence = proposal.evidence;
                paired.push_back(i);
            }
        }
        return paired;
    }

    void resolve(PluginCellPairing& pairing, PairingScratch& scratch)
    {
        const CellRecord& cell = cellOf(pairing);
        const CellRecord& french = french_.withReferences(*pairing.french, scratch.french);
        // The French cell's own references by object ID (ASCII case ignored), in their order.
        auto& frenchIds_ = scratch.frenchIds;
        auto& sameId_ = scratch.sameId;
        ownIdsOf(french, frenchIds_);
        // The plugin cell's references of the master by the same hash, each hashed once for both steps.
        auto& idHashes = scratch.idHashes;
        idHashes.resize(cell.references.size());
        for (std::size_t r = 0; r < cell.references.size(); ++r)
            if (isMaster(pairing, cell.references[r]))
                idHashes[r] = noCaseHash(cell.references[r].id);
        // Valid until the next call.
        auto sameIdIn = [&](std::size_t r) -> const std::vector<std::size_t>& {
            sameId_.clear();
            const CellReference& reference = cell.references[r];
            const std::uint64_t hash = idHashes[r];
            auto at = std::lower_bound(frenchIds_.begin(), frenchIds_.end(), std::pair(hash, std::size_t(0)));
            for (; at != frenchIds_.end() && at->first == hash; ++at)
                if (sameNoCase(french.references[at->second].id, reference.id))
                    sameId_.push_back(at->second);
            return sameId_;
        };
        const float tolerance = options_.tolerance;
        const std::string& within = within_;

        std::vector<std::optional<ResolvedReference>> found(cell.references.size());
        std::vector<std::optional<UnresolvedReference>> failed(cell.references.size());
        // 1. At its place, unless the plugin moved it to another cell.
        std::vector<std::size_t>& near = scratch.nearSameId;
        for (std::size_t r = 0; r < cell.references.size(); ++r) {
            const CellReference& reference = cell.references[r];
            if (!isMaster(pairing, reference) || !reference.placement || reference.moved)
                continue;
            near.clear();
            for (std::size_t f : sameIdIn(r))
                if (french.references[f].placement && samePlace(reference, french.references[f], tolerance))
                    near.push_back(f);
            if (near.empty())
                continue;
            if (near.size() == 1) {
                found[r] = ResolvedReference{r, near[0], ReferenceMatch::placement};
                continue;
            }
            auto only = [&](auto&& test) -> std::optional<std::size_t> {
                std::optional<std::size_t> one;
                for (std::size_t f : near)
                    if (test(french.references[f])) {
                        if (one)
                            return std::nullopt;
                        one = f;
                    }
                return one;
            };
            if (auto exact = only([&](const CellReference& f) { return samePlace(reference, f, options_.exactTolerance); })) {
                found[r] = ResolvedReference{r, *exact, ReferenceMatch::placement};
            } else if (auto same = only([&](const CellReference& f) { return f.details == reference.details; })) {
                found[r] = ResolvedReference{r, *same, ReferenceMatch::placementAndData};
            } else if (auto member = memberOfStack(reference, near, french)) {
                found[r] = ResolvedReference{r, member->first, member->second};
            } else {
                failed[r] = UnresolvedReference{r, Unresolved::stack,
                                                std::to_string(near.size()) + " references of " + latin1ToUtf8(reference.id) +
                                                    within + " of its place in the French cell, and neither an exact place nor their data tell them apart"};
            }
        }
        // 2. By its object's ID, where the French cell has only one reference of it.
        for (std::size_t r = 0; r < cell.references.size(); ++r) {
            const CellReference& reference = cell.references[r];
            if (!isMaster(pairing, reference) || found[r] || failed[r])
                continue;
            const auto& same = sameIdIn(r);
            if (same.size() == 1) {
                found[r] = ResolvedReference{r, same[0], ReferenceMatch::uniqueId};
                continue;
            }
            std::string id = latin1ToUtf8(reference.id);
            std::string count = same.empty() ? "the French cell has no reference of " + id
                                             : "the French cell has " + std::to_string(same.size()) + " references of " + id;
            if (reference.deleted && !reference.placement)
                failed[r] = UnresolvedReference{r, Unresolved::deleted, "deleted (DELE) without a place, and " + count};
            else if (reference.moved)
                failed[r] = UnresolvedReference{r, Unresolved::moved, "moved to another cell (MVRF), and " + count};
            else if (same.empty())
                failed[r] = UnresolvedReference{r, Unresolved::missing, count};
            else
                failed[r] = UnresolvedReference{r, Unresolved::missing, "none of them" + within + " of its place: " + count};
        }
        // 3. One French reference for one reference of the plugin.
        // (French reference, plugin reference) by French reference, each one's claimants in order.
        auto& claims = scratch.claims;
        claims.clear();
        for (std::size_t r = 0; r < cell.references.size(); ++r)
            if (found[r])
                claims.emplace_back(found[r]->french, r);
        std::sort(claims.begin(), claims.end());
        std::vector<std::size_t>& claimants = scratch.claimants;
        for (std::size_t c = 0, next = 0; c < claims.size(); c = next) {
            const std::size_t f = claims[c].first;
            for (next = c + 1; next < claims.size() && claims[next].first == f;)
                ++next;
            if (next - c < 2)
                continue;
            claimants.clear();
            for (std::size_t k = c; k < next; ++k)
                claimants.push_back(claims[k].second);
            // One found at its place keeps it against those found by their object's ID alone.
            std::vector<std::size_t> placed;
            for (std::size_t r : claimants)
                if (found[r]->match != ReferenceMatch::uniqueId)
                    placed.push_back(r);
            if (placed.size() == 1)
                std::erase(claimants, placed[0]);
            for (std::size_t r : claimants) {
                found[r].reset();
                failed[r] = UnresolvedReference{r, Unresolved::duplicate,
                                                "another reference of the plugin cell is found at the same French reference (index " +
                                                    std::to_string(french.references[f].index()) + ")"};
            }
        }
        pairing.resolved.reserve(pairing.resolved.size() + std::size_t(std::count_if(found.begin(), found.end(), [](const auto& f) { return f.has_value(); })));
        pairing.unresolved.reserve(pairing.unresolved.size() + std::size_t(std::count_if(failed.begin(), failed.end(), [](const auto& f) { return f.has_value(); })));
        for (std::size_t r = 0; r < cell.references.size(); ++r) {
            if (found[r]) {
                found[r]->index = french.references[found[r]->french].index();
                pairing.resolved.push_back(*found[r]);
                noteDoor(cell.references[r], french.references[found[r]->french], scratch.doorVotes);
            } else if (failed[r]) {
                pairing.unresolved.push_back(std::move(*failed[r]));
            }
        }
    }

    // The member of a stack (`near`: the French references of the object within the tolerance of
    // `reference`'s place) that neither an exact place nor the same details single out. Where
    // several lie at its very place, those of them that agree with it in rotation, then in scale
    // (each step taken when it leaves some), when one alone does: a reference the plugin moved says
    // nothing by its rotation. Else, among those left, the one that differs from it in the fewest
    // of the subrecords a plugin sets, when one alone does.
    std::optional<std::pair<std::size_t, ReferenceMatch>> memberOfStack(const CellReference& reference, const std::vector<std::size_t>& near,
                                                                        const CellRecord& french) const
    {
        std::vector<std::size_t> left = near;
        auto narrow = [&](auto&& agrees) {
            std::vector<std::size_t> kept;
            for (std::size_t f : left)
                if (agrees(french.references[f]))
                    kept.push_back(f);
            if (!kept.empty())
                left.swap(kept);
            return !kept.empty();
        };
        if (narrow([&](const CellReference& f) { return samePlace(reference, f, options_.exactTolerance); })) {
            narrow([&](const CellReference& f) { return sameRotation(*reference.placement, *f.placement); });
            const float scale = scaleOf(reference.details);
            narrow([&](const CellReference& f) { return scaleOf(f.details) == scale; });
            if (left.size() == 1)
                return std::pair(left[0], ReferenceMatch::placement);
        }
        std::optional<std::size_t> fewest;
        std::size_t least = 0, atLeast = 0;
        for (std::size_t f : left) {
            const std::size_t differences = setDifferences(reference.details, french.references[f].details);
            if (!fewest || differences < least) {
                fewest = f;
                least = differences;
                atLeast = 1;
            } else if (differences == least) {
                ++atLeast;
            }
        }
        if (atLeast != 1)
            return std::nullopt;
        return std::pair(*fewest, ReferenceMatch::placementAndData);
    }

    void noteDoor(const CellReference& plugin, const CellReference& french, std::map<std::string, std::set<std::string>>& doorVotes) const
    {
        if (!plugin.doorDestination || !french.doorDestination || plugin.doorDestination->empty() || french.doorDestination->empty())
            return;
        // A door whose destination the plugin changed says nothing of the French name.
        if (!sameDestination(plugin, french, options_.tolerance))
            return;
        doorVotes[*plugin.doorDestination].insert(*french.doorDestination);
    }

    void collectNames()
    {
        std::map<std::string, std::set<std::string>> names;
        auto add = [&](const std::string& english, const std::string& french, const char* source) {
            result_.nameEvidence.push_back({english, french, source});
            names[english].insert(french);
        };
        for (const auto& pairing : result_.cells)
            if (pairing.french && cellOf(pairing).interior())
                add(cellOf(pairing).name, french_.header(*pairing.french).name, "cell");
        for (const auto& [english, french] : doorVotes_)
            for (const auto& name : french)
                add(english, name, "door");
        for (const auto& [english, french] : names) {
            if (french.size() == 1)
                result_.names.push_back({english, *french.begin()});
            else
                result_.nameConflicts.push_back({english, {french.begin(), french.end()}});
        }
    }

    const std::vector<const PluginCells*>& plugins_;
    FrenchCells& french_;
    std::string_view master_;
    FrenchOptions options_;
    const std::string within_ = " within " + number(options_.tolerance) + " units";
    std::unique_ptr<FrenchIndex::Tables> ownTables_; // when no index is given, let go of its places once scored
    const FrenchIndex::Tables& index_;
    std::map<std::size_t, Scores> scores_;
    std::map<std::string, std::set<std::string>> doorVotes_; // English destination -> French ones
    std::map<std::size_t, std::string> claims_;              // French interior -> English name
    std::set<std::size_t> rejected_;
    FrenchPairing result_;
};

} // namespace

FrenchPairing pairWithFrench(const std::vector<const PluginCells*>& plugins, FrenchCells& french, std::string_view master,
                             const FrenchOptions& options)
{
    return FrenchPairer(plugins, french, nullptr, master, options).run();
}

FrenchPairing pairWithFrench(const std::vector<const PluginCells*>& plugins, FrenchCells& french, const FrenchIndex& index,
                             std::string_view master, const FrenchOptions& options)
{
    return FrenchPairer(plugins, french, &index, master, options).run();
}

FrenchPairing pairWithFrench(const std::vector<const PluginCells*>& plugins, const PluginCells& french, std::string_view master,
                             const FrenchOptions& options)
{
    FrenchCellsInMemory cells(french);
    return pairWithFrench(plugins, cells, master, options);
}

namespace {

std::uint64_t squareKey(std::uint64_t id, std::int64_t x, std::int64_t y)
{
    return mixBits(mixBits(id + std::uint64_t(x)) + std::uint64_t(y));
}

} // namespace

void PlaceSquares::add(const CellReference& reference)
{
    add(idKey(reference.id), reference);
}

void PlaceSquares::add(std::uint64_t id, const CellReference& reference)
{
    if (!reference.placement)
        return;
    const auto& p = reference.placement->position;
    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]))
        return; // near no place at all

    reopen();
    const double size = 2 * double(tolerance_);
    keys_.push_back(squareKey(id, (std::int64_t)std::floor(squareUnits(p[0], size)), (std::int64_t)std::floor(squareUnits(p[1], size))));
    xs_.push_back(p[0]);
    yzs_.push_back({p[1], p[2]});
    finished_ = false;
}

// The places of a finished search get their keys back, so that finish() takes them all again.
void PlaceSquares::reopen()
{
    if (!finished_)
        return;
    keys_.resize(xs_.size());
    for (const Box& box : boxes_)
        std::fill(keys_.begin() + box.begin, keys_.begin() + box.end, box.key);
    std::vector<Box>().swap(boxes_);
    finished_ = false;
}

void PlaceSquares::finish()
{
    // Within a box by x, so that a place is compared only with those near it on that axis. The
    // places are put in that order where they lie, so that they are held once.
    if (finished_)
        return;
    const std::size_t count = xs_.size();
    std::vector<std::uint32_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = std::uint32_t(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return keys_[a] != keys_[b] ? keys_[a] < keys_[b] : xs_[a] < xs_[b];
    });
    // Place i takes the one at order[i]; one put where it belongs gets order[i] = i.
    for (std::size_t i = 0; i < count; ++i) {
        if (order[i] == i)
            continue;
        const std::uint64_t key = keys_[i];
        const float x = xs_[i];
        const std::array<float, 2> yz = yzs_[i];
        std::size_t at = i;
        for (std::size_t from = order[at]; from != i; from = order[at]) {
            keys_[at] = keys_[from];
            xs_[at] = xs_[from];
            yzs_[at] = yzs_[from];
            order[at] = std::uint32_t(at);
            at = from;
        }
        keys_[at] = key;
        xs_[at] = x;
        yzs_[at] = yz;
        order[at] = std::uint32_t(at);
    }
    std::vector<std::uint32_t>().swap(order);

    std::size_t boxes = 0;
    for (std::size_t i = 0; i < count; ++i)
        boxes += i + 1 == count || keys_[i + 1] != keys_[i];
    // At least a third of the slots free, and always one: a search ends at a free one.
    std::size_t slots = 1;
    while (slots < boxes + boxes / 2 + 1)
        slots *= 2;
    std::vector<Box>(slots).swap(boxes_);
    for (std::size_t i = 0, begin = 0; i < count; ++i)
        if (i + 1 == count || keys_[i + 1] != keys_[i]) {
            std::size_t at = keys_[i] & (slots - 1);
            while (boxes_[at].end != 0)
                at = (at + 1) & (slots - 1);
            boxes_[at] = {keys_[i], std::uint32_t(begin), std::uint32_t(i + 1)};
            begin = i + 1;
        }
    // The boxes hold the keys: the places alone, contiguous, are what a search reads.
    std::vector<std::uint64_t>().swap(keys_);
    xs_.shrink_to_fit();
    yzs_.shrink_to_fit();
    finished_ = true;
}

void PlaceSquares::release()
{
    std::vector<std::uint64_t>().swap(keys_);
    std::vector<float>().swap(xs_);
    std::vector<std::array<float, 2>>().swap(yzs_);
    std::vector<Box>().swap(boxes_);
    finished_ = false;
}

const PlaceSquares::Box* PlaceSquares::box(std::uint64_t key) const
{
    if (boxes_.empty())
        return nullptr;
    const std::size_t mask = boxes_.size() - 1;
    for (std::size_t at = key & mask; boxes_[at].end != 0; at = (at + 1) & mask)
        if (boxes_[at].key == key)
            return &boxes_[at];
    return nullptr;
}

std::uint64_t PlaceSquares::idKey(std::string_view id)
{
    return std::hash<std::string>()(lowerAscii(id));
}

bool PlaceSquares::near(const CellReference& reference) const
{
    if (!finished_)
        throw std::logic_error("the plugins' places are looked in before they are all added");
    return reference.placement && near(idKey(reference.id), *reference.placement);
}

namespace {

// On one axis, the squares that may hold a place within the tolerance of a point whose coordinate
// is `at` squares wide (squareUnits): its own first, then the one beyond each border nearer than
// half a square and a margin; `count` of them.
//
// Why the margin makes it exact: two floats whose difference computed in float is within the
// tolerance t lie at most t(1 + 2^-24) apart (the difference is exact when they are within a factor
// two of each other, and off by half its last bit otherwise), so at most 0.5 + 2^-25 squares of 2t
// apart; squareUnits adds at most 2^-53 x 1e9 (< 2^-23) to each, and its clamp only brings them
// closer. A place in the square below lies below its border, so the point lies less than 0.5 +
// 2^-21 squares above that border; one in the square above likewise. The margin, 2^-10, is far
// wider, and the thresholds x + 0.5 +- 2^-10 are exact doubles for any |x| within the clamp.
struct AxisSquares {
    std::int64_t squares[3];
    int count = 0;
};

AxisSquares axisSquares(double at)
{
    constexpr double margin = 1.0 / 1024;
    const auto square = (std::int64_t)std::floor(at);
    AxisSquares axis;
    axis.squares[axis.count++] = square;
    if (at < double(square) + 0.5 + margin)
        axis.squares[axis.count++] = square - 1;
    if (at > double(square) + 0.5 - margin)
        axis.squares[axis.count++] = square + 1;
    return axis;
}

} // namespace

bool PlaceSquares::nearIn(const Box& box, const Placement& placement) const
{
    const auto& p = placement.position;
    std::size_t begin = box.begin, end = box.end;
    // Those within twice the tolerance on x, a range no rounding narrows below the tolerance for a
    // place of the game's size; the whole box for any other (or no number at all).
    if (std::fabs(p[0]) < 1e7f) {
        const float* xs = xs_.data();
        begin = std::size_t(std::lower_bound(xs + begin, xs + end, p[0] - 2 * tolerance_) - xs);
        end = std::size_t(std::upper_bound(xs + begin, xs + end, p[0] + 2 * tolerance_) - xs);
    }
    for (std::size_t at = begin; at < end; ++at)
        if (samePlacement(placement, Placement{{xs_[at], yzs_[at][0], yzs_[at][1]}, {}}, tolerance_))
            return true;
    return false;
}

bool PlaceSquares::near(std::uint64_t id, const Placement& placement) const
{
    if (!finished_)
        throw std::logic_error("the plugins' places are looked in before they are all added");
    const auto& p = placement.position;
    const double size = 2 * double(tolerance_);
    // A place within the tolerance lies at most one square away on each axis, and beyond a border
    // only when the point lies near it: four squares of the nine for most points (axisSquares).
    // Its own square first, where a reference near it most likely lies.
    const AxisSquares xs = axisSquares(squareUnits(p[0], size)), ys = axisSquares(squareUnits(p[1], size));
    // Their slots asked of memory at once, then looked in one after the other.
    std::uint64_t keys[9];
    int count = 0;
    for (int i = 0; i < xs.count; ++i) {
        const std::uint64_t column = mixBits(id + std::uint64_t(xs.squares[i])); // as squareKey mixes it
        for (int j = 0; j < ys.count; ++j) {
            keys[count] = mixBits(column + std::uint64_t(ys.squares[j]));
            if (!boxes_.empty())
                __builtin_prefetch(&boxes_[keys[count] & (boxes_.size() - 1)]);
            ++count;
        }
    }
    for (int k = 0; k < count; ++k)
        if (const Box* found = box(keys[k]); found && nearIn(*found, placement))
            return true;
    return false;
}

void FrenchPlaces::add(std::size_t cell, const CellReference& reference)
{
    if (reference.master() != 0 || !reference.placement || (squares_ && !squares_->near(reference)))
        return;
    FrenchPlace place;
    place.cell = std::uint32_t(cell);
    place.id = numberId(reference.id);
    place.details = numberDetails(reference.details);
    place.placement = *reference.placement;
    places_.push_back(place);
}

std::uint32_t FrenchPlaces::numberId(std::string_view id)
{
    return ids_.try_emplace(lowerAscii(id), std::uint32_t(ids_.size())).first->second;
}

std::uint32_t FrenchPlaces::numberDetails(const std::string& details)
{
    if (knownDetails_ && !knownDetails_->contains(details))
        return otherDetails;
    return details_.try_emplace(details, std::uint32_t(details_.size())).first->second;
}

std::optional<std::uint32_t> FrenchPlaces::idNumber(std::string_view id) const
{
    auto found = ids_.find(lowerAscii(id));
    return found == ids_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::uint32_t> FrenchPlaces::detailsNumber(const std::string& details) const
{
    auto found = details_.find(details);
    return found == details_.end() ? std::nullopt : std::optional(found->second);
}

FrenchCellsInMemory::FrenchCellsInMemory(const PluginCells& cells) : cells_(cells)
{
    for (std::size_t c = 0; c < cells.cells.size(); ++c)
        if (cells.cells[c].interior())
            for (const auto& reference : cells.cells[c].references)
                places_.add(c, reference);
}
