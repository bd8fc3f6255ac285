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
