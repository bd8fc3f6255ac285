#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The name under which the byte-level patch looks up a cell: it cuts the file before every
// occurrence of one of its 37 tags and reads the first NAME subrecord of the piece that begins with
// the CELL record (getName: the NAME data without its last byte, each "'" as "%"), then takes the
// bytes as ISO 8859-1. The cell database names its tables the same way, stored as UTF-8.
//
// The piece ends at the first tag occurrence after the record's start, so a name that itself holds
// an upper-case tag (a cell named "Old DOOR Cellar") is cut inside its NAME and reads as the empty
// text. `recordBytes` is the whole CELL record.
std::string cellTableName(std::span<const std::uint8_t> recordBytes);

// The name of a cell as its record holds it (NAME up to its zero byte), each "'" as "%", as UTF-8:
// what the table name is when nothing cuts the record early.
std::string recordTableName(std::string_view recordName);
