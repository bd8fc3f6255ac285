#pragma once

#include "core/task.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The platform services of the application module, each an interface with one installed
// implementation. The module installs the implementations of the running system before its main
// task runs (registerPlatformImplementations); tests install their own.

// Opens addresses with the desktop's default handler.
class UrlLauncherPlatform {
public:
    virtual ~UrlLauncherPlatform() = default;
    // Completes with whether the system accepted the address; fails when the launch failed with an error.
    virtual core::Task<bool> launch(std::string url) = 0;

    // The installed implementation. Asserts that one is installed.
    static UrlLauncherPlatform& instance();
    static void setInstance(std::unique_ptr<UrlLauncherPlatform> implementation);
};

// The system's well-known folders, as UTF-8 paths; nothing when the system has no such folder.
class SystemFoldersPlatform {
public:
    virtual ~SystemFoldersPlatform() = default;
    virtual core::Task<std::optional<std::string>> temporaryFolder() = 0;
    // Where an application keeps its own files for the user ("quillmend" under the system's folder).
    virtual core::Task<std::optional<std::string>> applicationSupportFolder() = 0;

    static SystemFoldersPlatform& instance();
    static void setInstance(std::unique_ptr<SystemFoldersPlatform> implementation);
};

// The folder under which an application keeps its files for the user: the roaming application data
// folder on Windows; $XDG_DATA_HOME on Linux when it is an absolute path, else ~/.local/share.
// Nothing when the system gives none. (platform_services_linux.cpp, platform_services_win32.cpp)
std::optional<std::string> userDataFolder();

// The implementations over the engine's URL-launching plug-in and the system's folder calls.
void registerUrlLauncher();
void registerSystemFolders();

// One implementation to install: its name as printed when it fails, and what installs it.
struct PlatformRegistration {
    std::string_view name;
    void (*registerWith)();
};

// The implementations for the running system, in the order they are installed.
std::span<const PlatformRegistration> platformRegistrations();

// Installs each implementation in order. One that throws is printed to the standard output with its
// name and the error, and the error is passed on; the later ones are not installed.
void registerPlatformImplementations(std::span<const PlatformRegistration> registrations = platformRegistrations());
