#pragma once

#include <string>
#include <vector>

// What the command line takes from the system's console (console_linux.cpp, console_win32.cpp).

// The arguments after the program's name, as UTF-8. On Windows argv holds them in the ANSI code
// page, which cannot hold most file names, so they are taken from the UTF-16 command line instead.
std::vector<std::string> commandArguments(int argc, char** argv);

// Whether standard error is a terminal, on which a progress bar can be drawn (never on Windows).
bool stderrIsTerminal();
