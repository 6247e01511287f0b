// The recursive-descent parser of regular expressions. Positions are indices
// into the pattern's characters, which is what error offsets report.
#include <fmt/format.h>

#include "text/regex/syntax.h"
#include "text/unicode.h"

namespace qdb {
namespace {

using namespace regex_node;

// A failed parse carries the finished message as its error, so callers hand it up unchanged and
// never add to it.
template <class T>
using Parsed = std::expected<T, std::string>;

// A statement expression, which GCC and Clang support: it evaluates e once, returns from the
// enclosing function on failure and otherwise yields the value by move. Since only the error text
// is passed on, a `Parsed<NamedSet>` can fail inside a function that returns `Parsed<RegexNode>`.
#define REGEX_TRY(e)                                             \
  ({                                                             \
    auto r_ = (e);                                               \
    if (!r_) return std::unexpected(std::move(r_.error()));      \
    *std::move(r_);                                              \
  })

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Gives -1 for anything but a hexadecimal digit; callers must test for that before casting to
// char32_t, where it would become a huge value.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }

struct PropertyName {
  std::string_view name;
  NamedSet set;
};

// Names are compared exactly, case included, after parse_property has removed an `Is` or `In`
// prefix. Several names share one set, so `\p{L}`, `\p{Letter}` and `\p{IsAlphabetic}` all give
// NamedSet::Alphabetic.
constexpr PropertyName kProperties[] = {
    {"L", NamedSet::Alphabetic},        {"Letter", NamedSet::Alphabetic},
    {"Alpha", NamedSet::Alphabetic},    {"Alphabetic", NamedSet::Alphabetic},
    {"Lu", NamedSet::Uppercase},        {"Upper", NamedSet::Uppercase},
    {"Uppercase", NamedSet::Uppercase}, {"javaUpperCase", NamedSet::Uppercase},
    {"Ll", NamedSet::Lowercase},        {"Lower", NamedSet::Lowercase},
    {"Lowercase", NamedSet::Lowercase}, {"javaLowerCase", NamedSet::Lowercase},
    {"N", NamedSet::Numeric},           {"Nd", NamedSet::Numeric},
    {"Number", NamedSet::Numeric},      {"Digit", NamedSet::Numeric},
    {"Alnum", NamedSet::Alphanumeric},  {"P", NamedSet::AsciiPunctuation},
    {"Punct", NamedSet::AsciiPunctuation}, {"Punctuation", NamedSet::AsciiPunctuation},
    {"Z", NamedSet::WhiteSpace},        {"Zs", NamedSet::WhiteSpace},
    {"Space", NamedSet::WhiteSpace},    {"WhiteSpace", NamedSet::WhiteSpace},
    {"White_Space", NamedSet::WhiteSpace}, {"javaWhitespace", NamedSet::WhiteSpace},
    {"Cc", NamedSet::Control},          {"Cntrl", NamedSet::Control},
    {"Control", NamedSet::Control},     {"ASCII", NamedSet::Ascii},
};

// The set of \d, \w, \s and their upper-case forms.
bool class_escape_set(char32_t e, NamedSet& set, bool& negated) {
  // On false, set and negated are left unwritten. Callers declare them uninitialised, so they may
  // be read only after true.
  switch (e) {
    case 'd': set = NamedSet::AsciiDigit, negated = false; return true;
    case 'w': set = NamedSet::AsciiWord, negated = false; return true;
    case 's': set = NamedSet::AsciiSpace, negated = false; return true;
    case 'D': set = NamedSet::AsciiDigit, negated = true; return true;
    case 'W': set = NamedSet::AsciiWord, negated = true; return true;
    case 'S': set = NamedSet::AsciiSpace, negated = true; return true;
    default: return false;
  }
}

RegexNode make(auto alternative) { return RegexNode{std::move(alternative)}; }

// Recursive descent: parse_alternation calls parse_concat, which takes an atom and then its
// quantifier; parse_group_body calls parse_alternation again for what is inside parentheses. All
// of them share pos_, the flags and the group counter. An object serves one run: names_ is moved
// out at the end, and after an error the state is left as it was.
class Parser {
  // A copy of the four flags, taken at a group's `(` so that its `)` can bring them back.
  struct Flags {
    bool i, s, m, x;
  };

