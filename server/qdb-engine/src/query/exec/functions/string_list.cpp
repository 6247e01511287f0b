/*
 * Works on UTF-8 text through byte offsets that sit on character boundaries, and on lists by
 * copying their elements into new ones. The text functions share a few scanning helpers:
 * advance_chars and back_chars turn character counts into offsets, and find_text drives both
 * replacing and splitting. An argument of the wrong kind gives null in some functions and an error
 * in others, so check each body before relying on either. Work that can grow far beyond its input
 * is sized before it is built: replace_text against a byte cap, fn_range against a length cap and
 * the query's memory budget.
 */
#include "query/exec/functions/string_list.h"

#include <cstring>
#include <limits>

#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/list_copy.h"
#include "query/exec/operators.h"
#include "query/exec/value_compare.h"
#include "query/plan/seek_predicates.h"
#include "text/unicode.h"
#include "value/value_footprint.h"
#include "value/value_release.h"

namespace qdb::exec {
namespace {

// A UTF-8 continuation byte has the top bits 10, which the mask 0xC0 isolates. ASCII and lead
// bytes never match, so skipping such bytes lands on the start of a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset after `n` characters from `from`, or the end.
std::size_t advance_chars(std::string_view s, std::size_t from, std::uint64_t n) {
  // `from` must be a character boundary. With "aé" (bytes 61 C3 A9), from 1 and n 1, the first
  // step reaches 2 and the inner loop skips A9 to reach 3. A huge n costs no more than the rest of
  // the text, since the loop also stops at the end.
  std::size_t i = from;
  while (n > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && is_continuation(s[i])) ++i;
    --n;
  }
  return i;
}

// The byte offset where the last `n` characters begin, or 0.
std::size_t back_chars(std::string_view s, std::uint64_t n) {
  // The mirror of advance_chars: one byte back, then on over continuation bytes until a lead byte
  // is reached.
  std::size_t i = s.size();
  while (n > 0 && i > 0) {
    --i;
    while (i > 0 && is_continuation(s[i])) --i;
    --n;
  }
  return i;
}

// The next occurrence of `needle` at or after `from` (glibc's memmem is the
// Two-Way matcher for longer needles: linear in the text).
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from) {
  // Without this test the unsigned subtraction below would wrap. `from` equal to the size is fine
  // and searches an empty remainder.
  if (from > hay.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
}

EngineError text_too_long(std::string_view fn) {
  return query_error("{}() would build a text longer than {} bytes", fn, kMaxTextResultBytes);
}

bool is_text(const Value& v) { return v.is(Value::Kind::String); }

}  // namespace

