// The engine's view on Windows: a child window that shows the engine's pixels with GDI (no GPU),
// and the UI loop driven from the host's message loop.
//
// The host owns the thread's GetMessageW loop. The UI loop runs in slices inside the handler of a
// message posted to the view: a slice turns the loop until a window message is waiting (looked for
// at most once a millisecond, in pollEvents) or the slice has lasted its time, and then returns so
// that the host's loop dispatches the message. When the UI loop has nothing to do, it waits inside
// the slice for a message, a wake-up (a post from any thread) or its next timer; waits below a
// millisecond are waited out without any system timer, so a one-microsecond timer gives one turn.
// Posted messages come before input, painting, timers and the quit message in GetMessageW's order:
// the next slice is posted at once only when no message waits; otherwise the view's next input
// message posts it, or at the latest the waker thread a millisecond later.

#include "engine/engine_core.h"

#include <windows.h>
#include <windowsx.h>
#include <mmsystem.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

// The view window of the engine in this process, for the services that need an owner window.
HWND currentViewWindow();

namespace {

using Clock = std::chrono::steady_clock;
using UiLoopNanos = UiLoop::Nanos;

constexpr UINT wakeMessage = WM_APP + 0x51;
constexpr auto sliceLength = std::chrono::milliseconds(16);
constexpr auto shortestWakerWait = std::chrono::milliseconds(1);
const wchar_t* const viewClassName = L"QUILLMEND_ENGINE_VIEW";

HWND liveViewWindow = nullptr;

// Posts the wake-up message at a given time, from a thread of its own.
class Waker {
public:
    explicit Waker(HWND window) : window_(window), thread_([this] { run(); }) {}
    ~Waker()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    // Posts the wake-up message once `delay` has passed; armed again before that, the earlier time wins.
    void arm(Clock::duration delay)
    {
        Clock::time_point due = Clock::now() + delay;
        {
            std::lock_guard lock(mutex_);
            if (armed_ && due_ <= due)
                return;
            armed_ = true;
            due_ = due;
        }
        changed_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!armed_) {
                changed_.wait(lock);
                continue;
            }
            if (changed_.wait_until(lock, due_) == std::cv_status::timeout || Clock::now() >= due_) {
                if (armed_ && Clock::now() >= due_) {
                    armed_ = false;
                    PostMessageW(window_, wakeMessage, 0, 0);
                }
            }
        }
    }

    HWND window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool stopping_ = false;
    Clock::time_point due_{};
    std::thread thread_;
};

int modifierBits()
{
    int bits = 0;
    if (GetKeyState(VK_SHIFT) < 0)
        bits |= 1;
    if (GetKeyState(VK_CONTROL) < 0)
        bits |= 2;
    if (GetKeyState(VK_MENU) < 0)
        bits |= 4;
    return bits;
}

class Win32View final : public View {
public:
    explicit Win32View(ViewDelegate& delegate) : delegate_(delegate) {}

