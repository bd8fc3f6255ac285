#pragma once

// The boundary between the UI engine and the application module (data/app.so): a C interface of two
// tables of function pointers, so that no C++ object, allocation or exception crosses it. The engine
// and the module may each carry their own C++ runtime.
//
// The engine loads the module and calls its one exported entry, QM_APP_ENTRY_NAME, on the UI thread
// once the host has registered its plug-ins. The entry gets the engine's table (QmAppHost) and the
// entry arguments, installs its own table (QmAppCallbacks) through host->setCallbacks and returns 0;
// any other result ends the start. Applications do not use this header directly: engine/app.h does.

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QM_APP_EXPORT __declspec(dllexport)
#else
#define QM_APP_EXPORT __attribute__((visibility("default")))
#endif

#define QM_APP_ABI_VERSION 1
#define QM_APP_ENTRY_NAME "quillmendAppMain"

#ifdef __cplusplus
extern "C" {
#endif

// A unit of work handed to the engine. The engine calls it exactly once: with run = 1 to run it, or
// with run = 0 when it will never run (a cancelled timer, an engine that ends), to free `data`.
typedef void (*QmTaskFunction)(void* data, int run);

// The answer to a method call, called exactly once on the UI thread. `envelope` holds an encoded
// reply envelope (engine/codec.h); it is NULL (size 0) when no answer will come because the engine
// ends, and then the receiver only frees `data`.
typedef void (*QmReplyFunction)(void* data, const uint8_t* envelope, size_t size);

// The engine's pixel buffer for one frame: 32-bit pixels 0xAARRGGBB (in memory B, G, R, A), rows of
// `stride` pixels. The buffer keeps its content from one frame to the next unless `contentLost` is
// set (a new size, a new surface); then the application paints everything.
typedef struct {
    uint32_t* pixels;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t contentLost;
} QmFrameBuffer;

typedef struct {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} QmDirtyRect;

#define QM_MAX_DIRTY_RECTS 16

enum {
    QM_POINTER_DOWN = 1,
    QM_POINTER_UP = 2,
    QM_POINTER_MOVE = 3,
    QM_POINTER_LEAVE = 4,
};

enum {
    QM_KEY_DOWN = 1,
    QM_KEY_UP = 2,
};

// What the application module gives the engine, installed once by the entry.
typedef struct {
    void* context;
    // Paint what changed into `buffer` for a frame at `frameTimeNs` (a monotonic clock). Writes the
    // changed areas into `dirty` (at most QM_MAX_DIRTY_RECTS) and returns their count (0: nothing
    // changed).
    int (*frame)(void* context, int64_t frameTimeNs, const QmFrameBuffer* buffer, QmDirtyRect* dirty);
    // The view's size in physical pixels and the number of physical pixels per logical pixel.
    void (*metricsChanged)(void* context, int32_t width, int32_t height, double devicePixelRatio);
    // Pointer input, in physical pixels of the view; `buttons` is a bit set (1 = primary).
    void (*pointer)(void* context, int32_t kind, double x, double y, int32_t buttons);
    // Keyboard input: a key code of the platform layer (SDL keycode on Linux, virtual key on
    // Windows), QM_KEY_DOWN or QM_KEY_UP, and a bit set of modifiers.
    void (*key)(void* context, int32_t kind, int32_t keyCode, int32_t modifiers);
    // The font files were changed; read them again and repaint.
    void (*fontsChanged)(void* context);
    // The engine ends: release the interface and everything it holds. No callback follows.
    void (*shutdown)(void* context);
} QmAppCallbacks;

// What the engine gives the application module. Valid until the module's shutdown callback returns.
typedef struct {
    uint32_t abiVersion; // QM_APP_ABI_VERSION
    void* context;
    // Folders, absolute, UTF-8, without a trailing separator: the engine's assets (asset keys such as
    // "assets/images/background.jpg" are relative to it) and the fonts.
    const char* assetsDirectory;
    const char* fontsDirectory;

    void (*setCallbacks)(void* context, const QmAppCallbacks* callbacks);
    // Runs `function` on the UI thread after what is already posted. Any thread.
    void (*post)(void* context, QmTaskFunction function, void* data);
    // Runs `function` on the UI thread once, no earlier than `delayNs` from now. A delay below the
    // platform's timer resolution runs after what is pending now. UI thread only.
    uint64_t (*startTimer)(void* context, int64_t delayNs, QmTaskFunction function, void* data);
    // The timer's function is called with run = 0 unless it has run already. UI thread only.
    void (*cancelTimer)(void* context, uint64_t timer);
    // Asks for a frame at the display's next refresh. UI thread only.
    void (*scheduleFrame)(void* context);
    // Calls a method on the channel `channel` (a plug-in's or the engine's own): `message` is an
    // encoded method call. The reply comes through `reply`. UI thread only.
    void (*invokeMethod)(void* context, const char* channel, const uint8_t* message, size_t size,
        QmReplyFunction reply, void* replyData);
    // The application's title, as the toolkit reports it to the platform (UTF-8).
    void (*setApplicationTitle)(void* context, const char* title);
} QmAppHost;

typedef int (*QmAppEntryFunction)(const QmAppHost* host, int argumentCount, const char* const* arguments);

#ifdef __cplusplus
}
#endif
