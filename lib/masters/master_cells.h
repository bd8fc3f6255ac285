#pragma once

#include "lib/records/plugin_cells.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

class InputFile;

// The cells of a master file, read in pieces of a few MiB: only its header and its CELL records are
// parsed, and no more of the file is held at a time than a piece (or one record larger than that),
// so that reading the masters of the real game's size takes a fraction of their size in memory.
// The cells' `bytes` are empty: they would view into a piece long gone. Every other record is
// skipped by its size, which must lie within the file. Throws RecordError, worded as
// readPluginCells, for a file that is cut short or damaged, and PatchError (kind read) when the
// file cannot be read or changes while it is read.
//
// With a filter, only what a pairing with one plugin can use is kept: the exteriors at the plugin's
// grids, every interior (for its name) but, in every cell, only the master's own references (master
// byte 0) of an object the plugin refers to (object IDs in lower case): a pairing compares
// references by their object alone, so it finds the same with them as with the whole file.
struct MasterCellFilter {
    std::unordered_set<std::string> objects;                  // lower case
    std::set<std::pair<std::int32_t, std::int32_t>> grids;
};
PluginCells readMasterCells(InputFile& file, const MasterCellFilter* filter = nullptr);
