/*
 * Checks the URL-launching call handler with lambdas in place of the system launcher, so nothing
 * is really opened. The cases cover a successful launch, a failed one and calls refused before
 * launching.
 */
#include "plugins/url_launcher.h"

#include <gtest/gtest.h>

namespace {

// Takes any codec value as the url, so that tests can also pass one of the wrong type.
codec::MethodCall launchCall(codec::Value url)
{
    codec::Map arguments;
    arguments.emplace("url", std::move(url));
    return {"launch", codec::Value(std::move(arguments))};
}

TEST(UrlLauncher, answersTrueOnceTheDesktopTookTheAddress)
{
    std::string launched;
    auto envelope = plugins::handleUrlLauncherCall(launchCall("file:///D:/Games/Tool/output/"), [&](const std::string& url) {
        launched = url;
        return std::optional<std::string>();
    });
    EXPECT_EQ(launched, "file:///D:/Games/Tool/output/");
    ASSERT_TRUE(envelope.success);
    EXPECT_EQ(envelope.result, codec::Value(true));
}

TEST(UrlLauncher, passesTheSystemsFailureBack)
{
    auto envelope = plugins::handleUrlLauncherCall(launchCall("file:///nowhere/"),
        [](const std::string&) { return std::optional<std::string>("no application handles it"); });
    ASSERT_FALSE(envelope.success);
    EXPECT_EQ(envelope.code, "launch_failed");
    // The handler puts the address before the system's own text.
    EXPECT_EQ(envelope.message, "cannot open file:///nowhere/: no application handles it");
}

TEST(UrlLauncher, refusesCallsItCannotCarryOut)
{
    int launches = 0;
    auto launch = [&](const std::string&) {
        ++launches;
        return std::optional<std::string>();
    };
    // A number and an empty text both fail the url check.
    EXPECT_EQ(plugins::handleUrlLauncherCall(launchCall(codec::Value(3)), launch).code, "bad_arguments");
    EXPECT_EQ(plugins::handleUrlLauncherCall(launchCall(""), launch).code, "bad_arguments");
    // The method is checked before the arguments, so the empty arguments do not matter here.
    EXPECT_EQ(plugins::handleUrlLauncherCall({"open", {}}, launch).code, "unknown_method");
    EXPECT_EQ(launches, 0);
}

} // namespace
