// quillmend-gen-plugin: writes a generated plugin and its cell reference database, and prints what
// a patch of the pair does (objects, lookups, rewrites) as "key value" lines.

#include "bench/plugin_gen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* usage =
    "usage: quillmend-gen-plugin [options] --plugin FILE --db FILE\n"
    "\n"
    "Writes a generated Morrowind plugin and the cell reference database that matches it.\n"
    "\n"
    "options:\n"
    "  --size-mib N     size of the plugin in MiB, at most 1500 (default 100)\n"
    "  --coverage F     share of the references in cells with a table that have a row (default 0.9)\n"
    "  --extra-rows F   rows for master references the plugin lacks, per covered reference (default 0.25)\n"
    "  --seed N         seed; the same seed gives the same files (default 1)\n"
    "  --plugin FILE    the plugin to write\n"
    "  --db FILE        the database to write (an existing file is replaced)\n"
    "  -h, --help       show this help\n";

// Marks mistakes on the command line, which main answers with the usage text and exit code 2; a
// failure while generating or writing ends with code 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts the text only if the whole of it is a number in [lo, hi]: "12x" stops at the x and is
// refused, as is an empty string.
double number(const std::string& option, const char* text, double lo, double hi)
{
    char* end = nullptr;
    // strtod reports overflow through errno and doesn't clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    double value = std::strtod(text, &end);
    // The range test is negated so that "nan", which strtod accepts, is refused: its comparisons
    // are false.
    if (errno != 0 || end == text || *end != '\0' || !(value >= lo && value <= hi))
        throw UsageError("bad value for " + option + ": " + text);
    return value;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose may change errno, so the code from fwrite is kept. fclose has to be checked as well,
    // since buffered bytes may be written out only then.
    int err = errno;
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(written ? errno : err));
}

} // namespace

int main(int argc, char** argv)
{
    GenOptions options;
    std::string pluginPath, databasePath;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string option = argv[i];
            if (option == "-h" || option == "--help") {
                std::fputs(usage, stdout);
                return 0;
            }
            // Tested before the option is looked up, since the options left after help take a
            // value. So a last word "--foo" is reported as missing its value, and a bare "foo" as
            // an unknown argument.
            if (i + 1 >= argc)
                throw UsageError(option.rfind("--", 0) == 0 ? "missing value for " + option : "unknown argument: " + option);
            const char* value = argv[++i];
            if (option == "--size-mib")
                options.sizeMib = number(option, value, 0.01, 1500); // master indices stay below the own ones
            else if (option == "--coverage")
                options.coverage = number(option, value, 0, 1);
            else if (option == "--extra-rows")
                options.extraRows = number(option, value, 0, 10);
            else if (option == "--seed")
                options.seed = std::uint64_t(number(option, value, 0, 1e15));
            else if (option == "--plugin")
                pluginPath = value;
            else if (option == "--db")
                databasePath = value;
            else
                throw UsageError("unknown option: " + option);
        }
        if (pluginPath.empty() || databasePath.empty())
            throw UsageError("--plugin and --db are required");
    } catch (const UsageError& error) {
        std::fprintf(stderr, "quillmend-gen-plugin: error: %s\n%s", error.what(), usage);
        return 2;
    }

    try {
        GeneratedPlugin plugin = generatePlugin(options);
        writeFile(pluginPath, plugin.bytes);
        writeDatabase(databasePath, plugin.tables);
        // Worked out from the same bytes and tables that were written, without reading the files
        // back. The figures are printed after both files are written, so a failed write gives
        // none.
        PatchExpectation expected = expectPatch(plugin.bytes, plugin.tables);
        const GenStats& s = plugin.stats;
        std::printf("bytes %zu\nrecords %zu\ninterior_cells %zu\nexterior_cells %zu\nreferences %zu\n"
                    "tables %zu\nrows %zu\nobjects %zu\nlookups %zu\nfound %zu\nrewritten %zu\n",
                    plugin.bytes.size(), s.records, s.interiorCells, s.exteriorCells, s.references,
                    plugin.tables.size(), s.rows, expected.objects, expected.lookups, expected.found,
                    expected.rewritten);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillmend-gen-plugin: error: %s\n", error.what());
        return 1;
    }
    return 0;
}
