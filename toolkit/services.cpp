/*
 * Turns typed C++ calls into channel messages and the replies back into C++ values. Each coroutine
 * opens a channel by name, suspends until the reply comes and, where it returns a value, checks
 * the type of the reply before reading it. A reply of an unexpected type becomes an empty or false
 * result. WindowManager drops the replies and only waits for them.
 */
#include "toolkit/services.h"

#include "toolkit/app.h"

namespace ui {

namespace {

// An integer is widened, so a scale sent as 2 reads as 2.0; a missing field or another type gives
// the fallback.
double numberOr(const codec::Value* value, double fallback)
{
    if (value && value->isInt())
        return double(*value->asInt());
    if (value && value->isDouble())
        return *value->asDouble();
    return fallback;
}

} // namespace

core::Task<std::optional<std::vector<std::string>>> pickFiles(FileTypeFilter filter)
{
    codec::List extensions;
    for (auto& e : filter.extensions)
        extensions.emplace_back(e);
    codec::Map arguments;
    arguments.emplace("label", codec::Value(filter.label));
    arguments.emplace("extensions", codec::Value(std::move(extensions)));
    MethodChannel channel(fileSelectorChannel);
    codec::Value result = co_await channel.invoke("openFile", std::move(arguments));
    const codec::List* list = result.asList();
    // No list or an empty one counts as a cancelled dialog.
    if (!list || list->empty())
        co_return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& item : *list)
        if (item.isText())
            paths.push_back(*item.asText());
    // Keeps the rule that a returned list has at least one path, even when no item was text.
    if (paths.empty())
        co_return std::nullopt;
    co_return paths;
}

core::Task<bool> launchUrl(std::string url)
{
    codec::Map arguments;
    arguments.emplace("url", codec::Value(std::move(url)));
    MethodChannel channel(urlLauncherChannel);
    codec::Value result = co_await channel.invoke("launch", std::move(arguments));
    // A reply that is not a boolean counts as not accepted.
    co_return result.asBool() && *result.asBool();
}

core::Task<std::vector<ScreenInfo>> screens()
{
    MethodChannel channel(screenInfoChannel);
    codec::Value result = co_await channel.invoke("getScreens");
    std::vector<ScreenInfo> out;
    if (const codec::List* list = result.asList()) {
        for (const auto& item : *list) {
            ScreenInfo info;
            // Missing fields do not drop the screen: they read as 0, and the scale as 1.
            info.index = int(numberOr(item.find("index"), 0));
            info.x = int(numberOr(item.find("x"), 0));
            info.y = int(numberOr(item.find("y"), 0));
            info.width = int(numberOr(item.find("width"), 0));
            info.height = int(numberOr(item.find("height"), 0));
            info.scale = numberOr(item.find("scale"), 1);
            out.push_back(info);
        }
    }
    co_return out;
}

core::Task<void> WindowManager::ensureInitialized()
{
    MethodChannel channel(windowManagerChannel);
    co_await channel.invoke("ensureInitialized");
}

core::Task<void> WindowManager::waitUntilReadyToShow()
{
    MethodChannel channel(windowManagerChannel);
    co_await channel.invoke("waitUntilReadyToShow");
}

core::Task<void> WindowManager::close()
{
    MethodChannel channel(windowManagerChannel);
    co_await channel.invoke("close");
}

WindowManager& windowManager()
{
    static WindowManager instance;
    return instance;
}

} // namespace ui
