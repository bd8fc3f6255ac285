#pragma once

#include "lib/masters/master_files.h"
#include "lib/files/file_access.h"
#include "lib/patcher/patch_options.h"

#include <memory>
#include <string>
#include <vector>

// Where a plugin's tables come from, chosen once per plugin before either source is opened: the
// cell database when it serves the plugin (it has a table for one of the plugin's cells), else the
// masters the plugin's header names, when one is found; else the database all the same (its run then
// serves nothing and copies the plugin, creating the database when it is missing, as the database's
// run does).
//
// The choice reads the plugin's header, and its cells' names only when a database exists and holds
// tables. It looks into the database only where the file exists, and never creates it: a plugin
// whose program folder holds no database (or cannot hold one) goes through its masters untouched by
// the database.
enum class PluginSource { database, masters };

struct SourceChoice {
    PluginSource source = PluginSource::database;
    // The plugin, opened once for the run chosen; none when it could not be opened (the run then
    // fails to open it with the system's reason).
    std::unique_ptr<InputFile> input;
    // The masters the header names, each with the file found for it, in the header's order.
    std::vector<LocatedMaster> masters;
    // Whether the database has a table for one of the plugin's cells (false as well when none was
    // looked at, because no master was found or the database does not exist).
    bool databaseServes = false;
};

SourceChoice choosePluginSource(const std::string& pluginPath, const PatchOptions& options);

// The names of the plugin's cells as the database's run reads them (getName of each CELL object, as
// UTF-8), each once, in file order. Reads the file in pieces through positioned reads, skipping every record
// but the CELLs by its header; a file whose records cannot be walked is scanned whole for its CELL
// tags instead. Throws PatchError (read) when the file cannot be read.
std::vector<std::string> pluginCellNames(const InputFile& plugin);
