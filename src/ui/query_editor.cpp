/*
 * Draws the query pane's text fields, tabs, find bar and highlighted editor with its completion
 * popup, and handles their keys and clicks. Text is edited in TextBox objects that EditorState
 * keeps between frames, and a changed query or parameter text leaves as a message in the Outbox.
 * Typed characters wait in one queue shared by the fields, which edit_keys empties for the focused
 * one. Focus is ImGui's active ID: a field reads keys only if it was active when its call began
 * and still is after the frame's clicks. Colours come from the current palette on every frame.
 */
#include "ui/query_editor.h"

#include <algorithm>
#include <array>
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
// GLFW numbers the letter keys by their uppercase ASCII codes.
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
// The keypad's Enter has a code of its own, so the code that looks for Enter tests both.
constexpr int kKeyKeypadEnter = 335;

constexpr float kFontSize = 13.0f;
constexpr float kNumberSize = 11.5f;
constexpr double kFlashSeconds = 0.9;
constexpr const char* kExample = "MATCH (n)-[r]->(m) RETURN n, r, m LIMIT 50";

// One queue for the whole program, created on first use. It is returned by reference so that
// callers can fill and empty it in place.
std::u32string& typed_queue() {
  static std::u32string q;
  return q;
}

// The true asks for key repeat: a held arrow or Backspace keeps acting. Keys tested with false act
// once per press.
bool pressed(int key) { return ImGui::IsKeyPressed(key, true); }

// Scales alpha along with the colour, which is what fading a premultiplied colour needs. The added
// 0.5 rounds: 201 at 0.35 is 70.35 and gives 70, while 202 is 70.7 and gives 71.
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
    // Adding 127 before the division rounds to the nearest value: a lower channel of 100 under an
    // alpha of 128 leaves 12827 / 255, which is 50. An upper alpha of 255 hides the lower colour
    // and an alpha of 0 keeps it whole.
    const unsigned v = (lo * (255 - ua) + 127) / 255 + up;
    // The cap matters when a channel is larger than its alpha allows; without it the sum would
    // spill into the neighbouring channel.
    return std::min(v, 255u) << shift;
  };
  return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

// Falls back to ImGui's current font when there is no font book or no such face. Its size may
// differ from kFontSize, which is why callers scale advances by FontSize.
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
  // Shift is a flag added to the key code, so a single table serves both plain moves and moves
  // with Shift held.
  const int shift = io.KeyShift ? kTextKeyShift : 0;
  struct Map {
    int glfw;
    int plain;
    int with_ctrl;
  };
  // Keys with the same code in both columns act alike with and without Ctrl.
  const Map moves[] = {
      {kKeyLeft, kTextKeyLeft, kTextKeyWordLeft},       {kKeyRight, kTextKeyRight, kTextKeyWordRight},
      {kKeyHome, kTextKeyLineStart, kTextKeyTextStart}, {kKeyEnd, kTextKeyLineEnd, kTextKeyTextEnd},
      {kKeyPageUp, kTextKeyPageUp, kTextKeyPageUp},     {kKeyPageDown, kTextKeyPageDown, kTextKeyPageDown},
      {kKeyDelete, kTextKeyDelete, kTextKeyDelete},     {kKeyBackspace, kTextKeyBackspace, kTextKeyBackspace},
  };
  for (const Map& m : moves) {
    // The |= evaluates its right side even when changed is already true, so several keys pressed
    // in one frame all reach the box. With || the later ones would be lost.
    if (pressed(m.glfw)) changed |= box.key((io.KeyCtrl ? m.with_ctrl : m.plain) | shift);
  }
  if (arrows) {
    if (pressed(kKeyUp)) changed |= box.key(kTextKeyUp | shift);
    if (pressed(kKeyDown)) changed |= box.key(kTextKeyDown | shift);
    // Enter with Ctrl held types no line break and is left to other code.
    if (!io.KeyCtrl && (pressed(kKeyEnter) || pressed(kKeyKeypadEnter))) changed |= box.type(U'\n');
  }
  if (io.KeyCtrl) {
    // Undo and redo repeat while held, as IsKeyPressed repeats by default. Select all, copy, cut
    // and paste pass false and run once per press.
    if (ImGui::IsKeyPressed(kKeyZ)) changed |= box.key(io.KeyShift ? kTextKeyRedo : kTextKeyUndo);
    if (ImGui::IsKeyPressed(kKeyY)) changed |= box.key(kTextKeyRedo);
    if (ImGui::IsKeyPressed(kKeyA, false)) box.select_all();
    if (ImGui::IsKeyPressed(kKeyC, false)) {
      // With nothing selected the clipboard keeps what it had.
      if (auto s = box.selected(); !s.empty()) text_clipboard(s);
    }
    if (ImGui::IsKeyPressed(kKeyX, false)) {
      // An empty result means that nothing was cut, so neither the clipboard nor the changed flag
      // is touched.
      if (auto s = box.cut(); !s.empty()) {
        text_clipboard(s);
        changed = true;
      }
    }
    if (ImGui::IsKeyPressed(kKeyV, false)) {
      // ImGui can return null when the clipboard holds no text.
      if (const char* clip = ImGui::GetClipboardText()) changed |= box.paste(utf32_from(clip));
    }
  } else {
    // GLFW's 32-bit characters when it gave any, else the toolkit's queue.
    std::u32string typed = typed_queue();
    if (typed.empty()) {
      // Used only when the 32-bit queue is empty. Reading both would enter each character twice.
      for (ImWchar c : io.InputQueueCharacters) typed.push_back(c);
    }
    for (char32_t c : typed) {
      if (c == U'\t') continue;  // Tab moves focus; it types nothing here
      changed |= box.type(c);
    }
  }
  // Both queues are emptied even when Ctrl kept them from being typed, so old characters cannot
  // turn up in the next field that reads them.
  typed_queue().clear();
  io.InputQueueCharacters.resize(0);
  return changed;
}

}  // namespace

