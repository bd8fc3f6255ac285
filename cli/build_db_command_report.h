#pragma once

#include "lib/records/plugin_cells.h"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// What the two ways of building the cell database share in their reports.

// ISO 8859-1 text of a record as UTF-8.
std::string utf8(const std::string& latin1);
// "Old Mill" for an interior, exterior (-3, 7) "Bitter Coast Region" for an exterior.
std::string describe(const CellRecord& cell);
// A float as the shortest text that reads back as it.
std::string number(float value);

// Lists at most `limit` lines of a section in text, then the count of the rest.
class ReportSection {
public:
    explicit ReportSection(std::ostream& out, std::size_t limit = 20) : out_(out), limit_(limit) {}
    ReportSection(const ReportSection&) = delete;
    ReportSection& operator=(const ReportSection&) = delete;
    ~ReportSection();
    void line(const std::string& text);

private:
    std::ostream& out_;
    std::size_t limit_;
    std::size_t shown_ = 0;
};

// Runs `build`, which returns the exit status; a failure to read an input (PatchError), a damaged
// input (RecordError) or a failure to write the database becomes an error on `err` (or, with `json`,
// an object {"error", "message"} on `out`) and the status 1.
int reportingFailures(bool json, std::ostream& out, std::ostream& err, const std::function<int()>& build);

// `build-db --fr FRENCH.esm --plugin PLUGIN...`: the arguments as build-db parsed them.
struct FrenchBuildArguments {
    std::string french;
    std::vector<std::string> plugins;
    std::string master;   // empty: the French edition's file name
    std::string output;
    bool json = false;
};
int runFrenchBuild(const FrenchBuildArguments& arguments, std::ostream& out, std::ostream& err);
