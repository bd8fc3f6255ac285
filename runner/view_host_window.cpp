/*
 * Starts the UI engine inside a native window and passes the window's messages to it. The base
 * class calls OnWindowCreated once the window exists, HandleMessage for its messages and
 * OnWindowDestroyed on teardown. The view controller member marks the engine's lifetime: while it
 * is null, messages go straight to the base class.
 */
#include "runner/view_host_window.h"

#include "plugins/screen_info_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/window_manager_plugin.h"

EngineProject::EngineProject(const std::wstring& projectFolder)
    : assetsPath(projectFolder + L"\\engine_assets")
    , icuDataPath(projectFolder + L"\\icudtl.dat")
    , appModulePath(projectFolder + L"\\app.so")
{
}

ViewHostWindow::ViewHostWindow(const EngineProject& project) : project(project) {}

ViewHostWindow::~ViewHostWindow()
{
    // Released here because the base destructor's teardown no longer reaches this class's
    // OnWindowDestroyed; it matters when the window was not closed before.
    viewController.reset();
}

bool ViewHostWindow::OnWindowCreated()
{
    if (!Win32Window::OnWindowCreated())
        return false;

    RECT frame = ClientArea();
    // Holds borrowed pointers into the project's texts, so both must stay unchanged until the
    // create call returns.
    std::vector<const char*> arguments;
    for (const std::string& argument : project.entryArguments)
        arguments.push_back(argument.c_str());
    QmEngineProject engineProject{};
    engineProject.assetsPath = project.assetsPath.c_str();
    engineProject.icuDataPath = project.icuDataPath.c_str();
    engineProject.appModulePath = project.appModulePath.c_str();
    engineProject.entryArgumentCount = static_cast<int>(arguments.size());
    engineProject.entryArguments = arguments.empty() ? nullptr : arguments.data();
    viewController.reset(qmViewControllerCreate(frame.right - frame.left, frame.bottom - frame.top, &engineProject));

    if (!viewController)
        return false;
    QmEngineRef engine = qmViewControllerGetEngine(viewController.get());
    QmViewRef view = qmViewControllerGetView(viewController.get());
    // The controller is kept on failure; the destructor or a later teardown releases it.
    if (engine == nullptr || view == nullptr)
        return false;
    RegisterNativePlugins(engine);
    AttachContent(static_cast<HWND>(qmViewGetNativeWindow(view)));
    return true;
}

LRESULT ViewHostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // A claimed message ends here, WM_DESTROY included; an unclaimed font change goes on to the
    // base class after the reload.
    if (viewController) {
        intptr_t result = 0;
        if (qmViewControllerHandleTopLevelWindowProc(viewController.get(), window, message, wparam, lparam, &result))
            return result;
    }
    if (message == WM_FONTCHANGE && viewController) {
        if (QmEngineRef engine = qmViewControllerGetEngine(viewController.get()))
            qmEngineReloadSystemFonts(engine);
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void ViewHostWindow::OnWindowDestroyed()
{
    if (viewController) {
        exitCode = qmViewControllerGetExitCode(viewController.get());
        // The member is emptied before the release, so messages that arrive while the view is
        // being destroyed no longer reach the engine. A second call finds null and keeps the exit
        // code read above.
        ViewControllerHandle released = std::move(viewController);
        released.reset();
    }
    Win32Window::OnWindowDestroyed();
}

void RegisterNativePlugins(QmEngineRef engine)
{
    qmScreenInfoPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_SCREEN_INFO_PLUGIN_NAME));
    qmUrlLauncherPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_URL_LAUNCHER_PLUGIN_NAME));
    qmWindowManagerPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_WINDOW_MANAGER_PLUGIN_NAME));
}
