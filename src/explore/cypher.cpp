#include "explore/cypher.h"
#include "explore/completion_order.h"

#include <algorithm>
#include <array>
#include <deque>
#include <cstring>

#include "text/unicode.h"

namespace qdb::app {

const std::array<std::string_view, 91> CYPHER_KEYWORDS = {
    "ALL",       "ALTER",     "AND",         "AS",        "ASC",      "ASCENDING", "ASSERT",   "BY",
    "CALL",      "CASE",      "CONSTRAINT",  "CONTAINS",  "COUNT",    "CREATE",    "CSV",      "DATABASE",
    "DATABASES", "DEFAULT",   "DELETE",      "DESC",      "DESCENDING", "DETACH",  "DISTINCT", "DROP",
    "ELSE",      "END",       "ENDS",        "EXISTS",    "EXPLAIN",  "FALSE",     "FIELDTERMINATOR", "FOR",
    "FOREACH",   "FROM",      "FULLTEXT",    "GRANT",     "HEADERS",  "IF",        "IN",       "INDEX",
    "INDEXES",   "IS",        "KEY",         "LIMIT",     "LOAD",     "MATCH",     "MERGE",    "NODE",
    "NOT",       "NULL",      "ON",          "OPTIONAL",  "OPTIONS",  "OR",        "ORDER",    "PASSWORD",
    "POINT",     "PROFILE",   "RANGE",       "REMOVE",    "RENAME",   "REPLACE",   "REQUIRE",  "RETURN",
    "REVOKE",    "ROLE",      "ROLES",       "SET",       "SHOW",     "SKIP",      "START",    "STARTS",
    "STOP",      "TERMINATE", "TEXT",        "THEN",      "TO",       "TRANSACTIONS", "TRUE",  "UNION",
    "UNIQUE",    "UNWIND",    "USE",         "USER",      "USERS",    "VECTOR",    "WHEN",     "WHERE",
    "WITH",      "XOR",       "YIELD",
};

namespace {

using K = EditorTokenKind;

struct Char {
  std::uint64_t at;
  char32_t c;
};

// The characters of the text with their offsets. Text that is not UTF-8
// (it never should be) reads a bad byte as U+FFFD so the walk still covers
// every byte.
std::vector<Char> chars_of(std::string_view text) {
  // At most one character per byte: written in place, then cut to size.
  std::vector<Char> out(text.size());
  Char* to = out.data();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      *to++ = {at, b};
      ++i;
      continue;
    }
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len > 1 && i + len <= text.size() && utf8_valid(text.substr(i, len))) {
      *to++ = {at, decode_utf8(text, i)};
    } else {
      *to++ = {at, 0xFFFD};
      ++i;
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

char32_t lower_ascii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool name_start(char32_t c) { return ascii_letter(c) || c == '_' || (c >= 0xAA && is_alphabetic(c)); }
bool name_char(char32_t c) {
  if (c < 0x80) return ascii_letter(c) || ascii_digit(c) || c == '_';
  return is_alphanumeric(c);
}
bool blank(char32_t c) { return c == ' ' || c == '\t'; }
// White space, ASCII decided here without a call: every character is asked.
bool white(char32_t c) { return c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D) : is_white_space(c); }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(static_cast<unsigned char>(a[i])) != lower_ascii(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct Tokenizer {
  std::string_view text;
  std::vector<Char> cs;
  std::vector<EditorToken> out;
  bool at_line_start = true;
  bool expect_label = false;
  bool after_dot = false;
  std::vector<char> open;

  std::uint64_t off(std::size_t i) const { return i < cs.size() ? cs[i].at : text.size(); }
  char32_t at(std::size_t i) const { return i < cs.size() ? cs[i].c : 0; }
  void emit(std::size_t from, std::size_t to, K kind) { out.push_back({off(from), off(to), kind}); }

  std::size_t skip_blanks(std::size_t i) const {
    while (i < cs.size() && blank(cs[i].c)) ++i;
    return i;
  }
  // From an opening backtick at i: past the first closing backtick not
  // followed by another, or the end.
  std::size_t quoted_end(std::size_t i) const {
    ++i;
    while (i < cs.size()) {
      if (cs[i].c == '`') {
        if (at(i + 1) == '`') {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return cs.size();
  }
  std::size_t plain_name_end(std::size_t i) const {
    ++i;
    while (i < cs.size() && name_char(cs[i].c)) ++i;
    return i;
  }
  bool is_dotted_call(std::size_t i) const {
    bool any = false;
    while (at(i) == '.' && i + 1 < cs.size() && name_start(at(i + 1))) {
      i = plain_name_end(i + 1);
      if (i >= cs.size()) return false;
      any = true;
    }
    if (!any) return false;
    i = skip_blanks(i);
    return at(i) == '(';
  }
  std::optional<char> innermost() const { return open.empty() ? std::nullopt : std::optional<char>(open.back()); }

  void run() {
    std::size_t i = 0;
    while (i < cs.size()) {
      const char32_t c = cs[i].c;
      if (c == ':' && at_line_start && i + 1 < cs.size() && name_start(cs[i + 1].c)) {
        std::size_t j = i;
        while (j < cs.size() && cs[j].c != '\n') ++j;
        emit(i, j, K::Command);
        i = j;
        continue;
      }
      if (white(c)) {
        std::size_t j = i;
        bool line_break = false;
        while (j < cs.size() && white(cs[j].c)) line_break |= cs[j++].c == '\n';
        emit(i, j, K::Whitespace);
        if (line_break) at_line_start = true;
        i = j;
        continue;
      }
      at_line_start = false;
      if (c == '"' || c == '\'') {
        std::size_t j = i + 1;
        while (j < cs.size()) {
          if (cs[j].c == '\\') {
            j += 2;
            continue;
          }
          if (cs[j].c == c) {
            ++j;
            break;
          }
          ++j;
        }
        j = std::min(j, cs.size());
        emit(i, j, K::String);
        expect_label = after_dot = false;
        i = j;
        continue;
      }
      if (c == '$') {
        std::size_t j = i + 1;
        if (at(j) == '`') {
          j = quoted_end(j);
        } else {
          while (j < cs.size() && name_char(cs[j].c)) ++j;
        }
        emit(i, j, K::Parameter);
        expect_label = false;
        i = j;
        continue;
      }
      if (c == '/' && at(i + 1) == '/') {
        std::size_t j = i;
        while (j < cs.size() && cs[j].c != '\n') ++j;
        emit(i, j, K::Comment);
        i = j;
        continue;
      }
      if (c == '/' && at(i + 1) == '*') {
        std::size_t j = i, depth = 0;
        while (j < cs.size()) {
          if (cs[j].c == '/' && at(j + 1) == '*') {
            ++depth;
            j += 2;
          } else if (cs[j].c == '*' && at(j + 1) == '/') {
            j += 2;
            if (--depth == 0) break;
          } else {
            ++j;
          }
        }
        j = std::min(j, cs.size());
        emit(i, j, K::Comment);
        i = j;
        continue;
      }
      if (ascii_digit(c) && !after_dot) {
        std::size_t j = i + 1;
        auto word = [](char32_t x) { return ascii_letter(x) || ascii_digit(x) || x == '_'; };
        while (j < cs.size() && word(cs[j].c)) ++j;
        if (at(j) == '.' && ascii_digit(at(j + 1))) {
          j += 1;
          while (j < cs.size() && (ascii_letter(cs[j].c) || ascii_digit(cs[j].c))) ++j;
        }
        if (j < cs.size() && (cs[j].c == '+' || cs[j].c == '-') && (cs[j - 1].c == 'e' || cs[j - 1].c == 'E')) {
          ++j;
          while (j < cs.size() && ascii_digit(cs[j].c)) ++j;
        }
        emit(i, j, K::Number);
        after_dot = false;
        i = j;
        continue;
      }
      if ((name_start(c) || c == '`') && !(ascii_digit(c))) {
        const bool quoted = c == '`';
        const std::size_t j = quoted ? quoted_end(i) : plain_name_end(i);
        const std::string_view word = text.substr(off(i), off(j) - off(i));
        const std::size_t next = skip_blanks(j);
        K kind;
        if (expect_label) {
          kind = innermost() == '[' ? K::RelType : K::Label;
        } else if (after_dot) {
          kind = K::Property;
        } else if (at(next) == ':' && next < cs.size() && innermost() == '{') {
          kind = K::Property;
        } else if (quoted) {
          kind = K::Identifier;
        } else if (at(next) == '(' && next < cs.size() && !keyword_before_paren(word)) {
          kind = K::Function;
        } else if (at(next) == '.' && next < cs.size() && is_dotted_call(j)) {
          kind = K::Function;
        } else {
          kind = is_keyword(word) ? K::Keyword : K::Identifier;
        }
        emit(i, j, kind);
        i = j;
        after_dot = false;
        if (kind == K::Function) {
          while (at(i) == '.' && i + 1 < cs.size() && name_start(at(i + 1))) {
            const std::size_t e = plain_name_end(i + 1);
            emit(i, e, K::Function);
            i = e;
            if (i >= cs.size()) break;
          }
        }
        expect_label = false;
        continue;
      }
      punct(i);
    }
  }

  void punct(std::size_t& i) {
    static constexpr std::string_view kPairs[] = {"=~", "<>", "<=", ">=", "->", "<-", "=>", "+=", "::"};
    const char32_t c = cs[i].c;
    const char32_t n = i + 1 < cs.size() ? cs[i + 1].c : U' ';
    std::size_t len = 1;
    for (auto p : kPairs) {
      if (c == static_cast<unsigned char>(p[0]) && n == static_cast<unsigned char>(p[1])) len = 2;
    }
    if (len == 1) {
      if (c == '(' || c == '[' || c == '{') open.push_back(static_cast<char>(c));
      if ((c == ')' || c == ']' || c == '}') && !open.empty()) open.pop_back();
    }
    bool label = false;
    if (len == 1 && c == ':') {
      label = innermost() != '{';
    } else if (len == 1 && (c == '|' || c == '!' || c == '&')) {
      label = expect_label;
      if (!label) {
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
          if (it->kind == K::Whitespace) continue;
          label = it->kind == K::Label || it->kind == K::RelType;
          break;
        }
      }
    }
    emit(i, i + len, K::Punct);
    expect_label = label;
    after_dot = len == 1 && c == '.';
    i += len;
  }
};

// Unicode lower case of a whole text, for match keys.
// Appends the lower-case form: ASCII byte by byte, the usual case;
// anything else through the full mapping.
void lower_into(std::string_view s, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + s.size());
  char* to = out.data() + start;
  unsigned high = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    high |= b;
    to[i] = static_cast<char>(b + (static_cast<unsigned>(b - 'A') < 26u ? 32 : 0));
  }
  if (high >= 0x80) {
    out.resize(start);
    append_lowercase_text(s, out);
  }
}

std::string lowered(std::string_view s) {
  std::string out;
  lower_into(s, out);
  return out;
}

}  // namespace

bool is_keyword(std::string_view word) {
  if (word.size() >= 16 || word.empty()) return false;
  // Every word of a query is looked up: upper-cased into a small buffer and
  // found by binary search in a sorted copy of the table.
  static const auto kSorted = [] {
    std::array<std::string_view, CYPHER_KEYWORDS.size()> t{};
    std::copy(CYPHER_KEYWORDS.begin(), CYPHER_KEYWORDS.end(), t.begin());
    std::sort(t.begin(), t.end());
    return t;
  }();
  char upper[16];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto b = static_cast<unsigned char>(word[i]);
    upper[i] = static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
  }
  return std::binary_search(kSorted.begin(), kSorted.end(), std::string_view(upper, word.size()));
}

