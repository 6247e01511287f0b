// fake_portal: the desktop portal's file chooser, played on the session bus
// for the tests. Each OpenFile or SaveFile call takes the next line of the
// script file: a path to answer with, or an empty line to cancel; with no
// line left it cancels. Each call is appended to the log file as one line:
// "{method} name={current_name} folder={current_folder} filter={name}:{patterns}".
// Prints "ready" once it owns org.freedesktop.portal.Desktop, then answers
// until it is killed.
// Usage: fake_portal SCRIPT LOG
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string script_path, log_path;

// The script file itself is the queue: all lines are read and the file is written back without the
// first. With the lines "/a", "" and "/b", three calls give "/a", "" and "/b", and a fourth gives
// "" because nothing is left. An empty or missing file returns before the rewrite.
std::string next_answer() {
  std::ifstream in(script_path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.empty()) return {};
  std::ofstream out(script_path, std::ios::trunc);
  for (std::size_t i = 1; i < lines.size(); ++i) out << lines[i] << '\n';
  return lines.front();
}

// The lookup passes no type because the options carry text in two forms, a plain string or a byte
// string. A missing key, or a value of another type, gives "". The text is copied before the
// looked-up reference is dropped.
std::string option_text(GVariant* options, const char* key) {
  GVariant* v = g_variant_lookup_value(options, key, nullptr);
  if (!v) return {};
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) out = g_variant_get_bytestring(v);
  g_variant_unref(v);
  return out;
}

// A filter ("csv", [(0, "*.csv"), (0, "*.CSV")]) becomes "csv:*.csv,*.CSV". The number before each
// pattern is read but not logged. Without a current_filter of this exact type the result is "".
std::string filter_text(GVariant* options) {
  GVariant* v = g_variant_lookup_value(options, "current_filter", G_VARIANT_TYPE("(sa(us))"));
  if (!v) return {};
  const gchar* name = nullptr;
  GVariantIter* patterns = nullptr;
  // The `&s` borrows the name from `v`, as the loop below borrows each pattern, so `v` has to live
  // until both are copied into `out`.
  g_variant_get(v, "(&sa(us))", &name, &patterns);
  std::string out = std::string(name) + ":";
  guint32 kind = 0;
  const gchar* pattern = nullptr;
  bool first = true;
  while (g_variant_iter_loop(patterns, "(u&s)", &kind, &pattern)) {
    out += (first ? "" : ",") + std::string(pattern);
    first = false;
  }
  g_variant_iter_free(patterns);
  g_variant_unref(v);
  return out;
}

// What the timer needs once on_call has returned. The strings are copies, since the sender belongs
// to the call. The bus is a bare pointer, which main keeps for the life of the process.
struct Response {
  GDBusConnection* bus;
  std::string sender, path, answer;
};

// Ends one request: code 0 with a one-element "uris" list for a path, code 1 with no results for a
// cancel. The script has to give absolute paths, because g_filename_to_uri takes no others.
gboolean respond(gpointer data) {
  auto* r = static_cast<Response*>(data);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  guint32 code = 1;
  if (!r->answer.empty()) {
    code = 0;
    gchar* uri = g_filename_to_uri(r->answer.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    g_free(uri);
  }
  g_dbus_connection_emit_signal(r->bus, r->sender.c_str(), r->path.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
  g_dbus_connection_flush_sync(r->bus, nullptr, nullptr);
  delete r;
  // Removing the source makes the timer fire once. A second run would use the response deleted
  // above.
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const gchar* parent = nullptr;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
  std::string token = option_text(options, "handle_token");
  // The request path is built from the caller's bus name and its token: sender ":1.42" with token
  // "t7" gives ".../request/1_42/t7". The Response signal is sent from this same path.
  std::string who = sender + 1;  // without the leading ':'
  for (char& c : who) {
    if (c == '.') c = '_';
  }
  const std::string path = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
  {
    // The inner scope closes the log before the call is answered, so the line is already in the
    // file when the caller gets its reply.
    std::ofstream log(log_path, std::ios::app);
    log << method << " name=" << option_text(options, "current_name") << " folder="
        << option_text(options, "current_folder") << " filter=" << filter_text(options) << '\n';
  }
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
  // The signal follows the reply by 50 ms, which gives the caller its request path first. The
  // script line is taken now and not when the timer fires, so answers follow the order of the
  // calls.
  g_timeout_add(50, respond, new Response{bus, sender, path, next_answer()});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  script_path = argv[1];
  log_path = argv[2];
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  static const char* kXml =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "</interface></node>";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a caller that finds the name also
  // finds the file chooser behind it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return 1;
  guint32 owned = 0;
  g_variant_get(r, "(u)", &owned);
  g_variant_unref(r);
  if (owned != 1) return 1;  // someone else plays the portal
  std::printf("ready\n");
  // Output to a pipe is buffered and the loop below does not end by itself, so without the flush a
  // waiting test might not see "ready".
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
