#include "ui/query_editor.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "explore/explore.h"
#include "explore/params.h"
#include "platform/theme.h"
#include "shell/message.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

// GLFW's key codes, as ImGui 1.86 indexes KeysDown.
constexpr int kKeySpace = 32;
constexpr int kKeyA = 65;
constexpr int kKeyC = 67;
constexpr int kKeyV = 86;
constexpr int kKeyX = 88;
constexpr int kKeyY = 89;
constexpr int kKeyZ = 90;
constexpr int kKeyEscape = 256;
constexpr int kKeyEnter = 257;
constexpr int kKeyTab = 258;
constexpr int kKeyBackspace = 259;
constexpr int kKeyDelete = 261;
constexpr int kKeyRight = 262;
constexpr int kKeyLeft = 263;
constexpr int kKeyDown = 264;
constexpr int kKeyUp = 265;
constexpr int kKeyPageUp = 266;
constexpr int kKeyPageDown = 267;
constexpr int kKeyHome = 268;
constexpr int kKeyEnd = 269;
constexpr int kKeyKeypadEnter = 335;

constexpr float kFontSize = 13.0f;
constexpr float kNumberSize = 11.5f;
constexpr double kFlashSeconds = 0.9;
constexpr const char* kExample = "MATCH (n)-[r]->(m) RETURN n, r, m LIMIT 50";

std::u32string& typed_queue() {
  static std::u32string q;
  return q;
}

bool pressed(int key) { return ImGui::IsKeyPressed(key, true); }

