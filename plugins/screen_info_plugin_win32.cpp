#include "plugins/screen_info_plugin.h"

#include "plugins/plugin_support.h"

#include <windows.h>

namespace {

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
    auto& list = *reinterpret_cast<codec::List*>(data);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info))
        return TRUE;
    const RECT& bounds = info.rcMonitor;
    codec::Map screen;
    screen.emplace("index", codec::Value(static_cast<int>(list.size())));
    screen.emplace("x", codec::Value(static_cast<int>(bounds.left)));
    screen.emplace("y", codec::Value(static_cast<int>(bounds.top)));
    screen.emplace("width", codec::Value(static_cast<int>(bounds.right - bounds.left)));
    screen.emplace("height", codec::Value(static_cast<int>(bounds.bottom - bounds.top)));
    screen.emplace("scale", codec::Value(qmGetDpiForMonitor(monitor) / 96.0));
    list.emplace_back(std::move(screen));
    return TRUE;
}

codec::Value screens()
{
    codec::List list;
    EnumDisplayMonitors(nullptr, nullptr, &addMonitor, reinterpret_cast<LPARAM>(&list));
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
