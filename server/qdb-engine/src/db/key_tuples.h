// key_tuples.h: the key tuple of a node for a list of property keys (the
// values in key-list order), as composite indexes, node keys and uniqueness
// checks compare them; and the refusal of NaN as a stored value.
//
// Plain functions over values the caller owns; no state, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/mutation.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

using KeyTuple = std::vector<Value>;

// A node's properties as the reads give them: (key, value) pairs, one per key.
using NodePropertyPairs = std::vector<std::pair<PropKeyId, Value>>;

// The values of the keys, in key-list order; none when a key is missing, or
// when there is no property map and the list is not empty. An empty key list
// gives an empty tuple.
std::optional<KeyTuple> key_tuple(const NodePropertyPairs* props, std::span<const PropKeyId> keys);
std::optional<KeyTuple> key_tuple(const std::vector<PropertyEntry>* props, std::span<const PropKeyId> keys);

// As key_tuple, with `key` taking `value` instead of the map's (a property
// about to be written). Without a map every key of the list must be `key`.
std::optional<KeyTuple> key_tuple_with(const NodePropertyPairs* props, std::span<const PropKeyId> keys,
                                       PropKeyId key, const Value& value);
std::optional<KeyTuple> key_tuple_with(const std::vector<PropertyEntry>* props, std::span<const PropKeyId> keys,
                                       PropKeyId key, const Value& value);

// Refuses a value holding a NaN anywhere (inside lists and maps too): NaN is
// not equal to itself, so no index or constraint could find it again.
Result<> check_not_nan(const Value& value, std::string_view property);

// Hashing that agrees with value equality, for sets of tuples: an Int 1 and a
// Float 1.0 are different tuples.
struct KeyTupleHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const KeyTuple& t) const;
};
struct KeyTupleEq {
  bool operator()(const KeyTuple& a, const KeyTuple& b) const;
};

}  // namespace qdb
