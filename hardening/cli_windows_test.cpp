#include "lib/utils.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <windows.h>

// The Windows command line with names in any script: the arguments reach the program as UTF-16 and
// must arrive whole in the paths it opens and in what it prints. A run stopped from its console
// leaves no temporary file, and a later run removes those of runs that were killed.

namespace {

namespace fs = std::filesystem;

// The first call only measures and the second fills the text. With an explicit length no
// terminator is counted, and one four-byte emoji becomes two UTF-16 units.
std::wstring wide(const std::string& utf8)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), size);
    return text;
}

// Resolved against the folder of the test executable, so the working folder does not matter.
fs::path cliPath()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / pathFromUtf8(QUILLMEND_CLI_FROM_TESTS);
}

struct CliRun {
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

// A pipe whose write end the child inherits; large enough for all the child writes to it.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Pipe()
    {
        // This makes both ends inheritable; the call below takes that back for the read end, which
        // stays with the parent.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&read, &write, &inherit, 1 << 16))
            throw std::runtime_error("cannot make a pipe");
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    }
    ~Pipe()
    {
        closeWrite();
        CloseHandle(read);
    }
    // Clearing the handle lets the destructor call this again without closing it twice.
    void closeWrite()
    {
        if (write)
            CloseHandle(write);
        write = nullptr;
    }
    // Returns only when no write handle is left open in any process, so the parent has to call
    // closeWrite() first or ReadFile waits forever.
    std::string drain()
    {
        std::string text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0)
            text.append(buffer, got);
        // Standard streams are in text mode on Windows: each line ends with CR LF.
        std::erase(text, '\r');
        return text;
    }
};

// The command line started as a child process with `flags`, its output streams captured. The process
// handle is kept until the object goes, so that its id is not given to another process meanwhile.
class CliProcess {
public:
    explicit CliProcess(const std::vector<std::string>& args, DWORD flags = CREATE_NO_WINDOW)
    {
        std::wstring line = L"\"" + cliPath().wstring() + L"\"";
        for (const auto& arg : args)
            line += L" \"" + wide(arg) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out_.write;
        startup.hStdError = err_.write;
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process_))
            throw std::runtime_error("cannot start the command line");
        out_.closeWrite();
        err_.closeWrite();
    }
    ~CliProcess()
    {
        TerminateProcess(process_.hProcess, 1);
        WaitForSingleObject(process_.hProcess, INFINITE);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    DWORD pid() const { return process_.dwProcessId; }
    bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
    // Waits for the end of the process, reading what it writes.
    CliRun finish()
    {
        CliRun run;
        run.out = out_.drain();
        run.err = err_.drain();
        WaitForSingleObject(process_.hProcess, INFINITE);
        GetExitCodeProcess(process_.hProcess, &run.exitCode);
        return run;
    }

private:
    Pipe out_;
    Pipe err_;
    PROCESS_INFORMATION process_{};
};

CliRun runCli(const std::vector<std::string>& args)
{
    return CliProcess(args).finish();
}

BOOL WINAPI takeNoNotice(DWORD)
{
    return TRUE;
}

// Sends `event` to the processes in the group `group` (0: all of them) of the console of the process
// `pid`. A process sends the events of its own console only: this one joins the child's console for
// the moment, and takes no notice of the event itself (its handler stays: the event may reach it
// after it has left). A console of its own is attached again as far as the system lets it; output
// written to that console may not come back, so these tests report through CTest's pipes. Gives 0
// when the system sent the event, else its error.
DWORD sendConsoleEvent(DWORD pid, DWORD event, DWORD group)
{
    static const bool ignored = SetConsoleCtrlHandler(takeNoNotice, TRUE);
    (void)ignored;
    DWORD attached[1];
    const bool ownConsole = GetConsoleProcessList(attached, 1) > 0;
    FreeConsole();
    const DWORD error = AttachConsole(pid) && GenerateConsoleCtrlEvent(event, group) ? 0 : GetLastError();
    FreeConsole();
    if (ownConsole)
        AttachConsole(ATTACH_PARENT_PROCESS);
    return error;
}

// Names of the temporary files ("<output>.tmp-<pid>-<n>") in `folder`.
std::vector<std::string> temporaryFiles(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (utf8FromPath(entry->path().filename()).find(".tmp-") != std::string::npos)
            found.push_back(utf8FromPath(entry->path().filename()));
    return found;
}

void writeUtf8(const std::string& path, const Bytes& content)
{
    writeFile(pathFromUtf8(path), content);
}

Bytes readUtf8(const std::string& path)
{
    return readFile(pathFromUtf8(path));
}

// Doubles backslashes, so C:\a becomes "C:\\a" with its quotes; other characters pass unchanged,
// which suits paths without quotes or control characters.
std::string jsonPath(const std::string& path)
{
    std::string json = "\"";
    for (char c : path) {
        if (c == '\\')
            json += '\\';
        json += c;
    }
    return json + "\"";
}

class WindowsCommandLine : public testing::Test {
protected:
    void SetUp() override
    {
        folder = utf8FromPath(root.path() / pathFromUtf8("Modèles d'été 日本 🛡"));
        app = folder + "\\Quillmend";
        input = folder + "\\Café Ébène 城.esp";
        output = app + "\\output\\PATCHED Café Ébène 城.esp";
        writeUtf8(input, header() + cellRecord("Old Mill") + reference(0x12A, "bottle_01"));
        fs::create_directories(pathFromUtf8(app + "\\assets"));
        runSql(app + "\\assets\\Morrowind_cells", "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');");
    }

