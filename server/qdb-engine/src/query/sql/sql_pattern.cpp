#include "query/sql/sql_pattern.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "text/unicode.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

// Pattern elements: a literal code point, or one of these values above the
// Unicode range, so no literal equals a wildcard.
constexpr char32_t kAnyOne = 0x110000;
constexpr char32_t kAnyRun = 0x110001;
constexpr char32_t kClass = 0x110002;

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool holds(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (c >= lo && c <= hi);
    return in != negated;
  }
};

// The ASCII bytes an element accepts, one bit each.
struct ByteSet {
  std::uint64_t bits[2] = {0, 0};
  bool has(unsigned char b) const { return b < 128 && ((bits[b >> 6] >> (b & 63)) & 1) != 0; }
  void add(unsigned b) { bits[b >> 6] |= std::uint64_t{1} << (b & 63); }
};

struct Pattern {
  std::vector<char32_t> elems;
  std::vector<std::size_t> class_of;  // per element: the index into classes for kClass
  std::vector<CharClass> classes;
  // Per element, for ASCII subjects: the bytes it accepts, folding included,
  // and the one byte when it accepts exactly one (else -1).
  std::vector<ByteSet> bytes;
  std::vector<int> only_byte;
};

char32_t fold_code_point(char32_t c) {
  if (c < 192) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  std::string lower;
  append_full_lowercase(c, lower);
  std::size_t pos = 0;
  return lower.empty() ? c : decode_utf8(lower, pos);
}

// Into a buffer the thread reuses: a pattern test runs once per row.
void decode_all(std::string_view s, bool fold, std::vector<char32_t>& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      ++i;
      out.push_back(fold && byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      continue;
    }
    const char32_t c = decode_utf8(s, i);
    out.push_back(fold ? fold_code_point(c) : c);
  }
}

struct Buffers {
  std::vector<char32_t> pattern;
  std::vector<char32_t> subject;
  Pattern compiled;
  // What `compiled` was built from: a test runs once per row, mostly with
  // the same pattern, which is then compiled once.
  std::string source;
  int mode = -1;
};

Buffers& buffers() {
  constinit thread_local ThreadOwned<Buffers> b;
  return *b;
}

// The compiled pattern for (mode, text), built by compile() only when it is
// not the one the thread built last.
template <class Compile>
const Pattern& compiled_pattern(Buffers& b, int mode, std::string_view text, Compile compile) {
  if (b.mode != mode || b.source != text) {
    b.mode = -1;  // stays unset should compile() throw
    b.compiled.elems.clear();
    b.compiled.class_of.clear();
    b.compiled.classes.clear();
    compile(b);
    b.source.assign(text);
    b.mode = mode;
  }
  return b.compiled;
}

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool element_matches(const Pattern& p, std::size_t j, char32_t c) {
  const char32_t e = p.elems[j];
  if (e == kAnyOne) return true;
  if (e == kClass) return p.classes[p.class_of[j]].holds(c);
  return e == c;
}

// A subject the matcher reads: decoded code points, or the bytes of an
// ASCII text tested against each element's byte set.
struct CodePoints {
  const Pattern& p;
  const char32_t* s;
  bool test(std::size_t j, std::size_t pos) const { return element_matches(p, j, s[pos]); }
  // The first place in [from, to) where element j matches, or to.
  std::size_t find(std::size_t j, std::size_t from, std::size_t to) const {
    while (from < to && !test(j, from)) ++from;
    return from;
  }
};

struct AsciiBytes {
  const Pattern& p;
  const unsigned char* s;
  bool test(std::size_t j, std::size_t pos) const { return p.bytes[j].has(s[pos]); }
  std::size_t find(std::size_t j, std::size_t from, std::size_t to) const {
    if (from >= to) return to;
    if (p.only_byte[j] >= 0) {
      const void* hit = std::memchr(s + from, p.only_byte[j], to - from);
      return hit == nullptr ? to : static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
    }
    while (from < to && !test(j, from)) ++from;
    return from;
  }
};

// Whether elements [from, to) match the subject at pos, one character each.
template <class Subject>
bool segment_at(const Subject& sub, std::size_t from, std::size_t to, std::size_t pos) {
  for (std::size_t j = from; j < to; ++j, ++pos) {
    if (!sub.test(j, pos)) return false;
  }
  return true;
}

// Every element but a star takes exactly one character, so the pieces
// between the stars have fixed lengths: the piece before the first star
// must stand at the start, the one after the last at the end, and each one
// between is taken at its leftmost place after the one before it; an
// earlier place never leaves less room for the rest. A match costs at most
// the product of the two lengths, and no stack.
template <class Subject>
bool match(const Pattern& p, std::size_t len, const Subject& sub) {
  const std::vector<char32_t>& e = p.elems;
  const std::size_t n = e.size();
  std::size_t first = 0;
  while (first < n && e[first] != kAnyRun) ++first;
  if (first == n) return len == n && segment_at(sub, 0, n, 0);
  if (len < first || !segment_at(sub, 0, first, 0)) return false;
  std::size_t last = n - 1;
  while (e[last] != kAnyRun) --last;
  const std::size_t tail = n - last - 1;
  if (len - first < tail) return false;
  const std::size_t limit = len - tail;  // where the last piece starts
  if (!segment_at(sub, last + 1, n, limit)) return false;
  std::size_t i = first;
  std::size_t j = first;
  while (j < last) {
    while (j < last && e[j] == kAnyRun) ++j;
    std::size_t end = j;
    while (end < last && e[end] != kAnyRun) ++end;
    const std::size_t piece = end - j;
    if (piece == 0) break;
    // Only the places where the piece's first element matches are tried.
    for (;;) {
      if (limit - i < piece) return false;
      i = sub.find(j, i, limit - piece + 1);
      if (i > limit - piece) return false;
      if (segment_at(sub, j + 1, end, i + 1)) break;
      ++i;
    }
    i += piece;
    j = end;
  }
  return true;
}

