#pragma once

#include "core/task.h"
#include "engine/app_abi.h"
#include "engine/codec.h"
#include "toolkit/widgets.h"

#include <stdexcept>
#include <string>
#include <vector>

// Running an application module inside the engine. An application module is a shared library
// (data/app.so) that links the toolkit statically and exports one entry, defined by
// QUILLMEND_APP_ENTRY with the module's main task:
//
//   core::Task<void> appMain() {
//       ui::ensureInitialized();
//       co_await someChannelCall();
//       ui::runApp(std::make_shared<MyApp>());
//   }
//   QUILLMEND_APP_ENTRY(appMain)
//
// The main task runs on the UI thread, whose core::currentLoop() is the engine's event loop; so do
// all continuations of the application's tasks.

namespace ui {

using AppMain = core::Task<void> (*)();

// Binds the toolkit to the engine (scheduling, rendering, channels) and starts `main`. What the
// exported entry calls; returns the entry's result (0 when started).
int startApp(const QmAppHost* host, int argumentCount, const char* const* arguments, AppMain main);

// Makes sure the toolkit is bound to the engine, so that channels work before the root runs.
// Throws std::logic_error when called outside an application started by startApp.
void ensureInitialized();

// The entry arguments the host passed on (UTF-8).
const std::vector<std::string>& entryArguments();

// Attaches `root` as the root of the interface (replacing an earlier one) and schedules the first frame.
void runApp(WidgetRef root);

// A method call that the other side answered with an error.
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string code, const std::string& message, codec::Value details = {})
        : std::runtime_error(message), code_(std::move(code)), details_(std::move(details))
    {
    }
    const std::string& code() const { return code_; }
    const codec::Value& details() const { return details_; }

private:
    std::string code_;
    codec::Value details_;
};

// A named channel to a native plug-in or to the engine's own services.
class MethodChannel {
public:
    explicit MethodChannel(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    // Calls `method` with `arguments` and completes with the result. Fails with PlatformError when
    // the other side answers with an error (code "no_handler" when nobody listens on the channel).
    core::Task<codec::Value> invoke(std::string method, codec::Value arguments = {}) const;

private:
    std::string name_;
};

} // namespace ui

#define QUILLMEND_APP_ENTRY(mainFunction)                                                                 \
    extern "C" QM_APP_EXPORT int quillmendAppMain(                                                        \
        const QmAppHost* host, int argumentCount, const char* const* arguments)                           \
    {                                                                                                     \
        return ::ui::startApp(host, argumentCount, arguments, mainFunction);                              \
    }
