/*
 * Checks where content is cut and how names are read, first with hand-worked cases and then with
 * generated content. The generated tests compare against literalObjects() and literalCuts() from
 * the test helpers instead of stored results. The same soups go through getObjectsList(), PartScan
 * and ChunkScan, which must agree on the cuts, and a larger test repeats the comparison for
 * several thread counts. The generators have fixed seeds, so a failing round can be run again.
 */
#include "lib/patcher/plugin_scanner.h"
#include "testing/literal_scanner.h"
#include "testing/plugin_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

std::vector<Bytes> split(const Bytes& content)
{
    return getObjectsList(content).copies();
}

struct SplitCase {
    std::string label;
    Bytes content;
    std::vector<Bytes> objects;
};
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class SplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CutsAtEveryTagOccurrence)
{
    EXPECT_EQ(split(GetParam().content), GetParam().objects);
}

// NAME is at 12 and its data at 20, so the DOOR inside the text starts at 23, where the last
// splitting case expects its cut. The size 0x0B is ten characters plus the closing zero.
const Bytes doorReference = bytes("FRMR") + Bytes{4, 0, 0, 0, 7, 0, 0, 0} + bytes("NAME") + Bytes{0x0B, 0, 0, 0} +
                            bytes("ex_DOOR_01") + Bytes{0};

// In APPAPPAPPA the candidates are 0, 3 and 6: 3 is less than four after the kept 0 and is
// dropped, while 6 is measured from 0, not from 3, and cuts. In xAPPARMOy the tags at 1 and 4
// share an A and both cut, which leaves the short object APP.
INSTANTIATE_TEST_SUITE_P(Splitting, SplitTest, testing::Values(
    SplitCase{"empty", {}, {Bytes{}}},
    SplitCase{"no_tag", bytes("hello"), {bytes("hello")}},
    SplitCase{"shorter_than_a_tag", bytes("ab"), {bytes("ab")}},
    SplitCase{"cuts_before_each_tag", bytes("xxCELLyyFRMRzzFRMR"), {bytes("xx"), bytes("CELLyy"), bytes("FRMRzz"), bytes("FRMR")}},
    SplitCase{"tag_at_start_gives_empty_first", bytes("CELLab"), {Bytes{}, bytes("CELLab")}},
    SplitCase{"repeated_tag", bytes("CELLCELL"), {Bytes{}, bytes("CELL"), bytes("CELL")}},
    SplitCase{"different_tags_overlap", bytes("xAPPARMOy"), {bytes("x"), bytes("APP"), bytes("ARMOy")}},
    SplitCase{"appa_does_not_overlap_itself", bytes("xAPPAPPA"), {bytes("x"), bytes("APPAPPA")}},
    SplitCase{"appa_again_after_four", bytes("APPAAPPA"), {Bytes{}, bytes("APPA"), bytes("APPA")}},
    SplitCase{"appa_chain_resumes_four_after", bytes("APPAPPAPPA"), {Bytes{}, bytes("APPAPP"), bytes("APPA")}},
    SplitCase{"lower_case_does_not_cut", bytes("xcellCELL"), {bytes("xcell"), bytes("CELL")}},
    SplitCase{"npc_underscore", bytes("aNPC_b"), {bytes("a"), bytes("NPC_b")}},
    SplitCase{"tag_at_the_very_end", bytes("abcdWEAP"), {bytes("abcd"), bytes("WEAP")}},
    SplitCase{"tag_inside_a_name", bytes("ab") + doorReference,
              {bytes("ab"), Bytes(doorReference.begin(), doorReference.begin() + 23), bytes("DOOR_01") + Bytes{0}}}),
    [](const auto& info) { return info.param.label; });

