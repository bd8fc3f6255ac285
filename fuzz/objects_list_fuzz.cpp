#include "fuzz/fuzz_check.h"
#include "lib/patcher/plugin_scanner.h"
#include "testing/literal_scanner.h"

#include <algorithm>

// getObjectsList on any bytes: the objects concatenated give the input back, there is one object
// more than tag occurrences, and the cuts are those of the literal 37-pass algorithm; so are those of
// the scan in parts, for every count of parts (the borders then fall anywhere, tags across them).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    ObjectsList objects = getObjectsList(std::vector<std::uint8_t>(input.begin(), input.end()));
    std::vector<std::size_t> cuts = literalCuts(input);

    FUZZ_CHECK(objects.size() == cuts.size() - 1, "one object more than tag occurrences");
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        FUZZ_CHECK(objects.offsetOf(i) == cuts[i], "an object starts where the literal algorithm cuts");
        auto object = objects[i];
        FUZZ_CHECK(object.size() == cuts[i + 1] - cuts[i], "an object ends where the next cut is");
        FUZZ_CHECK(i == 0 || !object.empty(), "only the first object can be empty");
        joined.insert(joined.end(), object.begin(), object.end());
    }
    FUZZ_CHECK(std::equal(joined.begin(), joined.end(), input.begin(), input.end()), "the concatenation is the input");
    FUZZ_CHECK(std::equal(objects.content().begin(), objects.content().end(), input.begin(), input.end()),
               "the list's content is the input");
    FUZZ_CHECK(objects.copies() == literalObjects(input), "the objects equal the literal algorithm's");
    for (std::size_t parts = 2; parts <= 7; ++parts) {
        PartScan scan(size, parts);
        for (std::size_t part = parts; part-- > 0;)
            scan.scanInside(input, part);
        FUZZ_CHECK(scan.finish(input) == cuts, "the scan in parts cuts as one pass");
    }
    return 0;
}
