// text_box.h: the editing core of the application's own text fields. Dear
// ImGui 1.86 keeps characters in 16 bits, so the query, parameters and find
// texts are edited here instead: the text as 32-bit characters, the cursor,
// selection and undo history of imstb_textedit, laid out in a monospace grid
// (every character one advance wide). A line longer than the grid's row
// wraps onto continuation rows, after its last blank that fits, or at the
// row's width when it has none. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdb::app {

// Key codes for TextBox::key; or-ing kTextKeyShift extends the selection.
enum TextKey : int {
  kTextKeyLeft = 0x200000,
  kTextKeyRight,
  kTextKeyUp,
  kTextKeyDown,
  kTextKeyLineStart,
  kTextKeyLineEnd,
  kTextKeyTextStart,
  kTextKeyTextEnd,
  kTextKeyDelete,
  kTextKeyBackspace,
  kTextKeyUndo,
  kTextKeyRedo,
  kTextKeyWordLeft,
  kTextKeyWordRight,
  kTextKeyPageUp,
  kTextKeyPageDown,
};
inline constexpr int kTextKeyShift = 0x400000;

struct TextGrid {
  float advance = 7.8f;   // width of one character
  float row = 16.0f;      // height of one row
  std::size_t wrap = 0;   // characters a row holds; 0 never wraps
  std::size_t page = 10;  // rows Page Up and Page Down move
};

// One laid-out row: characters [start, end). A row that ends its line is
// followed by the line break (or the end of the text); a continuation row
// is followed directly by the next row's first character.
struct TextRow {
  std::size_t start = 0;
  std::size_t end = 0;
  bool ends_line = true;
};
// The row that starts at character `start`.
TextRow wrap_row(std::u32string_view text, std::size_t start, std::size_t wrap);
// Every row of the text, at least one; a final line break opens an empty row.
std::vector<TextRow> wrap_rows(std::u32string_view text, std::size_t wrap);
// The index of the row that shows character `index` (a character at a
// continuation boundary stands at the start of the later row).
std::size_t row_of(const std::vector<TextRow>& rows, std::size_t index);

class TextBox {
 public:
  explicit TextBox(bool single_line = false);
  ~TextBox();
  TextBox(TextBox&&) noexcept;
  TextBox& operator=(TextBox&&) noexcept;

  // Takes the text when it differs from the box's own (an edit made
  // elsewhere); the cursor is kept where it still fits. True when it changed.
  bool sync(std::string_view utf8);
  // Takes the text as one undoable edit of the span that differs: the
  // history stays, and a cursor after the span moves with it. True when it
  // changed.
  bool take(std::string_view utf8);
  const std::u32string& chars() const { return text_; }
  std::string utf8() const;

  // Each returns true when the text changed.
  bool key(int key);
  bool type(char32_t c);
  bool paste(std::u32string_view text);
  // Removes the selection and returns it as UTF-8 (empty without one).
  std::string cut();
  std::string selected() const;
  void select_all();
  // Replaces characters [from, to) as one undoable edit, the cursor after it.
  bool replace(std::size_t from, std::size_t to, std::u32string_view with);

  // The grid the box is laid out in: it decides the rows Up and Down move
  // through and where a click lands.
  void set_grid(TextGrid grid) { grid_ = grid; }
  const TextGrid& grid() const { return grid_; }

  // Pointer at (x, y) relative to the text's origin.
  void click(float x, float y, TextGrid grid);
  void drag(float x, float y, TextGrid grid);

  std::size_t cursor() const;  // in characters
  std::pair<std::size_t, std::size_t> selection() const;  // ordered, empty when equal
  void set_cursor(std::size_t chars);
  // The cursor as a byte offset into utf8().
  std::uint64_t cursor_byte() const;
  // (row, column) of a character index in the grid.
  std::pair<std::size_t, std::size_t> row_column(std::size_t index) const;

 private:
  // Up, Down, Page Up and Page Down over the laid-out rows, keeping the
  // column the vertical moves started from.
  void move_rows(long delta, bool extend);
  // The character gap nearest to (x, y) in the grid.
  std::size_t locate(float x, float y) const;

  struct Stb;
  std::u32string text_;
  std::unique_ptr<Stb> stb_;
  bool single_line_ = false;
  TextGrid grid_;
};

// UTF-8 and back; invalid bytes become U+FFFD.
std::u32string utf32_from(std::string_view utf8);
std::string utf8_from(std::u32string_view chars);
// The byte offset of a character index (past the end gives the length).
std::uint64_t byte_offset(std::u32string_view chars, std::size_t index);

}  // namespace qdb::app