Result<std::string> replace_text(std::string_view text, std::string_view search, std::string_view replacement) {
  // One byte for one byte keeps the length, so the cap needs no check. In valid UTF-8 a one-byte
  // character is ASCII and cannot match inside a longer one.
  if (search.size() == 1 && replacement.size() == 1) {
    std::string out(text);
    const char from = search[0];
    const char to = replacement[0];
    for (char& c : out) c = c == from ? to : c;
    return out;
  }
  std::string out;
  // An empty search must not reach the loops below: they step by search.size() and would never
  // advance.
  if (search.empty()) {
    const std::uint64_t chars = utf8_length(text);
    // One replacement before each character and one at the end: "ab" with "-" gives "-a-b-", 3 * 1
    // + 2 = 5 bytes. The product is taken in 128 bits so that it cannot wrap below the cap.
    const unsigned __int128 total =
        static_cast<unsigned __int128>(chars + 1) * replacement.size() + text.size();
    if (total > kMaxTextResultBytes) return Unexpected(text_too_long("replace"));
    out.reserve(static_cast<std::size_t>(total));
    out.append(replacement);
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t next = advance_chars(text, i, 1);
      out.append(text.substr(i, next - i));
      out.append(replacement);
      i = next;
    }
    return out;
  }
  using Wide = unsigned __int128;
  // Bytes gained per hit. The division bounds the number of hits: 10 bytes of text, a search of 3
  // and a replacement of 5 allow 3 hits and at most 10 + 3 * 2 = 16 bytes. Only when that bound
  // passes the cap is the extra counting scan paid for.
  const std::size_t growth = replacement.size() > search.size() ? replacement.size() - search.size() : 0;
  if (growth > 0 && Wide{text.size() / search.size()} * growth + text.size() > kMaxTextResultBytes) {
    // It might grow past the cap: count first, so nothing huge is built.
    std::uint64_t hits = 0;
    // Steps over hits exactly as the building loop does, so the size computed from `hits` is
    // exact.
    for (std::size_t hit = find_text(text, search, 0); hit != std::string_view::npos;
         hit = find_text(text, search, hit + search.size())) {
      ++hits;
    }
    if (Wide{hits} * growth + text.size() > kMaxTextResultBytes) {
      return Unexpected(text_too_long("replace"));
    }
  }
  // A lower bound of the result's size; with a shorter replacement the result may be far smaller
  // than the text, so nothing is reserved.
  if (replacement.size() >= search.size()) out.reserve(text.size());
  std::size_t at = 0;
  // The search resumes after the whole hit, so hits never overlap: "aaa" with "aa" replaced by "b"
  // gives "ba".
  for (std::size_t hit = find_text(text, search, 0); hit != std::string_view::npos;
       hit = find_text(text, search, at)) {
    out.append(text.substr(at, hit - at));
    out.append(replacement);
    at = hit + search.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string reverse_text(std::string_view text) {
  std::string out;
  out.resize(text.size());
  // Filled from the back while the text is read from the front. Each character is copied as a
  // block, so its bytes keep their order: 61 C3 A9 becomes C3 A9 61.
  std::size_t w = text.size();
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t next = advance_chars(text, i, 1);
    w -= next - i;
    std::memcpy(out.data() + w, text.data() + i, next - i);
    i = next;
  }
  return out;
}

Value fn_to_upper(const Value& v) {
  if (!is_text(v)) return Value();
  std::string out;
  append_uppercase_text(v.as_string(), out);
  return Value::string(out);
}

Value fn_to_lower(const Value& v) {
  if (!is_text(v)) return Value();
  std::string out;
  append_lowercase_text(v.as_string(), out);
  return Value::string(out);
}

Value fn_trim(const Value& v, TrimSide side) {
  if (!is_text(v)) return Value();
  const std::string_view s = v.as_string();
  const std::string_view both = trim_white_space(s);
  // Nothing was cut at either end, so the answer is the same for every side.
  if (both.size() == s.size()) return v;
  // trim_white_space cuts whole characters from each end: the left cut ends
  // where `both` begins, the right cut begins where it ends.
  const std::size_t left = static_cast<std::size_t>(both.data() - s.data());
  const std::size_t right = left + both.size();
  // For "  a " left is 2 and right is 3, giving "a " for Left and "  a" for Right. A text of white
  // space alone is empty for every side, whatever the offsets are.
  switch (side) {
    case TrimSide::Both: return Value::string(both);
    case TrimSide::Left: return Value::string(both.empty() ? std::string_view() : s.substr(left));
    case TrimSide::Right: return Value::string(both.empty() ? std::string_view() : s.substr(0, right));
  }
  return Value();
}

Result<Value> fn_replace(const std::vector<Value>& args) {
  // Indexes three arguments unchecked: the caller must have counted them.
  if (!is_text(args[0]) || !is_text(args[1]) || !is_text(args[2])) return Value();
  const std::string out = QDB_TRY(replace_text(args[0].as_string(), args[1].as_string(), args[2].as_string()));
  QDB_TRY(check_query_memory(text_payload_bytes(out.size())));
  return Value::string(out);
}

