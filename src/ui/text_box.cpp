/*
 * Edits a text as 32-bit characters by lending it to imstb_textedit for the length of one call,
 * while vertical moves and pointer hits are worked out here. Keys, typed characters and pastes go
 * through a temporary StbString, which the library reads and changes through the macros below;
 * cursor, selection and undo records stay in the box's Stb between calls. wrap_row decides where a
 * row ends, and the library's layout callback and wrap_rows both build on it. Text enters and
 * leaves as UTF-8, while positions count characters.
 */
#include "ui/text_box.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "text/unicode.h"

namespace qdb::app {

namespace {

// What imstb_textedit edits: the box's characters and its grid.
struct StbString {
  // Borrowed, not owned. A StbString is made for one library call and not kept, so moving a box
  // leaves no pointer to its old text_.
  std::u32string* text;
  TextGrid grid;
};

}  // namespace

namespace stb_box {

// The macros must stand before the include, which compiles the library's code against them. The
// namespace keeps that code apart from the copy ImGui builds for its own character type. The
// header includes string.h, so <cstring> comes first, outside the namespace.
#define STB_TEXTEDIT_CHARTYPE char32_t
#define STB_TEXTEDIT_STRING ::qdb::app::StbString
// Both buffers are arrays inside the state, so each box carries them: 8000 characters of 4 bytes
// take 32000 bytes. An edit that has to save more characters than that empties the undo history.
#define STB_TEXTEDIT_UNDOSTATECOUNT 200
#define STB_TEXTEDIT_UNDOCHARCOUNT 8000
#define STB_TEXTEDIT_KEYTYPE int
#define STB_TEXTEDIT_STRINGLEN(s) (static_cast<int>((s)->text->size()))
#define STB_TEXTEDIT_LAYOUTROW(r, s, n) layout_row((r), (s), (n))
#define STB_TEXTEDIT_GETWIDTH(s, n, i) ((s)->grid.advance)
// Codes from 0x200000 up are commands and give -1, not text. Unicode ends at 0x10FFFF, so no
// character can be taken for a command.
#define STB_TEXTEDIT_KEYTOTEXT(k) ((k) >= 0x200000 ? -1 : (k))
#define STB_TEXTEDIT_GETCHAR(s, i) ((*(s)->text)[static_cast<std::size_t>(i)])
#define STB_TEXTEDIT_NEWLINE U'\n'
#define STB_TEXTEDIT_IS_SPACE(c) ((c) == U' ' || (c) == U'\t' || (c) == U'\n' || (c) == U'\r')
#define STB_TEXTEDIT_DELETECHARS(s, i, n) \
  ((s)->text->erase(static_cast<std::size_t>(i), static_cast<std::size_t>(n)))
// The library tests this for success, but string::insert returns the string, so the comma operator
// yields true.
#define STB_TEXTEDIT_INSERTCHARS(s, i, c, n) \
  ((s)->text->insert(static_cast<std::size_t>(i), (c), static_cast<std::size_t>(n)), true)
#define STB_TEXTEDIT_K_SHIFT kTextKeyShift
#define STB_TEXTEDIT_K_LEFT kTextKeyLeft
#define STB_TEXTEDIT_K_RIGHT kTextKeyRight
#define STB_TEXTEDIT_K_UP kTextKeyUp
#define STB_TEXTEDIT_K_DOWN kTextKeyDown
#define STB_TEXTEDIT_K_PGUP kTextKeyPageUp
#define STB_TEXTEDIT_K_PGDOWN kTextKeyPageDown
#define STB_TEXTEDIT_K_LINESTART kTextKeyLineStart
#define STB_TEXTEDIT_K_LINEEND kTextKeyLineEnd
#define STB_TEXTEDIT_K_TEXTSTART kTextKeyTextStart
#define STB_TEXTEDIT_K_TEXTEND kTextKeyTextEnd
#define STB_TEXTEDIT_K_DELETE kTextKeyDelete
#define STB_TEXTEDIT_K_BACKSPACE kTextKeyBackspace
#define STB_TEXTEDIT_K_UNDO kTextKeyUndo
#define STB_TEXTEDIT_K_REDO kTextKeyRedo
#define STB_TEXTEDIT_K_WORDLEFT kTextKeyWordLeft
#define STB_TEXTEDIT_K_WORDRIGHT kTextKeyWordRight
#define STB_TEXTEDIT_IMPLEMENTATION

// One laid-out row from n, with its line break when it ends the line. A
// template, so the row type may be declared by the header below.
template <class Row>
void layout_row(Row* r, StbString* s, int n) {
  const std::u32string& t = *s->text;
  const TextRow row = wrap_row(t, static_cast<std::size_t>(n), s->grid.wrap);
  const bool has_break = row.ends_line && row.end < t.size();
  r->x0 = 0.0f;
  r->x1 = s->grid.advance * static_cast<float>(row.end - row.start);
  r->baseline_y_delta = s->grid.row;
  r->ymin = 0.0f;
  r->ymax = s->grid.row;
  // The line break counts as part of its row, so the next row starts after it: in "ab\ncd" the row
  // from 0 is [0, 2) with a count of 3, and the row from 3 is [3, 5) with a count of 2, as no
  // break follows.
  r->num_chars = static_cast<int>(row.end - row.start + (has_break ? 1 : 0));
}

#ifndef IM_ASSERT
#define IM_ASSERT(x) assert(x)
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wfloat-conversion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#include <imstb_textedit.h>
#pragma GCC diagnostic pop

}  // namespace stb_box

struct TextBox::Stb {
  stb_box::STB_TexteditState state;
};

TextBox::TextBox(bool single_line) : stb_(std::make_unique<Stb>()), single_line_(single_line) {
  stb_box::stb_textedit_initialize_state(&stb_->state, single_line ? 1 : 0);
}
// Defined here, where Stb is complete, because unique_ptr needs the full type to delete it. After
// a move the source's stb_ is null: it can be destroyed or assigned to, but not edited or asked
// for its cursor.
TextBox::~TextBox() = default;
TextBox::TextBox(TextBox&&) noexcept = default;
TextBox& TextBox::operator=(TextBox&&) noexcept = default;

bool TextBox::sync(std::string_view utf8_text) {
  // Decoded characters are compared, so a text with invalid bytes, once taken, is equal on later
  // calls and does not reset the history each time.
  std::u32string next = utf32_from(utf8_text);
  if (next == text_) return false;
  // An edit made elsewhere: the old undo history no longer fits the text.
  text_ = std::move(next);
  auto& s = stb_->state;
  // Read before the reset, which would lose it. A cursor at 10 in a text that shrinks to 4
  // characters becomes 4.
  const int cursor = std::min(s.cursor, static_cast<int>(text_.size()));
  stb_box::stb_textedit_initialize_state(&s, single_line_ ? 1 : 0);
  s.cursor = s.select_start = s.select_end = cursor;
  return true;
}

bool TextBox::take(std::string_view utf8_text) {
  const std::u32string now = utf32_from(utf8_text);
  if (now == text_) return false;
  // Skipping the common start and end leaves the one span that differs: from "abcd" to "abXYd"
  // head is 2 and tail 1, so [2, 3) is replaced by "XY".
  std::size_t head = 0;
  while (head < now.size() && head < text_.size() && now[head] == text_[head]) ++head;
  std::size_t tail = 0;
  // The bounds keep the end from overlapping the start already matched: from "aa" to "aaa" head is
  // 2, tail stays 0 and one character is inserted.
  while (tail < now.size() - head && tail < text_.size() - head &&
         now[now.size() - 1 - tail] == text_[text_.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t was_end = text_.size() - tail;
  const std::size_t at = cursor();
  const std::u32string_view mid = std::u32string_view(now).substr(head, now.size() - head - tail);
  replace(head, was_end, mid);
  // replace() leaves the cursor after the new span, right for one inside it.
  if (at <= head) {
    set_cursor(at);
  } else if (at >= was_end) {
    // Shifts by the change in length: when [2, 3) becomes two characters, a cursor at 4 goes to 4
    // - 3 + 2 + 2 = 5.
    set_cursor(at - was_end + head + mid.size());
  }
  return true;
}

std::string TextBox::utf8() const { return utf8_from(text_); }

bool TextBox::key(int k) {
  const int base = k & ~kTextKeyShift;
  if (base == kTextKeyUp || base == kTextKeyDown || base == kTextKeyPageUp || base == kTextKeyPageDown) {
    if (single_line_) return false;
    // imstb_textedit stops moving down at a row without a line break, so
    // continuation rows are walked here.
    const long page = static_cast<long>(std::max<std::size_t>(grid_.page, 1));
    const long delta = base == kTextKeyUp ? -1 : base == kTextKeyDown ? 1 : base == kTextKeyPageUp ? -page : page;
    move_rows(delta, (k & kTextKeyShift) != 0);
    return false;
  }
  // The library does not report a change, so a copy is compared. The length alone would miss an
  // undo that puts back as many characters as it removes.
  const std::u32string before = text_;
  StbString s{&text_, grid_};
  stb_box::stb_textedit_key(&s, &stb_->state, k);
  return text_ != before;
}

bool TextBox::type(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c == U'\r') c = U'\n';
  if (single_line_ && c == U'\n') return false;
  if (c < 0x20 && c != U'\n' && c != U'\t') return false;
  if (c == 0x7F) return false;
  const std::size_t before = text_.size();
  const auto sel = selection();
  StbString s{&text_, grid_};
  stb_box::stb_textedit_key(&s, &stb_->state, static_cast<int>(c));
  // Typing over one selected character leaves the length as it was, so a selection also counts as
  // a change. It is read before the call, which collapses it.
  return text_.size() != before || sel.first != sel.second;
}

bool TextBox::paste(std::u32string_view text) {
  std::u32string clean;
  clean.reserve(text.size());
  for (char32_t c : text) {
    // Dropping CR turns CR LF into one LF, which a single-line box then takes as one space.
    if (c == U'\r') continue;
    if (single_line_ && c == U'\n') c = U' ';
    clean.push_back(c);
  }
  // With nothing to insert, the selection is kept rather than deleted.
  if (clean.empty()) return false;
  StbString s{&text_, grid_};
  return stb_box::stb_textedit_paste(&s, &stb_->state, clean.data(), static_cast<int>(clean.size())) != 0;
}

std::string TextBox::cut() {
  std::string out = selected();
  if (out.empty()) return out;
  StbString s{&text_, grid_};
  stb_box::stb_textedit_cut(&s, &stb_->state);
  return out;
}

std::string TextBox::selected() const {
  const auto [a, b] = selection();
  return utf8_from(std::u32string_view(text_).substr(a, b - a));
}

void TextBox::select_all() {
  stb_->state.select_start = 0;
  stb_->state.select_end = stb_->state.cursor = static_cast<int>(text_.size());
}

bool TextBox::replace(std::size_t from, std::size_t to, std::u32string_view with) {
  // Positions out of range are pulled in, not refused. from is limited first, since clamp needs
  // its lower bound not above the upper; a to before from makes this an insertion at from.
  from = std::min(from, text_.size());
  to = std::clamp(to, from, text_.size());
  if (from == to && with.empty()) return false;
  auto& st = stb_->state;
  // One undo record for the whole replacement.
  StbString s{&text_, grid_};
  // Must run before text_ changes, because it saves the old characters by reading them from the
  // string.
  stb_box::stb_text_makeundo_replace(&s, &st, static_cast<int>(from), static_cast<int>(to - from),
                                     static_cast<int>(with.size()));
  text_.replace(from, to - from, with);
  st.cursor = st.select_start = st.select_end = static_cast<int>(from + with.size());
  st.has_preferred_x = 0;
  return true;
}

void TextBox::click(float x, float y, TextGrid grid) {
  grid_ = grid;
  auto& st = stb_->state;
  const int at = static_cast<int>(locate(x, y));
  st.cursor = st.select_start = st.select_end = at;
  st.has_preferred_x = 0;
}

void TextBox::drag(float x, float y, TextGrid grid) {
  grid_ = grid;
  auto& st = stb_->state;
  // The first move of a drag anchors the selection at the cursor, where click() put it; later
  // moves shift only the other end.
  if (st.select_start == st.select_end) st.select_start = st.cursor;
  st.cursor = st.select_end = static_cast<int>(locate(x, y));
}

std::size_t TextBox::locate(float x, float y) const {
  // The nearest gap between characters on the row under the point; a
  // continuation row ends one short of its end, which is the next row's
  // start.
  const std::vector<TextRow> rows = wrap_rows(text_, single_line_ ? 0 : grid_.wrap);
  const float row_height = grid_.row > 0.0f ? grid_.row : 1.0f;
  const float advance = grid_.advance > 0.0f ? grid_.advance : 1.0f;
  std::size_t r = 0;
  if (!single_line_ && y > 0.0f) r = std::min(rows.size() - 1, static_cast<std::size_t>(y / row_height));
  if (!single_line_ && y < 0.0f) return 0;
  const TextRow& row = rows[r];
  const std::size_t room = row.end - row.start - (!row.ends_line && row.end > row.start ? 1 : 0);
  // Adding a half rounds to the nearest gap: with an advance of 8, x = 11 gives 1.875 and column
  // 1, x = 13 gives 2.125 and column 2.
  const auto column = static_cast<std::size_t>(std::max(0.0f, x / advance + 0.5f));
  return row.start + std::min(column, room);
}

std::size_t TextBox::cursor() const {
  return std::min(static_cast<std::size_t>(std::max(0, stb_->state.cursor)), text_.size());
}

std::pair<std::size_t, std::size_t> TextBox::selection() const {
  auto a = static_cast<std::size_t>(std::max(0, stb_->state.select_start));
  auto b = static_cast<std::size_t>(std::max(0, stb_->state.select_end));
  a = std::min(a, text_.size());
  b = std::min(b, text_.size());
  return a < b ? std::pair{a, b} : std::pair{b, a};
}

void TextBox::set_cursor(std::size_t chars) {
  const int c = static_cast<int>(std::min(chars, text_.size()));
  stb_->state.cursor = stb_->state.select_start = stb_->state.select_end = c;
  stb_->state.has_preferred_x = 0;
}

std::uint64_t TextBox::cursor_byte() const { return byte_offset(text_, cursor()); }

std::pair<std::size_t, std::size_t> TextBox::row_column(std::size_t index) const {
  index = std::min(index, text_.size());
  const std::vector<TextRow> rows = wrap_rows(text_, grid_.wrap);
  const std::size_t r = row_of(rows, index);
  return {r, index - rows[r].start};
}

void TextBox::move_rows(long delta, bool extend) {
  auto& st = stb_->state;
  const std::vector<TextRow> rows = wrap_rows(text_, grid_.wrap);
  const std::size_t from = cursor();
  const std::size_t r = row_of(rows, from);
  const float advance = grid_.advance > 0.0f ? grid_.advance : 1.0f;
  // Kept through a run of vertical moves, so a short row does not lose the column: from column 20
  // over a row of 5 characters to a long row, the cursor is at 20 again.
  if (!st.has_preferred_x) {
    st.preferred_x = static_cast<float>(from - rows[r].start) * advance;
    st.has_preferred_x = 1;
  }
  const long last = static_cast<long>(rows.size()) - 1;
  const long target = std::clamp(static_cast<long>(r) + delta, 0L, last);
  std::size_t to = from;
  // They are equal only when the clamp stopped the move at the first or last row. Page Down near
  // the end first lands on the last row at the kept column, and the next one goes to the end of
  // the text.
  if (target != static_cast<long>(r)) {
    const TextRow& row = rows[static_cast<std::size_t>(target)];
    const auto column = static_cast<std::size_t>(std::max(0.0f, st.preferred_x / advance + 0.5f));
    // A continuation row's end is the next row's start: stop one short.
    const std::size_t room = row.end - row.start - (!row.ends_line && row.end > row.start ? 1 : 0);
    to = row.start + std::min(column, room);
  } else if (delta < 0) {
    to = 0;  // Up on the first row goes to the start
  } else {
    to = text_.size();
  }
  if (extend) {
    // An empty selection starts where the cursor stood; an existing one keeps its anchor.
    if (st.select_start == st.select_end) st.select_start = static_cast<int>(from);
    st.select_end = static_cast<int>(to);
  } else {
    st.select_start = st.select_end = static_cast<int>(to);
  }
  st.cursor = static_cast<int>(to);
}

TextRow wrap_row(std::u32string_view text, std::size_t start, std::size_t wrap) {
  start = std::min(start, text.size());
  std::size_t end = start;
  while (end < text.size() && text[end] != U'\n') ++end;
  if (wrap == 0 || end - start <= wrap) return TextRow{start, end, true};
  // After the last blank that fits (a blank right at the edge may hang
  // over it), else at the row's width.
  std::size_t blank = 0;
  // Starting one past start lets 0 mean that no blank was found. With wrap 5, "abcd efgh" has its
  // blank at 4 and gives [0, 5); "abcde fgh" has it at 5 and gives [0, 6), the blank hanging over.
  for (std::size_t i = start + 1; i <= start + wrap; ++i) {
    if (text[i] == U' ' || text[i] == U'\t') blank = i;
  }
  if (blank != 0) return TextRow{start, blank + 1, false};
  return TextRow{start, start + wrap, false};
}

std::vector<TextRow> wrap_rows(std::u32string_view text, std::size_t wrap) {
  std::vector<TextRow> rows;
  std::size_t start = 0;
  for (;;) {
    const TextRow row = wrap_row(text, start, wrap);
    rows.push_back(row);
    if (row.end >= text.size()) break;
    // The line break belongs to no row and is skipped. The loop ends because a wrapped row holds
    // at least one character.
    start = row.ends_line ? row.end + 1 : row.end;
    if (start == text.size()) {
      // A final line break opens one more, empty row.
      rows.push_back(TextRow{start, start, true});
      break;
    }
  }
  return rows;
}

std::size_t row_of(const std::vector<TextRow>& rows, std::size_t index) {
  // Finds the last row starting at or before index, which needs the rows sorted by start, as
  // wrap_rows gives them. With starts 0, 5 and 9, index 5 and index 8 are both in row 1.
  const auto it = std::upper_bound(rows.begin(), rows.end(), index,
                                   [](std::size_t i, const TextRow& r) { return i < r.start; });
  return it == rows.begin() ? 0 : static_cast<std::size_t>(it - rows.begin()) - 1;
}

std::u32string utf32_from(std::string_view utf8_text) {
  std::u32string out;
  out.reserve(utf8_text.size());
  if (utf8_valid(utf8_text)) {
    std::size_t pos = 0;
    while (pos < utf8_text.size()) out.push_back(decode_utf8(utf8_text, pos));
    return out;
  }
  // Bytes that do not read as UTF-8 each become U+FFFD.
  std::size_t pos = 0;
  while (pos < utf8_text.size()) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(utf8_text[pos]);
    if (b >= 0xF0) n = 4;
    else if (b >= 0xE0) n = 3;
    else if (b >= 0xC0) n = 2;
    // The lead byte only suggests a length, so the slice is checked before it is decoded. After a
    // bad byte reading resumes at the very next one, so valid text behind it survives.
    if (pos + n <= utf8_text.size() && utf8_valid(utf8_text.substr(pos, n))) {
      std::size_t p = pos;
      out.push_back(decode_utf8(utf8_text, p));
      pos = p;
    } else {
      out.push_back(0xFFFD);
      ++pos;
    }
  }
  return out;
}

std::string utf8_from(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(c, out);
  return out;
}

std::uint64_t byte_offset(std::u32string_view chars, std::size_t index) {
  index = std::min(index, chars.size());
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const char32_t c = chars[i];
    // The number of bytes UTF-8 needs for the character: for the text a, U+20AC, U+1F600, index 2
    // gives 1 + 3 = 4.
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

}  // namespace qdb::app
