#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "db_state_compare.h"
#include "db_test_util.h"
#include "storage/log_format.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "temp_dir.h"
#include "storage/commit_log.h"
#include "store/graph.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;
using testing::TempDir;

class DatabaseReplayTest : public ::testing::TestWithParam<StorageEngine> {};

// The frames of a log, in LSN order.
std::vector<std::pair<std::uint64_t, std::vector<Mutation>>> log_frames(const std::string& dir) {
  auto log = CommitLog::recover(posix_file_system(), dir, Durability::Sync);
  std::vector<std::pair<std::uint64_t, std::vector<Mutation>>> out;
  // A log that cannot be read fails the test and gives no frames, rather
  // than being read through.
  EXPECT_TRUE(log) << log.error().text();
  if (!log) return out;
  EXPECT_TRUE((*log)->replay(0, [&](const DecodedFrame& f) -> Result<> {
    out.emplace_back(f.lsn, std::vector<Mutation>{});
    for (const auto& r : f.records) out.back().second.push_back(r.mutation);
    return {};
  }));
  return out;
}

// A snapshot that already holds the first frames: replay applies only what
// lies above its watermark, so nothing is applied twice. The same snapshot
// claiming to hold nothing makes replay apply its frames again, which the
// stores refuse: the watermark is what keeps them apart.
TEST_P(DatabaseReplayTest, ReplayAppliesOnlyFramesAboveTheBase) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  constexpr int kNodes = 12;
  {
    auto db = testing::must_open(dir, GetParam());
    ASSERT_TRUE(db);
    for (int i = 0; i < kNodes; ++i) {
      ASSERT_TRUE(db->create_node({"N"}, {{"i", iv(i)}}));
      if (i > 0) {
        ASSERT_TRUE(db->create_rel("NEXT", NodeId(i - 1), NodeId(i), {{"w", iv(i)}}));
      }
    }
    ASSERT_TRUE(db->set_node_prop(NodeId(0), "i", iv(100)));  // overwrites a value the base holds
  }
  const auto frames = log_frames(dir);
  ASSERT_GT(frames.size(), 10u);
  const std::uint64_t watermark = frames[frames.size() / 2].first;
  std::vector<Mutation> base;
  for (const auto& [lsn, ms] : frames) {
    if (lsn <= watermark) base.insert(base.end(), ms.begin(), ms.end());
  }
  const std::string snapshot = dir + "/snapshot.qdb";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(write_snapshot_tmp(*posix_file_system(), snapshot, base, watermark));
    auto db = testing::open_durable(dir, GetParam());
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ((*db)->graph().node_count(), static_cast<std::uint64_t>(kNodes));
    EXPECT_EQ((*db)->graph().rel_count(), static_cast<std::uint64_t>(kNodes - 1));
    const PropKeyId i_key = *(*db)->prop_key_id("i");
    EXPECT_EQ(*(*db)->node_property(NodeId(0), i_key), iv(100));
    for (int i = 1; i < kNodes; ++i) EXPECT_EQ(*(*db)->node_property(NodeId(i), i_key), iv(i));
    EXPECT_EQ((*db)->label_names(), (std::vector<std::string>{"N"}));
    // New writes go on from the log's end.
    const auto fresh = (*db)->create_node({"N"}, {{"i", iv(-1)}});
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_EQ(*fresh, NodeId(kNodes));
    const auto deleted = (*db)->delete_node(*fresh);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
  }
  // The first open flushed a paged store filled from the snapshot, which
  // became the base: the paged engine reads snapshot.qdb no more.
  if (GetParam() == StorageEngine::Paged) return;
  ASSERT_TRUE(write_snapshot_tmp(*posix_file_system(), snapshot, base, 0));
  auto twice = testing::open_durable(dir, GetParam());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), EngineError::Kind::Corrupt) << twice.error().to_string();
}

