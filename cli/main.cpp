#include "cli/patch_command.h"
#include "lib/utils.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* usage =
    "usage: quillmend-cli COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  patch     patch English-edition plugins for the French edition\n"
    "\n"
    "Run 'quillmend-cli COMMAND --help' for the options of a command.\n";

} // namespace

int main(int argc, char** argv)
{
#if defined(SIGXFSZ)
    // A file-size limit then fails the write with an error the run reports, instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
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
    if (command == "patch")
        return runPatchCommand(args, std::cout, std::cerr);
    std::cerr << "quillmend-cli: error: unknown command " << command << "\n" << usage;
    return 2;
}