 public:
  explicit Parser(std::string_view pattern) : pattern_(pattern) {
    // Decoding everything up front makes offsets count characters, not bytes: in `é)` the stray
    // parenthesis is reported at 1, though it is the third byte.
    std::size_t pos = 0;
    while (pos < pattern.size()) chars_.push_back(decode_utf8(pattern, pos));
  }

  Parsed<ParsedRegex> run() {
    ParsedRegex out;
    out.root = REGEX_TRY(parse_alternation());
    // parse_alternation stops only at the end or at a `)`. Inside a group that parenthesis belongs
    // to parse_group_body; out here nothing opened it.
    if (pos_ < chars_.size()) return invalid("unmatched `)`", pos_);
    // Group 0 is the whole match, so `(a)(b)` counts three groups.
    out.group_count = groups_ + 1;
    out.group_names = std::move(names_);
    return out;
  }

 private:
  std::unexpected<std::string> invalid(std::string_view reason, std::size_t offset) const {
    return std::unexpected(
        fmt::format("invalid regular expression `{}`: {} (at offset {})", pattern_, reason, offset));
  }
  // For constructs that are recognised but refused, as opposed to malformed ones; the message
  // names the construct and has no offset.
  std::unexpected<std::string> unsupported(std::string_view construct) const {
    return std::unexpected(fmt::format(
        "unsupported regular expression `{}`: {} cannot be matched in linear time and is not supported",
        pattern_, construct));
  }

  Flags flags() const { return {i_, s_, m_, x_}; }

  bool at_end() const { return pos_ >= chars_.size(); }
  // Does no bounds check: at_end must have been ruled out first. peek_is checks for itself.
  char32_t peek() const { return chars_[pos_]; }
  bool peek_is(std::size_t ahead, char32_t c) const {
    return pos_ + ahead < chars_.size() && chars_[pos_ + ahead] == c;
  }
  std::size_t end() const { return chars_.size(); }

