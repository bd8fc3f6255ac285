#include "lib/records/byte_edits.h"

#include <algorithm>
#include <stdexcept>
#include <string>

void sortEdits(std::vector<ByteEdit>& edits, std::size_t size)
{
    std::stable_sort(edits.begin(), edits.end(), [](const ByteEdit& a, const ByteEdit& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < edits.size(); ++i) {
        if (edits[i].offset > size || edits[i].length > size - edits[i].offset)
            throw std::logic_error("an edit at offset " + std::to_string(edits[i].offset) + " reaches past the file's end");
        if (i > 0 && edits[i - 1].offset + edits[i - 1].length > edits[i].offset)
            throw std::logic_error("two edits overlap at offset " + std::to_string(edits[i].offset));
    }
}

std::vector<std::uint8_t> applyEdits(std::span<const std::uint8_t> content, std::span<const ByteEdit> edits)
{
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(std::ptrdiff_t(content.size()) + sizeChange(edits)));
    std::size_t at = 0;
    for (const ByteEdit& edit : edits) {
        out.insert(out.end(), content.begin() + std::ptrdiff_t(at), content.begin() + std::ptrdiff_t(edit.offset));
        out.insert(out.end(), edit.bytes.begin(), edit.bytes.end());
        at = edit.offset + edit.length;
    }
    out.insert(out.end(), content.begin() + std::ptrdiff_t(at), content.end());
    return out;
}

std::ptrdiff_t sizeChange(std::span<const ByteEdit> edits)
{
    std::ptrdiff_t change = 0;
    for (const ByteEdit& edit : edits)
        change += std::ptrdiff_t(edit.bytes.size()) - std::ptrdiff_t(edit.length);
    return change;
}
