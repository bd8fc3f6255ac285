#pragma once

#include "lib/records/plugin_cells.h"
#include "testing/record_writer.h"

#include <memory>
#include <string>
#include <vector>

// An edition built in memory for tests: its bytes and its cells (which view into the bytes).
struct TestEdition {
    std::unique_ptr<ByteVector> content;
    PluginCells cells;
};

TestEdition testEdition(const std::vector<ByteVector>& records);

// A CELL record: NAME, DATA, then the references.
ByteVector interiorCell(const std::string& name, const std::vector<ReferenceSpec>& references);
ByteVector exteriorCell(const std::string& name, std::int32_t x, std::int32_t y, const std::vector<ReferenceSpec>& references);

// A reference of the file itself (master byte 0) at a position.
ReferenceSpec ref(std::uint32_t index, const std::string& id, float x, float y = 0, float z = 0, ByteVector extra = {});
// A door to the interior `destination`.
ReferenceSpec door(std::uint32_t index, const std::string& destination, float x);
