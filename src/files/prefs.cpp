/*
 * Turns a Prefs record into its one-line text and back. Writing appends the fields in a fixed
 * order to one string, with small helpers for quoted strings, colours, maps and floats. Reading is
 * a recursive descent: from_text checks the encoding, then a Reader pulls tokens one by one from a
 * Lexer and hands each field name to the method for its record. A false from any step travels
 * straight up and refuses the whole text, so no half-read record comes out. Both directions share
 * the name tables, which tie each enumerator to its written word.
 */
#include "files/prefs.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <span>

#include <fmt/format.h>

#include "text/escape.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

// Limits on hostile text: nested values and nested comments.
constexpr int kValueDepthLimit = 64;
constexpr int kCommentDepthLimit = 64;

// The words of an enum, indexed by the enumerator's value. The words must stand in the enum's
// order, one for each enumerator, since `of` does no range check and `find` casts the index
// straight back.
template <class E, std::size_t N>
struct Names {
  std::array<std::string_view, N> names;
  std::string_view of(E e) const { return names[static_cast<std::size_t>(e)]; }
  // Matches exactly, case included: "dark" is not found where the table has "Dark".
  std::optional<E> find(std::string_view s) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
  }
};

// These words are the stored form, not just labels. Changing one makes from_text refuse texts
// written with the old word, because Reader::variant takes no unknown name.
constexpr Names<Look, 2> kLooks{{"Quarvel", "Classic"}};
constexpr Names<ThemeChoice, 3> kThemes{{"System", "Light", "Dark"}};
constexpr Names<View, 4> kViews{{"Server", "Explore", "Mcp", "Settings"}};
constexpr Names<Panel, 3> kPanels{{"Servers", "Snippets", "History"}};
constexpr Names<Dimension, 2> kDimensions{{"Two", "Three"}};

// --- writing ---

void write_string(std::string& out, std::string_view s) {
  // Bytes that are not UTF-8 (which no reader could take back) are written
  // as U+FFFD.
  std::string clean;
  // Valid text skips this block and is not copied.
  if (!utf8_valid(s)) {
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t start = i;
      char32_t c = decode_utf8(s, i);
      std::string encoded;
      append_utf8(c, encoded);
      // A decoded value counts as a character only if encoding it again gives the very bytes it
      // was read from. Surrogates are ruled out by range, as they might pass that comparison. A
      // real U+FFFD in the text comes through unchanged.
      if (encoded != s.substr(start, i - start) || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
      append_utf8(c, clean);
    }
    // `s` now views `clean`, which is why `clean` is declared outside the block: it must live
    // until the quoting below is done.
    s = clean;
  }
  // The display form of texts, with the single quote escaped as well: no
  // escape of that form contains one, so each one in it stands for itself.
  std::string quoted;
  append_quoted_text(s, quoted);
  for (char c : quoted) {
    // So it's is written as it\'s, and Lexer::quoted turns \' back into a plain quote.
    if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
}

// The bytes print as decimal numbers: a default Rgba gives (0,0,0,255). Reader::rgba goes by
// position, so the order r, g, b, a must be the same in both.
void write_rgba(std::string& out, Rgba c) { out += fmt::format("({},{},{},{})", c.r, c.g, c.b, c.a); }

const char* boolean(bool b) { return b ? "true" : "false"; }

// "{" entries in key order, "key:value" separated by "," "}".
template <class V, class F>
void write_map(std::string& out, const std::map<std::string, V>& m, F&& value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, v] : m) {
    // The comma goes before each entry but the first, so an empty map comes out as {}.
    if (!first) out.push_back(',');
    first = false;
    write_string(out, key);
    out.push_back(':');
    // `value` appends to the same `out` through the caller's capture, so it has to run here,
    // between the colon and the next comma.
    value(v);
  }
  out.push_back('}');
}

// --- reading ---

enum class Tok : std::uint8_t { LParen, RParen, LBrace, RBrace, LBracket, RBracket, Colon, Comma, Ident, Number, String, Char, End };

// `raw` points into the text being read and is set for identifiers and numbers only. `text` owns
// its bytes, because decoding escapes makes them differ from the source.
struct Token {
  Tok kind = Tok::End;
  std::string_view raw;  // identifier or number text
  std::string text;      // the decoded string or character
};

