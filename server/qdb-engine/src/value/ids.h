// ids.h: the identifier types of graph elements and tokens. Each wraps its
// integer and converts to no other, so a label id cannot pass for a key id.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace qdb {

template <class Tag, class Int>
struct StrongId {
  Int value = 0;

  constexpr StrongId() = default;
  constexpr explicit StrongId(Int v) : value(v) {}
  constexpr auto operator<=>(const StrongId&) const = default;
};

using NodeId = StrongId<struct NodeIdTag, std::uint64_t>;
using RelId = StrongId<struct RelIdTag, std::uint64_t>;
using LabelId = StrongId<struct LabelIdTag, std::uint32_t>;
using RelTypeId = StrongId<struct RelTypeIdTag, std::uint32_t>;
using PropKeyId = StrongId<struct PropKeyIdTag, std::uint32_t>;

// A node or a relationship.
struct ElementRef {
  enum class Kind : std::uint8_t { Node = 0, Rel = 1 };
  Kind kind = Kind::Node;
  std::uint64_t id = 0;

  static constexpr ElementRef node(NodeId n) { return {Kind::Node, n.value}; }
  static constexpr ElementRef rel(RelId r) { return {Kind::Rel, r.value}; }
  constexpr bool is_node() const { return kind == Kind::Node; }
  constexpr auto operator<=>(const ElementRef&) const = default;
};
// Whose property a key names.
using OwnerKind = ElementRef::Kind;

// One property of one element.
struct PropertyKey {
  ElementRef owner;
  PropKeyId prop;
  constexpr auto operator<=>(const PropertyKey&) const = default;
};

}  // namespace qdb

template <class Tag, class Int>
struct std::hash<qdb::StrongId<Tag, Int>> {
  std::size_t operator()(qdb::StrongId<Tag, Int> id) const noexcept { return std::hash<Int>{}(id.value); }
};
