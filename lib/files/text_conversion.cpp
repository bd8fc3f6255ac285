#include "lib/files/text_conversion.h"

#include <algorithm>
#include <cstdint>

std::string latin1ToUtf8(std::string_view latin1)
{
    // Object IDs are nearly always ASCII, which is already UTF-8: one copy, not a byte at a time.
    if (std::all_of(latin1.begin(), latin1.end(), [](char c) { return std::uint8_t(c) < 0x80; }))
        return std::string(latin1);
    std::string utf8;
    utf8.reserve(latin1.size() * 2);
    for (char c : latin1) {
        auto byte = std::uint8_t(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += char(0xC0 | (byte >> 6));
            utf8 += char(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}
