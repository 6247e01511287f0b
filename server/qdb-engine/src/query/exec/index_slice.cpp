/*
 * Evaluates indexing and slicing of values, with both turning numeric positions into 64-bit
 * integers through integral_index. They treat positions outside the list differently: an index
 * gives null, while a slice bound is clamped to the list's ends. A slice copies its elements in
 * polled stretches, so it can also end with the error that stops the statement.
 */
#include "query/exec/index_slice.h"

#include <cmath>
#include <limits>

#include "query/exec/list_copy.h"
#include "query/exec/operators.h"
#include "query/exec/value_compare.h"
#include "value/value_release.h"

namespace qdb::exec {
namespace {

using K = Value::Kind;

// 2^63, which a double holds exactly; the largest Int, 2^63-1, has no exact double.
constexpr double kTwo63 = 9223372036854775808.0;

// A slice bound within 0..n.
std::int64_t clamp_bound(std::int64_t v, std::int64_t n) {
  // With n = 5, -2 becomes 3, -9 becomes 0 and 9 becomes 5.
  if (v < 0) return v < -n ? 0 : n + v;
  return v > n ? n : v;
}

// `absent` is returned unclamped, so it must already lie within 0..n: the callers pass 0 for the
// lower bound and n for the upper.
Result<std::int64_t> slice_bound(const std::optional<Value>& b, std::int64_t n, std::int64_t absent) {
  if (!b || b->is_null()) return absent;
  const auto v = integral_index(*b);
  if (!v) return Unexpected(query_error("slice bound must be an integer, got {}", value_type_name(*b)));
  return clamp_bound(*v, n);
}

}  // namespace

std::optional<std::int64_t> integral_index(const Value& v) {
  if (v.is(K::Int)) return v.as_int();
  if (!v.is(K::Float)) return std::nullopt;
  const double f = v.as_float();
  if (!std::isfinite(f) || std::trunc(f) != f || std::fabs(f) > kTwo63) return std::nullopt;
  // 2^63 does not fit an Int and casting it would be undefined, so it is answered here; -2^63 fits
  // and takes the cast.
  if (f >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(f);
}

Result<Value> eval_index(const Value& base, const Value& index) {
  // Checked before the kinds, so a null index gives null even on a base that cannot be indexed.
  if (base.is_null() || index.is_null()) return Value();
  if (base.is(K::List)) {
    const auto i = integral_index(index);
    if (!i) return Unexpected(query_error("list index must be an integer, got {}", value_type_name(index)));
    const auto items = base.as_list();
    const auto n = static_cast<std::int64_t>(items.size());
    // With 3 elements, -1 becomes 2 and -3 becomes 0; -4 becomes -1, which the next test turns
    // into null.
    const std::int64_t at = *i < 0 ? (*i < -n ? -1 : *i + n) : *i;
    if (at < 0 || at >= n) return Value();
    return items[static_cast<std::size_t>(at)];
  }
  if (base.is(K::Map) && index.is(K::String)) {
    const Value* v = base.as_map().find(index.as_string());
    return v == nullptr ? Value() : *v;
  }
  return Unexpected(query_error("cannot index a {} with a {}", value_type_name(base), value_type_name(index)));
}

Result<Value> eval_slice(const Value& base, const std::optional<Value>& lo, const std::optional<Value>& hi) {
  if (base.is_null()) return Value();
  if (!base.is(K::List)) return Unexpected(query_error("cannot slice a {}", value_type_name(base)));
  const auto items = base.as_list();
  const auto n = static_cast<std::int64_t>(items.size());
  const std::int64_t from = QDB_TRY(slice_bound(lo, n, 0));
  const std::int64_t to = QDB_TRY(slice_bound(hi, n, n));
  // Also keeps the unsigned sizes below from wrapping: [3..1] would otherwise ask for a huge
  // length.
  if (from >= to) return Value::list({});
  std::vector<Value> out;
  // Declared after `out`, so it is destroyed first, while the vector still exists, on the error
  // path too.
  const ReleaseValuesLater release(out);
  out.reserve(static_cast<std::size_t>(to - from));
  std::uint32_t depth = 1;
  QDB_TRY(append_polled(out, items.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
                        false, &depth));
  return list_of_depth(std::move(out), depth);
}

}  // namespace qdb::exec
