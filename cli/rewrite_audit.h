#pragma once

#include "lib/patcher/patch_options.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Checks what the byte-level patch rewrote against the plugin's records. That patch rewrites any
// FRMR occurrence whose three low bytes have a row in the current cell's table; these are the
// rewrites a record-aware reading finds doubtful.

enum class RewriteWarningKind {
    ownReference,   // master byte 0: a reference the plugin itself adds
    otherMaster,    // the master byte names another master than the database's
    outsideCell,    // the occurrence is not the FRMR subrecord of a CELL record's reference
    cellMismatch,   // looked up in another cell's table than the one of its CELL record
    movedReference, // its MVRF kept the English index
    unreadable,     // the plugin cannot be read record by record, so nothing was checked
};

// "own_reference", "other_master", "outside_cell", "cell_mismatch", "moved_reference", "unreadable"
std::string_view warningKindName(RewriteWarningKind kind);

struct RewriteWarning {
    RewriteWarningKind kind = RewriteWarningKind::ownReference;
    std::size_t offset = 0;      // of the rewritten FRMR in the file (of the fault, for unreadable)
    std::string cell;            // the table it was looked up in, UTF-8
    std::string objectId;        // UTF-8
    std::uint32_t oldIndex = 0;
    std::string message;         // lower case, without the file name
};

struct RewriteAudit {
    std::vector<std::size_t> offsets;      // of each rewritten FRMR in the file, in the order of the rewrites
    std::vector<RewriteWarning> warnings;
};

// `rewrites` are the byte-level patch's, for the plugin `content` (named `fileName` in messages).
// Beyond the content it keeps only what concerns the rewritten offsets.
RewriteAudit auditRewrites(const std::string& fileName, std::vector<std::uint8_t> content, const std::vector<Rewrite>& rewrites,
                           std::string_view master = "Morrowind.esm");