TEST(SplitTest, MatchesTheLiteralRuleOnRandomSoups)
{
    // Soups of tag fragments, upper-case letters and random bytes: dense in overlaps and near-misses.
    std::mt19937 random(1234);
    std::vector<Bytes> pieces;
    for (auto tag : tagTable) {
        pieces.push_back(bytes(tag));
        // Fragments can meet to form a tag across two pieces, such as CE followed by LL, or stop
        // just short of one.
        pieces.push_back(bytes(tag.substr(0, 2)));
        pieces.push_back(bytes(tag.substr(1, 3)));
    }
    for (auto piece : {"APPAPPA", "PPA", "APP", "A", "P", "_", "NPC", "LL", "CE"})
        pieces.push_back(bytes(piece));
    for (int round = 0; round < 3000; ++round) {
        Bytes soup;
        std::size_t length = random() % 200;
        while (soup.size() < length) {
            if (random() % 4 == 0)
                soup.push_back(std::uint8_t(random()));
            else
                soup = soup + pieces[random() % pieces.size()];
        }
        auto objects = split(soup);
        ASSERT_EQ(objects, literalObjects(soup)) << "round " << round;
        // In parts, the borders fall anywhere, tags across them.
        for (std::size_t parts = 2; parts <= 7; ++parts) {
            PartScan scan(soup.size(), parts);
            // Last part first, because the result must not depend on the order of the scanInside()
            // calls; finish() has to come after all of them.
            for (std::size_t part = parts; part-- > 0;)
                scan.scanInside(soup, part);
            ASSERT_EQ(scan.finish(soup), literalCuts(soup)) << "round " << round << ", " << parts << " parts";
        }
        // In chunks of a few bytes, each given with the three bytes after it, nothing else held.
        for (std::size_t parts = 1; parts <= 4; ++parts) {
            ChunkScan chunks(soup.size(), parts);
            // One to seven bytes: in a chunk shorter than four, a tag always runs past the end and
            // is found through the three extra bytes.
            const std::size_t chunk = 1 + round % 7;
            for (std::size_t part = 0; part < parts; ++part) {
                const std::size_t end = chunks.begin(part + 1);
                for (std::size_t at = chunks.begin(part); at < end; at += chunk) {
                    std::size_t count = std::min(chunk, end - at);
                    // Exactly the bytes scan() may read, clipped at the soup's end. The copy dies
                    // after the call, so scan() must keep positions and no pointers into it.
                    Bytes piece(soup.begin() + std::ptrdiff_t(at), soup.begin() + std::ptrdiff_t(std::min(at + count + 3, soup.size())));
                    chunks.scan(part, piece, at, count);
                }
            }
            std::vector<std::uint8_t> kinds;
            auto cuts = chunks.finish(kinds);
            ASSERT_EQ(cuts, literalCuts(soup)) << "round " << round << ", " << parts << " parts in chunks";
            ASSERT_EQ(kinds.size(), cuts.size());
            // The first and last entries are the content's start and end, where no tag need stand.
            // Those between start a whole tag, so four bytes can be read; a tag at offset 0 is
            // entry 1 and is checked too.
            for (std::size_t i = 1; i + 1 < cuts.size(); ++i) {
                std::string tag(soup.begin() + std::ptrdiff_t(cuts[i]), soup.begin() + std::ptrdiff_t(cuts[i] + 4));
                std::uint8_t kind = tag == "CELL" ? CutKind::cell : tag == "FRMR" ? CutKind::reference : CutKind::other;
                ASSERT_EQ(kinds[i], kind) << "round " << round << ", cut " << i;
            }
        }
        Bytes joined;
        for (auto& object : objects)
            joined = joined + object;
        ASSERT_EQ(joined, soup);
    }
}

TEST(SplitTest, LongContentCrossesTheWideScanBoundaries)
{
    // Tags at every offset modulo 16 around the 16-byte steps of the scan.
    for (std::size_t offset = 0; offset < 40; ++offset) {
        // CELL lands at `offset`, the two overlapping APPA at `offset` + 41 and + 44. In an SSE2
        // build the first is found by the 16-byte steps and the others by the single steps at the
        // end.
        Bytes content(offset, 'x');
        content = content + bytes("CELL") + Bytes(37, 'z') + bytes("APPAPPA");
        ASSERT_EQ(split(content), literalObjects(content)) << offset;
    }
}

