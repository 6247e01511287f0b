#include "ui/gui_shell.h"

// The framebuffer objects the graph's PNG is drawn into are OpenGL 3.
#define GL_GLEXT_PROTOTYPES 1
#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "explore/schema_statements.h"
#include "explore/graph_canvas.h"
#include "files/files.h"
#include "files/shell_store.h"
#include "platform/glyph_texture.h"
#include "platform/icon.h"
#include "platform/system_theme.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "ui/graph_view.h"
#include "ui/input_latch.h"
#include "ui/query_editor.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

constexpr const char* kWindowTitle = "Quarvel DB Corvane";
constexpr const char* kAppId = "quarvel-corvane";
constexpr int kWidth = 1480, kHeight = 920, kMinWidth = 1100, kMinHeight = 700;
constexpr double kSaveInterval = 30.0;  // seconds between saves of the kept values
constexpr std::string_view kToolkitMemoryKey = "qdbcorvane.imgui";

std::string& glfw_error() {
  static std::string text;
  return text;
}

// The keys the window system holds down (GLFW's codes), whether a shortcut
// takes them or Dear ImGui does: kept by the key callback, which runs only
// between frames, for the test hook.
std::vector<int>& keys_down() {
  static std::vector<int> keys;
  return keys;
}

// Between the window system's key and button events and the toolkit, which
// would lose an edge undone before a frame read it.
InputLatch& input_latch() {
  static InputLatch latch;
  return latch;
}

// A typed character to the toolkit's queue and the editor's.
void give_character(GLFWwindow* window, unsigned int c) {
  ImGui_ImplGlfw_CharCallback(window, c);
  push_typed_character(static_cast<char32_t>(c));
}

InputAction input_action(int action) {
  return action == GLFW_PRESS ? InputAction::Press : action == GLFW_RELEASE ? InputAction::Release : InputAction::Repeat;
}

// Hands Dear ImGui the edges the latch held that are now due. The backend's
// key callback keeps io.KeysDown and the modifiers; buttons are set from the
// latch each frame. True when there were any: a frame must read them.
bool give_held_edges(GLFWwindow* window) {
  const std::vector<InputEdge> due = input_latch().frame_drawn();
  for (const InputEdge& e : due) {
    if (e.device == InputDevice::Key) ImGui_ImplGlfw_KeyCallback(window, e.code, 0, e.down ? GLFW_PRESS : GLFW_RELEASE, 0);
    if (e.device == InputDevice::Character) give_character(window, static_cast<unsigned int>(e.code));
  }
  return !due.empty();
}

void note_key(int key, int action) {
  std::vector<int>& keys = keys_down();
  const auto at = std::find(keys.begin(), keys.end(), key);
  if (action == GLFW_PRESS && at == keys.end()) keys.insert(std::upper_bound(keys.begin(), keys.end(), key), key);
  if (action == GLFW_RELEASE && at != keys.end()) keys.erase(at);
}

