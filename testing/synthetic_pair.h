#pragma once

#include "testing/record_writer.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A synthetic pair of editions of one master file, for tests and the demo: an "English" master and a
// "French" master of the same world, in which the interior cells have translated names (accents
// as ISO 8859-1 bytes, apostrophes), the file lists the cells and the references in another order
// and so numbers every reference differently, and a few references sit slightly elsewhere. With
// them come English plugins that modify references of the master in some of those cells, each with
// the French-edition plugin a modder would have made by hand against the French master.
//
// The world is small (16 cells, a few hundred references) but exercises every pairing rule: grids,
// an identical interior name, door destinations (in chains), reference overlap for cells that no
// door names uniquely, cells that share a name (merged tables), a stack of one object at one place
// told apart by counts, and references paired by order of appearance.
//
// The plugins: Demo.esp (references of the master moved and deleted, in exteriors and interiors),
// Strict.esp (see needsStrict) and Interiors.esp, which moves doors of the master that lead to
// interiors, adds a door of its own, a path grid, a script and a dialogue result that name an
// interior: what renaming interiors to their French names works on.

struct SyntheticOptions {
    std::uint64_t seed = 1;
    // Adds a stack of identical references (same object, place and subrecords) that nothing tells
    // apart: no database may map them, and build-db must report them.
    bool ambiguousStack = false;
    // Copies of the world (1 to 1000), for measuring on the size of a real master: copy k > 0 has its
    // interior and region names followed by " k" and its grids moved by 100 k to the east. The
    // plugins stay in the first copy.
    std::size_t copies = 1;
    // Adds Overhaul.esp, which moves every reference of the master in every cell of the first copy
    // (the doors and an ambiguous stack too) and deletes one per cell: many references of one object
    // in one cell.
    bool overhaul = false;
};

struct SyntheticPlugin {
    std::string name;        // file name, e.g. "Demo.esp"
    ByteVector english;      // the plugin made against the English master
    ByteVector french;       // the same plugin made against the French master
    // Only a record-aware patch gives `french`: the plugin adds references of its own whose indices
    // also have rows, moves a reference (MVRF), and refers to a second master.
    bool needsStrict = false;
    // `french` with its interiors under their French names: the CELL and PGRD names and the door
    // destinations (DNAM) that lead to interiors, and the dialogue result's quoted cell. The script's texts stay.
    ByteVector frenchNames;
};

struct SyntheticPair {
    ByteVector english;      // Morrowind.esm, English edition
    ByteVector french;       // Morrowind.esm, French edition
    std::vector<SyntheticPlugin> plugins;
    // What a correct database holds: table name (UTF-8) -> English index -> French index (low 24 bits).
    std::map<std::string, std::map<std::uint32_t, std::uint32_t>> mapping;
    // English indices of the ambiguous stack, by table name (empty unless asked for).
    std::map<std::string, std::vector<std::uint32_t>> ambiguous;
    std::size_t cells = 0;
    std::size_t references = 0;
    // English -> French name of every interior (one char per byte), and the exterior grids.
    std::map<std::string, std::string> interiorNames;
};

SyntheticPair makeSyntheticPair(const SyntheticOptions& options = {});
