// element_index.h: the element index set (a multi-entry index): one list
// property of the nodes of one label indexed by the elements of the list,
// each posted with the node and its position. It answers which nodes hold a
// value as an element (with the positions, which the caller tests), which
// hold an element within bounds, and, for element uniqueness constraints,
// whether an element is held by two nodes or by a node other than a given one.
//
// In memory an ordered map (compare_values) from element to node id to the
// node's positions, ascending; paged a value-ordered tree "element:{label}:{key}"
// of keys (element, position as an Int, node id). Elements are not
// normalised; a list element that is itself a list or map is one element.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "index/index_catalog.h"
#include "index/index_keys.h"
#include "value/value.h"

namespace qdb {

// One element of a property value and its position in the list.
struct ElementPosting {
  Value element;
  std::uint32_t position = 0;
};

// The postings a property value yields: none for Null and a Float NaN; one
// per element of a List in order, skipping Null and NaN elements while
// counting them in the positions ([1, null, 2] gives (1, 0) and (2, 2)); the
// value itself at position 0 for anything else.
std::vector<ElementPosting> element_postings(const Value& value);

// A node holding a sought element, with its positions ascending.
struct ElementHolder {
  NodeId node;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const ElementHolder&, const ElementHolder&) = default;
};

using ElementNodes = std::map<NodeId, std::vector<std::uint32_t>>;

struct ElementMemoryIndex {
  std::map<Value, ElementNodes, ValueLess> map;
};

struct ElementKind {
  using Key = LabelPropKey;
  using Memory = ElementMemoryIndex;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::EncodedValues;
  static std::string tree_name(const Key& k) { return element_tree_name(k.label, k.prop); }
};

// Receives (element, position, node); answers whether the walk goes on.
using ElementVisitor = FunctionRef<bool(const Value&, std::uint32_t, NodeId)>;

// Walks the keys whose element lies within the bounds, in key order. A key
// that is not (element, Int position within 32 bits, id) ends the walk with
// a corrupt-data error, never silently.
Result<> element_tree_walk(const IndexTree& tree, const PageView& view, const std::optional<Bound>& lower,
                           const std::optional<Bound>& upper, ElementVisitor visitor);
// Every posting of one element: node id to its positions, ascending.
Result<ElementNodes> element_exact_scan(const IndexTree& tree, const PageView& view, const Value& element);

template <>
class IndexCatalog<ElementKind> : public IndexCatalogBase<ElementKind> {
 public:
  Result<bool> create_element_index(LabelId label, PropKeyId key) { return create({label, key}); }
  bool drop_element_index(LabelId label, PropKeyId key) { return drop(LabelPropKey{label, key}); }
  bool has_element_index(LabelId label, PropKeyId key) const { return has(LabelPropKey{label, key}); }

  // Posts every element of the value. Refuses only an element whose key
  // would pass kMaxIndexKey, before anything is posted. Posting the same
  // value again changes nothing.
  Result<> element_insert(LabelId label, PropKeyId key, const Value& value, NodeId node);
  void element_remove(LabelId label, PropKeyId key, const Value& value, NodeId node);

  // The nodes holding the element, ascending, each with its positions; none
  // without the index; an error (noted) when a paged read fails.
  Result<std::optional<std::vector<ElementHolder>>> element_seek(LabelId label, PropKeyId key,
                                                                 const Value& element) const;
  // The nodes holding an element within the bounds, ascending and each once.
  Result<std::optional<std::vector<NodeId>>> element_seek_range(LabelId label, PropKeyId key,
                                                                const std::optional<Bound>& lower,
                                                                const std::optional<Bound>& upper) const;
  // The number of nodes holding the element; none without the index or when
  // a paged read fails.
  std::optional<std::uint64_t> element_probe(LabelId label, PropKeyId key, const Value& element) const;
  // Counted up to the cap: in memory one per node of each element, paged one
  // per key (a node holding an element twice counts twice). None without the
  // index or when a paged read fails.
  std::optional<std::uint64_t> element_seek_estimate(LabelId label, PropKeyId key, const std::optional<Bound>& lower,
                                                     const std::optional<Bound>& upper, std::uint64_t cap) const;
  // An element held by two or more nodes, or none (also without the index).
  Result<std::optional<Value>> find_element_duplicate(LabelId label, PropKeyId key) const;
  // The first element of the new value that a node other than `node` holds,
  // or none. Elements must be equal, not merely close, to conflict.
  Result<std::optional<Value>> element_conflict(LabelId label, PropKeyId key, const Value& value, NodeId node) const;
};

using ElementIndexSet = IndexCatalog<ElementKind>;

}  // namespace qdb
