#include "cli/backup_manifest.h"

#include <gtest/gtest.h>

namespace {

std::uint64_t hashOf(std::string_view text) { return contentHash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); }

// The published values of xxHash64 with seed 0, through each of its tails: the hash must never
// change, or the manifests already written would no longer know their files.
TEST(ContentHash, GivesThePublishedValues)
{
    EXPECT_EQ(hashOf(""), 0xef46db3751d8e999ull);
    EXPECT_EQ(hashOf("a"), 0xd24ec4f1a98c6e5bull);
    EXPECT_EQ(hashOf("abc"), 0x44bc2cf5ad770999ull);
    EXPECT_EQ(hashOf("Nobody inspects the spammish repetition"), 0xfbcea83c8a378bf1ull);
    EXPECT_NE(hashOf(std::string(64, 'x')), hashOf(std::string(63, 'x') + "y"));
}

const BackupManifest sample{{
    {"Everything.esp", 8659, 0xf0fc2ebd82ec47fbull, 0x7b5fe5f8bd929f38ull, {1577872800123456789, 1577872801000000000}},
    {"Café d'Ald.esp", 0, 0, 0xffffffffffffffffull, {-1000000000, 0}},
}};

TEST(BackupManifest, ReadsBackWhatItWrites)
{
    BackupManifest read;
    ASSERT_EQ(parseManifest(manifestText(sample), read), std::nullopt);
    EXPECT_EQ(read, sample);
    EXPECT_EQ(manifestText(sample).substr(0, 34), "quillmend backup 1\nfile\tEverything");
    std::string crlf;
    for (char c : manifestText(sample))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_EQ(parseManifest(crlf, read), std::nullopt);
    EXPECT_EQ(read, sample);
}

struct DamageCase {
    const char* label;
    std::string text;
    std::string problem;
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.label; }

class DamagedManifest : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedManifest, IsAProblemThatSaysWhere)
{
    BackupManifest read;
    EXPECT_EQ(parseManifest(GetParam().text, read), GetParam().problem);
}

const std::string head = "quillmend backup 1\n";
const std::string line = "file\tA.esp\t10\t0123456789abcdef\tfedcba9876543210\t5\t6\n";

INSTANTIATE_TEST_SUITE_P(Cases, DamagedManifest, testing::Values(
    DamageCase{"empty", "", "the manifest is empty"},
    DamageCase{"another_file", "quillmend backup 2\n", "line 1: not a manifest of Quillmend's backups (it begins \"quillmend backup 1\")"},
    DamageCase{"cut_short", head + line.substr(0, 20), "line 2: the manifest ends inside the line (cut short)"},
    DamageCase{"field_missing", head + "file\tA.esp\t10\t0123456789abcdef\tfedcba9876543210\t5\n",
               "line 2: not a file line (file, name, size, two hashes and two times, apart by tabs)"},
    DamageCase{"name_with_a_folder", head + "file\t../A.esp\t10\t0123456789abcdef\tfedcba9876543210\t5\t6\n",
               "line 2: \"../A.esp\" is not the name of a file in the folder"},
    DamageCase{"size_not_a_number", head + "file\tA.esp\t1x\t0123456789abcdef\tfedcba9876543210\t5\t6\n",
               "line 2: the size \"1x\" is not a number"},
    DamageCase{"short_hash", head + "file\tA.esp\t10\t0123456789abcde\tfedcba9876543210\t5\t6\n",
               "line 2: a hash is not 16 hexadecimal digits"},
    DamageCase{"time_not_a_number", head + "file\tA.esp\t10\t0123456789abcdef\tfedcba9876543210\t5\t+6\n",
               "line 2: a time is not a number of nanoseconds"},
    DamageCase{"listed_twice_in_other_case", head + line + "file\ta.ESP\t10\t0123456789abcdef\tfedcba9876543210\t5\t6\n",
               "line 3: \"a.ESP\" is listed twice"}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
