#pragma once

#include <string>
#include <vector>

// Small utilities of the process entry.

// Creates a console for the process and routes standard output and standard error to it, then lets
// the engine reattach its own diagnostics streams. Does nothing when no console can be created.
void OpenConsole();

// The process's command-line arguments after the program name, as UTF-8 texts, in order.
std::vector<std::string> CollectArguments();

// The arguments after the program name in `commandLine`, split by the system's rules (quotation
// marks group words, backslashes before a quotation mark escape it). An argument that is not valid
// UTF-16 becomes an empty text at its position. Empty when the line cannot be split.
std::vector<std::string> CollectArgumentsFrom(const wchar_t* commandLine);

// The UTF-8 form of a zero-terminated UTF-16 text; empty for no text and for text that cannot be
// converted (an unpaired surrogate).
std::string ToUtf8(const wchar_t* text);
