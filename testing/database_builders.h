#pragma once

#include "testing/plugin_builders.h"

#include <string>

// Runs SQL (several statements allowed) on the SQLite file at `path`, creating it; throws on error.
void runSql(const std::string& path, const std::string& sql);
// Inserts a row with blob `en` and blob `fr` into `table`.
void insertRow(const std::string& path, const std::string& table, const Bytes& en, const Bytes& fr);
