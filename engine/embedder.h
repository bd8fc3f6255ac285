#pragma once

// The UI engine's embedding interface: what a native host (the Win32 runner, the Linux host) uses
// to start the engine in a view, feed it the top-level window's messages and register native
// plug-ins. A C interface, so that no C++ object, allocation or exception crosses the boundary
// between the host executable, the engine library and the plug-in libraries (each of which may
// carry its own C++ runtime).

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#if defined(QUILLMEND_ENGINE_BUILD)
#define QM_ENGINE_EXPORT __declspec(dllexport)
#else
#define QM_ENGINE_EXPORT __declspec(dllimport)
#endif
#else
#define QM_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QmViewController* QmViewControllerRef;
typedef struct QmEngine* QmEngineRef;
typedef struct QmView* QmViewRef;
typedef struct QmPluginRegistrar* QmPluginRegistrarRef;

// A native window handle: an HWND on Windows, an SDL_Window* on Linux.
typedef void* QmNativeWindow;
// A native monitor handle: an HMONITOR on Windows, a display index (cast) on Linux.
typedef void* QmNativeMonitor;

// What the host tells the engine at start. The paths are handed over as the host has them
// (relative paths are resolved against the executable's folder); the engine copies everything.
typedef struct {
    const wchar_t* assetsPath;    // folder of the engine's assets ("data\\engine_assets")
    const wchar_t* icuDataPath;   // accepted for compatibility; no file is needed there
    const wchar_t* appModulePath; // the application module ("data\\app.so")
    int entryArgumentCount;
    const char** entryArguments;  // UTF-8, zero-terminated; NULL when the count is 0
} QmEngineProject;

// Creates the engine from the project, creates a view of width x height physical pixels and runs
// the engine in it, which loads the application module and runs its entry. Never returns NULL:
// when the engine or the view cannot be made, the controller has no engine or no view.
QM_ENGINE_EXPORT QmViewControllerRef qmViewControllerCreate(int width, int height, const QmEngineProject* project);
// Ends the view and the engine and frees the controller.
QM_ENGINE_EXPORT void qmViewControllerDestroy(QmViewControllerRef controller);
// The engine of the controller, or NULL.
QM_ENGINE_EXPORT QmEngineRef qmViewControllerGetEngine(QmViewControllerRef controller);
// The view of the controller, or NULL when it could not be created.
QM_ENGINE_EXPORT QmViewRef qmViewControllerGetView(QmViewControllerRef controller);
// The view's native window, which the host may re-parent, move and focus.
QM_ENGINE_EXPORT QmNativeWindow qmViewGetNativeWindow(QmViewRef view);

// Lets the engine look at a message of the top-level window first (Windows). Returns true when the
// engine handled it; then *result holds the result for the system and the host does nothing more.
QM_ENGINE_EXPORT bool qmViewControllerHandleTopLevelWindowProc(QmViewControllerRef controller, QmNativeWindow window,
    uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* result);

// Linux: runs the engine's UI loop on the calling thread (the one that created the controller) until
// the view's window has been closed, by the window system's close request or by the window-management
// plug-in. Returns 0 after a close, 1 when the controller has no view or the application module did
// not start.
QM_ENGINE_EXPORT int qmViewControllerRunUntilClosed(QmViewControllerRef controller);
// The exit code the host ends with once the view is gone: 1 when the controller has no view or the
// application module did not start, 0 otherwise. On Windows, where the host runs the message loop, a
// module that does not start closes the top-level window (as a close request does), and the host
// asks for this code before it releases the controller.
QM_ENGINE_EXPORT int qmViewControllerGetExitCode(QmViewControllerRef controller);

// Reads the font files again.
QM_ENGINE_EXPORT void qmEngineReloadSystemFonts(QmEngineRef engine);
// The registrar through which the plug-in named `pluginName` registers its channels. Never NULL
// while the engine lives.
QM_ENGINE_EXPORT QmPluginRegistrarRef qmEngineGetRegistrarForPlugin(QmEngineRef engine, const char* pluginName);

// The DPI of a monitor; 96 means a scale of 100 %.
QM_ENGINE_EXPORT uint32_t qmGetDpiForMonitor(QmNativeMonitor monitor);
// Re-attaches the engine's own diagnostics streams after the host has attached a new console.
QM_ENGINE_EXPORT void qmEngineResyncOutputStreams(void);

// --- Plug-ins ---------------------------------------------------------------------------------
// A plug-in registers a method channel by name. Calls arrive on the engine's UI thread as an
// encoded method call (see engine/codec.h); the handler answers exactly once through the reply
// handle, on any thread, with an encoded envelope.
typedef struct QmReply* QmReplyRef;
typedef void (*QmMessageHandler)(const uint8_t* message, size_t size, QmReplyRef reply, void* userData);

QM_ENGINE_EXPORT void qmRegistrarSetMessageHandler(QmPluginRegistrarRef registrar, const char* channel,
    QmMessageHandler handler, void* userData);
// The top-level window that hosts the engine's view (for the window-management plug-in).
QM_ENGINE_EXPORT QmNativeWindow qmRegistrarGetTopLevelWindow(QmPluginRegistrarRef registrar);
QM_ENGINE_EXPORT void qmReplySend(QmReplyRef reply, const uint8_t* envelope, size_t size);

#ifdef __cplusplus
}
#endif
