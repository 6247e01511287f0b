// Searching a text: occurrences of a lookup text within a window of
// character positions, and the matches of a regular expression with their
// groups. Positions are characters; the search itself runs over the bytes,
// which for valid UTF-8 matches exactly where the characters match.
#include <algorithm>
#include <functional>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "query/control/query_control.h"
#include "text/regex/regex.h"
#include "text/unicode.h"

namespace qdb::apoc {
namespace {

// from and to are character positions. from is never negative but may lie beyond the text, which
// callers must test before searching; to stays within 0 and length(). offsets holds one entry more
// than there are characters, so an empty text has the single entry 0.
struct SearchArgs {
  std::string text;
  std::string lookup;
  std::vector<std::size_t> offsets;  // byte offset of every character, and the end
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t length() const { return static_cast<std::int64_t>(offsets.size() - 1); }
};

Result<std::optional<SearchArgs>> apoc_text_indexof_args(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(query_error("{}() takes 2 to 4 arguments, got {}", name, args.size()));
  auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  auto lookup = QDB_TRY(apoc_string_arg(name, args[1]));
  if (!text || !lookup) return std::optional<SearchArgs>();
  SearchArgs a;
  a.text = std::move(*text);
  a.lookup = std::move(*lookup);
  // For "aéb" the offsets become 0, 1, 3 and, with the end added below, 4.
  for (std::size_t pos = 0; pos < a.text.size();) {
    a.offsets.push_back(pos);
    decode_utf8(a.text, pos);
  }
  // Has to come before to is set, because length() subtracts one from the size of offsets.
  a.offsets.push_back(a.text.size());
  // A negative start counts as 0. A start beyond the text is kept, so that callers can tell it
  // from a start at the very end.
  if (args.size() > 2) a.from = std::max<std::int64_t>(0, apoc_lenient_int(args[2]));
  a.to = args.size() > 3 ? std::clamp<std::int64_t>(apoc_lenient_int(args[3]), 0, a.length()) : a.length();
  return std::optional<SearchArgs>(std::move(a));
}

// The first character position at or after `at` where the lookup starts and
// ends by `to`; -1 when there is none.
std::int64_t find_from(const SearchArgs& a, std::int64_t at) {
  // Requires at to be between 0 and length(), since it indexes offsets directly.
  const std::size_t begin = a.offsets[static_cast<std::size_t>(at)];
  // When the window ends before it starts, the larger position makes it empty, so end - begin
  // below cannot wrap.
  const std::size_t end = a.offsets[static_cast<std::size_t>(std::max(at, a.to))];
  if (end - begin < a.lookup.size()) return -1;
  const auto first = a.text.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = a.text.begin() + static_cast<std::ptrdiff_t>(end);
  const auto hit = std::search(first, last, std::boyer_moore_horspool_searcher(a.lookup.begin(), a.lookup.end()));
  if (hit == last) return -1;
  const std::size_t byte = static_cast<std::size_t>(hit - a.text.begin());
  // Turns the byte offset of the hit back into a character position by binary search. With the
  // offsets 0, 1, 3, 4 a hit at byte 3 is character 2.
  return std::lower_bound(a.offsets.begin(), a.offsets.end(), byte) - a.offsets.begin();
}

// Set when the interrupt test stopped this thread's search; the control's
// error is read again afterwards.
thread_local bool t_groups_stopped = false;

// The regex engine gets a plain function that answers only yes or no, so the fact of the stop is
// passed back through the thread-local flag.
bool groups_query_stopped() {
  if (check_query_control()) return false;
  t_groups_stopped = true;
  return true;
}

// Hands the compiled regex and the text back through re and text, because the slots are byte
// offsets into that text and the callers still need the group count and names. For an absent text
// or pattern the result is empty and re stays unset, so callers may use re only while going
// through matches.
Result<std::vector<Slots>> all_captures(std::string_view name, std::vector<Value>& args, SharedRegex& re,
                                        std::string& text) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  auto t = QDB_TRY(apoc_string_arg(name, args[0]));
  auto pattern = QDB_TRY(apoc_string_arg(name, args[1]));
  if (!t || !pattern) return std::vector<Slots>();
  auto compiled = Regex::compile(*pattern);
  if (!compiled) return Unexpected(apoc_call_error(name, compiled.error().text()));
  re = std::move(*compiled);
  text = std::move(*t);
  // Clears what an earlier stopped search on this thread may have left.
  t_groups_stopped = false;
  std::vector<Slots> found;
  {
    const RegexInterruptScope interrupt(&groups_query_stopped);
    found = re->captures(text);
  }
  // A stopped search may have found only some of the matches, so the control's error is returned
  // in place of a partial list.
  if (t_groups_stopped) QDB_TRY(check_query_control());
  return found;
}

// Slots 2g and 2g + 1 are the start and end of group g; a start of 4 and an end of 7 give the
// three bytes from 4. A group without both slots set gives null.
Value group_text(std::string_view text, const Slots& s, std::size_t g) {
  if (2 * g + 1 >= s.size() || !s[2 * g] || !s[2 * g + 1]) return Value::null();
  return Value::string(text.substr(*s[2 * g], *s[2 * g + 1] - *s[2 * g]));
}

}  // namespace

