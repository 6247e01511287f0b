// string_list.h: the text and list functions of the core library. Each body
// takes the call's arguments (already counted where the dispatcher counts
// them) and the name as written for its messages.
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// The largest text a text function builds (replace with a long replacement
// can multiply its input); beyond it the call fails instead of allocating.
inline constexpr std::size_t kMaxTextResultBytes = std::size_t{1} << 30;

// Every non-overlapping occurrence of `search`, left to right, replaced; an
// empty search occurs at every character boundary, both ends included. Fails
// only when the result would pass kMaxTextResultBytes.
Result<std::string> replace_text(std::string_view text, std::string_view search, std::string_view replacement);
// The characters of valid UTF-8 text in reverse order.
std::string reverse_text(std::string_view text);

// toUpper, toLower, trim, ltrim, rtrim: null for anything but a String.
Value fn_to_upper(const Value& v);
Value fn_to_lower(const Value& v);
enum class TrimSide : std::uint8_t { Both, Left, Right };
Value fn_trim(const Value& v, TrimSide side);
// replace(text, search, replacement), split(text, delimiter): null unless all
// are Strings.
Result<Value> fn_replace(const std::vector<Value>& args);
Result<Value> fn_split(const Value& text, const Value& delimiter);
// substring(text, start[, length]) in characters; a start or length that is
// not a positive Int counts as 0.
Result<Value> fn_substring(const std::vector<Value>& args);
// left(text, n), right(text, n): null unless a String and an Int.
Value fn_left(const Value& text, const Value& n);
Value fn_right(const Value& text, const Value& n);
// A String's characters or a List's elements in reverse order.
Result<Value> fn_reverse(const Value& v);

// range(start, end[, step]): both ends inclusive. The list is bounded
// (kMaxRangeLength values) and its construction polls the thread's query
// control, so a huge range ends with an error or the statement's stop
// instead of exhausting memory.
inline constexpr std::uint64_t kMaxRangeLength = std::uint64_t{1} << 26;
Result<Value> fn_range(std::vector<Value>& args);
// The first argument that is not null, moved out; null when there is none.
Value fn_coalesce(std::vector<Value>& args);
// Characters of a String, elements of a List.
Result<Value> fn_size(const Value& v);
Result<Value> fn_head(const Value& v);
Result<Value> fn_last(const Value& v);
Result<Value> fn_tail(const Value& v);
// The internal upper bound of a prefix seek: the smallest text greater than
// every text starting with the argument; null when there is none.
Value fn_prefix_upper(const std::vector<Value>& args);

}  // namespace qdb::exec
