// index_keys.h: what every index kind shares beyond the value order: the byte
// keys of the paged index trees and their size limit, key normalisation, the
// tree names, the range bounds of range-style seeks, and the scans with which
// an index reads a tree (a walk from a start key handing each key to a visitor
// until it says stop).
//
// Every tree key ends in the 8-byte big-endian id of its node or relationship,
// so the entries of one value lie together in id order. Before the id:
//   hash, range        encode_value of the normalised value
//   relationship       encode_value of the value as it is
//   composite          encode_value of each normalised value of the tuple
//   composite-range    encode_value of each value of the tuple
//   element            encode_value of the element, then of its position as an Int
// Hash and composite trees sort bytewise, the others in value order
// (compare_tree_keys).
//
// Pure functions and scans over a caller's page view; thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/value_order.h"
#include "paged/index_tree.h"
#include "storage/codec.h"
#include "util/function_ref.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

inline constexpr std::size_t kIndexIdBytes = 8;
// The longest tree key an index writes, id included. Two such keys and their
// offsets share one page, so no single value can make a node span pages, and
// a multi-megabyte string is refused instead of wedging a tree or its flush.
inline constexpr std::size_t kMaxIndexKey = 4000;

// --- normalisation and keys ----------------------------------------------------

// A value as a byte-ordered tree keys it: a Decimal without trailing fraction
// zeros (1.50 becomes 1.5, 0.00 becomes 0), lists and maps rebuilt with their
// elements normalised; every other value unchanged (Int 1 and Float 1.0, and
// -0.0 and 0.0, stay apart).
Value normalise_key_value(const Value& v);

// The normalised encoding of a value (no id).
ByteBuf value_key(const Value& v);
// The normalised encodings of the values, concatenated.
ByteBuf values_key(std::span<const Value> values);

void append_key_id(ByteBuf& out, std::uint64_t id);
// The trailing 8 bytes, big-endian; the key holds at least 8 bytes.
std::uint64_t key_id(KeyBytes key);
// All but the trailing 8 bytes.
inline KeyBytes key_value_part(KeyBytes key) { return key.first(key.size() - kIndexIdBytes); }

ByteBuf hash_tree_key(const Value& v, NodeId id);
ByteBuf range_tree_key(const Value& v, NodeId id);
ByteBuf rel_tree_key(const Value& v, RelId id);
ByteBuf composite_tree_key(std::span<const Value> tuple, NodeId id);
ByteBuf composite_range_tree_key(std::span<const Value> tuple, NodeId id);
ByteBuf element_tree_key(const Value& element, std::uint32_t position, NodeId id);

// The size a key of these values would take, id included, without building
// it for the common scalars; the in-memory indexes refuse what the trees
// would, so a database behaves alike in both modes.
std::size_t index_key_size(std::span<const Value> values, bool normalised);
// Whether the key of one value of its kind fits kMaxIndexKey whatever the
// value: a null, a boolean or a number of one word takes a tag byte and at
// most ten more, so an in-memory write of one skips the size check.
static_assert(kIndexIdBytes + 11 <= kMaxIndexKey);
inline bool key_always_fits(const Value& v) {
  return v.is(Value::Kind::Int) || v.is(Value::Kind::Float) || v.is(Value::Kind::Bool) || v.is(Value::Kind::Null);
}

// Refuses a key of more than kMaxIndexKey bytes (a constraint error naming
// the index by its tree name).
Result<> check_index_key_size(std::string_view index, std::size_t bytes);
// The same, the name made only for the error: the in-memory paths check
// every key they post.
template <class Name>
Result<> check_index_key_size_lazily(Name&& name, std::size_t bytes) {
  if (bytes <= kMaxIndexKey) return {};
  return check_index_key_size(name(), bytes);
}

// "cannot index NaN", the constraint error of a top-level Float NaN.
EngineError cannot_index_nan();
inline bool is_nan(const Value& v) { return v.is(Value::Kind::Float) && std::isnan(v.as_float()); }

// --- tree names ------------------------------------------------------------------

std::string hash_tree_name(LabelId label, PropKeyId key);
std::string range_tree_name(LabelId label, PropKeyId key);
std::string rel_tree_name(RelTypeId type, PropKeyId key);
std::string element_tree_name(LabelId label, PropKeyId key);
// "composite:3:7,9" and "composite-range:3:7,9".
std::string composite_tree_name(std::string_view kind_word, LabelId label, std::span<const PropKeyId> keys);

// --- bounds ----------------------------------------------------------------------

// One end of a range: a value and whether the range includes it. Ranges take
// a std::optional<Bound> per end; none is no bound.
struct Bound {
  Value value;
  bool inclusive = true;
};

// What a walk in value order does with a value held against a range.
enum class BoundCheck : std::uint8_t {
  Skip,    // outside, but later values may be inside
  Inside,
  Stop,    // above the upper bound: so is every later value
};

// Bound tests compare numbers with numbers on their nearest doubles, so that a
// seek answers what it did when Int, Float and Decimal met as doubles: two
// numbers with the same nearest double but unequal exact values count as
// inside either bound (the executor tests its rows again), and at exact
// equality the inclusive flag decides. Other values compare by compare_values.
BoundCheck check_bounds(const Value& v, const std::optional<Bound>& lower, const std::optional<Bound>& upper);

// Both bounds given and the lower above the upper, or equal while not both
// are inclusive (by the same comparison as check_bounds).
bool range_is_empty(const std::optional<Bound>& lower, const std::optional<Bound>& upper);

// Where a walk for a lower bound starts: for a number the double just below
// its nearest one, since a number with the same nearest double may lie below
// it and still count as inside; any other value itself.
Value scan_start_value(const Value& lower);

// Walks an ordered map keyed by values (compare_values order) over a range,
// calling f(value, mapped) for each entry inside it until f answers false.
template <class Map, class F>
void walk_value_range(const Map& map, const std::optional<Bound>& lower, const std::optional<Bound>& upper, F&& f) {
  auto it = lower ? map.lower_bound(scan_start_value(lower->value)) : map.begin();
  for (; it != map.end(); ++it) {
    switch (check_bounds(it->first, lower, upper)) {
      case BoundCheck::Skip: continue;
      case BoundCheck::Stop: return;
      case BoundCheck::Inside:
        if (!f(it->first, it->second)) return;
        break;
    }
  }
}

// --- scans -----------------------------------------------------------------------

// Receives ids; answers whether the scan goes on.
using IdSink = FunctionRef<bool(std::uint64_t)>;
// Receives the decoded values of a key and its id; answers whether to go on.
using DecodedKeyVisitor = FunctionRef<bool(std::span<const Value>, std::uint64_t)>;

// The ids of every key that is exactly the value part followed by an id,
// ascending (a byte-ordered tree).
Result<> scan_exact(const IndexTree& tree, const PageView& view, KeyBytes value_part, IdSink sink);

// Walks a value-ordered tree from the encodings of the values (not normalised)
// followed by eight zero bytes, decoding the value part of every key. A key
// that does not decode ends the walk with a corrupt-data error naming the tree.
Result<> scan_values_prefix(const IndexTree& tree, const PageView& view, std::span<const Value> values,
                            DecodedKeyVisitor visitor);

// The ids of the keys of a one-value tree (range, relationship) whose value
// lies within the bounds, in key order. A key with other than one value is
// corrupt.
Result<> scan_value_range(const IndexTree& tree, const PageView& view, const std::optional<Bound>& lower,
                          const std::optional<Bound>& upper, IdSink sink);

}  // namespace qdb
