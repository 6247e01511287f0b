/*
 * Exercises the property store together with an in-memory log: staging, commit, caching, live
 * bytes and rollback. A commit appends its mutations to the log, which returns one location for
 * each, and then passes both lists to the store, which later reads records back through those
 * locations. In this logged form a write or removal is staged, visible to read_value at once and
 * to read_committed only after its commit. The log counts its reads, which shows whether a value
 * came from the cache. A store built without a path skips staging altogether.
 */
#include <atomic>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "storage/mutation_codec.h"
#include "store/property_store.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value v(std::int64_t i) { return Value::integer(i); }
PropertyKey nk(std::uint64_t node, std::uint32_t key) { return make_key(OwnerKind::Node, node, PropKeyId(key)); }

// A commit log in memory: records by location, and a count of reads.
class FakeLog final : public RecordReader {
 public:
  // The segment that the next append writes to; tests change it between commits to move a property
  // from one segment to another.
  std::uint64_t segment = 1;

  std::vector<MutationLoc> append(const std::vector<Mutation>& ms) {
    std::vector<MutationLoc> out;
    for (const Mutation& m : ms) {
      ByteBuf buf;
      encode_mutation(buf, m);
      const MutationLoc loc{segment, next_offset_, static_cast<std::uint32_t>(buf.size()), 0};
      // The location's length covers the encoded mutation alone, so the header is added here. The
      // offset runs on when the segment changes.
      next_offset_ += buf.size() + kRecordHeaderBytes;
      records_.emplace(std::pair{loc.segment_id, loc.offset}, m);
      out.push_back(loc);
    }
    return out;
  }
  // A record planted at a location, whatever it holds.
  void plant(const RecordLoc& loc, Mutation m) { records_.insert_or_assign(std::pair{loc.segment_id, loc.offset}, std::move(m)); }

  Result<Mutation> read_record(const RecordLoc& loc) const override {
    // Counted before the lookup, so failed reads count as well.
    reads.fetch_add(1);
    const auto it = records_.find({loc.segment_id, loc.offset});
    if (it == records_.end()) return Unexpected(corrupt("mutation location refers to missing segment {}", loc.segment_id));
    return it->second;
  }

  // Mutable because read_record is const.
  mutable std::atomic<int> reads{0};

 private:
  std::uint64_t next_offset_ = 32;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Mutation> records_;
};

struct Hybrid {
  PropertyStore store{std::string("/db"), 1 << 20, true};
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  Hybrid() { store.set_log_reader(log); }

  // Commits the mutations as the database does: the log first, then the store.
  Result<> commit(const std::vector<Mutation>& ms) { return store.install_commit(ms, log->append(ms)); }
  // Dereferences the Result without a check, so it suits only reads that are expected to succeed;
  // tests that expect an error call read_value themselves.
  std::optional<Value> read(const PropertyKey& k) { return *store.read_value(nullptr, k); }
};

TEST(PropertyStoreTest, HybridStagesUntilCommit) {
  Hybrid h;
  ASSERT_TRUE(h.store.set_node_prop(NodeId(1), PropKeyId(2), v(7)));
  EXPECT_EQ(h.read(nk(1, 2)), v(7));
  EXPECT_FALSE(*h.store.read_committed(nullptr, nk(1, 2)));
  h.store.remove_node_prop(NodeId(1), PropKeyId(2));
  EXPECT_FALSE(h.read(nk(1, 2)));
  // The key never had a committed value, so this commit leaves no location behind and just settles
  // the staged removal.
  ASSERT_TRUE(h.commit({Mutation::RemoveNodeProp{NodeId(1), PropKeyId(2)}}));
  EXPECT_FALSE(h.store.find_location(nk(1, 2)));
  EXPECT_EQ(h.store.staged_count(), 0u);
}

