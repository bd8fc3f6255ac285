/*
 * Validates a decoded launch call and maps the outcome to an envelope; the launcher is passed in,
 * so this logic runs without a desktop.
 */
#include "plugins/url_launcher.h"

namespace plugins {

codec::Envelope handleUrlLauncherCall(const codec::MethodCall& call, const UrlLaunch& launch)
{
    if (call.method != "launch")
        return codec::Envelope::error("unknown_method", "no method " + call.method);
    const codec::Value* url = call.arguments.find("url");
    if (!url || !url->isText() || url->asText()->empty())
        return codec::Envelope::error("bad_arguments", "launch needs a url");
    // A returned value means failure, so the true branch is the error.
    if (auto failure = launch(*url->asText()))
        return codec::Envelope::error("launch_failed", "cannot open " + *url->asText() + ": " + *failure);
    return codec::Envelope::ok(true);
}

} // namespace plugins
