// Map functions: building, combining, cutting down, flattening, grouping and
// listing maps. Every result map keeps its keys in byte order (ValueMap does),
// and a key inserted twice keeps the later value. Pure: nothing is changed in
// the arguments, and a refusal returns no partial map.
#include <algorithm>
#include <map>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "query/control/query_memory.h"
#include "text/unicode.h"
#include "value/value_footprint.h"

namespace qdb::apoc {
namespace {

// For functions taking a range of counts, given as text such as "2 or 3"; those with one fixed
// count use apoc_arity_error.
EngineError map_arity_range(std::string_view name, std::string_view range, std::size_t got) {
  return query_error("{}() takes {} arguments, got {}", name, range, got);
}

// Maps are built from gathered entries, sorted once (the later of equal
// keys kept), never by one sorted insertion per key: that is quadratic in
// the keys a caller passes. What the entries take is tested against the
// statement's budget first.
Result<> check_entries_memory(std::size_t n, std::uint64_t key_bytes) {
  // The size is reckoned from the number of entries and the key text. Callers pass the count
  // before equal keys are folded, since the gathered vector holds them all at that point.
  return check_query_memory(map_payload_bytes(n) + key_bytes);
}

// The keys sorted, for binary search: testing every entry against a list
// of keys would cost entries × keys.
std::vector<std::string_view> sorted_keys(std::span<const std::string_view> keys) {
  // Copies the views, not the text, so the storage behind `keys` must outlive the result.
  std::vector<std::string_view> out(keys.begin(), keys.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Both maps' entries in key order, from's value kept where the keys meet.
ValueMap merged(const ValueMap& into, const ValueMap& from) {
  std::vector<MapEntry> out;
  out.reserve(into.size() + from.size());
  auto a = into.begin();
  auto b = from.begin();
  while (a != into.end() || b != from.end()) {
    // An entry of `into` is taken only while its key is strictly smaller. On equal keys the other
    // branch steps over it and takes the one from `from`: {a: 1, b: 2} with {b: 3, c: 4} gives a =
    // 1, b = 3, c = 4.
    if (b == from.end() || (a != into.end() && a->key < b->key)) {
      out.push_back(*a++);
    } else {
      if (a != into.end() && a->key == b->key) ++a;
      out.push_back(*b++);
    }
  }
  // May skip the sorting because both inputs are sorted with unique keys and the loop emits each
  // key once, in ascending order.
  return ValueMap::from_sorted_unique(std::move(out));
}

// Walks nested maps depth first and appends their leaves to `out`, with key_bytes running across
// the whole recursion. The entries come out neither sorted nor unique, so the caller has to build
// the map with the sorting constructor.
Result<> flatten_into(std::vector<MapEntry>& out, std::uint64_t& key_bytes, const ValueMap& m,
                      const std::string& prefix, std::string_view delimiter) {
  for (const MapEntry& e : m) {
    std::string full = prefix.empty() ? e.key : prefix + std::string(delimiter) + e.key;
    // Only maps are opened: a list stays whole, even with maps inside, and an empty nested map
    // leaves no entry, so {a: {}} flattens to {}.
    if (e.value.is(Value::Kind::Map)) {
      QDB_TRY(flatten_into(out, key_bytes, e.value.as_map(), full, delimiter));
    } else {
      key_bytes += string_heap_bytes(full.size());
      // Tests the budget when the count is 0, 1024, 2048 and so on, which stops a huge input early
      // without paying for a test at each leaf. The entries after the last such point are left to
      // the caller's final test.
      if ((out.size() & 1023) == 0) QDB_TRY(check_entries_memory(out.size(), key_bytes));
      out.push_back(MapEntry{std::move(full), e.value});
    }
  }
  return {};
}

}  // namespace

// Also behind apoc.convert.tomap, hence the `name` for its messages. An element that is no list,
// or an empty one, refuses the whole call.
Result<ValueMap> map_from_pairs(std::string_view name, std::span<const Value> pairs) {
  std::vector<MapEntry> out;
  std::uint64_t key_bytes = 0;
  for (const Value& p : pairs) {
    if (!p.is(Value::Kind::List) || p.as_list().empty()) {
      return Unexpected(query_error("{}() expects [key, value] pairs, got {}", name, apoc_type_name(p)));
    }
    const auto items = p.as_list();
    const std::string_view key = QDB_TRY(apoc_map_key(name, items[0]));
    key_bytes += string_heap_bytes(key.size());
    // The key is copied since the view refers to the caller's value. A pair with one item gets
    // NULL as its value, and items after the second are ignored.
    out.push_back(MapEntry{std::string(key), items.size() > 1 ? items[1] : Value::null()});
  }
  QDB_TRY(check_entries_memory(out.size(), key_bytes));
  return ValueMap(std::move(out));
}

Result<Value> map_frompairs(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto pairs = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!pairs) return Value::null();
  return Value::map(QDB_TRY(map_from_pairs(name, *pairs)));
}

Result<Value> map_fromlists(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const auto keys = QDB_TRY(apoc_list_arg(name, args[0]));
  const auto values = QDB_TRY(apoc_list_arg(name, args[1]));
  if (!keys || !values) return Value::null();
  // The longer list is cut to the shorter: three keys with two values give at most two entries,
  // and the third key is never read, so it cannot cause a refusal.
  const std::size_t n = std::min(keys->size(), values->size());
  std::vector<MapEntry> out;
  out.reserve(n);
  std::uint64_t key_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = QDB_TRY(apoc_map_key(name, (*keys)[i]));
    key_bytes += string_heap_bytes(key.size());
    out.push_back(MapEntry{std::string(key), (*values)[i]});
  }
  QDB_TRY(check_entries_memory(out.size(), key_bytes));
  return Value::map(ValueMap(std::move(out)));
}

Result<Value> map_fromvalues(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto list = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!list) return Value::null();
  std::vector<MapEntry> out;
  // Enough for an odd count too: five elements make three entries, and 5 / 2 + 1 is 3.
  out.reserve(list->size() / 2 + 1);
  std::uint64_t key_bytes = 0;
  for (std::size_t i = 0; i < list->size(); i += 2) {
    const std::string_view key = QDB_TRY(apoc_map_key(name, (*list)[i]));
    key_bytes += string_heap_bytes(key.size());
    // A last key without a partner gets NULL: ["a", 1, "b"] gives a = 1 and b = NULL.
    out.push_back(MapEntry{std::string(key), i + 1 < list->size() ? (*list)[i + 1] : Value::null()});
  }
  QDB_TRY(check_entries_memory(out.size(), key_bytes));
  return Value::map(ValueMap(std::move(out)));
}

