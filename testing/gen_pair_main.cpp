// quillmend-gen-pair: writes the synthetic edition pair and its demo plugins into a folder, or two
// masters in both editions with plugins against them.

#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "testing/synthetic_masters.h"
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
    "  -h, --help          show this help\n"
    "\n"
    "usage: quillmend-gen-pair --masters FOLDER [--dense] [--master-mib N] [--expansion-mib N] [--plugin-mib N]\n"
    "                          [--batch N] [--batch-kib N] [--seed N] [--copies N] [--no-expected]\n"
    "\n"
    "Writes two masters, Morrowind.esm and its expansion Tribunal.esm, in both editions, and plugins:\n"
    "  FOLDER/english/{Morrowind,Tribunal}.esm      the English editions\n"
    "  FOLDER/Data Files/{Morrowind,Tribunal}.esm   the French editions\n"
    "  FOLDER/Data Files/Everything.esp             a plugin made against the English editions\n"
    "  FOLDER/Data Files/French.esp                 a plugin made against the French editions\n"
    "  FOLDER/expected/Everything.esp               Everything.esp as it must be for the French editions\n"
    "  FOLDER/expected/without-tribunal/Everything.esp\n"
    "                                               ... when only Morrowind.esm is found\n"
    "  FOLDER/expected/French.esp                   French.esp as it is\n"
    "  FOLDER/Data Files/BatchNN.esp                with --batch: plugins made against the English editions\n"
    "  FOLDER/expected/BatchNN.esp                  ... as they must be for the French editions\n"
    "\n"
    "options:\n"
    "  --dense             a world of the real game's size: 1,300 exteriors with land, 1,700 interiors and\n"
    "                      about 210,000 references in Morrowind.esm (76 MiB), 300 interiors in Tribunal.esm\n"
    "                      (9.5 MiB), Everything.esp changing 900 of their cells (10 MiB); the sizes below\n"
    "                      override these\n"
    "  --master-mib N      grow the French Morrowind.esm to about N MiB (default: 0, the world's own size)\n"
    "  --expansion-mib N   grow the French Tribunal.esm to about N MiB (default: 0)\n"
    "  --plugin-mib N      grow Everything.esp and French.esp to about N MiB (default: 0)\n"
    "  --batch N           also write N plugins, 1 to 99, changing fill cells of both masters (needs --dense\n"
    "                      or a master's size; default: 0)\n"
    "  --batch-kib N       the size of each plugin of the batch, in KiB (default: 200)\n"
    "  --no-expected       do not build the expected Everything.esp files\n";

// Writes the two masters and their plugins; returns the exit code.
int writeMasters(const std::string& folder, const SyntheticMastersOptions& options)
{
    SyntheticMasters masters = makeSyntheticMasters(options);
    auto write = [&](const std::string& name, const ByteVector& bytes) {
        std::string path = folder + "/" + name;
        writeFileReplacing(path, bytes);
        std::cout << "wrote " << path << " (" << bytes.size() << " bytes)\n";
    };
    write("english/Morrowind.esm", masters.morrowind.english);
    write("english/Tribunal.esm", masters.tribunal.english);
    write("Data Files/Morrowind.esm", masters.morrowind.french);
    write("Data Files/Tribunal.esm", masters.tribunal.french);
    write("Data Files/Everything.esp", masters.everything);
    write("Data Files/French.esp", masters.french);
    if (options.expected) {
        write("expected/Everything.esp", masters.everythingFrench);
        write("expected/without-tribunal/Everything.esp", masters.everythingFrenchWithoutTribunal);
    }
    write("expected/French.esp", masters.french);
    for (const BatchPlugin& plugin : masters.batch) {
        write("Data Files/" + plugin.name, plugin.english);
        write("expected/" + plugin.name, plugin.french);
    }
    for (const SyntheticMaster* master : {&masters.morrowind, &masters.tribunal})
        std::cout << master->name << ": " << master->cells << " cells, " << master->references << " references, "
                  << master->changed.size() << " of them in Everything.esp\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    SyntheticOptions options;
    SyntheticMastersOptions mastersOptions;
    bool masters = false;
    bool pairOnly = false;    // an option that only the edition pair takes
    bool mastersOnly = false; // an option that only --masters takes
    std::string folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        if (arg == "--ambiguous-stack") {
            options.ambiguousStack = true;
            pairOnly = true;
        } else if (arg == "--overhaul") {
            options.overhaul = true;
            pairOnly = true;
        } else if (arg == "--masters" && i + 1 < args.size() && folder.empty()) {
            masters = true;
            folder = args[++i];
        } else if (arg == "--no-expected") {
            mastersOptions.expected = false;
            mastersOnly = true;
        } else if (arg == "--dense") {
            mastersOptions.dense = true;
            mastersOnly = true;
        } else if (arg == "--batch" && i + 1 < args.size()) {
            std::size_t used = 0;
            int value = 0;
            try {
                value = std::stoi(args[++i], &used);
            } catch (const std::exception&) {
            }
            if (used != args[i].size() || value < 1 || value > 99) {
                std::cerr << "quillmend-gen-pair: error: --batch needs a number of plugins from 1 to 99, not " << args[i] << "\n";
                return 2;
            }
            mastersOptions.batchPlugins = std::size_t(value);
            mastersOnly = true;
        } else if ((arg == "--master-mib" || arg == "--expansion-mib" || arg == "--plugin-mib" || arg == "--batch-kib") && i + 1 < args.size()) {
            double value = -1;
            try {
                std::size_t used = 0;
                value = std::stod(args[++i], &used);
                if (used != args[i].size())
                    value = -1;
            } catch (const std::exception&) {
            }
            const char* unit = arg == "--batch-kib" ? "KiB" : "MiB";
            if (!(value >= 0 && value <= 4096)) {
                std::cerr << "quillmend-gen-pair: error: " << arg << " needs a number of " << unit << " from 0 to 4096, not " << args[i] << "\n";
                return 2;
            }
            mastersOnly = true;
            (arg == "--master-mib"      ? mastersOptions.masterMiB
             : arg == "--expansion-mib" ? mastersOptions.expansionMiB
             : arg == "--plugin-mib"    ? mastersOptions.pluginMiB
                                        : mastersOptions.batchKiB) = value;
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
    if (masters && pairOnly) {
        std::cerr << "quillmend-gen-pair: error: --ambiguous-stack and --overhaul are options of the edition pair, not of --masters\n";
        return 2;
    }
    if (!masters && mastersOnly) {
        std::cerr << "quillmend-gen-pair: error: --dense, --master-mib, --expansion-mib, --plugin-mib, --batch, --batch-kib and "
                     "--no-expected need --masters\n";
        return 2;
    }
    try {
        if (masters) {
            mastersOptions.seed = options.seed;
            mastersOptions.copies = options.copies;
            return writeMasters(folder, mastersOptions);
        }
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
    } catch (const std::invalid_argument& error) {
        std::cerr << "quillmend-gen-pair: error: " << error.what() << "\n";
        return 2;
    }
    return 0;
}
