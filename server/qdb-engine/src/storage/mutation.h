// mutation.h: Mutation, one logged write of the engine (a token definition, a
// node, relationship, label or property change, a schema change, a table
// change, or an annotation for change streams), and Annotation, what the
// Annotation mutation carries. Plain owned data: copyable, comparable, safe to
// hand between threads. The byte form is in mutation_codec.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "value/ids.h"
#include "value/value.h"

namespace qdb {

using ByteString = std::vector<std::uint8_t>;

// One property of a deleted or described element.
struct PropertyEntry {
  // The key is a token id and not the property's name, so an entry can be read only beside the
  // token definitions.
  PropKeyId key;
  Value value;
  bool operator==(const PropertyEntry&) const = default;
  // Gives the fields as a tuple of references in declaration order, so that generic code can walk
  // them without knowing the type. Through this overload they can be assigned, through the const
  // one only read. A new field must be added to both: operator== picks it up by itself, tie() does
  // not.
  auto tie() { return std::tie(key, value); }
  auto tie() const { return std::tie(key, value); }
};

// Context a change stream needs beside the writes themselves.
struct Annotation {
  // The one alternative without tie(), so code that walks the fields generically needs a case of
  // its own for it.
  struct Tx {
    std::uint64_t commit_ms = 0;  // commit time in milliseconds since the epoch
    // Unset and an empty string are different states and compare unequal.
    std::optional<std::string> user;
    std::optional<Value> metadata;
    bool operator==(const Tx&) const = default;
  };
  struct NodeLabels {
    NodeId node;
    // Compared as a sequence: labels {1, 2} and {2, 1} are not equal.
    std::vector<LabelId> labels;
    bool operator==(const NodeLabels&) const = default;
    auto tie() { return std::tie(node, labels); }
    auto tie() const { return std::tie(node, labels); }
  };
  // The ends are ordered: the same relationship with start and end swapped compares unequal.
  struct RelEnds {
    RelId rel;
    RelTypeId type;
    NodeId start;
    NodeId end;
    bool operator==(const RelEnds&) const = default;
    auto tie() { return std::tie(rel, type, start, end); }
    auto tie() const { return std::tie(rel, type, start, end); }
  };
  // Holds the labels and properties themselves, so a reader needs no lookup of a node that is
  // gone.
  struct DeletedNode {
    NodeId node;
    std::vector<LabelId> labels;
    std::vector<PropertyEntry> properties;
    bool operator==(const DeletedNode&) const = default;
    auto tie() { return std::tie(node, labels, properties); }
    auto tie() const { return std::tie(node, labels, properties); }
  };
  // The fields of RelEnds with the properties added, as one flat tuple.
  struct DeletedRel {
    RelId rel;
    RelTypeId type;
    NodeId start;
    NodeId end;
    std::vector<PropertyEntry> properties;
    bool operator==(const DeletedRel&) const = default;
    auto tie() { return std::tie(rel, type, start, end, properties); }
    auto tie() const { return std::tie(rel, type, start, end, properties); }
  };
  struct BeforeNodeProp {
    NodeId node;
    PropKeyId key;
    // Unset is a state apart from every Value, so the lack of an earlier value needs no special
    // Value to express it.
    std::optional<Value> before;
    bool operator==(const BeforeNodeProp&) const = default;
    auto tie() { return std::tie(node, key, before); }
    auto tie() const { return std::tie(node, key, before); }
  };
  struct BeforeRelProp {
    RelId rel;
    PropKeyId key;
    std::optional<Value> before;
    bool operator==(const BeforeRelProp&) const = default;
    auto tie() { return std::tie(rel, key, before); }
    auto tie() const { return std::tie(rel, key, before); }
  };
  // The same fields as DeletedNode in a type of its own: only the variant's index tells the two
  // apart.
  struct NodeRow {
    NodeId node;
    std::vector<LabelId> labels;
    std::vector<PropertyEntry> properties;
    bool operator==(const NodeRow&) const = default;
    auto tie() { return std::tie(node, labels, properties); }
    auto tie() const { return std::tie(node, labels, properties); }
  };
  // Names the relationship by id alone; unlike DeletedRel it has neither type nor ends.
  struct RelRow {
    RelId rel;
    std::vector<PropertyEntry> properties;
    bool operator==(const RelRow&) const = default;
    auto tie() { return std::tie(rel, properties); }
    auto tie() const { return std::tie(rel, properties); }
  };
  struct BeforeRow {
    // Initialized because a plain integer would otherwise be indeterminate in a
    // default-constructed row, and comparing it would be undefined.
    std::uint64_t table = 0;
    ByteString pk;
    // An unset optional and an empty byte string are distinct here.
    std::optional<ByteString> before;
    bool operator==(const BeforeRow&) const = default;
    auto tie() { return std::tie(table, pk, before); }
    auto tie() const { return std::tie(table, pk, before); }
  };