// The parallel scan cuts a file in parts at multiples of 64 KiB: soups several parts long, with runs of
// overlapping "APPA" and tags placed across every part border, give the literal rule's cuts.
TEST(SplitTest, ScanInPartsGivesTheCutsOfOnePass)
{
    std::mt19937 random(99);
    const std::string alphabet = "APPACELLFRMRxyz_";
    for (int round = 0; round < 6; ++round) {
        // Between 5 and 6 times 64 KiB, so cutPositions() allows at most six parts: 8 threads give
        // six, the smaller counts are used as they are.
        Bytes content(std::size_t(5 * 65536 + random() % 9000));
        for (auto& byte : content)
            byte = std::uint8_t(random() % 3 == 0 ? random() : alphabet[random() % alphabet.size()]);
        for (std::size_t parts = 2; parts <= 5; ++parts) {
            for (std::size_t k = 1; k < parts; ++k) {
                std::size_t border = content.size() * k / parts;
                const std::string chain = round % 2 ? "APPAPPAPPAPPA" : "xFRMRAPPAPPA";
                // The shift is 1 to 9 bytes and the chain at least 12 long, so it always straddles
                // the border. An APPA kept before the border can then rule out one after it, which
                // comes out right only if the overlap rule runs over the joined parts.
                std::copy(chain.begin(), chain.end(), content.begin() + std::ptrdiff_t(border - (round + k) % 11));
            }
        }
        auto expected = literalCuts(content);
        for (std::size_t threads : {1, 2, 3, 5, 8}) {
            auto objects = getObjectsList(content, threads);
            std::vector<std::size_t> cuts;
            for (std::size_t i = 0; i < objects.size(); ++i)
                cuts.push_back(objects.offsetOf(i));
            cuts.push_back(content.size());
            ASSERT_EQ(cuts, expected) << "round " << round << ", " << threads << " threads";
        }
    }
}

struct NameCase {
    std::string label;
    Bytes object;
    std::string name;
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class GetNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(GetNameTest, ReadsTheFirstNameSubrecord)
{
    EXPECT_EQ(getName(GetParam().object), GetParam().name);
}

// The size counts the last byte, which getName() drops whatever it is: 5 gives four characters,
// and 3 over abc gives ab. In data_past_the_end the size is 5 + 256 = 261 with 100 bytes there.
// The expected text with the inner zero needs its length spelled out, or it would end at that
// zero.
INSTANTIATE_TEST_SUITE_P(Names, GetNameTest, testing::Values(
    NameCase{"cell_apostrophe_becomes_percent",
             bytes("CELL") + Bytes(12, 0) + bytes("NAME") + Bytes{5, 0, 0, 0} + bytes("abc'") + Bytes{0} + subrecord("DATA", Bytes(12, 0)),
             "abc%"},
    NameCase{"size_one_is_empty", bytes("NAME") + Bytes{1, 0, 0, 0, 0}, ""},
    NameCase{"size_zero_is_empty", bytes("NAME") + Bytes{0, 0, 0, 0}, ""},
    NameCase{"latin1_byte_kept", bytes("NAME") + Bytes{5, 0, 0, 0} + bytes("Caf") + Bytes{0xE9, 0}, "Caf\xE9"},
    NameCase{"inner_zero_kept", bytes("NAME") + Bytes{5, 0, 0, 0} + bytes("abc") + Bytes{0, 0}, std::string("abc\0", 4)},
    NameCase{"no_terminator_drops_last", bytes("NAME") + Bytes{3, 0, 0, 0} + bytes("abc"), "ab"},
    NameCase{"data_past_the_end", bytes("NAME") + Bytes{5, 1, 0, 0} + Bytes(100, 'a'), ""},
    NameCase{"size_cut_short", bytes("xNAME") + Bytes{5, 0, 0}, ""},
    NameCase{"lower_case_only", bytes("name") + Bytes{5, 0, 0, 0} + bytes("abcd") + Bytes{0}, ""},
    NameCase{"first_of_two", nameSubrecord("one") + nameSubrecord("two"), "one"},
    NameCase{"huge_size", bytes("NAME") + Bytes{0xFF, 0xFF, 0xFF, 0xFF} + bytes("abc"), ""},
    NameCase{"reference_id", bytes("FRMR") + Bytes{4, 0, 0, 0, 0x2A, 1, 0, 0} + nameSubrecord("bottle_01") + subrecord("DATA", Bytes(24, 0)),
             "bottle_01"}),
    [](const auto& info) { return info.param.label; });

} // namespace