// Cuts the text into tokens in one forward pass. At the end of the text, each further call to next
// gives End again.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // False on any malformed token; the whole text is then unreadable.
  bool next(Token& t) {
    if (!skip_space_and_comments()) return false;
    // The reset matters: quoted() appends to `text`, so an earlier string's bytes would otherwise
    // run into this one.
    t = Token{};
    if (i_ >= s_.size()) {
      t.kind = Tok::End;
      return true;
    }
    const char c = s_[i_];
    switch (c) {
      case '(': ++i_; t.kind = Tok::LParen; return true;
      case ')': ++i_; t.kind = Tok::RParen; return true;
      case '{': ++i_; t.kind = Tok::LBrace; return true;
      case '}': ++i_; t.kind = Tok::RBrace; return true;
      case '[': ++i_; t.kind = Tok::LBracket; return true;
      case ']': ++i_; t.kind = Tok::RBracket; return true;
      case ':': ++i_; t.kind = Tok::Colon; return true;
      case ',': ++i_; t.kind = Tok::Comma; return true;
      case '"': t.kind = Tok::String; return quoted('"', t.text);
      // Exactly one character must stand between the quotes, so '' and 'ab' are refused. No known
      // field takes a Char; it can only occur inside a skipped value.
      case '\'': t.kind = Tok::Char; return quoted('\'', t.text) && utf8_length(t.text) == 1;
      default: break;
    }
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return number(t);
    if (ident_start(c)) {
      const std::size_t start = i_;
      while (i_ < s_.size() && ident_part(s_[i_])) ++i_;
      t.kind = Tok::Ident;
      t.raw = s_.substr(start, i_ - start);
      return true;
    }
    return false;
  }

 private:
  static bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool ident_part(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

  bool skip_space_and_comments() {
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
      // substr clips at the end of the text and throws only when i_ is past it. i_ stops at
      // s_.size() at the latest, so a lone last '/' simply does not match.
      if (s_.substr(i_, 2) == "//") {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        // Starts over, since more white space or another comment may follow.
        continue;
      }
      if (s_.substr(i_, 2) == "/*") {
        int depth = 0;
        while (i_ < s_.size()) {
          if (s_.substr(i_, 2) == "/*") {
            if (++depth > kCommentDepthLimit) return false;
            i_ += 2;
          } else if (s_.substr(i_, 2) == "*/") {
            i_ += 2;
            if (--depth == 0) break;
          } else {
            ++i_;
          }
        }
        if (depth != 0) return false;  // an unclosed comment
        continue;
      }
      return true;
    }
  }

  // Only finds how far the number reaches. Whether it is a proper value is decided later by
  // Reader::number or Reader::byte.
  bool number(Token& t) {
    const std::size_t start = i_;
    if (s_[i_] == '-' || s_[i_] == '+') ++i_;
    // A sign before a letter takes the whole word. Without a sign, inf and NaN arrive as Ident
    // tokens instead, so Reader::number accepts both kinds.
    if (i_ < s_.size() && ident_start(s_[i_])) {
      // -inf, +inf, -NaN
      while (i_ < s_.size() && ident_part(s_[i_])) ++i_;
    } else {
      // A sign belongs to the number only right after an e: "1e-5" is one token, while "1-5" stops
      // after the 1. Looking back at i_ - 1 stays inside the token, because an unsigned number
      // begins with a digit, which the first test takes.
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '_' ||
                                s_[i_] == 'e' || s_[i_] == 'E' ||
                                ((s_[i_] == '-' || s_[i_] == '+') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
        ++i_;
      }
    }
    t.kind = Tok::Number;
    t.raw = s_.substr(start, i_ - start);
    // A sign alone is no number.
    return t.raw.size() > (start < s_.size() && (s_[start] == '-' || s_[start] == '+') ? 1u : 0u);
  }

  // Enters with i_ on the opening quote and leaves it after the closing one. The other kind of
  // quote and raw line breaks stand for themselves.
  bool quoted(char quote, std::string& out) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        return true;
      }
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case '0': out.push_back('\0'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 'u': {
          if (i_ >= s_.size() || s_[i_] != '{') return false;
          const std::size_t close = s_.find('}', i_);
          // One to six digits may stand between the braces, so `cp` cannot overflow: six hex
          // digits reach 0xFFFFFF at most.
          if (close == std::string_view::npos || close == i_ + 1 || close - i_ - 1 > 6) return false;
          std::uint32_t cp = 0;
          const auto hex = s_.substr(i_ + 1, close - i_ - 1);
          auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
          if (ec != std::errc{} || p != hex.data() + hex.size()) return false;
          // Surrogates and values past U+10FFFF are no characters.
          if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
          append_utf8(static_cast<char32_t>(cp), out);
          i_ = close + 1;
          break;
        }
        default: return false;
      }
    }
    return false;  // unterminated
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Holds one token of lookahead. Each parsing method starts with tok_ on the first token of its
// value and, on success, leaves it on the token after. After a false, the state and any partly
// filled output are no longer meaningful.
class Reader {
 public:
  explicit Reader(std::string_view s) : lex_(s) {}

