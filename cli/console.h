#pragma once

#include <string>
#include <vector>

// What the command line takes from the system: its console, and its allocator (console_linux.cpp,
// console_win32.cpp).

// The arguments after the program's name, as UTF-8. On Windows argv holds them in the ANSI code
// page, which cannot hold most file names, so they are taken from the UTF-16 command line instead.
std::vector<std::string> commandArguments(int argc, char** argv);

// Whether standard error is a terminal, on which a progress bar can be drawn (never on Windows).
bool stderrIsTerminal();

// Sets the allocator up for one run of many threads that ends with the process (glibc; nothing on
// Windows). Its fast bins are turned off: a run frees the tables its reader threads built, and each
// large free would sort the fast bins of that thread's arena again (several milliseconds at the end
// of a run). Blocks up to 16 MiB come from the threads' arenas, so that a thread can make its arena
// hold what it will need at once (prepareThreadHeap).
void setUpAllocator();
