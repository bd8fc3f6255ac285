#include "lib/patcher/file_access.h"

#include "lib/patcher/file_system.h"
#include "lib/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace fs = std::filesystem;

int openForReading(const std::string& path)
{
    return _wopen(pathFromUtf8(path).c_str(), _O_RDONLY | _O_BINARY);
}
int openNew(const fs::path& path)
{
    return _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long long readSome(int fd, std::uint8_t* data, std::size_t size)
{
    return _read(fd, data, unsigned(std::min<std::size_t>(size, 1u << 30)));
}
long long writeSome(int fd, const std::uint8_t* data, std::size_t size)
{
    return _write(fd, data, unsigned(std::min<std::size_t>(size, 1u << 30)));
}
bool seekTo(int fd, std::uint64_t offset)
{
    return _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) >= 0;
}
int closeFile(int fd)
{
    return _close(fd);
}
int flushFile(int fd)
{
    return _commit(fd);
}
bool describe(int fd, std::uint64_t& size, std::int64_t& modifiedNs, bool& isFolder, bool& isRegular)
{
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0)
        return false;
    isFolder = (info.st_mode & _S_IFDIR) != 0;
    isRegular = (info.st_mode & _S_IFMT) == _S_IFREG;
    size = std::uint64_t(info.st_size);
    modifiedNs = std::int64_t(info.st_mtime) * 1000000000;
    // The stat gives whole seconds; the handle gives the time in 100 ns steps, so that a change
    // within the second the file was opened in is seen too.
    FILETIME written;
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle != INVALID_HANDLE_VALUE && GetFileTime(handle, nullptr, nullptr, &written))
        modifiedNs = std::int64_t((std::uint64_t(written.dwHighDateTime) << 32 | written.dwLowDateTime) * 100);
    return true;
}
void readBlocking(int)
{
}
void preferLargePages(std::vector<std::uint8_t>&)
{
}
void replaceFile(const fs::path& from, const fs::path& to, std::error_code& error)
{
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = std::error_code(int(GetLastError()), std::system_category());
}
// MoveFileEx with MOVEFILE_WRITE_THROUGH returns once the rename is on the disk.
void flushFolder(const fs::path&)
{
}
unsigned long currentProcess()
{
    return GetCurrentProcessId();
}
// A live run holds its temporary file open without sharing its deletion, so removing it fails.
bool mayBeLive(unsigned long)
{
    return false;
}

std::size_t partsToRead(std::uint64_t size, std::size_t wanted)
{
    (void)size;
    (void)wanted;
    return 1;
}

std::size_t readInParts(int fd, std::uint8_t* data, std::size_t size, std::size_t parts, const std::function<void(std::size_t)>& onPart)
{
    (void)fd;
    (void)data;
    (void)size;
    (void)parts;
    (void)onPart;
    return 0;
}

// Nothing to install: a live run holds its temporary file open, and a later run removes what a killed
// one left.
void installHandlers()
{
}

void restoreHandlers()
{
}

int writeInParts(int fd, const std::uint8_t* bytes, std::size_t size)
{
    return writeAll(fd, bytes, size);
}

int copyInKernel(int, int, std::uint64_t, std::uint64_t&)
{
    return 0;
}

int writeAtOffset(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    int failed = 0;
    if (!seekTo(fd, offset))
        failed = errno;
    else
        failed = writeAll(fd, bytes.data(), bytes.size());
    return failed;
}

int copyRangeInKernel(int, int, std::uint64_t, std::uint64_t, std::uint64_t&)
{
    return 0;
}

void writeScatteredTo(int fd, std::span<const SmallWrite> writes, std::size_t threads, const std::function<void(const SmallWrite&)>& one)
{
    (void)fd;
    (void)threads;
    for (const SmallWrite& write : writes)
        one(write);
}

long long readSomeAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    if (!seekTo(fd, offset))
        return -1;
    return readSome(fd, data, size);
}

std::optional<std::uint64_t> memoryLeftForProcess()
{
    return std::nullopt;
}

bool windowedRunsAvailable()
{
    return false;
}
