#include "lib/files/file_access.h"

#include "lib/files/file_system.h"
#include "lib/files/patch_error.h"
#include "lib/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <utility>
#include <thread>


namespace fs = std::filesystem;

namespace {

std::string systemReason(int error)
{
    return std::generic_category().message(error);
}

// A read of `path` that failed with the system's `error`.
PatchError systemReadFailure(const std::string& path, int error)
{
    return readFailure(path, systemReason(error), error == EISDIR ? PatchProblem::isFolder : PatchProblem::unreadable);
}

} // namespace

namespace {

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
// signal would have (the previous disposition is restored and the signal raised again); on Windows
// the console's handler does the same on Ctrl-C, Ctrl-Break and the console's close.

int liveCount = 0;

} // namespace

std::mutex liveMutex;
std::filesystem::path::value_type livePaths[liveSlots][slotLength];
std::atomic<bool> liveUsed[liveSlots];

namespace {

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
        if (--liveCount == 0)
            restoreHandlers();
    }
    LiveTemporary(const LiveTemporary&) = delete;
    LiveTemporary& operator=(const LiveTemporary&) = delete;

    // Registers `path` and creates it (openNew) under the lock: a handler that takes the lock (on
    // Windows, where it runs on a thread of its own) finds every file that exists registered. Gives
    // the descriptor, or -1 with errno set.
    int create(const fs::path& path)
    {
        std::unique_lock lock(liveMutex);
        watch(path.native());
        int fd = openNew(path);
        int error = errno;
        lock.unlock();
        errno = error;
        return fd;
    }

private:
    void watch(const fs::path::string_type& text)
    {
        if (slot_ < 0) {
            for (int i = 0; i < liveSlots && slot_ < 0; ++i)
                if (!liveUsed[i].load())
                    slot_ = i;
            if (slot_ < 0)
                return; // no slot left: a later run removes the file if this one is killed
            if (liveCount++ == 0)
                installHandlers();
        }
        // The slot is out of use while its text changes.
        liveUsed[slot_].store(false);
        if (text.size() >= slotLength)
            return; // too long to keep: a later run removes it if this one is killed
        std::copy(text.c_str(), text.c_str() + text.size() + 1, livePaths[slot_]);
        liveUsed[slot_].store(true);
    }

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
        throw writeFailure(options.input, shownPath, "a folder of that name exists", PatchProblem::isFolder);
    removeStaleTemporaryFiles(utf8FromPath(folder.empty() ? fs::path(".") : folder));

    Temporary temporary;
    for (int attempt = 0; attempt < 100 && temporary.fd < 0; ++attempt) {
        temporary.path = target;
        temporary.path += pathFromUtf8(std::string(temporaryMark) + std::to_string(currentProcess()) + "-" + std::to_string(counter++));
        temporary.fd = live.create(temporary.path);
        if (temporary.fd < 0 && errno != EEXIST)
            throw writeFailure(options.input, shownPath, systemReason(errno));
    }
    if (temporary.fd < 0)
        throw writeFailure(options.input, shownPath, "cannot create a temporary file");
    return temporary;
}

} // namespace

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

namespace {

// Copies `size` bytes of `from` (from its start) to `to`'s position; gives the errno of a failure, or 0.
int copyContent(int from, int to, std::uint64_t size)
{
    std::uint64_t done = 0;
    if (int failed = copyInKernel(from, to, size, done))
        return failed;
    if (done == size)
        return 0;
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
        throw systemReadFailure(path_, errno);
    bool isFolder = false;
    bool isRegular = false;
    if (!describe(fd_, size_, modifiedNs_, isFolder, isRegular)) {
        int failed = errno;
        closeFile(fd_);
        throw systemReadFailure(path_, failed);
    }
    // A FIFO, socket or device has no end that can be relied on (/dev/zero never ends).
    if (isFolder || !isRegular) {
        closeFile(fd_);
        throw isFolder ? readFailure(path_, "it is a folder", PatchProblem::isFolder)
                       : readFailure(path_, "it is not a regular file", PatchProblem::notRegular);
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
            throw systemReadFailure(path_, errno);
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
                throw systemReadFailure(path_, errno);
            if (got == 0)
                return more;
            more.insert(more.end(), probe, probe + got);
        }
    } catch (const std::bad_alloc&) {
        throw readFailure(path_, "the file does not fit in memory", PatchProblem::tooLarge);
    }
}

std::vector<std::uint8_t> InputFile::readWhole()
{
    if (!seekTo(fd_, 0))
        throw systemReadFailure(path_, errno);
    std::vector<std::uint8_t> bytes;
    auto tooLarge = [&] { return readFailure(path_, "the file (" + std::to_string(size_) + " bytes) does not fit in memory", PatchProblem::tooLarge); };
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
        throw systemReadFailure(path_, errno);
    done = fill(bytes.data(), bytes.size(), done);
    if (done < bytes.size()) {
        bytes.resize(done);
        return bytes;
    }
    std::vector<std::uint8_t> more = readRest();
    try {
        bytes.insert(bytes.end(), more.begin(), more.end());
    } catch (const std::bad_alloc&) {
        throw readFailure(path_, "the file does not fit in memory", PatchProblem::tooLarge);
    }
    return bytes;
}

