/*
 * Draws a text field straight onto the window and handles its input in the same call, once per
 * frame. Each field has a TextBox kept by its ImGui id, which is first brought in line with the
 * caller's string, then given the click and the keys, and copied back only after a change. ImGui's
 * active id serves as the keyboard focus, so one field at a time reads the keys. Drawing follows
 * the box's grid, with one row for each line and no wrapping.
 */
#include "ui/text_fields.h"

#include <algorithm>
#include <map>

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/theme.h"
#include "text/unicode.h"
#include "ui/query_editor.h"
#include "ui/text_box.h"

namespace qdb::app {
namespace {

// GLFW's key codes, as ImGui 1.86 indexes KeysDown.
constexpr int kKeyA = 65, kKeyC = 67, kKeyV = 86, kKeyX = 88, kKeyY = 89, kKeyZ = 90;
constexpr int kKeyEscape = 256, kKeyEnter = 257, kKeyTab = 258, kKeyBackspace = 259, kKeyDelete = 261;
constexpr int kKeyRight = 262, kKeyLeft = 263, kKeyDown = 264, kKeyUp = 265;
constexpr int kKeyHome = 268, kKeyEnd = 269, kKeyKeypadEnter = 335;
constexpr float kMonoSize = 13.0f;

std::map<ImGuiID, TextBox>& boxes() {
  static std::map<ImGuiID, TextBox> all;
  return all;
}

// single_line counts only when the box is made; a later call with the same id gets the box as it
// is. The reference stays valid while other fields add theirs, as std::map does not move its
// entries.
TextBox& box_for(ImGuiID id, bool single_line) {
  auto& all = boxes();
  auto it = all.find(id);
  if (it == all.end()) it = all.emplace(id, TextBox(single_line)).first;
  return it->second;
}

bool pressed(int key) { return ImGui::IsKeyPressed(key, true); }

// The editing keys and typed characters of the focused field.
bool edit_keys(TextBox& box, bool multi_line, bool read_only) {
  ImGuiIO& io = ImGui::GetIO();
  bool changed = false;
  const int shift = io.KeyShift ? kTextKeyShift : 0;
  struct Move {
    int key, plain, ctrl;
  };
  const Move moves[] = {{kKeyLeft, kTextKeyLeft, kTextKeyWordLeft},
                        {kKeyRight, kTextKeyRight, kTextKeyWordRight},
                        {kKeyHome, kTextKeyLineStart, kTextKeyTextStart},
                        {kKeyEnd, kTextKeyLineEnd, kTextKeyTextEnd}};
  // Ctrl makes the step larger: Left goes a word back, Home to the start of the text. The results
  // are dropped, since these keys change no text.
  for (const Move& m : moves) {
    if (pressed(m.key)) box.key((io.KeyCtrl ? m.ctrl : m.plain) | shift);
  }
  if (multi_line) {
    if (pressed(kKeyUp)) box.key(kTextKeyUp | shift);
    if (pressed(kKeyDown)) box.key(kTextKeyDown | shift);
  }
  if (io.KeyCtrl) {
    if (ImGui::IsKeyPressed(kKeyA, false)) box.select_all();
    if (ImGui::IsKeyPressed(kKeyC, false)) {
      if (auto s = box.selected(); !s.empty()) ImGui::SetClipboardText(s.c_str());
    }
  }
  // Taken out even when the field is read only, so the characters are not left waiting for another
  // field. ImGui's own 16-bit queue is used only when this gives none.
  std::u32string typed = take_typed_characters();
  if (typed.empty()) {
    for (ImWchar c : io.InputQueueCharacters) typed.push_back(c);
  }
  io.InputQueueCharacters.resize(0);
  if (read_only) return false;
  if (pressed(kKeyDelete)) changed |= box.key(kTextKeyDelete);
  if (pressed(kKeyBackspace)) changed |= box.key(kTextKeyBackspace);
  if (multi_line && !io.KeyCtrl) {
    if (pressed(kKeyEnter) || pressed(kKeyKeypadEnter)) changed |= box.type(U'\n');
    if (pressed(kKeyTab)) changed |= box.type(U'\t');
  }
  if (io.KeyCtrl) {
    if (ImGui::IsKeyPressed(kKeyZ)) changed |= box.key(io.KeyShift ? kTextKeyRedo : kTextKeyUndo);
    if (ImGui::IsKeyPressed(kKeyY)) changed |= box.key(kTextKeyRedo);
    if (ImGui::IsKeyPressed(kKeyX, false)) {
      if (auto s = box.cut(); !s.empty()) {
        ImGui::SetClipboardText(s.c_str());
        changed = true;
      }
    }
    if (ImGui::IsKeyPressed(kKeyV, false)) {
      if (const char* clip = ImGui::GetClipboardText()) {
        std::u32string text = utf32_from(clip);
        // paste() would turn each line break into a space; removing them first makes "a\nb" arrive
        // as "ab".
        if (!multi_line) std::erase_if(text, [](char32_t c) { return c == U'\n' || c == U'\r'; });
        changed |= box.paste(text);
      }
    }
  } else {
    // While Ctrl is held the characters are dropped, so a shortcut types no letter. Enter and Tab
    // are handled as keys above, and taking them here as well would insert them twice.
    for (char32_t c : typed) {
      if (c == U'\t' || c == U'\n' || c == U'\r') continue;
      changed |= box.type(c);
    }
  }
  return changed;
}

void draw_lines(ImDrawList* dl, ImFont* font, float size, ImVec2 at, float row, float scroll, const std::string& text,
                ImU32 colour) {
  std::size_t line = 0, begin = 0;
  // Runs one step past the last character, so the final line, which has no line break, is drawn
  // too. Lines are spaced by row, not by the font, to match the grid the cursor is counted in.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      dl->AddText(font, size, ImVec2(at.x, at.y - scroll + static_cast<float>(line) * row), colour,
                  text.data() + begin, text.data() + i);
      ++line;
      begin = i + 1;
    }
  }
}

