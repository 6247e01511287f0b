// The top bar, the rail, the shortcut table and the small operations the
// chrome shares.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "platform/theme.h"
#include "shell/state.h"
#include "text/unicode.h"
#include "ui/window.h"

extern char** environ;

namespace qdb::app {
namespace {

// GLFW's key codes, which the GLFW backend of ImGui 1.86 writes into
// io.KeysDown.
constexpr int kKeyTab = 258, kKeyF5 = 294, kKeyComma = 44, kKey1 = 49, kKey2 = 50, kKey3 = 51;
constexpr int key_of(char c) { return c; }  // letters: their upper-case ASCII code

constexpr Shortcut kShortcuts[] = {
    {"New query tab", false, false, true, key_of('T'), "T"},
    {"Close the query tab", false, false, true, key_of('W'), "W"},
    {"Previous query tab", true, true, false, kKeyTab, "Tab"},
    {"Next query tab", true, false, false, kKeyTab, "Tab"},
    {"Save the query as a new snippet", false, true, true, key_of('S'), "S"},
    {"Refresh databases and schema", false, false, false, kKeyF5, "F5"},
    {"Show or hide the sidebar", false, false, true, key_of('B'), "B"},
    {"Show or hide the information panel", false, false, true, key_of('I'), "I"},
    {"Open or close the log", false, false, true, key_of('J'), "J"},
    {"Show the Servers panel", false, false, true, kKey1, "1"},
    {"Show the Snippets panel", false, false, true, kKey2, "2"},
    {"Show the Query history panel", false, false, true, kKey3, "3"},
    {"Open settings", false, false, true, kKeyComma, ","},
};

constexpr std::string_view kServersIcon[] = {"#######", "#.....#", "#######", ".......", "#######", "#.....#", "#######"};
constexpr std::string_view kSnippetsIcon[] = {"#######", ".......", "#####..", ".......", "#######", ".......", "####..."};
constexpr std::string_view kHistoryIcon[] = {"..###..", ".#...#.", "#..#..#", "#..##.#", "#.....#", ".#...#.", "..###.."};
constexpr std::string_view kSettingsIcon[] = {"..#.#..", ".#####.", "##...##", ".#...#.", "##...##", ".#####.", "..#.#.."};
constexpr std::string_view kThemeIcon[] = {"..###..", ".#..##.", "#...###", "#...###", "#...###", ".#..##.", "..###.."};

float round_half_away(float v) { return v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f); }

// Centres the next item of height h in a row of the given height.
void centre_y(float top, float row_height, float h) { ImGui::SetCursorPosY(top + std::floor((row_height - h) / 2.0f)); }

std::string server_word(const ServerStatus& s) {
  constexpr const char* kWords[] = {"STOPPED", "STARTING", "RUNNING", "STOPPING", "ERROR"};
  return kWords[s.state.index()];
}

ImU32 server_word_colour(const ServerStatus& s, const Palette& p) {
  const ImU32 colours[] = {p.text_muted, p.info, p.accent_text, p.info, p.danger};
  return colours[s.state.index()];
}

std::string mcp_word(const McpStatus& s) {
  constexpr const char* kWords[] = {"OFF", "STARTING", "ON", "STOPPING", "ERROR"};
  return kWords[s.state.index()];
}

ImU32 mcp_word_colour(const McpStatus& s, const Palette& p) {
  const ImU32 colours[] = {p.text_muted, p.info, p.accent_text, p.info, p.danger};
  return colours[s.state.index()];
}

float status_box_width(std::string_view label, const TextRun& value) {
  TextRun val = value;
  val.family = FontFamily::Bold;
  val.size = 13.5f;
  const float l = text_run_size(caption_text(label).sized(9.5f)).x;
  return std::max(l, text_run_size(val).x) + 32.0f;
}

}  // namespace

const std::string_view kLogoIcon[7] = {".######.", "##....##", "##....##", "##....##", "##..@@##", "##...@@.", ".#####@@"};

TextRun plain_text(std::string_view text, float size, ImU32 colour, FontFamily family) {
  return TextRun{std::string(text), family, size, 0.0f, colour};
}

std::string format_nanos(std::int64_t n) {
  const double v = static_cast<double>(std::max<std::int64_t>(n, 0));
  if (n > 999'999'999) return fmt::format("{:.1f} s", v / 1e9);
  if (n > 999'999) return fmt::format("{:.1f} ms", v / 1e6);
  if (n > 999) return fmt::format("{:.0f} \u00b5s", v / 1000.0);
  return fmt::format("{:.0f} ns", v);
}

std::string duration_ms_text(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60000) return fmt::format("{} s", ms / 1000);
  if (ms < 3600000) return fmt::format("{} m {:02} s", ms / 60000, (ms / 1000) % 60);
  return fmt::format("{} h {:02} m", ms / 3600000, (ms / 60000) % 60);
}