  std::optional<Prefs> read() {
    if (!advance()) return std::nullopt;
    Prefs p;
    if (!record("Prefs", [&](std::string_view field) { return prefs_field(p, field); })) return std::nullopt;
    // White space and comments after the record are fine, as the lexer drops them before it
    // reports End.
    if (tok_.kind != Tok::End) return std::nullopt;
    return p;
  }

 private:
  bool advance() { return lex_.next(tok_); }
  // False means either that the current token is of another kind or that the one after it is
  // malformed.
  bool expect(Tok k) { return tok_.kind == k && advance(); }

  // A record: an optional type name, then "(" fields ")". Each field is read
  // by `field`, which returns false to refuse the text; fields it does not
  // know it skips.
  template <class F>
  bool record(std::string_view type, F&& field) {
    if (tok_.kind == Tok::Ident) {
      // The name may be left out, but if given it must be the right one.
      if (tok_.raw != type) return false;
      if (!advance()) return false;
    }
    if (!expect(Tok::LParen)) return false;
    // Not undone on the failing returns below, since a false ends the whole reading.
    if (++depth_ > kValueDepthLimit) return false;
    std::set<std::string, std::less<>> seen;
    while (tok_.kind != Tok::RParen) {
      if (tok_.kind != Tok::Ident) return false;
      const std::string name(tok_.raw);
      // Unknown names are recorded too, so an unknown field given twice also refuses the text.
      if (!seen.insert(name).second) return false;
      if (!advance() || !expect(Tok::Colon)) return false;
      if (!field(name)) return false;
      // After a comma the loop test accepts ")", which allows a trailing comma. "(,)" fails,
      // because a comma is not a field name.
      if (tok_.kind == Tok::Comma) {
        if (!advance()) return false;
      } else if (tok_.kind != Tok::RParen) {
        return false;
      }
    }
    --depth_;
    return advance();
  }

  bool prefs_field(Prefs& p, std::string_view f) {
    if (f == "look") return variant(kLooks, p.look);
    if (f == "theme") return variant(kThemes, p.theme);
    if (f == "view") return variant(kViews, p.view);
    if (f == "panel") return variant(kPanels, p.panel);
    if (f == "layout") return record("LayoutPrefs", [&](std::string_view g) { return layout_field(p.layout, g); });
    if (f == "graph") return record("GraphPrefs", [&](std::string_view g) { return graph_field(p.graph, g); });
    // The value of an unknown field must still be well formed and within the depth limit.
    return skip_value();
  }

  bool layout_field(LayoutPrefs& l, std::string_view f) {
    if (f == "sidebar_open") return boolean(l.sidebar_open);
    if (f == "info_open") return boolean(l.info_open);
    if (f == "log_open") return boolean(l.log_open);
    // Heights are taken as written, inf and NaN included; no range is applied here.
    if (f == "log_height") return number(l.log_height);
    if (f == "editor_height") return number(l.editor_height);
    return skip_value();
  }

  bool graph_field(GraphPrefs& g, std::string_view f) {
    if (f == "dimension") return variant(kDimensions, g.dimension);
    if (f == "depth") return number(g.depth);
    if (f == "colours") return map(g.colours, [&](Rgba& c) { return rgba(c); });
    if (f == "captions") return map(g.captions, [&](std::string& s) { return string(s); });
    return skip_value();
  }

  template <class E, std::size_t N>
  bool variant(const Names<E, N>& names, E& out) {
    if (tok_.kind != Tok::Ident) return false;
    auto v = names.find(tok_.raw);
    // An unknown word refuses the whole text, unlike an unknown field, which is skipped.
    if (!v) return false;
    out = *v;
    return advance();
  }

