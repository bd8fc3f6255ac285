/*
 * Rebuilds the arguments from the process's UTF-16 command line; the terminal and allocator
 * functions are constant here.
 */
#include "cli/console.h"

#include <windows.h>
#include <shellapi.h>

std::vector<std::string> commandArguments(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) {
        // With a length of -1 the size counts the closing null: "abc" gives 4, and the string gets
        // 3 characters. A size of 0 means failure and leaves an empty argument, so later ones keep
        // their positions.
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(std::size_t(size > 1 ? size - 1 : 0), '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    // The array and its strings are one block, so a single call frees them.
    LocalFree(wide);
    return args;
}

bool stderrIsTerminal()
{
    return false;
}

void setUpAllocator() {}
