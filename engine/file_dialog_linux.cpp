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

// An activated GtkButton (Return, Space, or a call) shows itself pressed and clicks only when the key
// is released, or after 250 ms when no release comes (gtkbutton.c, gtk_real_button_activate). The
// dialog's accept button is activated twice for a typed path: Return in the location field activates
// it, and once the chooser has found the file it activates it again from no key at all
// (gtkfilechooserwidget.c, file_exists_get_info_cb). The answer waited half a second for the two.
// Connected after GTK's own handler, this tells the button at once that the key is released: it
// clicks now, once, and lets go of the keyboard as on a real release.
void clickNow(GtkButton* button, gpointer)
{
    GtkWidget* widget = GTK_WIDGET(button);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!gtk_widget_get_realized(widget) || !window)
        return;
    GdkEvent* release = gdk_event_new(GDK_KEY_RELEASE);
    release->key.window = GDK_WINDOW(g_object_ref(window));
    release->key.send_event = TRUE;
    release->key.time = gtk_get_current_event_time();
    gtk_widget_event(widget, release);
    gdk_event_free(release);
}

// The GtkFileChooserDialog that a new GtkFileChooserNative makes for itself, a top level of its own:
// the dialog shown when GTK does not use the desktop portal (it is never shown when it does). The
// file-chooser dialog in `after` and not in `before`; null when there is none (another GTK), and the
// dialog then works as GTK made it.
GtkDialog* fallbackDialog(GList* before, GList* after)
{
    for (GList* window = after; window; window = window->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(window->data) && !g_list_find(before, window->data))
            return GTK_DIALOG(window->data);
    return nullptr;
}

GtkFileChooserNative* newOpenDialog()
{
    GList* before = gtk_window_list_toplevels();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GList* after = gtk_window_list_toplevels();
    if (GtkDialog* fallback = fallbackDialog(before, after))
        if (GtkWidget* accept = gtk_dialog_get_widget_for_response(fallback, GTK_RESPONSE_ACCEPT);
            accept && GTK_IS_BUTTON(accept))
            g_signal_connect_after(accept, "activate", G_CALLBACK(clickNow), nullptr);
    g_list_free(before);
    g_list_free(after);
    return dialog;
}

void openFile(FileFilter filter, QmReplyRef reply)
{
    GtkFileChooserNative* dialog = newOpenDialog();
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
    // The answer first: destroying the hidden dialog takes milliseconds.
    answer(reply, codec::Envelope::ok(chosen.empty() ? codec::Value() : codec::textList(chosen)));
    g_object_unref(dialog);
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
