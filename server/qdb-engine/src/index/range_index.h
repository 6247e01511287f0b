// range_index.h: the range index set: which nodes of a label hold a property
// value within a range (node index seeks by range), and capped counts of
// them for the planner. One index per (label, property key); Int, Float and
// Decimal values meet in one range, by compare_values.
//
// In memory an ordered map from value to Posting (values that compare equal,
// Int 5 and Float 5.0, share one posting); paged a value-ordered tree
// "range:{label}:{key}" of normalised value keys.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "index/index_catalog.h"
#include "index/index_keys.h"
#include "index/posting.h"
#include "value/value.h"

namespace qdb {

// An in-memory index in value order: value to the ids that hold it.
template <class Id>
struct OrderedMemoryIndex {
  using Map = std::map<Value, BasicPosting<Id>, ValueLess>;
  Map map;

  // The posting of the value, made when missing: from `spare` when given (a
  // node taken out of the map with an empty posting, whose allocation is
  // reused), else anew. A fill posts in value order, so the value is first
  // looked for at the end of the map.
  BasicPosting<Id>& posting(const Value& value, typename Map::node_type* spare = nullptr) {
    auto at = map.end();
    if (!map.empty()) {
      auto last = std::prev(map.end());
      if (!map.key_comp()(last->first, value)) {
        if (!map.key_comp()(value, last->first)) return last->second;
        at = map.lower_bound(value);
        if (!map.key_comp()(value, at->first)) return at->second;
      }
    }
    if (spare != nullptr && !spare->empty()) {
      spare->key() = value;
      return map.insert(at, std::move(*spare))->second;
    }
    return map.emplace_hint(at, value, BasicPosting<Id>())->second;
  }

  // Every id of the postings within the bounds, ascending and each once.
  std::vector<Id> seek(const std::optional<Bound>& lower, const std::optional<Bound>& upper) const {
    std::vector<Id> ids;
    walk_value_range(map, lower, upper, [&](const Value&, const BasicPosting<Id>& p) {
      p.append_to(ids);
      return true;
    });
    sort_unique(ids);
    return ids;
  }
  // Whole postings are added until the sum reaches the limit, so the answer
  // may pass it by the last posting's size.
  std::uint64_t estimate(const std::optional<Bound>& lower, const std::optional<Bound>& upper,
                         std::uint64_t limit) const {
    std::uint64_t n = 0;
    walk_value_range(map, lower, upper, [&](const Value&, const BasicPosting<Id>& p) {
      n += p.size();
      return n < limit;
    });
    return n;
  }

  // Values often grow with the ids (timestamps, counters), so the ids of a
  // range often come out in order already.
  static void sort_unique(std::vector<Id>& ids) {
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
};

// The seeks that the range and relationship index sets share: entries
// ordered by value, each pointing at one id.
template <class Kind, class Id>
class OrderedIndexCatalog : public IndexCatalogBase<Kind> {
 protected:
  using Entry = typename IndexCatalogBase<Kind>::Entry;
  using Memory = typename Kind::Memory;

  Result<std::optional<std::vector<Id>>> ordered_seek(const typename Kind::Key& k, const std::optional<Bound>& lower,
                                                      const std::optional<Bound>& upper) const {
    const Entry* entry = this->find(k);
    if (entry == nullptr) return std::nullopt;
    if (range_is_empty(lower, upper)) return std::vector<Id>{};
    if (const auto* mem = std::get_if<Memory>(entry)) return mem->seek(lower, upper);
    const PageView* v = this->view();
    if (v == nullptr) return Unexpected(this->no_reader());
    std::vector<Id> ids;
    auto scan = scan_value_range(std::get<IndexTree>(*entry), *v, lower, upper, [&](std::uint64_t id) {
      ids.push_back(Id(id));
      return true;
    });
    if (!scan) return Unexpected(this->note(std::move(scan.error())));
    Memory::sort_unique(ids);
    return ids;
  }

  std::optional<std::uint64_t> ordered_seek_estimate(const typename Kind::Key& k, const std::optional<Bound>& lower,
                                                     const std::optional<Bound>& upper, std::uint64_t limit) const {
    const Entry* entry = this->find(k);
    if (entry == nullptr) return std::nullopt;
    if (range_is_empty(lower, upper)) return 0;
    if (const auto* mem = std::get_if<Memory>(entry)) return mem->estimate(lower, upper, limit);
    const PageView* v = this->view();
    if (v == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    auto scan = scan_value_range(std::get<IndexTree>(*entry), *v, lower, upper,
                                 [&](std::uint64_t) { return ++n < limit; });
    if (!scan) {
      this->note(std::move(scan.error()));
      return std::nullopt;
    }
    return n;
  }
};

struct RangeKind {
  using Key = LabelPropKey;
  using Memory = OrderedMemoryIndex<NodeId>;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::EncodedValues;
  static std::string tree_name(const Key& k) { return range_tree_name(k.label, k.prop); }
};

template <>
class IndexCatalog<RangeKind> : public OrderedIndexCatalog<RangeKind, NodeId> {
 public:
  Result<bool> create_range_index(LabelId label, PropKeyId key) { return create({label, key}); }
  bool drop_range_index(LabelId label, PropKeyId key) { return drop(LabelPropKey{label, key}); }
  bool has_range_index(LabelId label, PropKeyId key) const { return has(LabelPropKey{label, key}); }

  // Refuses a Float NaN ("cannot index NaN") and a key beyond kMaxIndexKey.
  Result<> range_insert(LabelId label, PropKeyId key, const Value& value, NodeId node);
  void range_remove(LabelId label, PropKeyId key, const Value& value, NodeId node);
  // For each label in turn, range_remove of the old value, then range_insert
  // of the new one (each when given), with one look-up of the label's index.
  Result<> range_replace(std::span<const LabelId> labels, PropKeyId key, const Value* old_value,
                        const Value* new_value, NodeId node);

  // The nodes within the bounds, ascending and each once; none without the
  // index; an error (noted) when a paged read fails. Bounds compare as
  // check_bounds says.
  Result<std::optional<std::vector<NodeId>>> range_seek(LabelId label, PropKeyId key,
                                                        const std::optional<Bound>& lower,
                                                        const std::optional<Bound>& upper) const;
  // The number of nodes within the bounds, counted until the limit; none
  // without the index or when a paged read fails.
  std::optional<std::uint64_t> range_seek_estimate(LabelId label, PropKeyId key, const std::optional<Bound>& lower,
                                                   const std::optional<Bound>& upper, std::uint64_t limit) const;

 private:
  Result<> insert_at(Entry& entry, LabelId label, PropKeyId key, const Value& value, NodeId node);
  static void remove_at(Entry& entry, const Value& value, NodeId node);
  // remove_at of the old value, then insert_at of the new one, in memory.
  static Result<> move_at(Memory& mem, LabelId label, PropKeyId key, const Value& old_value, const Value& new_value,
                          NodeId node);
};

using RangeIndexSet = IndexCatalog<RangeKind>;

}  // namespace qdb
