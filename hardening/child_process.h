#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs a program as a child process under injected limits, for tests that need a fault only a whole
// process can meet (a file-size limit, an address-space limit, a user without write access).

struct ChildOptions {
    std::vector<std::string> args;                       // args[0] is the program's path
    std::optional<unsigned long long> fileSizeLimit;     // RLIMIT_FSIZE, bytes
    std::optional<unsigned long long> addressSpaceLimit; // RLIMIT_AS, bytes
    std::filesystem::path workingFolder;                 // empty: the test's own
    bool unprivileged = false;                           // run as the user nobody (when root)
    std::chrono::milliseconds timeout{60000};            // then the child is killed, timedOut set
    std::function<void(int pid)> whileRunning;           // called once the child is started
};

struct ChildResult {
    int exitCode = -1;          // -1 when the child did not exit by itself
    int signal = 0;             // the signal that ended it, 0 when it exited
    bool timedOut = false;
    bool couldNotStart = false; // exec failed or privileges could not be dropped
    std::string out;
    std::string err;
};

// Starts the child with stdin from /dev/null and its output streams captured, and waits for it.
ChildResult runChild(const ChildOptions& options);

// Whether the tests run as root, where file permissions do not stop writes.
bool runningAsRoot();
