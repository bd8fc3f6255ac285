#include "cli/builders/cell_names.h"

#include "lib/files/text_conversion.h"

#include <algorithm>

std::string recordTableName(std::string_view recordName)
{
    std::string name(recordName);
    std::replace(name.begin(), name.end(), '\'', '%');
    return latin1ToUtf8(name);
}
