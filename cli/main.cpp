#include "cli/build_db_command.h"
#include "cli/console.h"
#include "cli/patch_command.h"
#include "cli/restore_command.h"
#include "quillmend_version.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

const char* usage =
    "usage: quillmend-cli COMMAND [options]\n"
    "       quillmend-cli --version\n"
    "\n"
    "commands:\n"
    "  patch     patch English-edition plugins for the French edition\n"
    "  build-db  derive the cell database from the English and the French edition of a master\n"
    "  restore   put back the plugins that 'patch --install' replaced\n"
    "\n"
    "Run 'quillmend-cli COMMAND --help' for the options of a command.\n";

int runCommand(int argc, char** argv)
{
    std::vector<std::string> args = commandArguments(argc, argv);
    if (args.empty()) {
        std::cerr << "quillmend-cli: error: no command given\n" << usage;
        return 2;
    }
    std::string command = args.front();
    args.erase(args.begin());
    if (command == "-h" || command == "--help") {
        std::cout << usage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "quillmend-cli " QUILLMEND_VERSION "\n";
        return 0;
    }
    if (command == "patch")
        return runPatchCommand(args, std::cout, std::cerr);
    if (command == "build-db")
        return runBuildDb(args, std::cout, std::cerr);
    if (command == "restore")
        return runRestoreCommand(args, std::cout, std::cerr);
    std::cerr << "quillmend-cli: error: unknown command " << command << "\n" << usage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    setUpAllocator();
#if defined(SIGXFSZ)
    // A file-size limit then fails the write with an error the run reports, instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // A run reports its own failures; what still arrives here is the process running out of a
    // resource outside any run (memory, a thread), which ends it with a message, not an abort.
    try {
        return runCommand(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "quillmend-cli: error: out of memory\n";
    } catch (const std::exception& error) {
        std::cerr << "quillmend-cli: error: " << error.what() << "\n";
    }
    return 1;
}
