/*
 * Answers calls on the screen channel: onMessage decodes the bytes, and for "getScreens" the local
 * screens() turns the system's list from plugins::native into codec maps. The handler keeps no
 * state, so it is registered with a null data pointer.
 */
#include "plugins/screen_info_plugin.h"

#include "plugins/native.h"
#include "plugins/plugin_support.h"

namespace {

codec::Value screens()
{
    codec::List list;
    for (const plugins::native::Screen& screen : plugins::native::screens()) {
        codec::Map entry;
        entry.emplace("index", codec::Value(screen.index));
        entry.emplace("x", codec::Value(screen.x));
        entry.emplace("y", codec::Value(screen.y));
        entry.emplace("width", codec::Value(screen.width));
        entry.emplace("height", codec::Value(screen.height));
        // Dividing by 96.0 keeps the fraction: 144 dpi gives 1.5.
        entry.emplace("scale", codec::Value(screen.dpi / 96.0));
        list.emplace_back(std::move(entry));
    }
    return codec::Value(std::move(list));
}

// Each path answers the reply exactly once, before returning.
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
