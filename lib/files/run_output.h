#pragma once

#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class BackgroundCopy;

// The output of a byte-level run that reads its plugin through a window: a temporary file beside
// the output, filled by a copy of the plugin made in the kernel on a thread of its own while the run
// scans and walks; the rewrites are put in as the walk's stretches are passed by the copy or at the
// end, and the file replaces the output on complete(). A failure to make or write it is kept and
// thrown by complete(), so that a plugin or a database that fails the run first is what it says.
class RunOutput {
public:
    RunOutput(std::string path, WriteOptions options);
    ~RunOutput();
    RunOutput(const RunOutput&) = delete;
    RunOutput& operator=(const RunOutput&) = delete;

    // Makes the output's missing folders and its temporary file, and starts copying the `size` bytes
    // of the descriptor `input` into it (at the end instead, when no thread can be had).
    void begin(int input, std::uint64_t size);
    // Puts `writes` in, from any thread, once the copy has passed `end`: false when it cannot (no
    // copy runs, or it ended short). Throws PatchError when they cannot be written.
    bool writeWhenCopied(std::span<const SmallWrite> writes, std::uint64_t end);
    // Keeps `failure` to throw at the end, unless one is kept already.
    void fail(PatchFailure failure);
    // Waits until the copy is complete: its failure, if any.
    std::optional<PatchFailure> waitForCopy();
    // Copies the plugin now if no copy ran, puts `writes` (in ascending order) in by up to `threads`
    // threads and renames the file over the output. Throws the first failure kept, or PatchError.
    void complete(int input, std::uint64_t size, std::span<const SmallWrite> writes, std::size_t threads);
    // Removes the temporary file and the folders begin() made (while they are empty).
    void takeBack();

private:
    bool openFile();

    std::string path_;
    WriteOptions options_;
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<BackgroundCopy> copy_; // after the file: it ends first
    std::vector<std::filesystem::path> madeFolders_;
    std::optional<PatchFailure> failure_;
};
