#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The failure of a patch run as data: what went wrong and where. The English message of the command
// line is built once from these fields (PatchError::what); the window builds its French sentence from
// the same fields and never reads the message.

enum class PatchErrorKind { read, outOfRange, database, type, frLength, write, master, damaged };

// The JSON name of a failure kind: read, out_of_range, database, type, fr_length, write, master,
// damaged (a plugin whose records cannot be read, where a run reads them; `detail` names the record).
std::string_view kindName(PatchErrorKind kind);

// What is wrong with the file a read, write or master failure names, for the window to say it in its
// own words; the other kinds say it by themselves. `detail` keeps the English words of the same fact.
enum class PatchProblem {
    unreadable, // the system's reason why it cannot be opened or read (read, master)
    unwritable, // the system's reason why it cannot be written (write)
    isFolder,   // a folder stands at its path
    notRegular, // a FIFO, socket or device: no end that can be relied on
    tooLarge,   // it does not fit in memory
    changed,    // it was changed while the run used it
    empty,      // a master with no bytes
    notTes3,    // a master that is no TES3 file
    damaged,    // its records cannot be read (damaged; a master cut short or damaged)
};

struct PatchFailure {
    PatchErrorKind kind = PatchErrorKind::read;
    PatchProblem problem = PatchProblem::unreadable;
    std::string input;                   // the plugin being patched
    std::string database;                // the cell database, for database, type and fr_length
    std::string output;                  // the file being written, for write
    std::string master;                  // the master file that cannot be used, for master
    std::optional<std::string> cell;     // the current cell (UTF-8), when the failure is at a reference
    std::optional<std::size_t> object;   // 0-based index of the object at which the run stopped
    std::optional<std::uint64_t> offset; // of that object in the file
    std::size_t length = 0;              // out_of_range: the object's length; fr_length: the fr value's
    std::string valueType;               // type: what the fr value is ("a text", "an integer", "null" ...)
    std::string detail;                  // the system's or SQLite's own words (read, database, write)
};

// The lower-case English message of a failure, naming its file.
std::string englishMessage(const PatchFailure& failure);

class PatchError : public std::runtime_error {
public:
    explicit PatchError(PatchFailure failure) : std::runtime_error(englishMessage(failure)), failure_(std::move(failure)) {}

    const PatchFailure& failure() const { return failure_; }
    PatchErrorKind kind() const { return failure_.kind; }
    std::optional<std::size_t> object() const { return failure_.object; }

private:
    PatchFailure failure_;
};

// The usual failures, each with its fields.
PatchError readFailure(const std::string& input, const std::string& detail, PatchProblem problem = PatchProblem::unreadable);
PatchError writeFailure(const std::string& input, const std::string& output, const std::string& detail,
                        PatchProblem problem = PatchProblem::unwritable);
// A master of the plugin (named in its header, found at `master`) that cannot be read or is no
// master file; `problem` and `detail` say what is wrong with it.
PatchError masterFailure(const std::string& input, const std::string& master, PatchProblem problem, const std::string& detail);
// A plugin whose records cannot be read, where a run reads them: `detail` is the reader's message
// (naming the record), `offset` where in the plugin the fault lies.
PatchError damagedFailure(const std::string& input, std::uint64_t offset, const std::string& detail);
PatchError databaseFailure(const std::string& input, const std::string& database, const std::string& detail);