Result<Value> map_merge(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const ValueMap* first = QDB_TRY(apoc_map_arg(name, args[0]));
  const ValueMap* second = QDB_TRY(apoc_map_arg(name, args[1]));
  if (first == nullptr || second == nullptr) {
    // NULL acts as an empty map here: one NULL gives the other map unchanged, and two give an
    // empty map, not NULL.
    const ValueMap* only = first != nullptr ? first : second;
    return Value::map(only != nullptr ? *only : ValueMap());
  }
  // The sum is an upper bound, as keys found in both maps count twice. It is tested before
  // merged() reserves that many entries.
  QDB_TRY(check_entries_memory(first->size() + second->size(), 0));
  return Value::map(merged(*first, *second));
}

Result<Value> map_mergelist(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto list = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!list) return Value::null();
  // The entries of every map in list order, sorted once: of equal keys the
  // later map's value stays, as merging them one by one would keep it.
  std::vector<MapEntry> out;
  for (const Value& e : *list) {
    // NULL elements are passed over, whereas an element of another kind than a map refuses the
    // whole list.
    if (e.is_null()) continue;
    if (!e.is(Value::Kind::Map)) {
      return Unexpected(query_error("{}() expects a list of maps, got a {}", name, apoc_type_name(e)));
    }
    // Tested before the copy, with the incoming map counted in, so the entries are not copied once
    // the budget is passed.
    QDB_TRY(check_entries_memory(out.size() + e.as_map().size(), 0));
    out.insert(out.end(), e.as_map().begin(), e.as_map().end());
  }
  return Value::map(ValueMap(std::move(out)));
}

