// Tests against the desktop services of a real D-Bus session: the Secret
// Service of gnome-keyring, and a portal played by the test. Run only through
// session_test.sh, which makes a private session and a throwaway keyring.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "admin/mcp_tasks.h"
#include "app_fixtures.h"
#include "local/server_launch.h"
#include "local/instance_ops.h"
#include "platform/file_dialog.h"
#include "platform/secret_cache.h"
#include "platform/secrets.h"
#include "platform/system_theme.h"
#include "shell/state.h"
#include "socket_server.h"

namespace qdb::app {
namespace {

// Repeats a check about every millisecond, up to 5000 times, so a condition that is never met
// costs at least five seconds. The check may have effects: callers use it to drain queues and move
// the application on. It runs at least once and not again after it has returned true.
template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// An item under our two attributes, stored by another program (another
// schema name, as secret-tool would).
void store_foreign(const char* schema_name, const char* account, const void* secret, gsize len) {
  // The null entry ends the attribute list. libsecret saves the schema name as an attribute of its
  // own, so two calls with different names leave two separate items even when service and account
  // are the same.
  const SecretSchema schema = {
      schema_name, SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  // The text after << is evaluated only when the check fails, and then err has been set.
  ASSERT_NE(service, nullptr) << err->message;
  GHashTable* attrs = secret_attributes_build(&schema, "service", "quarvel-corvane", "account", account, nullptr);
  // The length is passed on its own, so bytes that are not text can be stored as they are.
  SecretValue* value = secret_value_new(static_cast<const gchar*>(secret), static_cast<gssize>(len), "application/octet-stream");
  const gboolean ok = secret_service_store_sync(service, &schema, attrs, SECRET_COLLECTION_DEFAULT, schema_name, value,
                                                nullptr, &err);
  // Everything is released before the check, because a failing ASSERT_TRUE returns from the
  // function at once.
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  ASSERT_TRUE(ok) << (err ? err->message : "");
}

TEST(Keyring, PasswordsRoundTripThroughTheSecretService) {
  auto store = desktop_secret_store();
  const std::string entry = "connection:c1700000000000";
  auto none = store->get(entry);
  ASSERT_TRUE(none.has_value()) << none.error();
  // There are two layers: the outer one says whether the keyring could be asked, the inner one
  // whether it held an item. A missing password is therefore an answer and not an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store->delete_(entry).has_value());  // nothing there: still fine

  ASSERT_TRUE(store->set(entry, "s3cr3t ünïcode").has_value());
  EXPECT_EQ(**store->get(entry), "s3cr3t ünïcode");
  ASSERT_TRUE(store->set(entry, "replaced").has_value());  // replaces, never a second item
  EXPECT_EQ(**store->get(entry), "replaced");
  ASSERT_TRUE(store->delete_(entry).has_value());
  EXPECT_FALSE(store->get(entry)->has_value());

  // An instance's password is made on first use and kept for the next.
  auto first = read_password(*store, instance_entry("local", "qdb"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->size(), kPasswordLength);
  // A second store object reads the entry back, so the password must come from the keyring and not
  // from anything the first object remembers.
  EXPECT_EQ(*read_password(*desktop_secret_store(), instance_entry("local", "qdb")), *first);
}

TEST(Keyring, ItemsOfOtherProgramsAreFoundAndTheirTroublesNamed) {
  auto store = desktop_secret_store();
  const char plain[] = "from-elsewhere";
  // sizeof counts the terminating zero of the array, which would otherwise become part of the
  // stored secret.
  store_foreign("org.example.Tool", "instance:shared:mcp", plain, sizeof plain - 1);
  // The item is found by its two attributes, although another schema name was used to store it.
  EXPECT_EQ(**store->get("instance:shared:mcp"), "from-elsewhere");

  // A second program's item under the same attributes: two matches.
  store_foreign("org.example.Other", "instance:shared:mcp", plain, sizeof plain - 1);
  // Two matches are reported as an error instead of one being picked. What follows the count
  // describes the items found and is left out of the check.
  auto twice = store->get("instance:shared:mcp");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().starts_with("Entry is matched by 2 credentials: ")) << twice.error();
  ASSERT_TRUE(store->delete_("instance:shared:mcp").has_value());  // removes both
  EXPECT_FALSE(store->get("instance:shared:mcp")->has_value());

  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The item can be stored, but its secret
  // cannot be handed out as text.
  const char bytes[] = "\xff\xfe";
  store_foreign("org.example.Tool", "connection:binary", bytes, 2);
  EXPECT_EQ(store->get("connection:binary").error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(store->get("connection:\xff").error(), "Attribute account is invalid: it is not valid UTF-8");
  // The explicit length is needed because a string made from the literal alone would stop at the
  // NUL and hold 12 characters. With 14, the NUL and the letter after it are part of the name.
  EXPECT_EQ(store->set(std::string("connection:a\0b", 14), "x").error(), "Attribute account is invalid: it holds a NUL character");
}

TEST(Keyring, TheCacheReachesTheRealStoreOffTheGuiThread) {
  std::atomic<int> wakes = 0;
  SecretCache cache(desktop_secret_store(), [&] { ++wakes; });
  // Unlike get, read_password also generates and stores a password when the entry is missing. The
  // first call still gives only Pending, since that work is left to the worker.
  EXPECT_EQ(cache.read_password("instance:cached:qdb").kind, SecretCache::Lookup::Kind::Pending);
  // Kept outside the check, so the last answer can be examined once the waiting is over.
  SecretCache::Lookup got;
  ASSERT_TRUE(eventually([&] {
    cache.poll();
    got = cache.read_password("instance:cached:qdb");
    return got.kind != SecretCache::Lookup::Kind::Pending;
  }));
  ASSERT_EQ(got.kind, SecretCache::Lookup::Kind::Found) << got.text;
  // Asking a new store object shows that the generated password was saved and is not known to the
  // cache alone.
  EXPECT_EQ(**desktop_secret_store()->get("instance:cached:qdb"), got.text);
  // The worker wakes the window after it hands the answer over, so the wake
  // may come a moment after the answer is seen.
  EXPECT_TRUE(eventually([&] { return wakes.load() >= 1; }));
}

TEST(NoService, AMissingSessionBusIsReportedAsNoAccess) {
  auto store = desktop_secret_store();
  auto got = store->get("connection:c1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Couldn't access platform secure storage: ")) << got.error();
  EXPECT_TRUE(store->set("connection:c1", "x").error().starts_with("Couldn't access platform secure storage: "));
  // Without a portal either, the theme reports no preference (dark), at once.
  PortalTheme theme({});
  // An empty value means no preference, which is different from a stored false, the answer for
  // light.
  EXPECT_FALSE(theme.dark().has_value());
}

// What a file chooser answered, collected from its thread.
class Answers {
 public:
  // The callback keeps a pointer to this object, so an Answers must outlive every dialog that was
  // given its sink.
  std::function<void(FileDialogAnswer)> sink() {
    return [this](FileDialogAnswer a) {
      std::lock_guard l(mu_);
      got_.push_back(std::move(a));
    };
  }
  // n counts from 1 over the whole life of the object, not since the last wait: a test that opens
  // three dialogs waits for 1, 2 and 3. The check takes the lock anew in each round, so the
  // dialog's thread can add its answer in between.
  std::optional<FileDialogAnswer> wait(std::size_t n) {
    if (!eventually([&] {
          std::lock_guard l(mu_);
          return got_.size() >= n;
        })) {
      return std::nullopt;
    }
    // The lock of the check is gone by now. Answers are only ever added, so the nth is still in
    // its place.
    std::lock_guard l(mu_);
    return got_[n - 1];
  }

 private:
  std::mutex mu_;
  std::vector<FileDialogAnswer> got_;
};

TEST(NoService, TheFileChooserSaysItCannotBeReached) {
  auto dialogs = portal_file_dialogs();
  Answers answers;
  dialogs->open(FileDialogSpec{false, std::nullopt, std::nullopt, "Archive", {"gz"}}, answers.sink());
  const auto a = answers.wait(1);
  ASSERT_TRUE(a.has_value());
  // An unreachable chooser gives an error and no path, while a cancelled dialog gives neither.
  // That is how the two are told apart.
  EXPECT_FALSE(a->path.has_value());
  ASSERT_TRUE(a->error.has_value());
  EXPECT_TRUE(a->error->starts_with("The file chooser could not be reached: ")) << *a->error;
}

// The desktop portal's Settings interface, played on a connection of its own.
class FakePortal {
 public:
  // The constructor returns once the portal's name has been requested, so a client created next
  // can find it. EXPECT_TRUE is used because the ASSERT macros return from the function and cannot
  // be used in a constructor.
  explicit FakePortal(std::uint32_t scheme) : scheme_(scheme) {
    thread_ = std::jthread([this] { run(); });
    EXPECT_TRUE(eventually([&] { return ready_.load(); }));
  }
  ~FakePortal() {
    // The quit is handed to the context of the portal's thread, where the loop runs. The run
    // method then leaves the loop and releases what it made, and the join follows when thread_ is
    // destroyed.
    g_main_context_invoke(ctx_, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
  }
  void change(const char* ns, const char* key, std::uint32_t scheme) {
    // The value changes before the signal goes out, so a client that reads again on hearing the
    // signal gets the new one.
    scheme_ = scheme;
    // The signal names no receiver, so everyone who listens on the bus gets it. The variants
    // passed in are floating and are taken over by the one built around them.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", g_variant_new("(ssv)", ns, key, g_variant_new_uint32(scheme)),
                                  nullptr);
    // Waits until the signal has been written out, so it is not left in the connection's queue
    // when the method returns.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* call, gpointer self) {
    // GLib takes a plain function pointer, so the method is static and gets its object through the
    // user data given at registration. It answers each Read with the same value, whatever setting
    // was asked for.
    auto* p = static_cast<FakePortal*>(self);
    if (g_strcmp0(method, "Read") == 0) {
      // The older portals' double wrapping: a variant holding a variant.
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(p->scheme_.load()))));
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "no");
    }
  }

  void run() {
    ctx_ = g_main_context_new();
    // GDBus delivers method calls to the context that was the thread's default when the object was
    // registered. Without this line they would go to the global default context, which this loop
    // does not run.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own keeps the portal a separate peer on the bus. The shared session
    // connection could be the very one that the code under test uses.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    static const char* kXml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is in place before the name is requested, so a client that sees the name can
    // already be answered. Calls that arrive before the loop starts wait in the context.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    // Setting the atomic flag comes after the plain pointers are filled in. The test's thread uses
    // them only after the constructor has seen the flag, so they need no lock.
    ready_ = true;
    g_main_loop_run(loop_);
    g_object_unref(bus_);
    // The interface description is used by the registered object, so it is kept until the loop has
    // ended and the connection has been given up.
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // Atomic because change writes it on the test's thread while on_call reads it on the portal's.
  std::atomic<std::uint32_t> scheme_;
  std::atomic<bool> ready_ = false;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Declared last and so destroyed first: the join happens while the members that run still uses
  // exist.
  std::jthread thread_;
};

