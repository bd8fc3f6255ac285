#include "runner/utils.h"
#include "runner/view_host_window.h"

#include <windows.h>
#include <objbase.h>

#include <cstdlib>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    // A process started from a console writes there; one started from the desktop gets a console
    // only under a debugger.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        OpenConsole();

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project(L"data");
    project.entryArguments = CollectArguments();

    ViewHostWindow window(project);
    if (!window.OpenWindow(L"Quillmend", {10, 10}, {1280, 720}))
        return EXIT_FAILURE;
    window.SetQuitWhenClosed(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    CoUninitialize();
    return window.ExitCode();
}
