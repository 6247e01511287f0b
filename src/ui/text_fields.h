// text_fields.h: single- and multi-line text fields for forms, over the
// workspace's TextBox so that characters beyond U+FFFF survive typing,
// pasting and editing (Dear ImGui 1.86's InputText keeps 16-bit
// characters). Each field keeps its cursor and undo history by its ImGui id
// between frames; the text itself stays the caller's. GUI thread only,
// inside a window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qdb::app {

struct FieldResult {
  bool changed = false;      // `text` holds the edited text
  bool enter_ended = false;  // Enter took the focus out (single-line fields)
  bool active = false;       // the field has the keyboard focus after this frame
};

// A one-line field `width` wide (the available width when not positive),
// showing `hint` while empty.
FieldResult line_text_field(std::string_view id, std::string& text, std::string_view hint, float width);
// A multi-line monospace field `rows` rows tall across the available width;
// Tab types a tab. Read only: the text can be selected and copied only.
FieldResult area_text_field(std::string_view id, std::string& text, std::size_t rows, std::string_view hint,
                            bool read_only = false);

// The number of Unicode scalar values of a UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace qdb::app