// Draws and edits a one-line field in one call. The flags in the result say what happened in this
// frame: a changed text, an Enter or an Escape. The box itself holds the text.
LineField line_field(const char* str_id, TextBox& box, const char* hint, float width, bool take_focus) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = ImGui::GetID(str_id);
  LineField r;
  // Remembers the focus from before this frame's clicks. Keys are read only when this is set, so a
  // field that gains focus now does not also take the key press that gave it focus.
  r.focused = ImGui::GetActiveID() == id;
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const float height = std::max(kInteractHeight, size + 8.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect frame(at, ImVec2(at.x + width, at.y + height));
  ImGui::ItemSize(frame);
  // ItemAdd returns false for a field that is scrolled out of view. Nothing is drawn then and no
  // key is read, but the result still tells whether the field has focus.
  if (!ImGui::ItemAdd(frame, id)) return r;
  const bool hovered = ImGui::ItemHoverable(frame, id);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  // The default font may be proportional: positions are the sums of the
  // glyphs' advances (ImGui 1.86 draws no kerning; a character above
  // U+FFFF draws as U+FFFD).
  const float scale = size / font->FontSize;
  auto advance_of = [&](char32_t c) { return font->GetCharAdvance(static_cast<ImWchar>(c > 0xFFFF ? 0xFFFD : c)) * scale; };
  // Gives the x offset in front of the character at the given index, by adding up the advances
  // before it. An index past the end gives the full width.
  auto x_of = [&](std::size_t chars) {
    float x = 0.0f;
    const std::u32string& t = box.chars();
    for (std::size_t i = 0; i < chars && i < t.size(); ++i) x += advance_of(t[i]);
    return x;
  };
  const ImVec2 text_at(frame.Min.x + 6.0f, frame.Min.y + (height - size) * 0.5f);
  if (take_focus || (hovered && ImGui::IsMouseClicked(0))) {
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
  } else if (r.focused && ImGui::IsMouseClicked(0)) {
    // A click outside ends the editing without being reported as Enter or Escape.
    ImGui::ClearActiveID();
  }
  // Places the cursor at the character edge nearest the click, by comparing with the middle of
  // each glyph. With glyphs 8 wide, a click at 11 is past the first middle at 4 but before the
  // second at 12, so the cursor lands after one character. A click beyond the text puts it at the
  // end.
  if (ImGui::GetActiveID() == id && hovered && ImGui::IsMouseClicked(0)) {
    const float want = io.MousePos.x - text_at.x;
    std::size_t best = 0;
    float x = 0.0f;
    for (char32_t c : box.chars()) {
      const float next = x + advance_of(c);
      if (want < (x + next) * 0.5f) break;
      ++best;
      x = next;
    }
    box.set_cursor(best);
  }
  if (r.focused && ImGui::GetActiveID() == id) {
    // Passing false keeps Enter from typing a line break; it ends the editing below instead.
    r.changed = edit_keys(box, false);
    if (ImGui::IsKeyPressed(kKeyEnter, false) || ImGui::IsKeyPressed(kKeyKeypadEnter, false)) {
      r.enter_ended = true;
      ImGui::ClearActiveID();
    } else if (ImGui::IsKeyPressed(kKeyEscape, false)) {
      r.escape = true;
      ImGui::ClearActiveID();
    }
  }
  // Read again, because Enter, Escape or a click may have ended the editing since the call began.
  const bool active = ImGui::GetActiveID() == id;
  // Other items stay clickable while this one edits: a button drawn earlier
  // in the frame would otherwise lose the click that ends the editing.
  if (active) ImGui::GetCurrentContext()->ActiveIdAllowOverlap = true;
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(frame.Min, frame.Max, p.field, static_cast<float>(p.corner_radius));
  dl->AddRect(frame.Min, frame.Max, active ? p.accent_text : p.border, static_cast<float>(p.corner_radius));
  // Text longer than the field is cut off at the frame instead of running over its neighbours.
  dl->PushClipRect(frame.Min, frame.Max, true);
  // Taken after the keys were handled, so a character shows in the frame in which it was typed.
  const std::string shown = box.utf8();
  if (shown.empty()) {
    dl->AddText(font, size, text_at, p.text_faint, hint);
  } else {
    // The selection is in characters, not bytes, which is the unit that x_of expects.
    const auto [sa, sb] = box.selection();
    if (active && sa != sb) {
      dl->AddRectFilled(ImVec2(text_at.x + x_of(sa), text_at.y), ImVec2(text_at.x + x_of(sb), text_at.y + size),
                        p.accent_soft);
    }
    dl->AddText(font, size, text_at, p.text, shown.c_str());
  }
  if (active) {
    const float x = text_at.x + x_of(box.cursor());
    dl->AddLine(ImVec2(x, text_at.y), ImVec2(x, text_at.y + size), p.text, 1.0f);
  }
  dl->PopClipRect();
  return r;
}


// A single state for the whole program, created on the first call and kept until exit.
EditorState& editor_state() {
  static EditorState state;
  return state;
}

void push_typed_character(char32_t c) { typed_queue().push_back(c); }
void clear_typed_characters() { typed_queue().clear(); }
// Hands over the queued characters and leaves the queue empty in one step, so no character is read
// twice.
std::u32string take_typed_characters() { return std::exchange(typed_queue(), {}); }

// Counts line breaks plus one: empty text has one line, and a trailing break adds an empty last
// line.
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
  const bool dark = p.dark != 0;
  auto lit = [&](ImU32 light, ImU32 dk) { return dark ? dk : light; };
  // Takes the usual 0xRRGGBB order and lets IM_COL32 place the channels, because ImGui's packed
  // order can differ. The result is opaque.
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
  // Reached only by a value that is none of the listed kinds.
  return p.text;
}

