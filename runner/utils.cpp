/*
 * Gives the process a console for its output and turns its UTF-16 command line into UTF-8
 * arguments; CollectArguments passes the line through CollectArgumentsFrom, which converts each
 * item with ToUtf8.
 */
#include "runner/utils.h"

#include "engine/embedder.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

void OpenConsole()
{
    if (!AllocConsole())
        return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio(true);
    qmEngineResyncOutputStreams();
}

std::vector<std::string> CollectArguments()
{
    return CollectArgumentsFrom(GetCommandLineW());
}

std::vector<std::string> CollectArgumentsFrom(const wchar_t* commandLine)
{
    int count = 0;
    wchar_t** items = CommandLineToArgvW(commandLine, &count);
    if (items == nullptr)
        return {};
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(ToUtf8(items[i]));
    // The array and its texts are one block, freed once after the items have been copied.
    LocalFree(items);
    return arguments;
}

std::string ToUtf8(const wchar_t* text)
{
    if (text == nullptr)
        return {};
    // A length of -1 counts the ending zero too: "é" gives size 3, and the resize below cuts it
    // back to 2 bytes.
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string converted(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, converted.data(), size, nullptr, nullptr) == 0)
        return {};
    converted.resize(converted.find('\0'));
    return converted;
}
