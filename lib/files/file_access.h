#pragma once

#include "lib/records/byte_edits.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// File access for the patch run. Paths are UTF-8. Failures are PatchErrors (kind read or write) whose
// fields name the path and carry the system's reason.

// How many parts InputFile::readAll reads a file of `size` bytes in when asked for `wanted`: parts of
// at least 8 MiB, one where the system has no positioned reads.
std::size_t partsToRead(std::uint64_t size, std::size_t wanted);

// The memory this process may still take, from the system's available memory and the memory limits
// of its control groups (v1 and v2), as `procRoot` ("/proc") and `cgroupRoot` ("/sys/fs/cgroup")
// show them; nothing when none of them can be read. A file larger than that fails to read with a
// message instead of the process being killed for it.
std::optional<std::uint64_t> memoryLeft(const std::string& procRoot = "/proc", const std::string& cgroupRoot = "/sys/fs/cgroup");

// Whether a run may read its plugin through a window of positioned reads, while the system copies it
// into the output (where it has positioned reads and shared mappings); else the run reads it whole.
bool windowedRunsAvailable();

// Bytes read whole from a file.
struct ContentBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
    std::span<std::uint8_t> bytes() { return {data.get(), size}; }
};

// A plugin opened once for reading: the run reads it, copies it and checks it through this one
// descriptor, so a file renamed or removed meanwhile still gives what was opened.
class InputFile {
public:
    // Opens `path` for reading. A folder, a missing file or anything but a regular file fails.
    explicit InputFile(std::string path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }
    // The size measured when the file was opened.
    std::uint64_t measuredSize() const { return size_; }

    // The whole content, read to the file's real end (which may lie past its measured size, as for
    // the files of /proc). A file too large for memory fails.
    std::vector<std::uint8_t> readWhole();
    // Lets go of what readWhole gave, which asks for large pages: the heap's later blocks where it
    // lay would otherwise be given large pages too, each touch of one making 2 MiB resident.
    static void releaseWhole(std::vector<std::uint8_t>& bytes);
    // The same into a buffer that is not set before it is read into, by up to `parts` threads at once.
    // When the file is read in parts, `onPart(k)` is called on the thread that read part k
    // ([size * k / parts, size * (k + 1) / parts)) right after it; `readInParts` then says so.
    ContentBuffer readAll(std::size_t parts = 4, const std::function<void(std::span<const std::uint8_t>, std::size_t)>& onPart = {},
                          bool* readInParts = nullptr);
    // Fails (kind read) when the file's size or modification time are not what they were when it
    // was opened: the file was changed in place while the run used it.
    void checkUnchanged() const;

private:
    std::size_t fill(std::uint8_t* data, std::size_t size, std::size_t done) const;
    std::vector<std::uint8_t> readRest() const;

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t modifiedNs_ = 0;
};

// Reads the file at `path` whole (an InputFile read once).
std::vector<std::uint8_t> readFileWhole(const std::string& path);
// The text of the regular file at `path` (UTF-8), as its bytes are; none when there is none or it
// cannot be opened. For small files of settings.
std::optional<std::string> readTextFile(const std::string& path);

// How an output replaces the file at its path.
struct WriteOptions {
    // The plugin the output is made for, named in failures; empty for other files.
    std::string input;
    // Flush the file to the disk before it is renamed, and the folder after. Without it the output
    // is complete and replaces the old file in one rename, but it reaches the disk when the system
    // writes its cache back: a power cut soon after may lose it.
    bool fsync = false;
};

// One changed stretch of an output made by copying its input.
struct ChangedRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A few bytes (up to four) to put at one offset of an output.
struct SmallWrite {
    std::uint64_t offset = 0;
    std::array<std::uint8_t, 4> bytes{};
    std::uint8_t length = 0;
};

// Writes `bytes` to `path` whole: into a temporary file in the same folder (created with its missing
// parents), then renamed over `path`. An earlier file at `path` stays as it was when anything fails,
// and no temporary file is left, not even on Ctrl-C, SIGTERM or SIGHUP. Temporary files that a killed
// run left in the folder are removed first (never those of a live run).
void writeFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes, const WriteOptions& options = {});

// The same for `content` with `edits` (sorted and apart) put in, written piece by piece rather than
// copied whole first; `source`, when given, must be unchanged before the output replaces `path`.
void writeEditedReplacing(const std::string& path, std::span<const std::uint8_t> content, std::span<const ByteEdit> edits,
                          const WriteOptions& options = {}, const InputFile* source = nullptr);

// The same for `content` that is `source`'s bytes with `changes` made (in ascending order): the
// temporary file is a copy of `source` made by the system (copy_file_range where there is one, a
// copy loop elsewhere) and only the changed ranges are written from `content`. Falls back to writing
// `content` whole when it is not exactly the size `source` was measured at.
void writeCopyReplacing(const std::string& path, const InputFile& source, std::span<const std::uint8_t> content,
                        std::span<const ChangedRange> changes, const WriteOptions& options = {});

// An output written piece by piece into a temporary file beside `path`, which replaces `path` on
// commit(). Until then, and whatever fails, `path` is as it was; the temporary file is removed when
// the object goes without a commit, and on Ctrl-C, SIGTERM and SIGHUP. Failures are PatchErrors of
// kind write.
class OutputFile {
public:
    OutputFile(std::string path, WriteOptions options);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Copies `length` bytes of the open file `fd` at `offset` to the same offset of the output, in
    // the kernel where the system can (copy_file_range), through a small buffer elsewhere.
    void copyAt(int fd, std::uint64_t offset, std::uint64_t length);
    // Sets aside room for the first `size` bytes, where the system can, so that a copy into the
    // file then writes faster. Never fails.
    void reserve(std::uint64_t size);
    // Puts each of `writes` (in ascending order of offset, within what the output already holds) in
    // place, by up to `threads` threads. Where the changes lie on most pages (a rewrite every few
    // hundred bytes), a system call for each would cost more than the copy: they are made through a
    // shared mapping of the output, a window of 1 MiB per thread at a time, so the memory this takes
    // stays bounded. Positioned writes where there is no mapping.
    void writeScattered(std::span<const SmallWrite> writes, std::size_t threads);
    void commit();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Reads `size` bytes at `offset` of the open file `fd` (fewer at its end); gives how many, or -1
// with errno set.
long long readAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset);

// Whether two paths name the same file (false when either does not exist).
bool sameFile(const std::string& a, const std::string& b);

// Removes from `folder` the temporary files of runs that no longer exist; returns how many.
int removeStaleTemporaryFiles(const std::string& folder);
