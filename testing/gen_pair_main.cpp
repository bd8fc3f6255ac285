// quillmend-gen-pair: writes the synthetic edition pair and its demo plugins into a folder.

#include "lib/patcher/file_access.h"
#include "lib/patcher/patch_error.h"
#include "testing/synthetic_pair.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

const char* usage =
    "usage: quillmend-gen-pair [options] FOLDER\n"
    "\n"
    "Writes a synthetic pair of editions of one master and English plugins made against it:\n"
    "  FOLDER/english/Morrowind.esm   the English edition\n"
    "  FOLDER/french/Morrowind.esm    the French edition (translated cells, renumbered references)\n"
    "  FOLDER/NAME.esp                English plugins\n"
    "  FOLDER/expected/NAME.esp       the same plugins as they must be for the French edition\n"
    "  FOLDER/expected/french-names/NAME.esp\n"
    "                                 ... with their interiors under the French names\n"
    "The French edition lists its cells and references in another order than the English one.\n"
    "\n"
    "options:\n"
    "  --seed N            seed of the generated world (default: 1)\n"
    "  --ambiguous-stack   add a stack of identical objects that nothing tells apart\n"
    "  --copies N          copies of the world, 1 to 1000, to measure on a master's size (default: 1)\n"
    "  --overhaul          add Overhaul.esp, which moves every reference of the master in the first copy\n"
    "  -h, --help          show this help\n";

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    SyntheticOptions options;
    std::string folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        if (arg == "--ambiguous-stack") {
            options.ambiguousStack = true;
        } else if (arg == "--overhaul") {
            options.overhaul = true;
        } else if ((arg == "--seed" || arg == "--copies") && i + 1 < args.size()) {
            try {
                std::uint64_t value = std::stoull(args[++i]);
                if (arg == "--seed")
                    options.seed = value;
                else if (value >= 1 && value <= 1000)
                    options.copies = std::size_t(value);
                else
                    throw std::out_of_range("copies");
            } catch (const std::exception&) {
                std::cerr << "quillmend-gen-pair: error: " << arg << " needs a number" << (arg == "--copies" ? " from 1 to 1000" : "")
                          << ", not " << args[i] << "\n";
                return 2;
            }
        } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
            folder = arg;
        } else {
            std::cerr << "quillmend-gen-pair: error: unexpected argument " << arg << "\n" << usage;
            return 2;
        }
    }
    if (folder.empty()) {
        std::cerr << "quillmend-gen-pair: error: no folder given\n" << usage;
        return 2;
    }
    try {
        SyntheticPair pair = makeSyntheticPair(options);
        auto write = [&](const std::string& name, const ByteVector& bytes) {
            std::string path = folder + "/" + name;
            writeFileReplacing(path, bytes);
            std::cout << "wrote " << path << " (" << bytes.size() << " bytes)\n";
        };
        write("english/Morrowind.esm", pair.english);
        write("french/Morrowind.esm", pair.french);
        for (const auto& plugin : pair.plugins) {
            write(plugin.name, plugin.english);
            write("expected/" + plugin.name, plugin.french);
            write("expected/french-names/" + plugin.name, plugin.frenchNames);
        }
        std::size_t rows = 0;
        for (const auto& [table, mapping] : pair.mapping)
            rows += mapping.size();
        std::cout << pair.cells << " cells, " << pair.references << " references, " << pair.mapping.size() << " tables, " << rows
                  << " rows in a correct database\n";
    } catch (const PatchError& error) {
        std::cerr << "quillmend-gen-pair: error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
