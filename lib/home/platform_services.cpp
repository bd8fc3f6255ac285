/*
 * Keeps one installed URL launcher and one installed system-folder service for the whole process,
 * and supplies the native implementation of each. The register functions build an implementation
 * and hand it to setInstance, and instance() then gives callers access to it.
 * registerPlatformImplementations runs a list of such functions and has to come before the first
 * use of instance().
 */
#include "lib/home/platform_services.h"

#include "lib/utils.h"
#include "toolkit/services.h"

#include <cassert>
#include <exception>
#include <filesystem>
#include <iostream>

namespace {

// Returns the pointer by reference, so the same function serves for reading and replacing. The
// static is created empty on the first call, whatever the order in which other globals are
// initialised.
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
    // With an error code the call reports a missing folder without throwing, and the caller gets
    // nothing instead of a failed task.
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        return std::nullopt;
    return utf8FromPath(folder);
}

class NativeSystemFolders final : public SystemFoldersPlatform {
public:
    core::Task<std::optional<std::string>> temporaryFolder() override { co_return temporaryFolderOfSystem(); }
    core::Task<std::optional<std::string>> applicationSupportFolder() override
    {
        auto base = userDataFolder();
        if (!base)
            co_return std::nullopt;
        // Only the path is put together here; the folder is not created.
        co_return *base + pathSeparator + "quillmend";
    }
};

} // namespace

UrlLauncherPlatform& UrlLauncherPlatform::instance()
{
    assert(urlLauncher() && "no URL launcher is installed");
    return *urlLauncher();
}

void UrlLauncherPlatform::setInstance(std::unique_ptr<UrlLauncherPlatform> implementation)
{
    // Destroys the implementation installed before, so a reference obtained earlier from
    // instance() must not be used afterwards.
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

void registerPlatformImplementations(std::span<const PlatformRegistration> registrations)
{
    for (const auto& registration : registrations) {
        try {
            registration.registerWith();
        } catch (const std::exception& error) {
            std::cout << "`" << registration.name << "` threw an error: " << error.what()
                      << ". The application may not work as expected." << std::endl;
            // Rethrows the same exception with its type intact and ends the loop; implementations
            // installed earlier stay in place.
            throw;
        } catch (...) {
            // What was thrown is not a std::exception and so has no message to print.
            std::cout << "`" << registration.name << "` threw an error: unknown error"
                      << ". The application may not work as expected." << std::endl;
            throw;
        }
    }
}