// The values of the keys on every node and relationship, as text.
std::string values_text(Database& db, std::uint64_t nodes, std::uint64_t rels) {
  std::string out;
  for (const char* name : {"a", "b", "c", "k"}) {
    const auto key = db.prop_key_id(name);
    if (!key) return out + "key " + name + " absent\n";
    for (std::uint64_t n = 0; n < nodes; ++n) {
      const auto v = db.node_property(NodeId(n), *key);
      out += "node " + std::to_string(n) + " " + name + "=" + (!v ? v.error().to_string() : *v ? (*v)->debug_string() : "-") + "\n";
    }
    for (std::uint64_t r = 0; r < rels; ++r) {
      const auto v = db.rel_property(RelId(r), *key);
      out += "rel " + std::to_string(r) + " " + name + "=" + (!v ? v.error().to_string() : *v ? (*v)->debug_string() : "-") + "\n";
    }
  }
  return out;
}

// Replay applies a frame's consecutive sets of one element as one run where
// it can: the properties it leaves are those the writes left, whether the
// element was fresh, held values already, set a key twice, or had a key an
// index covers (whose entries must be there too).
TEST_P(DatabaseReplayTest, PropertyRunsReplayAsTheirWritesLeftThem) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  std::string written;
  {
    auto db = testing::must_open(dir, GetParam());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->schema().create_index("N", "k"));
    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(db->create_node({"M"}, {{"a", iv(1)}, {"b", iv(2)}, {"c", iv(3)}}));  // fresh
    ASSERT_TRUE(db->create_node({"N"}, {{"a", iv(4)}, {"k", iv(7)}}));                // indexed key
    ASSERT_TRUE(db->create_node({}, {{"c", iv(5)}}));                                 // a single value
    ASSERT_TRUE(db->create_rel("R", NodeId(0), NodeId(1), {{"a", iv(6)}, {"b", iv(8)}}));
    ASSERT_TRUE(db->commit_unit());
    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(db->set_node_prop(NodeId(0), "a", iv(10)));  // over held values
    ASSERT_TRUE(db->set_node_prop(NodeId(0), "k", iv(11)));
    ASSERT_TRUE(db->set_node_prop(NodeId(2), "b", iv(12)));  // the same key twice
    ASSERT_TRUE(db->set_node_prop(NodeId(2), "b", iv(13)));
    ASSERT_TRUE(db->set_node_prop(NodeId(1), "k", iv(7)));   // unchanged
    ASSERT_TRUE(db->set_node_prop(NodeId(1), "b", iv(14)));
    ASSERT_TRUE(db->set_rel_prop(RelId(0), "c", iv(15)));
    ASSERT_TRUE(db->set_rel_prop(RelId(0), "a", iv(16)));
    ASSERT_TRUE(db->commit_unit());
    written = values_text(*db, 3, 1);
  }
  auto db = testing::open_durable(dir, GetParam());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(values_text(**db, 3, 1), written);
  const auto seek = (*db)->hash_indexes().hash_seek(*(*db)->label_id("N"), *(*db)->prop_key_id("k"), iv(7));
  ASSERT_TRUE(seek && *seek);
  EXPECT_EQ(**seek, std::vector<NodeId>{NodeId(1)});
}

// A replayed log's texts are interned as their writes interned them: an
// equal text on nodes and relationships, in one frame or in later ones, is
// held once.
TEST_P(DatabaseReplayTest, ReplayedTextsAreHeldOnceEach) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  std::string written;
  std::uint64_t interned = 0;
  {
    auto db = testing::must_open(dir, GetParam());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(db->create_node({"M"}, {{"a", sv("x")}, {"b", sv("y")}}));
    ASSERT_TRUE(db->create_node({"M"}, {{"a", sv("x")}, {"b", iv(1)}}));
    ASSERT_TRUE(db->create_rel("R", NodeId(0), NodeId(1), {{"a", sv("y")}}));
    ASSERT_TRUE(db->commit_unit());
    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(db->set_node_prop(NodeId(1), "c", sv("x")));
    ASSERT_TRUE(db->set_rel_prop(RelId(0), "k", sv("z")));
    ASSERT_TRUE(db->commit_unit());
    written = values_text(*db, 2, 1);
    interned = db->interned_string_count();
  }
  if (GetParam() == StorageEngine::Resident) {
    EXPECT_EQ(interned, 3u);
  }
  auto db = testing::open_durable(dir, GetParam());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(values_text(**db, 2, 1), written);
  EXPECT_EQ((*db)->interned_string_count(), interned);
}

