// Renders the home screen's views headless, as the program draws them, into PNG files:
//   quillmend-app-screens [--size WxH] [--count N] [--label TEXT] [--percent P] [--plugin PATH]
//                         [--object N] [--no-cell] [--masters A,B] [--missing C,D] [--unchanged N] FOLDER
// writes FOLDER/start.png, progress.png, final.png and failure.png. The final view shows N patched
// objects; the progress view shows TEXT as the last object and P % done; the failure view tells that
// the plugin PATH is damaged at object N.

#include "lib/patch.h"
#include "lib/screens/screen_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Options {
    ui::Size size{1280, 720};
    std::int64_t count = 1184;
    std::string label = "furn_de_ex_bench_01";
    std::int64_t percent = 37;
    std::string plugin = "/home/ana/Mods/Old Mill.esp";
    std::size_t object = 5821;
    bool noCell = false;
    std::vector<std::string> masters; // the final view of a run whose tables came from these masters
    std::vector<std::string> missing;
    std::int64_t unchanged = 0;
    std::string folder;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--size") {
            std::string size = value();
            auto x = size.find('x');
            if (x == std::string::npos)
                return false;
            options.size = {std::stod(size.substr(0, x)), std::stod(size.substr(x + 1))};
        } else if (arg == "--count") {
            options.count = std::stoll(value());
        } else if (arg == "--label") {
            options.label = value();
        } else if (arg == "--percent") {
            options.percent = std::stoll(value());
        } else if (arg == "--plugin") {
            options.plugin = value();
        } else if (arg == "--object") {
            options.object = std::stoull(value());
        } else if (arg == "--no-cell") {
            options.noCell = true;
        } else if (arg == "--masters" || arg == "--missing") {
            auto& list = arg == "--masters" ? options.masters : options.missing;
            std::string names = value();
            for (std::size_t start = 0, comma; start <= names.size(); start = comma + 1) {
                comma = std::min(names.find(',', start), names.size());
                if (comma > start)
                    list.push_back(names.substr(start, comma - start));
            }
        } else if (arg == "--unchanged") {
            options.unchanged = std::stoll(value());
        } else if (options.folder.empty() && !arg.starts_with("-")) {
            options.folder = arg;
        } else {
            return false;
        }
    }
    return !options.folder.empty();
}

bool write(HomeScreenDriver& driver, const Options& options, const char* name)
{
    // Some frames, so that the activity indicator shows a good part of its arc.
    for (int i = 0; i < 25; ++i)
        driver.frame();
    auto path = (std::filesystem::path(options.folder) / name).string();
    if (!driver.view().writePng(path)) {
        std::cerr << "quillmend-app-screens: error: cannot write " << path << "\n";
        return false;
    }
    std::cout << path << "\n";
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        if (!parse(argc, argv, options)) {
            std::cerr << "usage: quillmend-app-screens [--size WxH] [--count N] [--label TEXT] [--percent P]"
                         " [--plugin PATH] [--object N] [--no-cell] [--masters A,B] [--missing C,D] [--unchanged N] FOLDER\n";
            return 2;
        }
    } catch (const std::exception&) {
        std::cerr << "quillmend-app-screens: error: bad number in the arguments\n";
        return 2;
    }
    std::filesystem::create_directories(options.folder);
    const std::string& plugin = options.plugin;
    bool ok = true;
    {
        HomeScreenDriver driver(options.size, QUILLMEND_ASSETS_DIR, QUILLMEND_FONTS_DIR);
        ok = write(driver, options, "start.png") && ok;
    }
    {
        HomeScreenDriver driver(options.size, QUILLMEND_ASSETS_DIR, QUILLMEND_FONTS_DIR);
        objectCount = 100;
        processedCount = options.percent;
        currentRef().setValue(options.label);
        driver.choose(plugin);
        ok = write(driver, options, "progress.png") && ok;
    }
    {
        HomeScreenDriver driver(options.size, QUILLMEND_ASSETS_DIR, QUILLMEND_FONTS_DIR);
        driver.choose(plugin);
        if (options.masters.empty()) {
            driver.finishRun(options.count, options.noCell);
        } else {
            PatchSummary summary;
            summary.rewritten = options.count;
            summary.source = TableSource::masters;
            summary.mastersUsed = options.masters;
            summary.mastersMissing = options.missing;
            summary.unchanged = options.unchanged;
            driver.finishRun(summary);
        }
        ok = write(driver, options, "final.png") && ok;
    }
    {
        HomeScreenDriver driver(options.size, QUILLMEND_ASSETS_DIR, QUILLMEND_FONTS_DIR);
        driver.choose(plugin);
        PatchFailure failure;
        failure.kind = PatchErrorKind::outOfRange;
        failure.input = plugin;
        failure.object = options.object;
        driver.failRun(std::make_exception_ptr(PatchError(std::move(failure))));
        ok = write(driver, options, "failure.png") && ok;
    }
    return ok ? 0 : 1;
}
