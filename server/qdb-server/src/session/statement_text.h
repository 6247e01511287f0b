// statement_text.h: what the recognisers of the statements the server
// answers itself share: words split at Unicode White_Space, ASCII
// case-insensitive keyword tests, and the statement's normalised prefix,
// built once per RUN so no recogniser copies or lower-cases the whole text
// (a statement may be megabytes long). Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qdb::session {

// A value, or the message a statement the server answers itself fails with.
template <class T>
using Parsed = std::expected<T, std::string>;

// QDB_TRY for Parsed values: returns the message on failure.
#define QDB_PARSED(e)                                           \
  ({                                                            \
    auto p_ = (e);                                              \
    if (!p_) return std::unexpected(std::move(p_.error()));     \
    *std::move(p_);                                             \
  })

// True when both texts are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);
// True when text begins with prefix ignoring ASCII case; prefix is lower case.
bool istarts_with(std::string_view text, std::string_view lower_prefix);

// The word starting at or after `pos` (White_Space skipped), advancing `pos`
// past it; empty when only white space is left. The text is valid UTF-8.
std::string_view next_word(std::string_view text, std::size_t& pos);

// Every leading and trailing single or double quote removed.
std::string_view trim_quotes(std::string_view text);

// One key: value entry of an OPTIONS map.
struct OptionEntry {
  std::string_view key;    // trimmed, case kept
  std::string_view value;  // trimmed, then quotes around removed
};
// The entries of an OPTIONS map text "{key: value, ...}": split at every
// comma (no quoting: a value holds none), empty entries skipped, in order.
// `map_message` when the text is no map; "expected key: value in OPTIONS,
// got '{}'" for an entry without a colon.
Parsed<std::vector<OptionEntry>> option_entries(std::string_view text, std::string_view map_message);

// The text trimmed of White_Space, every trailing ";" removed, trimmed again.
std::string_view trim_statement(std::string_view text);

// The first bytes of the trimmed statement (trailing semicolons removed),
// ASCII lower-cased; long enough for every prefix the recognisers test.
class StatementPrefix {
 public:
  static constexpr std::size_t kBytes = 48;
  explicit StatementPrefix(std::string_view query);
  // Whether the normalised statement begins with the lower-case prefix.
  bool starts_with(std::string_view lower_prefix) const { return view().starts_with(lower_prefix); }
  std::string_view view() const { return {bytes_.data(), size_}; }
  // The trimmed statement itself, case kept.
  std::string_view statement() const { return statement_; }

 private:
  std::array<char, kBytes> bytes_{};
  std::size_t size_ = 0;
  std::string_view statement_;
};

}  // namespace qdb::session