ImU32 scaled(ImU32 c, float f) {
  auto ch = [&](int shift) {
    const float v = static_cast<float>((c >> shift) & 0xFF) * f + 0.5f;
    return static_cast<ImU32>(std::clamp(v, 0.0f, 255.0f)) << shift;
  };
  return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

// Premultiplied "over".
ImU32 over(ImU32 upper, ImU32 lower) {
  const unsigned ua = (upper >> IM_COL32_A_SHIFT) & 0xFF;
  auto ch = [&](int shift) {
    const unsigned lo = (lower >> shift) & 0xFF;
    const unsigned up = (upper >> shift) & 0xFF;
    const unsigned v = (lo * (255 - ua) + 127) / 255 + up;
    return std::min(v, 255u) << shift;
  };
  return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

bool dark_palette(const Palette& p) { return &p == &kQuarvelDark || &p == &kClassicDark; }

ImFont* mono_font() {
  if (const FontBook* book = current_fonts()) {
    if (ImFont* f = book->font(FontFamily::Monospace, kFontSize)) return f;
  }
  return ImGui::GetFont();
}

ImFont* number_font() {
  if (const FontBook* book = current_fonts()) {
    if (ImFont* f = book->font(FontFamily::Monospace, kNumberSize)) return f;
  }
  return ImGui::GetFont();
}

void text_clipboard(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

// The editing keys and typed characters of a focused field; `arrows`
// false leaves Up, Down and Enter to a popup. True when the text changed.
bool edit_keys(TextBox& box, bool arrows) {
  ImGuiIO& io = ImGui::GetIO();
  bool changed = false;
  const int shift = io.KeyShift ? kTextKeyShift : 0;
  struct Map {
    int glfw;
    int plain;
    int with_ctrl;
  };
  const Map moves[] = {
      {kKeyLeft, kTextKeyLeft, kTextKeyWordLeft},       {kKeyRight, kTextKeyRight, kTextKeyWordRight},
      {kKeyHome, kTextKeyLineStart, kTextKeyTextStart}, {kKeyEnd, kTextKeyLineEnd, kTextKeyTextEnd},
      {kKeyPageUp, kTextKeyPageUp, kTextKeyPageUp},     {kKeyPageDown, kTextKeyPageDown, kTextKeyPageDown},
      {kKeyDelete, kTextKeyDelete, kTextKeyDelete},     {kKeyBackspace, kTextKeyBackspace, kTextKeyBackspace},
  };
  for (const Map& m : moves) {
    if (pressed(m.glfw)) changed |= box.key((io.KeyCtrl ? m.with_ctrl : m.plain) | shift);
  }
  if (arrows) {
    if (pressed(kKeyUp)) changed |= box.key(kTextKeyUp | shift);
    if (pressed(kKeyDown)) changed |= box.key(kTextKeyDown | shift);
    if (!io.KeyCtrl && (pressed(kKeyEnter) || pressed(kKeyKeypadEnter))) changed |= box.type(U'\n');
  }
  if (io.KeyCtrl) {
    if (ImGui::IsKeyPressed(kKeyZ)) changed |= box.key(io.KeyShift ? kTextKeyRedo : kTextKeyUndo);
    if (ImGui::IsKeyPressed(kKeyY)) changed |= box.key(kTextKeyRedo);
    if (ImGui::IsKeyPressed(kKeyA, false)) box.select_all();
    if (ImGui::IsKeyPressed(kKeyC, false)) {
      if (auto s = box.selected(); !s.empty()) text_clipboard(s);
    }
    if (ImGui::IsKeyPressed(kKeyX, false)) {
      if (auto s = box.cut(); !s.empty()) {
        text_clipboard(s);
        changed = true;
      }
    }
    if (ImGui::IsKeyPressed(kKeyV, false)) {
      if (const char* clip = ImGui::GetClipboardText()) changed |= box.paste(utf32_from(clip));
    }
  } else {
    // GLFW's 32-bit characters when it gave any, else the toolkit's queue.
    std::u32string typed = typed_queue();
    if (typed.empty()) {
      for (ImWchar c : io.InputQueueCharacters) typed.push_back(c);
    }
    for (char32_t c : typed) {
      if (c == U'\t') continue;  // Tab moves focus; it types nothing here
      changed |= box.type(c);
    }
  }
  typed_queue().clear();
  io.InputQueueCharacters.resize(0);
  return changed;
}

// A one-line field over a TextBox: the frame, the text, the cursor, the
// hint while empty. True when the text changed.
struct LineField {
  bool changed = false;
  bool focused = false;        // at the start of the frame
  bool enter_ended = false;    // Enter took the focus out
  bool escape = false;         // Escape pressed while focused
};
LineField line_field(const char* str_id, TextBox& box, const char* hint, float width, bool take_focus) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = ImGui::GetID(str_id);
  LineField r;
  r.focused = ImGui::GetActiveID() == id;
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const float height = std::max(kInteractHeight, size + 8.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect frame(at, ImVec2(at.x + width, at.y + height));
  ImGui::ItemSize(frame);
  if (!ImGui::ItemAdd(frame, id)) return r;
  const bool hovered = ImGui::ItemHoverable(frame, id);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  const float advance = font->GetCharAdvance('M') * size / font->FontSize;
  const TextGrid grid{advance, height};
  const ImVec2 text_at(frame.Min.x + 6.0f, frame.Min.y + (height - size) * 0.5f);
  if (take_focus || (hovered && ImGui::IsMouseClicked(0))) {
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
  } else if (r.focused && ImGui::IsMouseClicked(0)) {
    ImGui::ClearActiveID();
  }
  if (ImGui::GetActiveID() == id && hovered && ImGui::IsMouseClicked(0)) {
    box.click(io.MousePos.x - text_at.x, 0.0f, grid);
  }
  if (r.focused && ImGui::GetActiveID() == id) {
    r.changed = edit_keys(box, false);
    if (ImGui::IsKeyPressed(kKeyEnter, false) || ImGui::IsKeyPressed(kKeyKeypadEnter, false)) {
      r.enter_ended = true;
      ImGui::ClearActiveID();
    } else if (ImGui::IsKeyPressed(kKeyEscape, false)) {
      r.escape = true;
      ImGui::ClearActiveID();
    }
  }
  const bool active = ImGui::GetActiveID() == id;
  // Other items stay clickable while this one edits: a button drawn earlier
  // in the frame would otherwise lose the click that ends the editing.
  if (active) ImGui::GetCurrentContext()->ActiveIdAllowOverlap = true;
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(frame.Min, frame.Max, p.field, static_cast<float>(p.corner_radius));
  dl->AddRect(frame.Min, frame.Max, active ? p.accent_text : p.border, static_cast<float>(p.corner_radius));
  dl->PushClipRect(frame.Min, frame.Max, true);
  const std::string text = box.utf8();
  if (text.empty()) {
    dl->AddText(font, size, text_at, p.text_faint, hint);
  } else {
    const auto [sa, sb] = box.selection();
    if (active && sa != sb) {
      dl->AddRectFilled(ImVec2(text_at.x + static_cast<float>(sa) * advance, text_at.y),
                        ImVec2(text_at.x + static_cast<float>(sb) * advance, text_at.y + size), p.accent_soft);
    }
    dl->AddText(font, size, text_at, p.text, text.c_str());
  }
  if (active) {
    const float x = text_at.x + static_cast<float>(box.cursor()) * advance;
    dl->AddLine(ImVec2(x, text_at.y), ImVec2(x, text_at.y + size), p.text, 1.0f);
  }
  dl->PopClipRect();
  return r;
}

}  // namespace


EditorState& editor_state() {
  static EditorState state;
  return state;
}

void push_typed_character(char32_t c) { typed_queue().push_back(c); }
void clear_typed_characters() { typed_queue().clear(); }
std::u32string take_typed_characters() { return std::exchange(typed_queue(), {}); }

std::size_t editor_line_count(std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

float line_number_gutter_width(std::string_view text) {
  std::size_t n = std::max<std::size_t>(editor_line_count(text), 99);
  int digits = 0;
  for (; n > 0; n /= 10) ++digits;
  return 7.8f * static_cast<float>(digits) + 14.0f;
}

ImU32 token_colour(EditorTokenKind kind) {
  const Palette& p = current_palette();
  const bool dark = dark_palette(p);
  auto lit = [&](ImU32 light, ImU32 dk) { return dark ? dk : light; };
  auto rgb = [](unsigned v) { return IM_COL32((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, 255); };
  switch (kind) {
    case EditorTokenKind::Keyword:
    case EditorTokenKind::Command: return p.accent_text;
    case EditorTokenKind::Function: return lit(rgb(0x1F5FA8), rgb(0x8FC1FF));
    case EditorTokenKind::String: return lit(rgb(0x8A5A00), rgb(0xE6C07B));
    case EditorTokenKind::Number: return lit(rgb(0xA04A00), rgb(0xF0A868));
    case EditorTokenKind::Comment: return p.text_faint;
    case EditorTokenKind::Label: return lit(rgb(0x7A3EA8), rgb(0xD0A3F5));
    case EditorTokenKind::RelType: return lit(rgb(0x0B6F69), rgb(0x5FD0C8));
    case EditorTokenKind::Parameter: return lit(rgb(0xB3460C), rgb(0xFF9E64));
    case EditorTokenKind::Property: return lit(rgb(0x2A5D8F), rgb(0xA9CBE8));
    case EditorTokenKind::Punct: return p.text_muted;
    case EditorTokenKind::Identifier:
    case EditorTokenKind::Whitespace: return p.text;
  }
  return p.text;
}

namespace {

// A multi-line field without highlighting over a TextBox, in the monospace
// font; `rows` rows tall, the full width. True when the text changed.
bool text_area(const char* str_id, TextBox& box, std::size_t rows, const char* hint) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = ImGui::GetID(str_id);
  const bool focused = ImGui::GetActiveID() == id;
  ImFont* font = mono_font();
  const TextGrid grid{font->GetCharAdvance('M') * kFontSize / font->FontSize, 16.0f};
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(60.0f, ImGui::GetContentRegionAvail().x);
  const ImRect frame(at, ImVec2(at.x + width, at.y + static_cast<float>(rows) * grid.row + 4.0f));
  ImGui::ItemSize(frame);
  if (!ImGui::ItemAdd(frame, id)) return false;
  const bool hovered = ImGui::ItemHoverable(frame, id);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  const ImVec2 text_at(frame.Min.x + 4.0f, frame.Min.y + 2.0f);
  const auto [row, col] = box.row_column(box.cursor());
  const float scroll =
      std::max(0.0f, (static_cast<float>(row) + 1.0f - static_cast<float>(rows)) * grid.row);
  if (hovered && ImGui::IsMouseClicked(0)) {
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
    box.click(io.MousePos.x - text_at.x, io.MousePos.y - text_at.y + scroll, grid);
  } else if (focused && ImGui::IsMouseClicked(0)) {
    ImGui::ClearActiveID();
  }
  bool changed = false;
  if (focused && ImGui::GetActiveID() == id) {
    changed = edit_keys(box, true);
    if (ImGui::IsKeyPressed(kKeyEscape, false)) ImGui::ClearActiveID();
  }
  const bool active = ImGui::GetActiveID() == id;
  // Other items stay clickable while this one edits: a button drawn earlier
  // in the frame would otherwise lose the click that ends the editing.
  if (active) ImGui::GetCurrentContext()->ActiveIdAllowOverlap = true;
  ImDrawList* dl = window->DrawList;
  const float radius = static_cast<float>(p.corner_radius);
  dl->AddRectFilled(frame.Min, frame.Max, p.field, radius);
  dl->AddRect(frame.Min, frame.Max, active ? p.accent_text : p.border, radius);
  dl->PushClipRect(frame.Min, frame.Max, true);
  const std::string text = box.utf8();
  const float pad = (grid.row - kFontSize) * 0.5f;
  if (text.empty()) {
    dl->AddText(font, kFontSize, ImVec2(text_at.x, text_at.y + pad), p.text_faint, hint);
  } else {
    std::size_t line = 0, begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\n') {
        dl->AddText(font, kFontSize,
                    ImVec2(text_at.x, text_at.y + pad - scroll + static_cast<float>(line) * grid.row), p.text,
                    text.data() + begin, text.data() + i);
        ++line;
        begin = i + 1;
      }
    }
  }
  if (active) {
    const auto [r2, c2] = box.row_column(box.cursor());
    const ImVec2 q(text_at.x + static_cast<float>(c2) * grid.advance,
                   text_at.y - scroll + static_cast<float>(r2) * grid.row);
    dl->AddLine(ImVec2(q.x, q.y + 1.0f), ImVec2(q.x, q.y + grid.row - 1.0f), p.text, 1.0f);
  }
  dl->PopClipRect();
  return changed;
}

}  // namespace

std::string close_button_info(std::string_view title) { return fmt::format("Close {}", title); }

QueryTabResponse query_tab(std::string_view title, bool current) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  const ImU32 title_colour = current ? p.text : p.text_muted;
  const TextRun run = p.classic ? plain_text(title, 13.5f, title_colour, FontFamily::Proportional)
                                : plain_text(title, 12.5f, title_colour, FontFamily::Monospace);
  const ImVec2 title_size = text_run_size(run);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect bb(at, ImVec2(at.x + title_size.x + 42.0f, at.y + 34.0f));
  const ImGuiID id = ImGui::GetID("##query-tab");
  QueryTabResponse r;
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, id)) return r;
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held,
                                             ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
  const ImVec2 centre(bb.Max.x - 15.0f, (bb.Min.y + bb.Max.y) * 0.5f);
  const ImRect close(ImVec2(centre.x - 9.0f, centre.y - 9.0f), ImVec2(centre.x + 9.0f, centre.y + 9.0f));
  const bool over_close = hovered && close.Contains(io.MousePos);
  // A primary click on the square closes and does not also select.
  r.middle = pressed && io.MouseReleased[2];
  r.close.clicked = pressed && !r.middle && over_close;
  r.tab.clicked = pressed && !r.close.clicked;
  r.tab.hovered = hovered;
  r.tab.held = held;
  r.tab.min = bb.Min;
  r.tab.max = bb.Max;
  r.close.hovered = over_close;
  r.close.min = close.Min;
  r.close.max = close.Max;

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float radius = static_cast<float>(p.corner_radius);
  const ImU32 fill = current ? p.surface : hovered ? p.hover : p.raised;
  dl->AddRectFilled(bb.Min, bb.Max, fill, radius, ImDrawFlags_RoundCornersTop);
  const ImU32 edge = current ? p.border_strong : p.border;
  dl->AddLine(ImVec2(bb.Min.x + 0.5f, bb.Max.y), ImVec2(bb.Min.x + 0.5f, bb.Min.y + radius), edge, 1.0f);
  dl->AddLine(ImVec2(bb.Min.x + radius, bb.Min.y + 0.5f), ImVec2(bb.Max.x - radius, bb.Min.y + 0.5f), edge, 1.0f);
  dl->AddLine(ImVec2(bb.Max.x - 0.5f, bb.Min.y + radius), ImVec2(bb.Max.x - 0.5f, bb.Max.y), edge, 1.0f);
  if (current) {
    dl->AddRectFilled(bb.Min, ImVec2(bb.Max.x, bb.Min.y + 2.0f), p.accent_text, radius, ImDrawFlags_RoundCornersTop);
    dl->AddLine(ImVec2(bb.Min.x + 1.0f, bb.Max.y - 0.5f), ImVec2(bb.Max.x - 1.0f, bb.Max.y - 0.5f), p.surface, 1.0f);
  }
  draw_text_run(dl, ImVec2(bb.Min.x + 12.0f, centre.y - title_size.y * 0.5f), run, p.text);
  if (over_close) {
    dl->AddRectFilled(close.Min, close.Max, p.border_strong, radius);
    ImGui::SetTooltip("Close tab");
  }
  const TextRun cross =
      plain_text("\u00d7", 13.0f, current || over_close ? p.text : p.text_faint, FontFamily::Monospace);
  const ImVec2 cs = text_run_size(cross);
  draw_text_run(dl, ImVec2(centre.x - cs.x * 0.5f, centre.y - cs.y * 0.5f), cross, p.text);
  record_area(title, ImVec2(bb.Min.x, bb.Min.y), ImVec2(close.Min.x - 1.0f, bb.Max.y));
  record_area(close_button_info(title), close.Min, close.Max);
  return r;
}

