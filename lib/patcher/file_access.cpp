#include "lib/patcher/file_access.h"

#include "lib/patcher/patch_error.h"
#include "lib/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <thread>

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

std::string systemReason(int error)
{
    return std::generic_category().message(error);
}

#if defined(_WIN32)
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
#else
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
void preferLargePages(std::vector<std::uint8_t>& bytes)
{
    constexpr std::uintptr_t largePage = 2u << 20;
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
#endif

} // namespace

std::size_t partsToRead(std::uint64_t size, std::size_t wanted)
{
#if defined(_WIN32)
    (void)size;
    (void)wanted;
    return 1;
#else
    constexpr std::uint64_t smallest = 8u << 20;
    return std::size_t(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, size / smallest)));
#endif
}

namespace {

// Reads `bytes` (the file's measured size) from the start of the file in parts, by a few threads at
// once: a large file is read at the speed of the memory, not of one core. Gives how much was read;
// 0 (and nothing read) when the file is small, the system has no positioned reads, or any part came
// back short (the file shrank: it is then read again in one pass).
std::size_t readInParts(int fd, std::uint8_t* data, std::size_t size, std::size_t parts = 4,
                        const std::function<void(std::size_t)>& onPart = {})
{
#if defined(_WIN32)
    (void)fd;
    (void)data;
    (void)size;
    (void)parts;
    (void)onPart;
    return 0;
#else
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
#endif
}

struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            closeFile(fd);
    }
};

// --- Temporary files removed on a signal ---------------------------------------------------------
// The paths of the temporary files being written, kept where a signal handler can read them without
// allocating. On SIGINT, SIGTERM or SIGHUP the handler removes them and ends the process as the
// signal would have (the previous disposition is restored and the signal raised again).

constexpr int liveSlots = 8;
constexpr std::size_t slotLength = 4096;
char livePaths[liveSlots][slotLength];
std::atomic<bool> liveUsed[liveSlots];
std::mutex liveMutex;

#if !defined(_WIN32)
constexpr int cleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];
int liveCount = 0;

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
#endif

// Registers a temporary file for removal on a signal while it exists. The path is registered before
// the file is created, so that no signal finds the file there and its path not yet known.
class LiveTemporary {
public:
    LiveTemporary() = default;
    ~LiveTemporary()
    {
        if (slot_ < 0)
            return;
        std::lock_guard lock(liveMutex);
        liveUsed[slot_].store(false);
#if !defined(_WIN32)
        if (--liveCount == 0)
            restoreHandlers();
#endif
    }
    LiveTemporary(const LiveTemporary&) = delete;
    LiveTemporary& operator=(const LiveTemporary&) = delete;

    void watch(const fs::path& path)
    {
        std::string text = utf8FromPath(path);
        std::lock_guard lock(liveMutex);
        if (slot_ < 0) {
            for (int i = 0; i < liveSlots && slot_ < 0; ++i)
                if (!liveUsed[i].load())
                    slot_ = i;
            if (slot_ < 0)
                return; // no slot left: a later run removes the file if this one is killed
#if !defined(_WIN32)
            if (liveCount++ == 0)
                installHandlers();
#endif
        }
        // The slot is out of use while its text changes.
        liveUsed[slot_].store(false);
        if (text.size() >= slotLength)
            return; // too long to keep: a later run removes it if this one is killed
        std::memcpy(livePaths[slot_], text.c_str(), text.size() + 1);
        liveUsed[slot_].store(true);
    }

private:
    int slot_ = -1;
};

constexpr std::string_view temporaryMark = ".tmp-";

// The process that made a temporary file "NAME.tmp-PID-N", or 0 when the name is not one.
unsigned long ownerOf(const std::string& name)
{
    auto mark = name.rfind(temporaryMark);
    if (mark == std::string::npos)
        return 0;
    std::string rest = name.substr(mark + temporaryMark.size());
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size())
        return 0;
    auto digits = [](std::string_view text) { return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    if (!digits(std::string_view(rest).substr(0, dash)) || !digits(std::string_view(rest).substr(dash + 1)) || dash > 10)
        return 0;
    return std::stoul(rest.substr(0, dash));
}

// A temporary file beside `target`, open for writing.
struct Temporary {
    fs::path path;
    int fd = -1;
};