  // The stored tag of each variant is its position here.
  using Variant = std::variant<Tx, NodeLabels, RelEnds, DeletedNode, DeletedRel, BeforeNodeProp, BeforeRelProp,
                               NodeRow, RelRow, BeforeRow>;
  // Tx has index 0, NodeLabels 1 and BeforeRow 9. An alternative put in the middle would shift the
  // tags of those after it, and bytes already stored would be read as another type.
  Variant v;

  // Converts implicitly from any alternative. Annotation itself is excluded because T&& would
  // otherwise win over the copy constructor for a non-const lvalue. That test comes first, so the
  // second is not evaluated for Annotation, where it would lead back to this constructor.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Annotation> && std::is_constructible_v<Variant, T &&>)
  Annotation(T&& alt) : v(std::forward<T>(alt)) {}
  // An empty Tx; defined below, where the alternatives are complete.
  Annotation();

  // Two annotations are equal only if they hold the same alternative with equal fields; NodeRow
  // and DeletedNode with the same contents differ.
  bool operator==(const Annotation&) const = default;
};

inline Annotation::Annotation() : v(Tx{}) {}

namespace mutation_shape {

// Variants that share a field layout share a template; the tag keeps each
// one a type of its own inside the variant.
template <int Tag>
struct Named {
  // The whole content for three token definitions and for the drops of vector, point and spatial
  // indexes, which are thus found by name alone.
  std::string name;
  bool operator==(const Named&) const = default;
  // A single field still comes as a tuple of one, so generic code needs no special case.
  auto tie() { return std::tie(name); }
  auto tie() const { return std::tie(name); }
};
// CreateNode is OfNode<3> and DeleteNode is OfNode<8>. Were they one type, std::get and
// std::holds_alternative by type would not compile, as they need the type to occur exactly once in
// the variant.
template <int Tag>
struct OfNode {
  NodeId node;
  bool operator==(const OfNode&) const = default;
  auto tie() { return std::tie(node); }
  auto tie() const { return std::tie(node); }
};
// Adding and removing a label differ by the tag alone, 4 against 5.
template <int Tag>
struct NodeLabel {
  NodeId node;
  LabelId label;
  bool operator==(const NodeLabel&) const = default;
  auto tie() { return std::tie(node, label); }
  auto tie() const { return std::tie(node, label); }
};
// The commonest shape: single-key indexes and constraints use it for both creation and drop, so a
// drop names its target by the same pair that created it.
template <int Tag>
struct LabelKey {
  LabelId label;
  PropKeyId key;
  bool operator==(const LabelKey&) const = default;
  auto tie() { return std::tie(label, key); }
  auto tie() const { return std::tie(label, key); }
};
template <int Tag>
struct LabelKeys {
  LabelId label;
  // Order counts in comparison: keys {3, 5} and {5, 3} make different mutations. The type sets no
  // bound of its own, so empty lists and repeats are held as given.
  std::vector<PropKeyId> keys;
  bool operator==(const LabelKeys&) const = default;
  auto tie() { return std::tie(label, keys); }
  auto tie() const { return std::tie(label, keys); }
};
// LabelKeys turned round: one key over several labels, used by the group unique constraints.
template <int Tag>
struct KeyLabels {
  PropKeyId key;
  std::vector<LabelId> labels;
  bool operator==(const KeyLabels&) const = default;
  auto tie() { return std::tie(key, labels); }
  auto tie() const { return std::tie(key, labels); }
};
// The relationship counterpart of LabelKey, with a RelTypeId in place of the label.
template <int Tag>
struct TypeKey {
  RelTypeId type;
  PropKeyId key;
  bool operator==(const TypeKey&) const = default;
  auto tie() { return std::tie(type, key); }
  auto tie() const { return std::tie(type, key); }
};
// Used for creation only. The matching drops are Named, so the name given here is what they later
// refer to.
template <int Tag>
struct NamedLabelProp {
  std::string name;
  LabelId label;
  PropKeyId prop;
  bool operator==(const NamedLabelProp&) const = default;
  auto tie() { return std::tie(name, label, prop); }
  auto tie() const { return std::tie(name, label, prop); }
};
// DropTable and PurgeTable share this layout, so only the tag, 50 or 51, separates them.
template <int Tag>
struct OfTable {
  std::uint64_t table = 0;
  bool operator==(const OfTable&) const = default;
  auto tie() { return std::tie(table); }
  auto tie() const { return std::tie(table); }
};

}  // namespace mutation_shape

// Holds exactly one write in `op`. Each template tag below equals the alternative's position in
// Variant, for instance CreateIndex at 13 and DropTable at 50. What the language needs is that
// tags differ within one template; keep them equal to the position as well, so that the numbers
// can be read as indexes.
struct Mutation {
  using DefineLabel = mutation_shape::Named<0>;
  using DefineRelType = mutation_shape::Named<1>;
  using DefinePropKey = mutation_shape::Named<2>;
  using CreateNode = mutation_shape::OfNode<3>;
  using AddLabel = mutation_shape::NodeLabel<4>;
  using RemoveLabel = mutation_shape::NodeLabel<5>;
  struct SetNodeProp {
    NodeId node;
    PropKeyId key;
    // Not optional: taking a property away is a RemoveNodeProp, a mutation of its own.
    Value value;
    bool operator==(const SetNodeProp&) const = default;
    auto tie() { return std::tie(node, key, value); }
    auto tie() const { return std::tie(node, key, value); }
  };
  // Does not carry the value removed; Annotation::BeforeNodeProp has the place for it.
  struct RemoveNodeProp {
    NodeId node;
    PropKeyId key;
    bool operator==(const RemoveNodeProp&) const = default;
    auto tie() { return std::tie(node, key); }
    auto tie() const { return std::tie(node, key); }
  };
  using DeleteNode = mutation_shape::OfNode<8>;
  // The same four fields as Annotation::RelEnds, but a separate type: this one is the write, the
  // other only context.
  struct CreateRel {
    RelId rel;
    RelTypeId type;
    NodeId start;
    NodeId end;
    bool operator==(const CreateRel&) const = default;
    auto tie() { return std::tie(rel, type, start, end); }
    auto tie() const { return std::tie(rel, type, start, end); }
  };
  struct SetRelProp {
    RelId rel;
    PropKeyId key;
    Value value;
    bool operator==(const SetRelProp&) const = default;
    auto tie() { return std::tie(rel, key, value); }
    auto tie() const { return std::tie(rel, key, value); }
  };
  struct RemoveRelProp {
    RelId rel;
    PropKeyId key;
    bool operator==(const RemoveRelProp&) const = default;
    auto tie() { return std::tie(rel, key); }
    auto tie() const { return std::tie(rel, key); }
  };
  // The id is all there is; the type, ends and properties have their place in
  // Annotation::DeletedRel.
  struct DeleteRel {
    RelId rel;
    bool operator==(const DeleteRel&) const = default;
    auto tie() { return std::tie(rel); }
    auto tie() const { return std::tie(rel); }
  };
  using CreateIndex = mutation_shape::LabelKey<13>;
  using DropIndex = mutation_shape::LabelKey<14>;
  using CreateUniqueConstraint = mutation_shape::LabelKey<15>;
  using DropUniqueConstraint = mutation_shape::LabelKey<16>;
  using CreateRangeIndex = mutation_shape::LabelKey<17>;
  using DropRangeIndex = mutation_shape::LabelKey<18>;
  using CreateExistenceConstraint = mutation_shape::LabelKey<19>;
  using DropExistenceConstraint = mutation_shape::LabelKey<20>;
  using CreateNodeKeyConstraint = mutation_shape::LabelKeys<21>;
  using DropNodeKeyConstraint = mutation_shape::LabelKeys<22>;
  // The language takes part in equality, so the same label and key with another language is a
  // different mutation. DropFulltextIndex has only the label and key.
  struct CreateFulltextIndex {
    LabelId label;
    PropKeyId key;
    std::optional<std::string> language;  // the analyser's language hint
    bool operator==(const CreateFulltextIndex&) const = default;
    auto tie() { return std::tie(label, key, language); }
    auto tie() const { return std::tie(label, key, language); }
  };
  using DropFulltextIndex = mutation_shape::LabelKey<24>;
  // Equality covers all five fields, while DropVectorIndex carries the name and nothing else.
  struct CreateVectorIndex {
    std::string name;
    LabelId label;
    PropKeyId prop;
    // No range is checked here, and 0 is merely the value of a default-constructed mutation.
    std::uint32_t dimensions = 0;
    std::uint8_t similarity = 0;  // the vector index's own code, carried unchanged
    bool operator==(const CreateVectorIndex&) const = default;
    auto tie() { return std::tie(name, label, prop, dimensions, similarity); }
    auto tie() const { return std::tie(name, label, prop, dimensions, similarity); }
  };
  using DropVectorIndex = mutation_shape::Named<26>;
  using CreatePointIndex = mutation_shape::NamedLabelProp<27>;
  using DropPointIndex = mutation_shape::Named<28>;
  using CreateSpatialIndex = mutation_shape::NamedLabelProp<29>;
  using DropSpatialIndex = mutation_shape::Named<30>;
  using CreateCompositeIndex = mutation_shape::LabelKeys<31>;
  using DropCompositeIndex = mutation_shape::LabelKeys<32>;
  using CreateCompositeRangeIndex = mutation_shape::LabelKeys<33>;
  using DropCompositeRangeIndex = mutation_shape::LabelKeys<34>;
  using CreateElementIndex = mutation_shape::LabelKey<35>;
  using DropElementIndex = mutation_shape::LabelKey<36>;
  using CreateElementUniqueConstraint = mutation_shape::LabelKey<37>;
  using DropElementUniqueConstraint = mutation_shape::LabelKey<38>;
  using CreateGroupUniqueConstraint = mutation_shape::KeyLabels<39>;
  using DropGroupUniqueConstraint = mutation_shape::KeyLabels<40>;
  using CreateRelIndex = mutation_shape::TypeKey<41>;
  using DropRelIndex = mutation_shape::TypeKey<42>;
  // The token is a bare integer because it has two meanings: 7 is a label when on_relationship is
  // false and a relationship type when it is true. Read the flag first, and never compare tokens
  // without it.
  struct CreatePropertyTypeConstraint {
    bool on_relationship = false;
    std::uint32_t token = 0;  // a LabelId, or a RelTypeId when on_relationship
    PropKeyId prop;
    std::string ty;  // the constrained type as text: "INTEGER", "LIST<DECIMAL>"...
    bool operator==(const CreatePropertyTypeConstraint&) const = default;
    auto tie() { return std::tie(on_relationship, token, prop, ty); }
    auto tie() const { return std::tie(on_relationship, token, prop, ty); }
  };
  // Has no type text: the flag, token and property alone say which constraint goes.
  struct DropPropertyTypeConstraint {
    bool on_relationship = false;
    std::uint32_t token = 0;
    PropKeyId prop;
    bool operator==(const DropPropertyTypeConstraint&) const = default;
    auto tie() { return std::tie(on_relationship, token, prop); }
    auto tie() const { return std::tie(on_relationship, token, prop); }
  };
  // Wraps the outer Annotation. Inside Mutation the bare name means this struct, so the field has
  // to spell out ::qdb::. It has no tie(), so generic code must treat it apart from the other
  // alternatives.
  struct Annotation {
    ::qdb::Annotation annotation;
    bool operator==(const Annotation&) const = default;
  };
  struct DefineTableSchema {
    std::uint32_t schema_id = 0;
    // Compared byte by byte: two encodings of the same schema would count as different if their
    // bytes differ.
    ByteString schema;  // the table schema encoding, decoded by the table layer
    bool operator==(const DefineTableSchema&) const = default;
    auto tie() { return std::tie(schema_id, schema); }
    auto tie() const { return std::tie(schema_id, schema); }
  };
  // Ties a table to the property that holds it, through `owner` and `key`. A type id of 0 is valid
  // and distinct from no type: it is stored as 1, while an unset table_type is stored as 0.
  struct CreateTable {
    std::uint64_t table = 0;
    std::uint32_t schema = 0;
    // Never 4294967295: the stored form is the id + 1, 0 meaning no type.
    std::optional<std::uint32_t> table_type;
    NodeId owner;   // the node holding the table value
    PropKeyId key;  // the property holding it
    bool operator==(const CreateTable&) const = default;
    auto tie() { return std::tie(table, schema, table_type, owner, key); }
    auto tie() const { return std::tie(table, schema, table_type, owner, key); }
  };
  // Carries the complete row and does not say whether one existed under the key;
  // Annotation::BeforeRow has the place for earlier bytes.
  struct PutRow {
    std::uint64_t table = 0;
    ByteString pk;   // in the table layer's row encoding, carried unchanged
    ByteString row;
    bool operator==(const PutRow&) const = default;
    auto tie() { return std::tie(table, pk, row); }
    auto tie() const { return std::tie(table, pk, row); }
  };
  // The key bytes are the only means of finding the row, so they must be encoded just as in the
  // PutRow that wrote it.
  struct DeleteRow {
    std::uint64_t table = 0;
    ByteString pk;
    bool operator==(const DeleteRow&) const = default;
    auto tie() { return std::tie(table, pk); }
    auto tie() const { return std::tie(table, pk); }
  };
  using DropTable = mutation_shape::OfTable<50>;
  using PurgeTable = mutation_shape::OfTable<51>;
  // Has no owner or key, so a table's holder cannot be changed through it. An unset table_type
  // means no type, as it does at creation, and not that the old one stays.
  struct AlterTable {
    std::uint64_t table = 0;
    std::uint32_t schema = 0;
    std::optional<std::uint32_t> table_type;  // as in CreateTable
    bool operator==(const AlterTable&) const = default;
    auto tie() { return std::tie(table, schema, table_type); }
    auto tie() const { return std::tie(table, schema, table_type); }
  };
  struct CreateTableType {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t schema = 0;
    bool operator==(const CreateTableType&) const = default;
    auto tie() { return std::tie(id, name, schema); }
    auto tie() const { return std::tie(id, name, schema); }
  };
  // Has no name field, so it can give a type another schema but not rename it.
  struct AlterTableType {
    std::uint32_t id = 0;
    std::uint32_t schema = 0;
    bool operator==(const AlterTableType&) const = default;
    auto tie() { return std::tie(id, schema); }
    auto tie() const { return std::tie(id, schema); }
  };
  struct DropTableType {
    std::uint32_t id = 0;
    bool operator==(const DropTableType&) const = default;
    auto tie() { return std::tie(id); }
    auto tie() const { return std::tie(id); }
  };

