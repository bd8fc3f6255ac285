#include "lib/utils.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

std::string getAppPath()
{
    char* resolved = realpath("/proc/self/exe", nullptr);
    if (!resolved)
        return {};
    std::string path(resolved);
    std::free(resolved);
    return appFolderOf(path, '/', true);
}

void releaseFreeMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void prepareThreadHeap(std::size_t bytes)
{
#if defined(__GLIBC__)
    void* volatile block = std::malloc(bytes);
    std::free(block);
#else
    (void)bytes;
#endif
}
