#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The plugin scanner written the slow, literal way, as the file format's cutting rules read: one
// pass over the whole text per tag, then a sort; and the NAME reading step by step. The unit
// tests and the fuzz targets hold the engine's fast versions against these.

// The cut positions: 0, every tag occurrence found (a tag's own occurrences searched from offset 0,
// each search going on 4 characters after the last find), the content's length; sorted.
std::vector<std::size_t> literalCuts(std::span<const std::uint8_t> content);

// The objects: the bytes between consecutive cut positions.
std::vector<std::vector<std::uint8_t>> literalObjects(std::span<const std::uint8_t> content);

// The object name: the first "NAME", its four size bytes, the data up to its last byte, "'" -> "%";
// the empty text where any step cannot be done.
std::string literalName(std::span<const std::uint8_t> object);
