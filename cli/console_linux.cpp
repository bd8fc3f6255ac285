/*
 * Hands argv on unconverted, asks about descriptor 2 for standard error, and tunes malloc under
 * glibc alone.
 */
#include "cli/console.h"

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

std::vector<std::string> commandArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

bool stderrIsTerminal()
{
    return ::isatty(2) == 1;
}

void setUpAllocator()
{
#if defined(__GLIBC__)
    mallopt(M_MXFAST, 0);
    // Setting the threshold also stops glibc from adjusting it by itself.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
#endif
}
