#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A change of a plugin's bytes that a run puts into its output: the `length` bytes at `offset` of
// the input replaced by `bytes`. Same-length writes (an index, a master's size) and splices (a
// renamed subrecord, whose record's size is then one more same-length write) alike.
struct ByteEdit {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::vector<std::uint8_t> bytes;

    bool operator==(const ByteEdit&) const = default;
};

// Sorts `edits` by offset. Throws std::logic_error when two of them overlap or one reaches past
// `size`: the callers build them from one reading of the file, so that is a fault of theirs.
void sortEdits(std::vector<ByteEdit>& edits, std::size_t size);

// The content with `edits` (sorted, apart) put in: one pass over the content.
std::vector<std::uint8_t> applyEdits(std::span<const std::uint8_t> content, std::span<const ByteEdit> edits);

// How much longer (or shorter) the output is than the input.
std::ptrdiff_t sizeChange(std::span<const ByteEdit> edits);
