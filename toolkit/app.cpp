/*
 * Connects the toolkit to the engine through a C table of functions and callbacks. startApp
 * creates the single binding, registers the callbacks and starts the application's main task;
 * runApp then gives the pipeline its root, and the engine drives frames, metrics and pointer input
 * from there until shutdown. Work posted to the loop and replies to method calls come back through
 * the same table. The callbacks catch exceptions and report them, so that none unwinds into the
 * engine.
 */
#include "toolkit/app.h"

#include "core/event_loop.h"
#include "core/spawn.h"
#include "toolkit/image.h"
#include "toolkit/pipeline.h"
#include "toolkit/text.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace ui {

namespace {

// Rethrows the exception being handled to learn its type, so it must be called from inside a catch
// block; elsewhere the bare throw would end the program.
void reportFailure(const char* where)
{
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillmend: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "quillmend: %s failed\n", where);
    }
}

// The engine's loop seen as the module's core::EventLoop.
class AppLoop final : public core::EventLoop {
public:
    explicit AppLoop(const QmAppHost& host) : host_(host) {}

    void post(Callback callback) override
    {
        // The lock is held across the host call, so a post from another thread either reaches the
        // engine before end() returns or is dropped.
        std::lock_guard lock(mutex_);
        // The allocated callback now belongs to runCallback, which frees it whether or not it is
        // to run.
        if (alive_)
            host_.post(host_.context, &runCallback, new Callback(std::move(callback)));
    }
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override
    {
        return host_.startTimer(host_.context, delay.count(), &runCallback, new Callback(std::move(callback)));
    }
    void cancelTimer(TimerId timer) override { host_.cancelTimer(host_.context, timer); }
    // The handle itself is the timer's data: no callback to allocate per wait.
    TimerId resumeAfter(std::chrono::nanoseconds delay, std::coroutine_handle<> awaiting) override
    {
        return host_.startTimer(host_.context, delay.count(), &resumeHandle, awaiting.address());
    }

    void end()
    {
        std::lock_guard lock(mutex_);
        alive_ = false;
    }

private:
    static void runCallback(void* data, int run)
    {
        // Takes ownership before looking at `run`, so the callback is freed when it is skipped and
        // when it throws.
        std::unique_ptr<Callback> callback(static_cast<Callback*>(data));
        if (!run)
            return;
        try {
            (*callback)();
        } catch (...) {
            reportFailure("a task");
        }
    }

    static void resumeHandle(void* handle, int run)
    {
        // The handle is not owned here: when `run` is zero, the coroutine is neither resumed nor
        // destroyed.
        if (!run)
            return;
        try {
            std::coroutine_handle<>::from_address(handle).resume();
        } catch (...) {
            reportFailure("a task");
        }
    }

    const QmAppHost& host_;
    std::mutex mutex_;
    bool alive_ = true;
};

// Everything that lives from startApp to shutdown. The host table is copied, and `loop` and the
// pipeline's functions refer to that copy, so `host` must stay declared before them.
struct Binding {
    explicit Binding(const QmAppHost* h) : host(*h), loop(host), pipeline([this] { host.scheduleFrame(host.context); })
    {
        pipeline.onTitle = [this](const std::string& title) { host.setApplicationTitle(host.context, title.c_str()); };
    }

    QmAppHost host;
    AppLoop loop;
    Pipeline pipeline;
    std::vector<std::string> arguments;
};

// Set by startApp and taken away first thing in onShutdown. The engine callbacks use it without a
// check, so they rely on being called between the two.
Binding* binding = nullptr;

Binding& requireBinding()
{
    if (!binding)
        throw std::logic_error("the toolkit is not bound to an engine");
    return *binding;
}

// Paints into the engine's buffer and returns how many rectangles were written to `dirty`; 0 after
// a failure.
int onFrame(void*, int64_t frameTimeNs, const QmFrameBuffer* buffer, QmDirtyRect* dirty)
{
    try {
        PixelView view{buffer->pixels, buffer->width, buffer->height, buffer->stride};
        auto painted = binding->pipeline.frame(std::chrono::nanoseconds(frameTimeNs), view, buffer->contentLost != 0);
        // The engine's array has room for QM_MAX_DIRTY_RECTS entries, so a longer list is merged
        // into one rectangle covering them all.
        if (painted.size() > QM_MAX_DIRTY_RECTS) {
            PixelRect all;
            for (auto& r : painted)
                all = all.unite(r);
            painted = {all};
        }
        for (std::size_t i = 0; i < painted.size(); ++i)
            dirty[i] = {painted[i].x, painted[i].y, painted[i].width, painted[i].height};
        return static_cast<int>(painted.size());
    } catch (...) {
        reportFailure("a frame");
        return 0;
    }
}

void onMetrics(void*, int32_t width, int32_t height, double ratio)
{
    try {
        binding->pipeline.setMetrics(width, height, ratio);
    } catch (...) {
        reportFailure("a size change");
    }
}

void onPointer(void*, int32_t kind, double x, double y, int32_t)
{
    try {
        // The engine reports physical pixels while the pipeline works in logical ones: x = 300 at
        // a ratio of 1.5 becomes 200.
        double ratio = binding->pipeline.mediaQuery().devicePixelRatio;
        Offset at{x / ratio, y / ratio};
        switch (kind) {
        case QM_POINTER_DOWN: binding->pipeline.pointer(PointerKind::down, at); break;
        case QM_POINTER_UP: binding->pipeline.pointer(PointerKind::up, at); break;
        case QM_POINTER_MOVE: binding->pipeline.pointer(PointerKind::move, at); break;
        case QM_POINTER_LEAVE: binding->pipeline.pointer(PointerKind::leave, at); break;
        default: break;
        }
    } catch (...) {
        reportFailure("pointer input");
    }
}

