#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A JSON object written field by field on one line: {"a": 1, "b": "text"}.
class JsonLine {
public:
    JsonLine& field(std::string_view name, std::string_view text);
    JsonLine& field(std::string_view name, std::int64_t number);
    JsonLine& rawField(std::string_view name, std::string_view json);
    std::string str() const { return text_ + "}"; }

private:
    void key(std::string_view name);
    std::string text_ = "{";
};

// `text` as a JSON string. Valid UTF-8 is kept as it is; control characters (U+0000-U+001F,
// U+007F-U+009F) are escaped; a byte that is not part of valid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text);
// The same without the quotes: `text` as it stands inside a JSON string.
std::string jsonEscaped(std::string_view text);
