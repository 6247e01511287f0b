// The text operations built on find_at: all matches, replace all, split.
#include <fmt/format.h>

#include "text/regex/regex.h"

namespace qdb {
namespace {

// Calls f(slots) for each successive match until f returns false. After an
// empty match the search resumes one character on, and stops after an empty
// match at the very end.
template <class F>
void each_match(const Regex& re, std::string_view text, F&& f) {
  std::size_t pos = 0;
  // The bound includes text.size(), so a match ending at the end of the text is followed by one
  // more search there: `a*` over "baaa" finds its 4-4 that way.
  while (pos <= text.size()) {
    // The whole text goes in with a position, not a substring, so assertions see the character
    // before pos and the slots stay offsets into text.
    auto m = re.find_at(text, pos, false, false, true);
    if (!m) return;
    // Both bounds are read before f runs, because f may move the slots away, as captures does.
    const std::size_t s = *(*m)[0];
    const std::size_t e = *(*m)[1];
    if (!f(*m)) return;
    if (e > s) {
      pos = e;
    } else if (e >= text.size()) {
      return;
    } else {
      char32_t c;
      // Only the length matters here; c is dropped. An empty match before a two-byte character
      // moves pos by 2, and since e is below text.size() the step is at least 1, so the loop ends.
      pos = e + decode_char(text, e, c);
    }
  }
}

// One part of an expanded replacement: literal text, or a group's text.
struct TemplatePart {
  std::string text;
  // When set, text is unused and the part stands for whatever this group matched.
  std::optional<std::uint32_t> group;
};

Result<std::vector<TemplatePart>> parse_template(const Regex& re, std::string_view t) {
  std::vector<TemplatePart> parts;
  // Appends to the last part if it is literal, else opens a new one, so `a\$b` becomes the single
  // part "a$b".
  const auto literal = [&]() -> std::string& {
    if (parts.empty() || parts.back().group) parts.push_back({});
    return parts.back().text;
  };
  std::size_t k = 0;
  while (k < t.size()) {
    const char ch = t[k];
    if (ch == '\\') {
      if (k + 1 >= t.size()) return Unexpected(EngineError::query("replacement ends with a backslash"));
      char32_t c;
      const std::size_t n = decode_char(t, k + 1, c);
      literal().append(t.substr(k + 1, n));
      k += 1 + n;
    } else if (ch == '$') {
      if (k + 1 < t.size() && t[k + 1] == '{') {
        const std::size_t close = t.find('}', k + 2);
        const std::string_view name =
            close == std::string_view::npos ? t.substr(k + 2) : t.substr(k + 2, close - (k + 2));
        const auto it = re.group_names().find(std::string(name));
        if (it == re.group_names().end()) return Unexpected(query_error("no group named `{}` in the pattern", name));
        parts.push_back({{}, it->second});
        k = close == std::string_view::npos ? t.size() : close + 1;
      } else if (k + 1 < t.size() && t[k + 1] >= '0' && t[k + 1] <= '9') {
        // The first digit is taken unconditionally, later ones only while the number stays a valid
        // group. With group_count 3, `$12` is group 1 followed by the literal "2"; with 13 it is
        // group 12. The bound also keeps the product far from overflowing.
        std::uint64_t number = static_cast<std::uint64_t>(t[k + 1] - '0');
        k += 2;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9' &&
               number * 10 + static_cast<std::uint64_t>(t[k] - '0') < re.group_count()) {
          number = number * 10 + static_cast<std::uint64_t>(t[k] - '0');
          ++k;
        }
        // Reached only by a first digit that is too large: `$57` with group_count 3 reports group
        // 5.
        if (number >= re.group_count()) return Unexpected(query_error("no group {} in the pattern", number));
        parts.push_back({{}, static_cast<std::uint32_t>(number)});
      } else {
        return Unexpected(EngineError::query("`$` in a replacement must be followed by a group"));
      }
    } else {
      literal() += ch;
      ++k;
    }
  }
  return parts;
}

}  // namespace

std::vector<Slots> Regex::captures(std::string_view text) const {
  std::vector<Slots> out;
  each_match(*this, text, [&](Slots& m) {
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

Result<std::string> Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  QDB_TRY(replace_into(text, replacement, SIZE_MAX, out));
  return out;
}

Result<std::optional<std::string>> Regex::replace_all_within(std::string_view text, std::string_view replacement,
                                                             std::size_t room) const {
  std::string out;
  // Running out of room is a success holding an empty optional, distinct from a faulty
  // replacement's error.
  if (!QDB_TRY(replace_into(text, replacement, room, out))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Result<bool> Regex::replace_into(std::string_view text, std::string_view replacement, std::size_t room,
                                 std::string& out) const {
  bool past = false;
  // End of the last match handled; text before it is already represented in out.
  std::size_t copied = 0;
  // The replacement is read at the first match: a text without matches comes
  // back unchanged whatever the replacement holds.
  std::optional<Result<std::vector<TemplatePart>>> parts;
  each_match(*this, text, [&](const Slots& m) {
    if (!parts) {
      parts = parse_template(*this, replacement);
      // Stopping leaves the error in parts, which is examined once each_match returns.
      if (!*parts) return false;
    }
    const std::size_t s = *m[0];
    out.append(text.substr(copied, s - copied));
    for (const auto& part : **parts) {
      if (!part.group) {
        out += part.text;
        continue;
      }
      const auto& b = m[2 * *part.group];
      const auto& e = m[2 * *part.group + 1];
      // A group that took no part in the match, like the one in `(a)|b` matching "b", adds
      // nothing.
      if (b && e) out.append(text.substr(*b, *e - *b));
    }
    copied = *m[1];
    // Tested once a match: what one expansion adds is bounded by the
    // replacement times the text, so the overshoot is small.
    past = out.size() > room;
    return !past;
  });
  if (parts && !*parts) return Unexpected(std::move(parts->error()));
  // The tail is measured before it is copied: with room 10 and 7 bytes built, 3 more fit and 4
  // fail. The min keeps the unsigned subtraction from wrapping.
  if (past || text.size() - copied > room - std::min(room, out.size())) return false;
  out.append(text.substr(copied));
  return true;
}

// The pieces are views into text, which must outlive them.
std::vector<std::string_view> Regex::split(std::string_view text, std::int64_t limit) const {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  each_match(*this, text, [&](const Slots& m) {
    // Leaves space for the final piece: limit 3 stops after two, and limit 1 returns the whole
    // text.
    if (limit > 0 && pieces.size() >= static_cast<std::uint64_t>(limit) - 1) return false;
    const std::size_t s = *m[0];
    const std::size_t e = *m[1];
    // Passing over these avoids empty pieces at the edges: `x*` over "ab" matches at 0, 1 and 2
    // but gives "a" and "b".
    if (s == e && (s == 0 || s == text.size())) return true;
    pieces.push_back(text.substr(piece_start, s - piece_start));
    piece_start = e;
    return true;
  });
  pieces.push_back(text.substr(piece_start));
  // Only trailing pieces go: `,` over ",a,," keeps the leading empty piece and "a".
  if (limit == 0) {
    while (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  }
  return pieces;
}

}  // namespace qdb
