// index_slice.h: base[index] on lists (by position, negative from the end)
// and maps (by key), and base[lo..hi] on lists. Null in gives null; strings
// cannot be indexed or sliced. Pure functions; results are new values.
#pragma once

#include <optional>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<Value> eval_index(const Value& base, const Value& index);
// An absent bound and a null bound mean the same.
Result<Value> eval_slice(const Value& base, const std::optional<Value>& lo, const std::optional<Value>& hi);

// An Int, or a finite Float without fraction of magnitude at most 2^63 (2^63
// itself taken as the largest Int); none for anything else.
std::optional<std::int64_t> integral_index(const Value& v);

}  // namespace qdb::exec