// Replay takes the common records in compact form. Each kind it takes, and
// each edge it must leave to the full decoder, decoded both ways to the same
// mutation; the log replayed into the database ends as the full mutations
// applied one by one leave a database.
TEST_P(DatabaseReplayTest, CompactRecordsReplayAsTheirFullForms) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  ASSERT_TRUE(testing::must_open(dir, GetParam()));
  using M = Mutation;
  const auto node = [](std::uint64_t n) { return NodeId(n); };
  const auto key = [](std::uint32_t k) { return PropKeyId(k); };
  const auto set = [&](std::uint64_t n, std::uint32_t k, Value v) { return M(M::SetNodeProp{node(n), key(k), v}); };
  const std::string at_limit(kCompactTextLimit, 'x');
  const std::string past_limit(kCompactTextLimit + 1, 'y');
  struct Record {
    Mutation m;
    bool compact;
  };
  // One frame each.
  const std::vector<std::vector<Record>> frames = {
      {{M(M::DefineLabel{"L"}), false},
       {M(M::DefineLabel{"K"}), false},
       {M(M::DefineRelType{"R"}), false},
       {M(M::DefinePropKey{"a"}), false},
       {M(M::DefinePropKey{"b"}), false},
       {M(M::DefinePropKey{"c"}), false},
       {M(M::DefinePropKey{"d"}), false}},
      // Fresh nodes: every scalar kind, runs in and out of key order, a run
      // with a key twice, one broken by a value the compact form refuses,
      // and single values.
      {{M(M::CreateNode{node(0)}), true},
       {M(M::AddLabel{node(0), LabelId(0)}), true},
       {M(M::AddLabel{node(0), LabelId(1)}), true},
       {set(0, 0, Value::null()), true},
       {set(0, 1, Value::boolean(true)), true},
       {set(0, 2, Value::integer(INT64_MIN)), true},
       {set(0, 3, Value::float64(-0.0)), true},
       {M(M::CreateNode{node(1)}), true},
       {set(1, 3, Value::string("")), true},
       {set(1, 1, Value::string(at_limit)), true},
       {set(1, 0, Value::string("süß")), true},
       {M(M::CreateNode{node(2)}), true},
       {set(2, 0, Value::integer(1)), true},
       {set(2, 0, Value::integer(2)), true},
       {M(M::CreateNode{node(3)}), true},
       {set(3, 0, Value::boolean(false)), true},
       {set(3, 1, Value::string(past_limit)), false},
       {set(3, 2, Value::float64(1e300)), true},
       {M(M::CreateNode{node(4)}), true},
       {set(4, 1, Value::list({Value::integer(1), Value::string("x")})), false},
       {set(4, 2, Value::bytes(std::vector<std::uint8_t>{1, 2})), false},
       {M(M::CreateNode{node(5)}), true},
       {set(5, 2, Value::integer(5)), true},
       {M(M::CreateRel{RelId(0), RelTypeId(0), node(0), node(1)}), false},
       {M(M::SetRelProp{RelId(0), key(0), Value::string("r")}), false},
       {M(M::SetRelProp{RelId(0), key(1), Value::integer(7)}), false}},
      // Elements that hold values already, and removals.
      {{set(0, 0, Value::integer(9)), true},
       {set(0, 1, Value::string("again")), true},
       {set(5, 0, Value::integer(6)), true},
       {set(5, 3, Value::string("z")), true},
       {M(M::SetRelProp{RelId(0), key(2), Value::float64(0.5)}), false},
       {M(M::RemoveNodeProp{node(0), key(2)}), false},
       {M(M::RemoveLabel{node(0), LabelId(1)}), false},
       {M(M::AddLabel{node(0), LabelId(1)}), true},
       {M(M::AddLabel{node(0), LabelId(1)}), true},
       {M(M::DeleteNode{node(4)}), false}},
  };
  {
    auto log = CommitLog::recover(posix_file_system(), dir, Durability::Sync);
    ASSERT_TRUE(log) << log.error().to_string();
    ASSERT_EQ((*log)->next_lsn(), 1u);
    for (const auto& frame : frames) {
      std::vector<Mutation> ms;
      for (const Record& r : frame) ms.push_back(r.m);
      ASSERT_TRUE((*log)->append(ms));
    }
    std::size_t at = 0;
    auto compacted = (*log)->replay(
        0,
        [&](DecodedFrame& f) -> Result<> {
          const std::vector<Record>& want = frames.at(at++);
          EXPECT_EQ(f.compact.size(), want.size());
          std::size_t full = 0;
          for (std::size_t i = 0; i < want.size() && i < f.compact.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "frame " << f.lsn << " record " << i);
            const CompactRecord& c = f.compact[i];
            EXPECT_EQ(c.kind != CompactRecord::Kind::Full, want[i].compact);
            if (c.kind == CompactRecord::Kind::Full) {
              EXPECT_EQ(c.word, full++);
            }
            EXPECT_EQ(compact_mutation(f, c), want[i].m);
          }
          EXPECT_EQ(f.records.size(), full);
          return {};
        },
        {}, CommitLog::RecordForm::Compact);
    ASSERT_TRUE(compacted) << compacted.error().to_string();
    EXPECT_EQ(at, frames.size());
  }
  // The full decoder's mutations, one by one, into a database of their own.
  const MapEnv env;
  auto want = Database::open_with_options("want", DatabaseOptions::is_volatile(env), posix_file_system(), env);
  ASSERT_TRUE(want) << want.error().to_string();
  const auto full = log_frames(dir);
  ASSERT_EQ(full.size(), frames.size());
  for (const auto& [lsn, ms] : full) {
    for (const Mutation& m : ms) ASSERT_TRUE((*want)->apply_mutation(m)) << "frame " << lsn;
  }
  auto got = testing::open_durable(dir, GetParam());
  ASSERT_TRUE(got) << got.error().to_string();
  testing::expect_same_contents(**want, **got);
  EXPECT_EQ(*(*got)->node_property(node(1), key(1)), Value::string(at_limit));
  EXPECT_EQ(*(*got)->node_property(node(3), key(1)), Value::string(past_limit));
}

