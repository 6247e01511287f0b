/*
 * Checks how the registry assigns each index mutation to one kind and keeps the kinds in a fixed
 * order. Stub kinds that carry only a name and a list of claimed variants provoke the refusals,
 * while the remaining tests use the standard set. A claim is the position of an alternative in the
 * Mutation variant, and the registry finds the kind for a mutation by that position. Additions run
 * in sequence on one registry, so each refusal is also a test that nothing of the refused kind
 * stays behind.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index/element_index.h"
#include "index/fulltext_index.h"
#include "index/hash_index.h"
#include "index/index_kinds.h"
#include "index/point_index.h"
#include "index/range_index.h"
#include "index/rel_index.h"
#include "index/spatial_index.h"
#include "index/vector_index.h"
#include "storage/record_loc.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Exists only so that NamedKind has a store to return by reference.
class NoStore final : public FlushableStore {
 public:
  // Reports success with a null handle: there is nothing to flush.
  Result<std::unique_ptr<StoreFlushHandle>> begin_flush() override { return std::unique_ptr<StoreFlushHandle>(); }
  void finish_flush(std::unique_ptr<StoreFlushHandle>, bool) override {}
  std::uint64_t delta_bytes() const override { return 0; }
};

// A kind with a name and the variants it claims, and nothing else.
class NamedKind final : public SecondaryIndexKind {
 public:
  NamedKind(std::string name, std::vector<std::size_t> variants) : name_(std::move(name)), variants_(std::move(variants)) {}
  std::string_view name() const override { return name_; }
  IndexTarget target() const override { return IndexTarget::Nodes; }
  int dump_rank() const override { return 0; }
  std::vector<std::size_t> claimed_variants() const override { return variants_; }
  Result<> apply(const Mutation&, const IndexedGraph&) override { return {}; }
  bool defines(const Mutation&) const override { return false; }
  std::vector<Mutation> inverses(const Mutation&) const override { return {}; }
  void describe(std::vector<IndexDescription>&) const override {}
  std::size_t index_count() const override { return 0; }
  void add_property_keys(std::set<PropKeyId>&) const override {}
  FlushableStore& store() override { return store_; }
  void refresh_reader() override {}

 private:
  std::string name_;
  std::vector<std::size_t> variants_;
  NoStore store_;
};

std::size_t variant(const Mutation& m) { return m.index(); }

// The positions are read from real mutations instead of being written as numbers, so they follow
// the variant if its alternatives are reordered.
const std::size_t kCreateIndex = variant(Mutation(Mutation::CreateIndex{}));
const std::size_t kDropIndex = variant(Mutation(Mutation::DropIndex{}));

TEST(IndexKindRegistryTest, RefusesAKindTwiceAndAVariantClaimedTwice) {
  IndexKindRegistry r;
  ASSERT_TRUE(r.add(std::make_unique<NamedKind>("a", std::vector<std::size_t>{kCreateIndex})));
  struct Case {
    std::string name;
    std::vector<std::size_t> variants;
    std::string error;
  };
  // The first case repeats a name but claims a free variant, so only the name can be at fault. The
  // second lists the free variant before the taken one, which would leave kDropIndex claimed if
  // claims were stored one by one during the check. In the third, kVariants is the first position
  // past the valid range.
  const Case cases[] = {
      {"a", {kDropIndex}, "index kind `a` is registered twice"},
      {"b", {kDropIndex, kCreateIndex}, fmt::format("index kinds `a` and `b` both claim mutation variant {}", kCreateIndex)},
      {"c", {Mutation::kVariants}, fmt::format("index kind `c` claims mutation variant {}, which does not exist",
                                               Mutation::kVariants)},
  };
  for (const Case& c : cases) {
    // The cases run against the same registry, where "a" with its one variant is the only kind
    // accepted so far.
    const auto added = r.add(std::make_unique<NamedKind>(c.name, c.variants));
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().text(), c.error);
  }
  // A refused kind leaves no claim behind.
  ASSERT_EQ(r.kinds().size(), 1u);
  EXPECT_EQ(r.claimant(Mutation(Mutation::DropIndex{})), nullptr);
  // Both the name "b" and the variant kDropIndex were part of a refused add; this succeeds only if
  // neither was kept.
  EXPECT_TRUE(r.add(std::make_unique<NamedKind>("b", std::vector<std::size_t>{kDropIndex})));
}

// The paged flush writes the stores in registration order, and a stored
// generation depends on it: the order never changes.
TEST(IndexKindRegistryTest, TheStandardKindsFlushInTheirFixedOrder) {
  const IndexKindRegistry r = standard_index_kinds();
  std::vector<std::string> names;
  for (const auto& k : r.kinds()) names.emplace_back(k->name());
  EXPECT_EQ(names, (std::vector<std::string>{"hash", "range", "composite", "composite_range", "element", "relationship",
                                             "fulltext", "point", "vector", "spatial"}));
  // The sets looked up by type must be the very objects that stores() lists, in the same order.
  // Comparing addresses ties the names checked above to the concrete index types.
  const std::vector<FlushableStore*> want = {
      r.find_set<HashIndexSet>(),     r.find_set<RangeIndexSet>(),          r.find_set<CompositeIndexSet>(),
      r.find_set<CompositeRangeIndexSet>(), r.find_set<ElementIndexSet>(), r.find_set<RelIndexSet>(),
      r.find_set<FulltextIndexSet>(), r.find_set<PointIndexSet>(),          r.find_set<VectorIndexSet>(),
      r.find_set<SpatialIndexSet>()};
  EXPECT_EQ(r.stores(), want);
}

// Each index mutation has exactly its kind; the constraint ones have none,
// and applying one of those through the registry is refused.
TEST(IndexKindRegistryTest, EveryIndexMutationHasOneKind) {
  const IndexKindRegistry r = standard_index_kinds();
  struct Case {
    Mutation m;
    std::string_view kind;
  };
  // An empty kind name stands for no claimant. That holds for the constraint rows and also for the
  // last one, a plain property write.
  const Case cases[] = {
      {Mutation(Mutation::CreateIndex{}), "hash"},
      {Mutation(Mutation::DropIndex{}), "hash"},
      {Mutation(Mutation::CreateRangeIndex{}), "range"},
      {Mutation(Mutation::DropRangeIndex{}), "range"},
      {Mutation(Mutation::CreateCompositeIndex{}), "composite"},
      {Mutation(Mutation::DropCompositeIndex{}), "composite"},
      {Mutation(Mutation::CreateCompositeRangeIndex{}), "composite_range"},
      {Mutation(Mutation::DropCompositeRangeIndex{}), "composite_range"},
      {Mutation(Mutation::CreateElementIndex{}), "element"},
      {Mutation(Mutation::DropElementIndex{}), "element"},
      {Mutation(Mutation::CreateRelIndex{}), "relationship"},
      {Mutation(Mutation::DropRelIndex{}), "relationship"},
      {Mutation(Mutation::CreateFulltextIndex{}), "fulltext"},
      {Mutation(Mutation::DropFulltextIndex{}), "fulltext"},
      {Mutation(Mutation::CreatePointIndex{}), "point"},
      {Mutation(Mutation::DropPointIndex{}), "point"},
      {Mutation(Mutation::CreateVectorIndex{}), "vector"},
      {Mutation(Mutation::DropVectorIndex{}), "vector"},
      {Mutation(Mutation::CreateSpatialIndex{}), "spatial"},
      {Mutation(Mutation::DropSpatialIndex{}), "spatial"},
      {Mutation(Mutation::CreateUniqueConstraint{}), ""},
      {Mutation(Mutation::CreateGroupUniqueConstraint{}), ""},
      {Mutation(Mutation::SetNodeProp{NodeId(1), PropKeyId(0), Value::integer(1)}), ""},
  };
  for (const Case& c : cases) {
    const SecondaryIndexKind* kind = r.claimant(c.m);
    // The null check comes first because claimant returns null for a mutation that no kind claims.
    EXPECT_EQ(kind != nullptr ? kind->name() : "", c.kind) << debug_string(c.m);
  }
  // A graph with no nodes or relationships. The overrides are private here, yet the registry can
  // call them, since access is checked against IndexedGraph, the type it calls through.
  class NoGraph final : public IndexedGraph {
    Result<std::vector<NodeId>> nodes_with_label(LabelId) const override { return std::vector<NodeId>{}; }
    Result<std::optional<Value>> node_property(NodeId, PropKeyId) const override { return std::nullopt; }
    Result<std::vector<PropertyEntry>> node_properties(NodeId) const override { return std::vector<PropertyEntry>{}; }
    Result<std::vector<RelId>> rels_of_type(RelTypeId) const override { return std::vector<RelId>{}; }
    Result<std::optional<Value>> rel_property(RelId, PropKeyId) const override { return std::nullopt; }
  };
  const auto refused = r.apply(Mutation(Mutation::CreateUniqueConstraint{LabelId(0), PropKeyId(0)}), NoGraph());
  ASSERT_FALSE(refused);
  // rfind from position 0 equals 0 only when the message starts with this text, so the rest of the
  // wording stays free.
  EXPECT_EQ(refused.error().text().rfind("no index kind applies ", 0), 0u) << refused.error().text();
}

}  // namespace
}  // namespace qdb