void params_editor(const QueryTab& tab, EditorState& state, Outbox& out) {
  const Palette& p = current_palette();
  // Read every frame: the header tells whether the text reads as a map.
  const auto read = parse_params_text(tab.params);
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
  text_label(plain_text("Params", 10.0f, p.text_muted));
  ImGui::SameLine();
  if (!read) {
    text_label(plain_text(read.error(), 10.5f, p.danger));
  } else if (!read->empty()) {
    text_label(plain_text(fmt::format("{} set", read->size()), 10.5f, p.text_muted));
  } else {
    text_label(plain_text("JSON or a Cypher map; $name in the query reads it.", 10.5f, p.text_muted));
  }
  TextBox& box = state.params[tab.id];
  box.sync(tab.params);
  const std::string id = fmt::format("params{}", tab.id);
  if (text_area(id.c_str(), box, 3, "{\"name\": \"Ada\", \"limit\": 10}")) {
    out.push_back(msg::Explore{explore_msg::SetParams{box.utf8()}});
  }
  record_last_item("Query parameters");
}

bool find_bar(FindState& find, EditorState& state, const std::vector<TextMatch>& matches, const QueryTab& tab,
              Outbox& out) {
  const Palette& p = current_palette();
  const std::size_t n = matches.size();
  auto same_line = [] { ImGui::SameLine(); };
  state.find_text.sync(find.needle);
  state.replace_text.sync(find.replacement);
  const LineField f = line_field("find-text", state.find_text, "Find", 180.0f, find.focus_field);
  find.focus_field = false;
  record_last_item("Find");
  if (f.changed) find.needle = state.find_text.utf8();
  same_line();
  const LineField r = line_field("replace-text", state.replace_text, "Replace", 160.0f, false);
  if (r.changed) find.replacement = state.replace_text.utf8();
  record_last_item("Replace with");
  same_line();
  {
    const bool on = find.match_case;
    if (on) ImGui::PushStyleColor(ImGuiCol_Button, p.accent_soft);
    if (ImGui::Button("Aa")) find.match_case = !find.match_case;
    record_last_item("Match case");
    if (on) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Match case");
  }
  same_line();
  const std::string count = n == 0 ? (find.needle.empty() ? std::string() : std::string("No matches"))
                                   : fmt::format("{} of {}", find.current + 1, n);
  ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(count.c_str());
  ImGui::PopStyleColor();
  ImGui::BeginDisabled(n == 0);
  same_line();
  const bool previous = ImGui::Button("\u2191");
  record_last_item("Previous match");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Previous match");
  same_line();
  const bool next_pressed = ImGui::Button("\u2193");
  record_last_item("Next match");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Next match");
  same_line();
  const bool replace = ImGui::Button("Replace");
  record_last_item("Replace");
  same_line();
  const bool all = ImGui::Button("All");
  record_last_item("Replace all");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Replace all");
  ImGui::EndDisabled();
  same_line();
  const bool close = icon_button("\u00d7", "Close find").clicked;
  record_last_item("Close find");
  if (n > 0) {
    if (previous) find.current = (find.current + n - 1) % n;
    if (next_pressed || f.enter_ended) find.current = (find.current + 1) % n;
    if (replace) {
      const auto [a, b] = matches[std::min(find.current, n - 1)];
      std::string text = tab.query;
      text.replace(a, b - a, find.replacement);
      out.push_back(msg::Explore{explore_msg::SetQuery{std::move(text)}});
    } else if (all) {
      auto [text, replaced] = replace_all(tab.query, find.needle, find.replacement, find.match_case);
      (void)replaced;
      out.push_back(msg::Explore{explore_msg::SetQuery{std::move(text)}});
    }
  }
  return close || f.escape;
}