TEST(PropertyStoreTest, CommittedValuesAreCachedAndReadBack) {
  Hybrid h;
  ASSERT_TRUE(h.store.set_node_prop(NodeId(1), PropKeyId(2), v(7)));
  ASSERT_TRUE(h.commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(7)}}));
  EXPECT_EQ(h.read(nk(1, 2)), v(7));
  EXPECT_EQ(h.log->reads.load(), 0);  // cached at commit
  PropertyStore cold(std::string("/db"), 0, true);  // caches nothing
  cold.set_log_reader(h.log);
  ASSERT_TRUE(cold.install_commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(8)}},
                                  h.log->append({Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(8)}})));
  EXPECT_EQ(*cold.read_value(nullptr, nk(1, 2)), v(8));
  EXPECT_EQ(h.log->reads.load(), 1);
  // A handle given by the caller is used instead of the store's reader.
  FakeLog other;
  // This log is empty, so the read fails even though the store's own reader could have found the
  // record.
  EXPECT_FALSE(cold.read_value(&other, nk(1, 2)));
}

TEST(PropertyStoreTest, CommitRefusesMismatchedFrames) {
  Hybrid h;
  ASSERT_TRUE(h.store.set_node_prop(NodeId(1), PropKeyId(2), v(7)));
  // Key 2 is staged but the commit sets key 3. The whole commit is refused: key 3 gets no location
  // and the staged entry stays.
  auto r = h.commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(3), v(7)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "staged property PropertyKey { owner: Node(NodeId(1)), prop: PropKeyId(2) } has no committed Set mutation");
  EXPECT_FALSE(h.store.find_location(nk(1, 3)));
  EXPECT_EQ(h.store.staged_count(), 1u);
  const std::vector<Mutation> three = {Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(7)},
                                       Mutation::CreateNode{NodeId(4)}, Mutation::DeleteNode{NodeId(5)}};
  auto locs = h.log->append(three);
  locs.pop_back();
  EXPECT_EQ(h.store.install_commit(three, locs).error().text(), "property commit has 3 mutations but 2 locations");
  // Neither refused commit may have counted any bytes, although the log already holds their
  // records.
  EXPECT_TRUE(h.store.live_bytes().empty());
}

TEST(PropertyStoreTest, LiveBytesFollowLocations) {
  Hybrid h;
  const auto set = [&](std::uint64_t segment, std::int64_t value) {
    h.log->segment = segment;
    ASSERT_TRUE(h.commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(value)}}));
  };
  set(1, 5);
  const RecordLoc first = *h.store.find_location(nk(1, 2));
  // A location counts for its record length plus 12 bytes in its segment.
  EXPECT_EQ(h.store.live_bytes(), (std::map<std::uint64_t, std::uint64_t>{{1, first.len + 12}}));
  set(2, 6);
  const RecordLoc second = *h.store.find_location(nk(1, 2));
  // Segment 1 is gone from the map, not left there with zero bytes.
  EXPECT_EQ(h.store.live_bytes(), (std::map<std::uint64_t, std::uint64_t>{{2, second.len + 12}}));
  // The same location again changes nothing.
  ASSERT_TRUE(h.store.set_location(nk(1, 2), MutationLoc{2, second.offset, second.len, 0}));
  EXPECT_EQ(h.store.live_bytes().at(2), second.len + 12u);
  // A segment id past 32 bits lives in the overflow map and is still found.
  set(std::uint64_t{1} << 32, 9);
  EXPECT_EQ(h.store.find_location(nk(1, 2))->segment_id, std::uint64_t{1} << 32);
  // Segment 1 << 32 is one past what packs, and count() covers packed locations only, so it drops
  // to 0 when the packed entry is replaced.
  EXPECT_EQ(h.store.keydir().count(), 0u);
  EXPECT_EQ(h.read(nk(1, 2)), v(9));
  ASSERT_TRUE(h.commit({Mutation::DeleteNode{NodeId(1)}}));
  EXPECT_TRUE(h.store.live_bytes().empty());
  EXPECT_FALSE(h.read(nk(1, 2)));
}

