// sort_keys.h: the sorting order of many rows by their ORDER BY keys, which
// stand in one flat list (row i's keys at i * the key count).
//
// Each key column is read once into a typed column when its values are all
// integers, all floats, all numbers (Ints, Floats and short Decimals mixed,
// read as their nearest doubles) or all strings (nulls allowed), so comparing
// two rows reads plain numbers or byte views; only numbers that tie at a
// nearest double they may differ from, and every other column, compare their
// values by sort_cmp_values. The answer is exactly that of a stable sort of the rows by
// sort_cmp_values on each key in turn (reversed for DESC): nulls after every
// value, NaN after every other number, equal keys in input order.
// A whole sort of many rows by a generic comparison polls the thread's
// statement control as it goes and fails with the poll's error (cancelled,
// timed out, asked to yield); otherwise pure. Thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/parser/ast.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// The positions of `rows` rows in sorting order by their keys; with `keep`,
// only the first so many.
Result<std::vector<std::size_t>> sorted_order(std::span<const OrderKey> order_by, std::span<const Value> keys,
                                              std::size_t rows, std::optional<std::uint64_t> keep);

// The same over rows whose keys stand in several lists, `parts`, in row
// order (a row is numbered across them): parts gathered apart need not be
// joined into one list first.
Result<std::vector<std::size_t>> sorted_order(std::span<const OrderKey> order_by,
                                              std::span<const std::span<const Value>> parts, std::size_t rows,
                                              std::optional<std::uint64_t> keep);

}  // namespace qdb::exec
