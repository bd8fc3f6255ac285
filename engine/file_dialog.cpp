/*
 * Turns an "openFile" call into a file filter and gives that filter three forms: a display name,
 * glob patterns for a dialog, and a direct test of a file name. Patterns and test both ignore
 * letter case.
 */
#include "engine/file_dialog.h"

#include <cctype>

namespace engine {

std::string FileFilter::displayName() const
{
    std::string name = label + " (";
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        if (i)
            name += ",";
        name += "*." + extensions[i];
    }
    return name + ")";
}

std::vector<std::string> FileFilter::patterns() const
{
    std::vector<std::string> out;
    for (const auto& extension : extensions) {
        std::string pattern = "*.";
        for (unsigned char c : extension) {
            // Glob matching may respect case, so a letter becomes a set of both its forms, while
            // digits pass unchanged: "mp3" gives "*.[mM][pP]3".
            if (std::isalpha(c)) {
                pattern += '[';
                pattern += static_cast<char>(std::tolower(c));
                pattern += static_cast<char>(std::toupper(c));
                pattern += ']';
            } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
                // Inside brackets a star or question mark stands for itself instead of matching
                // other characters: "a*" gives "*.[aA][*]".
                pattern += '[';
                pattern += static_cast<char>(c);
                pattern += ']';
            } else {
                pattern += static_cast<char>(c);
            }
        }
        out.push_back(pattern);
    }
    return out;
}

bool FileFilter::matches(std::string_view name) const
{
    for (const auto& extension : extensions) {
        // The length test comes first, as the index would wrap below zero on a shorter name. For
        // "mod.esm" and "esm" the index is 7 - 3 - 1 = 3, the dot.
        if (name.size() < extension.size() + 1 || name[name.size() - extension.size() - 1] != '.')
            continue;
        std::string_view tail = name.substr(name.size() - extension.size());
        bool same = true;
        for (std::size_t i = 0; i < tail.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(tail[i])) == std::tolower(static_cast<unsigned char>(extension[i]));
        if (same)
            return true;
    }
    return false;
}

FileFilter filterOfCall(const codec::Value& arguments)
{
    // A missing or mistyped field stays empty; without extensions, matches() is false for any
    // name.
    FileFilter filter;
    if (const codec::Value* label = arguments.find("label"); label && label->isText())
        filter.label = *label->asText();
    if (const codec::Value* list = arguments.find("extensions"); list && list->isList())
        for (const auto& e : *list->asList())
            if (e.isText())
                filter.extensions.push_back(*e.asText());
    return filter;
}

} // namespace engine