Result<Value> text_indexof(std::string_view name, std::vector<Value>& args) {
  const auto a = QDB_TRY(apoc_text_indexof_args(name, args));
  if (!a) return Value::null();
  // Guards the index in find_from. A start equal to the length passes, since an empty lookup can
  // still be found there.
  if (a->from > a->length()) return Value::integer(-1);
  // An empty lookup is found at the start itself, or at the window's end if that comes first: from
  // 5 and to 3 give 3.
  if (a->lookup.empty()) return Value::integer(std::min(a->from, a->to));
  return Value::integer(find_from(*a, a->from));
}

Result<Value> text_indexesof(std::string_view name, std::vector<Value>& args) {
  const auto a = QDB_TRY(apoc_text_indexof_args(name, args));
  if (!a) return Value::null();
  std::vector<Value> out;
  if (a->from > a->length()) return Value::list(std::move(out));
  // Every position from from to to matches, the end included, so a text of three characters gives
  // 0, 1, 2 and 3. The loop below could not handle this, as a step of 0 would never advance.
  if (a->lookup.empty()) {
    for (std::int64_t i = a->from; i <= a->to; ++i) out.push_back(Value::integer(i));
    return Value::list(std::move(out));
  }
  const auto m = static_cast<std::int64_t>(utf8_length(a->lookup));
  for (std::int64_t at = a->from; at <= a->to;) {
    const std::int64_t hit = find_from(*a, at);
    if (hit < 0) break;
    out.push_back(Value::integer(hit));
    // Continues after the whole hit, so matches do not overlap: "aa" in "aaaa" gives 0 and 2. The
    // loop condition keeps at within length(), as find_from requires.
    at = hit + m;
  }
  return Value::list(std::move(out));
}

Result<Value> text_regex_groups(std::string_view name, std::vector<Value>& args) {
  SharedRegex re;
  std::string text;
  const auto found = QDB_TRY(all_captures(name, args, re, text));
  std::vector<Value> out;
  out.reserve(found.size());
  for (const Slots& s : found) {
    std::vector<Value> record;
    // Group 0, the whole match, comes first, followed by the pattern's groups in order; a group
    // that took no part keeps its place as null.
    for (std::size_t g = 0; g < re->group_count(); ++g) record.push_back(group_text(text, s, g));
    out.push_back(Value::list(std::move(record)));
  }
  return Value::list(std::move(out));
}

Result<Value> text_regex_groups_by_name(std::string_view name, std::vector<Value>& args) {
  SharedRegex re;
  std::string text;
  const auto found = QDB_TRY(all_captures(name, args, re, text));
  std::vector<Value> out;
  out.reserve(found.size());
  for (const Slots& s : found) {
    std::vector<MapEntry> named;
    // Each named group gets an entry, with null when it took no part in this match.
    for (const auto& [group, index] : re->group_names()) named.push_back(MapEntry{group, group_text(text, s, index)});
    std::vector<MapEntry> record;
    record.push_back(MapEntry{"group", group_text(text, s, 0)});
    record.push_back(MapEntry{"matches", Value::map(ValueMap(std::move(named)))});
    out.push_back(Value::map(ValueMap(std::move(record))));
  }
  return Value::list(std::move(out));
}

}  // namespace qdb::apoc