// Splits the text into sections that follow one another without gap or overlap, each with one text
// colour and at most one background. Offsets are bytes and the end is exclusive.
HighlightJob highlight_query(std::string_view text, const std::vector<HighlightRange>& ranges, ImFont* font) {
  const Palette& p = current_palette();
  HighlightJob job;
  job.font = font;
  job.size = kFontSize;
  if (text.empty()) {
    // Empty text gives one section of length zero, so the list is never empty.
    job.sections.push_back(HighlightSection{0, 0, p.text, 0, false});
    return job;
  }
  const std::vector<EditorToken> tokens = tokenize_cypher(text);
  const std::uint64_t size = text.size();
  // The colours of the kinds once per text, not once per piece.
  std::array<ImU32, 13> colours{};
  for (std::size_t k = 0; k < colours.size(); ++k) colours[k] = token_colour(static_cast<EditorTokenKind>(k));
  auto colour = [&](EditorTokenKind kind) {
    const auto k = static_cast<std::size_t>(kind);
    // A kind outside the table is looked up directly instead of reading past the array.
    return k < colours.size() ? colours[k] : token_colour(kind);
  };
  if (ranges.empty()) {
    // Without marks every token is one piece.
    job.sections.reserve(tokens.size());
    std::uint64_t at = 0;
    for (const EditorToken& t : tokens) {
      // Token ends are cut to the text's size, and a token that adds nothing beyond the last end
      // is skipped, so no section is empty.
      const std::uint64_t end = std::min<std::uint64_t>(t.end, size);
      if (end <= at) continue;
      job.sections.push_back(HighlightSection{at, end, colour(t.kind), 0, t.kind == EditorTokenKind::Comment});
      at = end;
    }
    // Text after the last token is still covered, in the plain identifier colour.
    if (at < size) job.sections.push_back(HighlightSection{at, size, colour(EditorTokenKind::Identifier), 0, false});
    return job;
  }
  // Tells whether an offset falls between characters. UTF-8 continuation bytes have the form
  // 10xxxxxx, so in a two-byte character the second byte is refused. A cut there would split the
  // character between two draw calls.
  auto boundary = [&](std::uint64_t at) {
    return at >= size || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
  };
  // The tokens cover the text in order, so their edges come sorted; only
  // the ranges' edges are sorted (by insertion while few) and merged in.
  std::vector<std::uint64_t> cuts;
  // Room for one edge per token, two per range, and the start and end of the text.
  cuts.reserve(tokens.size() + ranges.size() * 2 + 2);
  cuts.push_back(0);
  for (const EditorToken& t : tokens) {
    const std::uint64_t at = std::min<std::uint64_t>(t.end, size);
    // Only growing offsets are added, so this part of the list is sorted and free of duplicates,
    // as the merge below needs.
    if (at > cuts.back()) cuts.push_back(at);
  }
  if (cuts.back() != size) cuts.push_back(size);
  // Marks where the sorted token edges stop and the range edges begin.
  const std::size_t from_tokens = cuts.size();
  for (const HighlightRange& r : ranges) {
    // An edge inside a character gets no cut. The check on the range's end further down depends on
    // this.
    for (std::uint64_t at : {std::min(r.start, size), std::min(r.end, size)}) {
      if (boundary(at)) cuts.push_back(at);
    }
  }
  const auto added = cuts.begin() + static_cast<std::ptrdiff_t>(from_tokens);
  if (cuts.end() - added <= 20) {
    for (auto i = added; i != cuts.end(); ++i) {
      for (auto j = i; j != added && *(j - 1) > *j; --j) std::iter_swap(j - 1, j);
    }
  } else {
    std::sort(added, cuts.end());
  }
  std::inplace_merge(cuts.begin(), added, cuts.end());
  // Equal edges lie side by side only after the merge. Left in, they would produce empty sections.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // The ranges by start, swept once: `open` holds the list positions of the
  // ranges begun so far, the last in list order first.
  std::vector<std::size_t> by_start(ranges.size());
  for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<std::size_t> open;
  std::size_t next_range = 0;
  std::size_t token = 0;
  job.sections.reserve(cuts.size());
  // Each pair of neighbouring cuts becomes a section. Tokens ending at 5 and 10 with a range from
  // 3 to 7 give the cuts 0, 3, 5, 7 and 10, and the sections from 3 to 5 and from 5 to 7 carry the
  // background.
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::uint64_t a = cuts[i], b = cuts[i + 1];
    while (token < tokens.size() && tokens[token].end <= a) ++token;
    const EditorTokenKind kind = token < tokens.size() ? tokens[token].kind : EditorTokenKind::Identifier;
    while (next_range < by_start.size() && ranges[by_start[next_range]].start <= a) {
      const std::size_t r = by_start[next_range++];
      // Ranges begin in order of their start but are inserted by list position, so open stays
      // sorted by position.
      open.insert(std::upper_bound(open.begin(), open.end(), r), r);
    }
    // A range that ends at or before this piece cannot cover a later one either, as the pieces
    // only move forward.
    std::erase_if(open, [&](std::size_t r) { return std::min(ranges[r].end, size) <= a; });
    ImU32 background = 0;
    // Going backwards lets the range given last win where several overlap. The editor adds bracket
    // marks before find matches, so a match is drawn over a bracket.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      // A range whose end got no cut can stop in the middle of this piece. It then leaves the
      // piece uncoloured, and the next open range is tried.
      if (std::min(ranges[*it].end, size) >= b) {
        background = ranges[*it].background;
        break;
      }
    }
    job.sections.push_back(
        HighlightSection{a, b, colour(kind), background, kind == EditorTokenKind::Comment});
  }
  return job;
}

// Combines the colours with the wrapped rows. Each row carries its extent both in characters, for
// the cursor and the selection, and in bytes, for the sections and the drawing.
EditorLayout highlight_layouter(std::string_view text, float wrap_width, const std::vector<HighlightRange>& ranges) {
  EditorLayout layout;
  ImFont* font = mono_font();
  layout.job = highlight_query(text, ranges, font);
  layout.job.wrap_width = wrap_width;
  // One glyph's advance stands for every character, so positions follow from counting cells. The
  // font's own advance is scaled to the drawn size.
  layout.advance = font->GetCharAdvance('M') * kFontSize / font->FontSize;
  layout.row_height = std::max(16.0f, kFontSize);
  // An infinite width leaves columns at its default. Otherwise the quotient is rounded down: 100
  // points at 7.8 per cell hold 12 columns. At least one column is kept even for a tiny width.
  if (std::isfinite(wrap_width)) {
    layout.columns = std::max<std::size_t>(1, static_cast<std::size_t>(std::max(0.0f, wrap_width) / layout.advance));
  }
  const std::u32string chars = utf32_from(text);
  // bytes[i] is the byte offset of character i, with one extra entry for the end of the text. A
  // one-byte character followed by a two-byte one gives 0, 1 and 3.
  std::vector<std::uint64_t> bytes(chars.size() + 1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // The number of bytes each character takes in UTF-8, so the sums match offsets into the
    // original text as long as it is valid UTF-8.
    bytes[i + 1] = bytes[i] + (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
  }
  const std::vector<TextRow> rows = wrap_rows(chars, layout.columns);
  layout.rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TextRow& r = rows[i];
    layout.rows.push_back(EditorRow{r.start, r.end, bytes[r.start], bytes[r.end],
                                    static_cast<float>(i) * layout.row_height, layout.row_height, r.ends_line});
  }
  return layout;
}

// Draws one number per line of text, beside the first row of a wrapped line. The field's row tops
// and cursor rectangle do not include scrolling; text_offset brings it in.
void line_number_gutter(ImDrawList* painter, const TextFieldOutput& field, bool has_focus, float right_x) {
  const Palette& p = current_palette();
  ImFont* font = number_font();
  std::optional<float> cursor_y;
  if (field.cursor) cursor_y = (field.cursor->Min.y + field.cursor->Max.y) * 0.5f;
  // Takes the clip rectangle in force, so rows scrolled out of view can be skipped. Without one
  // the limits are wide open.
  const ImVec4 clip = painter->_ClipRectStack.Size > 0 ? painter->_ClipRectStack.back()
                                                       : ImVec4(-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX);
  std::size_t line = 1;
  char digits[24];
  for (std::size_t i = 0; i < field.rows.size(); ++i) {
    const EditorRow& row = field.rows[i];
    if (i > 0 && !field.rows[i - 1].ends_line) continue;  // a continuation row
    // Counted before the visibility test, so the numbers do not depend on how far the text is
    // scrolled.
    const std::size_t n = line++;
    const float centre = field.text_offset.y + row.top + row.height * 0.5f;
    if (centre + row.height < clip.y || centre - row.height > clip.w) continue;
    // format_to_n writes no terminating null, so the end pointer is handed to both the measuring
    // and the drawing call.
    const auto end = fmt::format_to_n(digits, sizeof digits - 1, "{}", n).out;
    const ImVec2 size = font->CalcTextSizeA(kNumberSize, FLT_MAX, 0.0f, digits, end);
    // The cursor's middle is compared rather than an edge, which two neighbouring rows would
    // share.
    const bool strong = has_focus && cursor_y && row.top <= *cursor_y && *cursor_y <= row.top + row.height;
    painter->AddText(font, kNumberSize, ImVec2(right_x - size.x, centre - size.y * 0.5f),
                     strong ? p.text_muted : p.text_faint, digits, end);
  }
}

