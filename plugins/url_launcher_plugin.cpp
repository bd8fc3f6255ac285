#include "plugins/url_launcher_plugin.h"

#include "plugins/native.h"
#include "plugins/plugin_support.h"
#include "plugins/url_launcher.h"

#include <thread>

namespace {

void onMessage(const uint8_t* message, size_t size, QmReplyRef reply, void*)
{
    auto call = codec::decodeMethodCall({message, size});
    if (!call) {
        plugins::answerMalformed(reply);
        return;
    }
    // Finding and starting the handler may take a while (a file browser's start-up): off the UI thread.
    std::thread([call = std::move(*call), reply] {
        plugins::answer(reply, plugins::handleUrlLauncherCall(call, plugins::native::launchUrl));
    }).detach();
}

} // namespace

extern "C" void qmUrlLauncherPluginRegister(QmPluginRegistrarRef registrar)
{
    qmRegistrarSetMessageHandler(registrar, "quillmend/url_launcher", &onMessage, nullptr);
}
