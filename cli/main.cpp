#include "cli/build_db_command.h"
#include "cli/patch_command.h"
#include "lib/utils.h"
#include "quillmend_version.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

const char* usage =
    "usage: quillmend-cli COMMAND [options]\n"
    "       quillmend-cli --version\n"
    "\n"
    "commands:\n"
    "  patch     patch English-edition plugins for the French edition\n"
    "  build-db  derive the cell database from the English and the French edition of a master\n"
    "\n"
    "Run 'quillmend-cli COMMAND --help' for the options of a command.\n";

// The arguments after the program's name, as UTF-8. On Windows argv holds them in the ANSI code
// page, which cannot hold most file names, so they are taken from the UTF-16 command line instead.
std::vector<std::string> arguments(int argc, char** argv)
{
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(std::size_t(size > 1 ? size - 1 : 0), '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

int runCommand(int argc, char** argv)
{
    std::vector<std::string> args = arguments(argc, argv);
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
    std::cerr << "quillmend-cli: error: unknown command " << command << "\n" << usage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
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