namespace {

// A multi-line field without highlighting over a TextBox, in the monospace
// font; `rows` rows tall, the full width. True when the text changed.
bool text_area(const char* str_id, TextBox& box, std::size_t rows, const char* hint) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = ImGui::GetID(str_id);
  // As in line_field, this is the focus before the frame's clicks, and keys are read only if it
  // was already there.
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
  // The scroll follows from the cursor's row and is not stored. In a field of 3 rows, a cursor in
  // row 4, counted from 0, gives (4 + 1 - 3) * 16 = 32 points; rows 0 to 2 give 0.
  const float scroll =
      std::max(0.0f, (static_cast<float>(row) + 1.0f - static_cast<float>(rows)) * grid.row);
  if (hovered && ImGui::IsMouseClicked(0)) {
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
    // The scroll is added back so that the click is measured from the top of the text rather than
    // of the frame.
    box.click(io.MousePos.x - text_at.x, io.MousePos.y - text_at.y + scroll, grid);
  } else if (focused && ImGui::IsMouseClicked(0)) {
    ImGui::ClearActiveID();
  }
  bool changed = false;
  if (focused && ImGui::GetActiveID() == id) {
    // True lets Up, Down and Enter through, since this field has several lines and no popup.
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
    // Runs one step past the last byte so that the final line, which has no line break after it,
    // is drawn too.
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
    // Asked for again, because a click or a key may have moved the cursor since the scroll was
    // worked out.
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

// The whole tab is one ImGui button, and the close square is told apart by the mouse position. The
// result reports both areas, so the caller decides what a click does.
QueryTabResponse query_tab(std::string_view title, bool current) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  const ImU32 title_colour = current ? p.text : p.text_muted;
  const TextRun run = p.classic ? plain_text(title, 13.5f, title_colour, FontFamily::Proportional)
                                : plain_text(title, 12.5f, title_colour, FontFamily::Monospace);
  const ImVec2 title_size = text_run_size(run);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The title starts 12 points in, and the close square reaches from 24 to 6 points before the
  // right edge. The 42 extra points therefore leave 6 between title and square.
  const ImRect bb(at, ImVec2(at.x + title_size.x + 42.0f, at.y + 34.0f));
  // The ID text is the same for every tab, so the caller has to push a distinct ID around each
  // call.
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
  // ButtonBehavior reports the press on release here, so the released middle button tells the two
  // kinds of click apart. A middle click on the square does not count as close.
  r.close.clicked = pressed && !r.middle && over_close;
  // Also true for a middle click, so a caller that treats the middle button differently has to
  // look at that flag as well.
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
  // The current tab gets an accent strip on top, and a line in the surface colour along its bottom
  // edge joins it to the area below.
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
  // The title's area ends one point before the close square, so the two recorded areas do not
  // overlap.
  record_area(title, ImVec2(bb.Min.x, bb.Min.y), ImVec2(close.Min.x - 1.0f, bb.Max.y));
  record_area(close_button_info(title), close.Min, close.Max);
  return r;
}

void params_header(const std::expected<ParamMap, std::string>& check) {
  const Palette& p = current_palette();
  text_label(plain_text("Params", 10.0f, p.text_muted));
  ImGui::SameLine();
  // The error case has to come first: reading the map of a result that holds an error is
  // undefined.
  if (!check) {
    text_label(plain_text(check.error(), 10.5f, p.danger));
  } else if (!check->empty()) {
    text_label(plain_text(fmt::format("{} set", check->size()), 10.5f, p.text_muted));
  } else {
    text_label(plain_text("JSON or a Cypher map; $name in the query reads it.", 10.5f, p.text_muted));
  }
}

void params_editor(const QueryTab& tab, EditorState& state, Outbox& out) {
  // Read every frame: the header tells whether the text reads as a map.
  const auto read = parse_params_text(tab.params);
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
  params_header(read);
  // Each tab has its own box, created on first use, so switching tabs does not mix their texts.
  TextBox& box = state.params[tab.id];
  // The tab's text is the source: the box takes it over before keys are read, and an edit returns
  // as a message.
  box.sync(tab.params);
  const std::string id = fmt::format("params{}", tab.id);
  // The tab's ID is part of the field's ID, so focus does not carry over to another tab. The text
  // is sent on each change, even while it does not yet parse, and the header shows the error.
  if (text_area(id.c_str(), box, 3, "{\"name\": \"Ada\", \"limit\": 10}")) {
    out.push_back(msg::Explore{explore_msg::SetParams{box.utf8()}});
  }
  record_last_item("Query parameters");
}

namespace {

// A button whose label is drawn at `size` points, as tall as ImGui's own
// buttons; ImGui's disabled path applies (faded, never clicked).
bool sized_button(const char* id, std::string_view label, float size) {
  const Palette& p = current_palette();
  const ImGuiStyle& style = ImGui::GetStyle();
  const TextRun run = plain_text(label, size, p.text);
  const ImVec2 ts = text_run_size(run);
  const ImVec2 box(ts.x + style.FramePadding.x * 2.0f, ImGui::GetFrameHeight());
  // The invisible button handles size, clicks and the disabled state. The visible part is drawn
  // afterwards from the state and rectangle of that item.
  const bool clicked = ImGui::InvisibleButton(id, box);
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // Active is tested before hovered, because a button held down under the mouse is both.
  const ImGuiCol col = ImGui::IsItemActive() ? ImGuiCol_ButtonActive
                       : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                                                : ImGuiCol_Button;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, ImGui::GetColorU32(col), style.FrameRounding);
  draw_text_run(dl, ImVec2(a.x + style.FramePadding.x, (a.y + b.y - ts.y) * 0.5f), run, p.text);
  return clicked;
}

// Must give the same width as sized_button, since the find bar uses it to decide on wrapping
// before the button exists. The colour is 0 because the text is only measured.
float sized_button_width(std::string_view label, float size) {
  return text_run_size(plain_text(label, size, 0)).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

float button_width(const char* label) {
  // The true leaves out anything after ## in the label, as ImGui's own button does when it sizes
  // itself.
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

}  // namespace

// Returns true when the bar should close, by its button or by Escape in the find field. It changes
// the find state in place but sends a replacement as a SetQuery message, which query_editor_widget
// takes back out and applies to its text box.
bool find_bar(FindState& find, EditorState& state, const std::vector<TextMatch>& matches, const QueryTab& tab,
              Outbox& out) {
  const Palette& p = current_palette();
  const std::size_t n = matches.size();
  // One row that wraps: a control that no longer fits starts the next row.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  // Must be called right after the previous control, whose right edge it reads. ImGui has already
  // moved to a new line by then, so doing nothing is what wraps the row.
  auto place = [&](float width) {
    const float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
    if (x + width <= right) ImGui::SameLine();
  };
  state.find_text.sync(find.needle);
  state.replace_text.sync(find.replacement);
  // The request for focus is cleared on the next line. Left set, it would pull the focus back to
  // this field on every frame.
  const LineField f = line_field("find-text", state.find_text, "Find", 180.0f, find.focus_field);
  find.focus_field = false;
  record_last_item("Find");
  // The matches passed in belong to the needle as the frame began, so a new needle shows its count
  // in the next frame.
  if (f.changed) find.needle = state.find_text.utf8();
  place(160.0f);
  const LineField r = line_field("replace-text", state.replace_text, "Replace", 160.0f, false);
  if (r.changed) find.replacement = state.replace_text.utf8();
  record_last_item("Replace with");
  place(button_width("Aa"));
  {
    // Kept in a variable because the click flips match_case between the push and the pop, which
    // have to balance.
    const bool on = find.match_case;
    if (on) ImGui::PushStyleColor(ImGuiCol_Button, p.accent_soft);
    if (ImGui::Button("Aa")) find.match_case = !find.match_case;
    record_last_item("Match case");
    if (on) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Match case");
  }
  // The current match is counted from 0 and shown from 1. An empty needle shows nothing instead of
  // "No matches".
  const std::string count = n == 0 ? (find.needle.empty() ? std::string() : std::string("No matches"))
                                   : fmt::format("{} of {}", find.current + 1, n);
  {
    const TextRun run = plain_text(count, 11.0f, p.text_muted);
    const ImVec2 ts = text_run_size(run);
    place(ts.x);
    // Placed even when the count is empty, so there is an item to record and for the next control
    // to follow.
    ImGui::Dummy(ImVec2(ts.x, ImGui::GetFrameHeight()));
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    if (!count.empty()) draw_text_run(ImGui::GetWindowDrawList(), ImVec2(a.x, (a.y + b.y - ts.y) * 0.5f), run, p.text_muted);
    record_last_item("Match count");
  }
  ImGui::BeginDisabled(n == 0);
  place(button_width("\u2191"));
  const bool previous = ImGui::Button("\u2191");
  record_last_item("Previous match", n > 0);
  // Without this flag a disabled button would not count as hovered and would show no tooltip.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Previous match");
  place(button_width("\u2193"));
  const bool next_pressed = ImGui::Button("\u2193");
  record_last_item("Next match", n > 0);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Next match");
  place(sized_button_width("Replace", 10.5f));
  const bool replace = sized_button("##find-replace", "Replace", 10.5f);
  record_last_item("Replace", n > 0);
  place(sized_button_width("All", 10.5f));
  const bool all = sized_button("##find-all", "All", 10.5f);
  record_last_item("Replace all", n > 0);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Replace all");
  ImGui::EndDisabled();
  place(ImGui::GetFrameHeight());
  const bool close = icon_button("\u00d7", "Close find").clicked;
  record_last_item("Close find");
  // Guards both the remainders by n and the access to the last match, neither of which works with
  // no matches.
  if (n > 0) {
    // n is added before 1 is taken away because the numbers are unsigned. From match 0 of 3 this
    // gives (0 + 3 - 1) % 3 = 2, the last one.
    if (previous) find.current = (find.current + n - 1) % n;
    if (next_pressed || f.enter_ended) find.current = (find.current + 1) % n;
    if (replace) {
      // A match is a pair of byte offsets with an exclusive end. The index is limited to the last
      // match in case the current one lies beyond the list.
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

// Draws into the window the caller has opened and returns the index of the clicked row, if there
// is one. The keyboard is handled in query_editor_widget.
std::optional<std::size_t> completion_list(const CompletionPopup& popup) {
  const Palette& p = current_palette();
  constexpr float kWidth = 220.0f;
  constexpr float kRowSize = 12.0f;
  constexpr float kHelpSize = 10.0f;
  ImFont* font = mono_font();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::optional<std::size_t> clicked;
  const float row_height = kRowSize + 4.0f;
  for (std::size_t i = 0; i < popup.items.size(); ++i) {
    const CompletionItem& item = popup.items[i];
    // Text after ## is not shown, so the selectable stays blank and the row's text is drawn over
    // it. The index keeps the IDs apart.
    const std::string id = fmt::format("##completion{}", i);
    // The row's text starts where the layout put the row: a selectable's
    // own rectangle reaches half an item spacing further left, past the
    // popup's edge, which cut the first letter off.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (ImGui::Selectable(id.c_str(), i == popup.selected, 0, ImVec2(kWidth, row_height))) clicked = i;
    // Names are padded to 28 columns so that the details line up in the monospace font. A longer
    // name pushes its detail to the right.
    const std::string row = fmt::format("{:<28} {}", item.name, item.detail);
    dl->PushClipRect(at, ImVec2(at.x + kWidth, at.y + row_height), true);
    dl->AddText(font, kRowSize, ImVec2(at.x + 2.0f, at.y + (row_height - kRowSize) * 0.5f), p.text, row.c_str());
    dl->PopClipRect();
  }
  // The key help, wrapped at the popup's width.
  const char* help = "\u2191\u2193 choose \u00b7 Enter or Tab insert \u00b7 Esc close";
  // Measured with the same wrap width as the drawing below, because text added to the draw list
  // takes no space and the Dummy has to reserve it.
  const ImVec2 size = font->CalcTextSizeA(kHelpSize, FLT_MAX, kWidth, help);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  dl->AddText(font, kHelpSize, at, p.text_muted, help, nullptr, kWidth);
  ImGui::Dummy(ImVec2(kWidth, size.y));
  return clicked;
}

// Runs one frame of the editor for one tab. Keys and clicks are applied first, completion works on
// the edited text, and layout and drawing come last. Returns whether the editor had focus when the
// call began, so a click that gives it focus counts from the next frame on.
bool query_editor_widget(const QueryTab& tab, const CompletionVocabulary& vocabulary, std::size_t rows,
                         EditorState& state, Outbox& out, bool focus, bool* escape_taken) {
  const Palette& p = current_palette();
  const float radius = static_cast<float>(p.corner_radius);
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The tab's ID is part of the editor's ID, so each tab has its own focus.
  const ImGuiID id = ImGui::GetID(fmt::format("##query-editor{}", tab.id).c_str());
  if (escape_taken) *escape_taken = false;

  // 1. Focus as the previous frame left it.
  const bool focused = ImGui::GetActiveID() == id;

  // Text box and scroll position are stored per tab and survive switching to another tab and back.
  auto& box_entry = state.boxes[tab.id];
  TextBox& box = box_entry.text;
  // The rewrite is applied after the frame that asked for it, so this frame
  // sees it (or nothing, when the text already had the keyword).
  if (state.plan_rewrite == tab.id) {
    // take() makes the new text an edit of the box that Ctrl+Z can undo, as with a replacement
    // below. sync() only follows the tab's text.
    box.take(tab.query);
  } else {
    box.sync(tab.query);
  }
  // Cleared whichever branch ran, so a rewrite request lasts one frame.
  state.plan_rewrite.reset();

  // 2. Ctrl+F opens the find bar (or keeps it, moving focus to it).
  if (focused && io.KeyCtrl && ImGui::IsKeyPressed(70, false)) {
    if (!state.find) state.find = FindState{};
    state.find->focus_field = true;
  }

  // 3. The find bar, on the matches of the frame's start.
  std::optional<std::string> replaced;
  if (state.find) {
    const auto matches = find_matches(tab.query, state.find->needle, state.find->match_case);
    // Edits can reduce the number of matches, so an index past the end goes back to the first.
    if (state.find->current >= matches.size()) state.find->current = 0;
    // Remembers the outbox's length, so that what the find bar adds can be recognised and taken
    // out again.
    const std::size_t pushed = out.size();
    const bool closed = find_bar(*state.find, state, matches, tab, out);
    // A replacement goes through the box, so it can be undone.
    if (out.size() > pushed) {
      if (const auto* e = std::get_if<msg::Explore>(&out.back())) {
        if (const auto* set = std::get_if<explore_msg::SetQuery>(&e->message)) replaced = set->text;
      }
      // The message is dropped here because the replaced text goes through the box and leaves in
      // the SetQuery at the end. Keeping it would send the query twice.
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
  // The keys are only noted here. They are applied once the candidates have been worked out again,
  // since the list may change in this frame.
  if (focused) {
    if (io.KeyCtrl && ImGui::IsKeyPressed(kKeySpace, false)) want_completion = true;
    // Up, Down and Enter belong to the popup while it is open, which is why edit_keys is later
    // called without them.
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
  // The cursor was stored by an earlier frame, so both its tab and its range are checked against
  // the text shown now.
  if (state.cursor && state.cursor->first == tab.id && state.cursor->second <= tab.query.size()) {
    if (auto pair = matching_bracket(tab.query, state.cursor->second)) {
      const ImU32 mark = scaled(p.accent_text, 0.35f);
      // Brackets are single bytes in UTF-8, so one byte marks the whole character.
      ranges.push_back({pair->first, pair->first + 1, mark});
      ranges.push_back({pair->second, pair->second + 1, mark});
    }
  }
  if (state.find) {
    // Searched a second time because the find bar may just have changed the needle or the case
    // setting.
    const auto matches = find_matches(tab.query, state.find->needle, state.find->match_case);
    for (std::size_t i = 0; i < matches.size(); ++i) {
      // The current match is marked more strongly than the others, at 0.7 against 0.3 of the
      // warning colour.
      ranges.push_back({matches[i].first, matches[i].second,
                        scaled(p.warning, i == state.find->current ? 0.7f : 0.3f)});
    }
  }

  // 8. Metrics.
  ImFont* font = mono_font();
  const float scale = kFontSize / font->FontSize;
  const float advance = font->GetCharAdvance('M') * scale;
  // Has to equal the row height in highlight_layouter, as the mouse, the scroll and the drawing
  // all count in these rows.
  const float row_height = std::max(16.0f, kFontSize);
  const std::size_t shown_rows = std::max<std::size_t>(rows, 1);
  const float gutter = line_number_gutter_width(tab.query);

  // 9. The flash.
  ImU32 fill = p.field;
  ImU32 stroke = focused ? p.accent_text : p.border;
  float stroke_width = 1.0f;
  if (state.flash_started) {
    // t runs from 0 to 1 over the flash. After 0.45 of the 0.9 seconds half is left: the tint is
    // down to 0.09 and the outline is 1.75 points wide.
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

  // 10. The frame, the gutter and the text field, which fills the rest of
  // the row; its text wraps at the field's width.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // However narrow the window is, 40 points remain beside the gutter.
  const float width = std::max(gutter + 40.0f, ImGui::GetContentRegionAvail().x);
  const float text_height = static_cast<float>(shown_rows) * row_height;
  // The three 4s add 12 points. The text starts 6 below the top edge, so 6 are left under it.
  const ImRect frame(origin, ImVec2(origin.x + width, origin.y + text_height + 4.0f + 4.0f + 4.0f));
  ImGui::ItemSize(frame);
  if (!ImGui::ItemAdd(frame, id)) return focused;
  const bool hovered = ImGui::ItemHoverable(frame, id);
  const ImVec2 text_origin(frame.Min.x + gutter + 4.0f, frame.Min.y + 4.0f + 2.0f);
  const ImRect text_rect(text_origin, ImVec2(frame.Max.x - 4.0f, text_origin.y + text_height));
  const float wrap_width = std::max(advance, text_rect.GetWidth());
  // Columns come from the same width and advance as in the layout, so a click or an Up key lands
  // on the rows that are drawn.
  const TextGrid grid{advance, row_height, std::max<std::size_t>(1, static_cast<std::size_t>(wrap_width / advance)),
                      shown_rows};
  // The box needs the grid before any key is handled, because moves by row or page depend on the
  // wrapping.
  box.set_grid(grid);
  auto& scroll_y = box_entry.scroll_y;
  // Turns a mouse position into one within the whole text by removing the origin and adding the
  // scroll.
  auto local = [&](ImVec2 m) { return ImVec2(m.x - text_origin.x, m.y - text_origin.y + scroll_y); };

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
    // The frame of the click sets the cursor. Later frames with the button held extend the
    // selection, once the mouse has moved at least a point.
    box.click(at.x, at.y, grid);
  } else if (active && io.MouseDown[0] && ImGui::IsMouseDragging(0, 1.0f) && !ImGui::IsMouseClicked(0)) {
    const ImVec2 at = local(io.MousePos);
    box.drag(at.x, at.y, grid);
  }

  // Characters typed this frame: only typing (or Ctrl+Space) opens the
  // popup, never a paste, a cut or a text set from elsewhere.
  const bool typing = focused && active && !io.KeyCtrl && (!typed_queue().empty() || !io.InputQueueCharacters.empty());
  // The text's own keys, only while the editor is focused.
  if (focused && active) {
    // Needs focus from before the frame as well as now, so a click elsewhere in this frame keeps
    // the keys out of the text.
    changed |= edit_keys(box, !popup_open);
    typed_queue().clear();
    io.InputQueueCharacters.resize(0);
    // With the popup open, Escape only closes the popup; a second press gives up the focus. The
    // caller is told about the second one, so that it does not act on it again.
    if (!popup_open && ImGui::IsKeyPressed(kKeyEscape, false) && !close_popup) {
      ImGui::ClearActiveID();
      if (escape_taken) *escape_taken = true;
    }
  }

  // A replacement is the box's own edit, so Ctrl+Z takes it back.
  if (replaced) changed |= box.take(*replaced);
  // Unchanged text is copied from the tab. From here on this string, not tab.query, is the text of
  // the frame.
  std::string text = changed ? box.utf8() : tab.query;

  // 11. The cursor as a byte offset, and the edit.
  const bool has_cursor = ImGui::GetActiveID() == id;
  if (has_cursor) {
    // Stored for the next frame, which uses it to find the bracket to mark.
    state.cursor = std::pair{tab.id, box.cursor_byte()};
  } else {
    state.cursor.reset();
  }

  // 12 and 13. Completion.
  std::optional<CompletionPopup> popup = std::move(state.popup);
  // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
  state.popup.reset();
  // A popup belongs to the tab it was opened in and does not follow to another.
  if (popup && popup->tab != tab.id) popup.reset();
  // Running the text closes it: the result is what the user looks at next.
  const bool ran = popup && popup->run_id != tab.run_id;
  if (ran) popup.reset();
  if (has_cursor && (changed || focused)) {
    const auto context = completion_context(text, box.cursor_byte());
    if (!context) {
      popup.reset();
    } else {
      // Ctrl+Space always asks for candidates. Without typing, only a popup that is already open
      // is refreshed. While typing, a word needs two characters, so "M" opens nothing and "MA"
      // may; other kinds of context need no minimum.
      bool compute = want_completion;
      if (!compute) {
        if (!changed || !typing) {
          compute = popup_open && !ran;
        } else {
          compute = context->kind != CompletionKind::Word || utf8_length(context->prefix) >= 2 || popup_open;
        }
      }
      if (!compute) {
        popup.reset();
      } else {
        auto items = completion_items(*context, vocabulary);
        if (items.empty()) {
          popup.reset();
        } else {
          std::size_t selected = 0;
          // The chosen row is kept while the kind of completion stays the same, limited to the new
          // list: row 7 becomes row 3 when only four candidates remain. A new kind starts at the
          // top.
          if (popup && popup_open && popup->context.kind == context->kind) {
            selected = std::min(popup->selected, items.size() - 1);
          }
          popup = CompletionPopup{*context, std::move(items), tab.id, selected, tab.run_id};
        }
      }
    }
  }
  if (close_popup || (!changed && !focused)) popup.reset();
  if (popup) {
    // A popup is only built from a list with entries, so n is not 0 in the remainders below.
    const std::size_t n = popup->items.size();
    if (next) popup->selected = (popup->selected + 1) % n;
    if (prev) popup->selected = (popup->selected + n - 1) % n;
  }

  // The layout of the text as it now stands; the marks were made for the
  // frame's text and are left out after an edit.
  static const std::vector<HighlightRange> kNoRanges;
  // The marks are byte offsets into the text before the edit and would colour the wrong characters
  // after it. They return in the next frame.
  const EditorLayout layout = highlight_layouter(text, wrap_width, changed ? kNoRanges : ranges);
  std::vector<TextRow> text_rows;
  text_rows.reserve(layout.rows.size());
  for (const EditorRow& r : layout.rows) text_rows.push_back(TextRow{r.first_char, r.end_char, r.ends_line});
  const std::size_t cursor_char = box.cursor();
  // The row is looked up among the wrapped rows, so a line that wraps can hold the cursor in any
  // of its rows.
  const std::size_t cursor_row = row_of(text_rows, cursor_char);
  const std::size_t cursor_col = cursor_char - text_rows[cursor_row].start;

  // Keep the cursor's row in view.
  const float cy = static_cast<float>(cursor_row) * row_height;
  const float content_height = static_cast<float>(layout.rows.size()) * row_height;
  // Scrolls only as far as needed to show the whole cursor row. In a view 160 points tall, a
  // cursor row at 192 moves the scroll to 192 + 16 - 160 = 48.
  if (has_cursor) {
    if (cy < scroll_y) scroll_y = cy;
    if (cy + row_height > scroll_y + text_height) scroll_y = cy + row_height - text_height;
  }
  if (hovered && io.MouseWheel != 0.0f) scroll_y -= io.MouseWheel * 3.0f * row_height;
  // The inner maximum keeps the upper limit from falling below 0, which clamp does not allow, when
  // the text is shorter than the view.
  scroll_y = std::clamp(scroll_y, 0.0f, std::max(0.0f, content_height - text_height));

  // Drawing.
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(frame.Min, frame.Max, fill, radius);
  dl->AddRect(frame.Min, frame.Max, stroke, radius, 0, stroke_width);
  // The place where row 0 would be drawn, which lies above the frame once the text is scrolled.
  const ImVec2 text_offset(text_origin.x, text_origin.y - scroll_y);
  dl->PushClipRect(ImVec2(text_origin.x - 2.0f, frame.Min.y + 1.0f), ImVec2(frame.Max.x - 1.0f, frame.Max.y - 1.0f),
                   true);
  const std::string& shown = text;
  // With 16-point rows, a scroll of 40 starts at row 2. Taking one from the size relies on the
  // layout having at least one row, also for empty text.
  const std::size_t first_row = std::min(layout.rows.size() - 1, static_cast<std::size_t>(scroll_y / row_height));
  // Two extra rows cover those that are partly visible at the top and bottom. The end is
  // exclusive.
  const std::size_t last_row = std::min(layout.rows.size(), first_row + shown_rows + 2);
  // Sections are in bytes but cells count characters, so the bytes from the row's start are
  // counted as characters first.
  auto char_x = [&](const EditorRow& row, std::uint64_t byte) {
    const std::size_t chars = utf8_length(std::string_view(shown).substr(row.start_byte, byte - row.start_byte));
    return text_offset.x + static_cast<float>(chars) * advance;
  };
  // The selection under everything else.
  if (has_cursor) {
    const auto [sa, sb] = box.selection();
    for (std::size_t i = first_row; sa != sb && i < last_row; ++i) {
      const EditorRow& row = layout.rows[i];
      const std::size_t a2 = std::max(sa, row.first_char), b2 = std::min(sb, row.end_char);
      // A row with no selected characters is still drawn when its line break is selected;
      // otherwise empty lines would leave holes in a selection.
      if (a2 >= b2 && !(row.ends_line && sa <= row.end_char && sb > row.end_char)) continue;
      const float y = text_offset.y + row.top;
      const float x0 = text_offset.x + static_cast<float>(a2 - row.first_char) * advance;
      // A selected line break shows as one more cell.
      const std::size_t cells = b2 > a2 ? b2 - a2 : 0;
      // For a row holding characters 5 to 8, a selection from 6 to 9 covers two characters and the
      // line break, which makes three cells.
      const float x1 = x0 + static_cast<float>(cells + (row.ends_line && sb > row.end_char ? 1 : 0)) * advance;
      dl->AddRectFilled(ImVec2(x0, y), ImVec2(x1, y + row_height), p.accent_soft);
    }
  }
  if (text.empty()) {
    const std::string hint = fmt::format("e.g. {}", kExample);
    const float pad = (row_height - kFontSize) * 0.5f;
    dl->AddText(font, kFontSize, ImVec2(text_offset.x, text_offset.y + pad), p.text_faint, hint.c_str());
  } else {
    // Each visible row: its pieces' backgrounds, then their text.
    const auto& sections = layout.job.sections;
    const float pad = (row_height - kFontSize) * 0.5f;
    const float expand = layout.job.background_expand;
    // Finds the first section that ends after the given byte. Sections are sorted and do not
    // overlap, so a binary search works and rows above the view cost nothing.
    auto first_section = [&](std::uint64_t byte) {
      return static_cast<std::size_t>(
          std::upper_bound(sections.begin(), sections.end(), byte,
                           [](std::uint64_t b, const HighlightSection& h) { return b < h.end; }) -
          sections.begin());
    };
    // All backgrounds are drawn before any text. They reach past their cells by expand, so in a
    // single pass they could cover glyphs drawn earlier.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = first_row; i < last_row; ++i) {
        const EditorRow& row = layout.rows[i];
        const float y = text_offset.y + row.top;
        for (std::size_t k = first_section(row.start_byte); k < sections.size() && sections[k].start < row.end_byte;
             ++k) {
          const HighlightSection& h = sections[k];
          // A section can run over several rows, for example a long comment, so only its part
          // within this row is drawn.
          const std::uint64_t a2 = std::max(h.start, row.start_byte), b2 = std::min(h.end, row.end_byte);
          if (a2 >= b2) continue;
          const float x = char_x(row, a2);
          if (pass == 0) {
            if (h.background == 0) continue;
            dl->AddRectFilled(ImVec2(x - expand, y - expand), ImVec2(char_x(row, b2) + expand, y + row_height + expand),
                              h.background);
            continue;
          }
          // The vertex count before the text is added tells which vertices belong to this piece.
          const int before = dl->VtxBuffer.Size;
          dl->AddText(font, kFontSize, ImVec2(x, y + pad), h.colour, shown.data() + a2, shown.data() + b2);
          if (h.italic) {
            // No italic face is carried: the glyphs are slanted instead.
            const float base = y + pad + kFontSize;
            for (int v = before; v < dl->VtxBuffer.Size; ++v) {
              // Each vertex moves right by a fifth of its height above the base line: 13 points up
              // moves 2.6, and the base itself stays put.
              dl->VtxBuffer[v].pos.x += (base - dl->VtxBuffer[v].pos.y) * 0.2f;
            }
          }
        }
      }
    }
  }
  // The cursor.
  std::optional<ImRect> cursor_rect;
  if (has_cursor) {
    const float x = static_cast<float>(cursor_col) * advance;
    // Kept relative to the text and without the scroll, because the gutter compares it with row
    // tops and the popup adds text_offset itself.
    cursor_rect = ImRect(ImVec2(x, cy), ImVec2(x, cy + row_height));
    const ImVec2 q(text_offset.x + x, text_offset.y + cy);
    dl->AddLine(ImVec2(q.x, q.y + 1.0f), ImVec2(q.x, q.y + row_height - 1.0f), p.text, 1.0f);
  }
  // The text's clip rectangle has to go first: the gutter lies to its left and would be cut away
  // by it.
  dl->PopClipRect();
  // The line numbers, right-aligned 8 points left of the gutter's edge.
  dl->PushClipRect(ImVec2(frame.Min.x, text_origin.y), ImVec2(frame.Min.x + gutter, text_origin.y + text_height), true);
  line_number_gutter(dl, TextFieldOutput{layout.rows, text_offset, cursor_rect}, focused, frame.Min.x + gutter - 8.0f);
  dl->PopClipRect();

  // 14. The popup under the cursor.
  std::optional<std::size_t> clicked;
  if (popup && has_cursor && cursor_rect) {
    // The popup is placed two points below the cursor's row, in screen coordinates.
    ImGui::SetNextWindowPos(
        ImVec2(text_offset.x + cursor_rect->Min.x, text_offset.y + cursor_rect->Max.y + 2.0f));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, p.surface);
    ImGui::PushStyleColor(ImGuiCol_Border, p.border_strong);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4.0f, 4.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    // A tooltip window that does not take the focus when it appears: the editor stays active, so
    // typing goes on while the list is shown.
    ImGui::Begin("completion", nullptr,
                 ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings);
    clicked = completion_list(*popup);
    ImGui::End();
    // The counts match the three style variables and two colours pushed above.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }

  // 15. Accepting a candidate.
  if (popup && (accept || clicked)) {
    // A clicked row takes precedence over the one chosen with the arrow keys.
    const CompletionItem& item = popup->items[clicked.value_or(popup->selected)];
    // Start is limited to the text and end to at least start, so the substr calls cannot throw and
    // the length cannot wrap below 0.
    const auto start = std::min<std::uint64_t>(popup->context.replace_start, text.size());
    const auto end = std::clamp<std::uint64_t>(popup->context.replace_end, start, text.size());
    std::string next_text = text.substr(0, start) + item.name + text.substr(end);
    // The context counts bytes and the box counts characters, so the offsets are converted before
    // replacing. The same change is made in the string above, and the two have to stay equal.
    const std::size_t from = utf8_length(std::string_view(text).substr(0, start));
    box.replace(from, from + utf8_length(std::string_view(text).substr(start, end - start)), utf32_from(item.name));
    box.set_cursor(from + utf8_length(item.name));
    // A click on a row can move ImGui's active ID to that row, so the editor takes it back and
    // typing can continue.
    ImGui::SetActiveID(id, window);
    text = std::move(next_text);
    changed = true;
    popup.reset();
    // Replaces the position stored earlier in this frame, which was from before the candidate went
    // in.
    state.cursor = std::pair{tab.id, box.cursor_byte()};
  }
  // One message per frame carries the final text, whether it came from typing, a replacement, a
  // completion or several of these.
  if (changed) out.push_back(msg::Explore{explore_msg::SetQuery{text}});

  // 16.
  state.popup = std::move(popup);
  return focused;
}

}  // namespace qdb::app
