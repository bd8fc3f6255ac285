/*
 * Finds the program's folder through /proc/self/exe and readies the calling thread's heap.
 */
#include "lib/utils.h"

#include <cstdlib>

std::string getAppPath()
{
    char* resolved = realpath("/proc/self/exe", nullptr);
    if (!resolved)
        return {};
    std::string path(resolved);
    std::free(resolved);
    return appFolderOf(path, '/', true);
}

void prepareThreadHeap(std::size_t bytes)
{
#if defined(__GLIBC__)
    // volatile keeps the compiler from dropping the unused malloc and free pair.
    void* volatile block = std::malloc(bytes);
    std::free(block);
#else
    (void)bytes;
#endif
}
