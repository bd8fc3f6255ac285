#pragma once

#include "engine/codec.h"

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The file-open dialog's filter: the label shown ("Files (*.esm,*.esp)") and whether a name matches.
struct FileFilter {
    std::string label;
    std::vector<std::string> extensions; // without the dot

    // The label followed by the patterns in parentheses, separated by commas.
    std::string displayName() const;
    // Glob patterns that match each extension in any letter case ("*.[eE][sS][mM]").
    std::vector<std::string> patterns() const;
    // Whether `name` ends in a dot and one of the extensions, in any letter case.
    bool matches(std::string_view name) const;
};

// The filter that an "openFile" call asks for: its "label" and its "extensions" (entries that are
// no text are left out).
FileFilter filterOfCall(const codec::Value& arguments);

} // namespace engine
