#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

// How many threads the spread parts of a run take: the machine's cores, at most 8.
inline std::size_t workerThreads()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Runs `work(i, worker)` for each i below `count` on up to `threads` threads, the caller's among
// them; `worker` (below `threads`) names the thread, for what each thread keeps to itself. The
// exception of the lowest i that threw is thrown again once every thread has ended, so that a
// failure does not depend on the threads' timing.
template <typename Work>
void forEachInParallel(std::size_t count, std::size_t threads, Work&& work)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors(count);
    auto run = [&](std::size_t worker) {
        for (std::size_t i; (i = next++) < count;) {
            try {
                work(i, worker);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(count, threads); ++t)
        helpers.emplace_back(run, t);
    run(0);
    for (auto& helper : helpers)
        helper.join();
    for (const auto& error : errors)
        if (error)
            std::rethrow_exception(error);
}
