#pragma once

#include "lib/records/plugin_cells.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finds, for the references that English-edition plugins take from their master, the same
// references in the French edition of that master, without the English edition: what a French
// player owns. A plugin's reference of the master is one whose FRMR high byte is the master's
// 1-based position in the plugin's master list.
//
// Cells: an exterior by its grid. An interior (whose name is translated) by its content: the
// plugin's references of the master (object ID, place, other data) found in each French interior,
// accepted only with a clear margin over the next candidate; a door of the plugin that leads there,
// paired with the French edition's door at its place, names the French interior too. An interior
// that cannot be told apart is reported and gets nothing. Several plugin cells of different names
// that point at one French interior are all left unpaired.
//
// References of a paired cell: the same object ID at the same place within a tolerance (plugins
// move what they change), told apart inside a stack by an exact place or identical data; then the
// same object ID where the French cell has only one reference of it. What stays uncertain is
// reported with its reason.

struct FrenchOptions {
    float tolerance = 64.0f;        // game units on each axis: how far a plugin may have moved a reference
    float exactTolerance = 0.05f;   // a reference the plugin did not move
    std::size_t minimumScore = 2;   // references found in the interior
    double margin = 2.0;            // best score at least this many times the next one
};

enum class CellMatch { grid, content, door, contentAndDoor };
// "grid", "content", "door", "content_and_door"
std::string_view matchName(CellMatch match);

enum class ReferenceMatch { placement, placementAndData, uniqueId };
// "placement", "placement_and_data", "unique_id"
std::string_view matchName(ReferenceMatch match);

enum class Unresolved {
    stack,        // several French references of the object at its place, nothing tells them apart
    missing,      // the French cell has no reference of the object that fits
    deleted,      // deleted (DELE) in the plugin and its object's ID is not unique in the French cell
    moved,        // moved to another cell (MVRF) and its object's ID is not unique in the French cell
    duplicate,    // another reference of the plugins was found at the same French reference
    cellUnpaired, // its cell has no French cell
};
// "stack", "missing", "deleted", "moved", "duplicate", "cell_unpaired"
std::string_view unresolvedName(Unresolved kind);

struct ResolvedReference {
    std::size_t reference = 0;      // index into the plugin cell's references
    std::size_t french = 0;         // index into the French cell's references
    ReferenceMatch match = ReferenceMatch::placement;
};

struct UnresolvedReference {
    std::size_t reference = 0;
    Unresolved kind = Unresolved::missing;
    std::string reason;             // lower case
};

struct PluginCellPairing {
    std::size_t plugin = 0;         // index into the plugins
    std::size_t cell = 0;           // index into the plugin's cells
    std::optional<std::size_t> french; // index into the French edition's cells
    CellMatch match = CellMatch::grid;
    std::string evidence;           // how it was paired, or why not
    std::vector<ResolvedReference> resolved;      // in the order of the plugin's references
    std::vector<UnresolvedReference> unresolved;
    std::size_t masterReferences = 0;             // the plugin cell's references of the master
};

struct PluginSummary {
    std::uint8_t masterPosition = 0; // 0: the plugin does not list the master
    std::size_t masterReferences = 0, ownReferences = 0, otherMasterReferences = 0;
};

// The English and the French name of one interior cell, one char per byte (ISO 8859-1) as the
// records hold them; the database stores them as UTF-8 text.
struct InteriorName {
    std::string english;
    std::string french;
};

// An English interior name and the French one, one char per byte, as the records hold them.
struct NameEvidence {
    std::string english;
    std::string french;
    std::string source;             // "cell" (paired by content or doors) or "door"
};

struct NameConflict {
    std::string english;
    std::vector<std::string> french;
};

struct FrenchPairing {
    std::vector<PluginSummary> plugins;
    std::vector<PluginCellPairing> cells; // every cell of every plugin, plugin by plugin in file order
    std::vector<InteriorName> names;      // certain English -> French interior names, by English name
    std::vector<NameEvidence> nameEvidence;
    std::vector<NameConflict> nameConflicts;
};

FrenchPairing pairWithFrench(const std::vector<const PluginCells*>& plugins, const PluginCells& french,
                             std::string_view master, const FrenchOptions& options = {});
