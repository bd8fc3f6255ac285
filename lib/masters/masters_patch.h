#pragma once

#include "lib/masters/master_files.h"
#include "lib/records/byte_edits.h"
#include "lib/run/reference_source.h"
#include "lib/records/plugin_cells.h"
#include "lib/renaming/interior_renaming.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The patch of a plugin whose tables come from its masters: the French editions of the files its
// header names, found beside it (or in the folders given), each read and paired with the plugin in
// memory (lib/pairing/french_pairing.h). It is exact per master: a reference of master k (FRMR high
// byte k, counted from 1 in the header's list) in a cell record is rewritten only from master k's
// pairing, and so is the MVRF of a moved reference; the high byte stays, and the plugin's own
// references (high byte 0) never change. A reference the pairing cannot tell stays as it is. The
// interiors the pairings reveal get their French names everywhere the plugin names them
// (lib/renaming/interior_renaming.h), and each MAST's DATA becomes the size of the master found.
// Everything is planned as edits of the plugin's bytes, put into its output in one pass.

struct MastersOptions {
    std::vector<std::string> dataDirs; // looked in first, in order
    std::string openmwConfig;          // an openmw.cfg whose data= folders are looked in last; empty: none
    // The sizes some masters are about to have (a plugin patched with its dependents, not yet put in
    // place): a MAST whose file found is one of these paths gets this size rather than the file's.
    std::vector<std::pair<std::string, std::uint64_t>> sizesToBe;
    // The files found for the header's masters when the plugin's source was chosen
    // (choosePluginSource): taken when they name the masters the plugin names, else those are
    // looked for again.
    std::vector<LocatedMaster> located;
};

// What became of one master the header names.
struct MasterUse {
    std::string name;                  // UTF-8
    std::optional<std::string> path;   // the file found, UTF-8
    std::uint64_t size = 0;            // of the file found
    std::uint64_t headerSize = 0;      // what the plugin's header says
    std::size_t references = 0;        // the plugin's references of it, in cell records
    std::size_t resolved = 0;          // found in its pairing
    std::size_t changed = 0;           // of those, with another index in the French edition
    std::map<std::string, std::size_t> unresolved; // by reason: a pairing's reason, or "master_not_found"
    bool counted = true;               // false: the plugin's cells were not read, the counts are unknown
};

struct MastersPlan {
    std::vector<MasterUse> masters;    // one per MAST entry, in order
    std::vector<IndexRewrite> rewrites; // in file order
    std::vector<std::string> texts;    // the rewrites' cell names and object IDs, UTF-8, each once
    RenameResult renames;              // renames and mentions; its output is not made
    std::size_t headerSizes = 0;       // MAST DATA set to the size found
    std::vector<std::string> nameConflicts; // English interiors whose French name the masters disagree on, UTF-8
    std::vector<ByteEdit> edits;       // the renames and the header's sizes, sorted, apart from the rewrites

    const std::string& text(std::uint32_t number) const { return texts[number]; }
    bool anyMasterFound() const;
    // Whether the output differs from the plugin.
    bool changesAnything() const { return !rewrites.empty() || !edits.empty(); }
    // Master references that stay as they are: unresolved, or of a master not found.
    std::size_t unchangedReferences() const;
};

// Puts the plan's rewrites into `content` (the plugin's bytes), in place.
void writeRewrites(std::span<std::uint8_t> content, const MastersPlan& plan);

// The plugin's bytes with the plan put in: the rewrites, then the edits, in one pass.
std::vector<std::uint8_t> applyPlan(std::span<const std::uint8_t> content, const MastersPlan& plan);

// The plugin's bytes as a plan reads them: the pairing of the masters needs only the plugin's cells,
// read before, so that the bytes may be let go meanwhile and read again after.
class PluginBytes {
public:
    virtual ~PluginBytes() = default;
    // The bytes, the same each time (read again after release(), when they were let go, on
    // another thread than the plan's).
    virtual std::span<const std::uint8_t> bytes() = 0;
    virtual void release() {}
    // pluginBytesHash of bytes(), when the owner has it already: a library's plan then takes it
    // rather than hashing the bytes again.
    virtual std::optional<std::size_t> knownHash() const { return std::nullopt; }
};

