#include "lib/files/background_copy.h"

#include <algorithm>

BackgroundCopy::BackgroundCopy(OutputFile& output, int input, std::uint64_t size) : output_(output), input_(input), size_(size)
{
    thread_ = std::thread([this] { run(); });
}

BackgroundCopy::~BackgroundCopy()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::optional<PatchFailure> BackgroundCopy::wait()
{
    if (thread_.joinable())
        thread_.join();
    return failure_;
}

bool BackgroundCopy::waitFor(std::uint64_t end)
{
    std::unique_lock lock(mutex_);
    copied_.wait(lock, [&] { return done_ >= end || ended_; });
    return done_ >= end;
}

void BackgroundCopy::run()
{
    constexpr std::uint64_t piece = 8u << 20; // a run that fails waits for no more than one
    output_.reserve(size_);
    try {
        for (std::uint64_t at = 0; at < size_ && !stop_; at += piece) {
            output_.copyAt(input_, at, std::min(piece, size_ - at));
            std::lock_guard lock(mutex_);
            done_ = std::min(at + piece, size_);
            copied_.notify_all();
        }
    } catch (const PatchError& error) {
        failure_ = error.failure();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    copied_.notify_all();
}
