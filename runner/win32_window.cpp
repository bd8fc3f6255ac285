/*
 * Wraps one native top-level window in an object and leaves its content to derived classes.
 * OpenWindow registers the window class if needed and creates the window; WindowProcedure ties the
 * handle to the object at WM_NCCREATE and sends later messages to the virtual HandleMessage.
 * Teardown starts from OpenWindow, the destructor or WM_DESTROY and calls OnWindowDestroyed before
 * the native window is gone. The class registration and the object count are shared by the whole
 * process, without a lock.
 */
#include "runner/win32_window.h"

#include "engine/embedder.h"
#include "runner/resource.h"

namespace {

// One for the whole process, kept until the process ends.
struct WindowClassRegistry {
    bool classRegistered = false;

    static WindowClassRegistry& Get()
    {
        static WindowClassRegistry* registry = new WindowClassRegistry();
        return *registry;
    }
};

int liveWindowCount = 0;

} // namespace

Win32Window::Win32Window()
{
    ++liveWindowCount;
}

Win32Window::~Win32Window()
{
    // Lowered before the teardown, so that the last object sees zero and unregisters the class.
    --liveWindowCount;
    TearDown();
}

const wchar_t* Win32Window::ClassName()
{
    return L"QUILLMEND_HOST_WINDOW";
}

bool Win32Window::OpenWindow(const std::wstring& title, const Point& origin, const Size& size)
{
    TearDown();

    WindowClassRegistry& registry = WindowClassRegistry::Get();
    if (!registry.classRegistered) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = WindowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = ClassName();
        RegisterClassW(&windowClass);
        registry.classRegistered = true;
    }

    HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
    // 144 dpi gives 1.5, so a width of 1280 becomes 1920. The monitor is picked by the origin
    // before scaling.
    double scale = qmGetDpiForMonitor(monitor) / 96.0;

    // Messages arrive before this call returns; passing the object lets WindowProcedure set the
    // handle at WM_NCCREATE, not here.
    HWND window = CreateWindowExW(0, ClassName(), title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
        ScaleByDpi(origin.x, scale), ScaleByDpi(origin.y, scale), ScaleByDpi(size.width, scale),
        ScaleByDpi(size.height, scale), nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr)
        return false;
    return OnWindowCreated();
}

void Win32Window::TearDown()
{
    // DestroyWindow below sends WM_DESTROY, which clears the handle and calls TearDown again; the
    // inner call finds null and ends the recursion. OnWindowDestroyed can thus run twice, and
    // overrides must bear it.
    OnWindowDestroyed();
    if (windowHandle != nullptr) {
        DestroyWindow(windowHandle);
        windowHandle = nullptr;
    }
    if (liveWindowCount == 0) {
        UnregisterClassW(ClassName(), nullptr);
        WindowClassRegistry::Get().classRegistered = false;
    }
}

void Win32Window::SetQuitWhenClosed(bool flag)
{
    quitWhenClosed = flag;
}

void Win32Window::AttachContent(HWND content)
{
    childContent = content;
    // Comes before the move, since a child's position is relative to its parent.
    SetParent(content, windowHandle);
    RECT frame = ClientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(content);
}

RECT Win32Window::ClientArea()
{
    RECT frame{};
    GetClientRect(windowHandle, &frame);
    return frame;
}

std::int32_t Win32Window::ScaleByDpi(std::int32_t value, double factor)
{
    // Cuts toward zero: 10 at 1.25 is 12.5 and becomes 12.
    return static_cast<std::int32_t>(value * factor);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // Cleared first, so TearDown does not destroy a window that is already going away. The
        // quit message follows the teardown, so a derived class can release its content before it.
        windowHandle = nullptr;
        TearDown();
        if (quitWhenClosed)
            PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        // The system suggests a rectangle for the new scale; a changed size brings WM_SIZE, which
        // refits the content.
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
            suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE: {
        RECT frame = ClientArea();
        if (childContent != nullptr)
            MoveWindow(childContent, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        return 0;
    }
    case WM_ACTIVATE:
        if (childContent != nullptr)
            SetFocus(childContent);
        return 0;
    default:
        return DefWindowProcW(windowHandle, message, wparam, lparam);
    }
}

bool Win32Window::OnWindowCreated()
{
    return true;
}

void Win32Window::OnWindowDestroyed() {}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Messages before WM_NCCREATE find no object and get the default handling at the end.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        EnableNonClientScaling(window);
        self->windowHandle = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

void Win32Window::EnableNonClientScaling(HWND window)
{
    // Looked up at run time because older systems lack the function; without it the call is
    // skipped. FreeLibrary balances the load.
    HMODULE user32 = LoadLibraryA("User32.dll");
    if (user32 == nullptr)
        return;
    using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScalingFunction>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable != nullptr)
        enable(window);
    FreeLibrary(user32);
}
