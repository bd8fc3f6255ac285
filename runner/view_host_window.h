#pragma once

#include "engine/embedder.h"
#include "runner/win32_window.h"

#include <memory>
#include <string>
#include <vector>

// What the host tells the UI engine at start: three paths relative to the executable's folder,
// handed over as they stand, and the application's entry arguments.
struct EngineProject {
    // From the project folder (without a trailing separator), e.g. "data".
    explicit EngineProject(const std::wstring& projectFolder);

    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring appModulePath;
    std::vector<std::string> entryArguments; // UTF-8
};

// The top-level window that hosts the UI engine: once its native window exists it creates the
// engine's view controller at the size of the client area (which starts the engine and the
// application module), registers the native plug-ins and makes the engine's view its child
// content. The engine sees every message of the window first. The view controller, and with it the
// engine, is released when the window is destroyed.
class ViewHostWindow : public Win32Window {
public:
    explicit ViewHostWindow(const EngineProject& project);
    ~ViewHostWindow() override;

    // The process's exit code once the window is gone: 1 when the engine's application module did
    // not start (the engine then closes the window), 0 after a close.
    int ExitCode() const { return exitCode; }

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool OnWindowCreated() override;
    void OnWindowDestroyed() override;

private:
    struct ViewControllerRelease {
        void operator()(QmViewControllerRef controller) const { qmViewControllerDestroy(controller); }
    };
    using ViewControllerHandle = std::unique_ptr<QmViewController, ViewControllerRelease>;

    EngineProject project;
    ViewControllerHandle viewController;
    int exitCode = 0;
};

// Registers the native plug-ins with the engine, in the order screen information, URL launching,
// window management; each gets the registrar that the engine keeps under its name.
void RegisterNativePlugins(QmEngineRef engine);
