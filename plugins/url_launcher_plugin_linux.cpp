/*
 * Launches an address through GIO and, on failure, copies the error's text into a string before
 * the GError is freed.
 */
#include "plugins/native.h"

#include <gio/gio.h>

std::optional<std::string> plugins::native::launchUrl(const std::string& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return std::nullopt;
    std::string message = error && error->message ? error->message : "the desktop refused it";
    if (error)
        g_error_free(error);
    return message;
}
