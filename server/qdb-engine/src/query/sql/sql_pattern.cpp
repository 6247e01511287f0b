#include "query/sql/sql_pattern.h"

#include <string>
#include <utility>
#include <vector>

#include "text/unicode.h"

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

struct Pattern {
  std::vector<char32_t> elems;
  std::vector<std::size_t> class_of;  // per element: the index into classes for kClass
  std::vector<CharClass> classes;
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
};

Buffers& buffers() {
  thread_local Buffers b;
  b.compiled.elems.clear();
  b.compiled.class_of.clear();
  b.compiled.classes.clear();
  return b;
}

bool element_matches(const Pattern& p, std::size_t j, char32_t c) {
  const char32_t e = p.elems[j];
  if (e == kAnyOne) return true;
  if (e == kClass) return p.classes[p.class_of[j]].holds(c);
  return e == c;
}

// The single-backtrack walk: on a mismatch, the last star takes one more
// subject character and the match resumes after it.
bool match(const Pattern& p, const std::vector<char32_t>& s) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t star = 0;
  std::size_t mark = 0;
  bool have_star = false;
  const std::size_t n = p.elems.size();
  while (i < s.size()) {
    if (j < n && p.elems[j] == kAnyRun) {
      have_star = true;
      star = j++;
      mark = i;
    } else if (j < n && element_matches(p, j, s[i])) {
      ++i;
      ++j;
    } else if (have_star) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < n && p.elems[j] == kAnyRun) ++j;
  return j == n;
}

void push(Pattern& p, char32_t e) {
  p.elems.push_back(e);
  p.class_of.push_back(0);
}

}  // namespace

bool sql_like_match(std::string_view subject, std::string_view pattern, std::optional<char32_t> escape, bool fold) {
  Buffers& buf = buffers();
  decode_all(pattern, false, buf.pattern);
  const std::vector<char32_t>& pat = buf.pattern;
  Pattern& p = buf.compiled;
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
  decode_all(subject, fold, buf.subject);
  return match(p, buf.subject);
}

bool sql_glob(std::string_view subject, std::string_view pattern) {
  Buffers& buf = buffers();
  decode_all(pattern, false, buf.pattern);
  const std::vector<char32_t>& pat = buf.pattern;
  Pattern& p = buf.compiled;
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
  decode_all(subject, false, buf.subject);
  return match(p, buf.subject);
}

}  // namespace qdb