    bool create(int width, int height)
    {
        registerClass();
        window_ = CreateWindowExW(0, viewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, width, height,
            HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), this);
        if (!window_)
            return false;
        liveViewWindow = window_;
        width_ = width;
        height_ = height;
        ratio_ = ratioOfMonitor();
        wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!wakeEvent_)
            return false;
        // Frames and timers of a millisecond need the system timer's finest period.
        timeBeginPeriod(1);
        waker_ = std::make_unique<Waker>(window_);
        created_ = true;
        // The first slice runs the application's entry once the host's loop runs.
        postSlice();
        return true;
    }

    ~Win32View() override
    {
        waker_.reset();
        if (created_)
            timeEndPeriod(1);
        if (wakeEvent_)
            CloseHandle(wakeEvent_);
        if (window_) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
        }
        if (liveViewWindow == window_)
            liveViewWindow = nullptr;
    }

    // UiLoop::Platform. The host's message loop dispatches the window messages: a waiting message
    // ends the slice.
    void pollEvents() override
    {
        if (HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0)
            messageWaiting_ = true;
    }

    bool waitEvents(UiLoopNanos timeout) override
    {
        if (timeout >= UiLoopNanos(0) && timeout < shortestWakerWait) {
            // Below a millisecond no system timer is precise enough: wait it out here.
            auto until = Clock::now() + timeout;
            while (Clock::now() < until)
                std::this_thread::yield();
            return false;
        }
        DWORD milliseconds = INFINITE;
        if (timeout >= UiLoopNanos(0))
            milliseconds = static_cast<DWORD>((timeout + std::chrono::milliseconds(1) - UiLoopNanos(1)) / std::chrono::milliseconds(1));
        DWORD woken = MsgWaitForMultipleObjectsEx(1, &wakeEvent_, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0 + 1)
            messageWaiting_ = true;
        return true;
    }

    void wake() override { SetEvent(wakeEvent_); }

    QmFrameBuffer beginFrame() override
    {
        bool lost = false;
        if (pixels_.size() != std::size_t(width_) * std::size_t(height_) || bufferWidth_ != width_) {
            pixels_.assign(std::size_t(width_) * std::size_t(height_), 0xFF000000u);
            bufferWidth_ = width_;
            bufferHeight_ = height_;
            lost = true;
        }
        return {pixels_.data(), bufferWidth_, bufferHeight_, bufferWidth_, lost ? 1 : 0};
    }

    void present(const QmDirtyRect* rects, int count) override
    {
        if (!window_ || count <= 0 || pixels_.empty())
            return;
        HDC dc = GetDC(window_);
        if (!dc)
            return;
        for (int i = 0; i < count; ++i)
            blit(dc, rects[i].x, rects[i].y, rects[i].width, rects[i].height);
        ReleaseDC(window_, dc);
        presented_ = true;
    }

    QmNativeWindow nativeWindow() const override { return window_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    double devicePixelRatio() const override { return ratio_; }
    UiLoopNanos frameInterval() const override
    {
        int rate = 60;
        if (HDC screen = GetDC(nullptr)) {
            int refresh = GetDeviceCaps(screen, VREFRESH);
            if (refresh > 1)
                rate = refresh;
            ReleaseDC(nullptr, screen);
        }
        return UiLoopNanos(1'000'000'000 / rate);
    }

    HWND window() const { return window_; }

private:
    static void registerClass()
    {
        static bool registered = false;
        if (registered)
            return;
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &Win32View::procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = viewClassName;
        registered = RegisterClassW(&windowClass) != 0;
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            auto* self = static_cast<Win32View*>(create->lpCreateParams);
            self->window_ = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Win32View*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self)
            return DefWindowProcW(window, message, wparam, lparam);
        if (message == WM_NCDESTROY) {
            self->window_ = nullptr;
            if (liveViewWindow == window)
                liveViewWindow = nullptr;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            return DefWindowProcW(window, message, wparam, lparam);
        }
        return self->handle(window, message, wparam, lparam);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        switch (message) {
        case wakeMessage:
            runSlice();
            return 0;
        case WM_SIZE: {
            int width = LOWORD(lparam), height = HIWORD(lparam);
            double ratio = ratioOfMonitor();
            if (created_ && width > 0 && height > 0 && (width != width_ || height != height_ || ratio != ratio_)) {
                width_ = width;
                height_ = height;
                ratio_ = ratio;
                delegate_.viewResized(width_, height_, ratio_);
                restartSlice();
            }
            return 0;
        }
        case WM_DPICHANGED_AFTERPARENT: {
            double ratio = ratioOfMonitor();
            if (created_ && ratio != ratio_) {
                ratio_ = ratio;
                delegate_.viewResized(width_, height_, ratio_);
                restartSlice();
            }
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            paint(window);
            return 0;
        case WM_MOUSEMOVE:
            if (!tracking_) {
                TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
                tracking_ = TrackMouseEvent(&track) != 0;
            }
            pointer(QM_POINTER_MOVE, lparam, (wparam & MK_LBUTTON) ? 1 : 0);
            return 0;
        case WM_LBUTTONDOWN:
            SetCapture(window);
            SetFocus(window);
            pointer(QM_POINTER_DOWN, lparam, 1);
            return 0;
        case WM_LBUTTONUP:
            if (GetCapture() == window)
                ReleaseCapture();
            pointer(QM_POINTER_UP, lparam, 0);
            return 0;
        case WM_MOUSELEAVE:
            tracking_ = false;
            delegate_.viewPointer(QM_POINTER_LEAVE, 0, 0, 0);
            restartSlice();
            return 0;
        case WM_KEYDOWN:
        case WM_KEYUP:
            delegate_.viewKey(message == WM_KEYDOWN ? QM_KEY_DOWN : QM_KEY_UP, static_cast<int>(wparam), modifierBits());
            restartSlice();
            return 0;
        default:
            // System keys (Alt+F4 among them) go on to the default handling, which closes the
            // top-level window.
            return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    void pointer(int kind, LPARAM lparam, int buttons)
    {
        delegate_.viewPointer(kind, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam), buttons);
        restartSlice();
    }

    // After input the next slice comes at once, not after the waker's millisecond.
    void restartSlice()
    {
        if (created_)
            postSlice();
    }

    void postSlice()
    {
        if (!slicePosted_) {
            slicePosted_ = true;
            PostMessageW(window_, wakeMessage, 0, 0);
        }
    }

    double ratioOfMonitor() const
    {
        HMONITOR monitor = MonitorFromWindow(GetAncestor(window_, GA_ROOT), MONITOR_DEFAULTTONEAREST);
        return qmGetDpiForMonitor(monitor) / 96.0;
    }

    void runSlice()
    {
        slicePosted_ = false;
        // A modal loop inside a turn (a window drag, a system dialog) dispatched this: the outer
        // slice goes on once that loop returns.
        if (inSlice_)
            return;
        UiLoop* loop = engineLoop();
        if (!loop || stopped_)
            return;
        inSlice_ = true;
        messageWaiting_ = false;
        auto start = Clock::now();
        while (!messageWaiting_ && Clock::now() - start < sliceLength && window_ && !loop->quitting())
            loop->turn();
        inSlice_ = false;
        if (!window_)
            return;
        if (loop->quitting()) {
            // The engine has ended (its application module did not start): no more slices, and the
            // top-level window closes as on a close request, which ends the host's message loop.
            stopped_ = true;
            PostMessageW(GetAncestor(window_, GA_ROOT), WM_CLOSE, 0, 0);
            return;
        }
        // A waiting message goes first: a slice posted now would come before it (and before any
        // timer or quit message, which GetMessageW makes only when nothing is posted), so the
        // waker posts the next one a millisecond later.
        if (messageWaiting_ || HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0)
            waker_->arm(shortestWakerWait);
        else
            postSlice();
    }

    UiLoop* engineLoop()
    {
        auto* engine = dynamic_cast<Engine*>(&delegate_);
        return engine ? engine->loop() : nullptr;
    }

    void paint(HWND window)
    {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        if (dc) {
            if (presented_ && !pixels_.empty()) {
                RECT area = paint.rcPaint;
                blit(dc, area.left, area.top, area.right - area.left, area.bottom - area.top);
            } else {
                FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            }
        }
        EndPaint(window, &paint);
    }

    // Copies one area of the buffer to the window: the rows of the area form a top-down DIB of their
    // own, so that no source offset has to be given in bottom-up terms.
    void blit(HDC dc, int x, int y, int width, int height)
    {
        x = std::max(x, 0);
        y = std::max(y, 0);
        width = std::min(width, bufferWidth_ - x);
        height = std::min(height, bufferHeight_ - y);
        if (width <= 0 || height <= 0)
            return;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = bufferWidth_;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        const uint32_t* rows = pixels_.data() + std::size_t(y) * std::size_t(bufferWidth_);
        SetDIBitsToDevice(dc, x, y, static_cast<DWORD>(width), static_cast<DWORD>(height), x, 0, 0,
            static_cast<UINT>(height), rows, &info, DIB_RGB_COLORS);
    }

    ViewDelegate& delegate_;
    HWND window_ = nullptr;
    int width_ = 0, height_ = 0;
    double ratio_ = 1;
    std::vector<uint32_t> pixels_;
    int bufferWidth_ = 0, bufferHeight_ = 0;
    bool created_ = false; // the size and the ratio are known and the waker runs
    bool presented_ = false;
    bool tracking_ = false;
    HANDLE wakeEvent_ = nullptr; // set by wake() from any thread; ends a wait inside a slice
    bool inSlice_ = false;
    bool slicePosted_ = false;
    bool messageWaiting_ = false;
    bool stopped_ = false; // the engine's loop has ended: no slice runs any more
    std::unique_ptr<Waker> waker_;
};

} // namespace

HWND currentViewWindow()
{
    return liveViewWindow;
}

std::unique_ptr<View> createView(int width, int height, ViewDelegate& delegate)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    auto view = std::make_unique<Win32View>(delegate);
    if (!view->create(width, height))
        return nullptr;
    return view;
}

} // namespace engine