Temporary createTemporary(const fs::path& target, const std::string& shownPath, const WriteOptions& options, LiveTemporary& live)
{
    static std::atomic<unsigned> counter{0};
    fs::path folder = target.parent_path();
    std::error_code error;
    if (!folder.empty()) {
        fs::create_directories(folder, error);
        if (error)
            throw writeFailure(options.input, shownPath, "cannot create folder " + utf8FromPath(folder) + ": " + error.message());
    }
    if (std::error_code ignored; fs::is_directory(target, ignored))
        throw writeFailure(options.input, shownPath, "a folder of that name exists");
    removeStaleTemporaryFiles(utf8FromPath(folder.empty() ? fs::path(".") : folder));

    Temporary temporary;
    for (int attempt = 0; attempt < 100 && temporary.fd < 0; ++attempt) {
        temporary.path = target;
        temporary.path += pathFromUtf8(std::string(temporaryMark) + std::to_string(currentProcess()) + "-" + std::to_string(counter++));
        live.watch(temporary.path);
        temporary.fd = openNew(temporary.path);
        if (temporary.fd < 0 && errno != EEXIST)
            throw writeFailure(options.input, shownPath, systemReason(errno));
    }
    if (temporary.fd < 0)
        throw writeFailure(options.input, shownPath, "cannot create a temporary file");
    return temporary;
}

// Writes all of `bytes` at the descriptor's position; gives the errno of a failure, or 0.
int writeAll(int fd, const std::uint8_t* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        long long put = writeSome(fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return put < 0 ? errno : ENOSPC;
        done += std::size_t(put);
    }
    return 0;
}

// Writes all of `bytes` from the start of the file, in a few parts at once when it is large. Gives the
// errno of a failure, or 0.
int writeInParts(int fd, const std::uint8_t* bytes, std::size_t size)
{
#if !defined(_WIN32)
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
#endif
    return writeAll(fd, bytes, size);
}

