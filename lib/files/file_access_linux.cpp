#include "lib/files/file_access.h"

#include "lib/files/file_system.h"
#include "lib/utils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

int openForReading(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer forever; a regular file reads the same.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}
int openNew(const fs::path& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}
long long readSome(int fd, std::uint8_t* data, std::size_t size)
{
    return ::read(fd, data, std::min<std::size_t>(size, 1u << 30));
}
long long writeSome(int fd, const std::uint8_t* data, std::size_t size)
{
    return ::write(fd, data, std::min<std::size_t>(size, 1u << 30));
}
bool seekTo(int fd, std::uint64_t offset)
{
    return ::lseek(fd, off_t(offset), SEEK_SET) >= 0;
}
int closeFile(int fd)
{
    return ::close(fd);
}
int flushFile(int fd)
{
    return ::fsync(fd);
}
bool describe(int fd, std::uint64_t& size, std::int64_t& modifiedNs, bool& isFolder, bool& isRegular)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return false;
    isFolder = S_ISDIR(info.st_mode);
    isRegular = S_ISREG(info.st_mode);
    size = std::uint64_t(info.st_size);
    modifiedNs = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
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
namespace {
// The large pages wholly inside a buffer's room, when there are any.
void adviseLargePages(std::vector<std::uint8_t>& bytes, int advice)
{
    constexpr std::uintptr_t largePage = 2u << 20;
    auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + largePage - 1) & ~(largePage - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.capacity()) & ~(largePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, advice); // a hint: failure changes nothing
}
} // namespace
void preferLargePages(std::vector<std::uint8_t>& bytes)
{
    adviseLargePages(bytes, MADV_HUGEPAGE);
}
void forgetLargePages(std::vector<std::uint8_t>& bytes)
{
    adviseLargePages(bytes, MADV_NOHUGEPAGE);
}
void replaceFile(const fs::path& from, const fs::path& to, std::error_code& error)
{
    if (std::rename(from.c_str(), to.c_str()) != 0)
        error = std::error_code(errno, std::generic_category());
}
// After a rename, the folder's entry reaches the disk only when the folder itself is flushed.
void flushFolder(const fs::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
unsigned long currentProcess()
{
    return static_cast<unsigned long>(::getpid());
}
bool mayBeLive(unsigned long pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::size_t partsToRead(std::uint64_t size, std::size_t wanted)
{
    constexpr std::uint64_t smallest = 8u << 20;
    return std::size_t(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, size / smallest)));
}

std::size_t readInParts(int fd, std::uint8_t* data, std::size_t size, std::size_t parts, const std::function<void(std::size_t)>& onPart)
{
    parts = partsToRead(size, parts);
    if (parts < 2)
        return 0;
    std::vector<int> failed(parts, 0);
    auto readPart = [&](std::size_t k) {
        std::size_t at = size * k / parts;
        const std::size_t end = size * (k + 1) / parts;
        while (at < end) {
            ssize_t got = ::pread(fd, data + at, std::min<std::size_t>(end - at, 1u << 30), off_t(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                failed[k] = got < 0 ? errno : -1;
                return;
            }
            at += std::size_t(got);
        }
        if (onPart)
            onPart(k);
    };
    inParallel(parts, readPart);
    for (int error : failed)
        if (error != 0)
            return 0;
    return size;
}

namespace {

constexpr int cleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];

void removeLiveFilesAndRaise(int signal)
{
    for (int i = 0; i < liveSlots; ++i)
        if (liveUsed[i].load())
            ::unlink(livePaths[i]);
    for (int i = 0; i < 3; ++i)
        if (cleanedSignals[i] == signal)
            ::sigaction(signal, &previousActions[i], nullptr);
    ::raise(signal);
}

} // namespace

void installHandlers()
{
    for (int i = 0; i < 3; ++i) {
        struct sigaction action {};
        action.sa_handler = removeLiveFilesAndRaise;
        sigemptyset(&action.sa_mask);
        ::sigaction(cleanedSignals[i], nullptr, &previousActions[i]);
        // A signal that the process ignores (started under nohup) stays ignored.
        if (previousActions[i].sa_handler != SIG_IGN)
            ::sigaction(cleanedSignals[i], &action, nullptr);
    }
}

void restoreHandlers()
{
    for (int i = 0; i < 3; ++i)
        if (previousActions[i].sa_handler != SIG_IGN)
            ::sigaction(cleanedSignals[i], &previousActions[i], nullptr);
}