// Finds, reads and pairs the masters of the plugin `pluginPath` (whose bytes are `content`) and plans
// its edits. Throws PatchError: kind master when a master found cannot be read, is no TES3 file or is
// damaged, or changed while it was read; RecordError when the plugin itself is damaged; and
// whatever `content` throws.
MastersPlan planFromMasters(const std::string& pluginPath, PluginBytes& content, const MastersOptions& options);
MastersPlan planFromMasters(const std::string& pluginPath, std::span<const std::uint8_t> content, const MastersOptions& options);

// The masters of several plugins, each file read and indexed once for all of them, and each plugin
// paired with them: for a command given several plugins, so that a master they share is not read
// for each. For each plugin, each master its header names is looked for where planFromMasters looks
// (with the same options), and each file found is read once, on its own thread beside the others,
// keeping what the pairing of any of the plugins can use of it (the union of their filters,
// masterCellFilter): each plugin pairs with it as with the whole file. Then every plugin is paired
// with each of its masters, the plugins on threads beside each other, and the masters' readings are
// let go; a plugin's plan through the library takes its pairings, and is the plan it gets alone.
//
//     std::vector<PluginCells> cells = ...;  // readPluginCells of each plugin, kept while planning
//     MasterLibrary library({{pathA, &cells[0]}, {pathB, &cells[1]}}, options);
//     MastersPlan a = planFromMasters(pathA, bytesA, options, library);
//     MastersPlan b = planFromMasters(pathB, bytesB, options, library);
//
// A master that cannot be read or is damaged does not fail the library: it fails the plan of each
// plugin that uses it, worded for that plugin as planFromMasters words it. A plugin the library was
// not given, or given with a hash of other bytes than its plan's, is planned alone. The plugins'
// cells must outlive the library; one plan at a time uses it. Not thread-safe.
class MasterLibrary {
public:
    struct Plugin {
        // `bytesHash`: pluginBytesHash of the bytes `cells` were read from, when known; without it
        // a plan of the plugin at `path` is taken to be of those bytes. `located`: its masters
        // already looked for where planFromMasters looks (locateMasters), read only while the
        // library is made; taken when they name the masters of `cells`, rather than looked for
        // again.
        Plugin(std::string path, const PluginCells* cells, std::optional<std::size_t> bytesHash = std::nullopt,
               const std::vector<LocatedMaster>* located = nullptr)
            : path(std::move(path)), cells(cells), bytesHash(bytesHash), located(located)
        {
        }
        std::string path;
        const PluginCells* cells = nullptr;
        std::optional<std::size_t> bytesHash;
        const std::vector<LocatedMaster>* located = nullptr;
    };
    MasterLibrary(const std::vector<Plugin>& plugins, const MastersOptions& options);
    ~MasterLibrary();
    MasterLibrary(const MasterLibrary&) = delete;
    MasterLibrary& operator=(const MasterLibrary&) = delete;

    struct Master;
    // The master read from the file at `path`, or nothing when the library does not hold it.
    Master* find(const std::string& path) const;
    struct Paired;
    // The pairings of the plugin at `path` with its masters, or nothing when the library was not
    // given it, or not with these bytes.
    const Paired* paired(const std::string& path, std::span<const std::uint8_t> content) const;
    // The same for bytes whose pluginBytesHash is `contentHash`.
    const Paired* paired(const std::string& path, std::size_t contentHash) const;

private:
    std::map<std::string, std::unique_ptr<Master>> masters_; // by path
    std::map<std::string, std::unique_ptr<Paired>> plugins_; // by path
};

// A hash of a plugin's bytes, for MasterLibrary::Plugin.
std::size_t pluginBytesHash(std::span<const std::uint8_t> content);

// planFromMasters with the masters `library` holds.
MastersPlan planFromMasters(const std::string& pluginPath, PluginBytes& content, const MastersOptions& options, MasterLibrary& library);
MastersPlan planFromMasters(const std::string& pluginPath, std::span<const std::uint8_t> content, const MastersOptions& options,
                            MasterLibrary& library);