// Copies `size` bytes of `from` (from its start) to `to`'s position; gives the errno of a failure, or 0.
int copyContent(int from, int to, std::uint64_t size)
{
    std::uint64_t done = 0;
#if defined(__linux__)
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
    if (done == size)
        return 0;
#endif
    if (!seekTo(from, 0))
        return errno;
    std::vector<std::uint8_t> buffer(1u << 20);
    while (done < size) {
        long long got = readSome(from, buffer.data(), std::size_t(std::min<std::uint64_t>(buffer.size(), size - done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : EIO;
        if (int failed = writeAll(to, buffer.data(), std::size_t(got)))
            return failed;
        done += std::uint64_t(got);
    }
    return 0;
}

// Fills the temporary file through `fill` (which gives an errno, or 0), then renames it over the target.
template <typename Fill>
void replaceWith(const std::string& path, const WriteOptions& options, Fill fill)
{
    fs::path target = pathFromUtf8(path);
    LiveTemporary live;
    Temporary temporary = createTemporary(target, path, options, live);
    auto discard = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove(temporary.path, ignored);
        throw writeFailure(options.input, path, reason);
    };
    int failed = 0;
    try {
        failed = fill(temporary.fd);
    } catch (...) {
        closeFile(temporary.fd);
        std::error_code ignored;
        fs::remove(temporary.path, ignored);
        throw;
    }
    if (failed) {
        closeFile(temporary.fd);
        discard(systemReason(failed));
    }
    if (options.fsync && flushFile(temporary.fd) != 0) {
        int failed = errno;
        closeFile(temporary.fd);
        discard(systemReason(failed));
    }
    if (closeFile(temporary.fd) != 0)
        discard(systemReason(errno));
    std::error_code renameError;
    replaceFile(temporary.path, target, renameError);
    if (renameError)
        discard(renameError.message());
    if (options.fsync)
        flushFolder(target.parent_path());
}

} // namespace

InputFile::InputFile(std::string path) : path_(std::move(path))
{
    fd_ = openForReading(path_);
    if (fd_ < 0)
        throw readFailure(path_, systemReason(errno));
    bool isFolder = false;
    bool isRegular = false;
    if (!describe(fd_, size_, modifiedNs_, isFolder, isRegular)) {
        int failed = errno;
        closeFile(fd_);
        throw readFailure(path_, systemReason(failed));
    }
    std::string problem = isFolder ? "it is a folder" : !isRegular ? "it is not a regular file" : "";
    // A FIFO, socket or device has no end that can be relied on (/dev/zero never ends).
    if (!problem.empty()) {
        closeFile(fd_);
        throw readFailure(path_, problem);
    }
    readBlocking(fd_);
}

InputFile::~InputFile()
{
    closeFile(fd_);
}

// Reads into data[done, size) until it is full or the file ends; gives how much is there then.
std::size_t InputFile::fill(std::uint8_t* data, std::size_t size, std::size_t done) const
{
    while (done < size) {
        long long got = readSome(fd_, data + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw readFailure(path_, systemReason(errno));
        if (got == 0)
            break; // the file shrank while it was read
        done += std::size_t(got);
    }
    return done;
}

// What the file yields past its measured size (the files of /proc measure 0), to its end.
std::vector<std::uint8_t> InputFile::readRest() const
{
    std::vector<std::uint8_t> more;
    try {
        for (;;) {
            std::uint8_t probe[65536];
            long long got = readSome(fd_, probe, sizeof probe);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw readFailure(path_, systemReason(errno));
            if (got == 0)
                return more;
            more.insert(more.end(), probe, probe + got);
        }
    } catch (const std::bad_alloc&) {
        throw readFailure(path_, "the file does not fit in memory");
    }
}

std::vector<std::uint8_t> InputFile::readWhole()
{
    if (!seekTo(fd_, 0))
        throw readFailure(path_, systemReason(errno));
    std::vector<std::uint8_t> bytes;
    auto tooLarge = [&] { return readFailure(path_, "the file (" + std::to_string(size_) + " bytes) does not fit in memory"); };
    try {
        bytes.reserve(std::size_t(size_));
        preferLargePages(bytes);
        bytes.resize(std::size_t(size_));
    } catch (const std::bad_alloc&) {
        throw tooLarge();
    } catch (const std::length_error&) {
        throw tooLarge();
    }
    std::size_t done = readInParts(fd_, bytes.data(), bytes.size());
    if (done == bytes.size() && !seekTo(fd_, done))
        throw readFailure(path_, systemReason(errno));
    done = fill(bytes.data(), bytes.size(), done);
    if (done < bytes.size()) {
        bytes.resize(done);
        return bytes;
    }
    std::vector<std::uint8_t> more = readRest();
    try {
        bytes.insert(bytes.end(), more.begin(), more.end());
    } catch (const std::bad_alloc&) {
        throw readFailure(path_, "the file does not fit in memory");
    }
    return bytes;
}

void InputFile::checkUnchanged() const
{
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool isFolder = false;
    bool isRegular = false;
    if (!describe(fd_, size, modifiedNs, isFolder, isRegular))
        throw readFailure(path_, systemReason(errno));
    if (size != size_ || modifiedNs != modifiedNs_)
        throw readFailure(path_, "it was changed while it was patched");
}

namespace {

std::optional<std::uint64_t> numberIn(const std::string& path)
{
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::uint64_t> memoryLeft(const std::string& procRoot, const std::string& cgroupRoot)
{
    std::optional<std::uint64_t> left;
    auto keep = [&](std::uint64_t value) { left = left ? std::min(*left, value) : value; };
    {
        std::ifstream meminfo(procRoot + "/meminfo");
        std::string key;
        std::uint64_t kib = 0;
        std::string unit;
        while (meminfo >> key >> kib >> unit)
            if (key == "MemAvailable:")
                keep(kib * 1024);
    }
    // Each line: "ID:CONTROLLERS:PATH"; "0::PATH" is the unified (v2) hierarchy, "N:memory:PATH" v1.
    std::ifstream groups(procRoot + "/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        auto first = line.find(':');
        auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool unified = controllers.empty();
        bool memory = controllers == "memory" || controllers.find("memory,") == 0 || controllers.find(",memory") != std::string::npos;
        if (!unified && !memory)
            continue;
        std::string base = unified ? cgroupRoot : cgroupRoot + "/memory";
        // The group's limit and those of the groups above it.
        for (;;) {
            std::string folder = base + (path == "/" ? std::string() : path);
            auto limit = numberIn(folder + (unified ? "/memory.max" : "/memory.limit_in_bytes"));
            auto used = numberIn(folder + (unified ? "/memory.current" : "/memory.usage_in_bytes"));
            if (limit && used)
                keep(*limit > *used ? *limit - *used : 0);
            if (path.empty() || path == "/")
                break;
            auto slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return left;
}

ContentBuffer InputFile::readAll(std::size_t parts, const std::function<void(std::span<const std::uint8_t>, std::size_t)>& onPart,
                                bool* readByParts)
{
    if (readByParts)
        *readByParts = false;
    if (!seekTo(fd_, 0))
        throw readFailure(path_, systemReason(errno));
    ContentBuffer content;
    auto tooLarge = [&] { return readFailure(path_, "the file (" + std::to_string(size_) + " bytes) does not fit in memory"); };
    if (size_ > std::uint64_t(SIZE_MAX / 2))
        throw tooLarge();
#if defined(__linux__)
    // Under a memory limit a file too large is not refused by the allocator: the process is killed
    // as it fills the buffer. The buffer, the cut positions and some room for the rest must fit.
    if (auto left = memoryLeft(); left && size_ + size_ / 8 + (64u << 20) > *left)
        throw tooLarge();
#endif
    // Not set before it is read into: a zero fill would touch every page once more, on one core.
    content.data.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(std::size_t(size_), 1)]);
    if (!content.data)
        throw tooLarge();
    content.size = std::size_t(size_);
    std::function<void(std::size_t)> partRead;
    if (onPart)
        partRead = [&](std::size_t k) { onPart(std::span<const std::uint8_t>(content.data.get(), content.size), k); };
    std::size_t done = readInParts(fd_, content.data.get(), content.size, parts, partRead);
    if (done == content.size && !seekTo(fd_, done))
        throw readFailure(path_, systemReason(errno));
    if (readByParts && done > 0)
        *readByParts = true;
    done = fill(content.data.get(), content.size, done);
    if (done < content.size) {
        content.size = done;
        return content;
    }
    std::vector<std::uint8_t> more = readRest();
    if (!more.empty()) {
        if (readByParts)
            *readByParts = false;
        std::unique_ptr<std::uint8_t[]> larger(new (std::nothrow) std::uint8_t[content.size + more.size()]);
        if (!larger)
            throw readFailure(path_, "the file does not fit in memory");
        std::copy(content.data.get(), content.data.get() + content.size, larger.get());
        std::copy(more.begin(), more.end(), larger.get() + content.size);
        content.data = std::move(larger);
        content.size += more.size();
    }
    return content;
}

std::vector<std::uint8_t> readFileWhole(const std::string& path)
{
    return InputFile(path).readWhole();
}

struct OutputFile::Parts {
    std::string path;
    WriteOptions options;
    LiveTemporary live;
    Temporary temporary;
    bool committed = false;
};

OutputFile::OutputFile(std::string path, WriteOptions options) : parts_(std::make_unique<Parts>())
{
    parts_->path = std::move(path);
    parts_->options = std::move(options);
    parts_->temporary = createTemporary(pathFromUtf8(parts_->path), parts_->path, parts_->options, parts_->live);
}

OutputFile::~OutputFile()
{
    if (parts_->committed)
        return;
    if (parts_->temporary.fd >= 0)
        closeFile(parts_->temporary.fd);
    std::error_code ignored;
    fs::remove(parts_->temporary.path, ignored);
}

void OutputFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    int failed = 0;
#if defined(_WIN32)
    if (!seekTo(parts_->temporary.fd, offset))
        failed = errno;
    else
        failed = writeAll(parts_->temporary.fd, bytes.data(), bytes.size());
#else
    // Positioned writes: pieces may be written from more than one thread.
    for (std::size_t done = 0; done < bytes.size() && !failed;) {
        ssize_t put = ::pwrite(parts_->temporary.fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1u << 30),
                               off_t(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            failed = put < 0 ? errno : ENOSPC;
        else
            done += std::size_t(put);
    }
#endif
    if (failed)
        throw writeFailure(parts_->options.input, parts_->path, systemReason(failed));
}

void OutputFile::copyAt(int fd, std::uint64_t offset, std::uint64_t length)
{
    const int out = parts_->temporary.fd;
    std::uint64_t done = 0;
    auto fail = [&](int error) { return writeFailure(parts_->options.input, parts_->path, systemReason(error)); };
#if defined(__linux__)
    while (done < length) {
        loff_t in = loff_t(offset + done);
        loff_t at = loff_t(offset + done);
        ssize_t copied = ::copy_file_range(fd, &in, out, &at, std::size_t(std::min<std::uint64_t>(length - done, 1u << 30)), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF))
            break;
        if (copied < 0)
            throw fail(errno);
        if (copied == 0)
            throw readFailure(parts_->options.input, "it was changed while it was patched");
        done += std::uint64_t(copied);
    }
#endif
    std::vector<std::uint8_t> buffer(std::size_t(std::min<std::uint64_t>(length - done, 1u << 20)));
    while (done < length) {
        const std::size_t size = std::size_t(std::min<std::uint64_t>(buffer.size(), length - done));
        long long got = readAt(fd, buffer.data(), size, offset + done);
        if (got < 0)
            throw readFailure(parts_->options.input, systemReason(errno));
        if (std::size_t(got) < size)
            throw readFailure(parts_->options.input, "it was changed while it was patched");
        writeAt(offset + done, std::span<const std::uint8_t>(buffer.data(), size));
        done += size;
    }
}

void OutputFile::writeScattered(std::span<const SmallWrite> writes, std::size_t threads)
{
    auto one = [&](const SmallWrite& write) { writeAt(write.offset, std::span<const std::uint8_t>(write.bytes.data(), write.length)); };
#if defined(_WIN32)
    (void)threads;
    for (const SmallWrite& write : writes)
        one(write);
#else
    const int fd = parts_->temporary.fd;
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
#endif
}

void OutputFile::commit()
{
    Parts& p = *parts_;
    auto fail = [&](int error) { return writeFailure(p.options.input, p.path, systemReason(error)); };
    if (p.options.fsync && flushFile(p.temporary.fd) != 0)
        throw fail(errno);
    int fd = std::exchange(p.temporary.fd, -1);
    if (closeFile(fd) != 0)
        throw fail(errno);
    std::error_code renameError;
    fs::path target = pathFromUtf8(p.path);
    replaceFile(p.temporary.path, target, renameError);
    if (renameError)
        throw writeFailure(p.options.input, p.path, renameError.message());
    p.committed = true;
    if (p.options.fsync)
        flushFolder(target.parent_path());
}

long long readAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
#if defined(_WIN32)
        if (!seekTo(fd, offset + done))
            return -1;
        long long got = readSome(fd, data + done, size - done);
#else
        long long got = ::pread(fd, data + done, std::min<std::size_t>(size - done, 1u << 30), off_t(offset + done));
#endif
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += std::size_t(got);
    }
    return (long long)done;
}

void writeFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes, const WriteOptions& options)
{
    replaceWith(path, options, [&](int fd) { return writeInParts(fd, bytes.data(), bytes.size()); });
}

