#include "cli/builders/cell_names.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/patcher/text_conversion.h"

#include <algorithm>
#include <cstring>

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

std::string recordTableName(std::string_view recordName)
{
    std::string name(recordName);
    std::replace(name.begin(), name.end(), '\'', '%');
    return latin1ToUtf8(name);
}
