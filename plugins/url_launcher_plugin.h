#pragma once

// The URL-launching plug-in: channel "quillmend/url_launcher", method "launch" with {url: text}
// opens the address with the desktop's default handler and answers true, or an error
// "launch_failed" with the system's message.

#include "engine/embedder.h"
#include "plugins/plugin_export.h"

#define QM_URL_LAUNCHER_PLUGIN_NAME "UrlLauncherPlugin"

#ifdef __cplusplus
extern "C" {
#endif
QM_PLUGIN_EXPORT void qmUrlLauncherPluginRegister(QmPluginRegistrarRef registrar);
#ifdef __cplusplus
}
#endif
