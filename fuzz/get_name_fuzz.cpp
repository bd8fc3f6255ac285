#include "fuzz/fuzz_check.h"
#include "lib/patcher/plugin_scanner.h"
#include "testing/literal_scanner.h"

// getName on any bytes: it never fails, its result is shorter than the object (it starts 8 bytes
// after "NAME"; the data's last byte, which the name leaves out, may lie past the object's end),
// holds no "'", and equals the literal reading.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> object(data, size);
    std::string name;
    try {
        name = getName(object);
    } catch (...) {
        FUZZ_CHECK(false, "getName never fails");
    }
    FUZZ_CHECK(name.empty() || name.size() + 8 <= size, "the name lies inside the object, after NAME and its size");
    FUZZ_CHECK(name.find('\'') == std::string::npos, "no apostrophe is left");
    FUZZ_CHECK(name == literalName(object), "the name equals the literal reading");
    return 0;
}