bool keyword_before_paren(std::string_view word) {
  return is_keyword(word) && !iequal(word, "count") && !iequal(word, "point") && !iequal(word, "exists");
}

std::vector<EditorToken> tokenize_cypher(std::string_view text) {
  Tokenizer t{text, chars_of(text), {}, true, false, false, {}};
  t.out.reserve(t.cs.size() / 3 + 1);
  t.run();
  return std::move(t.out);
}

namespace {

// A name Cypher reads without backticks: a letter or "_", then letters,
// digits and "_". ASCII is checked byte by byte; the rest is decoded.
bool plain_name(std::string_view name) {
  bool plain = !name.empty();
  std::size_t i = 0;
  bool first = true;
  while (plain && i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) {
    const char32_t c = static_cast<unsigned char>(name[i++]);
    plain = first ? name_start(c) : name_char(c);
    first = false;
  }
  if (plain && i < name.size() && !utf8_valid(name.substr(i))) plain = false;
  while (plain && i < name.size()) {
    const char32_t c = decode_utf8(name, i);
    plain = first ? name_start(c) : name_char(c);
    first = false;
  }
  return plain;
}

// The common case of plain_name in one table-driven pass: true only for an
// ASCII name that needs no backticks (false says nothing about others).
bool ascii_plain_name(std::string_view name) {
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> t{};  // 1: may start a name, 2: may continue one
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = t[static_cast<std::size_t>(c - 32)] = 3;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 2;
    t['_'] = 3;
    return t;
  }();
  if (name.empty() || !(kClass[static_cast<unsigned char>(name[0])] & 1)) return false;
  std::uint8_t all = 2;
  for (char c : name.substr(1)) all &= kClass[static_cast<unsigned char>(c)];
  return all != 0;
}

}  // namespace

