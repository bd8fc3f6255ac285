#pragma once

// Export marker of the native plug-in libraries' registration entries.
#if defined(_WIN32)
#if defined(QUILLMEND_PLUGIN_BUILD)
#define QM_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QM_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define QM_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
