#pragma once

#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

// Copies the whole plugin into the output in the kernel, on a thread of its own, while the run
// scans and walks it: piece by piece, so that a run that ends early stops it soon.
class BackgroundCopy {
public:
    // Starts the copy of `size` bytes of the descriptor `input`; throws std::system_error when no
    // thread can be had.
    BackgroundCopy(OutputFile& output, int input, std::uint64_t size);
    // Stops the copy at the end of its piece and waits for it.
    ~BackgroundCopy();
    BackgroundCopy(const BackgroundCopy&) = delete;
    BackgroundCopy& operator=(const BackgroundCopy&) = delete;

    // Once the copy is complete: its failure, if any.
    std::optional<PatchFailure> wait();
    // Waits until the first `end` bytes are copied: true then, false when the copy ended short of
    // them (it failed or was stopped). Any thread may wait.
    bool waitFor(std::uint64_t end);

private:
    void run();

    OutputFile& output_;
    int input_;
    std::uint64_t size_;
    std::atomic<bool> stop_{false};
    std::optional<PatchFailure> failure_;
    std::mutex mutex_;
    std::condition_variable copied_;
    std::uint64_t done_ = 0; // bytes copied so far, under mutex_
    bool ended_ = false;
    std::thread thread_;
};
