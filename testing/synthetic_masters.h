#pragma once

#include "testing/record_writer.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Two synthetic masters, Morrowind.esm and its expansion Tribunal.esm, each in an English and a
// French edition, with plugins made against them: for the tests, the demo and the benchmarks of a run
// that takes its tables from the French masters beside a plugin. Every truth is known exactly, so a
// test compares whole output files.
//
// The world: exteriors (found by their grid) and interiors (translated names with ISO 8859-1 accents
// and apostrophes), doors (DODT, then DNAM when they lead to an interior), references with object
// IDs and placements. Each French edition lists its cells and the references of a cell in another
// order and numbers every reference differently (its indices lie above all the English ones); a few
// references sit half a unit elsewhere in French. Tribunal.esm lists Morrowind.esm as its master and
// adds references of its own (master byte 0 in its file) to one exterior and one interior of
// Morrowind.esm, in CELL records named as that edition names the cell.
//
// Everything.esp, made against the English editions, lists both masters and holds every place where a
// plugin names an interior: CELL and PGRD names, door destinations, a moved reference's CNAM, travel
// destinations of an NPC_, escort and follow cells of a CREA, dialogue cell filters (INFO ANAM),
// "not in cell" conditions (SCVR of type 'B'), quoted names in dialogue results (BNAM), and beside
// them what names no cell (an owner faction's CNAM, INFO DNAM, an SCVR of another type, a prefix in
// ANAM, an unquoted name in BNAM, a script's text and compiled code). Every interior it names
// outside its CELL records is one whose plugin CELL changes references of its master, so pairing the
// plugin with that French master reveals the French name.

struct SyntheticMastersOptions {
    std::uint64_t seed = 1;
    // Copies of the world of both masters (1 to 1000): copy k > 0 has its names followed by " k" and
    // its grids moved by 1000 k to the east. The plugins stay in the first copy.
    std::size_t copies = 1;
    // Sizes to reach, in MiB, with cells of references and LAND records added to the masters (the
    // French edition's size) and changes of those references to the plugins; 0 leaves the size to
    // the world. The benchmark asks 76, 9.5 and 10 (an 80 MB Morrowind.esm, a 10 MB Tribunal.esm).
    double masterMiB = 0;
    double expansionMiB = 0;
    double pluginMiB = 0;
    // Builds everythingFrench and everythingFrenchWithoutTribunal; a benchmark may do without them.
    bool expected = true;
    // The dense world in place of the fill: Morrowind.esm of the real game's size (1,300 exteriors
    // with their LAND, 1,700 interiors, 30 to 110 references a cell, about 210,000 in all) with
    // scripts, actors and dialogue to reach its size, Tribunal.esm's 300 interiors, and
    // Everything.esp changing two references in three of 900 of their cells, the land of some of
    // its exteriors too. `denseScale` scales every count and the sizes left at 0 (76, 9.5 and
    // 10 MiB): a test asks a small part.
    bool dense = false;
    double denseScale = 1;
    // The plugins of a batch, each made against the English masters like Everything.esp and about
    // `batchKiB` of changes in fill cells it takes at random (the dense world's or those grown to
    // the sizes asked; a world without fill has none to give).
    std::size_t batchPlugins = 0;
    double batchKiB = 200;
};

struct SyntheticMaster {
    std::string name;   // "Morrowind.esm" or "Tribunal.esm"
    ByteVector english;
    ByteVector french;
    // English index -> French index (low 24 bits) of every reference the file holds of its own.
    std::map<std::uint32_t, std::uint32_t> indices;
    // English indices of the references of this master that Everything.esp holds (changed, moved or
    // deleted), in the plugin's order.
    std::vector<std::uint32_t> changed;
    std::size_t cells = 0;
    std::size_t references = 0;
};

struct SyntheticInterior {
    std::string french;                   // one char per byte, as the records hold it
    std::string master;                   // the master that defines the cell
    // The masters whose cells, paired with Everything.esp's, reveal the French name: the one that
    // defines the cell, and Tribunal.esm too for the Morrowind interior it adds references to. Empty
    // for the interiors Everything.esp does not touch.
    std::vector<std::string> revealedBy;
};

// A reference of Everything.esp that no pairing can resolve: it is one of a stack of identical
// references (same object, place and subrecords) and the plugin moved it. The expected outputs keep
// its English index.
struct UnresolvableReference {
    std::string master;
    std::string cell;                     // English name
    std::uint32_t english = 0;
    std::vector<std::uint32_t> stack;     // English indices of the whole stack, the reference among them
};

// One reference of Morrowind.esm and one of Tribunal.esm in a cell both fill, with the same English
// index: only the master byte tells which French index each gets. Everything.esp changes both and
// adds a reference of its own with that index too.
struct SharedIndex {
    std::string cell;                     // English name of the exterior
    std::int32_t gridX = 0;
    std::int32_t gridY = 0;
    std::uint32_t english = 0;
    std::uint32_t frenchMorrowind = 0;
    std::uint32_t frenchTribunal = 0;
};

// A plugin of the batch, made against the English masters, and as it must be for the French masters
// (both found).
struct BatchPlugin {
    std::string name;                     // "Batch01.esp", ...
    ByteVector english;
    ByteVector french;
};

struct SyntheticMasters {
    SyntheticMaster morrowind;
    SyntheticMaster tribunal;
    // Everything.esp, against the English masters (MAST DATA: their English sizes).
    ByteVector everything;
    // Everything.esp as a modder would have made it against the French masters: each reference of a
    // master at its French index (master byte as it was, MVRF too), each interior of a master named
    // in French wherever the plugin names it, MAST DATA the French sizes, every other byte the same.
    // Empty unless asked for.
    ByteVector everythingFrench;
    // The same when Tribunal.esm is not found: Tribunal's references keep their English indices, its
    // MAST DATA the English size, and the interiors only Tribunal reveals their English names.
    ByteVector everythingFrenchWithoutTribunal;
    // French.esp, made against the French masters (French indices, names and sizes): a run through
    // the French masters leaves it as it is.
    ByteVector french;
    // Every interior of both masters, by English name.
    std::map<std::string, SyntheticInterior> interiors;
    std::string ownInterior;              // Everything.esp's new interior, English name
    std::vector<UnresolvableReference> unresolvable;
    SharedIndex sharedIndex;
    std::vector<BatchPlugin> batch;
};

SyntheticMasters makeSyntheticMasters(const SyntheticMastersOptions& options = {});
