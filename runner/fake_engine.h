#pragma once

// Controls of the stand-in engine that the host's tests link instead of the real engine library.
// It implements the embedding interface and the three plug-in registration entries, and writes
// every call it gets to a log, one line per call.

#include <stdint.h>

#if defined(QUILLMEND_FAKE_ENGINE_BUILD)
#define QM_FAKE_EXPORT __declspec(dllexport)
#else
#define QM_FAKE_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t dpi;            // what qmGetDpiForMonitor answers
    int createEngine;        // whether the controller gets an engine
    int createView;          // whether the controller gets a view
    uint32_t claimedMessage; // a top-level message the engine reports handled (0: none)
    intptr_t claimedResult;  // the result it gives for it
    int exitCode;            // what qmViewControllerGetExitCode answers
} FakeEngineSettings;

// Clears the log and applies `settings`.
QM_FAKE_EXPORT void fakeEngineReset(const FakeEngineSettings* settings);
// The log so far: lines such as "create 1264x681", "registrar ScreenInfoPlugin", "destroy".
QM_FAKE_EXPORT const char* fakeEngineLog(void);
// The native window of the last view created (NULL when there is none).
QM_FAKE_EXPORT void* fakeEngineViewWindow(void);

#ifdef __cplusplus
}
#endif
