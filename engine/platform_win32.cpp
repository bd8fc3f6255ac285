// Paths, loading the application module and the DPI of a monitor on Windows.

#include "engine/engine_core.h"

#include <windows.h>

#include <string>

namespace engine {

std::string utf8FromWide(const std::wstring& text)
{
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), size, nullptr, nullptr);
    return converted;
}

std::wstring wideFromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), size);
    return converted;
}

namespace {

std::wstring executableDirectoryWide()
{
    // Paths may be longer than MAX_PATH: grow the buffer until the whole path fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return L".";
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator);
}

bool isAbsolute(const std::wstring& path)
{
    bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    bool unc = path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
    return drive || unc;
}

} // namespace

std::string executableDirectory()
{
    return utf8FromWide(executableDirectoryWide());
}

// Resolved paths use forward slashes, which every file function of Windows accepts, so that the
// portable code can take them apart at "/"; loadAppModule turns them back for the loader.
std::string resolveProjectPath(const wchar_t* path)
{
    std::wstring given = path ? path : L"";
    std::wstring resolved = isAbsolute(given) ? given : executableDirectoryWide() + L"\\" + given;
    for (wchar_t& c : resolved)
        if (c == L'\\')
            c = L'/';
    return utf8FromWide(resolved);
}

AppModule loadAppModule(const std::string& path)
{
    AppModule module;
    std::wstring widePath = wideFromUtf8(path);
    for (wchar_t& c : widePath)
        if (c == L'/')
            c = L'\\';
    // The module's own dependencies are looked for beside it first.
    HMODULE handle = LoadLibraryExW(widePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!handle) {
        module.error = path + ": cannot be loaded (error " + std::to_string(GetLastError()) + ")";
        return module;
    }
    module.entry = reinterpret_cast<QmAppEntryFunction>(reinterpret_cast<void*>(GetProcAddress(handle, QM_APP_ENTRY_NAME)));
    if (!module.entry) {
        module.error = path + ": no entry " + QM_APP_ENTRY_NAME;
        FreeLibrary(handle);
        return module;
    }
    // A loaded module stays loaded until the process ends: its threads and static objects may
    // outlive the engine.
    module.handle = handle;
    return module;
}

} // namespace engine

// GetDpiForMonitor is there from Windows 8.1 on (shcore.dll); before that, and when it fails, the
// system's DPI holds for every monitor.
extern "C" uint32_t qmGetDpiForMonitor(QmNativeMonitor monitor)
{
    using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const GetDpiForMonitorFunction getDpiForMonitor = [] {
        HMODULE shcore = LoadLibraryW(L"shcore.dll");
        return shcore ? reinterpret_cast<GetDpiForMonitorFunction>(
                            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    constexpr int effectiveDpi = 0; // MDT_EFFECTIVE_DPI
    UINT dpiX = 0, dpiY = 0;
    if (getDpiForMonitor && monitor && SUCCEEDED(getDpiForMonitor(static_cast<HMONITOR>(monitor), effectiveDpi, &dpiX, &dpiY))
        && dpiX > 0)
        return dpiX;
    HDC screen = GetDC(nullptr);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<uint32_t>(dpi) : 96;
}