    TempFolder root;
    std::string folder;
    std::string app;
    std::string input;
    std::string output;
};

TEST_F(WindowsCommandLine, PatchesWithNamesInAnyScript)
{
    CliRun run = runCli({"patch", "--json", "--app-dir", app, input});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out, "{\"input\": " + jsonPath(input) + ", \"output\": " + jsonPath(output) +
                           ", \"mode\": \"default\", \"dry_run\": false, \"objects\": 3, \"processed\": 3, \"rewritten\": 1, "
                           "\"current_ref\": \"bottle_01\", \"source\": \"database\"}\n");
    EXPECT_EQ(readUtf8(output), header() + cellRecord("Old Mill") + reference(0x235, "bottle_01"));
}

TEST_F(WindowsCommandLine, NamesTheMissingInputExactly)
{
    std::string missing = folder + "\\Ördög 💾.esp";
    CliRun run = runCli({"patch", "--app-dir", app, missing});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.err, "quillmend-cli: error: cannot read file " + missing + ": No such file or directory\n");
}

TEST_F(WindowsCommandLine, RemovesOnlyTheTemporaryFilesOfEndedRuns)
{
    CliProcess ended({"--version"});
    ended.finish();
    const std::string left = output + ".tmp-" + std::to_string(ended.pid()) + "-0";
    const std::string live = output + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-0";
    writeUtf8(left, bytes("left by a killed run"));
    writeUtf8(live, bytes("being written"));
    CliRun run = runCli({"patch", "--app-dir", app, input});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_FALSE(fs::exists(pathFromUtf8(left)));
    EXPECT_TRUE(fs::exists(pathFromUtf8(live)));
}

struct ConsoleEventCase {
    std::string label;
    DWORD event;
    // The event goes to the child's own process group (where Ctrl-C is ignored), else to every
    // process of its console.
    bool ownGroup;
    bool earlierOutput;
};
void PrintTo(const ConsoleEventCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class ConsoleEventDuringTheWrite : public WindowsCommandLine, public testing::WithParamInterface<ConsoleEventCase> {};

// The event is sent as soon as the run's temporary file is seen. A run may still finish first (its
// write is short), even before the event can be sent to its console: then it is tried again, up to
// a generous count; under load the write only lasts longer. The console's close, which no program
// can send, goes to the same handler.
TEST_P(ConsoleEventDuringTheWrite, RemovesTheTemporaryFileAndEndsAsTheEventDoes)
{
    const ConsoleEventCase& event = GetParam();
    const Bytes filler = subrecord("STAT", Bytes(64u << 20, 0x41));
    const Bytes patched = header() + cellRecord("Old Mill") + reference(0x235, "bottle_01") + filler;
    const Bytes earlier = bytes("an earlier output");
    writeUtf8(input, header() + cellRecord("Old Mill") + reference(0x12A, "bottle_01") + filler);
    const fs::path outputFolder = pathFromUtf8(app + "\\output");
    bool interrupted = false;
    for (int attempt = 0; attempt < 40 && !interrupted; ++attempt) {
        fs::remove(pathFromUtf8(output));
        if (event.earlierOutput)
            writeUtf8(output, earlier);
        CliProcess cli({"patch", "--app-dir", app, input}, CREATE_NO_WINDOW | (event.ownGroup ? CREATE_NEW_PROCESS_GROUP : 0));
        while (cli.running() && temporaryFiles(outputFolder).empty()) {
        }
        const DWORD error = cli.running() ? sendConsoleEvent(cli.pid(), event.event, event.ownGroup ? cli.pid() : 0) : 0;
        if (error != 0 && cli.running() && event.event == CTRL_BREAK_EVENT)
            GTEST_SKIP() << "the system does not send Ctrl-Break (error " << error << "; Wine 8 sends Ctrl-C only)";
        CliRun run = cli.finish();
        if (error != 0) {
            // A run that was ending between the look and the event took its console with it: it is
            // tried again. Any other run must have had the event.
            ASSERT_TRUE(fs::exists(pathFromUtf8(output)) && readUtf8(output) == patched)
                << "cannot send the event (error " << error << ") to a run that did not finish";
            continue;
        }
        EXPECT_EQ(temporaryFiles(outputFolder), std::vector<std::string>{});
        if (fs::exists(pathFromUtf8(output)) && readUtf8(output) == patched) {
            ASSERT_TRUE(run.exitCode == 0 || run.exitCode == STATUS_CONTROL_C_EXIT) << run.exitCode << ": " << run.err;
            continue;
        }
        interrupted = true;
        EXPECT_EQ(run.exitCode, DWORD(STATUS_CONTROL_C_EXIT)) << run.err;
        EXPECT_EQ(run.out, "");
        if (event.earlierOutput)
            EXPECT_TRUE(readUtf8(output) == earlier);
        else
            EXPECT_FALSE(fs::exists(pathFromUtf8(output)));
    }
    EXPECT_TRUE(interrupted) << "no run was still writing when its temporary file was seen";
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEventDuringTheWrite, testing::Values(
    ConsoleEventCase{"ctrl_c_keeps_the_earlier_output", CTRL_C_EVENT, false, true},
    ConsoleEventCase{"ctrl_c_leaves_no_output", CTRL_C_EVENT, false, false},
    ConsoleEventCase{"ctrl_break_keeps_the_earlier_output", CTRL_BREAK_EVENT, true, true}),
    [](const auto& info) { return info.param.label; });

} // namespace
