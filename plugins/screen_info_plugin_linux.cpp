/*
 * Lists SDL's displays in index order; one whose bounds cannot be read is skipped, yet the others
 * keep their SDL index, so gaps can occur.
 */
#include "plugins/native.h"

#include <SDL2/SDL.h>

std::vector<plugins::native::Screen> plugins::native::screens()
{
    std::vector<Screen> list;
    int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds{};
        if (SDL_GetDisplayBounds(i, &bounds) != 0)
            continue;
        uint32_t dpi = qmGetDpiForMonitor(reinterpret_cast<QmNativeMonitor>(static_cast<intptr_t>(i)));
        list.push_back({i, bounds.x, bounds.y, bounds.w, bounds.h, dpi});
    }
    return list;
}
