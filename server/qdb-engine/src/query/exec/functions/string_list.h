// string_list.h: the text and list functions of the core library. Each body
// takes the call's arguments (already counted where the dispatcher counts
// them) and the name as written for its messages.
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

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
