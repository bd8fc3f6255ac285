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
    for (char c : latin1)
        appendUtf8(utf8, std::uint8_t(c));
    return utf8;
}

void appendUtf8(std::string& out, std::uint32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}
