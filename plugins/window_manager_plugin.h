#pragma once

// The window-management plug-in: channel "quillmend/window_manager", methods "ensureInitialized"
// (answers once the plug-in is ready), "waitUntilReadyToShow" (answers once the window is shown,
// after bringing a full-screen, maximised or minimised window back to its normal state) and "close"
// (asks the window to close, as the window system's close button does).

#include "engine/embedder.h"
#include "plugins/plugin_export.h"

#define QM_WINDOW_MANAGER_PLUGIN_NAME "WindowManagerPlugin"

#ifdef __cplusplus
extern "C" {
#endif
QM_PLUGIN_EXPORT void qmWindowManagerPluginRegister(QmPluginRegistrarRef registrar);
#ifdef __cplusplus
}
#endif
