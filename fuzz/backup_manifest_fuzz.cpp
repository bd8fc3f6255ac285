#include "cli/backup_manifest.h"
#include "fuzz/fuzz_check.h"

#include <set>

// The manifest of a backup of `patch --install` as outside input (restore reads it from the disk,
// where anything may have changed it). On any bytes parseManifest never throws; what it accepts
// names plain files, each once, and writes back (manifestText) to a text it reads the same again;
// what it refuses leaves no entry behind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BackupManifest manifest;
    std::optional<std::string> problem;
    try {
        problem = parseManifest(text, manifest);
    } catch (...) {
        FUZZ_CHECK(false, "parseManifest never throws");
    }
    if (problem) {
        FUZZ_CHECK(!problem->empty() && manifest.entries.empty(), "a problem is said, and nothing of the manifest kept");
        return 0;
    }
    std::set<std::string> names;
    for (const BackupEntry& entry : manifest.entries) {
        FUZZ_CHECK(!entry.name.empty() && entry.name.find_first_of("/\\") == std::string::npos, "a name is a plain file name");
        FUZZ_CHECK(entry.name != "." && entry.name != "..", "a name is no folder");
        FUZZ_CHECK(names.insert(entry.name).second, "each name once");
    }
    BackupManifest again;
    FUZZ_CHECK(!parseManifest(manifestText(manifest), again), "what was read writes back to a manifest");
    FUZZ_CHECK(again == manifest, "and reads the same again");
    return 0;
}
