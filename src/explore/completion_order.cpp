#include "explore/completion_order.h"

#include <string>

#include "text/unicode.h"

namespace qdb::app {
namespace {

// Candidates come from the server and may hold any bytes; only valid text
// goes through the Unicode mapping.
std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (utf8_valid(text)) {
    append_lowercase_text(text, out);
    return out;
  }
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

bool completion_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  // Byte order: std::string compares as unsigned char.
  return lowered(a) < lowered(b);
}

}  // namespace qdb::app
