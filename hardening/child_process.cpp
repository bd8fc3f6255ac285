/*
 * Forks a program under the requested limits and collects its output, exit status or signal. The
 * pipes are opened before the fork; the child puts their write ends on stdout and stderr, and the
 * parent closes its own copies. The parent then alternates between reading the pipes, checking for
 * the child's end and checking the deadline. What is left in the pipes is read before the result
 * is filled in.
 */
#include "hardening/child_process.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Statuses becomeChild ends with when the program never ran; runChild reads either one as
// couldNotStart.
constexpr int execFailed = 127;
constexpr int dropFailed = 126;
constexpr uid_t nobody = 65534;

// One of the child's output streams: a pipe, drained while the child runs (a pipe, unlike a file,
// is not held to the child's file-size limit).
struct Capture {
    int read = -1;
    int write = -1;
    std::string text;

    Capture()
    {
        int ends[2];
        // Close-on-exec keeps the original descriptors out of the program; the copies dup2 makes
        // lack the flag and stay open.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        read = ends[0];
        write = ends[1];
    }
    ~Capture()
    {
        closeWrite();
        if (read >= 0)
            ::close(read);
    }
    void closeWrite()
    {
        if (write >= 0)
            ::close(write);
        // Marks the end as closed, so the destructor does not close a number that may since belong
        // to another file.
        write = -1;
    }
    // Reads what is there; false once the child has closed its end.
    bool drain()
    {
        // One read of at most 65536 bytes. It blocks while the pipe is empty and a writer remains,
        // so the main loop calls it only after poll reports something. An interrupted read counts
        // as still open.
        char buffer[65536];
        ssize_t got = ::read(read, buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, std::size_t(got));
        return got > 0 || (got < 0 && errno == EINTR);
    }
};

void limit(int resource, unsigned long long bytes)
{
    rlimit value{rlim_t(bytes), rlim_t(bytes)};
    ::setrlimit(resource, &value);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void becomeChild(const ChildOptions& options, const std::vector<char*>& argv, int out, int err)
{
    int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0)
        ::_exit(execFailed);
    if (options.fileSizeLimit)
        limit(RLIMIT_FSIZE, *options.fileSizeLimit);
    if (options.addressSpaceLimit)
        limit(RLIMIT_AS, *options.addressSpaceLimit);
    if (options.unprivileged && ::geteuid() == 0) {
        // The user goes last: once it is dropped, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(dropFailed);
    }
    ::execv(argv[0], argv.data());
    ::_exit(execFailed);
}

} // namespace

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

ChildResult runChild(const ChildOptions& options)
{
    // Built before the fork because allocating memory is not async-signal-safe. argv points into
    // these strings, so they must stay unchanged until exec.
    std::vector<std::string> args = options.args;
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    Capture out, err;
    ChildResult result;
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot fork");
    if (pid == 0)
        becomeChild(options, argv, out.write, err.write);
    // While the parent held a write end, its reads would never meet the end of the stream.
    out.closeWrite();
    err.closeWrite();

    if (options.whileRunning)
        options.whileRunning(int(pid));
    // The clock starts after whileRunning returns, so time spent there does not count.
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    bool outOpen = true;
    bool errOpen = true;
    for (;;) {
        // poll ignores a descriptor of -1, so a finished stream is not read again. The 5 ms wait
        // bounds how late an exit or the deadline is noticed.
        pollfd streams[2] = {{outOpen ? out.read : -1, POLLIN, 0}, {errOpen ? err.read : -1, POLLIN, 0}};
        ::poll(streams, 2, 5);
        if (streams[0].revents != 0)
            outOpen = out.drain();
        if (streams[1].revents != 0)
            errOpen = err.drain();
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("cannot wait for the child");
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    // The child has ended; what it wrote last is still in the pipes.
    while (outOpen && out.drain()) {
    }
    while (errOpen && err.drain()) {
    }
    // A child killed at the deadline takes the second branch: signal is SIGKILL and exitCode stays
    // -1.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
        result.couldNotStart = result.exitCode == execFailed || result.exitCode == dropFailed;
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = out.text;
    result.err = err.text;
    return result;
}
