#include "fuzz/fuzz_check.h"
#include "lib/files/text_conversion.h"
#include "lib/masters/game_folders.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

// A Wine registry file (system.reg) as outside input. The fuzzer's bytes are cut at the first NUL:
// before it, a value's text (one code unit a byte), written into a key the way Wine writes it;
// after it, any text, which follows that key. Every run must keep to these:
// - nothing is thrown, on the whole input as a registry file too;
// - the value written is read back as it was (as UTF-8);
// - whatever is read is valid UTF-8.
namespace {

// `units` as Wine writes a string: "\" and '"' escaped, a control character as \a ... \e or octal,
// one past 127 as \x and hex digits (four when a hex digit follows).
std::string wineEscaped(const std::string& units)
{
    static const char escapes[33] = ".......abtnvfr.............e....";
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(units[i]);
        const unsigned char next = i + 1 < units.size() ? static_cast<unsigned char>(units[i + 1]) : 0;
        char buffer[8];
        if (c > 127) {
            std::snprintf(buffer, sizeof buffer, std::isxdigit(next) ? "\\x%04x" : "\\x%x", c);
            out += buffer;
        } else if (c < 32) {
            if (escapes[c] != '.')
                out += std::string("\\") + escapes[c];
            else {
                std::snprintf(buffer, sizeof buffer, next >= '0' && next <= '7' ? "\\%03o" : "\\%o", c);
                out += buffer;
            }
        } else {
            if (c == '\\' || c == '"')
                out += '\\';
            out += char(c);
        }
    }
    return out;
}

bool validUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(input.find('\0'), input.size());
    const std::string units = input.substr(0, cut);
    const std::string rest = cut < input.size() ? input.substr(cut + 1) : "";
    try {
        const std::string file = "WINE REGISTRY Version 2\n\n[Software\\\\Wow6432Node\\\\Bethesda Softworks\\\\Morrowind] 1\n"
                                 "\"Installed Path\"=\"" + wineEscaped(units) + "\"\n" + rest;
        const auto value = wineRegistryValue(file, "Software\\Wow6432Node\\Bethesda Softworks\\Morrowind", "Installed Path");
        FUZZ_CHECK(value && *value == latin1ToUtf8(units), "the value written is read back");
        for (const char* key : {"Software\\Wow6432Node\\Bethesda Softworks\\Morrowind", "A", ""}) {
            const auto any = wineRegistryValue(input, key, "Installed Path");
            FUZZ_CHECK(!any || validUtf8(*any), "what is read is UTF-8");
        }
    } catch (...) {
        FUZZ_CHECK(false, "reading a registry file never throws");
    }
    return 0;
}
