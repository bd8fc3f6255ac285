#include "hardening/cli_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

constexpr std::uintmax_t wholeContentUpTo = 64u << 20;

// The size and a 64-bit FNV-1a hash of a file's bytes (of its first and last MiB when it is large).
std::string fingerprint(const fs::path& path, std::uintmax_t size)
{
    // With an unreadable file nothing is added, and this starting value is what gets printed.
    std::uint64_t hash = 14695981039346656037ull;
    // Both windows of a large file feed the same running hash, so their order matters.
    auto add = [&](std::uintmax_t offset, std::uintmax_t length) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(std::streamoff(offset));
        std::vector<char> buffer(1 << 16);
        while (length > 0 && in) {
            // The cap keeps a read inside the window. A short read ends the loop, but its bytes
            // are still hashed first.
            in.read(buffer.data(), std::streamsize(std::min<std::uintmax_t>(length, buffer.size())));
            for (std::streamsize i = 0; i < in.gcount(); ++i)
                hash = (hash ^ std::uint8_t(buffer[std::size_t(i)])) * 1099511628211ull;
            length -= std::uintmax_t(in.gcount());
        }
    };
    if (size <= wholeContentUpTo) {
        add(0, size);
    } else {
        add(0, 1 << 20);
        // Cannot underflow or overlap the first window, since this branch needs more than 64 MiB.
        // A same-size change between the two windows goes unnoticed.
        add(size - (1 << 20), 1 << 20);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return "file of " + std::to_string(size) + " bytes, hash " + text;
}

std::string describe(const fs::directory_entry& entry)
{
    std::error_code error;
    // Looks at the link itself, not its target. Fifos are told apart here without being opened,
    // which could block until a writer appears.
    auto status = entry.symlink_status(error);
    switch (status.type()) {
    case fs::file_type::symlink:
        return "link to " + fs::read_symlink(entry.path(), error).string();
    case fs::file_type::directory:
        return "folder";
    case fs::file_type::regular:
        return fingerprint(entry.path(), entry.file_size(error));
    case fs::file_type::fifo:
        return "fifo";
    default:
        return "other";
    }
}

} // namespace

Tree snapshot(const fs::path& root)
{
    Tree tree;
    // Iteration order is unspecified; the sorted map makes two snapshots comparable regardless.
    for (auto& entry : fs::recursive_directory_iterator(root))
        tree[fs::relative(entry.path(), root).string()] = describe(entry);
    return tree;
}

std::string jsonText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (std::uint8_t(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", unsigned(c));
            out += code;
        } else {
            out += c;
        }
    }
    return "\"" + out + "\"";
}

std::vector<std::string> temporaryFiles(const fs::path& root)
{
    std::vector<std::string> found;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        // Tests only the last path component, so a matching name higher up, such as root's own,
        // does not count.
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

void CliTest::SetUp()
{
    // Folders anyone may enter and read, so that a run as another user can read its inputs.
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(root(), open);
    app = root() / "app";
    mods = root() / "mods";
    for (const auto& folder : {app, mods, app / "assets", app / "output"}) {
        fs::create_directories(folder);
        // Set explicitly because the process umask may have removed bits at creation.
        fs::permissions(folder, open);
    }
    plugin = header() + cellRecord("Old Mill") + reference(0x12A, "bottle_01") + reference(0x777, "chair_01");
    patched = header() + cellRecord("Old Mill") + reference(0x235, "bottle_01") + reference(0x777, "chair_01");
    earlier = bytes("an earlier output");
    input = str(mods / "Old Mill.esp");
    output = str(app / "output" / "PATCHED Old Mill.esp");
    database = str(app / "assets" / "Morrowind_cells");
    writeFile(input, plugin);
    writeFile(output, earlier);
    // Keys hold the index low byte first: 2A 01 00 is 0x12A and 35 02 00 is 0x235. The second row
    // matches neither reference, so `patched` differs from `plugin` in one index only.
    runSql(database, "CREATE TABLE \"Old Mill\" (en, fr);"
                     "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200'), (x'000000', x'010101');");
}

ChildOptions CliTest::options(bool json, const std::vector<std::string>& extra) const
{
    ChildOptions options;
    options.args = {QUILLMEND_CLI_PATH, "patch", "--app-dir", str(app)};
    if (json)
        options.args.push_back("--json");
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.push_back(input);
    return options;
}

void CliTest::expectCleanFailure(ChildOptions base, const Failure& failure)
{
    // Taken once, before both runs, so the text run is also held to the state before the JSON run.
    const Tree before = snapshot(root());
    const bool dryRun = std::find(extra.begin(), extra.end(), "--dry-run") != extra.end();
    // Compared as a whole string, so key order and spacing count. `kind` goes in unescaped and
    // must need no escaping; `object` is left out entirely when unset.
    std::string line = "{\"input\": " + jsonText(input) + ", \"mode\": \"default\", \"dry_run\": " + (dryRun ? "true" : "false") +
                       ", \"error\": \"" + failure.kind +
                       "\", \"message\": " + jsonText(failure.message);
    if (failure.object)
        line += ", \"object\": " + std::to_string(*failure.object);
    line += ", \"objects\": " + std::to_string(failure.objects) + ", \"processed\": " + std::to_string(failure.processed) + "}\n";

    for (bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "text");
        ChildOptions run = base;
        // Replaces only the arguments; whatever else the caller set in `base` applies to both
        // runs.
        run.args = options(json, extra).args;
        ChildResult result = runChild(run);
        // These two assertions leave the function at once, skipping the other mode, because an
        // exit code means little for a run that was stopped or killed.
        ASSERT_FALSE(result.timedOut) << "the run did not end";
        ASSERT_EQ(result.signal, 0) << "the run was killed by a signal; stderr: " << result.err;
        EXPECT_EQ(result.exitCode, 1) << result.err;
        if (json) {
            EXPECT_EQ(result.out, line);
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "quillmend-cli: error: " + failure.message + "\n");
        }
        EXPECT_EQ(snapshot(root()), before) << "the run changed, removed or left behind a file";
        EXPECT_EQ(temporaryFiles(root()), std::vector<std::string>{});
    }
}

std::string CliTest::successLine(const std::string& inputPath, const std::string& outputPath) const
{
    return "{\"input\": " + jsonText(inputPath) + ", \"output\": " + jsonText(outputPath) +
           ", \"mode\": \"default\", \"dry_run\": false, \"objects\": " +
           std::to_string(pluginObjects) + ", \"processed\": " + std::to_string(pluginObjects) +
           ", \"rewritten\": 1, \"current_ref\": \"bottle_01\", \"source\": \"database\"}\n";
}
