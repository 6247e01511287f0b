// syntax.h: the parse tree of a regular expression and the parser that builds
// it from pattern text. The tree is a plain value owned by whoever parsed it;
// the compiler (program.h) turns it into a program and drops it.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qdb {

// Sets of characters a class can name; the values are part of ClassItem's form.
enum class NamedSet : std::uint8_t {
  AsciiDigit = 0,
  AsciiWord = 1,
  AsciiSpace = 2,
  Alphabetic = 3,
  Uppercase = 4,
  Lowercase = 5,
  Numeric = 6,
  Alphanumeric = 7,
  AsciiPunctuation = 8,
  WhiteSpace = 9,
  Control = 10,
  Ascii = 11,
};

// Zero-width tests on the characters around a position.
enum class AssertKind : std::uint8_t {
  StartText = 0,
  EndText = 1,
  EndTextOrFinalNewline = 2,
  StartLine = 3,
  EndLine = 4,
  WordBoundary = 5,
  NotWordBoundary = 6,
};

// One item of a bracketed class, eight bytes: an inclusive range of
// characters, or a named set marked by a first word with every bit set
// (never a character) and a second word holding the negated byte and the kind.
class ClassItem {
 public:
  static constexpr char32_t kNamedMarker = 0xFFFFFFFF;

  static ClassItem range(char32_t first, char32_t last) { return ClassItem(first, last); }
  static ClassItem named(NamedSet set, bool negated) {
    return ClassItem(kNamedMarker, static_cast<char32_t>(negated) | (static_cast<char32_t>(set) << 8));
  }

  bool is_named() const { return first_ == kNamedMarker; }
  char32_t first() const { return first_; }
  char32_t last() const { return last_; }
  NamedSet set() const { return static_cast<NamedSet>((last_ >> 8) & 0xFF); }
  bool negated() const { return (last_ & 0xFF) != 0; }

  bool operator==(const ClassItem&) const = default;

 private:
  ClassItem(char32_t a, char32_t b) : first_(a), last_(b) {}
  char32_t first_;
  char32_t last_;
};
static_assert(sizeof(ClassItem) == 8);

struct RegexNode;

namespace regex_node {
struct Empty {};
struct Literal {
  char32_t c;
  bool case_insensitive;
};
struct Any {
  bool dot_matches_newline;
};
struct Class {
  std::vector<ClassItem> items;
  bool negated;
  bool case_insensitive;
};
struct Concat {
  std::vector<RegexNode> parts;
};
struct Alternation {
  std::vector<RegexNode> alternatives;
};
struct Repeat {
  std::unique_ptr<RegexNode> sub;
  std::uint32_t min;
  std::optional<std::uint32_t> max;
  bool greedy;
};
struct Group {
  std::unique_ptr<RegexNode> sub;
  bool capturing;
  std::uint32_t index;  // meaningful when capturing
};
struct Assertion {
  AssertKind kind;
};
}  // namespace regex_node

// The parse tree. Its depth is bounded by the parser's nesting limit, so the
// recursive destructor and compiler cannot exhaust the stack.
struct RegexNode {
  std::variant<regex_node::Empty, regex_node::Literal, regex_node::Any, regex_node::Class,
               regex_node::Concat, regex_node::Alternation, regex_node::Repeat, regex_node::Group,
               regex_node::Assertion>
      v;
};

struct ParsedRegex {
  RegexNode root;
  std::uint32_t group_count = 1;  // group 0, the whole match, included
  std::map<std::string, std::uint32_t> group_names;
};

// Groups nested deeper than this are refused: the parser, the compiler and the
// tree's destructor all recurse once per level.
constexpr std::size_t kMaxRegexNesting = 500;

// Parses a pattern (valid UTF-8). A failure is the complete message, such as
// "invalid regular expression `a)`: unmatched `)` (at offset 1)".
std::expected<ParsedRegex, std::string> parse_regex(std::string_view pattern);

}  // namespace qdb
