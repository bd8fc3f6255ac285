/*
 * Turns a tree of values into tagged little-endian bytes and back. Writing recurses through put,
 * which appends to one buffer; reading recurses through Reader::value, which moves one position
 * forward over the input and gives up with nullopt at the first malformed piece. Method calls and
 * envelopes are values written back to back, so their decoders take them from a single Reader in
 * the written order. A decoder accepts its input only if the Reader stands exactly at the end
 * afterwards.
 */
#include "engine/codec.h"

#include <bit>
#include <cstring>

namespace codec {

namespace {

// These numbers are the wire format. Each library compiles its own copy of this unit, so changing
// a number in one of them alone makes the two sides misread each other.
enum Type : std::uint8_t { tNull = 0, tFalse = 1, tTrue = 2, tInt = 3, tDouble = 4, tText = 5, tList = 6, tMap = 7 };
// Bounds the recursion of Reader::value, and so the stack that nested input can use. The outermost
// value has depth 0, so a null inside 64 lists is still read and one inside 65 is refused.
constexpr int maxDepth = 64;

// Writes seven bits per byte, lowest first, with the high bit set while more bytes follow. 300
// becomes 0xAC 0x02: the low bits 0x2C with the marker, then 300 >> 7 = 2.
void putSize(Bytes& out, std::uint64_t size)
{
    // The test comes last so that size 0 still writes its one zero byte.
    do {
        std::uint8_t byte = size & 0x7F;
        size >>= 7;
        out.push_back(size ? byte | 0x80 : byte);
    } while (size);
}

// Shifting instead of copying memory keeps the byte order the same whatever the machine's own
// order is.
void putFixed(Bytes& out, std::uint64_t bits)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void putText(Bytes& out, std::string_view text)
{
    putSize(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void put(Bytes& out, const Value& value)
{
    struct Visitor {
        Bytes& out;
        void operator()(std::monostate) const { out.push_back(tNull); }
        void operator()(bool v) const { out.push_back(v ? tTrue : tFalse); }
        void operator()(std::int64_t v) const
        {
            out.push_back(tInt);
            putFixed(out, static_cast<std::uint64_t>(v));
        }
        void operator()(double v) const
        {
            out.push_back(tDouble);
            putFixed(out, std::bit_cast<std::uint64_t>(v));
        }
        void operator()(const std::string& v) const
        {
            out.push_back(tText);
            putText(out, v);
        }
        void operator()(const List& v) const
        {
            out.push_back(tList);
            putSize(out, v.size());
            for (const auto& item : v)
                put(out, item);
        }
        void operator()(const Map& v) const
        {
            out.push_back(tMap);
            putSize(out, v.size());
            // The map iterates in key order, so the order in which entries were inserted does not
            // show in the bytes. Keys go out without a type byte, which is why the reader takes
            // them with text() and not value().
            for (const auto& [key, item] : v) {
                putText(out, key);
                put(out, item);
            }
        }
    };
    std::visit(Visitor{out}, value.storage());
}

// A cursor over borrowed bytes, which must outlive it. at_ never passes the end, so the
// subtraction bytes_.size() - at_ cannot wrap. A failed read may already have moved at_, so a
// Reader is not used again after a nullopt.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return at_ == bytes_.size(); }

    std::optional<std::uint8_t> byte()
    {
        if (at_ >= bytes_.size())
            return std::nullopt;
        return bytes_[at_++];
    }

    // Reverses putSize: 0xAC 0x02 gives 0x2C | (2 << 7) = 300. The loop stops after ten bytes
    // (shift 63), because a shift of 64 or more would be undefined; a tenth byte that still
    // announces another makes the size malformed.
    std::optional<std::uint64_t> size()
    {
        std::uint64_t result = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            auto b = byte();
            if (!b)
                return std::nullopt;
            result |= std::uint64_t(*b & 0x7F) << shift;
            if (!(*b & 0x80))
                return result;
        }
        return std::nullopt;
    }

    std::optional<std::uint64_t> fixed()
    {
        if (bytes_.size() - at_ < 8)
            return std::nullopt;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= std::uint64_t(bytes_[at_ + i]) << (8 * i);
        at_ += 8;
        return bits;
    }

    std::optional<std::string> text()
    {
        auto n = size();
        // Compared as 64-bit numbers against what is left, before the casts below, so a huge size
        // can neither wrap an addition nor be cut down to a small one.
        if (!n || *n > bytes_.size() - at_)
            return std::nullopt;
        std::string result(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(*n));
        at_ += static_cast<std::size_t>(*n);
        return result;
    }

    // A count of items, each at least one byte long, so a count beyond the rest is malformed.
    std::optional<std::uint64_t> count()
    {
        auto n = size();
        if (!n || *n > bytes_.size() - at_)
            return std::nullopt;
        return n;
    }

    // Reads one value of any type, calling itself for the items of lists and maps with depth + 1.
    // A failure in any item discards the whole container.
    std::optional<Value> value(int depth)
    {
        if (depth > maxDepth)
            return std::nullopt;
        auto type = byte();
        if (!type)
            return std::nullopt;
        switch (*type) {
        case tNull:
            return Value();
        case tFalse:
            return Value(false);
        case tTrue:
            return Value(true);
        case tInt: {
            auto bits = fixed();
            if (!bits)
                return std::nullopt;
            // The conversion restores the sign: eight bytes of 0xFF come back as -1.
            return Value(static_cast<std::int64_t>(*bits));
        }
        case tDouble: {
            auto bits = fixed();
            if (!bits)
                return std::nullopt;
            return Value(std::bit_cast<double>(*bits));
        }
        case tText: {
            auto t = text();
            if (!t)
                return std::nullopt;
            return Value(std::move(*t));
        }
        case tList: {
            auto n = count();
            if (!n)
                return std::nullopt;
            List list;
            // count() has already limited the number to the bytes that remain, so a few bytes
            // cannot ask for billions of items here.
            list.reserve(static_cast<std::size_t>(*n));
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto item = value(depth + 1);
                if (!item)
                    return std::nullopt;
                list.push_back(std::move(*item));
            }
            return Value(std::move(list));
        }
        case tMap: {
            auto n = count();
            if (!n)
                return std::nullopt;
            Map map;
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto key = text();
                if (!key)
                    return std::nullopt;
                auto item = value(depth + 1);
                if (!item)
                    return std::nullopt;
                // When the input repeats a key, the last entry wins.
                map.insert_or_assign(std::move(*key), std::move(*item));
            }
            return Value(std::move(map));
        }
        default:
            return std::nullopt;
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

} // namespace

const Value* Value::find(std::string_view key) const
{
    const Map* map = asMap();
    if (!map)
        return nullptr;
    // Map's std::less<> comparator allows the lookup by string_view without building a
    // std::string. The returned pointer points into this value and lives no longer than the entry.
    auto found = map->find(key);
    return found == map->end() ? nullptr : &found->second;
}

Value textList(const std::vector<std::string>& texts)
{
    List list;
    list.reserve(texts.size());
    for (const auto& text : texts)
        list.emplace_back(text);
    return Value(std::move(list));
}

Bytes encode(const Value& value)
{
    Bytes out;
    put(out, value);
    return out;
}

std::optional<Value> decode(std::span<const std::uint8_t> bytes)
{
    Reader reader(bytes);
    auto value = reader.value(0);
    if (!value || !reader.atEnd())
        return std::nullopt;
    return value;
}

Bytes encodeMethodCall(const MethodCall& call)
{
    Bytes out;
    // Wrapped in a Value so that the type byte is written too; decodeMethodCall reads the name as
    // an ordinary value and checks that it is text.
    put(out, Value(call.method));
    put(out, call.arguments);
    return out;
}

std::optional<MethodCall> decodeMethodCall(std::span<const std::uint8_t> bytes)
{
    Reader reader(bytes);
    auto method = reader.value(0);
    if (!method || !method->isText())
        return std::nullopt;
    auto arguments = reader.value(0);
    if (!arguments || !reader.atEnd())
        return std::nullopt;
    return MethodCall{*method->asText(), std::move(*arguments)};
}

Bytes encodeEnvelope(const Envelope& envelope)
{
    Bytes out;
    // Only the fields that belong to the outcome are written, so a code or message set on a
    // successful envelope does not reach the receiver.
    if (envelope.success) {
        out.push_back(0);
        put(out, envelope.result);
    } else {
        out.push_back(1);
        put(out, Value(envelope.code));
        put(out, Value(envelope.message));
        put(out, envelope.details);
    }
    return out;
}

std::optional<Envelope> decodeEnvelope(std::span<const std::uint8_t> bytes)
{
    Reader reader(bytes);
    auto kind = reader.byte();
    if (!kind || *kind > 1)
        return std::nullopt;
    if (*kind == 0) {
        auto result = reader.value(0);
        if (!result || !reader.atEnd())
            return std::nullopt;
        // success keeps its default of true here; the error path below has to clear it.
        Envelope envelope;
        envelope.result = std::move(*result);
        return envelope;
    }
    Envelope envelope;
    envelope.success = false;
    auto code = reader.value(0);
    if (!code || !code->isText())
        return std::nullopt;
    envelope.code = *code->asText();
    auto message = reader.value(0);
    if (!message || !message->isText())
        return std::nullopt;
    envelope.message = *message->asText();
    auto details = reader.value(0);
    if (!details || !reader.atEnd())
        return std::nullopt;
    envelope.details = std::move(*details);
    return envelope;
}

} // namespace codec