void onKey(void*, int32_t, int32_t, int32_t) {}

void onFontsChanged(void*)
{
    try {
        // Reloaded before the pipeline is told, so that its next layout finds the new fonts.
        Fonts::instance().reload();
        binding->pipeline.fontsChanged();
    } catch (...) {
        reportFailure("reloading the fonts");
    }
}

void onShutdown(void*)
{
    // Cleared first, so that a repeated shutdown does nothing and code run while the interface
    // closes finds no engine: runApp throws and method calls fail with "no_handler".
    Binding* ending = std::exchange(binding, nullptr);
    if (!ending)
        return;
    ending->loop.end();
    try {
        // Taking the root away can run code of the interface that asks for the current loop, so
        // the loop is made current for that time.
        core::CurrentLoopScope scope(ending->loop);
        ending->pipeline.setRoot(nullptr);
    } catch (...) {
        reportFailure("closing the interface");
    }
    // No pointer to the loop may remain once the binding that holds it is deleted.
    core::setCurrentLoop(nullptr);
    // What is still posted or waiting is released by the engine through its functions, which only
    // free their data once the loop has ended.
    delete ending;
}

} // namespace

// Returns 0 when started, and 1 for a missing host, a different ABI version, an application
// already bound, or an exception during the start.
int startApp(const QmAppHost* host, int argumentCount, const char* const* arguments, AppMain main)
{
    if (!host || host->abiVersion != QM_APP_ABI_VERSION || binding)
        return 1;
    try {
        binding = new Binding(host);
        for (int i = 0; i < argumentCount; ++i)
            binding->arguments.emplace_back(arguments[i] ? arguments[i] : "");
        Fonts::instance().setDirectory(host->fontsDirectory ? host->fontsDirectory : "");
        setAssetsDirectory(host->assetsDirectory ? host->assetsDirectory : "");
        // Set before main() is called, so that the task finds a loop to wait on.
        core::setCurrentLoop(&binding->loop);
        // Static, so that the table handed to the engine outlives this call.
        static const QmAppCallbacks callbacks{nullptr, onFrame, onMetrics, onPointer, onKey, onFontsChanged, onShutdown};
        host->setCallbacks(host->context, &callbacks);
        // The failure arrives as a pointer and is rethrown because reportFailure needs an
        // exception being handled.
        core::spawn(main(), [](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (...) {
                reportFailure("the application's main task");
            }
        });
        return 0;
    } catch (...) {
        reportFailure("starting the application");
        return 1;
    }
}

void ensureInitialized()
{
    requireBinding();
}

// The reference stays valid until shutdown deletes the binding.
const std::vector<std::string>& entryArguments()
{
    return requireBinding().arguments;
}

void runApp(WidgetRef root)
{
    requireBinding().pipeline.setRoot(std::move(root));
}

namespace {

// Suspends the calling coroutine while a method call is with the engine. It lives in that
// coroutine's frame, which keeps the channel name, the message and the place for the reply alive
// until the resume.
struct InvokeAwaiter {
    std::string channel;
    codec::Bytes message;
    std::optional<codec::Envelope> reply;
    bool replied = false;

    struct Pending {
        InvokeAwaiter* awaiter;
        std::coroutine_handle<> handle;
    };

    static void onReply(void* data, const uint8_t* envelope, size_t size)
    {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        if (!envelope)
            return; // the engine ends: the call never completes
        pending->awaiter->replied = true;
        // Decoded and stored before the resume, which may finish the coroutine and destroy the
        // awaiter; nothing may touch the awaiter after that.
        pending->awaiter->reply = codec::decodeEnvelope({envelope, size});
        pending->handle.resume();
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        Binding& b = requireBinding();
        // The Pending passes to onReply, which frees it even when the engine ends without an
        // answer.
        b.host.invokeMethod(b.host.context, channel.c_str(), message.data(), message.size(), &onReply, new Pending{this, handle});
    }
    codec::Envelope await_resume()
    {
        // Empty when the envelope's bytes could not be decoded.
        if (!reply)
            throw PlatformError("malformed_reply", "malformed reply on channel " + channel);
        return std::move(*reply);
    }
};

} // namespace

// Sends the encoded call and waits for its envelope. An error envelope becomes a PlatformError
// with the code, message and details of the other side, and a success hands over its result.
// `method` and `arguments` are taken by value so that the coroutine owns them.
core::Task<codec::Value> MethodChannel::invoke(std::string method, codec::Value arguments) const
{
    if (!binding)
        throw PlatformError("no_handler", "no engine to carry " + method + " on channel " + name_);
    // A named awaiter: g++ 12 destroys aggregate temporaries of a co_await expression twice.
    InvokeAwaiter awaiter{name_, codec::encodeMethodCall({method, std::move(arguments)}), {}, false};
    codec::Envelope envelope = co_await awaiter;
    if (!envelope.success)
        throw PlatformError(envelope.code, envelope.message, envelope.details);
    co_return std::move(envelope.result);
}

} // namespace ui
