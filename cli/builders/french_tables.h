#pragma once

#include "cli/builders/cell_db_builder.h"
#include "lib/pairing/french_pairing.h"

#include <cstdint>
#include <string>
#include <vector>

// Why a row of a table is not written although the reference was found.
struct WithheldRow {
    std::string table;
    std::uint32_t en = 0;
    std::vector<std::uint32_t> fr;  // the French indices found (two or more for a conflict)
    std::string reason;
};

// The tables: one per name under which the byte-level patch looks up the plugins' cells, with a row
// for each English index found for certain. An index found at two French indices is a conflict; an
// index that a reference of the plugin's own or of another master also has in a cell of that table
// is withheld, since the byte-level patch would rewrite that reference too. Both are reported.
struct FrenchPlan {
    CellDatabasePlan plan;
    std::vector<WithheldRow> withheld;
};

FrenchPlan planFrenchDatabase(const std::vector<const PluginCells*>& plugins, const PluginCells& french,
                              const FrenchPairing& pairing);

// Reads the French edition and the plugins, pairs and plans; writes nothing. Throws what
// readEdition throws.
struct FrenchBuild {
    EditionFile french;
    std::vector<EditionFile> plugins;
    std::string master;
    FrenchPairing pairing;
    FrenchPlan plan;
};
FrenchBuild planFromFrench(EditionFile french, std::vector<EditionFile> plugins, std::string master,
                           const FrenchOptions& options = {});
