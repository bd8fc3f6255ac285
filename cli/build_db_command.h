#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// `quillmend-cli build-db --en ENGLISH.esm --fr FRENCH.esm -o FILE [--json]`: derives the cell
// reference database from the English and the French edition of one master and writes it to FILE
// (a new file, renamed into place once complete). Reports the cells paired by each rule, the cells
// and references left unpaired, ambiguous stacks, conflicts and what was written; --json gives the
// same as one JSON object. Returns 0 when the database was written, 1 when an edition cannot be read
// or is damaged or the file cannot be written, 2 for bad usage.
int runBuildDb(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string buildDbUsage();
