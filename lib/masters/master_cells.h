#pragma once

#include "lib/records/plugin_cells.h"

#include <string>

class InputFile;

// The cells of a master file, read in pieces of a few MiB: only its header and its CELL records are
// parsed, and no more of the file is held at a time than a piece (or one record larger than that),
// so that reading the masters of the real game's size takes a fraction of their size in memory.
// The cells' `bytes` are empty: they would view into a piece long gone. Every other record is
// skipped by its size, which must lie within the file. Throws RecordError, worded as
// readPluginCells, for a file that is cut short or damaged, and PatchError (kind read) when the
// file cannot be read or changes while it is read.
PluginCells readMasterCells(InputFile& file);