TEST(PropertyStoreTest, MismatchedRecordIsAnError) {
  Hybrid h;
  // A cache size of 0 forces the read below to go to the log, where the record has been swapped.
  PropertyStore cold(std::string("/db"), 0, false);
  cold.set_log_reader(h.log);
  const auto locs = h.log->append({Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(7)}});
  ASSERT_TRUE(cold.install_commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(7)}}, locs));
  // The location stays valid but its record now sets key 3, so the store has to compare the
  // decoded key with the one asked for.
  h.log->plant(locs[0].record(), Mutation::SetNodeProp{NodeId(1), PropKeyId(3), v(7)});
  auto r = cold.read_value(nullptr, nk(1, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "property location for PropertyKey { owner: Node(NodeId(1)), prop: PropKeyId(2) } decoded to "
            "mismatched mutation SetNodeProp { node: NodeId(1), key: PropKeyId(3), value: Int(7) }");
}

TEST(PropertyStoreTest, DeletingAnOwnerStagesEveryKindOfKey) {
  Hybrid h;
  ASSERT_TRUE(h.commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(1), v(1)}}));
  ASSERT_TRUE(h.store.apply_unlogged(Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(2)}));  // fallback
  ASSERT_TRUE(h.store.set_node_prop(NodeId(1), PropKeyId(3), v(3)));
  EXPECT_EQ(h.store.keys_of(OwnerKind::Node, 1), (std::vector<PropKeyId>{PropKeyId(1), PropKeyId(2), PropKeyId(3)}));
  h.store.delete_owner(OwnerKind::Node, 1);
  EXPECT_TRUE(h.store.keys_of(OwnerKind::Node, 1).empty());
  // One staged removal for each of the three keys; for key 3 it takes the place of the staged set.
  // Committed values stay readable through read_committed until a commit.
  EXPECT_EQ(h.store.staged_count(), 3u);
  for (std::uint32_t k : {1u, 2u, 3u}) EXPECT_FALSE(h.read(nk(1, k)));
  EXPECT_EQ(*h.store.read_committed(nullptr, nk(1, 2)), v(2));
}

TEST(PropertyStoreTest, RollbackDropsOnlyWhatMatchesTheCommittedState) {
  Hybrid h;
  ASSERT_TRUE(h.commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(1), v(1)}}));
  ASSERT_TRUE(h.store.set_node_prop(NodeId(1), PropKeyId(1), v(1)));  // equal: dropped
  h.store.remove_node_prop(NodeId(1), PropKeyId(2));                  // nothing to remove: dropped
  ASSERT_TRUE(h.store.set_node_prop(NodeId(1), PropKeyId(3), v(3)));  // kept
  h.store.remove_node_prop(NodeId(1), PropKeyId(1));                  // replaces the equal set: kept
  ASSERT_TRUE(h.store.rollback_staged(nullptr));
  // What remains is the removal of key 1 and the set of key 3. The equal set of key 1 had already
  // been replaced by the removal, which differs from the committed value 1 and so survives.
  EXPECT_EQ(h.store.staged_count(), 2u);
  EXPECT_FALSE(h.read(nk(1, 1)));
  EXPECT_EQ(h.read(nk(1, 3)), v(3));
}

TEST(PropertyStoreTest, ResidentFormNeverStages) {
  PropertyStore s(std::nullopt, 1 << 20, false);
  ASSERT_TRUE(s.set_node_prop(NodeId(1), PropKeyId(2), v(7)));
  EXPECT_EQ(s.staged_count(), 0u);
  EXPECT_EQ(*s.read_committed(nullptr, nk(1, 2)), v(7));
  ASSERT_TRUE(s.set_rel_prop(RelId(1), PropKeyId(2), v(8)));
  s.delete_owner(OwnerKind::Node, 1);
  EXPECT_FALSE(*s.read_value(nullptr, nk(1, 2)));
  // The kRel owner has the same id as the deleted node and must keep its property.
  EXPECT_TRUE(s.contains_key(OwnerKind::Rel, 1, PropKeyId(2)));
  EXPECT_EQ(s.set_node_prop(NodeId(std::uint64_t{1} << 40), PropKeyId(1), v(1)).error().kind(),
            EngineError::Kind::Corrupt);
}

}  // namespace
}  // namespace qdb
