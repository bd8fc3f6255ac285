/*
 * Cuts plugin bytes into objects at record tags and reads an object's name, favouring plain steps
 * over speed. literalObjects builds on the positions from literalCuts, and literalName then takes
 * one object on its own.
 */
#include "testing/literal_scanner.h"

#include <algorithm>
#include <string_view>

namespace {

// In table order; the order does not change the result.
const char* const tags[37] = {"ACTI", "ALCH", "APPA", "ARMO", "BOOK", "BODY", "CELL", "CLAS", "CLOT", "CONT",
                              "CREA", "DOOR", "DIAL", "ENCH", "FACT", "FRMR", "GLOB", "INFO", "INGR", "LAND",
                              "LEVC", "LEVI", "LIGH", "LTEX", "MGEF", "MISC", "NPC_", "PGRD", "PROB", "REPA",
                              "SCPT", "SKIL", "SNDG", "SOUN", "SPEL", "STAT", "WEAP"};

std::string_view textOf(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

// Cuts may repeat or fall inside another tag. "CLASKIL" holds CLAS at 0 and SKIL at 3, so the
// result is 0, 0, 3, 7.
std::vector<std::size_t> literalCuts(std::span<const std::uint8_t> content)
{
    std::string_view text = textOf(content);
    std::vector<std::size_t> cuts{0};
    for (const char* tag : tags) {
        std::size_t from = 0;
        // The size test comes first because size() - 4 would wrap around for shorter text.
        while (text.size() >= 4 && from <= text.size() - 4) {
            std::size_t found = text.find(tag, from, 4);
            if (found == std::string_view::npos)
                break;
            cuts.push_back(found);
            from = found + 4;
        }
    }
    cuts.push_back(content.size());
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Equal neighbouring cuts give an empty object, which is kept: "CLASKIL" yields "", "CLA" and
// "SKIL", and empty content yields one empty object.
std::vector<std::vector<std::uint8_t>> literalObjects(std::span<const std::uint8_t> content)
{
    std::vector<std::size_t> cuts = literalCuts(content);
    std::vector<std::vector<std::uint8_t>> objects;
    for (std::size_t k = 1; k < cuts.size(); ++k)
        objects.emplace_back(content.begin() + std::ptrdiff_t(cuts[k - 1]), content.begin() + std::ptrdiff_t(cuts[k]));
    return objects;
}

std::string literalName(std::span<const std::uint8_t> object)
{
    std::string_view text = textOf(object);
    std::size_t n = text.size();
    std::size_t s = text.find("NAME");
    if (s == std::string_view::npos)
        return {};
    if (s + 7 >= n)
        return {};
    std::uint64_t size = std::uint64_t(object[s + 4]) + 256 * std::uint64_t(object[s + 5]) +
                         65536 * std::uint64_t(object[s + 6]) + 16777216 * std::uint64_t(object[s + 7]);
    // The first test rejects size 0, which would make size - 1 wrap. The second needs only the
    // size - 1 name bytes to be present: with s = 0 and size 3, a text of 10 bytes passes even
    // though the last data byte is absent.
    if (s + 7 + size < s + 8 || s + 7 + size > n)
        return {};
    std::string name(text.substr(s + 8, std::size_t(size - 1)));
    std::replace(name.begin(), name.end(), '\'', '%');
    return name;
}
