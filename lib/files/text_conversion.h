#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ISO 8859-1 (one char per byte) to UTF-8.
std::string latin1ToUtf8(std::string_view latin1);

// Appends the character `code` (a Unicode scalar value) to `out` in UTF-8.
void appendUtf8(std::string& out, std::uint32_t code);

// An ASCII letter in lower case; any other char as it is.
inline char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Whether two texts are the same but for the case of ASCII letters, as the game and Windows compare
// names.
bool sameIgnoringCase(std::string_view a, std::string_view b);