Fallible<> open_with_system(const std::string& path) {
  // An absolute path can never be read as an option of the opener.
  std::error_code ec;
  // A web address goes as it is: it starts with its scheme, never a dash.
  std::string absolute = path.starts_with("https://") ? path : std::filesystem::absolute(path, ec).string();
  if (ec) return std::unexpected(ec.message());
  // A shell starts the opener in the background and ends at once, so the
  // wait below is short and no child is left unreaped; the path is an
  // argument of the shell, never part of its script.
  char sh[] = "sh", dash_c[] = "-c";
  char script[] = "command -v xdg-open >/dev/null 2>&1 || exit 127; xdg-open \"$0\" </dev/null &";
  char* argv[] = {sh, dash_c, script, absolute.data(), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ); rc != 0) {
    return std::unexpected(std::system_category().message(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::unexpected(std::string("xdg-open was not found"));
  return {};
}

std::span<const Shortcut> shortcut_table() { return kShortcuts; }

std::string shortcut_text(const Shortcut& s) {
  std::string out;
  if (s.ctrl || s.command) out += "Ctrl+";
  if (s.shift) out += "Shift+";
  out += s.key_name;
  return out;
}

std::string chord_of(std::string_view description) {
  for (const auto& s : kShortcuts) {
    if (s.description == description) return shortcut_text(s);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> keyboard_rows_list() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t i = 0; i < std::size(kShortcuts); ++i) {
    // "Next query tab" is listed above "Previous query tab".
    const std::size_t at = i == 2 ? 3 : i == 3 ? 2 : i;
    rows.emplace_back(shortcut_text(kShortcuts[at]), std::string(kShortcuts[at].description));
  }
  const std::pair<const char*, const char*> editor[] = {
      {"Ctrl+Enter", "Run the query"},
      {"Ctrl+S", "Save the query to its snippet"},
      {"Ctrl+F", "Find in the editor"},
      {"Ctrl+Space", "Complete a name in the editor"},
      {"Esc", "Cancel the running query, or close a field"},
      {"F2", "Rename the sidebar row under the pointer"},
      {"Ctrl+Plus / Ctrl+Minus / Ctrl+0", "Zoom the window in, out, back to normal"},
  };
  for (const auto& [chord, text] : editor) rows.emplace_back(chord, text);
  return rows;
}

namespace {

// GLFW's action and modifier codes, as its key callback passes them.
constexpr int kRelease = 0, kRepeat = 2;
constexpr int kModShift = 0x1, kModCtrl = 0x2;
constexpr int kKeyMinus = 45, kKey0 = 48, kKeyEqual = 61, kKeyKp0 = 320, kKeyKpSubtract = 333, kKeyKpAdd = 334;

// What the key callback took since the last handle_shortcuts: one flag per
// row of the table (a row fires once per frame however often it was
// pressed), and the zoom chords in the order they came.
struct TakenKeys {
  std::array<bool, std::size(kShortcuts)> rows{};
  std::vector<int> zoom_steps;
  // Keys whose press was taken: their repeats are withheld as well, or a
  // held F5 would reach the editor after its first press.
  std::vector<int> held;
};
TakenKeys& taken_keys() {
  static TakenKeys keys;  // GUI thread only
  return keys;
}

bool row_matches(const Shortcut& s, int key, int mods) {
  if (s.key != key) return false;
  // A Shift or Alt the row does not name is ignored; Ctrl must be as the row says.
  if (s.shift && !(mods & kModShift)) return false;
  return (s.ctrl || s.command) == ((mods & kModCtrl) != 0);
}

std::optional<int> zoom_step(int key, int mods) {
  if (!(mods & kModCtrl)) return std::nullopt;
  switch (key) {
    case kKeyEqual:  // "+" is Shift and "=" on most layouts; Ctrl+= is taken too
    case kKeyKpAdd:
      return 1;
    case kKeyMinus:
    case kKeyKpSubtract:
      return -1;
    case kKey0:
    case kKeyKp0:
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool intercept_shortcut_key(int key, int action, int mods) {
  TakenKeys& t = taken_keys();
  const auto held = std::find(t.held.begin(), t.held.end(), key);
  if (action == kRelease) {
    // The release goes on to ImGui, which never saw the key go down.
    if (held != t.held.end()) t.held.erase(held);
    return false;
  }
  if (action == kRepeat) return held != t.held.end();
  bool taken = false;
  for (std::size_t i = 0; i < std::size(kShortcuts); ++i) {
    // The first matching row takes the press: Ctrl+Shift+Tab never also
    // reaches "Next query tab".
    if (row_matches(kShortcuts[i], key, mods)) {
      t.rows[i] = true;
      taken = true;
      break;
    }
  }
  if (!taken) {
    if (const auto step = zoom_step(key, mods)) {
      t.zoom_steps.push_back(*step);
      taken = true;
    }
  }
  // A release lost with the focus must not keep withholding the key.
  if (taken && held == t.held.end()) t.held.push_back(key);
  if (!taken && held != t.held.end()) t.held.erase(held);
  return taken;
}

void handle_shortcuts(const AppState& st, Outbox& out) {
  TakenKeys& t = taken_keys();
  const bool explore = st.prefs.view == View::Explore;
  const auto& tabs = st.explore.tabs;
  for (std::size_t i = 0; i < std::size(kShortcuts); ++i) {
    if (!std::exchange(t.rows[i], false)) continue;
    const std::string_view d = kShortcuts[i].description;
    if (d == "New query tab") {
      out.push_back(msg::SetView{View::Explore});
      out.push_back(msg::Explore{explore_msg::NewTab{}});
    } else if (d == "Close the query tab") {
      if (explore) out.push_back(msg::Explore{explore_msg::CloseTab{st.explore.tab().id}});
    } else if (d == "Previous query tab" || d == "Next query tab") {
      if (!explore || tabs.size() < 2) continue;
      std::size_t at = 0;
      for (std::size_t k = 0; k < tabs.size(); ++k) {
        if (tabs[k].id == st.explore.tab().id) at = k;
      }
      at = d == "Next query tab" ? (at + 1) % tabs.size() : (at + tabs.size() - 1) % tabs.size();
      out.push_back(msg::Explore{explore_msg::SelectTab{tabs[at].id}});
    } else if (d == "Save the query as a new snippet") {
      if (explore && !trim_white_space(st.explore.tab().query).empty()) {
        out.push_back(msg::Explore{explore_msg::OpenSnippetForm{std::nullopt}});
      }
    } else if (d == "Refresh databases and schema") {
      out.push_back(msg::Explore{explore_msg::RefreshDatabases{}});
    } else if (d == "Show or hide the sidebar") {
      out.push_back(msg::ToggleSidebar{});
    } else if (d == "Show or hide the information panel") {
      out.push_back(msg::ToggleInfo{});
    } else if (d == "Open or close the log") {
      out.push_back(msg::ToggleLog{});
    } else if (d == "Show the Servers panel") {
      out.push_back(msg::OpenPanel{Panel::Servers});
    } else if (d == "Show the Snippets panel") {
      out.push_back(msg::OpenPanel{Panel::Snippets});
    } else if (d == "Show the Query history panel") {
      out.push_back(msg::OpenPanel{Panel::History});
    } else if (d == "Open settings") {
      out.push_back(msg::SetView{st.prefs.view == View::Settings ? View::Explore : View::Settings});
    }
  }
  for (const int step : t.zoom_steps) out.push_back(msg::Zoom{step});
  t.zoom_steps.clear();
}

Response rail_icon(float size) {
  const float cell = std::max(1.0f, round_half_away(size / 7.0f));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 dim(8 * cell, 7 * cell);
  ImGui::Dummy(dim);
  Response r;
  r.min = at;
  r.max = ImVec2(at.x + dim.x, at.y + dim.y);
  r.hovered = ImGui::IsItemHovered();
  const Palette& p = current_palette();
  paint_bitmap(ImGui::GetWindowDrawList(), r.min, r.max, Bitmap(kLogoIcon), p.text, p.brand);
  return r;
}

void top_bar(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
  const float height = ImGui::GetContentRegionAvail().y;
  const float top = ImGui::GetCursorPosY();
  const float right = ImGui::GetWindowContentRegionMax().x;

  // Right to left: MCP, Bolt, Status, 6, theme switch, 6.
  const TextRun status_value = plain_text(fmt::format("\u25a0 {}", server_word(st.server_status)), 13.5f,
                                          server_word_colour(st.server_status, p));
  const std::string bolt = st.server_status.is_running() && !st.server_addresses.empty() ? st.server_addresses.front()
                                                                                          : std::string("\u2014");
  const TextRun bolt_value = plain_text(bolt, 13.5f, p.text);
  const TextRun mcp_value = plain_text(fmt::format("\u25a0 {}", mcp_word(st.mcp_status)), 13.5f,
                                       mcp_word_colour(st.mcp_status, p));
  const float mcp_w = status_box_width("MCP", mcp_value);
  const float bolt_w = status_box_width("Bolt", bolt_value);
  const float status_w = status_box_width("Status", status_value);
  const float box_h = 9.5f + 13.5f + 17.0f;
  float x = right - mcp_w;
  ImGui::SetCursorPos(ImVec2(x, top + std::floor((height - box_h) / 2)));
  if (status_box("MCP", mcp_value).clicked) out.push_back(msg::SetView{View::Mcp});
  x -= bolt_w;
  ImGui::SetCursorPos(ImVec2(x, top + std::floor((height - box_h) / 2)));
  status_box("Bolt", bolt_value);
  x -= status_w;
  ImGui::SetCursorPos(ImVec2(x, top + std::floor((height - box_h) / 2)));
  if (status_box("Status", status_value).clicked) out.push_back(msg::SetView{View::Server});
  x -= 6.0f + 30.0f;
  ImGui::SetCursorPos(ImVec2(x, top + std::floor((height - 30.0f) / 2)));
  const bool dark = p.dark == 1;
  if (tile_button(Bitmap(kThemeIcon), dark ? "Switch to light theme" : "Switch to dark theme").clicked) {
    out.push_back(msg::SetTheme{dark ? ThemeChoice::Light : ThemeChoice::Dark});
  }

  // Left to right: the logo row, then the view tabs.
  ImGui::SetCursorPos(ImVec2(16.0f, top + std::floor((height - 21.0f) / 2)));
  rail_icon(21.0f);
  ImGui::SameLine(0.0f, 10.0f);
  const TextRun quarvel = plain_text("QUARVEL", 17.0f, p.text, FontFamily::Wordmark);
  const float word_y = top + std::floor((height - 17.0f) / 2);
  ImGui::SetCursorPosY(word_y);
  text_label(quarvel);
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::SetCursorPosY(word_y);
  text_label(plain_text("/", 17.0f, p.brand, FontFamily::Wordmark));
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::SetCursorPosY(word_y);
  text_label(plain_text("DB", 17.0f, p.text, FontFamily::Wordmark));
  ImGui::SameLine(0.0f, 12.0f);
  ImGui::SetCursorPosY(top + std::floor((height - 10.0f) / 2));
  text_label(caption_text("Corvane").sized(10.0f).coloured(p.text_muted));
  ImGui::SameLine(0.0f, 24.0f);
  const std::pair<const char*, View> tabs[] = {{"Server", View::Server}, {"Explore", View::Explore}, {"MCP", View::Mcp}};
  for (const auto& [label, view] : tabs) {
    centre_y(top, height, 30.0f);
    if (tab_label(fmt::format("{}##view", label), st.prefs.view == view).clicked) out.push_back(msg::SetView{view});
    ImGui::SameLine(0.0f, 4.0f);
  }
  ImGui::NewLine();
  ImGui::PopStyleVar();
}

void side_rail(const AppState& st, Outbox& out) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
  struct Entry {
    Panel panel;
    Bitmap icon;
    const char* name;
    const char* shortcut;
  };
  const Entry entries[] = {{Panel::Servers, Bitmap(kServersIcon), "Servers", "Show the Servers panel"},
                           {Panel::Snippets, Bitmap(kSnippetsIcon), "Snippets", "Show the Snippets panel"},
                           {Panel::History, Bitmap(kHistoryIcon), "Query history", "Show the Query history panel"}};
  const bool open = st.prefs.layout.sidebar_open;
  for (const auto& e : entries) {
    ImGui::SetCursorPosX(1.0f);
    const std::string tip = fmt::format("{}   {}", e.name, chord_of(e.shortcut));
    if (rail_button(e.icon, e.name, tip, open && st.prefs.panel == e.panel).clicked) {
      out.push_back(msg::TogglePanel{e.panel});
    }
  }
  const float h = ImGui::GetContentRegionAvail().y;
  const float g = std::max(h - 50.0f, 0.0f);
  ImGui::Dummy(ImVec2(1.0f, round_half_away(g * 32.0f) / 32.0f));
  ImGui::SetCursorPosX(1.0f);
  const bool on_settings = st.prefs.view == View::Settings;
  if (rail_button(Bitmap(kSettingsIcon), "Settings", fmt::format("Settings   {}", chord_of("Open settings")), on_settings)
          .clicked) {
    out.push_back(msg::SetView{on_settings ? View::Explore : View::Settings});
  }
  ImGui::PopStyleVar();
}

}  // namespace qdb::app