Result<Value> map_setkey(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 3) return Unexpected(apoc_arity_error(name, 3, args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const std::string_view key = QDB_TRY(apoc_map_key(name, args[1]));
  // The change is made to a copy, so the map in the argument stays as it was.
  ValueMap out = *m;
  // Moving the third argument leaves `key` intact, since that was taken from the second.
  out.set(std::string(key), std::move(args[2]));
  return Value::map(std::move(out));
}

namespace {

// Shared by the one-key and many-key removals. Repeated keys, and keys the map lacks, have no
// effect on the binary search.
Result<Value> remove_keys(const ValueMap& m, std::span<const std::string_view> keys) {
  const std::vector<std::string_view> dropped = sorted_keys(keys);
  std::vector<MapEntry> kept;
  kept.reserve(m.size());
  for (const MapEntry& e : m) {
    if (!std::binary_search(dropped.begin(), dropped.end(), std::string_view(e.key))) kept.push_back(e);
  }
  return Value::map(ValueMap(std::move(kept)));
}

}  // namespace

Result<Value> map_removekey(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(map_arity_range(name, "2 or 3", args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const std::string_view key = QDB_TRY(apoc_map_key(name, args[1]));
  // Passes the one key as a span of length 1 over the local view, which lives until remove_keys
  // has returned.
  return remove_keys(*m, std::span<const std::string_view>(&key, 1));
}

Result<Value> map_removekeys(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(map_arity_range(name, "2 or 3", args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const auto keys = QDB_TRY(apoc_string_keys_arg(name, args[1]));
  return remove_keys(*m, keys);
}

Result<Value> map_clean(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 3) return Unexpected(apoc_arity_error(name, 3, args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const auto keys = QDB_TRY(apoc_string_keys_arg(name, args[1]));
  const auto values = QDB_TRY(apoc_list_arg(name, args[2]));
  const std::vector<std::string_view> dropped = sorted_keys(keys);
  std::vector<MapEntry> kept;
  for (const MapEntry& e : *m) {
    if (std::binary_search(dropped.begin(), dropped.end(), std::string_view(e.key))) continue;
    // A NULL third argument means no values to drop, so only the keys count. The values are
    // scanned in full for each entry that survives the key test, as equality gives no order to
    // search by.
    if (values && std::any_of(values->begin(), values->end(),
                              [&](const Value& v) { return values_equal(v, e.value); })) {
      continue;
    }
    kept.push_back(e);
  }
  return Value::map(ValueMap(std::move(kept)));
}

// Follows the order of the key list, not of the map, and repeats a value for a repeated key: [b,
// a, b] gives three elements. Unless nulls are asked for, a missing key leaves no gap, so later
// values move up.
Result<Value> map_values(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(map_arity_range(name, "2 or 3", args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const auto keys = QDB_TRY(apoc_string_keys_arg(name, args[1]));
  const bool add_nulls = args.size() > 2 && args[2].is(Value::Kind::Bool) && args[2].as_bool();
  std::vector<Value> out;
  for (std::string_view k : keys) {
    // A key present with a NULL value is listed whatever add_nulls says; the flag is about missing
    // keys.
    if (const Value* v = m->find(k)) {
      out.push_back(*v);
    } else if (add_nulls) {
      out.push_back(Value::null());
    }
  }
  return Value::list(std::move(out));
}

Result<Value> map_submap(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(map_arity_range(name, "2 to 4", args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const auto keys = QDB_TRY(apoc_string_keys_arg(name, args[1]));
  std::span<const Value> defaults;
  if (args.size() > 2 && args[2].is(Value::Kind::List)) defaults = args[2].as_list();
  // Failing is the default: with fewer than four arguments a missing key without a default refuses
  // the call. A fourth argument that is not true, NULL included, makes such keys drop out
  // silently.
  const bool fail = args.size() < 4 || (args[3].is(Value::Kind::Bool) && args[3].as_bool());
  std::vector<MapEntry> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (const Value* v = m->find(keys[i])) {
      out.push_back(MapEntry{std::string(keys[i]), *v});
    } else if (i < defaults.size()) {
      out.push_back(MapEntry{std::string(keys[i]), defaults[i]});
    } else if (fail) {
      return Unexpected(query_error("{}(): key `{}` not found", name, keys[i]));
    }
  }
  return Value::map(ValueMap(std::move(out)));
}

Result<Value> map_flatten(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes 1 or 2 arguments, got 0", name));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  // A delimiter that is not a String falls back to "." without an error. The view refers to the
  // argument or to a literal, and both outlive the recursion.
  const std::string_view delimiter =
      args.size() > 1 && args[1].is(Value::Kind::String) ? args[1].as_string() : std::string_view(".");
  std::vector<MapEntry> out;
  std::uint64_t key_bytes = 0;
  QDB_TRY(flatten_into(out, key_bytes, *m, std::string(), delimiter));
  // Covers the entries added since the last periodic test inside flatten_into.
  QDB_TRY(check_entries_memory(out.size(), key_bytes));
  // The sort is needed although the source maps are ordered: {a: {z: 1}, a-b: 2} yields "a.z"
  // before "a-b", while '-' sorts below '.'. Built keys can also meet a literal one: in {a: {b:
  // 2}, a.b: 1} the literal comes later, so a.b is 1.
  return Value::map(ValueMap(std::move(out)));
}

Result<Value> map_sorted_properties(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes 1 or 2 arguments, got 0", name));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const bool ignore_case = args.size() > 1 && args[1].is(Value::Kind::Bool) && args[1].as_bool();
  std::vector<const MapEntry*> order;
  // Pointers into the map avoid copying entries while they are ordered; they start in byte order,
  // which is already the answer when case counts.
  for (const MapEntry& e : *m) order.push_back(&e);
  if (ignore_case) {
    // Each key is lowered once instead of at each comparison. Indices are sorted because `lower`
    // runs parallel to `order` and both must keep their positions during the sort.
    std::vector<std::string> lower(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) append_lowercase_text(order[i]->key, lower[i]);
    std::vector<std::size_t> idx(order.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Stability keeps byte order among keys that differ only in case: B, a, b becomes a, B, b.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return lower[a] < lower[b]; });
    std::vector<const MapEntry*> sorted;
    for (std::size_t i : idx) sorted.push_back(order[i]);
    order = std::move(sorted);
  }
  std::vector<Value> out;
  out.reserve(order.size());
  for (const MapEntry* e : order) out.push_back(Value::list({Value::string(e->key), e->value}));
  return Value::list(std::move(out));
}

Result<Value> map_groupby(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const auto list = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!list) return Value::null();
  const std::string_view key = QDB_TRY(apoc_map_key(name, args[1]));
  std::vector<MapEntry> out;
  std::uint64_t key_bytes = 0;
  for (const Value& e : *list) {
    // Elements that are no maps, and maps without the key, are left out without an error, whereas
    // map_groupby_multi refuses the former.
    if (!e.is(Value::Kind::Map)) continue;
    const Value* v = e.as_map().find(key);
    if (v == nullptr) continue;
    std::string group = QDB_TRY(apoc_value_text(*v));
    key_bytes += string_heap_bytes(group.size());
    if ((out.size() & 1023) == 0) QDB_TRY(check_entries_memory(out.size(), key_bytes));
    out.push_back(MapEntry{std::move(group), e});
  }
  QDB_TRY(check_entries_memory(out.size(), key_bytes));
  // Elements whose key values have the same text share one group, and the constructor keeps the
  // last of them. Those dropped still counted toward the budget, since all were gathered first.
  return Value::map(ValueMap(std::move(out)));
}

Result<Value> map_groupby_multi(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const auto list = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!list) return Value::null();
  const std::string_view key = QDB_TRY(apoc_map_key(name, args[1]));
  std::map<std::string, std::vector<Value>> groups;
  for (const Value& e : *list) {
    if (!e.is(Value::Kind::Map)) return Unexpected(EngineError::query("groupByMulti expects maps"));
    const Value* v = e.as_map().find(key);
    // NULL counts as missing here; map_groupby skips only a key that is absent.
    if (v == nullptr || v->is_null()) continue;
    // Members are appended in list order, so each group keeps the order of the input.
    groups[QDB_TRY(apoc_value_text(*v))].push_back(e);
  }
  std::vector<MapEntry> out;
  out.reserve(groups.size());
  // The group name is const inside the std::map and is copied, while the member list is moved out,
  // which is fine as `groups` is not used again.
  for (auto& [group, members] : groups) out.push_back(MapEntry{group, Value::list(std::move(members))});
  return Value::map(ValueMap(std::move(out)));
}

}  // namespace qdb::apoc