// The current tab's drawn graph: each node where it is on the screen and
// its fill, the selection, the dialog and the property editor.
nlohmann::ordered_json graph_for_tests(const AppState& st) {
  const GraphEntry* e = current_graph(st.explore, st.explore.tab());
  if (!e) return nullptr;
  const Graph& g = e->graph;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["three_d"] = g.three_d;
  o["alpha"] = g.alpha;
  const ImU32 field = current_palette().field;
  o["field"] = {field & 0xFF, (field >> 8) & 0xFF, (field >> 16) & 0xFF};
  o["corner"] = {e->canvas_rect[0], e->canvas_rect[1], e->canvas_rect[2], e->canvas_rect[3]};
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const GraphNode& n : g.nodes) {
    const Projected pr = g.project(n);
    const Rgba fill = label_fill(st.prefs.graph, n.labels.empty() ? std::string_view() : std::string_view(n.labels[0]));
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    for (const auto& [k, v] : n.properties) props[k] = v.debug_string();
    nodes.push_back({{"id", n.id}, {"labels", n.labels}, {"props", std::move(props)},
                     {"x", pr.px * g.zoom + g.pan.first + e->canvas_rect[0]},
                     {"y", pr.py * g.zoom + g.pan.second + e->canvas_rect[1]}, {"r", 20.0f * pr.scale * g.zoom},
                     {"fill", {fill.r, fill.g, fill.b}}, {"fade", g.three_d ? node_fade(g, pr.depth) : 1.0f},
                     {"expanded", n.expanded}});
  }
  o["nodes"] = std::move(nodes);
  nlohmann::ordered_json rels = nlohmann::ordered_json::array();
  for (const GraphRel& r : g.rels) rels.push_back({{"id", r.id}, {"start", r.start}, {"end", r.end}, {"type", r.type}});
  o["rels"] = std::move(rels);
  o["selected"] = e->selected ? nlohmann::ordered_json(fmt::format(
                                    "{}:{}", e->selected->kind == ElementKind::Node ? "node" : "rel", e->selected->id))
                              : nlohmann::ordered_json();
  o["status"] = e->status;
  const GraphView& v = st.explore.graphs;
  if (v.graph_form) {
    std::string first;
    if (const auto* n = std::get_if<GraphForm::NewNode>(&v.graph_form->body)) first = n->labels;
    if (const auto* r = std::get_if<GraphForm::NewRelationship>(&v.graph_form->body)) first = r->rel_type;
    o["form"] = {{"kind", v.graph_form->body.index()}, {"busy", v.graph_form->busy},
                 {"error", v.graph_form->error.value_or("")}, {"text", std::move(first)}};
  } else {
    o["form"] = nullptr;
  }
  if (v.property_editor) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& r : v.property_editor->rows) rows.push_back({r.key, r.text});
    o["editor"] = {{"rows", std::move(rows)}, {"saving", v.property_editor->saving},
                   {"error", v.property_editor->error.value_or("")}};
  } else {
    o["editor"] = nullptr;
  }
  return o;
}