  bool boolean(bool& out) {
    if (tok_.kind != Tok::Ident || (tok_.raw != "true" && tok_.raw != "false")) return false;
    out = tok_.raw == "true";
    return advance();
  }

  bool number(float& out) {
    std::string_view raw = tok_.raw;
    if (tok_.kind != Tok::Number && !(tok_.kind == Tok::Ident && (raw == "inf" || raw == "NaN"))) return false;
    bool negative = false;
    if (!raw.empty() && (raw[0] == '-' || raw[0] == '+')) {
      negative = raw[0] == '-';
      // from_chars takes no leading '+', so the sign is removed here and applied to the result,
      // which also keeps -0.0.
      raw.remove_prefix(1);
    }
    if (raw == "inf") {
      out = negative ? -INFINITY : INFINITY;
    } else if (raw == "NaN") {
      out = NAN;
    } else {
      std::string digits;
      for (char c : raw) {
        // Underscores only group digits: 1_000 reads as 1000.
        if (c != '_') digits.push_back(c);
      }
      // Keeps out words from_chars would itself accept, such as the "infinity" left over from
      // "-infinity".
      if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) return false;
      float v = 0;
      // A number such as 1.2.3 parses up to its second point, and the check on `p` then refuses
      // it.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
      // A magnitude no float holds is refused rather than guessed at.
      if (ec != std::errc{} || p != digits.data() + digits.size()) return false;
      out = negative ? -v : v;
    }
    return advance();
  }

  bool byte(std::uint8_t& out) {
    if (tok_.kind != Tok::Number) return false;
    unsigned v = 0;
    // Parsed as a wider type, so that 256 is seen and refused instead of wrapping to 0. Only plain
    // digits pass: a sign, a point or an underscore fails.
    auto [p, ec] = std::from_chars(tok_.raw.data(), tok_.raw.data() + tok_.raw.size(), v);
    if (ec != std::errc{} || p != tok_.raw.data() + tok_.raw.size() || v > 255) return false;
    out = static_cast<std::uint8_t>(v);
    return advance();
  }

  bool rgba(Rgba& c) {
    if (!expect(Tok::LParen)) return false;
    std::uint8_t* parts[] = {&c.r, &c.g, &c.b, &c.a};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!byte(*parts[i])) return false;
      // All four parts are required: (1,2,3) fails here, at the missing third comma.
      if (i < 3 && !expect(Tok::Comma)) return false;
    }
    if (tok_.kind == Tok::Comma && !advance()) return false;
    return expect(Tok::RParen);
  }

  bool string(std::string& out) {
    if (tok_.kind != Tok::String) return false;
    // Moving the text out is fine because advance() refills tok_ from a fresh Token.
    out = std::move(tok_.text);
    return advance();
  }

  template <class V, class F>
  bool map(std::map<std::string, V>& out, F&& value) {
    if (!expect(Tok::LBrace)) return false;
    // A map in the text replaces what `out` held and is not merged with it.
    out.clear();
    while (tok_.kind != Tok::RBrace) {
      std::string key;
      if (!string(key) || !expect(Tok::Colon)) return false;
      V v{};
      if (!value(v)) return false;
      if (!out.emplace(std::move(key), std::move(v)).second) return false;  // a key given twice
      if (tok_.kind == Tok::Comma) {
        if (!advance()) return false;
      } else if (tok_.kind != Tok::RBrace) {
        return false;
      }
    }
    return advance();
  }

  // Any well-formed value of the notation: a record or tuple, a map, a
  // list, a (possibly named) variant, a string, a character or a number.
  bool skip_value() {
    // Shares depth_ with record(), which bounds the recursion as a whole. The outermost record
    // takes one level, so a field in it may hold 63 nested lists but not 64.
    if (++depth_ > kValueDepthLimit) return false;
    bool ok = skip_one();
    --depth_;
    return ok;
  }

  bool skip_one() {
    switch (tok_.kind) {
      case Tok::String:
      case Tok::Char:
      case Tok::Number: return advance();
      case Tok::Ident:
        if (!advance()) return false;
        // A name may stand alone, as in Dark or true, or carry a group, as in Some(3).
        return tok_.kind == Tok::LParen ? skip_group(Tok::RParen) : true;
      case Tok::LParen: return skip_group(Tok::RParen);
      case Tok::LBracket: return skip_group(Tok::RBracket);
      case Tok::LBrace: return skip_group(Tok::RBrace);
      default: return false;
    }
  }

  // The contents of a bracketed group: comma-separated items, each a value,
  // or "name: value" (record fields) or "value: value" (map entries).
  bool skip_group(Tok close) {
    if (!advance()) return false;
    while (tok_.kind != close) {
      if (!skip_value()) return false;
      // What was just skipped was a name or key, and its value follows. One loop thus covers
      // lists, tuples, records and maps, without checking which of them the bracket called for.
      if (tok_.kind == Tok::Colon) {
        if (!advance() || !skip_value()) return false;
      }
      if (tok_.kind == Tok::Comma) {
        if (!advance()) return false;
      } else if (tok_.kind != close) {
        return false;
      }
    }
    return advance();
  }

  Lexer lex_;
  Token tok_;
  // Open records plus values being skipped, held against kValueDepthLimit.
  int depth_ = 0;
};

