// The Linux host: opens the window "Quillmend" with the engine's view and the application module
// from the data folder beside the executable, and runs it until the window is closed.

#include "linux/view_host.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    linuxhost::ViewHost window("data", std::move(arguments));
    if (!window.open("Quillmend", {10, 10}, {1280, 720}))
        return 1;
    return window.runUntilClosed();
}
