#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What a windowed run's scan saw of each CELL and FRMR object while it had the bytes, so that the
// walk reads no more of the file: of every FRMR cut (in file order), the four bytes from its eighth;
// of every CELL cut, its first "NAME" within the bytes the scan had. Whether that is the cell's name
// is known only once the next cut is (see nameOf).
struct ScanNotes {
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Cell {
        std::uint32_t nameAt = none; // from the cut; none when there is no "NAME" in `searched` bytes
        std::uint32_t searched = 0;  // bytes from the cut the scan had
        std::uint32_t size = 0;      // the NAME's size field
        std::uint32_t text = none;   // where the NAME's data is in `texts`; none when the scan lacked it
    };
    struct Part {
        std::vector<std::uint32_t> references;
        std::vector<Cell> cells;
        std::string texts;
    };
    std::vector<Part> parts;
    Part all; // the parts', one after the other, once the scan is done
    // For the walk in stretches: where each stretch begins, and there the place in the run's list of
    // CELL objects of its first one and in `all.references` of its first FRMR cut.
    std::vector<std::size_t> stretchBegins, stretchCells, stretchReferences;

    // The parts' notes as one; the parts are emptied.
    void join();

    // Notes the CELL and FRMR cuts of `cuts` (with `kinds`) in `bytes`, the file from `offset` on.
    static void note(Part& part, std::span<const std::size_t> cuts, std::span<const std::uint8_t> kinds, std::span<const std::uint8_t> bytes,
                     std::size_t offset);

    // The name (as getName gives it) of a CELL object `length` bytes long, from what the scan saw of
    // it; none when the scan did not see enough of it.
    static std::optional<std::string> nameOf(const Part& part, const Cell& cell, std::size_t length);
};
