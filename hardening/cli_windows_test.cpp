#include "lib/utils.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <windows.h>

// The Windows command line with names in any script: the arguments reach the program as UTF-16 and
// must arrive whole in the paths it opens and in what it prints.

namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& utf8)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), size);
    return text;
}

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
    void closeWrite()
    {
        if (write)
            CloseHandle(write);
        write = nullptr;
    }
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

CliRun runCli(const std::vector<std::string>& args)
{
    std::wstring line = L"\"" + cliPath().wstring() + L"\"";
    for (const auto& arg : args)
        line += L" \"" + wide(arg) + L"\"";
    Pipe out;
    Pipe err;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.write;
    startup.hStdError = err.write;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("cannot start the command line");
    out.closeWrite();
    err.closeWrite();
    CliRun run;
    run.out = out.drain();
    run.err = err.drain();
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return run;
}

void writeUtf8(const std::string& path, const Bytes& content)
{
    writeFile(pathFromUtf8(path), content);
}

Bytes readUtf8(const std::string& path)
{
    return readFile(pathFromUtf8(path));
}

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
        writeUtf8(input, header() + cellRecord("Old Mill") + reference(0x12A, "bottle_01"));
        fs::create_directories(pathFromUtf8(app + "\\assets"));
        runSql(app + "\\assets\\Morrowind_cells", "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');");
    }

    TempFolder root;
    std::string folder;
    std::string app;
    std::string input;
};

TEST_F(WindowsCommandLine, PatchesWithNamesInAnyScript)
{
    CliRun run = runCli({"patch", "--json", "--app-dir", app, input});
    std::string output = app + "\\output\\PATCHED Café Ébène 城.esp";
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

} // namespace
