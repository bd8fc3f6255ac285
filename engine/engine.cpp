/*
 * Joins an application module, a window and a UI loop: window events and frames go out through the
 * application's callbacks, and the application calls back through a table of host functions.
 * start() makes the view, loads the module and builds the loop, in that order. A method call
 * passes from invoke() over the loop to the channel's handler, and its answer from sendReply()
 * over the loop to the receiver. Engine and reply handles share a ReplyHub, whose mutex guards the
 * loop pointer and the set of unanswered handles, so an answer may come from another thread or
 * after shutdown.
 */
#include "engine/codec.h"
#include "engine/engine_core.h"

#include <cstdio>
#include <cstring>

namespace engine {

namespace {

// A C task of the application: run once, or released unrun when its std::function is destroyed.
class AppTask {
public:
    AppTask(QmTaskFunction function, void* data) : function_(function), data_(data) {}
    ~AppTask()
    {
        // The second argument tells the application which case it is: 0 here for a task released
        // unrun, 1 in run().
        if (function_)
            function_(data_, 0);
    }
    AppTask(const AppTask&) = delete;
    AppTask& operator=(const AppTask&) = delete;
    void run()
    {
        // Cleared before the call, so the destructor finds null and does not report a task that
        // ran as released.
        if (QmTaskFunction f = std::exchange(function_, nullptr))
            f(data_, 1);
    }

private:
    QmTaskFunction function_;
    void* data_;
};

core::EventLoop::Callback wrap(QmTaskFunction function, void* data)
{
    // A std::function must be copyable and AppTask is not, so copies of the callback share one
    // task; it is released when the last copy goes.
    auto task = std::make_shared<AppTask>(function, data);
    return [task] { task->run(); };
}

// An answer on its way to the application; tells it "no answer" when destroyed unsent.
class PendingAnswer {
public:
    PendingAnswer(QmReplyFunction function, void* data, std::vector<uint8_t> envelope)
        : function_(function), data_(data), envelope_(std::move(envelope))
    {
    }
    ~PendingAnswer()
    {
        // A null envelope of size 0 means that no answer comes. Nothing is called after deliver()
        // or take(), as both leave function_ null.
        if (function_)
            function_(data_, nullptr, 0);
    }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    void deliver()
    {
        if (QmReplyFunction f = std::exchange(function_, nullptr))
            f(data_, envelope_.data(), envelope_.size());
    }
    // Hands the receiver over to someone else, who answers in its place.
    std::pair<QmReplyFunction, void*> take() { return {std::exchange(function_, nullptr), data_}; }

private:
    QmReplyFunction function_;
    void* data_;
    std::vector<uint8_t> envelope_;
};

std::string parentOf(const std::string& path)
{
    // "/opt/app/assets" gives "/opt/app", a bare "assets" gives ".", and "/assets" gives an empty
    // string, so that appending "/fonts" still yields "/fonts".
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace

struct HostFunctions {
    static Engine& of(void* context) { return *static_cast<Engine*>(context); }

    static void setCallbacks(void* context, const QmAppCallbacks* callbacks)
    {
        Engine& e = of(context);
        if (!callbacks)
            return;
        // The table is copied, so the caller's struct need not outlive this call; a later call
        // replaces it, and a null one leaves it as it was.
        e.app_ = *callbacks;
        e.appReady_ = true;
        // viewResized() drops sizes that arrive before the callbacks are installed, so the
        // application is given the current size here.
        if (e.view_ && e.app_.metricsChanged)
            e.app_.metricsChanged(e.app_.context, e.view_->width(), e.view_->height(), e.view_->devicePixelRatio());
    }
    static void post(void* context, QmTaskFunction function, void* data)
    {
        of(context).loop_->post(wrap(function, data));
    }
    static uint64_t startTimer(void* context, int64_t delayNs, QmTaskFunction function, void* data)
    {
        UiLoop& loop = *of(context).loop_;
        // The application's per-object yield: queued as it is, with no allocation.
        if (UiLoop::isImmediate(std::chrono::nanoseconds(delayNs)))
            return loop.startImmediate(function, data);
        return loop.startTimer(std::chrono::nanoseconds(delayNs), wrap(function, data));
    }
    static void cancelTimer(void* context, uint64_t timer) { of(context).loop_->cancelTimer(timer); }
    static void scheduleFrame(void* context)
    {
        // Also before the callbacks are installed: the frame is drawn once they are.
        Engine& e = of(context);
        if (e.loop_)
            e.loop_->scheduleFrame();
    }
    static void invokeMethod(void* context, const char* channel, const uint8_t* message, size_t size,
        QmReplyFunction reply, void* replyData)
    {
        // The message is copied because the handler runs on a later turn, when the caller's buffer
        // may be gone. A null channel becomes the empty name.
        of(context).invoke(channel ? channel : "", std::vector<uint8_t>(message, message + size), reply, replyData);
    }
    static void setApplicationTitle(void* context, const char* title) { of(context).title_ = title ? title : ""; }
};

Engine::Engine(const QmEngineProject& project) : hub_(std::make_shared<ReplyHub>())
{
    assetsDirectory_ = resolveProjectPath(project.assetsPath);
    fontsDirectory_ = parentOf(assetsDirectory_) + "/fonts";
    appModulePath_ = resolveProjectPath(project.appModulePath);
    // A null entry becomes an empty string, so the arguments after it keep their positions.
    for (int i = 0; i < project.entryArgumentCount && project.entryArguments; ++i)
        arguments_.emplace_back(project.entryArguments[i] ? project.entryArguments[i] : "");
    // The engine's own services answer on its own channels.
    setMessageHandler("quillmend/file_selector", &handleFileSelectorMessage, nullptr);
}

Engine::~Engine()
{
    shutdown();
}

bool Engine::start(int width, int height)
{
    view_ = createView(width, height, *this);
    if (!view_)
        return false;
    // When the module fails to load, loop_ has not been made, and runUntilClosed() then returns 1
    // at once.
    module_ = loadAppModule(appModulePath_);
    if (!module_.entry) {
        std::fprintf(stderr, "quillmend: cannot load the application module: %s\n", module_.error.c_str());
        view_.reset();
        return false;
    }
    loop_ = std::make_unique<UiLoop>(*view_);
    loop_->setFrameInterval(view_->frameInterval());
    loop_->setFrameCallback([this](UiLoop::Nanos time) { drawFrame(time); });
    {
        // From here on sendReply() can post answers. The lock is needed because it reads this
        // pointer from other threads.
        std::lock_guard lock(hub_->mutex);
        hub_->loop = loop_.get();
    }
    // The table holds pointers into assetsDirectory_ and fontsDirectory_ and is itself handed out
    // by address, so neither string may change while the application can use it.
    host_ = QmAppHost{QM_APP_ABI_VERSION, this, assetsDirectory_.c_str(), fontsDirectory_.c_str(),
        &HostFunctions::setCallbacks, &HostFunctions::post, &HostFunctions::startTimer, &HostFunctions::cancelTimer,
        &HostFunctions::scheduleFrame, &HostFunctions::invokeMethod, &HostFunctions::setApplicationTitle};
    // The entry runs once the host has registered its plug-ins, on the loop's first turn.
    loop_->post([this] { runEntry(); });
    return true;
}

void Engine::runEntry()
{
    std::vector<const char*> argv;
    for (auto& a : arguments_)
        argv.push_back(a.c_str());
    // The strings belong to arguments_, but the pointer array ends with this function. Without
    // arguments the entry gets 0 and null.
    entryResult_ = module_.entry(&host_, static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
    if (entryResult_ != 0) {
        std::fprintf(stderr, "quillmend: the application module did not start (%d)\n", entryResult_);
        loop_->quit();
    }
}

QmPluginRegistrarRef Engine::registrar(const std::string& plugin)
{
    auto& slot = registrars_[plugin];
    // The registrar is made on the first request for a name and returned again for the same name.
    // It is held by pointer, so its address stays the same until the engine is destroyed.
    if (!slot)
        slot = std::make_unique<QmPluginRegistrar>(QmPluginRegistrar{this, plugin});
    return slot.get();
}

void Engine::setMessageHandler(const std::string& channel, QmMessageHandler handler, void* userData)
{
    if (handler)
        handlers_[channel] = Handler{handler, userData};
    else
        handlers_.erase(channel);
}

void sendReply(QmReply* reply, const uint8_t* envelope, size_t size)
{
    // Declared before the lock, so the handle, and its share of the hub that holds the mutex, is
    // freed only after the mutex is unlocked.
    std::unique_ptr<QmReply> owned(reply);
    std::vector<uint8_t> bytes(envelope, envelope + size);
    std::lock_guard lock(reply->hub->mutex);
    reply->hub->outstanding.erase(reply);
    // Function is null when the caller passed none or shutdown() has already told it. The lock is
    // held through the post below, so shutdown() cannot take the loop away between this test and
    // its use.
    if (!reply->function || !reply->hub->loop)
        return;
    auto answer = std::make_shared<PendingAnswer>(reply->function, reply->data, std::move(bytes));
    reply->hub->loop->post([answer] { answer->deliver(); });
}

void Engine::invoke(const std::string& channel, std::vector<uint8_t> message, QmReplyFunction reply, void* replyData)
{
    // The call waits for a later turn, so that an answer never arrives before the call has returned;
    // dropped unrun (the engine ends), it tells the caller that no answer comes.
    auto call = std::make_shared<PendingAnswer>(reply, replyData, std::vector<uint8_t>{});
    loop_->post([this, channel, message = std::move(message), call]() mutable {
        // Looked up when the call runs, not when it was made, so a handler registered in between
        // is found.
        auto found = handlers_.find(channel);
        if (found == handlers_.end()) {
            auto envelope = codec::encodeEnvelope(codec::Envelope::error("no_handler", "no handler on channel " + channel));
            auto [function, data] = call->take();
            auto answer = std::make_shared<PendingAnswer>(function, data, std::move(envelope));
            loop_->post([answer] { answer->deliver(); });
            return;
        }
        // The receiver passes from the pending call to the handle, so the end of this task does
        // not report "no answer".
        auto [function, data] = call->take();
        auto* handle = new QmReply{hub_, function, data};
        {
            // Entered before the handler runs, because the handler may answer at once and
            // sendReply() must find the handle to remove it. The lock ends before the handler
            // call, since sendReply() takes the same mutex, which is not recursive.
            std::lock_guard lock(hub_->mutex);
            hub_->outstanding.insert(handle);
        }
        // The message bytes belong to this task, so a handler that answers later must take what it
        // needs before it returns.
        found->second.function(message.data(), message.size(), handle, found->second.userData);
    });
}

void Engine::reloadFonts()
{
    if (appReady_ && app_.fontsChanged)
        app_.fontsChanged(app_.context);
}

int Engine::runUntilClosed()
{
    if (!loop_)
        return 1;
    loop_->run();
    return exitCode();
}

void Engine::drawFrame(UiLoop::Nanos time)
{
    if (!appReady_ || !app_.frame || !view_)
        return;
    QmFrameBuffer buffer = view_->beginFrame();
    if (!buffer.pixels)
        return;
    QmDirtyRect dirty[QM_MAX_DIRTY_RECTS];
    int count = app_.frame(app_.context, time.count(), &buffer, dirty);
    // The application's count is limited to the size of the array: -1 becomes 0, and a count above
    // QM_MAX_DIRTY_RECTS becomes that maximum.
    view_->present(dirty, std::clamp(count, 0, QM_MAX_DIRTY_RECTS));
}

void Engine::viewResized(int width, int height, double devicePixelRatio)
{
    if (appReady_ && app_.metricsChanged)
        app_.metricsChanged(app_.context, width, height, devicePixelRatio);
}

void Engine::viewExposed()
{
    // The surface still holds the last frame: show all of it again.
    if (view_) {
        QmDirtyRect all{0, 0, view_->width(), view_->height()};
        view_->present(&all, 1);
    }
}

void Engine::viewPointer(int kind, double x, double y, int buttons)
{
    if (appReady_ && app_.pointer)
        app_.pointer(app_.context, kind, x, y, buttons);
}

void Engine::viewKey(int kind, int keyCode, int modifiers)
{
    if (appReady_ && app_.key)
        app_.key(app_.context, kind, keyCode, modifiers);
}

void Engine::viewCloseRequested()
{
    closed_ = true;
    if (loop_)
        loop_->quit();
}

void Engine::shutdown()
{
    // No answer reaches the loop from now on; the ones on their way are released below.
    // A reply handle stays valid for its plug-in (which frees it by sending); its receiver is told
    // here that no answer comes.
    std::vector<std::pair<QmReplyFunction, void*>> unanswered;
    {
        std::lock_guard lock(hub_->mutex);
        hub_->loop = nullptr;
        for (QmReply* reply : hub_->outstanding) {
            if (reply->function)
                unanswered.emplace_back(reply->function, reply->data);
            // Clearing the function makes a later sendReply() on this handle only free it, so the
            // receiver is not told twice.
            reply->function = nullptr;
        }
        hub_->outstanding.clear();
    }
    // Tasks and answers still queued are released unrun.
    if (loop_)
        loop_->clear();
    // Called with the mutex released, because a receiver is foreign code and may itself lead to
    // sendReply().
    for (auto [function, data] : unanswered)
        function(data, nullptr, 0);
    if (appReady_) {
        // Cleared first, so view events raised during the application's shutdown no longer reach
        // its callbacks. Loop and view still exist during that call.
        appReady_ = false;
        if (app_.shutdown)
            app_.shutdown(app_.context);
    }
    // The loop goes first because it was built on the view.
    loop_.reset();
    view_.reset();
}

} // namespace engine
