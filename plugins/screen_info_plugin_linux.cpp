#include "plugins/screen_info_plugin.h"

#include "plugins/plugin_support.h"

#include <SDL2/SDL.h>

namespace {

codec::Value screens()
{
    codec::List list;
    int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds{};
        if (SDL_GetDisplayBounds(i, &bounds) != 0)
            continue;
        uint32_t dpi = qmGetDpiForMonitor(reinterpret_cast<QmNativeMonitor>(static_cast<intptr_t>(i)));
        codec::Map screen;
        screen.emplace("index", codec::Value(i));
        screen.emplace("x", codec::Value(bounds.x));
        screen.emplace("y", codec::Value(bounds.y));
        screen.emplace("width", codec::Value(bounds.w));
        screen.emplace("height", codec::Value(bounds.h));
        screen.emplace("scale", codec::Value(dpi / 96.0));
        list.emplace_back(std::move(screen));
    }
    return codec::Value(std::move(list));
}

void onMessage(const uint8_t* message, size_t size, QmReplyRef reply, void*)
{
    auto call = codec::decodeMethodCall({message, size});
    if (!call)
        plugins::answerMalformed(reply);
    else if (call->method == "getScreens")
        plugins::answer(reply, codec::Envelope::ok(screens()));
    else
        plugins::answerUnknown(reply, call->method);
}

} // namespace

extern "C" void qmScreenInfoPluginRegister(QmPluginRegistrarRef registrar)
{
    qmRegistrarSetMessageHandler(registrar, "quillmend/screen_info", &onMessage, nullptr);
}
