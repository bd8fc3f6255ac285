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

// Under the address sanitizer glibc's allocator holds nothing, and its first use may be from two
// threads at once, which its trimming does not bear: there is nothing to give back.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMEND_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMEND_OWN_ALLOCATOR 1
#endif
#endif

void releaseFreeMemory()
{
#if defined(__GLIBC__) && !defined(QUILLMEND_OWN_ALLOCATOR)
    malloc_trim(0);
#endif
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
