#include "lib/home/platform_services.h"

#include "toolkit/services.h"
#include "lib/utils.h"

#include <array>
#include <cassert>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#if defined(_WIN32)
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace {

std::unique_ptr<UrlLauncherPlatform>& urlLauncher()
{
    static std::unique_ptr<UrlLauncherPlatform> installed;
    return installed;
}

std::unique_ptr<SystemFoldersPlatform>& systemFolders()
{
    static std::unique_ptr<SystemFoldersPlatform> installed;
    return installed;
}

// Both systems reach the desktop through the engine's URL-launching plug-in.
class ChannelUrlLauncher final : public UrlLauncherPlatform {
public:
    core::Task<bool> launch(std::string url) override { return ui::launchUrl(std::move(url)); }
};

std::optional<std::string> temporaryFolderOfSystem()
{
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        return std::nullopt;
    return utf8FromPath(folder);
}

#if defined(_WIN32)
std::optional<std::string> roamingAppData()
{
    PWSTR path = nullptr;
    HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(result))
        folder = utf8FromPath(std::filesystem::path(path));
    CoTaskMemFree(path);
    return folder;
}
#else
// The XDG data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::string> xdgDataHome()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
        return std::string(data);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share";
    return std::nullopt;
}
#endif

class NativeSystemFolders final : public SystemFoldersPlatform {
public:
    core::Task<std::optional<std::string>> temporaryFolder() override { co_return temporaryFolderOfSystem(); }
    core::Task<std::optional<std::string>> applicationSupportFolder() override
    {
#if defined(_WIN32)
        auto base = roamingAppData();
#else
        auto base = xdgDataHome();
#endif
        if (!base)
            co_return std::nullopt;
        co_return *base + pathSeparator + "quillmend";
    }
};

#if defined(_WIN32)
constexpr std::array<PlatformRegistration, 2> registrations{{
    {"url_launcher_windows", &registerUrlLauncher},
    {"system_folders_windows", &registerSystemFolders},
}};
#else
constexpr std::array<PlatformRegistration, 2> registrations{{
    {"url_launcher_linux", &registerUrlLauncher},
    {"system_folders_linux", &registerSystemFolders},
}};
#endif

} // namespace

UrlLauncherPlatform& UrlLauncherPlatform::instance()
{
    assert(urlLauncher() && "no URL launcher is installed");
    return *urlLauncher();
}

void UrlLauncherPlatform::setInstance(std::unique_ptr<UrlLauncherPlatform> implementation)
{
    urlLauncher() = std::move(implementation);
}

SystemFoldersPlatform& SystemFoldersPlatform::instance()
{
    assert(systemFolders() && "no system-folder service is installed");
    return *systemFolders();
}

void SystemFoldersPlatform::setInstance(std::unique_ptr<SystemFoldersPlatform> implementation)
{
    systemFolders() = std::move(implementation);
}

void registerUrlLauncher()
{
    UrlLauncherPlatform::setInstance(std::make_unique<ChannelUrlLauncher>());
}

void registerSystemFolders()
{
    SystemFoldersPlatform::setInstance(std::make_unique<NativeSystemFolders>());
}

std::span<const PlatformRegistration> platformRegistrations()
{
    return registrations;
}

void registerPlatformImplementations(std::span<const PlatformRegistration> registrations)
{
    for (const auto& registration : registrations) {
        try {
            registration.registerWith();
        } catch (const std::exception& error) {
            std::cout << "`" << registration.name << "` threw an error: " << error.what()
                      << ". The application may not work as expected." << std::endl;
            throw;
        } catch (...) {
            std::cout << "`" << registration.name << "` threw an error: unknown error"
                      << ". The application may not work as expected." << std::endl;
            throw;
        }
    }
}
