// program.h: the compiled form of a regular expression, a flat list of
// instructions that both matchers (pike.h, dfa.h) run, and the compiler that
// builds it from a parse tree. A Program is immutable once compiled and may be
// read by any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex/syntax.h"

namespace qdb {

// A compiled class: its items, negated and case-insensitive flags, and the
// answer for every ASCII character worked out once.
struct ClassSet {
  std::vector<ClassItem> items;
  bool negated = false;
  bool case_insensitive = false;
  std::array<std::uint64_t, 2> ascii{};  // bit c: the class accepts c

  bool accepts(char32_t c) const {
    if (c < 0x80) return (ascii[c >> 6] >> (c & 63)) & 1;
    return accepts_slow(c);
  }
  bool accepts_slow(char32_t c) const;
};

enum class InstOp : std::uint8_t { Char, Any, Class, Split, Jump, Save, Assert, Match };

// One instruction; indices are positions in the program.
//   Char    a: the character (already lowercased when flag, case-insensitive, is set)
//   Any     flag: the dot matches a line feed
//   Class   a: index of its ClassSet in Program::classes (shared by every copy)
//   Split   a: preferred target, b: other target
//   Jump    a: target
//   Save    a: slot number
//   Assert  kind
//   Match
struct RegexInst {
  InstOp op = InstOp::Match;
  bool flag = false;
  AssertKind kind = AssertKind::StartText;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

struct Program {
  std::vector<RegexInst> insts;
  std::vector<ClassSet> classes;
  std::uint32_t group_count = 1;

  // What the matchers may take for granted, worked out by the compiler.
  bool has_assertions = false;
  // The bytes every match begins with (possibly none), and the index of the
  // one to look for when searching for them (literal.h).
  std::string prefix;
  std::size_t prefix_rare = 0;
  // Without a prefix: when every match must begin with one of a few rare
  // bytes, start_bytes marks them (a superset is fine), so a search with no
  // thread alive can skip to the next one.
  bool use_start_bytes = false;
  std::array<bool, 256> start_bytes{};
  // The program is exactly the prefix: no groups, no assertions, nothing else.
  bool pure_literal = false;
  // When every match is a row of at most 63 items, each a set of ASCII
  // characters (no character beyond ASCII in any) taken once, one or more
  // times (x+), at most once (x?) or any number of times (x*), whether a
  // short text holds a match, or is one, is found by the shift-and method
  // over its bytes: bit i + 1 of a word is set when the first i + 1 items
  // match ending at the byte just read; bit 0 stands for the start. Bit
  // i + 1 of shift_and_masks[b] is set when item i accepts byte b (never
  // for a byte above 0x7F, so no match spans a character beyond ASCII).
  // Items that may be left out come in blocks; shift_and_before marks the
  // bit before each block and shift_and_block_end its last.
  bool use_shift_and = false;
  std::uint64_t shift_and_repeat = 0;     // x+ and x*
  std::uint64_t shift_and_optional = 0;   // x? and x*
  std::uint64_t shift_and_before = 0;
  std::uint64_t shift_and_block_end = 0;
  std::uint64_t shift_and_last = 0;       // the last item's bit
  std::array<std::uint64_t, 256> shift_and_masks{};
  // ASCII characters that no instruction or assertion tells apart share a
  // class; the lazy DFA keeps one transition per class.
  std::array<std::uint8_t, 128> byte_class{};
  std::uint32_t byte_class_count = 1;
};

// The most instructions a program may have.
constexpr std::size_t kMaxRegexProgram = 50'000;
// The most entries of the two slot tables a match preallocates
// (program length × slot count).
constexpr std::size_t kMaxRegexSlotTable = std::size_t{1} << 24;

// Compiles a parse tree. The failure is the complete message,
// "invalid regular expression `{}`: regular expression is too large".
std::expected<Program, std::string> compile_program(const ParsedRegex& parsed, std::string_view pattern);

// True when c is in the named set (the items' negated byte not applied).
bool in_named_set(NamedSet set, char32_t c);

// What an assertion sees on either side of a position.
enum class Side : std::uint8_t { None, Newline, Word, Other };

inline bool is_ascii_word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline Side side_of(char32_t c) {
  return c == '\n' ? Side::Newline : is_ascii_word(c) ? Side::Word : Side::Other;
}
// The side before a byte position of UTF-8 text: a byte above 0x7F there is
// the end of a non-ASCII character, neither a word character nor a line feed.
inline Side side_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return Side::None;
  const auto b = static_cast<unsigned char>(text[pos - 1]);
  return b < 0x80 ? side_of(b) : Side::Other;
}

// final_newline: the character after is a line feed that is the text's last byte.
inline bool assertion_holds(AssertKind kind, Side before, Side after, bool final_newline) {
  switch (kind) {
    case AssertKind::StartText: return before == Side::None;
    case AssertKind::EndText: return after == Side::None;
    case AssertKind::EndTextOrFinalNewline:
      return after == Side::None || (after == Side::Newline && final_newline);
    case AssertKind::StartLine: return before == Side::None || before == Side::Newline;
    case AssertKind::EndLine: return after == Side::None || after == Side::Newline;
    case AssertKind::WordBoundary: return (before == Side::Word) != (after == Side::Word);
    case AssertKind::NotWordBoundary: return (before == Side::Word) == (after == Side::Word);
  }
  return false;
}

// The ASCII letters that some character beyond ASCII maps to by a simple
// case mapping (U+0130 and U+0131 to i and I, U+017F to S, U+212A to k),
// with their other cases: a folded set that holds none of them takes no
// character beyond ASCII.
inline constexpr std::string_view kAsciiFoldTargets = "IKSiks";

// Whether a Char, Any or Class instruction accepts the character.
bool char_matches_folded(char32_t stored, char32_t c);
inline bool inst_accepts(const Program& prog, const RegexInst& inst, char32_t c) {
  switch (inst.op) {
    case InstOp::Char:
      if (c == inst.a) return true;
      return inst.flag && char_matches_folded(inst.a, c);
    case InstOp::Any: return c != '\n' || inst.flag;
    case InstOp::Class: return prog.classes[inst.a].accepts(c);
    default: return false;
  }
}

// Decodes the character at pos of UTF-8 text into c and returns its length.
// The text is valid UTF-8; on anything else this still stays inside it.
inline std::size_t decode_char(std::string_view s, std::size_t pos, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (n > s.size() - pos) n = s.size() - pos;
  char32_t v = b0 & (b0 >= 0xF0 ? 0x07 : b0 >= 0xE0 ? 0x0F : 0x1F);
  for (std::size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  c = v;
  return n;
}

}  // namespace qdb
