#pragma once

#include "lib/records/byte_edits.h"
#include "lib/run/reference_source.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

class InputFile;

// The record-aware run's plan: every reference of a plugin's cells asked of one source, in file
// order, and the answers turned into same-length rewrites of the index bytes (a moved reference's
// MVRF with its FRMR). The byte-level run of the database (lib/patcher/patch_run.h) walks the
// plugin's objects instead; both put their rewrites into the output through the same writer.

struct IndexRewrites {
    std::vector<IndexRewrite> rewrites; // in file order
    std::vector<std::string> texts;     // the rewrites' cell labels and object IDs, UTF-8, each once
    std::size_t rewritten = 0;          // FRMR subrecords rewritten
    std::size_t moved = 0;              // MVRF subrecords rewritten
    std::size_t ownLeftAlone = 0;       // references the source would change but leaves: the plugin's own
    std::size_t otherMastersLeftAlone = 0; // and other masters'

    const std::string& text(std::uint32_t number) const { return texts[number]; }
};

// The one rule from a source's answer to a reference's new value: the value when the answer gives it
// another index, nothing when it stays. A failing answer throws PatchError (kind type or fr_length)
// naming the plugin, the cell and the reference's offset (its MVRF's, which comes first, when it
// was moved); the caller adds the database.
std::optional<std::uint32_t> newValueOf(const SourceAnswer& answer, const ReferenceQuery& query, const std::string& pluginPath,
                                        const std::string& cellLabel);

// Asks `source` about every reference of `plugin`. `cellDone(c)`, when given, is told as each cell
// is finished, in file order. `expected`: the rewrites the caller expects, room made for them once.
IndexRewrites planIndexRewrites(const std::string& pluginPath, const PluginCells& plugin, ReferenceSource& source,
                                const std::function<void(std::size_t cell)>& cellDone = {}, std::size_t expected = 0);

// Puts the rewrites into `content` (the plugin's bytes), in place.
void writeIndexRewrites(std::span<std::uint8_t> content, std::span<const IndexRewrite> rewrites);

// The end of a record-aware run: the plugin checked unchanged since it was opened, then, unless
// `write` is false (a dry run), the rewrites put into `content` (the plugin's bytes) and the plugin
// with `edits` (sorted and apart) written over `outputPath` once complete. Throws PatchError (read
// when the plugin changed, write when the output is the plugin itself or cannot be written).
void finishRecordRun(const InputFile& plugin, std::span<std::uint8_t> content, std::span<const IndexRewrite> rewrites,
                     std::span<const ByteEdit> edits, const std::string& outputPath, bool write, bool fsync);
