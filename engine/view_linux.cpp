// The engine's view on Linux: an SDL2 window whose surface shows the engine's pixels (no GPU), and
// SDL's event queue as the platform queue of the UI loop.
//
// On X11 the loop sleeps in poll() on the X connection and an eventfd of its own, not in
// SDL_WaitEvent: while SDL waits, an event pushed from another thread makes SDL send a wake-up
// event to the window through a second X connection of its own. The X server orders the requests
// of each connection, not those of two: the wake-up could reach the server after the window's
// destruction had, and its BadWindow error then ended the process with exit code 1 when SDL
// closed that connection (Xlib's handler). With poll(), SDL never waits and sends no wake-up.

#include "engine/engine_core.h"
#include "engine/sdl_video_linux.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace engine {

namespace {

class SdlView final : public View {
public:
    SdlView(SDL_Window* window, Uint32 wakeEvent, ViewDelegate& delegate)
        : window_(window), wakeEvent_(wakeEvent), delegate_(delegate)
    {
        SDL_GetWindowSize(window_, &width_, &height_);
        ratio_ = scaleOfDisplay(SDL_GetWindowDisplayIndex(window_));
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11) {
            wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (wakeFd_ >= 0)
                connectionFd_ = ConnectionNumber(info.info.x11.display);
        }
    }
    ~SdlView() override
    {
        SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    void pollEvents() override
    {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            dispatch(event);
    }

    bool waitEvents(UiLoop::Nanos timeout) override
    {
        using namespace std::chrono;
        if (connectionFd_ >= 0 && (timeout < UiLoop::Nanos(0) || timeout >= milliseconds(1)))
            return pollConnection(timeout);
        SDL_Event event;
        if (timeout < UiLoop::Nanos(0)) {
            if (SDL_WaitEvent(&event))
                dispatch(event);
        } else if (timeout >= milliseconds(1)) {
            // SDL waits in whole milliseconds; the rest comes on the next turn.
            if (SDL_WaitEventTimeout(&event, static_cast<int>(duration_cast<milliseconds>(timeout).count())))
                dispatch(event);
        } else {
            // Below a millisecond no system timer is precise enough: sleep short and yield.
            auto until = steady_clock::now() + timeout;
            if (timeout > microseconds(200))
                std::this_thread::sleep_for(timeout - microseconds(100));
            while (steady_clock::now() < until)
                std::this_thread::yield();
            return false;
        }
        pollEvents();
        return true;
    }

    void wake() override
    {
        if (wakeFd_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
            return;
        }
        SDL_Event event{};
        event.type = wakeEvent_;
        SDL_PushEvent(&event);
    }

    QmFrameBuffer beginFrame() override
    {
        SDL_Surface* surface = SDL_GetWindowSurface(window_);
        if (!surface)
            return {};
        bool lost = surface != surface_;
        surface_ = surface;
        direct_ = surface->format->BytesPerPixel == 4 &&
            (surface->format->format == SDL_PIXELFORMAT_RGB888 || surface->format->format == SDL_PIXELFORMAT_ARGB8888) &&
            !SDL_MUSTLOCK(surface) && surface->pitch % 4 == 0;
        if (direct_)
            return {static_cast<uint32_t*>(surface->pixels), surface->w, surface->h, surface->pitch / 4, lost ? 1 : 0};
        // Another pixel format: paint into our own buffer and convert what changed when presenting.
        if (lost || buffer_.size() != std::size_t(surface->w) * surface->h) {
            buffer_.assign(std::size_t(surface->w) * surface->h, 0xFF000000u);
            lost = true;
        }
        return {buffer_.data(), surface->w, surface->h, surface->w, lost ? 1 : 0};
    }

    void present(const QmDirtyRect* rects, int count) override
    {
        if (!surface_ || count <= 0)
            return;
        std::vector<SDL_Rect> areas;
        for (int i = 0; i < count; ++i)
            areas.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
        if (!direct_) {
            SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(buffer_.data(), surface_->w, surface_->h, 32,
                surface_->w * 4, SDL_PIXELFORMAT_ARGB8888);
            if (source) {
                for (auto& area : areas) {
                    SDL_Rect target = area;
                    SDL_BlitSurface(source, &area, surface_, &target);
                }
                SDL_FreeSurface(source);
            }
        }
        SDL_UpdateWindowSurfaceRects(window_, areas.data(), static_cast<int>(areas.size()));
    }

    QmNativeWindow nativeWindow() const override { return window_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    double devicePixelRatio() const override { return ratio_; }
    UiLoop::Nanos frameInterval() const override
    {
        SDL_DisplayMode mode;
        int rate = 60;
        if (SDL_GetCurrentDisplayMode(std::max(0, SDL_GetWindowDisplayIndex(window_)), &mode) == 0 && mode.refresh_rate > 0)
            rate = mode.refresh_rate;
        return UiLoop::Nanos(1'000'000'000 / rate);
    }

    static double scaleOfDisplay(int index)
    {
        return qmGetDpiForMonitor(reinterpret_cast<QmNativeMonitor>(static_cast<intptr_t>(std::max(index, 0)))) / 96.0;
    }

private:
    // Sleeps until the X connection has something to read, wake() was called or `timeout` has
    // passed (negative: no limit), then handles what is queued. SDL's queue is looked at first:
    // events it has already read from the connection would not wake the poll.
    bool pollConnection(UiLoop::Nanos timeout)
    {
        SDL_PumpEvents();
        if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) {
            pollEvents();
            return true;
        }
        pollfd fds[2] = {{connectionFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        timespec limit{};
        if (timeout >= UiLoop::Nanos(0)) {
            limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
            limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
        }
        int ready = ppoll(fds, 2, timeout >= UiLoop::Nanos(0) ? &limit : nullptr, nullptr);
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
        }
        pollEvents();
        return true;
    }

    void dispatch(const SDL_Event& event)
    {
        switch (event.type) {
        case SDL_WINDOWEVENT:
            if (event.window.windowID != SDL_GetWindowID(window_))
                break;
            switch (event.window.event) {
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_DISPLAY_CHANGED:
                SDL_GetWindowSize(window_, &width_, &height_);
                ratio_ = scaleOfDisplay(SDL_GetWindowDisplayIndex(window_));
                surface_ = nullptr;
                delegate_.viewResized(width_, height_, ratio_);
                break;
            case SDL_WINDOWEVENT_EXPOSED:
                if (surface_)
                    delegate_.viewExposed();
                break;
            case SDL_WINDOWEVENT_LEAVE:
                delegate_.viewPointer(QM_POINTER_LEAVE, 0, 0, 0);
                break;
            case SDL_WINDOWEVENT_CLOSE:
                delegate_.viewCloseRequested();
                break;
            default:
                break;
            }
            break;
        case SDL_QUIT:
            delegate_.viewCloseRequested();
            break;
        case SDL_MOUSEMOTION:
            delegate_.viewPointer(QM_POINTER_MOVE, event.motion.x, event.motion.y, (event.motion.state & SDL_BUTTON_LMASK) ? 1 : 0);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (event.button.button == SDL_BUTTON_LEFT)
                delegate_.viewPointer(event.type == SDL_MOUSEBUTTONDOWN ? QM_POINTER_DOWN : QM_POINTER_UP, event.button.x,
                    event.button.y, event.type == SDL_MOUSEBUTTONDOWN ? 1 : 0);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            delegate_.viewKey(event.type == SDL_KEYDOWN ? QM_KEY_DOWN : QM_KEY_UP, event.key.keysym.sym, event.key.keysym.mod);
            break;
        default:
            break;
        }
    }

    SDL_Window* window_;
    Uint32 wakeEvent_;
    ViewDelegate& delegate_;
    int width_ = 0, height_ = 0;
    double ratio_ = 1;
    SDL_Surface* surface_ = nullptr;
    bool direct_ = true;
    std::vector<uint32_t> buffer_;
    int connectionFd_ = -1; // the X connection's descriptor, when the window is on X11
    int wakeFd_ = -1;       // written by wake() from any thread
};

} // namespace

std::unique_ptr<View> createView(int width, int height, ViewDelegate& delegate)
{
    // A desktop program: let the compositor and the screen saver do their work.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The pixel buffer goes to the window system as it is (X11 shared memory): a GL texture in
    // between costs a software GL pipeline on machines without a GPU.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (width <= 0 || height <= 0)
        return nullptr;
    std::string error;
    if (!startWindowSystemVideo(error)) {
        std::fprintf(stderr, "quillmend: cannot open a window: %s\n", error.c_str());
        return nullptr;
    }
    // Hidden until the host has titled and placed it.
    SDL_Window* window = SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
        SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (!window) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return nullptr;
    }
    Uint32 wakeEvent = SDL_RegisterEvents(1);
    if (wakeEvent == Uint32(-1)) {
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return nullptr;
    }
    return std::make_unique<SdlView>(window, wakeEvent, delegate);
}

} // namespace engine
