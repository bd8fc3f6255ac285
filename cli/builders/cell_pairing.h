#pragma once

#include "lib/records/plugin_cells.h"
#include "lib/pairing/reference_pairing.h"

#include <cstddef>
#include <string>
#include <vector>

// Pairs the cells and references of two editions of the same master file (the English and the
// French one), which hold the same world but number its references differently and translate the
// names of interior cells.
//
// Cells: exteriors by their grid; interiors by an identical name, then through the destinations of
// doors of already paired cells (a door of a paired English cell and its paired French door name
// the destination cell in either language), then by the overlap of their references, accepted only
// with a clear margin over the next candidate. A pair by name or door must be confirmed by at least
// one reference found at the same place in both (unless a side has no references).
// The references of each cell pair are paired as reference_pairing.h says.

enum class CellRule { grid, name, door, overlap };

std::string_view ruleName(CellRule rule);

struct CellPairing : ReferencePairing {
    std::size_t en = 0; // indices into the files' cells
    std::size_t fr = 0;
    CellRule rule = CellRule::grid;
};

struct UnpairedCell {
    std::size_t cell = 0;
    std::string reason;
};

struct PairingOptions {
    float tolerance = 0.05f;          // game units, on each axis
    std::size_t minimumOverlap = 2;   // references at the same place
    double overlapShare = 0.5;        // of the smaller cell's placed references
    double margin = 2.0;              // best overlap at least this many times the next one
};

struct PairingResult {
    std::vector<CellPairing> pairs;             // confirmed pairs, in the order they were found
    std::vector<CellPairing> unconfirmed;       // pairs by name or door that no reference confirmed
    std::vector<UnpairedCell> unpairedEnglish;  // cells in neither list
    std::vector<UnpairedCell> unpairedFrench;
    std::size_t foreignEnglish = 0;             // references of other masters, not paired
    std::size_t foreignFrench = 0;
};

PairingResult pairEditions(const PluginCells& english, const PluginCells& french, const PairingOptions& options = {});
