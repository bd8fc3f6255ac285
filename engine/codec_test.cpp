/*
 * Exercises the codec through its public functions only. A parameterized suite encodes and decodes
 * sample values and compares the results, and separate tests cover malformed input, the nesting
 * limit, method calls, envelopes and map lookup. nestedMap supplies the compound sample that
 * several of them share.
 */
#include "engine/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using codec::Value;

struct RoundTrip {
    const char* label;
    Value value;
};
// GoogleTest finds this by argument-dependent lookup. Without it the parameter would be printed as
// raw bytes, including a pointer that can differ from run to run.
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.label; } // a stable test name

class CodecRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CodecRoundTrip, decodesWhatItEncoded)
{
    const Value& value = GetParam().value;
    auto decoded = codec::decode(codec::encode(value));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, value);
}

// Combines a map in a map, a list of mixed types, an empty key, non-ASCII text and a negative
// double.
codec::Map nestedMap()
{
    codec::Map inner;
    inner.emplace("path", Value("C:\\Jeux\\Morrowind\\Data Files\\mod été.esp"));
    codec::Map outer;
    outer.emplace("inner", Value(inner));
    outer.emplace("list", Value(codec::List{Value(1), Value(nullptr), Value(true)}));
    outer.emplace("", Value(-0.5));
    return outer;
}

// The 300-character text needs a size of two bytes, and the integer limits cover the sign bit. The
// labels become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, CodecRoundTrip,
    testing::Values(RoundTrip{"null", Value()}, RoundTrip{"false", Value(false)}, RoundTrip{"true", Value(true)},
        RoundTrip{"zero", Value(0)}, RoundTrip{"int64_min", Value(std::numeric_limits<std::int64_t>::min())},
        RoundTrip{"int64_max", Value(std::numeric_limits<std::int64_t>::max())}, RoundTrip{"double", Value(3.25)},
        RoundTrip{"empty_text", Value("")}, RoundTrip{"long_text", Value(std::string(300, 'x'))},
        RoundTrip{"utf8_text", Value("Application du patch terminé !")}, RoundTrip{"empty_list", Value(codec::List{})},
        RoundTrip{"nested_map", Value(nestedMap())}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Codec, rejectsMalformedBytes)
{
    codec::Bytes text = codec::encode(Value("abc"));
    EXPECT_FALSE(codec::decode({}));
    EXPECT_FALSE(codec::decode(codec::Bytes(text.begin(), text.end() - 1))) << "truncated";
    codec::Bytes trailing = text;
    trailing.push_back(0);
    EXPECT_FALSE(codec::decode(trailing)) << "trailing byte";
    EXPECT_FALSE(codec::decode(codec::Bytes{9})) << "unknown type";
    // The five size bytes decode to 4294967295 while no bytes remain, so count() refuses the list
    // before anything is reserved.
    EXPECT_FALSE(codec::decode(codec::Bytes{6, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})) << "count beyond the bytes";
    EXPECT_FALSE(codec::decode(codec::Bytes{3, 1, 2})) << "short integer";
}

TEST(Codec, limitsNesting)
{
    Value deep;
    // Each pass wraps the value in one more list, which puts the innermost null at depth 64, the
    // deepest level accepted. The extra list below moves it to 65.
    for (int i = 0; i < 64; ++i)
        deep = Value(codec::List{deep});
    EXPECT_TRUE(codec::decode(codec::encode(deep)));
    Value deeper(codec::List{deep});
    EXPECT_FALSE(codec::decode(codec::encode(deeper)));
}

TEST(Codec, carriesMethodCallsAndEnvelopes)
{
    auto call = codec::decodeMethodCall(codec::encodeMethodCall({"launch", Value(nestedMap())}));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, "launch");
    EXPECT_EQ(call->arguments, Value(nestedMap()));
    EXPECT_FALSE(codec::decodeMethodCall(codec::encode(Value(1)))) << "a name must be text";

    auto ok = codec::decodeEnvelope(codec::encodeEnvelope(codec::Envelope::ok(Value(true))));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success);
    EXPECT_EQ(ok->result, Value(true));

    auto error = codec::decodeEnvelope(codec::encodeEnvelope(codec::Envelope::error("launch_failed", "cannot open x", Value(2))));
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->success);
    EXPECT_EQ(error->code, "launch_failed");
    EXPECT_EQ(error->message, "cannot open x");
    EXPECT_EQ(error->details, Value(2));
    EXPECT_FALSE(codec::decodeEnvelope(codec::Bytes{2, 0})) << "unknown envelope kind";
}

TEST(Codec, findsMapEntries)
{
    Value map(nestedMap());
    ASSERT_NE(map.find("inner"), nullptr);
    EXPECT_EQ(map.find("missing"), nullptr);
    // A value that is not a map answers with null just as a missing key does.
    EXPECT_EQ(Value(1).find("inner"), nullptr);
}

} // namespace