ImFont* mono_font() {
  if (const FontBook* book = current_fonts()) {
    if (ImFont* f = book->font(FontFamily::Monospace, kMonoSize)) return f;
  }
  return ImGui::GetFont();
}

FieldResult field(std::string_view str_id, std::string& text, std::size_t rows, std::string_view hint, float width,
                  bool multi_line, bool read_only) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = ImGui::GetID(str_id.data(), str_id.data() + str_id.size());
  FieldResult r;
  TextBox& box = box_for(id, !multi_line);
  // An equal text leaves the box alone; one the caller has changed replaces the box's text and
  // clears its undo history.
  box.sync(text);
  // Read before the click is handled, so a field clicked in this frame starts reading keys in the
  // next.
  const bool focused = ImGui::GetActiveID() == id;
  ImFont* font = multi_line ? mono_font() : ImGui::GetFont();
  const float size = multi_line ? kMonoSize : ImGui::GetFontSize();
  const float row = multi_line ? 16.0f : std::max(22.0f, size + 8.0f);
  const float advance = font->GetCharAdvance('M') * size / font->FontSize;
  const TextGrid grid{advance, row};
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = width > 0.0f ? width : std::max(60.0f, ImGui::GetContentRegionAvail().x);
  const float h = multi_line ? static_cast<float>(rows) * row + 4.0f : row;
  const ImRect frame(at, ImVec2(at.x + w, at.y + h));
  ImGui::ItemSize(frame);
  if (!ImGui::ItemAdd(frame, id)) return r;
  const bool hovered = ImGui::ItemHoverable(frame, id);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  const ImVec2 text_at(frame.Min.x + (multi_line ? 4.0f : 6.0f),
                       frame.Min.y + (multi_line ? 2.0f + (row - size) * 0.5f : (row - size) * 0.5f));
  const auto [crow, ccol] = box.row_column(box.cursor());
  // Scrolls just far enough to show the cursor's row at the bottom: with 5 rows and the cursor in
  // row 7, counted from 0, (7 + 1 - 5) * 16 = 48. The click below is measured against this same
  // offset, and a cursor moved in this frame scrolls the field in the next.
  const float scroll =
      multi_line ? std::max(0.0f, (static_cast<float>(crow) + 1.0f - static_cast<float>(rows)) * row) : 0.0f;
  if (hovered && ImGui::IsMouseClicked(0)) {
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
    box.click(io.MousePos.x - text_at.x, multi_line ? io.MousePos.y - text_at.y + scroll : 0.0f, grid);
  } else if (focused && ImGui::IsMouseClicked(0)) {
    ImGui::ClearActiveID();
  }
  // Asked again, since a click outside the field may just have given up the focus.
  if (focused && ImGui::GetActiveID() == id) {
    r.changed = edit_keys(box, multi_line, read_only);
    if (!multi_line && (ImGui::IsKeyPressed(kKeyEnter, false) || ImGui::IsKeyPressed(kKeyKeypadEnter, false))) {
      r.enter_ended = true;
      ImGui::ClearActiveID();
    } else if (ImGui::IsKeyPressed(kKeyEscape, false)) {
      ImGui::ClearActiveID();
    }
  }
  // Without a change the caller's string is left alone, so showing a text with invalid bytes does
  // not rewrite it.
  if (r.changed) text = box.utf8();
  r.active = ImGui::GetActiveID() == id;
  // Other items stay clickable while this one edits.
  if (r.active) ImGui::GetCurrentContext()->ActiveIdAllowOverlap = true;
  ImDrawList* dl = window->DrawList;
  const float radius = static_cast<float>(p.corner_radius);
  dl->AddRectFilled(frame.Min, frame.Max, p.field, radius);
  dl->AddRect(frame.Min, frame.Max, r.active ? p.accent_text : p.border, radius);
  dl->PushClipRect(frame.Min, frame.Max, true);
  if (text.empty()) {
    const std::string h(hint);
    dl->AddText(font, size, text_at, p.text_faint, h.c_str());
  } else {
    const auto [sa, sb] = box.selection();
    if (r.active && sa != sb && !multi_line) {
      dl->AddRectFilled(ImVec2(text_at.x + static_cast<float>(sa) * advance, text_at.y),
                        ImVec2(text_at.x + static_cast<float>(sb) * advance, text_at.y + size), p.accent_soft);
    }
    draw_lines(dl, font, size, text_at, row, scroll, text, p.text);
  }
  if (r.active && !read_only) {
    // Read again, because the click or the keys may have moved the cursor since scroll was worked
    // out.
    const auto [r2, c2] = box.row_column(box.cursor());
    const float x = text_at.x + static_cast<float>(c2) * advance;
    const float y = text_at.y - scroll + static_cast<float>(r2) * row;
    dl->AddLine(ImVec2(x, y), ImVec2(x, y + size), p.text, 1.0f);
  }
  dl->PopClipRect();
  return r;
}

}  // namespace

FieldResult line_text_field(std::string_view id, std::string& text, std::string_view hint, float width) {
  return field(id, text, 1, hint, width, false, false);
}

FieldResult area_text_field(std::string_view id, std::string& text, std::size_t rows, std::string_view hint,
                            bool read_only) {
  return field(id, text, rows, hint, 0.0f, true, read_only);
}

std::size_t char_count(std::string_view text) { return utf8_length(text); }

}  // namespace qdb::app