int writeInParts(int fd, const std::uint8_t* bytes, std::size_t size)
{
    constexpr std::size_t part = 16u << 20;
    const std::size_t parts = std::min<std::size_t>(size / part, 4);
    if (parts >= 2) {
        std::vector<int> failed(parts, 0);
        inParallel(parts, [&](std::size_t k) {
            std::size_t at = size * k / parts;
            const std::size_t end = size * (k + 1) / parts;
            while (at < end) {
                ssize_t put = ::pwrite(fd, bytes + at, std::min<std::size_t>(end - at, 1u << 30), off_t(at));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    failed[k] = put < 0 ? errno : ENOSPC;
                    return;
                }
                at += std::size_t(put);
            }
        });
        for (int error : failed)
            if (error != 0)
                return error;
        return 0;
    }
    return writeAll(fd, bytes, size);
}

int copyInKernel(int from, int to, std::uint64_t size, std::uint64_t& done)
{
    loff_t in = 0;
    while (done < size) {
        ssize_t copied = ::copy_file_range(from, &in, to, nullptr, std::size_t(std::min<std::uint64_t>(size - done, 1u << 30)), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF))
            break; // no copy in the kernel between these files: copied below instead
        if (copied < 0)
            return errno;
        if (copied == 0)
            return EIO; // the input ended before its measured size
        done += std::uint64_t(copied);
    }
    return 0;
}

int writeAtOffset(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    int failed = 0;
    // Positioned writes: pieces may be written from more than one thread.
    for (std::size_t done = 0; done < bytes.size() && !failed;) {
        ssize_t put = ::pwrite(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1u << 30),
                               off_t(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            failed = put < 0 ? errno : ENOSPC;
        else
            done += std::size_t(put);
    }
    return failed;
}

int copyRangeInKernel(int fd, int out, std::uint64_t offset, std::uint64_t length, std::uint64_t& done)
{
    while (done < length) {
        loff_t in = loff_t(offset + done);
        loff_t at = loff_t(offset + done);
        ssize_t copied = ::copy_file_range(fd, &in, out, &at, std::size_t(std::min<std::uint64_t>(length - done, 1u << 30)), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF))
            break;
        if (copied < 0)
            return errno;
        if (copied == 0)
            return -1;
        done += std::uint64_t(copied);
    }
    return 0;
}

// A file that is written without its blocks set aside has each one found as its page is written
// (ext4's delayed allocation): a copy of 100 MiB into a file given its blocks first took a quarter
// less time, and its rename over an earlier output no longer waits for the blocks to be allocated.
void reserveBlocks(int fd, std::uint64_t size)
{
    if (size > 0)
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)); // a hint: failure changes nothing
}

void writeScatteredTo(int fd, std::span<const SmallWrite> writes, std::size_t threads, const std::function<void(const SmallWrite&)>& one)
{
    const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    constexpr std::uint64_t window = 1u << 20;
    // Each thread takes a share of the writes, in order, and maps the pages of a window of them at a time.
    const std::size_t shares = std::max<std::size_t>(1, std::min<std::size_t>(threads, writes.size() / 4096));
    inParallel(shares, [&](std::size_t k) {
        std::size_t i = writes.size() * k / shares;
        const std::size_t end = writes.size() * (k + 1) / shares;
        while (i < end) {
            const std::uint64_t base = writes[i].offset / page * page;
            std::size_t last = i;
            while (last + 1 < end && writes[last + 1].offset + writes[last + 1].length <= base + window)
                ++last;
            const std::uint64_t length = writes[last].offset + writes[last].length - base;
            void* mapped = ::mmap(nullptr, std::size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(base));
            if (mapped == MAP_FAILED) {
                for (; i <= last; ++i)
                    one(writes[i]);
                continue;
            }
            auto* bytes = static_cast<std::uint8_t*>(mapped);
            for (; i <= last; ++i)
                std::memcpy(bytes + (writes[i].offset - base), writes[i].bytes.data(), writes[i].length);
            ::munmap(mapped, std::size_t(length));
        }
    });
}

long long readSomeAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    return ::pread(fd, data, std::min<std::size_t>(size, 1u << 30), off_t(offset));
}

std::optional<std::uint64_t> memoryLeftForProcess()
{
    return memoryLeft();
}

bool windowedRunsAvailable()
{
    return true;
}
