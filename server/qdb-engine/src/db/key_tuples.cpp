/*
 * Builds key tuples from either property representation, and hashes and compares them. All four
 * public builders go through one template, which picks the matching find_value overload and can
 * override one key. Building does not test for NaN; check_not_nan is a separate step for the
 * caller.
 */
#include "db/key_tuples.h"
#include "util/hash.h"

#include <algorithm>

namespace qdb {
namespace {

const Value* find_value(const NodePropertyPairs& props, PropKeyId key) {
  const auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == key; });
  return it == props.end() ? nullptr : &it->second;
}

const Value* find_value(const std::vector<PropertyEntry>& props, PropKeyId key) {
  const auto it = std::find_if(props.begin(), props.end(), [&](const PropertyEntry& e) { return e.key == key; });
  return it == props.end() ? nullptr : &it->value;
}

// `with` is the key that takes `with_value` without looking at the map.
template <class Map>
std::optional<KeyTuple> tuple_from(const Map* props, std::span<const PropKeyId> keys,
                                   std::optional<PropKeyId> with, const Value* with_value) {
  KeyTuple out;
  out.reserve(keys.size());
  for (PropKeyId k : keys) {
    // Checked before the map, so a pending write wins over the stored value. With keys [3, 5],
    // stored {3: "a"} and 5 overridden by 7, the tuple is ("a", 7); without the override, key 5 is
    // missing and there is no tuple.
    if (with && k == *with) {
      out.push_back(*with_value);
      continue;
    }
    const Value* v = props == nullptr ? nullptr : find_value(*props, k);
    if (v == nullptr) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

}  // namespace

std::optional<KeyTuple> key_tuple(const NodePropertyPairs* props, std::span<const PropKeyId> keys) {
  return tuple_from(props, keys, std::nullopt, nullptr);
}

std::optional<KeyTuple> key_tuple(const std::vector<PropertyEntry>* props, std::span<const PropKeyId> keys) {
  return tuple_from(props, keys, std::nullopt, nullptr);
}

std::optional<KeyTuple> key_tuple_with(const NodePropertyPairs* props, std::span<const PropKeyId> keys,
                                       PropKeyId key, const Value& value) {
  return tuple_from(props, keys, key, &value);
}

std::optional<KeyTuple> key_tuple_with(const std::vector<PropertyEntry>* props, std::span<const PropKeyId> keys,
                                       PropKeyId key, const Value& value) {
  return tuple_from(props, keys, key, &value);
}

Result<> check_not_nan(const Value& value, std::string_view property) {
  if (value.is_nan_free()) return {};
  return Unexpected(
      constraint_error("cannot store NaN as the value of '{}': NaN is not equality-comparable", property));
}

std::size_t KeyTupleHash::operator()(const KeyTuple& t) const {
  // The length enters first, then each hash seeds the next, so order counts. An empty tuple hashes
  // to the seed itself.
  std::uint64_t h = seed ^ (t.size() * kGoldenGamma);
  for (const Value& v : t) h = hash_value(v, h);
  return static_cast<std::size_t>(h);
}

bool KeyTupleEq::operator()(const KeyTuple& a, const KeyTuple& b) const {
  // Passing both end iterators makes tuples of different lengths unequal instead of reading past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Value& x, const Value& y) {
    return values_equal(x, y);
  });
}

}  // namespace qdb
