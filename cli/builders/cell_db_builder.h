#pragma once

#include "cli/builders/cell_pairing.h"
#include "cli/builders/cell_tables.h"
#include "lib/records/plugin_cells.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Derives the cell reference database from the English and the French edition of one master file.

// One edition's file, read whole, and its cells (which view into the content).
struct EditionFile {
    std::string path;
    std::unique_ptr<const std::vector<std::uint8_t>> content;
    PluginCells cells;
};

// Reads a master file and its cells. Throws PatchError (kind read) when the file cannot be read and
// RecordError when it is damaged.
EditionFile readEdition(const std::string& path);
// The same for a file already in memory; `name` is used in messages.
EditionFile editionOf(const std::string& name, std::vector<std::uint8_t> content);

struct CellDatabaseBuild {
    EditionFile english;
    EditionFile french;
    PairingResult pairing;
    CellDatabasePlan plan;
};

// Pairs the two editions and plans the tables; writes nothing.
CellDatabaseBuild planFromEditions(EditionFile english, EditionFile french, const PairingOptions& options = {});

struct BuildCounts {
    std::size_t cellsEn = 0, cellsFr = 0;
    std::size_t byGrid = 0, byName = 0, byDoor = 0, byOverlap = 0;
    std::size_t unconfirmed = 0;
    std::size_t unpairedCellsEn = 0, unpairedCellsFr = 0;
    std::size_t referencesEn = 0, referencesFr = 0;  // the files' own references (master byte 0)
    std::size_t byPlacement = 0, byOrder = 0;
    std::size_t stacks = 0, stackedEn = 0, stackedFr = 0;
    // Own references without a partner: in paired cells, and in cells that are not (or not surely) paired.
    std::size_t unpairedReferencesEn = 0, unpairedReferencesFr = 0;
    std::size_t foreignEn = 0, foreignFr = 0;
    std::size_t conflicts = 0;
    std::size_t tables = 0, rows = 0, skippedTables = 0;
};

BuildCounts countsOf(const CellDatabaseBuild& build);