// The test hook: with QDBCORVANE_TEST_DUMP naming a file, every frame
// writes what a window test checks (the state it reads, and where each
// control of the frame was drawn, so the test clicks it like a user).
void dump_for_tests(const std::string& path, const AppState& st, const std::vector<DrawnWidget>& widgets,
                    bool narrow_glyphs, float drawn_zoom) {
  static std::uint64_t frames = 0;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["frames"] = ++frames;
  // As the frame read them: a test holds a chord until a frame has seen it.
  o["keys_down"] = keys_down();
  o["status"] = st.server_status.debug_text();
  // The server states the window has drawn, in order, each once per stretch
  // of frames: a start seen as Starting, then Running, was drawn while it
  // went on.
  static std::vector<std::string> drawn_states;
  std::string word = st.server_status.debug_text();
  word = word.substr(0, word.find(' '));
  if (drawn_states.empty() || drawn_states.back() != word) drawn_states.push_back(std::move(word));
  o["drawn_states"] = drawn_states;
  constexpr const char* kMcpWords[] = {"OFF", "STARTING", "ON", "STOPPING", "ERROR"};
  o["mcp"] = kMcpWords[st.mcp_status.state.index()];
  o["look"] = static_cast<int>(st.prefs.look);
  {
    // The palette in force and the find bar, for the pixel probes.
    const Palette& p = current_palette();
    auto rgba = [](ImU32 c) {
      return nlohmann::ordered_json::array({(c >> IM_COL32_R_SHIFT) & 0xFF, (c >> IM_COL32_G_SHIFT) & 0xFF,
                                            (c >> IM_COL32_B_SHIFT) & 0xFF, (c >> IM_COL32_A_SHIFT) & 0xFF});
    };
    o["dark"] = p.dark != 0;
    o["palette"] = {{"field", rgba(p.field)},     {"surface", rgba(p.surface)}, {"accent_text", rgba(p.accent_text)},
                    {"warning", rgba(p.warning)}, {"text_faint", rgba(p.text_faint)}};
    const auto& find = editor_state().find;
    o["find"] = find ? nlohmann::ordered_json{{"needle", find->needle}, {"current", find->current}}
                     : nlohmann::ordered_json();
  }
  o["glyph_texture"] = narrow_glyphs ? "R8" : "RGBA";
  o["view"] = static_cast<int>(st.prefs.view);
  o["zoom"] = st.zoom;
  o["sidebar_open"] = st.prefs.layout.sidebar_open;
  o["info_open"] = st.prefs.layout.info_open;
  o["log_open"] = st.prefs.layout.log_open;
  o["editor_height"] = st.prefs.layout.editor_height;
  o["panel"] = static_cast<int>(st.prefs.panel);
  {
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const auto& t : st.explore.tabs) ids.push_back(t.id);
    o["tab_ids"] = std::move(ids);
    o["current_tab"] = st.explore.current_tab;
    o["snippet_form"] = st.explore.snippet_form.has_value();
    o["rename"] = st.rename ? nlohmann::ordered_json(st.rename->text) : nlohmann::ordered_json();
    const ImGuiWindow* completion = ImGui::FindWindowByName("completion");
    o["completion_shown"] = completion != nullptr && completion->Active;
  }
  o["confirm_quit"] = st.confirm_quit;
  {
    // Each transfer as it stands: "running", or how it ended.
    nlohmann::ordered_json transfers = nlohmann::ordered_json::array();
    for (const auto& t : st.transfers.list) {
      if (const auto* done = std::get_if<Transfer::Done>(&t.state)) {
        transfers.push_back("done: " + done->result);
      } else if (const auto* failed = std::get_if<Transfer::Failed>(&t.state)) {
        transfers.push_back("failed: " + failed->error);
      } else {
        transfers.push_back("running");
      }
    }
    o["transfers"] = std::move(transfers);
  }
  if (const auto& c = st.file_chooser) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : c->entries) entries.push_back(e.folder ? e.name + "/" : e.name);
    o["chooser"] = {{"save", c->spec.save},        {"folder", c->folder},
                    {"path", c->path},             {"entries", std::move(entries)},
                    {"error", c->error.value_or("")}, {"replace", c->replace.value_or("")}};
  } else {
    o["chooser"] = nullptr;
  }
  {
    // The current tab's answer, its cells in their debug form.
    const QueryTab& current = st.explore.tab();
    const TabOutcome& out = current.outcome;
    constexpr const char* kOutcomeWords[] = {"Idle", "Running", "Done", "Failed"};
    nlohmann::ordered_json tab = nlohmann::ordered_json::object();
    tab["query"] = current.query;
    tab["params"] = current.params;
    tab["params_open"] = current.params_open;
    tab["connection_id"] = current.connection_id ? nlohmann::ordered_json(*current.connection_id) : nlohmann::ordered_json();
    tab["cancelling"] = current.cancelling;
    tab["outcome"] = kOutcomeWords[static_cast<int>(out.state)];
    tab["failure"] = out.failure;
    static const ClientResult kNoResult;
    const ClientResult& result = out.done ? out.done->result : kNoResult;
    tab["columns"] = result.columns;
    tab["view"] = static_cast<int>(current.view);
    // The JSON view's text as far as a test reads it back.
    std::string_view json = out.done ? out.done->json_shown_text() : std::string_view();
    if (json.size() > 65536) {
      std::size_t cut = 65536;
      while (cut > 0 && (static_cast<unsigned char>(json[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
      json = json.substr(0, cut);
    }
    tab["json"] = std::string(json);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : result.rows) {
      nlohmann::ordered_json cells = nlohmann::ordered_json::array();
      for (const auto& v : row) cells.push_back(v.debug_string());
      rows.push_back(std::move(cells));
    }
    tab["rows"] = std::move(rows);
    o["tab"] = std::move(tab);
  }
  o["graph"] = graph_for_tests(st);
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  for (const auto& h : st.explore.history.entries) history.push_back(h.query);
  o["history"] = std::move(history);
  // The server in use and its databases; the form without its password.
  o["selected_server"] = st.explore.selected_server ? nlohmann::ordered_json(*st.explore.selected_server) : nlohmann::ordered_json();
  nlohmann::ordered_json databases = nlohmann::ordered_json::array();
  for (const auto& db : st.explore.databases) databases.push_back(db.name);
  o["databases"] = std::move(databases);
  o["list_error"] = st.explore.list_error.value_or("");
  if (const auto& f = st.explore.connection_form) {
    o["connection_form"] = {{"name", f->name}, {"endpoint", f->endpoint}, {"user", f->user},
                            {"has_password", !f->password.empty()}, {"testing", f->testing},
                            {"error", f->error.value_or("")}};
  } else {
    o["connection_form"] = nullptr;
  }
  // The schema forms as the window shows them.
  if (const auto& f = st.explore.index_form) {
    o["index_form"] = {{"label", f->label}, {"properties", f->properties}, {"busy", f->busy},
                       {"error", f->error.value_or("")}};
  } else {
    o["index_form"] = nullptr;
  }
  if (const auto& d = st.explore.pending_drop) {
    o["pending_drop"] = {{"label", d->label}, {"busy", d->busy}, {"error", d->error.value_or("")}};
  } else {
    o["pending_drop"] = nullptr;
  }
  {
    // What the Server page's administration read and is doing; the new
    // user's form without its password.
    const DashboardState& a = st.admin;
    nlohmann::ordered_json admin = nlohmann::ordered_json::object();
    admin["busy"] = a.busy;
    admin["pending"] = a.pending ? nlohmann::ordered_json(a.pending->title) : nlohmann::ordered_json();
    if (const auto* done = std::get_if<AdminStatus::Done>(&a.status.state)) admin["status"] = done->text;
    if (const auto* failed = std::get_if<AdminStatus::Failed>(&a.status.state)) admin["status"] = "failed: " + failed->text;
    if (a.new_user) {
      admin["new_user"] = {{"name", a.new_user->name}, {"roles", a.new_user->roles},
                           {"change_required", a.new_user->change_required}};
    }
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    nlohmann::ordered_json dbs = nlohmann::ordered_json::array();
    if (a.data && *a.data) {
      const Dashboard& d = **a.data;
      if (d.users) {
        for (const auto& u : *d.users) {
          users.push_back({{"user", u.user}, {"roles", u.roles}, {"home", u.home.value_or("")}, {"suspended", u.suspended}});
        }
      }
      if (d.databases) {
        for (const auto& db : *d.databases) dbs.push_back(db.name);
      }
    }
    admin["users"] = std::move(users);
    admin["databases"] = std::move(dbs);
    o["admin"] = std::move(admin);
  }
  nlohmann::ordered_json indexes = nlohmann::ordered_json::array();
  if (st.explore.schema) {
    for (const auto& ix : st.explore.schema->indexes) indexes.push_back(index_target_text(ix));
  }
  o["indexes"] = std::move(indexes);
  o["allow_close"] = st.allow_close;
  o["connections"] = st.server_connections;
  o["addresses"] = st.server_addresses;
  o["log"] = st.log.lines.empty() ? std::string() : st.log.lines.back().text;
  // The audit table's rows, oldest first: tool, database, outcome.
  nlohmann::ordered_json audit = nlohmann::ordered_json::array();
  for (const McpAuditEntry& e : st.mcp_audit) audit.push_back({e.tool, e.database, e.outcome});
  o["mcp_audit"] = std::move(audit);
  nlohmann::ordered_json toasts = nlohmann::ordered_json::array();
  for (const auto& t : st.toasts) toasts.push_back(t.text);
  o["toasts"] = std::move(toasts);
  nlohmann::ordered_json modals = nlohmann::ordered_json::array();
  for (const ImGuiPopupData& popup : GImGui->OpenPopupStack) {
    if (popup.Window) modals.push_back(popup.Window->Name);
  }
  o["modals"] = std::move(modals);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // In the window's pixels, where the test points: points times the zoom.
  const float z = drawn_zoom;
  for (const auto& w : widgets) {
    list.push_back({{"label", w.label}, {"x", z * (w.min.x + w.max.x) / 2}, {"y", z * (w.min.y + w.max.y) / 2},
                    {"w", z * (w.max.x - w.min.x)}, {"h", z * (w.max.y - w.min.y)}, {"enabled", w.enabled}});
  }
  o["widgets"] = std::move(list);
  const std::string tmp = path + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
    const std::string text = o.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

void save_kept_values(ShellStore& store, const AppState& state) {
  store.set(kPrefsKey, state.prefs.to_text());
  std::size_t n = 0;
  const char* ini = ImGui::SaveIniSettingsToMemory(&n);
  store.set(kToolkitMemoryKey, std::string(ini, n));
  (void)store.save();  // the next save tries again
}

}  // namespace

namespace {

// The frame just drawn, read before the swap: RGBA rows from the top.
// The pixels of the bound framebuffer's read buffer, rows from the top.
RgbaImage read_pixels(int w, int h) {
  RgbaImage image;
  if (w <= 0 || h <= 0) return image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  const std::size_t row = std::size_t{image.width} * 4;
  std::vector<std::uint8_t> bottom_up(row * image.height);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  image.pixels.resize(bottom_up.size());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(bottom_up.data() + (image.height - 1 - y) * row, row, image.pixels.data() + std::size_t{y} * row);
  }
  return image;
}

// The asked-for tab's graph drawn alone into a framebuffer of its own at
// the canvas's size, so nothing the window shows around or over the canvas
// is in it; empty when the graph is gone or the size cannot be drawn.
// Between NewFrame and the next one: the draw list takes the frame's fonts
// and shared data.
RgbaImage draw_graph_image(const AppState& st, float pixels_per_point) {
  const AppState::GraphImageWait& wait = *st.graph_image_wait;
  const auto it = st.explore.graphs.tabs.find(wait.tab_id);
  if (it == st.explore.graphs.tabs.end()) return {};
  GLint most = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &most);
  const int w = static_cast<int>(std::lround(wait.width * pixels_per_point));
  const int h = static_cast<int>(std::lround(wait.height * pixels_per_point));
  if (w <= 0 || h <= 0 || w > most || h > most) return {};

  const ImVec2 size(wait.width, wait.height);
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.PushTextureID(ImGui::GetIO().Fonts->TexID);
  list.PushClipRect(ImVec2(0, 0), size);
  paint_graph_image(&list, it->second, st.prefs.graph, size, current_palette());
  ImDrawList* lists[] = {&list};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.TotalVtxCount = list.VtxBuffer.Size;
  data.TotalIdxCount = list.IdxBuffer.Size;
  data.DisplayPos = ImVec2(0, 0);
  data.DisplaySize = size;
  data.FramebufferScale = ImVec2(pixels_per_point, pixels_per_point);

  GLuint fbo = 0, colour = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glGenRenderbuffers(1, &colour);
  glBindRenderbuffer(GL_RENDERBUFFER, colour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
  RgbaImage image;
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    // The window's background behind the canvas's rounded corners, as
    // the window shows them.
    const ImVec4 bg = ImGui::ColorConvertU32ToFloat4(current_palette().background);
    glViewport(0, 0, w, h);
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    image = read_pixels(w, h);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glDeleteRenderbuffers(1, &colour);
  glDeleteFramebuffers(1, &fbo);
  return image;
}

}  // namespace

Fallible<> run_window() {
  glfwSetErrorCallback([](int, const char* text) { glfw_error() = text ? text : "unknown GLFW error"; });
  if (!glfwInit()) return std::unexpected(fmt::format("could not open a window: {}", glfw_error()));
  struct Terminate {
    ~Terminate() { glfwTerminate(); }
  } terminate;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kAppId);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kAppId);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, kWindowTitle, nullptr, nullptr);
  if (!window) return std::unexpected(fmt::format("could not open a window: {}", glfw_error()));
  glfwSetWindowSizeLimits(window, kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  auto icon_pixels = window_icon(256, 0);
  const GLFWimage icon{256, 256, icon_pixels.data()};
  glfwSetWindowIcon(window, 1, &icon);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // kept in the shell store instead
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  // The editor reads GLFW's 32-bit characters; the toolkit's own queue
  // holds 16 bits only.
  // The window's shortcuts are taken before any widget sees them: a field
  // with the focus never also gets F5, and Dear ImGui's window switcher
  // never gets Ctrl+Tab.
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    note_key(key, action);
    if (intercept_shortcut_key(key, action, mods)) return;
    if (key < 0 || key > GLFW_KEY_LAST || input_latch().arrive(InputDevice::Key, key, input_action(action))) {
      ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    }
  });
  // The backend would take a press released within one batch as one frame
  // down, but merge a double click: the latch keeps the buttons instead.
  glfwSetMouseButtonCallback(window, [](GLFWwindow*, int button, int action, int) {
    (void)input_latch().arrive(InputDevice::Mouse, button, input_action(action));
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
    if (input_latch().arrive(InputDevice::Character, static_cast<int>(c), InputAction::Press)) give_character(w, c);
  });
  ImGui_ImplOpenGL3_Init("#version 330");

  // The look's fonts and styles, before the first frame; the desktop's
  // light or dark setting is followed as it changes.
  ThemeState theme;
  {
    int fw = 0, ww = 0, h = 0;
    glfwGetFramebufferSize(window, &fw, &h);
    glfwGetWindowSize(window, &ww, &h);
    if (ww > 0 && fw > 0) theme.font_scale = static_cast<float>(fw) / static_cast<float>(ww);
  }
  build_style(theme, Look::Quarvel);
  PortalTheme system_theme([] { glfwPostEmptyEvent(); });

  auto fs = posix_file_system();
  const std::string folder = data_folder(Platform::Linux, Env::process());
  ShellStore store(fs, folder);
  if (auto ini = store.get(kToolkitMemoryKey)) ImGui::LoadIniSettingsFromMemory(ini->data(), ini->size());

  StartupContext ctx;
  ctx.stored_prefs = store.get(kPrefsKey);
  ctx.repaint = [] { glfwPostEmptyEvent(); };
  ctx.fs = fs;
  ctx.data_folder = folder;
  ctx.secret_store = desktop_secret_store();
  ctx.launcher = embedded_server_launcher();
  auto made = AppState::create(std::move(ctx));
  if (!made) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    return std::unexpected(std::move(made.error()));
  }
  std::unique_ptr<AppState> state = std::move(*made);
  state->set_clipboard = [window](const std::string& text) { glfwSetClipboardString(window, text.c_str()); };
  state->open_with_system = open_with_system;

  const char* dump_path = std::getenv("QDBCORVANE_TEST_DUMP");
  if (dump_path) record_widgets(true);

  // Zoom scales the whole window from one factor: the frame is laid out
  // in points on a display 1/zoom the window's size and drawn zoom times
  // larger, and the fonts are baked again at the zoomed density so text
  // stays sharp.
  const float base_font_scale = theme.font_scale;
  float built_zoom = 1.0f;

  double next_save = glfwGetTime() + kSaveInterval;
  bool closing = false;
  int frames_since_wait = 0;
  bool narrow_pending = true;
  bool narrow_glyphs = false;
  while (!closing) {
    if (state->zoom != built_zoom) {
      built_zoom = state->zoom;
      theme.font_scale = base_font_scale * built_zoom;
      theme.built_look.reset();
    }
    const ThemeUpdate themed = apply_theme(theme, state->prefs.look, state->prefs.theme, system_theme);
    if (themed.fonts_rebuilt) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      narrow_pending = true;
    }
    // The backend creates its objects, the font texture among them, in the
    // first frame's NewFrame.
    ImGui_ImplOpenGL3_NewFrame();
    if (narrow_pending) {
      narrow_glyphs = narrow_glyph_texture();
      narrow_pending = false;
    }
    ImGui_ImplGlfw_NewFrame();
    // The backend read the buttons as GLFW holds them now; the frame sees
    // them as the latch has let them through.
    ImGuiIO& io = ImGui::GetIO();
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) io.MouseDown[b] = input_latch().down(InputDevice::Mouse, b);
    if (built_zoom != 1.0f) {
      io.DisplaySize = ImVec2(io.DisplaySize.x / built_zoom, io.DisplaySize.y / built_zoom);
      io.DisplayFramebufferScale =
          ImVec2(io.DisplayFramebufferScale.x * built_zoom, io.DisplayFramebufferScale.y * built_zoom);
      if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / built_zoom, io.MousePos.y / built_zoom);
    }
    ImGui::NewFrame();

    state->drain_server_events();
    state->drain_mcp();
    state->drain_task_messages();
    state->drain_file_answers();
    state->expire_toasts();
    state->server_view_upkeep(glfwGetTime());
    if (glfwWindowShouldClose(window)) {
      glfwSetWindowShouldClose(window, GLFW_FALSE);
      state->close_requested();
    }
    std::vector<Message> queue;
    const std::uint64_t drawn_changes = state->changes;
    draw_window(*state, queue);
    const bool took_input = frame_took_input();
    const std::vector<DrawnWidget> drawn = dump_path ? take_drawn_widgets() : std::vector<DrawnWidget>{};
    state->apply_queue(std::move(queue));
    closing = state->process_requests();

    ImGui::Render();
    clear_typed_characters();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    const ImVec4 bg = ImGui::ColorConvertU32ToFloat4(current_palette().background);
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The graph's PNG, drawn off screen; a graph that cannot be drawn
    // gives no pixels, which the end of the frame reports.
    if (state->graph_image_wait && !state->graph_image) {
      const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
      state->graph_image = AppState::GraphImage{draw_graph_image(*state, scale), scale};
      glViewport(0, 0, w, h);
    }
    glfwSwapBuffers(window);
    if (dump_path) dump_for_tests(dump_path, *state, drawn, narrow_glyphs, built_zoom);
    // The frame has read the levels: the next held edges go to the toolkit
    // before the next one.
    const bool gave_held = give_held_edges(window);

    if (glfwGetTime() >= next_save) {
      save_kept_values(store, *state);
      next_save = glfwGetTime() + kSaveInterval;
    }
    if (closing) break;
    // Sleeps until input, a worker's wake-up or the next save; while a
    // start, a stop or a keyring answer is awaited, the frame comes back
    // soon to carry it on.
    double wait = std::max(0.0, next_save - glfwGetTime());
    if (state->pending_server_command || !state->deferred_messages.empty()) wait = std::min(wait, 0.05);
    if (auto toast = state->next_toast_wait_ms()) wait = std::min(wait, static_cast<double>(*toast) / 1000.0);
    if (state->prefs.view == View::Server) wait = std::min(wait, 3.0);
    // A second frame after each wake-up lets ImGui settle what the first
    // one saw (hover, a click's release, a popup opening).
    // What the frame changed after drawing (its messages, the end of the
    // frame's work) is not on the screen yet: another frame shows it before
    // the loop sleeps, or a dialog just closed would stay up until the next
    // event.
    // Nor may it sleep with edges of input the toolkit has not read, or a
    // held release would leave a key down until the next event.
    if (state->changes != drawn_changes || state->graph_image_wait || gave_held || input_latch().holding()) {
      frames_since_wait = 0;
      continue;
    }
    // Nor is what the widgets changed in answer to input (the find bar
    // closed by its ×): the next frame draws it. A press and its release
    // that come in one batch of events reach the second frame of the
    // wake-up, which would otherwise be the last.
    if (took_input) frames_since_wait = 0;
    if (++frames_since_wait < 2 || themed.repaint) continue;
    // A modal's backdrop fades in over a few frames; they are drawn at once.
    if (const float dim = ImGui::GetCurrentContext()->DimBgRatio; dim > 0.0f && dim < 1.0f) continue;
    frames_since_wait = 0;
    glfwWaitEventsTimeout(wait);
  }
  save_kept_values(store, *state);
  // Query and task threads lose their connections and are joined, with a
  // bounded wait for one still writing a file.
  state->stop_workers(std::chrono::milliseconds(3000));
  // The state is left to the process's end, which never runs its
  // destructors: the library's last save is written here.
  state->snippet_writer.reset();
  // The server has stopped: the supervisor ends at once. Keyring writes
  // still queued get a bounded wait; the rest of the state (with the
  // threads of a keyring that still prompts) is left to the process's end,
  // which the caller brings about at once.
  state->supervisor.reset();
  const double give_up = glfwGetTime() + 5.0;
  while (!state->secret_cache->idle() && glfwGetTime() < give_up) glfwWaitEventsTimeout(0.01);
  (void)state.release();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  return {};
}

}  // namespace qdb::app
