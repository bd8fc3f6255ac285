/*
 * Builds the paths by joining text alone, without touching the disk; inputs with the same base
 * name in different folders get the same output path.
 */
#include "lib/patcher/patch_options.h"

#include "lib/utils.h"

std::string outputPathFor(const std::string& appDir, const std::string& inputPath)
{
    auto slash = inputPath.find_last_of("/\\");
    std::string base = slash == std::string::npos ? inputPath : inputPath.substr(slash + 1);
    return appDir + pathSeparator + "output" + pathSeparator + "PATCHED " + base;
}

std::string defaultDatabasePath(const std::string& appDir)
{
    return appDir + pathSeparator + "assets" + pathSeparator + "Morrowind_cells";
}
