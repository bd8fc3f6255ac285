#pragma once

// The engine behind the embedding interface: one per view controller. Portable; the platform
// parts (the view, loading a library, the dialog, paths) are behind the small interfaces below and
// implemented in the *_linux.cpp (and later *_win32.cpp) files.

#include "engine/app_abi.h"
#include "engine/embedder.h"
#include "engine/ui_loop.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace engine {

// What a platform view tells the engine.
class ViewDelegate {
public:
    virtual ~ViewDelegate() = default;
    virtual void viewResized(int width, int height, double devicePixelRatio) = 0;
    virtual void viewExposed() = 0;
    virtual void viewPointer(int kind, double x, double y, int buttons) = 0;
    virtual void viewKey(int kind, int keyCode, int modifiers) = 0;
    virtual void viewCloseRequested() = 0;
};

// A window with a 32-bit pixel surface, and the platform's event queue for the UI loop.
class View : public UiLoop::Platform {
public:
    // The surface to paint into for one frame (see QmFrameBuffer).
    virtual QmFrameBuffer beginFrame() = 0;
    // Shows the painted areas.
    virtual void present(const QmDirtyRect* rects, int count) = 0;
    virtual QmNativeWindow nativeWindow() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual double devicePixelRatio() const = 0;
    // The display's refresh interval.
    virtual UiLoop::Nanos frameInterval() const = 0;
};

// Platform functions.
std::unique_ptr<View> createView(int width, int height, ViewDelegate& delegate);
// The folder of the running executable, UTF-8, without a trailing separator.
std::string executableDirectory();
// A path of the project as UTF-8, resolved against the executable's folder when relative.
std::string resolveProjectPath(const wchar_t* path);
// Loads the application module and finds its entry; null entry and a message when it cannot.
struct AppModule {
    void* handle = nullptr;
    QmAppEntryFunction entry = nullptr;
    std::string error;
};
AppModule loadAppModule(const std::string& path);
// Serves the file-open dialog channel (registered by the engine on its own registrar).
void handleFileSelectorMessage(const uint8_t* message, size_t size, QmReplyRef reply, void* userData);

class Engine;

// Sends `envelope` through `reply` (see qmReplySend) and frees the handle.
void sendReply(QmReply* reply, const uint8_t* envelope, size_t size);

// Shared by the engine and the replies it handed out, which may be sent from any thread and after
// the engine has ended.
struct ReplyHub {
    std::mutex mutex;
    UiLoop* loop = nullptr; // null once the engine ends
    std::set<QmReply*> outstanding;
};

} // namespace engine

struct QmPluginRegistrar {
    engine::Engine* engine;
    std::string plugin;
};

struct QmReply {
    std::shared_ptr<engine::ReplyHub> hub;
    QmReplyFunction function = nullptr; // null once the receiver was told that no answer comes
    void* data = nullptr;
};

namespace engine {

class Engine final : public ViewDelegate {
public:
    explicit Engine(const QmEngineProject& project);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Creates the view and loads the application module; false when either fails (the view is
    // then released). The module's entry runs on the first turn of the loop.
    bool start(int width, int height);
    View* view() const { return view_.get(); }
    // Null until the view exists.
    UiLoop* loop() { return loop_.get(); }

    QmPluginRegistrarRef registrar(const std::string& plugin);
    void setMessageHandler(const std::string& channel, QmMessageHandler handler, void* userData);
    // Delivers an encoded method call on `channel`; the answer goes to `reply` on the UI thread.
    void invoke(const std::string& channel, std::vector<uint8_t> message, QmReplyFunction reply, void* replyData);
    void reloadFonts();
    // Runs the loop until the window is closed; the entry's failure ends it too. 0 after a close.
    int runUntilClosed();
    bool closed() const { return closed_; }
    // 1 once the application module's entry has failed, else 0.
    int exitCode() const { return entryResult_ != 0 ? 1 : 0; }

    const std::string& applicationTitle() const { return title_; }

    // ViewDelegate
    void viewResized(int width, int height, double devicePixelRatio) override;
    void viewExposed() override;
    void viewPointer(int kind, double x, double y, int buttons) override;
    void viewKey(int kind, int keyCode, int modifiers) override;
    void viewCloseRequested() override;

private:
    friend struct HostFunctions;
    void runEntry();
    void drawFrame(UiLoop::Nanos time);
    void shutdown();

    std::string assetsDirectory_;
    std::string fontsDirectory_;
    std::string appModulePath_;
    std::vector<std::string> arguments_;

    std::unique_ptr<View> view_;
    std::unique_ptr<UiLoop> loop_; // made with the view, whose event queue it turns
    AppModule module_;
    QmAppHost host_{};
    QmAppCallbacks app_{};
    bool appReady_ = false;
    bool closed_ = false;
    int entryResult_ = 0;
    std::string title_;
    std::shared_ptr<ReplyHub> hub_;
    std::map<std::string, std::unique_ptr<QmPluginRegistrar>> registrars_;
    struct Handler {
        QmMessageHandler function;
        void* userData;
    };
    std::map<std::string, Handler> handlers_;
};

} // namespace engine

struct QmEngine {
    std::unique_ptr<engine::Engine> engine;
};

struct QmView {
    engine::View* view;
};

struct QmViewController {
    QmEngine engine;
    QmView view{nullptr};
    bool hasEngine = false;
    bool hasView = false;
};
