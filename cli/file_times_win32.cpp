#include "cli/file_times.h"
#include "lib/utils.h"

#include <windows.h>

namespace {

// FILETIME counts 100 ns from 1601-01-01; 11,644,473,600 s lie between that and 1970-01-01.
constexpr std::int64_t epochDifference = 116444736000000000;

std::int64_t nanoseconds(const FILETIME& time)
{
    const std::int64_t ticks = std::int64_t((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - epochDifference) * 100;
}

FILETIME fileTimeOf(std::int64_t ns)
{
    const std::uint64_t ticks = std::uint64_t(ns / 100 + epochDifference);
    return FILETIME{DWORD(ticks & 0xFFFFFFFF), DWORD(ticks >> 32)};
}

std::string systemMessage(DWORD code) { return "Windows error " + std::to_string(code); }

HANDLE openForTimes(const std::string& path, DWORD access)
{
    return CreateFileW(pathFromUtf8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

} // namespace

std::optional<FileTimes> readFileTimes(const std::string& path, std::string& problem)
{
    HANDLE file = openForTimes(path, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) {
        problem = systemMessage(GetLastError());
        return std::nullopt;
    }
    FILETIME accessed{}, modified{};
    const bool read = GetFileTime(file, nullptr, &accessed, &modified);
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!read) {
        problem = systemMessage(code);
        return std::nullopt;
    }
    return FileTimes{nanoseconds(modified), nanoseconds(accessed)};
}

bool setFileTimes(const std::string& path, const FileTimes& times, std::string& problem)
{
    HANDLE file = openForTimes(path, FILE_WRITE_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) {
        problem = systemMessage(GetLastError());
        return false;
    }
    const FILETIME accessed = fileTimeOf(times.accessedNs), modified = fileTimeOf(times.modifiedNs);
    const bool set = SetFileTime(file, nullptr, &accessed, &modified);
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!set)
        problem = systemMessage(code);
    return set;
}
