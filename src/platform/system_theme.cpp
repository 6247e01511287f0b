/*
 * Follows the desktop's colour scheme through the settings portal on the session bus. A thread
 * with its own GLib context subscribes to changes, reads the current value once and then runs a
 * loop until the destructor ends it. Both the read and the signals pass through scheme_of() to
 * set_scheme(), which stores the result in an atomic and calls wake_ when it changed; dark() only
 * reads that atomic. mutex_ guards loop_ and stopping_, through which the thread and the
 * destructor agree on who ends the loop.
 */
#include "platform/system_theme.h"

#include <gio/gio.h>

#include "util/thread_name.h"

namespace qdb::app {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal wraps the value in one variant (Read answers "v" holding a
// variant of its own, in older portals twice); unwrap down to the number.
std::optional<std::uint32_t> scheme_of(GVariant* v) {
  // Takes a reference of its own, so the loop can release cur at each step without touching the
  // caller's.
  GVariant* cur = g_variant_ref(v);
  std::optional<std::uint32_t> out;
  // Four rounds accept the number bare or inside up to three variants; any other type ends the
  // search without a value.
  for (int depth = 0; depth < 4; ++depth) {
    if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) {
      out = g_variant_get_uint32(cur);
      break;
    }
    if (!g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) break;
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  g_variant_unref(cur);
  return out;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // g_variant_get requires a value that matches its format, so other signatures are turned away
  // first.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  // The & makes both strings borrowed from params; value is a new reference and is released below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  // The subscription filters by namespace only, so other appearance keys arrive here too.
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    if (auto s = scheme_of(value)) static_cast<PortalTheme*>(self)->set_scheme(*s);
  }
  g_variant_unref(value);
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

PortalTheme::PortalTheme(std::function<void()> wake) : wake_(std::move(wake)), cancel_(g_cancellable_new()) {
  thread_ = std::jthread([this] { run(); });
}

PortalTheme::~PortalTheme() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Aborts a bus connection or portal read in progress, so the join below need not sit out its
    // timeout.
    g_cancellable_cancel(static_cast<GCancellable*>(cancel_));
    if (loop_) {
      auto* loop = static_cast<GMainLoop*>(loop_);
      // Queued on the loop's own context rather than quitting directly: a quit that came between
      // publishing loop_ and running the loop would be lost. The lock keeps the loop alive
      // meanwhile, as run() clears loop_ under it before releasing the loop.
      g_main_context_invoke(g_main_loop_get_context(loop), quit_loop, loop);
    }
  }
  if (thread_.joinable()) thread_.join();
  g_object_unref(cancel_);
}

std::optional<bool> PortalTheme::dark() const {
  const int s = scheme_.load(std::memory_order_acquire);
  if (s < 0) return std::nullopt;
  return s == 1;
}

std::optional<bool> PortalTheme::from_color_scheme(std::uint32_t value) {
  if (value == 1) return true;
  if (value == 2) return false;
  // 0 and unknown values mean no preference.
  return std::nullopt;
}

void PortalTheme::set_scheme(std::uint32_t value) {
  const auto d = from_color_scheme(value);
  const int next = d ? (*d ? 1 : 0) : -1;
  // Stores 1 for dark, 0 for light and -1 for no preference. exchange returns the old value, so a
  // read that repeats what a signal already set wakes nobody.
  if (scheme_.exchange(next, std::memory_order_acq_rel) != next && wake_) wake_();
}

void PortalTheme::run() {
  name_this_thread("qdbcorvane-portal");
  GMainContext* ctx = g_main_context_new();
  // Signals are delivered to the context that is the thread's default when subscribing, so this
  // must come first.
  g_main_context_push_thread_default(ctx);
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  auto* cancel = static_cast<GCancellable*>(cancel_);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, nullptr);
  guint subscription = 0;
  if (bus) {
    // Subscribed before the first read, so no change falls between the two.
    subscription = g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath,
                                                      kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed,
                                                      this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, kSettings, "Read",
                                                  g_variant_new("(ss)", kAppearance, kColorScheme),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 3000, cancel, nullptr);
    // Without a reply the loop still runs, and a later signal can supply the value.
    if (reply) {
      GVariant* v = g_variant_get_child_value(reply, 0);
      if (auto s = scheme_of(v)) set_scheme(*s);
      g_variant_unref(v);
      g_variant_unref(reply);
    }
    bool run_loop = false;
    {
      std::lock_guard lock(mutex_);
      // If the destructor came first, it found loop_ null and queued no quit; running the loop now
      // would block its join forever.
      if (!stopping_) {
        loop_ = loop;
        run_loop = true;
      }
    }
    if (run_loop) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    // The bus connection is shared and may outlive this object, so the handler holding this must
    // be removed.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(ctx);
  // Dispatch what the unsubscription queued before the context goes.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_unref(ctx);
}

}  // namespace qdb::app