Result<Value> fn_split(const Value& text, const Value& delimiter) {
  if (!is_text(text) || !is_text(delimiter)) return Value();
  const std::string_view s = text.as_string();
  const std::string_view d = delimiter.as_string();
  std::vector<Value> out;
  // An empty delimiter splits at every boundary, both ends included: "ab" gives ["", "a", "b",
  // ""]. The byte count plus 2 is enough room, as no character takes less than a byte.
  if (d.empty()) {
    out.reserve(s.size() + 2);
    out.push_back(Value::string(std::string_view()));
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t next = advance_chars(s, i, 1);
      out.push_back(Value::string(s.substr(i, next - i)));
      i = next;
    }
    out.push_back(Value::string(std::string_view()));
    return Value::list(std::move(out));
  }
  // The occurrences found once, then the pieces built into a list of the
  // right size.
  std::vector<std::size_t> hits;
  for (std::size_t hit = find_text(s, d, 0); hit != std::string_view::npos; hit = find_text(s, d, hit + d.size())) {
    hits.push_back(hit);
  }
  // n hits make n + 1 pieces, empty ones kept: "a,,b" split at "," gives ["a", "", "b"]. An empty
  // text gives one empty piece.
  out.reserve(hits.size() + 1);
  std::size_t at = 0;
  for (const std::size_t hit : hits) {
    out.push_back(Value::string(s.substr(at, hit - at)));
    at = hit + d.size();
  }
  out.push_back(Value::string(s.substr(at)));
  return Value::list(std::move(out));
}

Result<Value> fn_substring(const std::vector<Value>& args) {
  if (args.size() < 2 || args.size() > 3) return Unexpected(EngineError::query("substring() takes 2 or 3 arguments"));
  if (!is_text(args[0])) return Value();
  const auto positive = [](const Value& v) -> std::uint64_t {
    return v.is(Value::Kind::Int) && v.as_int() > 0 ? static_cast<std::uint64_t>(v.as_int()) : 0;
  };
  const std::string_view s = args[0].as_string();
  // Both offsets stop at the end of the text, so substr never gets a position past it. For
  // ("héllo", 1, 3) begin is 1 and end is 5, since é takes two bytes: "éll".
  const std::size_t begin = advance_chars(s, 0, positive(args[1]));
  if (args.size() == 2) return Value::string(s.substr(begin));
  const std::size_t end = advance_chars(s, begin, positive(args[2]));
  return Value::string(s.substr(begin, end - begin));
}

Value fn_left(const Value& text, const Value& n) {
  if (!is_text(text) || !n.is(Value::Kind::Int)) return Value();
  const std::string_view s = text.as_string();
  const std::int64_t k = n.as_int();
  // Clamped before the cast: a negative count turned unsigned would be huge and take the whole
  // text.
  return Value::string(s.substr(0, advance_chars(s, 0, k > 0 ? static_cast<std::uint64_t>(k) : 0)));
}

Value fn_right(const Value& text, const Value& n) {
  if (!is_text(text) || !n.is(Value::Kind::Int)) return Value();
  const std::string_view s = text.as_string();
  const std::int64_t k = n.as_int();
  return Value::string(s.substr(back_chars(s, k > 0 ? static_cast<std::uint64_t>(k) : 0)));
}

Result<Value> fn_reverse(const Value& v) {
  if (v.is_null()) return Value();
  if (is_text(v)) return Value::string(reverse_text(v.as_string()));
  if (v.is(Value::Kind::List)) {
    std::vector<Value> out;
    // Declared after `out`, so it is destroyed first, while the vector still exists, on early
    // returns too.
    const ReleaseValuesLater release(out);
    out.reserve(v.as_list().size());
    QDB_TRY(append_polled(out, v.as_list(), true));
    // The same elements: the same depth.
    return list_of_depth(std::move(out), v.nesting_depth());
  }
  return Unexpected(query_error("reverse() does not accept a {}", value_type_name(v)));
}

