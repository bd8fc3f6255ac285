#pragma once

// Starting SDL's video on Linux, shared by the engine's view and the Linux host (header only: no
// C++ crosses the engine's library boundary).

#include <SDL2/SDL.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace engine {

// Xlib's own error handler ends the process with exit code 1 on any X error. Errors that reach this
// one are written to stderr and the program goes on: an error about a window that is already gone
// (a late request of a toolkit while a window closes) must not turn a clean close into a failure.
inline int logXError(Display* display, XErrorEvent* error)
{
    char text[256] = "unknown error";
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "quillmend: X error ignored: %s (request %d.%d, resource 0x%lx, serial %lu)\n", text,
        error->request_code, error->minor_code, error->resourceid, error->serial);
    return 0;
}

// Makes logXError the process's X error handler (there is one for all connections and threads).
// SDL saves the handler it finds when its video starts and puts it back when its video ends; GTK
// replaces it when it starts and puts it back after each of its error traps. So it is installed
// before SDL's video starts and again once GTK has started.
inline void installXErrorLog()
{
    XSetErrorHandler(&logXError);
}

// Whether SDL's video driver `name` shows windows of a window system. When no display answers (no
// DISPLAY, a server that does not reply in time), SDL falls back to drivers that draw into memory
// only (offscreen, dummy): a program on one of them has no window and never sees a close request.
inline bool isWindowSystemDriver(const char* name)
{
    return name && (std::strcmp(name, "x11") == 0 || std::strcmp(name, "wayland") == 0);
}

// Starts SDL's video subsystem on a window system's driver. On failure the subsystem is not
// left started, and `error` says why, in lower case.
inline bool startWindowSystemVideo(std::string& error)
{
    installXErrorLog();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = std::string("cannot open the display: ") + SDL_GetError();
        return false;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!isWindowSystemDriver(driver)) {
        const char* display = SDL_getenv("DISPLAY");
        error = (display ? "the display '" + std::string(display) + "' did not answer" : std::string("DISPLAY is not set")) +
            ": SDL's video driver would be '" + (driver ? driver : "none") + "', which shows no window";
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    return true;
}

} // namespace engine