// An ASCII subject is matched on its bytes, without decoding it.
bool match_subject(const Pattern& p, std::string_view subject, bool fold, Buffers& buf) {
  if (is_ascii(subject)) {
    return match(p, subject.size(), AsciiBytes{p, reinterpret_cast<const unsigned char*>(subject.data())});
  }
  decode_all(subject, fold, buf.subject);
  return match(p, buf.subject.size(), CodePoints{p, buf.subject.data()});
}

// The byte sets of every element, once per compiled pattern. An ASCII
// byte is folded as decode_all folds it, then compared.
void build_byte_sets(Pattern& p, bool fold) {
  p.bytes.assign(p.elems.size(), ByteSet{});
  p.only_byte.assign(p.elems.size(), -1);
  for (std::size_t j = 0; j < p.elems.size(); ++j) {
    if (p.elems[j] == kAnyRun) continue;
    int count = 0;
    int one = -1;
    for (char32_t b = 0; b < 128; ++b) {
      const char32_t c = fold && b >= 'A' && b <= 'Z' ? b + 32 : b;
      if (element_matches(p, j, c)) {
        p.bytes[j].add(b);
        ++count;
        one = static_cast<int>(b);
      }
    }
    if (count == 1) p.only_byte[j] = one;
  }
}

void push(Pattern& p, char32_t e) {
  p.elems.push_back(e);
  p.class_of.push_back(0);
}

void compile_like(std::string_view pattern, std::optional<char32_t> escape, bool fold, Buffers& b) {
  decode_all(pattern, false, b.pattern);
  const std::vector<char32_t>& pat = b.pattern;
  Pattern& p = b.compiled;
  p.elems.reserve(pat.size());
  for (std::size_t k = 0; k < pat.size(); ++k) {
    const char32_t c = pat[k];
    if (escape && c == *escape && k + 1 < pat.size()) {
      push(p, fold ? fold_code_point(pat[++k]) : pat[++k]);
    } else if (escape && c == *escape) {
      push(p, fold ? fold_code_point(c) : c);
    } else if (c == '%') {
      push(p, kAnyRun);
    } else if (c == '_') {
      push(p, kAnyOne);
    } else {
      push(p, fold ? fold_code_point(c) : c);
    }
  }
  build_byte_sets(p, fold);
}

void compile_glob(std::string_view pattern, Buffers& b) {
  decode_all(pattern, false, b.pattern);
  const std::vector<char32_t>& pat = b.pattern;
  Pattern& p = b.compiled;
  for (std::size_t k = 0; k < pat.size(); ++k) {
    const char32_t c = pat[k];
    if (c == '*') {
      if (p.elems.empty() || p.elems.back() != kAnyRun) push(p, kAnyRun);
      continue;
    }
    if (c == '?') {
      push(p, kAnyOne);
      continue;
    }
    if (c == '[') {
      CharClass cls;
      std::size_t q = k + 1;
      if (q < pat.size() && pat[q] == '^') {
        cls.negated = true;
        ++q;
      }
      bool closed = false;
      bool first = true;
      while (q < pat.size()) {
        if (pat[q] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
          cls.ranges.emplace_back(pat[q], pat[q + 2]);
          q += 3;
        } else {
          cls.ranges.emplace_back(pat[q], pat[q]);
          ++q;
        }
      }
      if (closed) {
        p.classes.push_back(std::move(cls));
        p.elems.push_back(kClass);
        p.class_of.push_back(p.classes.size() - 1);
        k = q;
        continue;
      }
    }
    push(p, c);
  }
  build_byte_sets(p, false);
}

}  // namespace

bool sql_like_match(std::string_view subject, std::string_view pattern, std::optional<char32_t> escape, bool fold) {
  Buffers& buf = buffers();
  // The mode tells the compiled forms apart: LIKE or ILIKE, and the escape.
  const int mode = (fold ? 1 : 0) + (escape ? 2 + 2 * static_cast<int>(*escape) : 0);
  const Pattern& p =
      compiled_pattern(buf, mode, pattern, [&](Buffers& b) { compile_like(pattern, escape, fold, b); });
  return match_subject(p, subject, fold, buf);
}

bool sql_glob(std::string_view subject, std::string_view pattern) {
  Buffers& buf = buffers();
  // No LIKE mode is negative, nor the unset one below -1.
  const Pattern& p = compiled_pattern(buf, -2, pattern, [&](Buffers& b) { compile_glob(pattern, b); });
  return match_subject(p, subject, false, buf);
}

}  // namespace qdb
