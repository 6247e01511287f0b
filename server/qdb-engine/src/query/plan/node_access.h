// node_access.h: NodeAccess, the planner's answer for one node pattern (how
// its start nodes are found), and the conditions the seek recognisers pick
// out of a predicate. Seek values are expressions, not values: the executor
// evaluates them against the current row when it runs the seek, so a plan
// made before the values are known stays valid. Plain values; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "value/ids.h"

namespace qdb {

// One end of a seek range.
struct SeekBound {
  Expr value;
  bool inclusive = true;
};

struct NodeAccess {
  struct NodeByIdSeek {
    std::vector<Expr> ids;  // each gives one node id or a list of them
  };
  struct NodeIndexSeek {
    Expr value;
    LabelId label;
    PropKeyId key;
  };
  struct NodeIndexMultiSeek {
    Expr list;
    LabelId label;
    PropKeyId key;
  };
  struct NodeIndexSeekByRange {
    std::optional<SeekBound> lower;
    std::optional<SeekBound> upper;
    LabelId label;
    PropKeyId key;
  };
  struct NodeElementIndexSeek {
    Expr value;  // one list element
    LabelId label;
    PropKeyId key;
  };
  struct NodeElementIndexPositionSeek {
    Expr value;
    LabelId label;
    PropKeyId key;
    std::uint32_t position = 0;
  };
  struct NodeElementIndexSeekByRange {
    std::optional<SeekBound> lower;
    std::optional<SeekBound> upper;
    LabelId label;
    PropKeyId key;
  };
  struct NodeCompositeIndexSeek {
    std::vector<PropKeyId> keys;  // the index's keys, in index order
    std::vector<Expr> values;     // one per key, same order
    LabelId label;
  };
  struct NodeCompositeIndexSeekByRange {
    std::vector<PropKeyId> keys;  // all of the index's keys
    std::vector<Expr> prefix;     // values of the leading keys
    std::optional<SeekBound> lower;  // on the key right after the prefix
    std::optional<SeekBound> upper;
    LabelId label;
  };
  struct NodeByLabelScan {
    LabelId label;
  };
  struct AllNodesScan {};
  struct EmptyResult {};

  // In this order: the executor and EXPLAIN dispatch on it.
  using Variant = std::variant<NodeByIdSeek, NodeIndexSeek, NodeIndexMultiSeek, NodeIndexSeekByRange,
                               NodeElementIndexSeek, NodeElementIndexPositionSeek, NodeElementIndexSeekByRange,
                               NodeCompositeIndexSeek, NodeCompositeIndexSeekByRange, NodeByLabelScan, AllNodesScan,
                               EmptyResult>;
  Variant v;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, NodeAccess> && is_alternative_v<std::decay_t<T>, Variant>)
  NodeAccess(T alt) : v(std::move(alt)) {}  // NOLINT: implicit, like Expr

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
};

// --- conditions collected from a predicate ------------------------------------

struct SeekEquality {
  std::string key;
  Expr value;
};

struct RangeCondition {
  std::string key;
  bool is_upper = false;  // the value bounds the property from above
  bool inclusive = false;
  Expr value;
};

// A bound with the side it is on, as the bound recognisers give it.
struct SidedBound {
  bool is_upper = false;
  SeekBound bound;
};

struct InListEntry {
  std::string key;
  Expr list;
};

struct ElementEquality {
  std::string key;
  Expr element;
};

struct ElementPositionEquality {
  std::string key;
  std::uint32_t position = 0;
  Expr element;
};

struct ElementRange {
  std::string key;
  std::vector<SidedBound> bounds;
};

}  // namespace qdb
