/*
 * Runs file choosers over the session bus from one private thread with its own GLib main context.
 * A call to open packs the request into a heap Job and queues it as an idle source. On the thread,
 * begin subscribes to the Response signal, calls the portal and stores a Pending, and on_response
 * later turns the signal into the answer. The Pending's address is the signal handler's user data,
 * so it must not move or be freed while subscribed. The bus connection, pending list and token
 * counter are touched only on that thread, so they need no lock.
 */
#include "platform/file_dialog.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "util/thread_name.h"

namespace qdb::app {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

class PortalFileDialogs;

// One open dialog: its answer and the subscription to its Response.
struct Pending {
  PortalFileDialogs* owner = nullptr;
  std::function<void(FileDialogAnswer)> answer;
  // Borrowed: run() releases the connection only after every record has been cleared.
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  bool answered = false;

  // Answers at most once, whichever comes first of the signal, a failed call or shutdown. The
  // record is not freed here, because on_response may still be using it; begin or run drops it
  // later.
  void finish(FileDialogAnswer a) {
    if (answered) return;
    answered = true;
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    subscription = 0;
    if (answer) answer(std::move(a));
  }
};

struct Job {
  FileDialogSpec spec;
  std::function<void(FileDialogAnswer)> answer;
};

// "file:///tmp/a%20b.qdb" -> "/tmp/a b.qdb"; only local files count.
std::optional<std::string> path_of_uri(const char* uri) {
  // Null for a URI that is not a local file. The answer then carries neither path nor error, which
  // reads the same as a cancel.
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (!path) return std::nullopt;
  std::string out(path);
  g_free(path);
  return out;
}

// Runs on the dialog thread, since GDBus delivers to the context that was the thread's default at
// subscription. Any code but 0, or parameters of the wrong type, leaves the answer empty, which
// means cancelled.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return pending->finish({});
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  FileDialogAnswer a;
  if (code == 0) {
    // The lookup allocates only the array; the strings belong to results. So the path is copied
    // before results is released, and g_free drops the array alone. Only the first URI is used.
    const gchar** uris = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) a.path = path_of_uri(uris[0]);
    g_free(uris);
  }
  g_variant_unref(results);
  pending->finish(std::move(a));
}

// The request object the portal will use: its path is known before the call
// (the sender's unique name and our token), so the subscription is in place
// before any answer can come.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // With the unique name ":1.42" and the token "qdbcorvane3" the path ends in
  // "request/1_42/qdbcorvane3".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// Returns a floating reference, which the g_variant_new around it in begin takes over. The
// extension "qdb" becomes the pattern "*.qdb".
GVariant* options_of(const FileDialogSpec& spec, const std::string& token) {
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GVariantBuilder patterns;
  g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
  for (const auto& ext : spec.extensions) {
    g_variant_builder_add(&patterns, "(us)", 0u, fmt::format("*.{}", ext).c_str());
  }
  // Used twice: the filters array takes the floating reference and, once stored in opts, keeps the
  // value alive while current_filter adds its own reference.
  GVariant* filter = g_variant_new("(s@a(us))", spec.filter_name.c_str(), g_variant_builder_end(&patterns));
  GVariantBuilder filters;
  g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
  g_variant_builder_add_value(&filters, filter);
  g_variant_builder_add(&opts, "{sv}", "filters", g_variant_builder_end(&filters));
  g_variant_builder_add(&opts, "{sv}", "current_filter", filter);
  if (spec.save && spec.file_name) {
    g_variant_builder_add(&opts, "{sv}", "current_name", g_variant_new_string(spec.file_name->c_str()));
  }
  if (spec.folder) {
    // A byte string with its terminating NUL, as the portal takes paths.
    g_variant_builder_add(&opts, "{sv}", "current_folder", g_variant_new_bytestring(spec.folder->c_str()));
  }
  return g_variant_builder_end(&opts);
}

