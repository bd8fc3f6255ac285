/*
 * Predicts the counts a patch run over a plugin should reach, without changing the plugin. The
 * bytes are cut into objects wherever a known tag occurs, and the objects are walked in file
 * order. A CELL object selects the table for its name, and the FRMR objects after it are looked up
 * there until the next CELL.
 */
#include "bench/plugin_gen.h"

#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

// A plain second reading of how the patch engine cuts and walks a plugin, kept apart from the
// engine so that the benchmark can check the engine's counts against it.

namespace {

// The quick test in cutPositions relies on first letters from A to W. The array size must match
// the list, since four bytes are copied from each entry.
constexpr std::array<std::string_view, 37> cutTags = {
    "ACTI", "ALCH", "APPA", "ARMO", "BOOK", "BODY", "CELL", "CLAS", "CLOT", "CONT",
    "CREA", "DOOR", "DIAL", "ENCH", "FACT", "FRMR", "GLOB", "INFO", "INGR", "LAND",
    "LEVC", "LEVI", "LIGH", "LTEX", "MGEF", "MISC", "NPC_", "PGRD", "PROB", "REPA",
    "SCPT", "SKIL", "SNDG", "SOUN", "SPEL", "STAT", "WEAP"};

bool startsWith(std::span<const std::uint8_t> object, std::string_view tag)
{
    return object.size() >= 4 && std::memcmp(object.data(), tag.data(), 4) == 0;
}

// The text of the first NAME subrecord without its last byte, "'" read as "%"; empty when unreadable.
std::string firstName(std::span<const std::uint8_t> object)
{
    std::string_view text(reinterpret_cast<const char*>(object.data()), object.size());
    std::size_t s = text.find("NAME");
    if (s == std::string_view::npos || s + 7 >= object.size())
        return {};
    // Little-endian, built in 64 bits so that a huge size cannot wrap the sum in the check below.
    std::uint64_t size = std::uint64_t(object[s + 4]) | std::uint64_t(object[s + 5]) << 8 |
                         std::uint64_t(object[s + 6]) << 16 | std::uint64_t(object[s + 7]) << 24;
    // A zero size would make size - 1 wrap. The dropped last byte may lie just past the object:
    // with NAME at 0 and size 5, 12 bytes suffice, and bytes 8 to 11 are the name.
    if (size == 0 || s + 7 + size > object.size())
        return {};
    std::string name(text.substr(s + 8, size - 1));
    for (char& c : name)
        if (c == '\'')
            c = '%';
    return name;
}

// Returns ascending offsets from 0 to the plugin's size; neighbouring pairs bound the objects.
// Tags count anywhere in the bytes, also inside texts, and different tags may overlap: "CELLAND"
// is cut at CELL and again at LAND.
std::vector<std::size_t> cutPositions(std::span<const std::uint8_t> plugin)
{
    std::map<std::uint32_t, std::size_t> freeFrom; // tag word -> first offset its next occurrence may take
    for (auto tag : cutTags) {
        std::uint32_t word;
        std::memcpy(&word, tag.data(), 4);
        freeFrom[word] = 0;
    }
    std::vector<std::size_t> cuts{0};
    for (std::size_t p = 0; p + 4 <= plugin.size(); ++p) {
        std::uint8_t first = plugin[p];
        if (first < 'A' || first > 'W')
            continue;
        std::uint32_t word;
        std::memcpy(&word, plugin.data() + p, 4);
        auto found = freeFrom.find(word);
        if (found != freeFrom.end() && p >= found->second) {
            cuts.push_back(p);
            found->second = p + 4;
        }
    }
    cuts.push_back(plugin.size());
    return cuts;
}

} // namespace

PatchExpectation expectPatch(std::span<const std::uint8_t> plugin, const std::vector<CellTable>& tables)
{
    std::unordered_map<std::string, std::map<IndexBytes, IndexBytes>> byName;
    for (const auto& table : tables) {
        // Tables with the same name share one map.
        auto& rows = byName[table.name];
        for (const auto& row : table.rows)
            rows.emplace(row.en, row.fr); // the first row with an en counts
    }

    std::vector<std::size_t> cuts = cutPositions(plugin);
    PatchExpectation result;
    result.objects = cuts.size() - 1;
    const std::map<IndexBytes, IndexBytes>* cell = nullptr;
    auto known = byName.find(std::string());
    if (known != byName.end())
        cell = &known->second;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        auto object = plugin.subspan(cuts[k], cuts[k + 1] - cuts[k]);
        if (startsWith(object, "CELL")) {
            // A cell without a table clears the pointer, so its references do not count as
            // lookups.
            auto table = byName.find(firstName(object));
            cell = table == byName.end() ? nullptr : &table->second;
        } else if (cell && startsWith(object, "FRMR") && object.size() >= 11) {
            ++result.lookups;
            // After four bytes of tag and four of size come the low three bytes of the index; the
            // top byte, the master position, is not compared.
            IndexBytes index{object[8], object[9], object[10]};
            auto row = cell->find(index);
            if (row != cell->end()) {
                ++result.found;
                // A row that maps a number to itself is found but not rewritten.
                if (row->second != index)
                    ++result.rewritten;
            }
        }
    }
    return result;
}