  // The declaration order: variant v is stored as the opcode of
  // mutation_codec.h's table, not as v.
  using Variant = std::variant<
      DefineLabel, DefineRelType, DefinePropKey, CreateNode, AddLabel, RemoveLabel, SetNodeProp, RemoveNodeProp,
      DeleteNode, CreateRel, SetRelProp, RemoveRelProp, DeleteRel, CreateIndex, DropIndex, CreateUniqueConstraint,
      DropUniqueConstraint, CreateRangeIndex, DropRangeIndex, CreateExistenceConstraint, DropExistenceConstraint,
      CreateNodeKeyConstraint, DropNodeKeyConstraint, CreateFulltextIndex, DropFulltextIndex, CreateVectorIndex,
      DropVectorIndex, CreatePointIndex, DropPointIndex, CreateSpatialIndex, DropSpatialIndex, CreateCompositeIndex,
      DropCompositeIndex, CreateCompositeRangeIndex, DropCompositeRangeIndex, CreateElementIndex, DropElementIndex,
      CreateElementUniqueConstraint, DropElementUniqueConstraint, CreateGroupUniqueConstraint,
      DropGroupUniqueConstraint, CreateRelIndex, DropRelIndex, CreatePropertyTypeConstraint,
      DropPropertyTypeConstraint, Annotation, DefineTableSchema, CreateTable, PutRow, DeleteRow, DropTable,
      PurgeTable, AlterTable, CreateTableType, AlterTableType, DropTableType>;
  // Taken from the variant itself, so it cannot drift from the list above.
  static constexpr std::size_t kVariants = std::variant_size_v<Variant>;

