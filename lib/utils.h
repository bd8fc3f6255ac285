#pragma once

#include <filesystem>
#include <string>

// The folder of the running executable, links resolved, without a trailing separator. On Windows
// the path is split at backslashes and joined with single backslashes (C:\Tools\Quillmend); on Linux
// it is split at "/" and joined with "/", keeping the root (/opt/quillmend).
std::string getAppPath();

// The folder separator the application's own paths are built with: "\" on Windows, "/" elsewhere.
inline constexpr char pathSeparator = char(std::filesystem::path::preferred_separator);

// The folder part of an executable path as getAppPath builds it: split at `separator`, drop the
// last piece, skip empty pieces, join with `separator`; on Linux a leading root is kept.
std::string appFolderOf(const std::string& executablePath, char separator, bool keepRoot);

// A file-system path from UTF-8 text (on Windows the text is widened, never read in the ANSI code page).
std::filesystem::path pathFromUtf8(const std::string& utf8);
// UTF-8 text of a file-system path.
std::string utf8FromPath(const std::filesystem::path& path);

#include <cstddef>
#include <functional>

// Makes the calling thread's part of the allocator hold `bytes` at once, where the allocator grows a
// thread's heap a page at a time otherwise (glibc, when the process has raised its mmap threshold
// above `bytes`): each growth is a system call that stalls the page faults of every other thread.
// The memory is given back at once; only its address space stays ready. Nothing elsewhere.
void prepareThreadHeap(std::size_t bytes);

// Gives the system back the pages the allocator holds free (glibc keeps them otherwise, and the
// process's resident memory with them), after work that freed much. Nothing elsewhere.
void releaseFreeMemory();

// Runs work(0) ... work(count - 1) at once, each on its own thread (work(0) on the calling one), and
// returns when all have ended. A part whose thread cannot be started runs on the calling thread.
// The first exception a part throws is thrown again once every part has ended.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& work);
