#pragma once

// The screen-information plug-in: channel "quillmend/screen_info", method "getScreens" gives the
// displays as a list of maps {index, x, y, width, height (physical pixels), scale (1.0 at 96 dpi)}.

#include "engine/embedder.h"
#include "plugins/plugin_export.h"

#define QM_SCREEN_INFO_PLUGIN_NAME "ScreenInfoPlugin"

#ifdef __cplusplus
extern "C" {
#endif
QM_PLUGIN_EXPORT void qmScreenInfoPluginRegister(QmPluginRegistrarRef registrar);
#ifdef __cplusplus
}
#endif