class PortalFileDialogs final : public FileDialogs {
 public:
  // The thread starts in the body, when all members it reads are already initialised.
  PortalFileDialogs() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::jthread([this] { run(); });
  }
  ~PortalFileDialogs() override {
    // The quit is queued rather than called directly, because g_main_loop_run would discard a quit
    // made before it started. Requests posted earlier have the same priority and begin first.
    post(quit, loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void open(FileDialogSpec spec, std::function<void(FileDialogAnswer)> answer) override {
    // A source callback carries a single pointer, so the object and the job travel as a heap pair;
    // start takes back both allocations.
    post(start, new std::pair{this, new Job{std::move(spec), std::move(answer)}});
  }

 private:
  // Queued for the dialog thread's loop, never run on the caller's thread
  // (g_main_context_invoke would run it here when the loop is not yet
  // running).
  void post(GSourceFunc fn, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, context_);
    // The context holds its own reference after the attach.
    g_source_unref(source);
  }

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  static gboolean start(gpointer data) {
    auto* pair = static_cast<std::pair<PortalFileDialogs*, Job*>*>(data);
    pair->first->begin(std::unique_ptr<Job>(pair->second));
    delete pair;
    return G_SOURCE_REMOVE;
  }

  // On the dialog thread: sends the request; the answer comes with the
  // Response signal.
  void begin(std::unique_ptr<Job> job) {
    // Connected on the first request. A failure leaves bus_ null, so the next request tries again.
    if (!bus_) {
      GError* err = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (!bus_) {
        std::string text = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        return job->answer(FileDialogAnswer{std::nullopt, fmt::format("The file chooser could not be reached: {}", text)});
      }
    }
    const std::string token = fmt::format("qdbcorvane{}", ++tokens_);
    auto pending = std::make_unique<Pending>();
    pending->owner = this;
    // From here the answer goes out only through pending->finish.
    pending->answer = std::move(job->answer);
    pending->bus = bus_;
    const std::string path = request_path(bus_, token);
    pending->subscription = g_dbus_connection_signal_subscribe(bus_, nullptr, kRequest, "Response", path.c_str(),
                                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                               pending.get(), nullptr);
    GError* err = nullptr;
    // Waits for the request's handle, not for the user's choice. Signals arriving meanwhile stay
    // queued in the context until begin returns to the loop.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortal, kPortalPath, kChooser, job->spec.save ? "SaveFile" : "OpenFile",
        g_variant_new("(ss@a{sv})", "", "", options_of(job->spec, token)), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &err);
    if (!reply) {
      std::string text = err ? err->message : "no answer";
      if (err) g_error_free(err);
      pending->finish(FileDialogAnswer{std::nullopt, fmt::format("The file chooser could not be reached: {}", text)});
      return;
    }
    // An older portal answers on a path of its own choosing.
    const gchar* handle = nullptr;
    // The handle points into reply, so it must be used before reply is released.
    g_variant_get(reply, "(&o)", &handle);
    if (handle && path != handle && !pending->answered) {
      g_dbus_connection_signal_unsubscribe(bus_, pending->subscription);
      pending->subscription = g_dbus_connection_signal_subscribe(bus_, nullptr, kRequest, "Response", handle, nullptr,
                                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_response, pending.get(),
                                                                 nullptr);
    }
    g_variant_unref(reply);
    // Moving the unique_ptr keeps the record's address, which the subscription holds. Records
    // answered since the previous request are dropped right after.
    pending_.push_back(std::move(pending));
    std::erase_if(pending_, [](const std::unique_ptr<Pending>& p) { return p->answered; });
  }

  void run() {
    name_this_thread("qdbcorvane-files");
    // Must precede the loop, so that subscriptions made in begin deliver to this context.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // What is still open is answered as cancelled; the records go once the
    // context has dispatched what the unsubscriptions left queued.
    for (auto& p : pending_) p->finish({});
    while (g_main_context_iteration(context_, FALSE)) {
    }
    pending_.clear();
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;  // the dialog thread only
  std::vector<std::unique_ptr<Pending>> pending_;
  std::uint64_t tokens_ = 0;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<FileDialogs> portal_file_dialogs() { return std::make_unique<PortalFileDialogs>(); }

}  // namespace qdb::app
