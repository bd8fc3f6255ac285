#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The value type of method channels and its binary encoding. The engine, the native plug-ins and the
// application module each compile this unit in; only the encoded bytes cross a library boundary.
//
// Encoding (little-endian): one type byte, then the payload.
//   0 null | 1 false | 2 true | 3 integer: 8 bytes two's complement | 4 double: 8 bytes IEEE 754
//   5 text: size (LEB128) and that many UTF-8 bytes | 6 list: count (LEB128) and the values
//   7 map: count (LEB128) and that many pairs of a text key (size and bytes, no type byte) and a value
// A method call is a text value (the method's name) followed by one value (the arguments).
// A reply envelope is a byte 0 and the result value (success), or a byte 1, the error code (text),
// the message (text) and the details (a value).

namespace codec {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : storage_(v) {}
    Value(int v) : storage_(std::int64_t(v)) {}
    Value(std::int64_t v) : storage_(v) {}
    Value(double v) : storage_(v) {}
    Value(const char* v) : storage_(std::string(v)) {}
    Value(std::string v) : storage_(std::move(v)) {}
    Value(std::string_view v) : storage_(std::string(v)) {}
    Value(List v) : storage_(std::move(v)) {}
    Value(Map v) : storage_(std::move(v)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
    bool isBool() const { return std::holds_alternative<bool>(storage_); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool isDouble() const { return std::holds_alternative<double>(storage_); }
    bool isText() const { return std::holds_alternative<std::string>(storage_); }
    bool isList() const { return std::holds_alternative<List>(storage_); }
    bool isMap() const { return std::holds_alternative<Map>(storage_); }

    // Typed access; the pointer is null when the value holds another type.
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asDouble() const { return std::get_if<double>(&storage_); }
    const std::string* asText() const { return std::get_if<std::string>(&storage_); }
    const List* asList() const { return std::get_if<List>(&storage_); }
    const Map* asMap() const { return std::get_if<Map>(&storage_); }

    // The entry `key` of a map, or null when this is no map or has no such key.
    const Value* find(std::string_view key) const;

    const Storage& storage() const { return storage_; }
    friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

private:
    Storage storage_;
};

// A list value of the given texts.
Value textList(const std::vector<std::string>& texts);

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const Value& value);
// The value held by `bytes`, or nothing when they are not exactly one well-formed value (truncated,
// trailing bytes, unknown type, nesting deeper than 64 levels).
std::optional<Value> decode(std::span<const std::uint8_t> bytes);

struct MethodCall {
    std::string method;
    Value arguments;
};

Bytes encodeMethodCall(const MethodCall& call);
std::optional<MethodCall> decodeMethodCall(std::span<const std::uint8_t> bytes);

// The answer to a method call: a result, or an error with a code, a message and details.
struct Envelope {
    bool success = true;
    Value result;         // when success
    std::string code;     // when not
    std::string message;  // when not
    Value details;        // when not

    static Envelope ok(Value result) { return Envelope{true, std::move(result), {}, {}, {}}; }
    static Envelope error(std::string code, std::string message, Value details = {})
    {
        return Envelope{false, {}, std::move(code), std::move(message), std::move(details)};
    }
};

Bytes encodeEnvelope(const Envelope& envelope);
std::optional<Envelope> decodeEnvelope(std::span<const std::uint8_t> bytes);

} // namespace codec
