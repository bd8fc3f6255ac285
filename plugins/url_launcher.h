#pragma once

#include "engine/codec.h"

#include <functional>
#include <optional>
#include <string>

namespace plugins {

// What launching an address gave: nothing on success, the system's message on failure.
using UrlLaunch = std::function<std::optional<std::string>(const std::string& url)>;

// The answer to one call on the URL-launching channel, launching through `launch`.
codec::Envelope handleUrlLauncherCall(const codec::MethodCall& call, const UrlLaunch& launch);

} // namespace plugins
