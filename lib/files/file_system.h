#pragma once

#include "lib/files/file_access.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

// The system's side of file access, one file per system (file_access_linux.cpp, file_access_win32.cpp)
// under the portable file_access.cpp. Descriptors are the C run time's; a call fails as the system
// call does (-1, or false, with errno set) unless it says otherwise.

int openForReading(const std::string& path);
// Creates `path`, which must not exist, for reading and writing.
int openNew(const std::filesystem::path& path);
long long readSome(int fd, std::uint8_t* data, std::size_t size);
long long writeSome(int fd, const std::uint8_t* data, std::size_t size);
bool seekTo(int fd, std::uint64_t offset);
int closeFile(int fd);
int flushFile(int fd);
bool describe(int fd, std::uint64_t& size, std::int64_t& modifiedNs, bool& isFolder, bool& isRegular);
// Makes reads of a descriptor opened without waiting (a FIFO's open) wait again.
void readBlocking(int fd);
// A hint for a buffer that is reserved and not yet touched.
void preferLargePages(std::vector<std::uint8_t>& bytes);
// Undoes that hint before the buffer is let go.
void forgetLargePages(std::vector<std::uint8_t>& bytes);
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);
void flushFolder(const std::filesystem::path& folder);
unsigned long currentProcess();
// Whether the process `pid` may still be running.
bool mayBeLive(unsigned long pid);

// Reads `bytes` (the file's measured size) from the start of the file in parts, by a few threads at
// once: a large file is read at the speed of the memory, not of one core. Gives how much was read;
// 0 (and nothing read) when the file is small, the system has no positioned reads, or any part came
// back short (the file shrank: it is then read again in one pass).
std::size_t readInParts(int fd, std::uint8_t* data, std::size_t size, std::size_t parts = 4,
                        const std::function<void(std::size_t)>& onPart = {});
// Writes all of `bytes` at the descriptor's position; gives the errno of a failure, or 0. (Portable.)
int writeAll(int fd, const std::uint8_t* bytes, std::size_t size);
// Writes all of `bytes` from the start of the file, in a few parts at once when it is large. Gives the
// errno of a failure, or 0.
int writeInParts(int fd, const std::uint8_t* bytes, std::size_t size);
// Copies the first `size` bytes of `from` to `to`'s position in the kernel, as far as the system can;
// `done` tells how far. Gives the errno of a failure (EIO: `from` ended early), or 0.
int copyInKernel(int from, int to, std::uint64_t size, std::uint64_t& done);
// Writes all of `bytes` at `offset`; gives the errno of a failure, or 0.
int writeAtOffset(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// Copies [offset, offset + length) of `fd` to the same place of `out` in the kernel, as far as the
// system can; `done` tells how far. Gives the errno of a failure, -1 when `fd` ended early, or 0.
int copyRangeInKernel(int fd, int out, std::uint64_t offset, std::uint64_t length, std::uint64_t& done);
// Sets aside the blocks of the first `size` bytes of `fd` without changing its size, where the
// system can: a hint, whose failure changes nothing (the writes then find their blocks as before).
void reserveBlocks(int fd, std::uint64_t size);
// Puts each of `writes` into the file, through shared mappings where the system has them, else by
// `one` for each.
void writeScatteredTo(int fd, std::span<const SmallWrite> writes, std::size_t threads,
                      const std::function<void(const SmallWrite&)>& one);
// One positioned read, as the system gives it.
long long readSomeAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset);
// memoryLeft() where the system limits a process's memory that way; nothing elsewhere.
std::optional<std::uint64_t> memoryLeftForProcess();

// The paths of the temporary files being written, in the system's own characters (wide on Windows,
// for DeleteFileW), kept where a handler can read them without allocating (file_access.cpp), and the
// handlers that remove them while any is live: on SIGINT, SIGTERM and SIGHUP, and on Windows on the
// console's Ctrl-C, Ctrl-Break and close. A slot changes, and a registered file is created, only under
// liveMutex; a signal handler cannot take it, but the Windows handler runs on a thread of its own and
// does. installHandlers() is called, under liveMutex, when the first file becomes live, and
// restoreHandlers() when the last one goes.
constexpr int liveSlots = 8;
constexpr std::size_t slotLength = 4096;
extern std::mutex liveMutex;
extern std::filesystem::path::value_type livePaths[liveSlots][slotLength];
extern std::atomic<bool> liveUsed[liveSlots];
void installHandlers();
void restoreHandlers();
