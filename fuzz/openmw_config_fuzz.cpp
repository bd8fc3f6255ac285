#include "fuzz/fuzz_check.h"
#include "lib/masters/openmw_config.h"
#include "lib/utils.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

// openmw.cfg files as outside input: the fuzzer's bytes, cut at each NUL, are the files of folders
// /c0 (the first read), /c1, ...; a config= line names a folder by any path or token (?local? is
// /c0, ?global? /c1, ?userconfig? /c2). Every run must keep to these:
// - nothing is thrown;
// - each setting's key and value are trimmed of spaces and tabs, hold no LF, and the key is not empty;
// - an unquoted value is its own path;
// - the chain reads the first file first, only files there are, each at most once;
// - no data folder is empty.
namespace {

bool trimmedLine(const std::string& text)
{
    return text.find('\n') == std::string::npos &&
           (text.empty() || (text.front() != ' ' && text.front() != '\t' && text.back() != ' ' && text.back() != '\t'));
}

std::string native(const std::string& path)
{
    return utf8FromPath(pathFromUtf8(path).make_preferred());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> files;
    std::size_t start = 0;
    for (int k = 0; start <= input.size(); ++k) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        files[native("/c" + std::to_string(k) + "/openmw.cfg")] = input.substr(start, end - start);
        start = end + 1;
    }
    try {
        for (const auto& [path, text] : files) {
            for (const OpenmwSetting& setting : openmwSettings(text).settings) {
                FUZZ_CHECK(!setting.key.empty() && trimmedLine(setting.key) && trimmedLine(setting.value), "settings are trimmed lines");
                if (!setting.value.starts_with('"'))
                    FUZZ_CHECK(openmwPathValue(setting.value) == setting.value, "an unquoted value is its own path");
            }
        }
        const std::string first = native("/c0/openmw.cfg");
        const OpenmwTokens tokens{native("/c0"), native("/c1"), native("/c2"), ""};
        const OpenmwChain chain = readOpenmwConfig(first, tokens, [&](const std::string& path) -> std::optional<std::string> {
            auto it = files.find(path);
            return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        FUZZ_CHECK(!chain.files.empty() && chain.files.front() == first, "the first file is read first");
        std::set<std::string> read;
        for (const std::string& file : chain.files) {
            FUZZ_CHECK(files.contains(file), "only files there are are read");
            FUZZ_CHECK(read.insert(file).second, "each file is read once");
        }
        for (const std::string& folder : chain.dataFolders)
            FUZZ_CHECK(!folder.empty(), "a data folder is never empty");
    } catch (...) {
        FUZZ_CHECK(false, "reading openmw.cfg never throws");
    }
    return 0;
}