TEST(Portal, TheDesktopSettingIsReadThenFollowed) {
  FakePortal portal(1);  // prefers dark
  std::atomic<int> wakes = 0;
  PortalTheme theme([&] { ++wakes; });
  ASSERT_TRUE(eventually([&] { return theme.dark() == std::optional<bool>(true); }));
  portal.change("org.freedesktop.appearance", "color-scheme", 2);  // prefers light
  ASSERT_TRUE(eventually([&] { return theme.dark() == std::optional<bool>(false); }));
  EXPECT_GE(wakes.load(), 2);
  // This signal carries 1, which would mean dark if its key were not looked at.
  portal.change("org.freedesktop.appearance", "accent-color", 1);  // another setting: ignored
  portal.change("org.freedesktop.appearance", "color-scheme", 0);  // no preference
  ASSERT_TRUE(eventually([&] { return !theme.dark().has_value(); }));
}

// The file chooser played by another process on the bus: the dialog's
// options reach it, a chosen path comes back, a cancel comes back as none,
// and a portal that went away is an error, not a dialog that never answers.
TEST(Portal, TheFileChooserAnswersWithThePathOrNone) {
  test::TempDir dir;
  // Each dialog takes one line of the script: the first answers with a path, and the empty second
  // line is a cancel. The space in the path would show an answer left in its escaped form, as
  // portals hand out files as URIs.
  test::write_bytes(dir / "script", "/tmp/a b/snap.qdb\n\n");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe, on which it reports that it is ready.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = dir / "script", log = dir / "log";
  char* argv[] = {const_cast<char*>(QDB_FAKE_PORTAL), const_cast<char*>(script.c_str()), const_cast<char*>(log.c_str()),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, QDB_FAKE_PORTAL, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The array has one byte more than is read, so the text stays terminated. The parent closed its
  // own writing end above, so a child that dies early ends the read with 0 bytes instead of
  // blocking it for ever.
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, 5), 5);
  EXPECT_STREQ(ready, "ready");
  ::close(out[0]);

  auto dialogs = portal_file_dialogs();
  Answers answers;
  // The first field chooses between saving (true) and opening (false), as the log compared below
  // shows. The others are the start folder, the suggested name, and the filter's label and
  // endings.
  dialogs->open(FileDialogSpec{true, "/data/backups", "local-quarvel-20261217-101500.qdb", "Quarvel snapshot", {"qdb"}},
                answers.sink());
  auto a = answers.wait(1);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->path, "/tmp/a b/snap.qdb");
  EXPECT_FALSE(a->error.has_value());
  dialogs->open(FileDialogSpec{false, "/data/backups", std::nullopt, "Cypher script", {"cypher", "cql", "txt"}},
                answers.sink());
  a = answers.wait(2);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->path.has_value());
  EXPECT_FALSE(a->error.has_value());
  // The log shows what crossed the bus: a name that was not given arrives empty, and each ending
  // becomes a pattern such as *.cql.
  EXPECT_EQ(test::read_bytes(log),
            "SaveFile name=local-quarvel-20261217-101500.qdb folder=/data/backups filter=Quarvel snapshot:*.qdb\n"
            "OpenFile name= folder=/data/backups filter=Cypher script:*.cypher,*.cql,*.txt\n");

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The process has been waited for and is gone, so it can no longer answer this dialog.
  dialogs->open(FileDialogSpec{false, std::nullopt, std::nullopt, "Archive", {"gz"}}, answers.sink());
  a = answers.wait(3);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->error.has_value());
  EXPECT_TRUE(a->error->starts_with("The file chooser could not be reached: ")) << *a->error;
}