bool query_editor_widget(const QueryTab& tab, const CompletionSources& sources, std::size_t rows, EditorState& state,
                         Outbox& out, bool focus, bool* escape_taken) {
  const Palette& p = current_palette();
  const float radius = static_cast<float>(p.corner_radius);
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = ImGui::GetID(fmt::format("##query-editor{}", tab.id).c_str());
  if (escape_taken) *escape_taken = false;

  // 1. Focus as the previous frame left it.
  const bool focused = ImGui::GetActiveID() == id;

  auto& box_entry = state.boxes[tab.id];
  TextBox& box = box_entry.text;
  box.sync(tab.query);

  // 2. Ctrl+F opens the find bar (or keeps it, moving focus to it).
  if (focused && io.KeyCtrl && ImGui::IsKeyPressed(70, false)) {
    if (!state.find) state.find = FindState{};
    state.find->focus_field = true;
  }

  // 3. The find bar, on the matches of the frame's start.
  std::optional<std::string> replaced;
  if (state.find) {
    const auto matches = find_matches(tab.query, state.find->needle, state.find->match_case);
    if (state.find->current >= matches.size()) state.find->current = 0;
    const std::size_t pushed = out.size();
    const bool closed = find_bar(*state.find, state, matches, tab, out);
    // A replacement goes through the box, so it can be undone.
    if (out.size() > pushed) {
      if (const auto* e = std::get_if<msg::Explore>(&out.back())) {
        if (const auto* set = std::get_if<explore_msg::SetQuery>(&e->message)) replaced = set->text;
      }
      out.resize(pushed);
    }
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    if (closed) {
      state.find.reset();
      state.find_text.sync("");
      state.replace_text.sync("");
    }
  }

  // 4. The popup counts as open for this tab.
  const bool popup_open = state.popup && state.popup->tab == tab.id && !state.popup->items.empty();

  // 5. Keys the editor takes before the text sees them.
  bool want_completion = false, next = false, prev = false, accept = false, close_popup = false;
  if (focused) {
    if (io.KeyCtrl && ImGui::IsKeyPressed(kKeySpace, false)) want_completion = true;
    if (popup_open && !io.KeyCtrl) {
      if (pressed(kKeyDown)) next = true;
      if (pressed(kKeyUp)) prev = true;
      if (ImGui::IsKeyPressed(kKeyEnter, false) || ImGui::IsKeyPressed(kKeyKeypadEnter, false) ||
          ImGui::IsKeyPressed(kKeyTab, false)) {
        accept = true;
      }
      if (ImGui::IsKeyPressed(kKeyEscape, false)) close_popup = true;
    }
  }

  // 6 and 7. Marks: the bracket partner, then the find matches.
  std::vector<HighlightRange> ranges;
  if (state.cursor && state.cursor->first == tab.id && state.cursor->second <= tab.query.size()) {
    if (auto pair = matching_bracket(tab.query, state.cursor->second)) {
      const ImU32 mark = scaled(p.accent_text, 0.35f);
      ranges.push_back({pair->first, pair->first + 1, mark});
      ranges.push_back({pair->second, pair->second + 1, mark});
    }
  }
  if (state.find) {
    const auto matches = find_matches(tab.query, state.find->needle, state.find->match_case);
    for (std::size_t i = 0; i < matches.size(); ++i) {
      ranges.push_back({matches[i].first, matches[i].second,
                        scaled(p.warning, i == state.find->current ? 0.7f : 0.3f)});
    }
  }

  // 8. Metrics.
  ImFont* font = mono_font();
  const float scale = kFontSize / font->FontSize;
  const TextGrid grid{font->GetCharAdvance('M') * scale, std::max(16.0f, kFontSize)};
  const std::size_t shown_rows = std::max<std::size_t>(rows, 1);
  const float gutter = line_number_gutter_width(tab.query);

  // 9. The flash.
  ImU32 fill = p.field;
  ImU32 stroke = focused ? p.accent_text : p.border;
  float stroke_width = 1.0f;
  if (state.flash_started) {
    const double t = (ImGui::GetTime() - *state.flash_started) / kFlashSeconds;
    if (t >= 0.0 && t < 1.0) {
      const float left = static_cast<float>(1.0 - t);
      fill = over(scaled(p.accent_text, 0.18f * left), p.field);
      stroke = p.accent_text;
      stroke_width = 1.0f + 1.5f * left;
    } else {
      state.flash_started.reset();
    }
  }

  // 10. The frame, the gutter and the text.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(gutter + 40.0f, ImGui::GetContentRegionAvail().x);
  const float text_height = static_cast<float>(shown_rows) * grid.row;
  const ImRect frame(origin, ImVec2(origin.x + width, origin.y + text_height + 4.0f + 4.0f + 4.0f));
  ImGui::ItemSize(frame);
  if (!ImGui::ItemAdd(frame, id)) return focused;
  const bool hovered = ImGui::ItemHoverable(frame, id);
  const ImVec2 text_origin(frame.Min.x + gutter + 4.0f, frame.Min.y + 4.0f + 2.0f);
  const ImRect text_rect(text_origin, ImVec2(frame.Max.x - 4.0f, text_origin.y + text_height));
  auto& scroll_y = box_entry.scroll_y;
  auto& scroll_x = box_entry.scroll_x;
  auto local = [&](ImVec2 m) { return ImVec2(m.x - text_origin.x + scroll_x, m.y - text_origin.y + scroll_y); };

  bool changed = false;
  if (focus || (hovered && ImGui::IsMouseClicked(0))) {
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
    ImGui::FocusWindow(window);
  } else if (focused && ImGui::IsMouseClicked(0) && !hovered) {
    ImGui::ClearActiveID();
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  const bool active = ImGui::GetActiveID() == id;
  // Other items stay clickable while this one edits: a button drawn earlier
  // in the frame would otherwise lose the click that ends the editing.
  if (active) ImGui::GetCurrentContext()->ActiveIdAllowOverlap = true;
  if (active && hovered && ImGui::IsMouseClicked(0)) {
    const ImVec2 at = local(io.MousePos);
    box.click(at.x, at.y, grid);
  } else if (active && io.MouseDown[0] && ImGui::IsMouseDragging(0, 1.0f) && !ImGui::IsMouseClicked(0)) {
    const ImVec2 at = local(io.MousePos);
    box.drag(at.x, at.y, grid);
  }

  // The text's own keys, only while the editor is focused.
  if (focused && active) {
    changed |= edit_keys(box, !popup_open);
    typed_queue().clear();
    io.InputQueueCharacters.resize(0);
    if (!popup_open && ImGui::IsKeyPressed(kKeyEscape, false) && !close_popup) {
      ImGui::ClearActiveID();
      if (escape_taken) *escape_taken = true;
    }
  }

  if (replaced) {
    // The smallest span that differs becomes one edit.
    const std::u32string now = utf32_from(*replaced);
    const std::u32string& was = box.chars();
    std::size_t head = 0;
    while (head < now.size() && head < was.size() && now[head] == was[head]) ++head;
    std::size_t tail = 0;
    while (tail < now.size() - head && tail < was.size() - head &&
           now[now.size() - 1 - tail] == was[was.size() - 1 - tail]) {
      ++tail;
    }
    changed |= box.replace(head, was.size() - tail, std::u32string_view(now).substr(head, now.size() - head - tail));
  }
  std::string text = changed ? box.utf8() : tab.query;

  // 11. The cursor as a byte offset, and the edit.
  const bool has_cursor = ImGui::GetActiveID() == id;
  if (has_cursor) {
    state.cursor = std::pair{tab.id, box.cursor_byte()};
  } else {
    state.cursor.reset();
  }

  // 12 and 13. Completion.
  std::optional<CompletionPopup> popup = std::move(state.popup);
  state.popup.reset();
  if (popup && popup->tab != tab.id) popup.reset();
  if (has_cursor && (changed || focused)) {
    const auto context = completion_context(text, box.cursor_byte());
    if (!context) {
      popup.reset();
    } else {
      bool compute = want_completion;
      if (!compute) {
        if (!changed) {
          compute = popup_open;
        } else {
          compute = context->kind != CompletionKind::Word || utf8_length(context->prefix) >= 2 || popup_open;
        }
      }
      if (!compute) {
        popup.reset();
      } else {
        auto items = completion_items(*context, sources);
        if (items.empty()) {
          popup.reset();
        } else {
          std::size_t selected = 0;
          if (popup && popup_open && popup->context.kind == context->kind) {
            selected = std::min(popup->selected, items.size() - 1);
          }
          popup = CompletionPopup{*context, std::move(items), tab.id, selected};
        }
      }
    }
  }
  if (close_popup || (!changed && !focused)) popup.reset();
  if (popup) {
    const std::size_t n = popup->items.size();
    if (next) popup->selected = (popup->selected + 1) % n;
    if (prev) popup->selected = (popup->selected + n - 1) % n;
  }

  // Keep the cursor in view.
  const auto [cursor_row, cursor_col] = box.row_column(box.cursor());
  const float cy = static_cast<float>(cursor_row) * grid.row;
  const float cx = static_cast<float>(cursor_col) * grid.advance;
  if (cy < scroll_y) scroll_y = cy;
  if (cy + grid.row > scroll_y + text_height) scroll_y = cy + grid.row - text_height;
  const float text_width = text_rect.GetWidth();
  if (cx < scroll_x) scroll_x = cx;
  if (cx + grid.advance > scroll_x + text_width) scroll_x = cx + grid.advance - text_width;
  if (hovered && io.MouseWheel != 0.0f) {
    const float lines = static_cast<float>(editor_line_count(text));
    scroll_y = std::clamp(scroll_y - io.MouseWheel * 3.0f * grid.row, 0.0f,
                          std::max(0.0f, lines * grid.row - text_height));
  }

  // Drawing.
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(frame.Min, frame.Max, fill, radius);
  dl->AddRect(frame.Min, frame.Max, stroke, radius, 0, stroke_width);
  dl->PushClipRect(frame.Min, frame.Max, true);
  const std::u32string& chars = box.chars();
  // Where each character stands; byte offsets map to characters.
  std::vector<std::uint64_t> char_bytes(chars.size() + 1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    char_bytes[i + 1] = char_bytes[i] + (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
  }
  const std::string shown = box.utf8();
  auto char_at_byte = [&](std::uint64_t b) {
    return static_cast<std::size_t>(std::lower_bound(char_bytes.begin(), char_bytes.end(), b) - char_bytes.begin());
  };
  auto pos_of = [&](std::size_t row, std::size_t col) {
    return ImVec2(text_origin.x - scroll_x + static_cast<float>(col) * grid.advance,
                  text_origin.y - scroll_y + static_cast<float>(row) * grid.row);
  };
  // The rows of each character, computed once.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> at(chars.size() + 1);
  {
    std::uint32_t r = 0, c = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      at[i] = {r, c};
      if (chars[i] == U'\n') {
        ++r;
        c = 0;
      } else {
        ++c;
      }
    }
    at[chars.size()] = {r, c};
  }
  auto fill_chars = [&](std::size_t a, std::size_t b, ImU32 col) {
    for (std::size_t i = a; i < b && i < chars.size(); ++i) {
      const ImVec2 q = pos_of(at[i].first, at[i].second);
      dl->AddRectFilled(ImVec2(q.x, q.y), ImVec2(q.x + grid.advance, q.y + grid.row), col);
    }
  };
  // Backgrounds: the selection, then the marks in list order (later wins).
  if (has_cursor) {
    const auto [sa, sb] = box.selection();
    if (sa != sb) fill_chars(sa, sb, p.accent_soft);
  }
  if (!changed) {
    for (const HighlightRange& r : ranges) fill_chars(char_at_byte(r.start), char_at_byte(r.end), r.background);
  }
  // The text, a run per token and line.
  const float baseline_pad = (grid.row - kFontSize) * 0.5f;
  if (chars.empty()) {
    const std::string hint = fmt::format("e.g. {}", kExample);
    dl->AddText(font, kFontSize, ImVec2(text_origin.x, text_origin.y + baseline_pad), p.text_faint, hint.c_str());
  } else {
    for (const EditorToken& t : tokenize_cypher(shown)) {
      if (t.kind == EditorTokenKind::Whitespace) continue;
      const ImU32 col = token_colour(t.kind);
      std::size_t ci = char_at_byte(t.start);
      std::uint64_t b = t.start;
      while (b < t.end) {
        std::uint64_t e = b;
        while (e < t.end && shown[e] != '\n') ++e;
        if (e > b) {
          const ImVec2 q = pos_of(at[ci].first, at[ci].second);
          dl->AddText(font, kFontSize, ImVec2(q.x, q.y + baseline_pad), col, shown.data() + b, shown.data() + e);
        }
        ci = char_at_byte(e + 1);
        b = e + 1;
      }
    }
  }
  // The cursor.
  if (has_cursor) {
    const ImVec2 q = pos_of(cursor_row, cursor_col);
    dl->AddLine(ImVec2(q.x, q.y + 1.0f), ImVec2(q.x, q.y + grid.row - 1.0f), p.text, 1.0f);
  }
  dl->PopClipRect();
  // The line numbers, right-aligned 8 points left of the gutter's edge.
  {
    ImFont* nf = number_font();
    dl->PushClipRect(ImVec2(frame.Min.x, text_origin.y), ImVec2(frame.Min.x + gutter, text_origin.y + text_height),
                     true);
    const std::size_t lines = editor_line_count(text);
    const auto first = static_cast<std::size_t>(std::max(0.0f, scroll_y / grid.row));
    for (std::size_t i = first; i < lines && i < first + shown_rows + 1; ++i) {
      const std::string n = fmt::format("{}", i + 1);
      const ImVec2 size = nf->CalcTextSizeA(kNumberSize, FLT_MAX, 0.0f, n.c_str());
      const float y = text_origin.y - scroll_y + static_cast<float>(i) * grid.row + (grid.row - size.y) * 0.5f;
      const ImU32 col = has_cursor && focused && i == cursor_row ? p.text_muted : p.text_faint;
      dl->AddText(nf, kNumberSize, ImVec2(frame.Min.x + gutter - 8.0f - size.x, y), col, n.c_str());
    }
    dl->PopClipRect();
  }

  // 14. The popup under the cursor.
  std::optional<std::size_t> clicked;
  if (popup && has_cursor) {
    const ImVec2 q = pos_of(cursor_row, cursor_col);
    ImGui::SetNextWindowPos(ImVec2(q.x, q.y + grid.row + 2.0f));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, p.surface);
    ImGui::PushStyleColor(ImGuiCol_Border, p.border_strong);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4.0f, 4.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::Begin("completion", nullptr,
                 ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushFont(font);
    for (std::size_t i = 0; i < popup->items.size(); ++i) {
      const CompletionItem& item = popup->items[i];
      const std::string row = fmt::format("{:<28} {}##completion{}", item.name, item.detail, i);
      if (ImGui::Selectable(row.c_str(), i == popup->selected, 0, ImVec2(220.0f, 0.0f))) clicked = i;
    }
    ImGui::PopFont();
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
    ImGui::TextUnformatted("\u2191\u2193 choose \u00b7 Enter or Tab insert \u00b7 Esc close");
    ImGui::PopStyleColor();
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }

  // 15. Accepting a candidate.
  if (popup && (accept || clicked)) {
    const CompletionItem& item = popup->items[clicked.value_or(popup->selected)];
    const auto start = std::min<std::uint64_t>(popup->context.replace_start, text.size());
    const auto end = std::clamp<std::uint64_t>(popup->context.replace_end, start, text.size());
    std::string next_text = text.substr(0, start) + item.name + text.substr(end);
    const std::size_t from = utf8_length(std::string_view(text).substr(0, start));
    box.replace(from, from + utf8_length(std::string_view(text).substr(start, end - start)), utf32_from(item.name));
    box.set_cursor(from + utf8_length(item.name));
    ImGui::SetActiveID(id, window);
    text = std::move(next_text);
    changed = true;
    popup.reset();
    state.cursor = std::pair{tab.id, box.cursor_byte()};
  }
  if (changed) out.push_back(msg::Explore{explore_msg::SetQuery{text}});

  // 16.
  state.popup = std::move(popup);
  return focused;
}

}  // namespace qdb::app