Result<Value> fn_range(std::vector<Value>& args) {
  if (args.size() < 2 || args.size() > 3) return Unexpected(EngineError::query("range() takes 2 or 3 arguments"));
  if (!args[0].is(Value::Kind::Int) || !args[1].is(Value::Kind::Int)) {
    return Unexpected(EngineError::query("range() requires integer bounds"));
  }
  const std::int64_t start = args[0].as_int();
  const std::int64_t end = args[1].as_int();
  // A third argument that is not an Int, null included, leaves the step at 1, whereas a bound of
  // another kind is an error.
  const std::int64_t step = args.size() == 3 && args[2].is(Value::Kind::Int) ? args[2].as_int() : 1;
  if (step == 0) return Unexpected(EngineError::query("range() step must not be zero"));
  // The count in 128 bits: the ends may lie the whole 64-bit range apart.
  const __int128 span = step > 0 ? __int128{end} - start : __int128{start} - end;
  // range(0, 10, 3) has span 10 and 10 / 3 + 1 = 4 values: 0, 3, 6, 9. Ends that lie against the
  // step's direction give an empty list. The step is negated in 128 bits because the smallest
  // 64-bit integer has no 64-bit negation.
  const __int128 count = span < 0 ? 0 : span / (step > 0 ? __int128{step} : -__int128{step}) + 1;
  if (count > static_cast<__int128>(kMaxRangeLength)) {
    return Unexpected(query_error("range() would make {} values, more than the {} a list may hold", count,
                                  kMaxRangeLength));
  }
  // Held while the list is built, so that statements building at once each
  // count theirs; whoever keeps the list charges it after.
  ByteCharge building = query_memory_charge();
  QDB_TRY(charge_query_memory(building, list_payload_bytes(static_cast<std::size_t>(count))));
  std::vector<Value> out;
  const ReleaseValuesLater release(out);
  // Reserved whole (the budget has just admitted it): growing would move the
  // elements built so far, millions at once with no poll between. Pages are
  // only taken as the elements are written.
  out.reserve(static_cast<std::size_t>(count));
  // Kept in 128 bits because the last addition may step past the 64-bit range. The values stored
  // lie between the two bounds, so narrowing them loses nothing.
  __int128 v = start;
  for (__int128 i = 0; i < count; ++i, v += step) {
    QDB_TRY(poll_query_control());
    out.push_back(Value::integer(static_cast<std::int64_t>(v)));
  }
  return Value::list(std::move(out));
}

Value fn_coalesce(std::vector<Value>& args) {
  for (Value& v : args) {
    // Leaves the chosen argument moved-from; the caller must not read it afterwards.
    if (!v.is_null()) return std::move(v);
  }
  return Value();
}

Result<Value> fn_size(const Value& v) {
  if (v.is_null()) return Value();
  if (v.is(Value::Kind::String)) return Value::integer(static_cast<std::int64_t>(utf8_length(v.as_string())));
  if (v.is(Value::Kind::List)) return Value::integer(static_cast<std::int64_t>(v.as_list().size()));
  return Unexpected(query_error("size() does not accept a {}", value_type_name(v)));
}

Result<Value> fn_head(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::List)) return Unexpected(query_error("head() expects a list, got {}", value_type_name(v)));
  const auto items = v.as_list();
  // An empty list gives null, the same answer as a list whose first element is null.
  return items.empty() ? Value() : items.front();
}

Result<Value> fn_last(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::List)) return Unexpected(query_error("last() expects a list, got {}", value_type_name(v)));
  const auto items = v.as_list();
  return items.empty() ? Value() : items.back();
}

Result<Value> fn_tail(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::List)) return Unexpected(query_error("tail() expects a list, got {}", value_type_name(v)));
  const auto items = v.as_list();
  // Also keeps an empty list from wrapping size() - 1 and from taking a subspan past its end.
  if (items.size() <= 1) return Value::list({});
  std::vector<Value> out;
  const ReleaseValuesLater release(out);
  out.reserve(items.size() - 1);
  // The depth is worked out anew from the copied elements, since the dropped head may have been
  // the deepest: the tail of [[1], 2] is flat. reverse() keeps every element and can reuse its
  // input's depth.
  std::uint32_t depth = 1;
  QDB_TRY(append_polled(out, items.subspan(1), false, &depth));
  return list_of_depth(std::move(out), depth);
}

Value fn_prefix_upper(const std::vector<Value>& args) {
  if (args.size() != 1 || !args[0].is(Value::Kind::String)) return Value();
  auto bound = prefix_upper_bound(args[0].as_string());
  return bound ? Value::string(*bound) : Value();
}

}  // namespace qdb::exec
