#include "fuzz/fuzz_check.h"
#include "lib/masters/game_folders.h"

#include <algorithm>
#include <string>
#include <vector>

// Steam's libraryfolders.vdf as outside input. The fuzzer's bytes, cut at each NUL, are the paths
// of libraries written into a file of the current form (the last part follows the file as any
// text); the whole input is read as a file too. Every run must keep to these:
// - nothing is thrown;
// - the paths written are read back, in order (the text after the file's end adds none before them).
namespace {

std::string vdfQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        parts.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    const std::string tail = parts.back();
    parts.pop_back();
    try {
        std::string vdf = "\"libraryfolders\"\n{\n";
        for (std::size_t k = 0; k < parts.size(); ++k)
            vdf += "\t\"" + std::to_string(k) + "\"\n\t{\n\t\t\"path\"\t\t" + vdfQuoted(parts[k]) + "\n\t\t\"label\"\t\t\"\"\n\t}\n";
        vdf += "}\n" + tail;
        const std::vector<std::string> read = steamLibraryFolders(vdf);
        FUZZ_CHECK(read.size() >= parts.size() && std::equal(parts.begin(), parts.end(), read.begin()), "the paths written are read back");
        steamLibraryFolders(input);
    } catch (...) {
        FUZZ_CHECK(false, "reading libraryfolders.vdf never throws");
    }
    return 0;
}