  Variant op;

  // Implicit, so a PutRow can be passed where a Mutation is expected. Mutation itself is shut out
  // for the same reason as in Annotation's constructor.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Mutation> && std::is_constructible_v<Variant, T &&>)
  Mutation(T&& alt) : op(std::forward<T>(alt)) {}

  // The position in Variant, for use within the program; it is not the stored opcode.
  std::size_t index() const { return op.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(op);
  }
  // Throws std::bad_variant_access when another alternative is held, so check is<T>() first. The
  // reference points into this mutation and lasts until `op` is assigned or destroyed.
  template <class T>
  const T& as() const {
    return std::get<T>(op);
  }

  // Whether the mutation carries decimal data: a decimal in a property value
  // (at any depth) or annotation value, or a type constraint naming DECIMAL.
  // Such records need the newer record formats.
  bool contains_decimal() const;

  // The element whose property this sets, when it sets one: consecutive
  // sets on one element are applied together as a run.
  std::optional<ElementRef> set_owner() const {
    // get_if gives null for any other alternative. Removing a property yields no owner either, so
    // a RemoveNodeProp between two sets on one node splits their run.
    if (const auto* s = std::get_if<SetNodeProp>(&op)) return ElementRef::node(s->node);
    if (const auto* s = std::get_if<SetRelProp>(&op)) return ElementRef::rel(s->rel);
    return std::nullopt;
  }

  // The index of alternative T in Variant.
  template <class T, std::size_t I = 0>
  static constexpr std::size_t variant_of() {
    // Counts up from 0 until the types match: CreateIndex stops at 13. For a type not in Variant
    // the recursion reaches index 56, which has no alternative, and the build fails.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, T>) {
      return I;
    } else {
      // Must stay in the else of the `if constexpr`: only a discarded branch ends the recursion at
      // the match.
      return variant_of<T, I + 1>();
    }
  }

  // An index or constraint definition or drop (what a dump lists after its
  // data): CreateIndex through DropPropertyTypeConstraint.
  bool defines_index_or_constraint() const {
    // A range test on positions 13 to 44, both included; Annotation at 45 is the first one after
    // it. It holds only while these definitions stay contiguous, so a new one belongs inside the
    // block, and an unrelated alternative must not go there.
    return index() >= variant_of<CreateIndex>() && index() <= variant_of<DropPropertyTypeConstraint>();
  }

  bool operator==(const Mutation&) const = default;
};

// Stops the build when an alternative is added or removed without this number being changed, a
// reminder that other code depends on the list, such as the opcode table.
static_assert(Mutation::kVariants == 56);

}  // namespace qdb