std::string quote_name(std::string_view name) {
  if (plain_name(name)) return std::string(name);
  std::string out = "`";
  for (char c : name) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  out.push_back('`');
  return out;
}

std::optional<CompletionContext> completion_context(std::string_view text, std::uint64_t cursor) {
  if (cursor > text.size()) return std::nullopt;
  const auto tokens = tokenize_cypher(text);
  std::size_t ti = 0;
  while (ti < tokens.size() && !(tokens[ti].start < cursor && tokens[ti].end >= cursor)) ++ti;
  if (ti == tokens.size()) return std::nullopt;
  const EditorToken& t = tokens[ti];
  auto slice = [&](std::uint64_t a, std::uint64_t b) { return std::string(text.substr(a, b - a)); };
  switch (t.kind) {
    case K::Label: return CompletionContext{slice(t.start, cursor), t.start, t.end, CompletionKind::Label};
    case K::RelType: return CompletionContext{slice(t.start, cursor), t.start, t.end, CompletionKind::RelType};
    case K::Parameter:
      return CompletionContext{slice(t.start + 1, cursor), t.start + 1, t.end, CompletionKind::Parameter};
    case K::Keyword:
    case K::Function:
    case K::Identifier: return CompletionContext{slice(t.start, cursor), t.start, t.end, CompletionKind::Word};
    case K::Property: {
      std::size_t chain = ti;
      auto is_dot = [&](const EditorToken& x) { return x.kind == K::Punct && x.end - x.start == 1 && text[x.start] == '.'; };
      while (chain >= 2 && is_dot(tokens[chain - 1]) && tokens[chain - 2].kind != K::Whitespace) chain -= 2;
      if (chain < ti) {
        std::size_t before = chain;
        while (before > 0 && tokens[before - 1].kind == K::Whitespace) --before;
        if (before > 0) {
          const EditorToken& w = tokens[before - 1];
          if (iequal(text.substr(w.start, w.end - w.start), "CALL")) {
            return CompletionContext{slice(tokens[chain].start, cursor), tokens[chain].start, t.end, CompletionKind::Word};
          }
        }
      }
      return CompletionContext{slice(t.start, cursor), t.start, t.end, CompletionKind::Property};
    }
    case K::Punct: {
      if (cursor != t.start + 1) return std::nullopt;
      const char ch = text[t.start];
      if (ch == '.') return CompletionContext{"", cursor, cursor, CompletionKind::Property};
      if (ch == ':') {
        const auto open = innermost_bracket(tokens, text, ti);
        if (open == '{') return std::nullopt;
        return CompletionContext{"", cursor, cursor, open == '[' ? CompletionKind::RelType : CompletionKind::Label};
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

namespace {

char fold(char c) {
  const auto b = static_cast<unsigned char>(c);
  return static_cast<char>(b + (static_cast<unsigned>(b - 'A') < 26u ? 32 : 0));
}

// Compares two match keys with ASCII letters folded: an ASCII name serves
// as its own key this way, and a lowered key has no capitals to fold.
int folded_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(fold(a[i])), y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The first eight folded bytes, big-endian, so most comparisons of keys end
// on one integer comparison. The capitals of all eight are found at once.
std::uint64_t folded_head(std::string_view key) {
  std::uint64_t x = 0;
  std::memcpy(&x, key.data(), std::min<std::size_t>(key.size(), 8));
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t low = x & (kOnes * 0x7F);
  const std::uint64_t from_a = low + kOnes * (0x80 - 'A');      // high bit: at least 'A'
  const std::uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);  // high bit: beyond 'Z'
  const std::uint64_t capitals = from_a & ~past_z & ~x & (kOnes * 0x80);
  return __builtin_bswap64(x | (capitals >> 2));
}

bool folded_starts_with(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (fold(key[i]) != prefix[i]) return false;
  }
  return true;
}

bool folded_contains(std::string_view key, std::string_view prefix) {
  for (std::size_t at = 0; at + prefix.size() <= key.size(); ++at) {
    if (folded_starts_with(key.substr(at), prefix)) return true;
  }
  return false;
}

bool ascii_text(std::string_view s) {
  unsigned high = 0;
  for (char c : s) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

}  // namespace

std::vector<CompletionItem> completion_items(const CompletionContext& context, const CompletionVocabulary& vocabulary) {
  std::string_view bare = context.prefix;
  while (bare.starts_with('`')) bare.remove_prefix(1);
  const std::string prefix = lowered(bare);
  const bool word = context.kind == CompletionKind::Word;
  if (word && prefix.empty()) return {};

  // A source of thousands of keys costs one look at each: a name stays where
  // it is (only one that needs backticks is copied, only a non-ASCII one is
  // lowered), and the names that start with the prefix are partially sorted
  // as far as the list reaches. They come first, shortest first, then by
  // their lower-case form, then in source order; names that only contain the
  // prefix follow in source order.
  // One record per name that matches; an ASCII name is its own match key,
  // any other keeps its lower-case form in `keys`.
  struct Ranked {
    std::uint64_t head;
    const char* name;      // as inserted
    std::uint32_t size;    // of the name
    std::uint32_t index;   // source order
    std::uint32_t key;     // into `keys`, or kOwnKey
    const char* detail;
  };
  constexpr std::uint32_t kOwnKey = UINT32_MAX;
  std::vector<std::string_view> keys;
  std::deque<std::string> kept;  // quoted names and lowered keys
  auto name_of = [](const Ranked& r) { return std::string_view(r.name, r.size); };
  auto key_of = [&](const Ranked& r) { return r.key == kOwnKey ? name_of(r) : keys[r.key]; };
  auto before = [&](const Ranked& a, const Ranked& b) {
    if (a.size != b.size) return a.size < b.size;
    if (a.head != b.head) return a.head < b.head;
    if (const int c = folded_compare(key_of(a), key_of(b)); c != 0) return c < 0;
    return a.index < b.index;
  };
  // The best names that start with the prefix, kept as a heap with the
  // worst on top, so a name that cannot make the list costs one comparison.
  // A repeated name never enters: the one already met ranks before it.
  std::vector<Ranked> best;
  best.reserve(kCompletionLimit);
  auto offer = [&](const Ranked& r) {
    if (best.size() == kCompletionLimit && !before(r, best.front())) return;
    for (const Ranked& b : best) {
      if (name_of(b) == name_of(r)) return;
    }
    if (best.size() == kCompletionLimit) {
      std::pop_heap(best.begin(), best.end(), before);
      best.pop_back();
    }
    best.push_back(r);
    std::push_heap(best.begin(), best.end(), before);
  };
  // Names that only contain the prefix, in source order, as many as the
  // list could show.
  std::vector<Ranked> contains;
  std::size_t contains_distinct = 0;
  std::uint32_t index = 0;
  auto consider = [&](std::string_view name, const char* detail, bool ascii) {
    const std::uint32_t at = index++;
    std::string_view key = name;
    std::uint32_t key_slot = kOwnKey;
    if (!ascii && !ascii_text(name)) {
      key = kept.emplace_back(lowered(name));
      key_slot = static_cast<std::uint32_t>(keys.size());
      keys.push_back(key);
    }
    // A backtick has no case: the match looks past the leading ones.
    std::string_view k = key;
    while (k.starts_with('`')) k.remove_prefix(1);
    const auto size = static_cast<std::uint32_t>(name.size());
    if (folded_starts_with(k, prefix)) {
      if (word && k.size() == prefix.size()) return;
      offer({folded_head(key), name.data(), size, at, key_slot, detail});
    } else if (contains_distinct < kCompletionLimit && folded_contains(k, prefix)) {
      if (contains.empty() || name_of(contains.back()) != name) ++contains_distinct;
      contains.push_back({0, name.data(), size, at, key_slot, detail});
    }
  };
  auto from = [&](const std::vector<std::string>& names, const char* detail) {
    for (const auto& n : names) {
      // Once the list is full of names that start with the prefix, nothing
      // else shows, and a longer name cannot rank into it (length comes
      // first, and backticks only lengthen).
      if (best.size() == kCompletionLimit && n.size() > best.front().size) continue;
      if (ascii_plain_name(n)) {
        consider(n, detail, true);
      } else if (plain_name(n)) {
        consider(n, detail, false);
      } else {
        consider(kept.emplace_back(quote_name(n)), detail, false);
      }
    }
  };
  switch (context.kind) {
    case CompletionKind::Label: from(vocabulary.labels, "label"); break;
    case CompletionKind::RelType: from(vocabulary.rel_types, "type"); break;
    case CompletionKind::Property: from(vocabulary.property_keys, "property"); break;
    case CompletionKind::Parameter: from(vocabulary.param_names, "parameter"); break;
    case CompletionKind::Word:
      for (auto k : CYPHER_KEYWORDS) consider(k, "keyword", true);
      for (const auto& p : vocabulary.procedures) consider(p, "procedure", false);
      break;
  }
  // The heap chose the names by the same order; the list itself is put in
  // the editor's order, ties in source order.
  std::ranges::sort(best, {}, &Ranked::index);
  std::ranges::stable_sort(best, [&](const Ranked& x, const Ranked& y) { return completion_less(name_of(x), name_of(y)); });
  std::vector<CompletionItem> out;
  auto take = [&](const Ranked& r) { out.push_back({std::string(name_of(r)), r.detail, context.kind}); };
  for (const Ranked& r : best) take(r);
  const std::size_t first = out.size();
  for (const Ranked& c : contains) {
    if (out.size() >= kCompletionLimit) break;
    if (out.size() == first || out.back().name != name_of(c)) take(c);
  }
  return out;
}

std::vector<BracketToken> bracket_tokens(const std::vector<EditorToken>& tokens, std::string_view text) {
  std::vector<BracketToken> out;
  for (const auto& t : tokens) {
    if (t.kind != K::Punct || t.end - t.start != 1) continue;
    const char c = text[t.start];
    if (std::strchr("()[]{}", c) && c != 0) out.push_back({t.start, c});
  }
  return out;
}

std::optional<char> innermost_bracket(const std::vector<EditorToken>& tokens, std::string_view text, std::size_t index) {
  std::vector<char> open;
  for (std::size_t i = 0; i < index && i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.kind != K::Punct || t.end - t.start != 1) continue;
    const char c = text[t.start];
    if (c == '(' || c == '[' || c == '{') open.push_back(c);
    if ((c == ')' || c == ']' || c == '}') && !open.empty()) open.pop_back();
  }
  return open.empty() ? std::nullopt : std::optional<char>(open.back());
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> matching_bracket(std::string_view text, std::uint64_t cursor) {
  const auto brackets = bracket_tokens(tokenize_cypher(text), text);
  auto find = [&](std::uint64_t offset) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < brackets.size(); ++i) {
      if (brackets[i].offset == offset) return i;
    }
    return std::nullopt;
  };
  std::optional<std::size_t> at = find(cursor);
  if (!at && cursor > 0) at = find(cursor - 1);
  if (!at) return std::nullopt;
  const char c = brackets[*at].ch;
  const bool opening = c == '(' || c == '[' || c == '{';
  const char partner = c == '(' ? ')' : c == '[' ? ']' : c == '{' ? '}' : c == ')' ? '(' : c == ']' ? '[' : '{';
  long depth = 0;
  for (std::size_t i = *at; i < brackets.size(); opening ? ++i : --i) {
    if (brackets[i].ch == c) ++depth;
    if (brackets[i].ch == partner && --depth == 0) return std::pair{brackets[*at].offset, brackets[i].offset};
    if (!opening && i == 0) break;
  }
  return std::nullopt;
}

std::vector<TextMatch> find_matches(std::string_view text, std::string_view needle, bool match_case) {
  std::vector<TextMatch> out;
  if (needle.empty()) return out;
  if (match_case) {
    std::size_t from = 0;
    while (from + needle.size() <= text.size()) {
      const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
      if (!hit) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      out.push_back({at, at + needle.size()});
      from = at + needle.size();
    }
    return out;
  }
  // Each character's lower-case form on its own (no Final_Sigma context):
  // a text character matches exactly the needle's forms, whole. The forms
  // are laid end to end and searched as one text; a hit counts when it
  // begins and ends on the edges of forms.
  std::string key;
  for (const auto& c : chars_of(needle)) append_full_lowercase(c.c, key);
  unsigned high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  std::string lower(text.size(), '\0');
  constexpr std::uint64_t kInside = UINT64_MAX;
  std::vector<std::uint64_t> origin;  // per byte of `lower`: where its character starts in the text, or kInside
  if (high < 0x80) {
    // ASCII: a form is one byte, at the same offset.
    for (std::size_t i = 0; i < text.size(); ++i) lower[i] = fold(text[i]);
  } else {
    lower.clear();
    origin.reserve(text.size() + 1);
    for (const auto& c : chars_of(text)) {
      const std::size_t at = lower.size();
      if (c.c < 0x80) {
        lower.push_back(fold(static_cast<char>(c.c)));
      } else {
        append_full_lowercase(c.c, lower);
      }
      origin.push_back(c.at);
      origin.resize(origin.size() + (lower.size() - at - 1), kInside);
    }
    origin.push_back(text.size());
  }
  auto edge = [&](std::size_t k) { return origin.empty() ? k : origin[k]; };
  std::size_t from = 0;
  while (from + key.size() <= lower.size()) {
    const void* hit = memmem(lower.data() + from, lower.size() - from, key.data(), key.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - lower.data());
    const std::uint64_t start = edge(at), end = edge(at + key.size());
    if (start == kInside || end == kInside) {
      from = at + 1;
      continue;
    }
    out.push_back({start, end});
    from = at + key.size();
  }
  return out;
}

std::pair<std::string, std::size_t> replace_all(std::string_view text, std::string_view needle,
                                                std::string_view replacement, bool match_case) {
  const auto matches = find_matches(text, needle, match_case);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const auto& [a, b] : matches) {
    out.append(text.substr(from, a - from));
    out.append(replacement);
    from = b;
  }
  out.append(text.substr(from));
  return {std::move(out), matches.size()};
}

}  // namespace qdb::app
