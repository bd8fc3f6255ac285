#include "plugins/url_launcher_plugin.h"

#include "plugins/plugin_support.h"
#include "plugins/url_launcher.h"

#include <gio/gio.h>

#include <thread>

namespace {

std::optional<std::string> launchWithGio(const std::string& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return std::nullopt;
    std::string message = error && error->message ? error->message : "the desktop refused it";
    if (error)
        g_error_free(error);
    return message;
}

void onMessage(const uint8_t* message, size_t size, QmReplyRef reply, void*)
{
    auto call = codec::decodeMethodCall({message, size});
    if (!call) {
        plugins::answerMalformed(reply);
        return;
    }
    // Finding and starting the handler may take a while (a file browser's start-up): off the UI thread.
    std::thread([call = std::move(*call), reply] {
        plugins::answer(reply, plugins::handleUrlLauncherCall(call, launchWithGio));
    }).detach();
}

} // namespace

extern "C" void qmUrlLauncherPluginRegister(QmPluginRegistrarRef registrar)
{
    qmRegistrarSetMessageHandler(registrar, "quillmend/url_launcher", &onMessage, nullptr);
}