  // Extended mode: White_Space and `#` comments up to a line feed are ignored.
  void skip_extended() {
    // A comment stops in front of its line feed, which the next turn of the loop skips as white
    // space. Classes and `\Q…\E` runs never call this, so spaces and `#` inside them stay literal.
    while (!at_end()) {
      const char32_t c = peek();
      if (is_white_space(c)) {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Parsed<RegexNode> parse_alternation() {
    std::vector<RegexNode> alternatives;
    alternatives.push_back(REGEX_TRY(parse_concat()));
    while (!at_end() && peek() == '|') {
      ++pos_;
      alternatives.push_back(REGEX_TRY(parse_concat()));
    }
    // A single branch is returned bare, so an Alternation node has at least two. Their order is
    // the pattern's, which matters because matching prefers the earlier branch.
    if (alternatives.size() == 1) return std::move(alternatives.front());
    return make(Alternation{std::move(alternatives)});
  }

  Parsed<RegexNode> parse_concat() {
    std::vector<RegexNode> parts;
    for (;;) {
      // Tested anew on each turn, because a flag group such as `(?x)` can switch the mode in
      // mid-sequence.
      if (x_) skip_extended();
      if (at_end() || peek() == '|' || peek() == ')') break;
      std::optional<RegexNode> atom = REGEX_TRY(parse_atom(parts));
      // Nothing came back to repeat, so no quantifier is looked for. In `(?i)*` the star is then
      // met by parse_atom, which refuses it.
      if (!atom) continue;
      parts.push_back(REGEX_TRY(parse_quantifier(std::move(*atom))));
    }
    // An empty branch is legal: `a|` and `()` each produce an Empty node.
    if (parts.empty()) return make(Empty{});
    if (parts.size() == 1) return std::move(parts.front());
    return make(Concat{std::move(parts)});
  }

  // An atom that may take a quantifier, or nothing (a flag group, `\Q\E`).
  // A `\Q…\E` run appends all but its last literal to parts itself.
  Parsed<std::optional<RegexNode>> parse_atom(std::vector<RegexNode>& parts) {
    // parse_concat has already excluded the end, `|` and `)`, so there is a character to read and
    // it starts an atom.
    const char32_t c = peek();
    switch (c) {
      // The flags in force are written into the node here, so a later flag change does not affect
      // atoms already parsed.
      case '.': ++pos_; return make(Any{s_});
      case '^': ++pos_; return make(Assertion{m_ ? AssertKind::StartLine : AssertKind::StartText});
      case '$':
        ++pos_;
        return make(Assertion{m_ ? AssertKind::EndLine : AssertKind::EndTextOrFinalNewline});
      case '(': return parse_group();
      case '[': return REGEX_TRY(parse_class());
      case '\\': return parse_escape(parts);
      case '*':
      case '+':
      case '?': return invalid("nothing to repeat", pos_ + 1);
      default: ++pos_; return make(Literal{c, i_});
    }
  }

  // A run of ASCII digits that fits 32 bits; the position moves only on success.
  std::optional<std::uint32_t> read_count() {
    std::size_t p = pos_;
    std::uint64_t v = 0;
    bool overflow = false;
    while (p < chars_.size() && chars_[p] >= '0' && chars_[p] <= '9') {
      v = v * 10 + (chars_[p] - '0');
      // Pinned just above 32 bits: each further digit exceeds the limit again and is pinned again,
      // so the 64-bit value cannot wrap, however long the run.
      if (v > UINT32_MAX) overflow = true, v = UINT32_MAX + std::uint64_t{1};
      ++p;
    }
    if (p == pos_ || overflow) return std::nullopt;
    pos_ = p;
    return static_cast<std::uint32_t>(v);
  }

  Parsed<RegexNode> parse_quantifier(RegexNode atom) {
    // In extended mode `a +` is the same as `a+`. The suffix after the quantifier gets no such
    // skip, so in `a+ ?` the `?` is refused as having nothing to repeat.
    if (x_) skip_extended();
    if (at_end()) return atom;
    std::uint32_t min = 0;
    // Without a value there is no upper limit: `*` gives 0 and none, `{2,}` gives 2 and none,
    // `{3}` gives 3 and 3.
    std::optional<std::uint32_t> max;
    switch (peek()) {
      case '*': ++pos_; break;
      case '+': ++pos_, min = 1; break;
      case '?': ++pos_, max = 1; break;
      case '{': {
        const std::size_t brace = pos_++;
        const auto n = read_count();
        // Also reached when the count does not fit 32 bits, as read_count reports that like a
        // missing number. `{,5}` ends here too, since the lower bound is required.
        if (!n) return invalid("`{` must be escaped or start a `{n,m}` quantifier", brace);
        min = *n;
        if (!at_end() && peek() == '}') {
          ++pos_;
          max = *n;
        } else if (!at_end() && peek() == ',') {
          ++pos_;
          if (!at_end() && peek() == '}') {
            ++pos_;
          } else {
            const auto m = read_count();
            if (!m) return invalid("malformed `{n,m}` quantifier", pos_);
            if (at_end() || peek() != '}') return invalid("unterminated `{n,m}` quantifier", pos_);
            ++pos_;
            max = *m;
          }
        } else {
          return invalid("unterminated `{n,m}` quantifier", pos_);
        }
        if (min > 1000 || (max && *max > 1000)) {
          return invalid("repetition count is too large (the limit is 1000)", pos_);
        }
        if (max && *max < min) return invalid("`{n,m}` needs n <= m", pos_);
        break;
      }
      default: return atom;
    }
    // Only a bare assertion is refused; `(?:^)*` passes, because the atom is then a Group.
    if (std::holds_alternative<Assertion>(atom.v)) {
      return invalid("a quantifier cannot follow an anchor", pos_);
    }
    // Must come before the check for stacked quantifiers below, which would otherwise report `a*+`
    // as nothing to repeat.
    if (!at_end() && peek() == '+') return unsupported("a possessive quantifier");
    bool greedy = true;
    if (!at_end() && peek() == '?') {
      greedy = false;
      ++pos_;
    }
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?')) {
      return invalid("nothing to repeat", pos_);
    }
    return make(Repeat{std::make_unique<RegexNode>(std::move(atom)), min, max, greedy});
  }

  // At `(`.
  Parsed<std::optional<RegexNode>> parse_group() {
    const std::size_t open = pos_++;
    // Saved before any flag letter is read, so that `(?i:b)` restores the state from outside the
    // group and not its own.
    const Flags outer = flags();
    if (at_end() || peek() != '?') {
      // Numbered before the body is parsed, so groups count by their opening parenthesis: in
      // `((a)b)` the outer one is 1 and the inner one 2.
      const std::uint32_t index = ++groups_;
      return REGEX_TRY(parse_group_body(open, outer, true, index));
    }
    ++pos_;
    if (at_end()) return invalid("unknown group flag", end());
    switch (peek()) {
      case ':': ++pos_; return REGEX_TRY(parse_group_body(open, outer, false, 0));
      case '=':
      case '!': return unsupported("lookahead");
      case '>': return unsupported("an atomic group");
      case '<':
        // `(?<` also begins a named group; only a following `=` or `!` makes it lookbehind.
        if (peek_is(1, '=') || peek_is(1, '!')) return unsupported("lookbehind");
        ++pos_;
        return REGEX_TRY(parse_named_group(open, outer));
      case 'P':
        if (peek_is(1, '<')) {
          pos_ += 2;
          return REGEX_TRY(parse_named_group(open, outer));
        }
        break;
      default: break;
    }
    // Once `-` is seen, every later letter switches its flag off: `(?i-sx)` sets i and clears s
    // and x.
    bool clear = false;
    for (;;) {
      if (at_end()) return invalid("unknown group flag", end());
      const char32_t c = peek();
      switch (c) {
        case ')': ++pos_; return std::optional<RegexNode>{};  // flags stay until the enclosing group closes
        case ':': ++pos_; return REGEX_TRY(parse_group_body(open, outer, false, 0));
        case '-': clear = true; break;
        case 'i': i_ = !clear; break;
        case 'm': m_ = !clear; break;
        case 's': s_ = !clear; break;
        case 'x': x_ = !clear; break;
        // Accepted without effect.
        case 'U':
        case 'd':
        case 'u': break;
        default: return invalid("unknown group flag", pos_);
      }
      ++pos_;
    }
  }

  // After `(?<` or `(?P<`.
  Parsed<RegexNode> parse_named_group(std::size_t open, const Flags& outer) {
    std::string name;
    while (!at_end() && (is_ascii_alnum(peek()) || peek() == '_')) name += static_cast<char>(chars_[pos_++]);
    // The loop above stops at the first character that is not an ASCII letter, digit or
    // underscore, so the cast to char loses nothing and anything but `>` here is an error.
    if (name.empty() || at_end() || peek() != '>') return invalid("malformed group name", pos_);
    ++pos_;
    if (names_.contains(name)) return invalid("duplicate group name", pos_);
    const std::uint32_t index = ++groups_;
    names_.emplace(std::move(name), index);
    return parse_group_body(open, outer, true, index);
  }

  // The body of a group up to its `)`; the flags of before the group are restored.
  Parsed<RegexNode> parse_group_body(std::size_t open, const Flags& outer, bool capturing,
                                     std::uint32_t index) {
    // Each nested group adds several call frames, so this limit bounds the recursion. An error
    // leaves depth_ raised, which does not matter because the parse ends with it.
    if (depth_ >= kMaxRegexNesting) return invalid("groups are nested too deeply", open);
    ++depth_;
    RegexNode body = REGEX_TRY(parse_alternation());
    --depth_;
    if (at_end()) return invalid("missing `)`", pos_);
    ++pos_;
    // Undoes both the group's own flags and any set inside it: in `(a(?i)b)c` only b ignores case.
    i_ = outer.i, s_ = outer.s, m_ = outer.m, x_ = outer.x;
    return make(Group{std::make_unique<RegexNode>(std::move(body)), capturing, index});
  }

  // At `\` outside a class.
  Parsed<std::optional<RegexNode>> parse_escape(std::vector<RegexNode>& parts) {
    if (pos_ + 1 >= end()) return invalid("trailing backslash", end());
    const char32_t e = chars_[pos_ + 1];
    const auto assertion = [&](AssertKind k) {
      pos_ += 2;
      return std::optional<RegexNode>(make(Assertion{k}));
    };
    switch (e) {
      case 'A': return assertion(AssertKind::StartText);
      case 'z': return assertion(AssertKind::EndText);
      case 'Z': return assertion(AssertKind::EndTextOrFinalNewline);
      case 'b': return assertion(AssertKind::WordBoundary);
      case 'B': return assertion(AssertKind::NotWordBoundary);
      case 'p':
      case 'P': {
        // Moves past the whole escape; e was read beforehand and still tells p from P. The
        // negation goes on the Class here, whereas inside brackets class_escape puts it on the
        // single item.
        const NamedSet set = REGEX_TRY(parse_property());
        return make(Class{{ClassItem::named(set, false)}, e == 'P', false});
      }
      case 'Q': {
        pos_ += 2;
        std::optional<RegexNode> last;
        // A run without `\E` extends to the end of the pattern.
        while (!at_end() && !(peek() == '\\' && peek_is(1, 'E'))) {
          // The newest literal is held back so that a quantifier binds to it alone: `\Qab\E+` puts
          // a into parts and returns b, giving a followed by one or more b.
          if (last) parts.push_back(std::move(*last));
          last = make(Literal{chars_[pos_++], i_});
        }
        if (!at_end()) pos_ += 2;
        return last;
      }
      case 'k': return unsupported("a named backreference");
      default: break;
    }
    // `\0` is not among these: it starts an octal escape in parse_char_escape.
    if (e >= '1' && e <= '9') return unsupported("a backreference");
    NamedSet set;
    bool negated;
    if (class_escape_set(e, set, negated)) {
      pos_ += 2;
      return make(Class{{ClassItem::named(set, false)}, negated, false});
    }
    const auto c = REGEX_TRY(parse_char_escape());
    // pos_ is still at the backslash, so the offset reported is just past the two-character
    // escape.
    if (!c) return invalid("unknown escape sequence", pos_ + 2);
    return make(Literal{*c, i_});
  }

  // At `\` followed by p or P; the property's set.
  Parsed<NamedSet> parse_property() {
    pos_ += 2;
    if (at_end()) return invalid("malformed `\\p`", end());
    std::string name;
    if (peek() == '{') {
      std::size_t close = pos_ + 1;
      while (close < end() && chars_[close] != '}') ++close;
      if (close >= end()) return invalid("unterminated `\\p{…}`", end());
      for (std::size_t k = pos_ + 1; k < close; ++k) append_utf8(chars_[k], name);
      pos_ = close + 1;
    } else {
      append_utf8(chars_[pos_++], name);
    }
    std::string_view n = name;
    // No name in the table begins with either prefix, so removing it cannot hide an entry.
    if (n.starts_with("Is") || n.starts_with("In")) n.remove_prefix(2);
    for (const auto& p : kProperties) {
      if (p.name == n) return p.set;
    }
    return invalid("unknown character property", pos_);
  }

  // At `\`, a character escape; nothing (and no move) when the character after
  // the backslash is an ASCII letter or digit that names none.
  Parsed<std::optional<char32_t>> parse_char_escape() {
    // The caller has made sure that a character follows the backslash.
    const char32_t e = chars_[pos_ + 1];
    const auto simple = [&](char32_t c) {
      pos_ += 2;
      return std::optional<char32_t>(c);
    };
    switch (e) {
      case 'a': return simple(0x07);
      case 'e': return simple(0x1B);
      case 'f': return simple(0x0C);
      case 'n': return simple(0x0A);
      case 'r': return simple(0x0D);
      case 't': return simple(0x09);
      case '0': {
        pos_ += 2;
        char32_t v = 0;
        for (int k = 0; k < 2 && !at_end() && is_octal(peek()); ++k) v = v * 8 + (chars_[pos_++] - '0');
        // A third octal digit is taken only if the value stays within 255. `\0101` gives 65, the
        // letter A; `\0777` stops at 63, as 511 is too large, and the last 7 becomes a literal of
        // its own.
        if (!at_end() && is_octal(peek()) && v * 8 + (peek() - '0') <= 0377) {
          v = v * 8 + (chars_[pos_++] - '0');
        }
        return std::optional<char32_t>(v);
      }
      case 'x': {
        pos_ += 2;
        if (!at_end() && peek() == '{') {
          ++pos_;
          char32_t v = 0;
          std::size_t digits = 0;
          for (;;) {
            if (at_end()) return invalid("malformed hexadecimal escape", end());
            if (peek() == '}') break;
            const int d = hex_value(peek());
            if (d < 0) return invalid("malformed hexadecimal escape", pos_);
            // Saturate above the largest scalar value; the check below refuses it.
            v = v > 0x10FFFF ? v : v * 16 + static_cast<char32_t>(d);
            ++digits, ++pos_;
          }
          if (digits == 0) return invalid("malformed hexadecimal escape", pos_);
          // Surrogates are refused as well as values beyond the Unicode range, so a character
          // escape always yields a scalar value.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            return invalid("escape is not a Unicode character", pos_);
          }
          ++pos_;
          return std::optional<char32_t>(v);
        }
        return REGEX_TRY(hex_digits(2));
      }
      case 'u': pos_ += 2; return REGEX_TRY(hex_digits(4));
      default: break;
    }
    // An unknown letter or digit is left for the caller to report, while any other character
    // stands for itself, as in `\.` or `\[`.
    if (e < 0x80 && is_ascii_alnum(e)) return std::optional<char32_t>{};
    return simple(e);
  }

  Parsed<std::optional<char32_t>> hex_digits(int count) {
    char32_t v = 0;
    for (int k = 0; k < count; ++k) {
      const int d = at_end() ? -1 : hex_value(peek());
      if (d < 0) return invalid("malformed hexadecimal escape", pos_);
      v = v * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    if (v >= 0xD800 && v <= 0xDFFF) return invalid("escape is not a Unicode character", pos_);
    return std::optional<char32_t>(v);
  }

  // One character of a class: plain or a character escape (\b is U+0008).
  // Class escapes are the caller's; at `\` with one of them this is not called.
  Parsed<char32_t> class_char() {
    if (peek() != '\\') return chars_[pos_++];
    if (pos_ + 1 >= end()) return invalid("trailing backslash", end());
    // Handled before parse_char_escape, which knows no `\b` and would report it as unknown.
    if (chars_[pos_ + 1] == 'b') {
      pos_ += 2;
      return char32_t{0x08};
    }
    const auto c = REGEX_TRY(parse_char_escape());
    if (!c) return invalid("unknown escape sequence in a character class", pos_ + 2);
    return *c;
  }

  // At `\` inside a class: a class escape's named-set item, if it is one.
  Parsed<std::optional<ClassItem>> class_escape() {
    if (pos_ + 1 >= end()) return invalid("trailing backslash", end());
    const char32_t e = chars_[pos_ + 1];
    NamedSet set;
    bool negated;
    if (class_escape_set(e, set, negated)) {
      pos_ += 2;
      return ClassItem::named(set, negated);
    }
    if (e == 'p' || e == 'P') {
      const NamedSet s = REGEX_TRY(parse_property());
      return ClassItem::named(s, e == 'P');
    }
    // pos_ has not moved, so class_char can read the same escape as a character.
    return std::optional<ClassItem>{};
  }

  // At `[`.
  Parsed<RegexNode> parse_class() {
    ++pos_;
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::vector<ClassItem> items;
    // A `]` in first place, also after `^`, is a literal: `[]a]` holds `]` and a, while `[]` is
    // unterminated.
    bool first = true;
    for (;;) {
      if (at_end()) return invalid("missing `]`", end());
      const char32_t c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '&' && peek_is(1, '&')) return unsupported("character class intersection (`&&`)");
      if (c == '[') return unsupported("a nested character class");
      if (c == '\\') {
        const auto named = REGEX_TRY(class_escape());
        if (named) {
          items.push_back(*named);
          continue;
        }
      }
      const char32_t lo = REGEX_TRY(class_char());
      // A hyphen makes a range only if something other than `]` follows it, so `[a-]` holds a and
      // the hyphen. After a named set no range is tried: `[\d-x]` holds the digits, the hyphen and
      // x.
      if (!at_end() && peek() == '-' && pos_ + 1 < end() && chars_[pos_ + 1] != ']') {
        ++pos_;
        if (peek() == '\\') {
          const auto named = REGEX_TRY(class_escape());
          if (named) return invalid("a class range needs a literal end", pos_);
        }
        const char32_t hi = REGEX_TRY(class_char());
        if (hi < lo) return invalid("character range is out of order", pos_);
        items.push_back(ClassItem::range(lo, hi));
      } else {
        items.push_back(ClassItem::range(lo, lo));
      }
    }
    // Case folding is recorded once for the whole class, from the flag in force at its end, which
    // nothing inside brackets can change.
    return make(Class{std::move(items), negated, i_});
  }

  // Used only to quote the pattern in messages. It is a view, so the caller's text must outlive
  // the parser.
  std::string_view pattern_;
  std::vector<char32_t> chars_;
  std::size_t pos_ = 0;
  std::uint32_t groups_ = 0;
  std::map<std::string, std::uint32_t> names_;
  bool i_ = false, s_ = false, m_ = false, x_ = false;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<ParsedRegex, std::string> parse_regex(std::string_view pattern) {
  // Must precede the constructor, which decodes the bytes without any error path of its own.
  if (!utf8_valid(pattern)) {
    return std::unexpected(std::string("invalid regular expression: the pattern is not valid UTF-8"));
  }
  return Parser(pattern).run();
}

}  // namespace qdb
