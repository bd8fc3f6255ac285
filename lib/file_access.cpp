/*
 * Reads a whole file into a byte vector, and writes one by filling a temporary neighbour and
 * moving it over the target. The two public functions hold the loops and the messages, while small
 * helpers, written once for Windows and once for POSIX, make the system calls and report failure
 * through errno or an error_code. Reading opens, checks the kind of file, reserves memory and then
 * reads to the end. Writing must close the temporary file before the move, and a counter shared by
 * all calls keeps the temporary names apart.
 */
#include "lib/file_access.h"

#include "lib/patch.h"
#include "lib/utils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failRead(const std::string& path, const std::string& reason)
{
    throw PatchError(PatchErrorKind::read, "cannot read file " + path + ": " + reason);
}

[[noreturn]] void failWrite(const std::string& path, const std::string& reason)
{
    throw PatchError(PatchErrorKind::write, "cannot write file " + path + ": " + reason);
}

std::string systemReason(int error)
{
    return std::generic_category().message(error);
}

#if defined(_WIN32)
int openForReading(const std::string& path)
{
    // Binary mode keeps the bytes as they are: in text mode the runtime would turn CR LF into LF
    // and take a Ctrl-Z as the end.
    return _wopen(pathFromUtf8(path).c_str(), _O_RDONLY | _O_BINARY);
}
// The exclusive flag makes an existing name fail with EEXIST instead of opening that file;
// writeFileReplacing relies on this to try the next name.
int openNew(const fs::path& path)
{
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long long readSome(int fd, std::uint8_t* data, std::size_t size)
{
    // _read returns an int, so one call is held to 1 GiB (1u << 30), which fits; a larger buffer
    // takes several turns of the caller's loop.
    return _read(fd, data, unsigned(std::min<std::size_t>(size, 1u << 30)));
}
long long writeSome(int fd, const std::uint8_t* data, std::size_t size)
{
    return _write(fd, data, unsigned(std::min<std::size_t>(size, 1u << 30)));
}
int closeFile(int fd)
{
    return _close(fd);
}
bool regularFileSize(int fd, std::uint64_t& size, bool& isFolder, bool& isRegular)
{
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0)
        return false;
    isFolder = (info.st_mode & _S_IFDIR) != 0;
    isRegular = (info.st_mode & _S_IFMT) == _S_IFREG;
    size = std::uint64_t(info.st_size);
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
    // Without MOVEFILE_REPLACE_EXISTING the move would fail on a target that exists. GetLastError
    // gives a Windows code, not an errno value, hence system_category.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = std::error_code(int(GetLastError()), std::system_category());
}
#else
int openForReading(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer forever; a regular file reads the same.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}
int openNew(const fs::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}
long long readSome(int fd, std::uint8_t* data, std::size_t size)
{
    return ::read(fd, data, std::min<std::size_t>(size, 1u << 30));
}
long long writeSome(int fd, const std::uint8_t* data, std::size_t size)
{
    return ::write(fd, data, std::min<std::size_t>(size, 1u << 30));
}
int closeFile(int fd)
{
    return ::close(fd);
}
bool regularFileSize(int fd, std::uint64_t& size, bool& isFolder, bool& isRegular)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return false;
    isFolder = S_ISDIR(info.st_mode);
    isRegular = S_ISREG(info.st_mode);
    size = std::uint64_t(info.st_size);
    return true;
}
void readBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
// A large buffer is first touched a page at a time, by the zero fill and then by the read: on a
// 100 MiB file that is some 25,000 page faults, more than the read itself costs. Where the system
// gives large pages on request, the untouched buffer asks for them.
void preferLargePages(std::vector<std::uint8_t>& bytes)
{
    constexpr std::uintptr_t largePage = 2u << 20;
    // Rounds begin up and end down to 2 MiB, which leaves the whole large pages within the buffer.
    // A buffer of 0x500000 bytes at 0x300000 gives 0x400000 to 0x800000, two large pages; one
    // without a whole large page is skipped by the test below.
    auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + largePage - 1) & ~(largePage - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.capacity()) & ~(largePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // a hint: failure changes nothing
}
void replaceFile(const fs::path& from, const fs::path& to, std::error_code& error)
{
    if (std::rename(from.c_str(), to.c_str()) != 0)
        error = std::error_code(errno, std::generic_category());
}
#endif

struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            closeFile(fd);
    }
};

} // namespace

std::vector<std::uint8_t> readFileWhole(const std::string& path)
{
    int fd = openForReading(path);
    if (fd < 0)
        failRead(path, systemReason(errno));
    FileCloser closer{fd};
    std::uint64_t expected = 0;
    bool isFolder = false;
    bool isRegular = false;
    if (!regularFileSize(fd, expected, isFolder, isRegular))
        failRead(path, systemReason(errno));
    if (isFolder)
        failRead(path, "it is a folder");
    // A FIFO, socket or device has no end that can be relied on (/dev/zero never ends).
    if (!isRegular)
        failRead(path, "it is not a regular file");
    readBlocking(fd);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.reserve(std::size_t(expected));
        // Has to stand between reserve and resize: reserve obtains the memory, and resize writes
        // zeros to it, which would already bring in small pages.
        preferLargePages(bytes);
        bytes.resize(std::size_t(expected));
    } catch (const std::bad_alloc&) {
        failRead(path, "the file (" + std::to_string(expected) + " bytes) does not fit in memory");
    } catch (const std::length_error&) {
        failRead(path, "the file (" + std::to_string(expected) + " bytes) does not fit in memory");
    }
    // Counts the bytes of the vector that hold file content. If a file measured at 100 bytes has
    // grown to 150, reads fill the 100, the probe adds 50 and the next probe gets 0 and ends the
    // loop. If it shrank to 60, a read gets 0 at done = 60 and the vector is cut there.
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // The file may have grown since it was measured: read on until its end.
            std::uint8_t probe[65536];
            long long got = readSome(fd, probe, sizeof probe);
            if (got < 0)
                failRead(path, systemReason(errno));
            if (got == 0)
                break;
            try {
                bytes.insert(bytes.end(), probe, probe + got);
            } catch (const std::bad_alloc&) {
                failRead(path, "the file does not fit in memory");
            }
            done = bytes.size();
            continue;
        }
        long long got = readSome(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            failRead(path, systemReason(errno));
        }
        if (got == 0) {
            bytes.resize(done); // the file shrank while it was read
            break;
        }
        done += std::size_t(got);
    }
    return bytes;
}

void writeFileReplacing(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // Atomic, so that threads writing at the same time get different numbers.
    static std::atomic<unsigned> counter{0};
    fs::path target = pathFromUtf8(path);
    fs::path folder = target.parent_path();
    std::error_code error;
    if (!folder.empty()) {
        fs::create_directories(folder, error);
        if (error)
            failWrite(path, "cannot create folder " + utf8FromPath(folder) + ": " + error.message());
    }
    if (std::error_code ignored; fs::is_directory(target, ignored))
        failWrite(path, "a folder of that name exists");

    fs::path temporary;
    int fd = -1;
    // A name already taken fails with EEXIST and the next number is tried. For the target
    // out/a.esp in process 4711 the first name is out/a.esp.tmp-4711-0.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = target;
        temporary += pathFromUtf8(".tmp-" + std::to_string(
#if defined(_WIN32)
                                                GetCurrentProcessId()
#else
                                                ::getpid()
#endif
                                                ) +
                                  "-" + std::to_string(counter++));
        fd = openNew(temporary);
        if (fd < 0 && errno != EEXIST)
            failWrite(path, systemReason(errno));
    }
    if (fd < 0)
        failWrite(path, "cannot create a temporary file");

    // Leaves by the throw in failWrite, so nothing after a call to it runs. The file must be
    // closed first, as Windows refuses to remove one that is open this way.
    auto discard = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        failWrite(path, reason);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        long long put = writeSome(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // errno is saved before closeFile can overwrite it. A write that takes 0 bytes sets no
            // errno and could repeat forever, so it counts as a full disk.
            int reason = put < 0 ? errno : ENOSPC;
            closeFile(fd);
            discard(systemReason(reason));
        }
        done += std::size_t(put);
    }
    // Closing can report a write error that the system held back, so the target is replaced only
    // after it succeeds.
    if (closeFile(fd) != 0)
        discard(systemReason(errno));
    std::error_code renameError;
    replaceFile(temporary, target, renameError);
    if (renameError)
        discard(renameError.message());
}
