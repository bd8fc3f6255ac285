/*
 * Answers the engine's embedding calls from a settings record and keeps a text log, so a test can
 * check what the host asked for and in which order. A test applies settings with fakeEngineReset,
 * lets the host create a controller and then reads the log. Settings, log and last view are shared
 * without a lock, so calls must come from one thread. The controller owns engine and view, the
 * engine owns its registrars, and the plain pointers handed out end with the controller.
 */
#include "runner/fake_engine.h"

#include "engine/embedder.h"
#include "plugins/screen_info_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/window_manager_plugin.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>

struct QmEngine {
    std::map<std::string, std::unique_ptr<QmPluginRegistrar>> registrars;
};
struct QmView {
    HWND window = nullptr;
    // What GetParent gave right after creation; a different parent later means that the host has
    // attached the view.
    HWND initialParent = nullptr;
};
struct QmViewController {
    std::unique_ptr<QmEngine> engine;
    std::unique_ptr<QmView> view;
};
struct QmPluginRegistrar {
    std::string name;
};

namespace {

FakeEngineSettings settings{96, 1, 1, 0, 0, 0};
std::string callLog;
QmView* lastView = nullptr;

void write(const std::string& line)
{
    callLog += line;
    callLog += '\n';
}

// Keeps ASCII and turns each other UTF-16 unit into '?', so a surrogate pair gives two; null gives
// an empty text.
std::string narrow(const wchar_t* text)
{
    std::string result;
    for (; text != nullptr && *text != 0; ++text)
        result += *text < 128 ? static_cast<char>(*text) : '?';
    return result;
}

void registered(const char* plugin, QmPluginRegistrarRef registrar)
{
    bool attached = lastView != nullptr && GetParent(lastView->window) != lastView->initialParent;
    write(std::string("register ") + plugin + " with " + (registrar != nullptr ? registrar->name : "none")
        + (attached ? " after attach" : " before attach"));
}

} // namespace

extern "C" {

// Copies the settings, so the caller's record may go away. The last view stays known, which lets a
// test change settings while a window is open.
void fakeEngineReset(const FakeEngineSettings* newSettings)
{
    settings = *newSettings;
    callLog.clear();
}

// Points into the log itself: the next logged call or reset can invalidate it, so copy the text
// first.
const char* fakeEngineLog(void)
{
    return callLog.c_str();
}

void* fakeEngineViewWindow(void)
{
    return lastView != nullptr ? lastView->window : nullptr;
}

QmViewControllerRef qmViewControllerCreate(int width, int height, const QmEngineProject* project)
{
    std::string line = "create " + std::to_string(width) + "x" + std::to_string(height) + " assets="
        + narrow(project->assetsPath) + " icu=" + narrow(project->icuDataPath)
        + " app=" + narrow(project->appModulePath) + " args=" + std::to_string(project->entryArgumentCount);
    for (int i = 0; i < project->entryArgumentCount; ++i)
        line += std::string(" [") + project->entryArguments[i] + "]";
    // With a count of 0 the list should be null; otherwise this marker ends the line and a search
    // for "args=0\n" fails.
    if (project->entryArgumentCount == 0 && project->entryArguments != nullptr)
        line += " list-without-count";
    write(line);

    auto* controller = new QmViewController();
    if (settings.createEngine)
        controller->engine = std::make_unique<QmEngine>();
    if (settings.createView) {
        controller->view = std::make_unique<QmView>();
        // A child window needs a parent before the host's window is known, so it starts under the
        // message-only parent and stays off the screen until SetParent moves it.
        controller->view->window = CreateWindowExW(0, L"STATIC", L"view", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
            HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
        controller->view->initialParent = GetParent(controller->view->window);
        lastView = controller->view.get();
    }
    return controller;
}

void qmViewControllerDestroy(QmViewControllerRef controller)
{
    MSG quit;
    // PM_NOREMOVE leaves the quit message for the thread's loop; the log just tells whether it was
    // already pending.
    bool quitPending = PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
    write(std::string("destroy") + (quitPending ? " after quit" : ""));
    if (controller->view) {
        DestroyWindow(controller->view->window);
        if (lastView == controller->view.get())
            lastView = nullptr;
    }
    delete controller;
}

int qmViewControllerGetExitCode(QmViewControllerRef)
{
    write("exit code");
    return settings.exitCode;
}

QmEngineRef qmViewControllerGetEngine(QmViewControllerRef controller)
{
    return controller->engine.get();
}

QmViewRef qmViewControllerGetView(QmViewControllerRef controller)
{
    return controller->view.get();
}

QmNativeWindow qmViewGetNativeWindow(QmViewRef view)
{
    return view->window;
}

bool qmViewControllerHandleTopLevelWindowProc(QmViewControllerRef, QmNativeWindow, uint32_t message, uintptr_t,
    intptr_t, intptr_t* result)
{
    // 0 turns claiming off, so message 0 itself cannot be claimed. With claimedMessage 5 (WM_SIZE)
    // the log gets "claimed 5"; other messages leave no line here.
    if (settings.claimedMessage == 0 || message != settings.claimedMessage)
        return false;
    write("claimed " + std::to_string(message));
    *result = settings.claimedResult;
    return true;
}

void qmEngineReloadSystemFonts(QmEngineRef)
{
    write("reload fonts");
}

QmPluginRegistrarRef qmEngineGetRegistrarForPlugin(QmEngineRef engine, const char* pluginName)
{
    write(std::string("registrar ") + pluginName);
    // The first request for a name adds an empty entry that is filled below; a later one returns
    // the same registrar.
    auto& registrar = engine->registrars[pluginName];
    if (!registrar)
        registrar = std::make_unique<QmPluginRegistrar>(QmPluginRegistrar{pluginName});
    return registrar.get();
}

uint32_t qmGetDpiForMonitor(QmNativeMonitor)
{
    return settings.dpi;
}

void qmEngineResyncOutputStreams(void)
{
    write("resync streams");
}

void qmRegistrarSetMessageHandler(QmPluginRegistrarRef, const char*, QmMessageHandler, void*) {}

QmNativeWindow qmRegistrarGetTopLevelWindow(QmPluginRegistrarRef)
{
    return nullptr;
}

void qmReplySend(QmReplyRef, const uint8_t*, size_t) {}

void qmScreenInfoPluginRegister(QmPluginRegistrarRef registrar)
{
    registered("screen info", registrar);
}

void qmUrlLauncherPluginRegister(QmPluginRegistrarRef registrar)
{
    registered("URL launching", registrar);
}

void qmWindowManagerPluginRegister(QmPluginRegistrarRef registrar)
{
    registered("window management", registrar);
}

} // extern "C"
