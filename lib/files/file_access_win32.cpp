#include "lib/files/file_access.h"

#include "lib/files/file_system.h"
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
namespace {

// The errno of a failed file call, as the C run time gives it.
int errnoFor(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DRIVE_LOCKED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EINVAL;
    }
}

} // namespace

// The file is shared for deletion: the console's handler removes it while the writer still holds it
// open (it goes when the process ends, which follows at once). A live run's file is then told from a
// killed run's by its process (mayBeLive), not by a refused deletion.
int openNew(const fs::path& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errnoFor(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        DeleteFileW(path.c_str());
    }
    return fd;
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
void forgetLargePages(std::vector<std::uint8_t>&)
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
bool mayBeLive(unsigned long pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() != ERROR_INVALID_PARAMETER; // the error for a process that does not exist
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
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

namespace {

// Runs on a thread that the system starts for the event, while the run goes on. It takes liveMutex
// and keeps it: no file can be registered or made after the removal. The process then ends with the
// code that Windows's own handler gives (STATUS_CONTROL_C_EXIT, for the close too; Wine's gives 0),
// at once and without running the other threads' destructors, as a signal ends it on Linux. While no
// file is live the event goes on to the handlers installed before.
BOOL WINAPI removeLiveFilesAndEnd(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    liveMutex.lock();
    bool removed = false;
    for (int i = 0; i < liveSlots; ++i)
        if (liveUsed[i].load()) {
            DeleteFileW(livePaths[i]);
            removed = true;
        }
    if (!removed) {
        liveMutex.unlock();
        return FALSE;
    }
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

bool handlerInstalled = false;

} // namespace

// Installed once and never removed: the system calls the handlers under a lock of its own, which
// SetConsoleCtrlHandler takes too, so removing it under liveMutex while it waits for liveMutex would
// leave both waiting. A process started with Ctrl-C ignored (in a new process group) still ignores
// it: the system calls no handler for it.
void installHandlers()
{
    if (handlerInstalled)
        return;
    SetConsoleCtrlHandler(removeLiveFilesAndEnd, TRUE);
    handlerInstalled = true;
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

void reserveBlocks(int, std::uint64_t) {}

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
