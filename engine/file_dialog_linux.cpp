// The file-open dialog on Linux: GTK 3's GtkFileChooserNative (the desktop portal where there is
// one), run on a thread of its own so that the engine's window keeps drawing while it is open.

#include "engine/codec.h"
#include "engine/engine_core.h"
#include "engine/file_dialog.h"
#include "engine/sdl_video_linux.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace engine {

namespace {

void answer(QmReplyRef reply, const codec::Envelope& envelope)
{
    auto bytes = codec::encodeEnvelope(envelope);
    qmReplySend(reply, bytes.data(), bytes.size());
}

bool isExistingFile(const char* path)
{
    struct stat info {};
    return path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// The thread that owns GTK: it initialises it once and then runs its main loop, which carries out
// the dialog requests. It is never joined: it lives as long as the process.
class GtkThread {
public:
    static GtkThread& instance()
    {
        static GtkThread* thread = new GtkThread;
        return *thread;
    }

    bool available() const { return available_; }

    // Runs `job` on the GTK thread.
    template <typename F>
    void run(F job)
    {
        auto* boxed = new F(std::move(job));
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<F*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<F*>(data); });
    }

private:
    GtkThread()
    {
        std::mutex mutex;
        std::condition_variable started;
        bool ready = false;
        std::thread([&] {
            bool ok = gtk_init_check(nullptr, nullptr);
            // GTK's handler ends the process on an X error outside its traps.
            installXErrorLog();
            GMainLoop* loop = ok ? g_main_loop_new(nullptr, FALSE) : nullptr;
            // The default main context belongs to this thread from here on.
            if (ok)
                g_main_context_acquire(g_main_context_default());
            {
                // Notified under the lock: once it is let go, the waiting constructor may return and
                // take `started` with it.
                std::lock_guard lock(mutex);
                available_ = ok;
                ready = true;
                started.notify_one();
            }
            if (loop)
                g_main_loop_run(loop);
        }).detach();
        std::unique_lock lock(mutex);
        started.wait(lock, [&] { return ready; });
    }

    bool available_ = false;
};

void openFile(FileFilter filter, QmReplyRef reply)
{
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* gtkFilter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtkFilter, filter.displayName().c_str());
    for (const auto& pattern : filter.patterns())
        gtk_file_filter_add_pattern(gtkFilter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, gtkFilter);

    std::vector<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* path = gtk_file_chooser_get_filename(chooser);
        // A name typed into the dialog may name nothing: only an existing file is an answer.
        if (isExistingFile(path))
            chosen.emplace_back(path);
        g_free(path);
    }
    g_object_unref(dialog);
    answer(reply, codec::Envelope::ok(chosen.empty() ? codec::Value() : codec::textList(chosen)));
}

} // namespace

void handleFileSelectorMessage(const uint8_t* message, size_t size, QmReplyRef reply, void*)
{
    auto call = codec::decodeMethodCall({message, size});
    if (!call || call->method != "openFile") {
        answer(reply, codec::Envelope::error("unknown_method", "the file selector has no such method"));
        return;
    }
    FileFilter filter = filterOfCall(call->arguments);

    GtkThread& gtk = GtkThread::instance();
    if (!gtk.available()) {
        answer(reply, codec::Envelope::error("unavailable", "no display for the file-open dialog"));
        return;
    }
    gtk.run([filter = std::move(filter), reply]() mutable { openFile(std::move(filter), reply); });
}

} // namespace engine
