/*
 * Turns paths into folders and UTF-8 text, and spreads numbered parts of work over threads. The
 * folder split works on plain strings with the separator passed in, so either system's paths can
 * be handled on both.
 */
#include "lib/utils.h"

#include <exception>
#include <thread>
#include <vector>

std::string appFolderOf(const std::string& executablePath, char separator, bool keepRoot)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : executablePath) {
        if (c == separator) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    pieces.push_back(piece);
    // The last piece is the file name; a path without a separator leaves an empty folder.
    // "//opt//q/quillmend" keeps "opt" and "q" and gives "/opt/q".
    pieces.pop_back();
    std::string folder = keepRoot && !executablePath.empty() && executablePath[0] == separator ? std::string(1, separator) : "";
    bool first = true;
    for (const auto& p : pieces) {
        if (p.empty())
            continue;
        if (!first)
            folder += separator;
        folder += p;
        first = false;
    }
    return folder;
}

std::filesystem::path pathFromUtf8(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8FromPath(const std::filesystem::path& path)
{
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

void inParallel(std::size_t count, const std::function<void(std::size_t)>& work)
{
    // Each part writes only its own slot, so no lock is needed. Part 0 runs unconditionally, so
    // `count` must be at least 1.
    std::vector<std::exception_ptr> failures(count);
    auto guarded = [&](std::size_t k) {
        try {
            work(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> left;
    for (std::size_t k = 1; k < count; ++k) {
        try {
            threads.emplace_back(guarded, k);
        } catch (...) {
            left.push_back(k);
        }
    }
    guarded(0);
    for (std::size_t k : left)
        guarded(k);
    // Joining comes before any rethrow: destroying a joinable thread ends the program. The lowest
    // part number wins, not the earliest throw.
    for (auto& thread : threads)
        thread.join();
    for (auto& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}
