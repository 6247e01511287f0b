#include "explore/cypher.h"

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
      if (is_white_space(c)) {
        std::size_t j = i;
        bool line_break = false;
        while (j < cs.size() && is_white_space(cs[j].c)) line_break |= cs[j++].c == '\n';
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

std::vector<CompletionItem> completion_items(const CompletionContext& context, const CompletionSources& sources) {
  // A source of thousands of keys costs one look at each and a partial
  // sort: names stay where they are (only those that need backticks are
  // copied), lower-case forms go into one buffer, and only the names that
  // make the list are copied out.
  struct Candidate {
    std::string_view name;  // as inserted
    const char* detail;
  };
  std::vector<Candidate> candidates;
  std::deque<std::string> quoted;
  auto from = [&](const std::vector<std::string>& names, const char* detail) {
    candidates.reserve(candidates.size() + names.size());
    for (const auto& n : names) {
      if (ascii_plain_name(n) || plain_name(n)) {
        candidates.push_back({n, detail});
      } else {
        candidates.push_back({quoted.emplace_back(quote_name(n)), detail});
      }
    }
  };
  switch (context.kind) {
    case CompletionKind::Label: from(sources.labels, "label"); break;
    case CompletionKind::RelType: from(sources.rel_types, "type"); break;
    case CompletionKind::Property: from(sources.property_keys, "property"); break;
    case CompletionKind::Parameter: from(sources.parameters, "parameter"); break;
    case CompletionKind::Word:
      for (auto k : CYPHER_KEYWORDS) candidates.push_back({k, "keyword"});
      for (const auto& p : sources.procedures) candidates.push_back({p, "procedure"});
      break;
  }
  std::string_view bare = context.prefix;
  while (bare.starts_with('`')) bare.remove_prefix(1);
  const std::string prefix = lowered(bare);
  const bool word = context.kind == CompletionKind::Word;
  if (word && prefix.empty()) return {};
  // Names that start with the prefix come first, shortest first, then by
  // their lower-case form, then in source order; names that only contain
  // it follow in source order.
  struct Ranked {
    std::size_t index;
    std::size_t lower_at, lower_size;
  };
  std::vector<Ranked> starts;
  starts.reserve(candidates.size());
  std::vector<std::size_t> contains;
  std::string lowers;
  std::string lower;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A backtick has no case: the key is the lower-case name without its
    // leading backticks.
    lower.clear();
    lower_into(candidates[i].name, lower);
    std::string_view k = lower;
    while (k.starts_with('`')) k.remove_prefix(1);
    if (word && k == prefix) continue;
    if (k.starts_with(prefix)) {
      starts.push_back({i, lowers.size(), lower.size()});
      lowers += lower;
    } else if (k.find(prefix) != std::string_view::npos) {
      contains.push_back(i);
    }
  }
  auto lower_of = [&](const Ranked& r) { return std::string_view(lowers).substr(r.lower_at, r.lower_size); };
  auto before = [&](const Ranked& a, const Ranked& b) {
    const std::size_t sa = candidates[a.index].name.size(), sb = candidates[b.index].name.size();
    if (sa != sb) return sa < sb;
    if (const int c = lower_of(a).compare(lower_of(b)); c != 0) return c < 0;
    return a.index < b.index;
  };
  std::vector<CompletionItem> out;
  auto take = [&](std::size_t i) {
    out.push_back({std::string(candidates[i].name), candidates[i].detail, context.kind});
  };
  // Sorted only as far as the list reaches; a repeated name takes a place
  // of the sorted part, which then grows.
  std::size_t sorted = std::min(starts.size(), kCompletionLimit);
  for (;;) {
    std::partial_sort(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(sorted), starts.end(), before);
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < sorted; ++i) {
      distinct += i == 0 || candidates[starts[i].index].name != candidates[starts[i - 1].index].name;
    }
    if (distinct >= kCompletionLimit || sorted == starts.size()) break;
    sorted = std::min(starts.size(), sorted * 2);
  }
  for (std::size_t i = 0; i < sorted && out.size() < kCompletionLimit; ++i) {
    const std::size_t c = starts[i].index;
    if (out.empty() || out.back().name != candidates[c].name) take(c);
  }
  const std::size_t first = out.size();
  for (std::size_t c : contains) {
    if (out.size() >= kCompletionLimit) break;
    if (out.size() == first || out.back().name != candidates[c].name) take(c);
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
  // a text character matches exactly the needle's forms, whole.
  std::string key;
  for (const auto& c : chars_of(needle)) append_full_lowercase(c.c, key);
  const std::vector<Char> cs = chars_of(text);
  std::vector<std::string> forms(cs.size());
  auto form = [&](std::size_t i) -> const std::string& {
    if (forms[i].empty()) {
      const char32_t c = cs[i].c;
      if (c < 0x80) {
        forms[i].push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      } else {
        append_full_lowercase(c, forms[i]);
      }
    }
    return forms[i];
  };
  std::size_t i = 0;
  while (i < cs.size()) {
    std::size_t used = 0, j = i;
    while (j < cs.size() && used < key.size()) {
      const std::string& f = form(j);
      if (f.size() > key.size() - used || key.compare(used, f.size(), f) != 0) break;
      used += f.size();
      ++j;
    }
    if (used == key.size() && j > i) {
      out.push_back({cs[i].at, j < cs.size() ? cs[j].at : text.size()});
      i = j;
    } else {
      ++i;
    }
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