void writeCopyReplacing(const std::string& path, const InputFile& source, std::span<const std::uint8_t> content,
                        std::span<const ChangedRange> changes, const WriteOptions& options)
{
    // Where changes lie on most pages, every page of the output is written anyway: it is then written
    // from memory, without copying the input first.
    constexpr std::uint64_t page = 4096;
    if (content.size() != source.measuredSize() || changes.size() * page >= content.size() / 4) {
        replaceWith(path, options, [&](int fd) {
            if (int failed = writeInParts(fd, content.data(), content.size()))
                return failed;
            source.checkUnchanged();
            return 0;
        });
        return;
    }
    replaceWith(path, options, [&](int fd) {
        if (int failed = copyContent(source.descriptor(), fd, content.size()))
            return failed;
        // Changes close to each other are written as one stretch: one system call for both.
        constexpr std::uint64_t nearby = 4096;
        for (std::size_t i = 0; i < changes.size();) {
            std::uint64_t begin = changes[i].offset;
            std::uint64_t end = begin + changes[i].length;
            for (++i; i < changes.size() && changes[i].offset <= end + nearby; ++i)
                end = std::max(end, changes[i].offset + changes[i].length);
            if (!seekTo(fd, begin))
                return errno;
            if (int failed = writeAll(fd, content.data() + begin, std::size_t(end - begin)))
                return failed;
        }
        // The copy is of what the file holds now: it must still be what was read.
        source.checkUnchanged();
        return 0;
    });
}

bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    return fs::equivalent(pathFromUtf8(a), pathFromUtf8(b), error);
}

int removeStaleTemporaryFiles(const std::string& folder)
{
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator entry(pathFromUtf8(folder), error), end; !error && entry != end; entry.increment(error)) {
        unsigned long owner = ownerOf(utf8FromPath(entry->path().filename()));
        if (owner == 0 || owner == currentProcess() || mayBeLive(owner))
            continue;
        std::error_code ignored;
        if (entry->is_regular_file(ignored) && fs::remove(entry->path(), ignored))
            ++removed;
    }
    return removed;
}