// A snapshot in the oldest format is rewritten in the current one by the
// first open, and only by the first.
TEST(DatabaseSnapshotTest, AVersionTwoSnapshotIsRewrittenOnce) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  const std::vector<Mutation> image{Mutation(Mutation::DefinePropKey{"k"}), Mutation(Mutation::CreateNode{NodeId(0)}),
                                    Mutation(Mutation::SetNodeProp{NodeId(0), PropKeyId(0), iv(5)})};
  std::vector<std::uint8_t> bytes = encode_mutations(image, 0);
  // Version 2: its checksum covers the payload only.
  bytes[8] = 2;
  bytes[9] = bytes[10] = bytes[11] = 0;
  const std::uint64_t sum = fnv1a64(std::span<const std::uint8_t>(bytes).subspan(kSnapshotHeaderSize));
  for (int i = 0; i < 8; ++i) bytes[24 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  std::filesystem::create_directories(dir);
  {
    std::FILE* f = std::fopen((dir + "/snapshot.qdb").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  const auto version = [&] { return (*read_snapshot_at(*posix_file_system(), dir + "/snapshot.qdb"))->version; };
  ASSERT_EQ(version(), 2u);
  for (int round = 0; round < 2; ++round) {
    auto db = testing::must_open(dir, StorageEngine::Resident);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->node_property(NodeId(0), PropKeyId(0)), iv(5));
    EXPECT_GT(version(), 2u);
  }
  const auto mtime = std::filesystem::last_write_time(dir + "/snapshot.qdb");
  ASSERT_TRUE(testing::must_open(dir, StorageEngine::Resident));
  EXPECT_EQ(std::filesystem::last_write_time(dir + "/snapshot.qdb"), mtime);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseReplayTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
