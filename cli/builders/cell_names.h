#pragma once

#include "lib/patcher/plugin_scanner.h" // cellTableName

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The name of a cell as its record holds it (NAME up to its zero byte), each "'" as "%", as UTF-8:
// what the table name is when nothing cuts the record early.
std::string recordTableName(std::string_view recordName);