// NaN does not equal itself under ==, so a pair of them is tested first. 0.0 and -0.0 count as
// equal.
bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

// Takes the digits and exponent from to_chars and places the point by hand. 140 comes as 1.4e+02:
// digits "14", point 3, written "140.0".
std::string prefs_float_text(float v) {
  // NaN and infinity leave first, as the steps below rely on there being digits and an exponent.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back (scientific form), then written out
  // plainly: 1e20 is "100000000000000000000.0", not the float's exact value.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars reads a minus but not a plus, so "+02" would fail and leave exp at 0.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // The value is 0.d1d2d3... x 10^(exp + 1).
  const int point = exp + 1;
  // 0.05 comes as 5e-02: point is -1, so one zero goes between "0." and the digit.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    // The digits end at or before the point, so zeros fill the gap. Zero itself, 0e+00, has point
    // 1 and gives "0.0".
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls among the digits: 1.5 has digits "15" and point 1.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Writes every field, defaults included. The names must match those tested in prefs_field,
// layout_field and graph_field; one that differs would be skipped on reading and its value lost.
std::string Prefs::to_text() const {
  std::string out;
  out += "(look:";
  out += kLooks.of(look);
  out += ",theme:";
  out += kThemes.of(theme);
  out += ",view:";
  out += kViews.of(view);
  out += ",panel:";
  out += kPanels.of(panel);
  out += fmt::format(",layout:(sidebar_open:{},info_open:{},log_open:{},log_height:{},editor_height:{})",
                     boolean(layout.sidebar_open), boolean(layout.info_open), boolean(layout.log_open),
                     prefs_float_text(layout.log_height), prefs_float_text(layout.editor_height));
  out += ",graph:(dimension:";
  out += kDimensions.of(graph.dimension);
  out += ",depth:";
  out += prefs_float_text(graph.depth);
  out += ",colours:";
  write_map(out, graph.colours, [&](Rgba c) { write_rgba(out, c); });
  out += ",captions:";
  write_map(out, graph.captions, [&](const std::string& key) { write_string(out, key); });
  // Closes the graph record, then the outer one.
  out += "))";
  return out;
}

std::optional<Prefs> Prefs::from_text(std::string_view text) {
  // Strings are taken byte for byte, so the text as a whole must be UTF-8.
  if (!utf8_valid(text)) return std::nullopt;
  // The tokens view `text`, but the strings in the result are its own, so the record may outlive
  // the text.
  return Reader(text).read();
}

// Compares field by field by hand, so a field added to Prefs or its parts needs a line here as
// well; otherwise records that differ only in it count as the same. The maps can use ==, as they
// hold no floats.
bool same_prefs(const Prefs& a, const Prefs& b) {
  return a.look == b.look && a.theme == b.theme && a.view == b.view && a.panel == b.panel &&
         a.layout.sidebar_open == b.layout.sidebar_open && a.layout.info_open == b.layout.info_open &&
         a.layout.log_open == b.layout.log_open && same_float(a.layout.log_height, b.layout.log_height) &&
         same_float(a.layout.editor_height, b.layout.editor_height) && a.graph.dimension == b.graph.dimension &&
         same_float(a.graph.depth, b.graph.depth) && a.graph.colours == b.graph.colours &&
         a.graph.captions == b.graph.captions;
}

}  // namespace qdb::app