void InputFile::releaseWhole(std::vector<std::uint8_t>& bytes)
{
    forgetLargePages(bytes);
    std::vector<std::uint8_t>().swap(bytes);
}

void InputFile::checkUnchanged() const
{
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool isFolder = false;
    bool isRegular = false;
    if (!describe(fd_, size, modifiedNs, isFolder, isRegular))
        throw systemReadFailure(path_, errno);
    if (size != size_ || modifiedNs != modifiedNs_)
        throw readFailure(path_, "it was changed while it was patched", PatchProblem::changed);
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
        throw systemReadFailure(path_, errno);
    ContentBuffer content;
    auto tooLarge = [&] { return readFailure(path_, "the file (" + std::to_string(size_) + " bytes) does not fit in memory", PatchProblem::tooLarge); };
    if (size_ > std::uint64_t(SIZE_MAX / 2))
        throw tooLarge();
    // Under a memory limit a file too large is not refused by the allocator: the process is killed
    // as it fills the buffer. The buffer, the cut positions and some room for the rest must fit.
    if (auto left = memoryLeftForProcess(); left && size_ + size_ / 8 + (64u << 20) > *left)
        throw tooLarge();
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
        throw systemReadFailure(path_, errno);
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
            throw readFailure(path_, "the file does not fit in memory", PatchProblem::tooLarge);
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

std::optional<std::string> readTextFile(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(pathFromUtf8(path), error))
        return std::nullopt;
    std::ifstream file(pathFromUtf8(path), std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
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
    int failed = writeAtOffset(parts_->temporary.fd, offset, bytes);
    if (failed)
        throw writeFailure(parts_->options.input, parts_->path, systemReason(failed));
}

void OutputFile::copyAt(int fd, std::uint64_t offset, std::uint64_t length)
{
    const int out = parts_->temporary.fd;
    std::uint64_t done = 0;
    auto fail = [&](int error) { return writeFailure(parts_->options.input, parts_->path, systemReason(error)); };
    if (int failed = copyRangeInKernel(fd, out, offset, length, done)) {
        if (failed < 0)
            throw readFailure(parts_->options.input, "it was changed while it was patched", PatchProblem::changed);
        throw fail(failed);
    }
    std::vector<std::uint8_t> buffer(std::size_t(std::min<std::uint64_t>(length - done, 1u << 20)));
    while (done < length) {
        const std::size_t size = std::size_t(std::min<std::uint64_t>(buffer.size(), length - done));
        long long got = readAt(fd, buffer.data(), size, offset + done);
        if (got < 0)
            throw systemReadFailure(parts_->options.input, errno);
        if (std::size_t(got) < size)
            throw readFailure(parts_->options.input, "it was changed while it was patched", PatchProblem::changed);
        writeAt(offset + done, std::span<const std::uint8_t>(buffer.data(), size));
        done += size;
    }
}

void OutputFile::reserve(std::uint64_t size)
{
    reserveBlocks(parts_->temporary.fd, size);
}

void OutputFile::writeScattered(std::span<const SmallWrite> writes, std::size_t threads)
{
    auto one = [&](const SmallWrite& write) { writeAt(write.offset, std::span<const std::uint8_t>(write.bytes.data(), write.length)); };
    writeScatteredTo(parts_->temporary.fd, writes, threads, one);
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
        long long got = readSomeAt(fd, data + done, size - done, offset + done);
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

void writeEditedReplacing(const std::string& path, std::span<const std::uint8_t> content, std::span<const ByteEdit> edits,
                          const WriteOptions& options, const InputFile* source)
{
    OutputFile output(path, options);
    // The pieces between the edits and the edits' bytes are gathered into a few MiB at a time, so
    // that thousands of edits take a few large writes, and the plugin is never copied whole.
    constexpr std::size_t gathered = std::size_t(4) << 20;
    std::vector<std::uint8_t> buffer;
    std::uint64_t at = 0;
    std::size_t from = 0;
    auto flush = [&] {
        if (!buffer.empty())
            output.writeAt(at - buffer.size(), buffer);
        buffer.clear();
    };
    auto put = [&](std::span<const std::uint8_t> bytes) {
        if (buffer.size() + bytes.size() > gathered)
            flush();
        at += bytes.size();
        if (bytes.size() >= gathered) {
            output.writeAt(at - bytes.size(), bytes);
            return;
        }
        if (buffer.capacity() == 0)
            buffer.reserve(std::min<std::size_t>(gathered, content.size() + 64));
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    };
    for (const ByteEdit& edit : edits) {
        put(content.subspan(from, edit.offset - from));
        put(edit.bytes);
        from = edit.offset + edit.length;
    }
    put(content.subspan(from));
    flush();
    if (source)
        source->checkUnchanged();
    output.commit();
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