// The application over the real keyring: a saved connection's password and
// the local instance's generated one land in the Secret Service, and a start
// without any keyring starts nothing.
std::unique_ptr<AppState> app_over_desktop(const test::TempDir& dir) {
  // The file system and the keyring are real, but the launcher is the test's socket server, so a
  // start goes through the password steps without the embedded server. A failed creation is
  // recorded and gives null.
  StartupContext ctx;
  ctx.repaint = [] {};
  ctx.fs = posix_file_system();
  ctx.data_folder = dir / "data";
  ctx.secret_store = desktop_secret_store();
  ctx.launcher = &test::SocketServer::start;
  auto made = AppState::create(std::move(ctx));
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

TEST(Keyring, TheApplicationStoresConnectionAndInstancePasswords) {
  test::TempDir dir;
  auto st = app_over_desktop(dir);
  ConnectionForm form;
  form.name = "films";
  form.endpoint = "bolt://db.example:7687";
  form.user = "ann";
  form.password = "typed \u00fc";
  st->explore.connection_form = form;
  // The save is queued as an effect and carried out by run_effects, which also gives the
  // connection its id. That id is part of the keyring entry's name, so it is read back below.
  st->effects.push_back(Effect{Effect::SaveConnection{}});
  st->run_effects();
  const std::string id = st->explore.connections.at(0).id;

  // Starting from the process id spreads runs at the same time over the ports 30000 to 49999. For
  // example, process 45123 starts at 35123.
  auto port = find_free_port(static_cast<std::uint16_t>(30000 + ::getpid() % 20000));
  ASSERT_TRUE(port.has_value());
  st->current_instance.bolt_port = *port;
  st->current_instance.mcp_port = static_cast<std::uint16_t>(*port + 1);
  st->apply_queue({msg::StartServer{}});
  // No window drives the application here, so each round does a frame's work by hand. Without
  // these calls the start would never get past its first step.
  ASSERT_TRUE(eventually([&] {
    st->drain_server_events();
    st->process_requests();
    return st->server_status.is_running();
  }));
  auto store = desktop_secret_store();
  EXPECT_EQ(**store->get(connection_entry(id)), "typed \u00fc");
  auto generated = store->get("instance:local:qdb");
  // Both layers are checked before the value is used: that the keyring answered, and that it held
  // an item.
  ASSERT_TRUE(generated.has_value() && generated->has_value());
  EXPECT_EQ((*generated)->size(), kPasswordLength);
  // The copied password is the stored one.
  std::string clipboard;
  st->set_clipboard = [&](const std::string& t) { clipboard = t; };
  st->apply_queue({msg::CopyInstancePassword{}});
  EXPECT_EQ(clipboard, **generated);
  // The keyring outlives this test, so its entries are removed again and later tests do not find
  // them.
  ASSERT_TRUE(store->delete_(connection_entry(id)).has_value());
  ASSERT_TRUE(store->delete_("instance:local:qdb").has_value());
}

// The MCP endpoint beside the real embedded server, over the real keyring:
// the mcp user's password is made once, kept under "instance:local:mcp"
// where secret-tool finds it, and signs the probe in.
TEST(Keyring, TheMcpPasswordIsKeptInTheKeyringAndSignsIn) {
  test::TempDir dir;
  StartupContext ctx;
  ctx.repaint = [] {};
  ctx.fs = posix_file_system();
  ctx.data_folder = dir / "data";
  ctx.secret_store = desktop_secret_store();
  // This test uses the real server, since only a real sign-in can show that the stored password is
  // the one the server accepts.
  ctx.launcher = embedded_server_launcher();
  auto made = AppState::create(std::move(ctx));
  ASSERT_TRUE(made.has_value());
  auto st = std::move(*made);
  auto port = find_free_port(static_cast<std::uint16_t>(30000 + (::getpid() + 7) % 20000));
  ASSERT_TRUE(port.has_value());
  st->current_instance.bolt_port = *port;
  // The search starts one past the bolt port, which is still free at this point and could
  // otherwise be found a second time.
  auto mcp_port = find_free_port(static_cast<std::uint16_t>(*port + 1));
  ASSERT_TRUE(mcp_port.has_value());
  st->current_instance.mcp_port = *mcp_port;
  st->apply_queue({msg::StartServer{}});
  // Plays the frame loop for up to 3000 rounds of 10 ms, at least thirty seconds, since a real
  // server takes longer to start. The condition is checked after the queues are drained and before
  // requests are processed, so no further request goes out once it holds.
  auto frames = [&](auto done) {
    for (int i = 0; i < 3000; ++i) {
      st->drain_server_events();
      st->drain_mcp();
      if (done()) return true;
      st->process_requests();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(frames([&] { return st->server_status.is_running(); })) << st->server_status.debug_text();
  st->handle_message(msg::StartMcp{});
  // Waits for the end of Starting and not for Running, so a failure ends the wait at once and its
  // text is shown below.
  ASSERT_TRUE(frames([&] { return !std::holds_alternative<McpStatus::Starting>(st->mcp_status.state); }));
  const auto* running = std::get_if<McpStatus::Running>(&st->mcp_status.state);
  ASSERT_NE(running, nullptr) << std::get<McpStatus::Failed>(st->mcp_status.state).text;

  // Another program looks the entry up by service and account, so the attributes have to be
  // exactly these for outside tools to find it.
  FILE* p = ::popen("secret-tool lookup service quarvel-corvane account instance:local:mcp", "r");
  ASSERT_NE(p, nullptr);
  std::string password;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) password.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  // secret-tool adds a line end only when it writes to a terminal, so through the pipe the length
  // must match exactly.
  EXPECT_EQ(password.size(), kPasswordLength);
  EXPECT_TRUE(list_mcp_tools(running->address, "mcp", password).has_value());
  // A wrong password has to be refused. Otherwise the success above would not show that the
  // password was checked at all.
  EXPECT_FALSE(list_mcp_tools(running->address, "mcp", password + "x").has_value());

  // The endpoint is stopped and seen to be off before the server beside it is told to stop.
  st->handle_message(msg::StopMcp{});
  ASSERT_TRUE(frames([&] { return std::holds_alternative<McpStatus::Off>(st->mcp_status.state); }));
  st->apply_queue({msg::StopServer{}});
  ASSERT_TRUE(frames([&] { return st->server_status.is_stopped_or_error(); }));
  st->stop_workers(std::chrono::milliseconds(5000));
  auto store = desktop_secret_store();
  (void)store->delete_("instance:local:mcp");
  (void)store->delete_("instance:local:qdb");
}

// A rename and a delete of an instance move its two keyring entries and
// its folder together.
TEST(Keyring, InstancePasswordsFollowARenameAndADelete) {
  test::TempDir dir;
  auto store = desktop_secret_store();
  auto fs = posix_file_system();
  ASSERT_TRUE(store->set("instance:dev:qdb", "server-pw").has_value());
  ASSERT_TRUE(store->set("instance:dev:mcp", "mcp-pw").has_value());
  Instance dev;
  dev.name = "dev";
  // The rename has to find a folder it can move.
  std::filesystem::create_directories(dir.path() + "/instances/dev");
  const auto renamed = carry_out_instance_request({InstanceRequest::Rename{dev, "prod"}}, *fs, *store, dir.path(), 1);
  ASSERT_TRUE(std::holds_alternative<InstanceOutcome::Renamed>(renamed.outcome));
  EXPECT_FALSE(store->get("instance:dev:qdb")->has_value());
  EXPECT_FALSE(store->get("instance:dev:mcp")->has_value());
  // The same texts stand under the new names, so the passwords were carried over and not generated
  // again.
  EXPECT_EQ(**store->get("instance:prod:qdb"), "server-pw");
  EXPECT_EQ(**store->get("instance:prod:mcp"), "mcp-pw");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/instances/prod"));
  // The renamed instance is rebuilt from the old one with only its name changed, as the delete
  // works out entries and folder from the instance it is given.
  Instance prod = dev;
  prod.name = "prod";
  const auto deleted = carry_out_instance_request({InstanceRequest::Delete{prod}}, *fs, *store, dir.path(), 7);
  const auto* d = std::get_if<InstanceOutcome::Deleted>(&deleted.outcome);
  ASSERT_NE(d, nullptr);
  // The folder is kept under another name and not erased. The number passed as the last argument
  // becomes the ending: prod and 7 give prod-7.
  EXPECT_EQ(d->moved_to, dir.path() + "/deleted/prod-7");
  ASSERT_TRUE(store->delete_("instance:prod:qdb").has_value());
  ASSERT_TRUE(store->delete_("instance:prod:mcp").has_value());
}

// The fake file chooser as another process on the bus; answers with the
// lines of the script, logs each dialog.
pid_t spawn_fake_portal(const std::string& script, const std::string& log) {
  // The pipe serves as a starting signal: the function returns only after the child has written
  // its five bytes or has closed its end. A failure at any step gives -1.
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(QDB_FAKE_PORTAL), const_cast<char*>(script.c_str()), const_cast<char*>(log.c_str()),
                  nullptr};
  pid_t pid = 0;
  // The environment is passed on, so the child finds the same session bus as the test.
  if (::posix_spawn(&pid, QDB_FAKE_PORTAL, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char ready[6] = {};
  if (pid > 0 && ::read(out[0], ready, 5) != 5) pid = -1;
  ::close(out[0]);
  return pid;
}

// The graph export, the row export and the collection files, each through
// the chooser: what each dialog asked reaches the portal, and the chosen
// paths are written, read or handed to the transfer.
TEST(Portal, ExportsAndCollectionFilesGoThroughTheChooser) {
  test::TempDir dir;
  const std::string svg = dir / "graph.svg", csv = dir / "rows.csv", collection = dir / "shared.json";
  // One line for each dialog, in the order they are opened below. The collection's path comes
  // twice because it is first written by the export and then read back by the import.
  test::write_bytes(dir / "script", svg + "\n" + csv + "\n" + collection + "\n" + collection + "\n");
  const pid_t portal = spawn_fake_portal(dir / "script", dir / "log");
  ASSERT_GT(portal, 0);
  auto st = app_over_desktop(dir);
  ASSERT_TRUE(st);
  // app_over_desktop sets no file chooser, so the real one is put in here.
  st->file_dialogs = portal_file_dialogs();
  // Chooser answers are drained first and task messages next, so work that an answer starts can go
  // on in the same round.
  auto frames_until = [&](auto done) {
    return eventually([&] {
      st->drain_file_answers();
      st->drain_task_messages();
      st->process_requests();
      return done();
    });
  };
  auto logged = [&](std::string_view text) {
    return std::any_of(st->log.lines.begin(), st->log.lines.end(), [&](const LogLine& l) { return l.text == text; });
  };

  // The graph is put straight into the current tab's entry, so no query has to run. The 300 by 200
  // canvas is where the width and height of the saved image come from.
  GraphEntry& drawn = st->explore.graphs.tabs[st->explore.tab().id];
  GraphNode node;
  node.id = 1;
  node.labels = {"A&B"};
  drawn.graph.nodes = {node};
  drawn.canvas_rect = {0, 0, 300, 200};
  st->apply_queue({msg::SaveGraphImage{ImageFormat::Svg}});
  ASSERT_TRUE(frames_until([&] { return logged("Saved the graph to " + svg); }));
  EXPECT_TRUE(test::read_bytes(svg).starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\""));

  st->explore.tab().query = "MATCH (n) RETURN n";
  st->apply_queue({msg::ChooseTransferFile{FileRequest{FileRequestKind::ExportRows, std::nullopt, "", 0}}});
  ASSERT_TRUE(frames_until([&] { return !st->transfers.list.empty(); }));
  // No server runs in this test, so the check ends at the request handed to the transfers and does
  // not look for a written file.
  EXPECT_EQ(st->transfers.list[0].request, (TransferRequest{TransferRequest::Export{"MATCH (n) RETURN n", csv, 0}}));

  auto id = st->explore.library.add_collection("a/b", "", 1);
  ASSERT_TRUE(id.has_value());
  st->apply_queue({msg::ChooseTransferFile{FileRequest{FileRequestKind::ExportCollection, std::nullopt, *id, 0}}});
  // The log line keeps the collection's own name, while the name suggested to the chooser, checked
  // below, has lost the slash, which a file name cannot hold: a/b becomes ab.
  ASSERT_TRUE(frames_until([&] { return logged("Saved the collection a/b to " + collection); }));
  const std::size_t before = st->explore.library.collections.size();
  // The import reads the file that the export has just written, so it has to come second. It adds
  // a collection even though one of the same name is there.
  st->apply_queue({msg::ChooseTransferFile{FileRequest{FileRequestKind::ImportCollection, std::nullopt, "", 0}}});
  ASSERT_TRUE(frames_until([&] { return st->explore.library.collections.size() == before + 1; }));

  const std::string log = test::read_bytes(dir / "log");
  std::vector<std::string> lines;
  // Each round takes the text up to the next line end and goes on one past it, so only finished
  // lines are counted.
  for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(log.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << log;
  // The middle of the suggested name is not set by the test, so only its beginning and end are
  // compared.
  EXPECT_TRUE(lines[0].starts_with("SaveFile name=local-graph-") && lines[0].ends_with(".svg folder= filter=SVG:*.svg"))
      << lines[0];
  // The row export starts in the backups folder under the data folder, while the other dialogs
  // suggest no folder.
  EXPECT_TRUE(lines[1].starts_with("SaveFile name=local-result-") &&
              lines[1].ends_with(".csv folder=" + (dir / "data/backups") + " filter=csv:*.csv"))
      << lines[1];
  EXPECT_EQ(lines[2], "SaveFile name=ab.corvane-collection.json folder= filter=Corvane collection:*.json");
  EXPECT_EQ(lines[3], "OpenFile name= folder= filter=Corvane collection:*.json");
  ::kill(portal, SIGTERM);
  ::waitpid(portal, nullptr, 0);
  st->stop_workers(std::chrono::milliseconds(3000));
}

TEST(NoService, AStartWithoutAKeyringStartsNothing) {
  test::TempDir dir;
  auto st = app_over_desktop(dir);
  st->apply_queue({msg::StartServer{}});
  // The start command stays pending until the password has been answered for. Its disappearance
  // means the application has decided, not that a server runs.
  ASSERT_TRUE(eventually([&] {
    st->process_requests();
    return !st->pending_server_command.has_value();
  }));
  st->drain_server_events();
  // The launcher in use needs no real server, so Stopped here comes from the missing password.
  EXPECT_TRUE(std::holds_alternative<ServerStatus::Stopped>(st->server_status.state));
  EXPECT_TRUE(st->log.lines.back().text.starts_with(
      "Could not read the password from the keyring: Couldn't access platform secure storage: "))
      << st->log.lines.back().text;
}


}  // namespace
}  // namespace qdb::app
