// Paths, loading the application module and the display's scale on Linux.

#include "engine/engine_core.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace engine {

std::string executableDirectory()
{
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0)
        return ".";
    path.resize(static_cast<std::size_t>(n));
    auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string resolveProjectPath(const wchar_t* path)
{
    std::string utf8;
    for (const wchar_t* p = path; p && *p; ++p) {
        char32_t c = static_cast<char32_t>(*p);
        // Hosts may give the project in Windows form ("data\\app.so").
        if (c == U'\\')
            c = U'/';
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (!utf8.empty() && utf8.front() == '/')
        return utf8;
    return executableDirectory() + "/" + utf8;
}

AppModule loadAppModule(const std::string& path)
{
    AppModule module;
    // RTLD_LOCAL: the module's own copy of the toolkit and the C++ runtime's symbols stay its own.
    module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.handle) {
        const char* error = dlerror();
        module.error = error ? error : path + ": cannot be loaded";
        return module;
    }
    module.entry = reinterpret_cast<QmAppEntryFunction>(dlsym(module.handle, QM_APP_ENTRY_NAME));
    if (!module.entry) {
        module.error = path + ": no entry " + QM_APP_ENTRY_NAME;
        dlclose(module.handle);
        module.handle = nullptr;
    }
    // A loaded module stays loaded until the process ends: its threads and static objects may
    // outlive the engine.
    return module;
}

} // namespace engine

// The desktop's scale on X11 is its Xft.dpi resource (what the desktop's display settings set); it
// holds for every monitor. Without it, or without X11, the scale is 100 %.
extern "C" uint32_t qmGetDpiForMonitor(QmNativeMonitor)
{
    static const uint32_t dpi = [] {
        uint32_t result = 96;
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return result;
        if (const char* resources = XResourceManagerString(display)) {
            XrmInitialize();
            XrmDatabase database = XrmGetStringDatabase(resources);
            char* type = nullptr;
            XrmValue value{};
            if (database && XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
                double parsed = std::atof(value.addr);
                if (parsed >= 48 && parsed <= 960)
                    result = static_cast<uint32_t>(parsed + 0.5);
            }
            if (database)
                XrmDestroyDatabase(database);
        }
        XCloseDisplay(display);
        return result;
    }();
    return dpi;
}
