#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// The native top-level window, a base class for windows that host one child window (the child
// content). It registers its window class on demand, creates the window at a position and size in
// logical units (96 dots per inch is 1:1) scaled to the DPI of the monitor where it appears, routes
// the window's messages to HandleMessage, keeps the child content filling the client area and
// holding the focus, follows DPI changes and, when asked, ends the thread's message loop once the
// window is destroyed. Everything runs on the thread of the message loop.
class Win32Window {
public:
    struct Point {
        std::int32_t x;
        std::int32_t y;
    };
    struct Size {
        std::int32_t width;
        std::int32_t height;
    };

    Win32Window();
    // Lowers the live-window count and tears the window down; the class is unregistered when this
    // was the last object. Only the base hooks run here: subclasses release their own resources in
    // their own destructors.
    virtual ~Win32Window();

    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates and shows the native window at `origin` with the outer size `size`, both in logical
    // units. True when the window exists and OnWindowCreated returned true; when that hook fails,
    // the window stays open until the object tears it down.
    bool OpenWindow(const std::wstring& title, const Point& origin, const Size& size);

    // Runs the destroyed hook, destroys the native window if there is one, and unregisters the
    // window class when no object is alive any more.
    void TearDown();

    // When true, the destruction of the native window posts the quit message.
    void SetQuitWhenClosed(bool flag);

    // Makes `content` a child of the window that fills its client area and holds the focus.
    void AttachContent(HWND content);

    // The client rectangle of the native window.
    RECT ClientArea();

    // `value` times `factor`, truncated toward zero.
    static std::int32_t ScaleByDpi(std::int32_t value, double factor);

    // The fixed name of the window class of every Win32Window.
    static const wchar_t* ClassName();

protected:
    // Handles the window's messages (all but WM_NCCREATE). An override passes what it does not
    // consume on to this version, which handles destruction, DPI change, size and activation and
    // gives everything else to the system's default handling.
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    // Runs at the end of OpenWindow, once the native window exists and is shown.
    virtual bool OnWindowCreated();
    // Runs whenever the window is torn down (also on a fresh object, at the start of OpenWindow).
    virtual void OnWindowDestroyed();

    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    // Turns on the system's scaling of the non-client area where the system offers it.
    static void EnableNonClientScaling(HWND window);

    bool quitWhenClosed = false;
    HWND windowHandle = nullptr;
    HWND childContent = nullptr;
};
