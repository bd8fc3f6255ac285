/*
 * Writes JSON text piece by piece. jsonEscaped walks its input one UTF-8 sequence at a time, and
 * utf8Length decides whether the bytes at hand are copied, escaped or replaced. JsonLine appends
 * fields to one string in call order, and its names and texts pass through the same escaping.
 */
#include "cli/json.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8Length(std::string_view text)
{
    auto b = [&](std::size_t i) { return std::uint8_t(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
    // Reads the first byte unchecked, so the text must not be empty; the loop in jsonEscaped
    // ensures that.
    std::uint8_t lead = b(0);
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F))
            return 0; // overlong, or a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        // F0 below 90 would be overlong, and F4 above 8F would lie beyond U+10FFFF, the last code
        // point.
        if ((lead == 0xF0 && b(1) < 0x90) || (lead == 0xF4 && b(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

void escape(std::string& out, unsigned code)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
    out += buffer;
}

} // namespace

std::string jsonString(std::string_view text)
{
    return "\"" + jsonEscaped(text) + "\"";
}

std::string jsonEscaped(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = utf8Length(text.substr(i));
        if (length == 0) {
            // An invalid byte becomes U+FFFD, and only that byte is skipped, so valid text after
            // it survives: E9 74 gives U+FFFD and then "t".
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        unsigned char c = std::uint8_t(text[i]);
        if (length == 1) {
            if (c == '"')
                out += "\\\"";
            else if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\r')
                out += "\\r";
            else if (c < 0x20 || c == 0x7F)
                escape(out, c);
            else
                out += char(c);
        } else if (length == 2 && c == 0xC2 && std::uint8_t(text[i + 1]) <= 0x9F) {
            escape(out, std::uint8_t(text[i + 1])); // C1 control characters U+0080-U+009F
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

void JsonLine::key(std::string_view name)
{
    // The first field goes without a comma only if text_ holds at most one character before it.
    if (text_.size() > 1)
        text_ += ", ";
    text_ += jsonString(name);
    text_ += ": ";
}

JsonLine& JsonLine::field(std::string_view name, std::string_view text)
{
    key(name);
    text_ += jsonString(text);
    return *this;
}

JsonLine& JsonLine::field(std::string_view name, std::int64_t number)
{
    key(name);
    text_ += std::to_string(number);
    return *this;
}

// The value goes in as it is, so the caller has to pass complete, valid JSON such as an array or
// null.
JsonLine& JsonLine::rawField(std::string_view name, std::string_view json)
{
    key(name);
    text_ += json;
    return *this;
}
