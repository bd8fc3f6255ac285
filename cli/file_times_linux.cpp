#include "cli/file_times.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::int64_t nanoseconds(const timespec& time) { return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec; }

timespec timespecOf(std::int64_t ns)
{
    timespec time{};
    time.tv_sec = time_t(ns / 1000000000);
    time.tv_nsec = long(ns % 1000000000);
    if (time.tv_nsec < 0) {
        time.tv_nsec += 1000000000;
        --time.tv_sec;
    }
    return time;
}

} // namespace

std::optional<FileTimes> readFileTimes(const std::string& path, std::string& problem)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    return FileTimes{nanoseconds(status.st_mtim), nanoseconds(status.st_atim)};
}

bool setFileTimes(const std::string& path, const FileTimes& times, std::string& problem)
{
    const timespec both[2] = {timespecOf(times.accessedNs), timespecOf(times.modifiedNs)};
    if (::utimensat(AT_FDCWD, path.c_str(), both, 0) == 0)
        return true;
    problem = std::strerror(errno);
    return false;
}
