/*
 * Reads query parameters written as text into Bolt values, runs the :param and :params commands on
 * them, and lists the parameters a query still lacks. ParamParser does the reading in one forward
 * pass; parse_param_value gives it a single value, and parse_params_text also demands that the
 * value is a map. Commands go through parse_param_script, which splits and checks the lines, and
 * then apply_param_commands, which edits the map and writes it back as text. Failures travel as
 * messages in std::expected, and the first one ends the work.
 */
#include "explore/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "explore/cypher.h"
#include "explore/value_json.h"
#include "text/unicode.h"
#include "util/ascii.h"

namespace qdb::app {

namespace {

using qdb::bolt::BoltEntry;
using qdb::bolt::BoltValue;

// Deeper nesting than this is refused here, with its line, rather than by
// the server: the value travels inside the RUN message's parameter map, and
// PackStream admits 64 levels in all. It also bounds the recursion of a
// pasted text, which the panel reads every frame.
constexpr int kMaxDepth = 60;

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Every byte from 0x80 up counts as part of a word, so names in any script are taken whole without
// decoding.
bool word_byte(unsigned char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c >= 0x80; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes a full code point, so a decoded non-ASCII character gives -1 and is never cut down to a
// byte that looks like a digit.
int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The float reading: an optional sign, digits with an optional fraction
// (".5" and "5." too) and exponent, or inf, infinity and nan in any case.
// Too large a value is infinity, too small one zero.
std::optional<double> read_float(std::string_view s) {
  // The sign is taken off first because std::from_chars does not accept a leading "+"; it is put
  // back on the result at the end.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string word = ascii_lower(s);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point, so "." and a bare sign are refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  // Kept for the out-of-range case below, which weighs the mantissa and the exponent separately.
  const std::size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0.0;
  // The checks above have already settled the form of s, so what remains to go wrong here is
  // mainly the range.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Large or small: a non-zero mantissa whose magnitude (digits before the
    // point, not counting leading zeros, plus the exponent) is positive.
    std::string_view mantissa = s.substr(0, mantissa_end);
    // std::from_chars reports too large and too small alike, so the size is estimated here.
    // "1e400" has magnitude 1 and exponent 400, and 401 is above zero: infinity. "0.001e-400" has
    // no digits before the point and two zeros after it, and -2 - 400 is below zero: 0.
    long long magnitude = 0;
    bool seen = false;
    long long leading_fraction_zeros = 0;
    bool in_fraction = false;
    for (char c : mantissa) {
      if (c == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen && c == '0') {
        if (in_fraction) ++leading_fraction_zeros;
        continue;
      }
      seen = true;
      if (!in_fraction) ++magnitude;
    }
    if (!seen) {
      value = 0.0;
    } else {
      if (magnitude == 0) magnitude = -leading_fraction_zeros;
      long long exponent = 0;
      if (mantissa_end < s.size()) {
        std::string_view e = s.substr(mantissa_end + 1);
        const bool e_negative = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
        // The exponent is capped at each digit, so a very long one cannot overflow; the sign of
        // the sum is all that matters.
        for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (e_negative) exponent = -exponent;
      }
      value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A recursive descent parser over a view, which must outlive it. Each reading method starts at
// pos_ and on success leaves it just after what it read; the errors take their line number from a
// position in the text.
class ParamParser {
 public:
  explicit ParamParser(std::string_view text) : text_(text) {}

  std::expected<BoltValue, std::string> value_then_end() {
    auto v = literal(0);
    if (!v) return v;
    // White space and comments may follow the value; anything else is an error, so "1 2" is
    // refused.
    skip();
    if (pos_ < text_.size()) return std::unexpected(error("unexpected text after the value"));
    return v;
  }

 private:
  std::string error(std::string_view message) const { return error_at(pos_, message); }
  std::string error_at(std::size_t at, std::string_view message) const {
    // Counts the line feeds before the position, so the first line is 1 and a CRLF counts once.
    // The position may be the end of the text but not beyond it.
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return fmt::format("Parameters, line {}: {}.", line, message);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  // Space, tab, line feed and carriage return, and "//" comments to the line
  // feed (not included) or the end.
  void skip() {
    // Loops because a comment may be followed by more space and another comment. A single "/" is
    // left in place for the caller to refuse.
    for (;;) {
      while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
      if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '/') {
        const std::size_t lf = text_.find('\n', pos_);
        pos_ = lf == std::string_view::npos ? text_.size() : lf;
        continue;
      }
      return;
    }
  }

  // Returns an empty view and does not move when no word starts here, which the callers have to
  // check.
  std::string_view word() {
    const std::size_t start = pos_;
    while (!at_end() && word_byte(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Chooses the reader by the first character. The depth is the number of lists and maps around
  // the value, 0 for the outermost one.
  std::expected<BoltValue, std::string> literal(int depth) {
    skip();
    if (at_end()) return std::unexpected(error("expected a value"));
    const unsigned char c = peek();
    if (c == '"' || c == '\'') {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      return BoltValue::string(std::move(*s));
    }
    if (c == '[' || c == '{') {
      // Checked before going down, so 60 nested lists are read and the 61st opening bracket, met
      // at depth 60, is refused.
      if (depth >= kMaxDepth) return std::unexpected(error("values nested too deeply"));
      return c == '[' ? list(depth + 1) : map(depth + 1);
    }
    // A signed word such as "-infinity" also goes to number(), while the unsigned words are
    // compared below.
    if (ascii_digit(c) || c == '+' || c == '-' || c == '.') return number();
    const std::string_view w = word();
    if (w.empty()) return std::unexpected(error("expected a value"));
    // Only the copy is lowered, so the error message quotes the word as it was written.
    const std::string lower = ascii_lower(w);
    if (lower == "null") return BoltValue::null();
    if (lower == "true") return BoltValue::boolean(true);
    if (lower == "false") return BoltValue::boolean(false);
    if (lower == "nan") return BoltValue::float64(std::numeric_limits<double>::quiet_NaN());
    if (lower == "infinity") return BoltValue::float64(std::numeric_limits<double>::infinity());
    return std::unexpected(error(fmt::format("{} is not a literal (use a quoted string)", w)));
  }

  std::expected<BoltValue, std::string> list(int depth) {
    ++pos_;  // [
    BoltValue::List items;
    skip();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return BoltValue::list(std::move(items));
    }
    for (;;) {
      // After a comma a value must follow: "[1, ]" fails here with "expected a value".
      auto v = literal(depth);
      if (!v) return v;
      items.push_back(std::move(*v));
      skip();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && peek() == ']') {
        ++pos_;
        return BoltValue::list(std::move(items));
      }
      return std::unexpected(error("expected , or ]"));
    }
  }

  std::expected<BoltValue, std::string> map(int depth) {
    ++pos_;  // {
    BoltValue::Map entries;
    skip();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return BoltValue::map(std::move(entries));
    }
    for (;;) {
      skip();
      std::string key;
      if (!at_end() && (peek() == '"' || peek() == '\'')) {
        auto s = string();
        if (!s) return std::unexpected(std::move(s.error()));
        key = std::move(*s);
      } else if (!at_end() && peek() == '`') {
        auto k = backtick_name();
        if (!k) return std::unexpected(std::move(k.error()));
        key = std::move(*k);
      } else {
        // A bare key may be made of any word bytes, digits first included, so {1a: 2} has the key
        // "1a".
        const std::string_view w = word();
        if (w.empty()) return std::unexpected(error("expected a key"));
        key = std::string(w);
      }
      skip();
      if (at_end() || peek() != ':') return std::unexpected(error("expected : after a key"));
      ++pos_;
      // Passes on the depth that literal() has already raised for this map; adding one here would
      // count the level twice.
      auto v = literal(depth);
      if (!v) return v;
      // A key written again: the earlier entry goes, the new one comes last.
      std::erase_if(entries, [&](const BoltEntry& e) { return e.key == key; });
      entries.push_back(BoltEntry{std::move(key), std::move(*v)});
      skip();
      if (!at_end() && peek() == ',') {
        ++pos_;
        skip();
        // A comma before the closing brace is refused, as it is in a list.
        if (!at_end() && peek() == '}') return std::unexpected(error("expected a key"));
        continue;
      }
      if (!at_end() && peek() == '}') {
        ++pos_;
        return BoltValue::map(std::move(entries));
      }
      return std::unexpected(error("expected , or }"));
    }
  }

  // From after the opening backtick to the next one; two in a row stand for
  // one in the name.
  std::expected<std::string, std::string> backtick_name() {
    // Steps over the opening backtick and keeps the place, so an unclosed name is reported where
    // it began and not at the end of the text.
    const std::size_t opened = ++pos_;
    std::string name;
    for (std::size_t i = opened;;) {
      const std::size_t tick = text_.find('`', i);
      if (tick == std::string_view::npos) return std::unexpected(error_at(opened, "unclosed `"));
      name.append(text_.substr(i, tick - i));
      if (tick + 1 < text_.size() && text_[tick + 1] == '`') {
        // `a``b` gives the name a`b: the doubled tick adds one, and the search goes on after both.
        name.push_back('`');
        i = tick + 2;
        continue;
      }
      pos_ = tick + 1;
      return name;
    }
  }

  // A string in the quote at the position, to the next unescaped same quote;
  // its errors are placed just after the opening quote.
  std::expected<std::string, std::string> string() {
    const char quote = text_[pos_];
    const std::size_t opened = pos_ + 1;
    std::string out;
    std::size_t i = opened;
    for (;;) {
      if (i >= text_.size()) return std::unexpected(error_at(opened, "unclosed string"));
      const char c = text_[i];
      if (c == quote) {
        pos_ = i + 1;
        return out;
      }
      if (c != '\\') {
        // Copying byte by byte keeps multi-byte characters whole, since no byte of one can equal
        // an ASCII quote or backslash. Line feeds are kept as well, so a string may span lines.
        out.push_back(c);
        ++i;
        continue;
      }
      ++i;
      if (i >= text_.size()) return std::unexpected(error_at(opened, "unclosed string"));
      const char e = text_[i];
      switch (e) {
        case 'b': out.push_back('\b'); ++i; break;
        case 'f': out.push_back('\f'); ++i; break;
        case 'n': out.push_back('\n'); ++i; break;
        case 'r': out.push_back('\r'); ++i; break;
        case 't': out.push_back('\t'); ++i; break;
        case 'u': {
          ++i;
          // Up to four characters, fewer when the text ends.
          char32_t code = 0;
          int read = 0;
          while (read < 4 && i < text_.size()) {
            const char32_t ch = decode_utf8(text_, i);
            const int d = hex_digit(ch);
            if (d < 0) return std::unexpected(error_at(opened, "bad \\u escape"));
            code = code * 16 + static_cast<char32_t>(d);
            ++read;
          }
          // Surrogates are not characters on their own and have no UTF-8 form. Each escape is
          // judged alone, so a surrogate pair written as two escapes is refused too.
          if (read == 0 || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::unexpected(error_at(opened, "bad \\u escape"));
          }
          append_utf8(code, out);
          break;
        }
        default: {
          // Any other character stands for itself.
          std::size_t next = i;
          (void)decode_utf8(text_, next);
          // The decoder has moved next past the whole character, so an escaped multi-byte
          // character is copied with all its bytes.
          out.append(text_.substr(i, next - i));
          i = next;
        }
      }
    }
  }

  std::expected<BoltValue, std::string> number() {
    const std::size_t start = pos_;
    while (!at_end()) {
      const unsigned char c = peek();
      // A sign belongs to the number only at its start or straight after an "e". "1e-5" is read
      // whole, while "1-2" stops after the 1 and leaves "-2" for the caller to refuse.
      const bool sign_here = (c == '+' || c == '-') &&
                             (pos_ == start || text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
      if (ascii_letter(c) || ascii_digit(c) || c == '_' || c == '.' || sign_here) {
        ++pos_;
      } else {
        break;
      }
    }
    std::string t(text_.substr(start, pos_ - start));
    // Underscores are separators and carry no value: 1_000 is 1000.
    std::erase(t, '_');
    auto not_a_number = [&] { return std::unexpected(error(fmt::format("{} is not a number", t))); };
    std::string_view unsigned_part = t;
    while (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) unsigned_part.remove_prefix(1);
    // Hexadecimal is tried before the test for a float, because the digits of 0x1E contain an "E".
    if (unsigned_part.starts_with("0x")) {
      const std::string_view digits = unsigned_part.substr(2);
      if (digits.empty()) return not_a_number();
      std::int64_t v = 0;
      for (char c : digits) {
        const int d = hex_digit(static_cast<unsigned char>(c));
        // Checks before multiplying that v * 16 + d still fits. 0x7fffffffffffffff is the largest
        // value accepted; one digit more is an error, not a float.
        if (d < 0 || v > (std::numeric_limits<std::int64_t>::max() - d) / 16) return not_a_number();
        v = v * 16 + d;
      }
      return BoltValue::integer(t[0] == '-' ? -v : v);
    }
    const bool floaty = t.find_first_of(".eE") != std::string::npos;
    if (!floaty) {
      std::string_view digits = t;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The whole text must be used up. std::from_chars reads a minus itself, so "+-5" has to be
      // ruled out separately once the plus is gone.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
          !(digits[0] == '-' && t[0] == '+')) {
        return BoltValue::integer(v);
      }
    }
    // Whole numbers beyond 64 bits also end here: 9223372036854775808 becomes a float, while
    // 9223372036854775807 stays an integer.
    if (auto f = read_float(t)) return BoltValue::float64(*f);
    return not_a_number();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<BoltValue, std::string> parse_param_value(std::string_view text) {
  return ParamParser(text).value_then_end();
}

std::expected<ParamMap, std::string> parse_params_text(std::string_view text) {
  // Blank text means no parameters and is not an error; write_params_text gives empty text for an
  // empty map in turn.
  if (trim_white_space(text).empty()) return ParamMap{};
  // The whole text is read, so lines count from its first line.
  auto v = parse_param_value(text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is(BoltValue::Kind::Map)) return std::unexpected(std::string("Parameters are a map: {\"name\": value, \u2026}"));
  return std::move(v->as_map());
}

}  // namespace qdb::app

namespace qdb::app {
namespace {

// Takes off every backtick at both ends but leaves those inside the name.
std::string_view strip_backticks(std::string_view s) {
  while (s.starts_with('`')) s.remove_prefix(1);
  while (s.ends_with('`')) s.remove_suffix(1);
  return s;
}

}  // namespace

Json param_value_to_json(const BoltValue& v) { return bolt_value_to_json(v); }

std::string write_params_text(const ParamMap& map) {
  if (map.empty()) return {};
  return json_pretty_text(param_value_to_json(BoltValue::map(map)));
}

// The returned views point into the caller's text, which must outlive them. Blank lines and lines
// that start with "//" are dropped, so the positions in the result are not line numbers.
std::vector<std::string_view> command_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t nl = text.find('\n');
    // On the last line nl is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty() && !line.starts_with("//")) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Reads one command, with or without its leading colon. ":param x => 5;" loses the colon and the
// semicolon, then splits into the word "param" and the argument "x => 5".
std::expected<ParamCommand, std::string> params_command(std::string_view line) {
  if (line.starts_with(':')) line.remove_prefix(1);
  while (line.ends_with(';')) line.remove_suffix(1);
  line = trim_white_space(line);
  std::string_view word = line, argument;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    // decode_utf8 moves i past the character, so at is where the white space begins and the word
    // ends.
    if (is_white_space(decode_utf8(line, i))) {
      word = line.substr(0, at);
      argument = trim_white_space(line.substr(at));
      break;
    }
  }
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "param") {
    // The arrow is looked for first because a map value has colons of its own: "m => {a: 1}" must
    // split at "=>". Only without an arrow does the first colon divide, as in "x: 5".
    std::size_t split = argument.find("=>"), width = 2;
    if (split == std::string_view::npos) {
      split = argument.find(':');
      width = 1;
    }
    if (split == std::string_view::npos) return std::unexpected(std::string("Write :param name => value"));
    const std::string_view name = strip_backticks(trim_white_space(argument.substr(0, split)));
    if (name.empty()) return std::unexpected(std::string("Write :param name => value"));
    // The value is parsed from its own piece of the line, so a line number in its error counts
    // from there and not from the script.
    auto value = parse_param_value(argument.substr(split + width));
    if (!value) return std::unexpected(std::move(value.error()));
    return ParamCommand{ParamCommand::Set{std::string(name), std::move(*value)}};
  }
  if (lower == "params") {
    // Bare ":params" shows the map, "clear" in any case empties it, and any other argument must be
    // a whole map that replaces it.
    if (argument.empty()) return ParamCommand{ParamCommand::Show{}};
    if (ascii_iequals(argument, "clear")) return ParamCommand{ParamCommand::Clear{}};
    auto map = parse_params_text(argument);
    if (!map) return std::unexpected(std::move(map.error()));
    return ParamCommand{ParamCommand::ReplaceAll{std::move(*map)}};
  }
  return std::unexpected(fmt::format(":{} is not a command here; Corvane understands :param and :params.", lower));
}

// There are three outcomes: nullopt when the text is not a command script, an error when it is one
// but a command is bad, and otherwise the commands in order.
std::optional<std::expected<std::vector<ParamCommand>, std::string>> parse_param_script(std::string_view text) {
  const auto lines = command_lines(text);
  if (lines.empty()) return std::nullopt;
  for (auto line : lines) {
    // A single line without a colon makes the whole text something else than a script. A command
    // must therefore fit on one line, since the second line of a map would not start with a colon.
    if (!line.starts_with(':')) return std::nullopt;
  }
  std::vector<ParamCommand> commands;
  for (auto line : lines) {
    auto c = params_command(line);
    // One bad command fails the script before any of it is applied.
    if (!c) return std::unexpected(std::move(c.error()));
    commands.push_back(std::move(*c));
  }
  return commands;
}

// Runs the commands in order on the parsed map, so a later one sees the work of those before it.
// The text is written anew from the map, so comments and layout in params_text are not kept.
std::expected<std::string, std::string> apply_param_commands(std::string_view params_text,
                                                             const std::vector<ParamCommand>& commands) {
  auto map = parse_params_text(params_text);
  if (!map) return std::unexpected(std::move(map.error()));
  for (const auto& c : commands) {
    if (const auto* set = std::get_if<ParamCommand::Set>(&c.command)) {
      // Removes the old entry first, which keeps keys unique and puts a parameter that is set
      // again last.
      std::erase_if(*map, [&](const BoltEntry& e) { return e.key == set->name; });
      map->push_back(BoltEntry{set->name, set->value});
    } else if (const auto* all = std::get_if<ParamCommand::ReplaceAll>(&c.command)) {
      *map = all->map;
    } else if (std::holds_alternative<ParamCommand::Clear>(c.command)) {
      map->clear();
    }
  }
  return write_params_text(*map);
}

// Lists each parameter of the query that the map does not set, once, in order of first appearance.
// Parameters inside an "sql { ... }" block are passed over.
std::vector<std::string> query_parameter_names(std::string_view query, const ParamMap& map) {
  std::vector<std::string> out;
  const auto tokens = tokenize_cypher(query);
  auto text_of = [&](const EditorToken& t) { return query.substr(t.start, t.end - t.start); };
  auto one = [&](const EditorToken& t, char c) {
    return t.kind == EditorTokenKind::Punct && t.end - t.start == 1 && query[t.start] == c;
  };
  bool sql_mark = false;
  std::size_t depth = 0;  // inside an SQL block while above 0
  for (const auto& t : tokens) {
    // Skipped before the marks are tested, so space or a comment may stand between "sql" and its
    // brace.
    if (t.kind == EditorTokenKind::Comment || t.kind == EditorTokenKind::Whitespace) continue;
    if (depth > 0) {
      // Braces nest within the block, and only the one that brings depth back to 0 ends it.
      // Comments and other tokens that merely contain a brace do not count.
      if (one(t, '{')) ++depth;
      if (one(t, '}')) --depth;
      continue;
    }
    if (sql_mark) {
      // The mark lasts for one token only. When that token is no brace it is still examined below,
      // so the parameter in "sql $x" is listed.
      sql_mark = false;
      if (one(t, '{')) {
        depth = 1;
        continue;
      }
    }
    if ((t.kind == EditorTokenKind::Keyword || t.kind == EditorTokenKind::Identifier) && ascii_iequals(text_of(t), "sql")) {
      sql_mark = true;
      continue;
    }
    if (t.kind != EditorTokenKind::Parameter) continue;
    // Drops the leading mark and any backticks, so $x and $`x` both give "x" and are listed once.
    const std::string_view name = strip_backticks(text_of(t).substr(1));
    if (name.empty()) continue;
    const bool set = std::any_of(map.begin(), map.end(), [&](const BoltEntry& e) { return e.key == name; });
    if (set || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.emplace_back(name);
  }
  return out;
}

}  // namespace qdb::app
