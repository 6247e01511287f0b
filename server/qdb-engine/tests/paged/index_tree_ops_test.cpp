#include <map>
#include <random>
#include <set>

#include <cmath>

#include <gtest/gtest.h>

#include "index_tree_test_util.h"
#include "test_seed.h"
#include "storage/value_codec.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::numbered_key;
using testing::scan;
using testing::tree_shape;
using testing::TreeDb;
using Keys = std::vector<std::string>;

KeyBytes kb(const std::string& s) { return key_bytes(s); }

// --- delta operations and cursors -------------------------------------------

class IndexTreeOpsTest : public ::testing::Test {
 protected:
  TreeDb db;
  IndexTreeStore slot{IndexTree("t", TreeKeyOrder::Bytewise)};
  IndexTree& tree() { return *slot.tree(); }
  Keys all(std::optional<std::string> bound = std::nullopt) { return scan(tree(), db.store->reader(), bound); }
  Keys all_reverse(std::optional<std::string> bound = std::nullopt) {
    return scan(tree(), db.store->reader(), bound, true);
  }
};

TEST_F(IndexTreeOpsTest, DeltaOnlyTreeYieldsPresentEntriesFromTheBound) {
  ASSERT_TRUE(tree().insert(kb("b")));
  ASSERT_TRUE(tree().insert(kb("d")));
  tree().remove(kb("c"));
  EXPECT_EQ(all(), (Keys{"b", "d"}));
  EXPECT_EQ(all("b"), (Keys{"b", "d"}));  // the bound is inclusive
  EXPECT_EQ(all("c"), (Keys{"d"}));
  EXPECT_EQ(all_reverse("c"), (Keys{"b"}));
  EXPECT_EQ(scan(tree(), db.store->reader(), std::nullopt, false, 1), (Keys{"b"}));
  // A removal of a key in no layer is recorded and counted.
  EXPECT_EQ(tree().live_bytes(), 3 * (1 + kDeltaEntryOverhead));
}

// A large delta that is read often gets its sorted array; its answers are
// the map's, over keys that tie in their first 16 bytes, keys that are
// prefixes of others and zero bytes, and they follow a change.
TEST_F(IndexTreeOpsTest, ALargeDeltaReadOftenFindsWhatItsMapHolds) {
  std::mt19937_64 rng(testing::test_seed());
  std::set<std::string> model;
  auto random_key = [&] {
    static const std::array<std::string, 3> stems = {"", std::string(15, 'p'), std::string("row\0\x01", 5)};
    std::string k = stems[rng() % stems.size()];
    static constexpr std::array<char, 4> bytes = {'\0', '\x01', 'a', '\xff'};
    const std::size_t n = 1 + rng() % 24;
    for (std::size_t i = 0; i < n; ++i) k.push_back(bytes[rng() % bytes.size()]);
    return k;
  };
  while (model.size() < LiveLookup::kMinEntries + 4000) {
    const std::string k = random_key();
    if (model.insert(k).second) {
      ASSERT_TRUE(tree().insert_new(kb(k)));
    }
  }
  auto first_from = [&](const std::string& bound) {
    std::optional<std::string> got;
    EXPECT_TRUE(tree().range(db.store->reader(), kb(bound), [&](KeyBytes k) {
      got = std::string(key_text(k));
      return false;
    }));
    return got;
  };
  auto check_reads = [&](int reads) {
    for (int i = 0; i < reads; ++i) {
      const std::string bound = random_key();
      const auto want = model.lower_bound(bound);
      const auto got = first_from(bound);
      if (want == model.end()) {
        ASSERT_EQ(got, std::nullopt) << ::testing::PrintToString(bound);
      } else {
        ASSERT_EQ(got, *want) << ::testing::PrintToString(bound);
      }
    }
  };
  check_reads(2000);
  EXPECT_TRUE(tree().live_lookup().ready());
  const std::string added = std::string(15, 'p') + "\x01" + "zz";
  if (model.insert(added).second) {
    ASSERT_TRUE(tree().insert(kb(added)));
  }
  EXPECT_FALSE(tree().live_lookup().ready());
  EXPECT_EQ(first_from(added), added);
  const std::string gone = *std::next(model.begin(), static_cast<std::ptrdiff_t>(model.size() / 2));
  tree().remove(kb(gone));
  model.erase(gone);
  check_reads(2000);
  EXPECT_TRUE(tree().live_lookup().ready());
  EXPECT_EQ(first_from(gone), *model.lower_bound(gone));
}

TEST_F(IndexTreeOpsTest, FreshKeysLeaveNoRemovalBehind) {
  ASSERT_TRUE(tree().insert_new(kb("k1")));
  EXPECT_EQ(tree().live_bytes(), 2 + kDeltaEntryOverhead);
  tree().remove(kb("k1"));
  EXPECT_TRUE(tree().live_delta().empty());
  EXPECT_EQ(tree().live_bytes(), 0u);
  // After the hand-over the same remove records a removal entry.
  ASSERT_TRUE(tree().insert_new(kb("k1")));
  ASSERT_TRUE(tree().take_delta());
  tree().remove(kb("k1"));
  ASSERT_EQ(tree().live_delta().size(), 1u);
  EXPECT_FALSE(tree().live_delta().begin()->second);
  EXPECT_EQ(all(), Keys{});
}

// Keys declared new stay fresh after keys that were not (a plain insert, a
// removal entry) join them in the live delta.
TEST_F(IndexTreeOpsTest, NewKeysStayFreshBesideOthers) {
  for (const char* k : {"a", "b", "d"}) ASSERT_TRUE(tree().insert_new(kb(k)));
  tree().remove(kb("z"));  // in no layer: still recorded
  ASSERT_TRUE(tree().insert(kb("c")));
  ASSERT_TRUE(tree().insert_new(kb("e")));
  for (const char* k : {"a", "c", "e"}) tree().remove(kb(k));
  using Entries = std::vector<std::pair<std::string, bool>>;
  const Entries live(tree().live_delta().begin(), tree().live_delta().end());
  EXPECT_EQ(live, (Entries{{"b", true}, {"c", false}, {"d", true}, {"z", false}}));
  EXPECT_EQ(tree().live_bytes(), 4 * (1 + kDeltaEntryOverhead));
  EXPECT_EQ(all(), (Keys{"b", "d"}));
}

// Runs of writes and seeks in key order, as a table's rows are written,
// mixed with keys anywhere, against a set: each seek starts where the set's
// lower bound does, whichever kept position the tree found it beside.
TEST_F(IndexTreeOpsTest, RunsInKeyOrderAgreeWithASet) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::set<std::string> model;
  auto seek = [&](const std::string& bound) {
    auto it = model.lower_bound(bound);
    Keys want;
    for (int n = 0; n < 2 && it != model.end(); ++n, ++it) want.push_back(*it);
    ASSERT_EQ(scan(tree(), db.store->reader(), bound, false, 2), want) << bound;
  };
  std::uint64_t run[3] = {0, 400000, 800000};
  for (int step = 0; step < 6000; ++step) {
    if (step == 3000) {
      ASSERT_TRUE(tree().insert(kb("plain")));  // not declared new
      model.insert("plain");
    }
    std::uint64_t& at = run[rng() % 3];
    const std::uint64_t i = rng() % 4 == 0 ? rng() % 1200000 : at++ * 2;
    const std::string k = numbered_key(i, 14 + i % 5);
    const std::string before = numbered_key(i, 12);  // sorts just before k
    switch (rng() % 5) {
      case 0: tree().remove(kb(k)); model.erase(k); break;
      case 1: seek(before); break;
      default: ASSERT_TRUE(tree().insert_new(kb(k))); model.insert(k); break;
    }
    seek(k);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(all(), Keys(model.begin(), model.end()));
}

TEST_F(IndexTreeOpsTest, AKeyInTheFlushingDeltaIsNeverFresh) {
  ASSERT_TRUE(tree().insert(kb("k")));
  ASSERT_TRUE(tree().take_delta());
  tree().remove(kb("k"));
  ASSERT_TRUE(tree().insert_new(kb("k")));  // not published: the caller is right
  tree().remove(kb("k"));                    // must hide the flushing entry
  EXPECT_EQ(all(), Keys{});
  tree().finish_flush(false);
  EXPECT_EQ(all(), Keys{});
}

TEST_F(IndexTreeOpsTest, LayersMergeLiveOverFlushingOverPages) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(tree().insert(kb(k)));
  ASSERT_TRUE(db.flush(slot));
  tree().remove(kb("a"));                      // published, removed live: hidden
  ASSERT_TRUE(tree().insert(kb("b")));         // published, inserted again: once
  tree().remove(kb("c"));
  ASSERT_TRUE(db.flush(slot, [&] {
    // c removed in the flushing delta, inserted live: shown; d the other way round.
    ASSERT_TRUE(tree().insert(kb("c")));
    tree().remove(kb("d"));
    ASSERT_TRUE(tree().insert(kb("e")));
    EXPECT_EQ(all(), (Keys{"b", "c", "e"}));
    EXPECT_EQ(all_reverse(), (Keys{"e", "c", "b"}));
  }));
  EXPECT_EQ(all(), (Keys{"b", "c", "e"}));
  EXPECT_EQ(tree().published().key_count, 2u);  // b and d: the live changes are not flushed yet
}

TEST_F(IndexTreeOpsTest, SecondHandOverIsRefused) {
  ASSERT_TRUE(tree().take_delta());
  auto again = tree().take_delta();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "query error: a flush of this store is already running");
  EXPECT_FALSE(slot.begin_flush());
}

TEST_F(IndexTreeOpsTest, FailedFlushLosesNothingAndRecounts) {
  for (const char* k : {"a", "bb", "ccc"}) ASSERT_TRUE(tree().insert(kb(k)));
  ASSERT_TRUE(tree().take_delta());
  EXPECT_EQ(slot.delta_bytes(), 6 + 3 * kDeltaEntryOverhead);
  tree().remove(kb("bb"));         // live wins over the flushing entry
  ASSERT_TRUE(tree().insert(kb("dddd")));
  tree().finish_flush(false);
  EXPECT_EQ(tree().flushing_bytes(), 0u);
  EXPECT_EQ(tree().live_bytes(), 1 + 2 + 3 + 4 + 4 * kDeltaEntryOverhead);
  EXPECT_EQ(all(), (Keys{"a", "ccc", "dddd"}));
}

TEST_F(IndexTreeOpsTest, FlushFailingInThePageStoreIsRetried) {
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(tree().insert(kb(numbered_key(i, 40))));
  db.fs->add_fault(Fault::on(FsOp::Write).on_path("packs"));
  EXPECT_FALSE(db.flush(slot));
  EXPECT_EQ(tree().live_delta().size(), 500u);
  EXPECT_EQ(tree().published().level, 0);
  db.fs->clear_faults();
  auto again = db.flush(slot);
  if (!again) {  // the store may refuse writes until reopened
    db.reopen();
    again = db.flush(slot);
  }
  ASSERT_TRUE(again) << again.error().to_string();
  db.reopen();
  auto opened = IndexTree::open(db.store->reader(), "t", TreeKeyOrder::Bytewise, StoreKind::Index);
  ASSERT_TRUE(opened);
  EXPECT_EQ(scan(opened->tree, db.store->reader()).size(), 500u);
}

// A tree put into the slot while a flush runs keeps its own state: the
// flush's result belongs to the tree whose delta it wrote.
TEST_F(IndexTreeOpsTest, ATreeReplacedDuringAFlushKeepsItsOwnState) {
  ASSERT_TRUE(tree().insert(kb("old")));
  auto pages = db.flush(slot, [&] {
    slot.tree().emplace(IndexTree("t", TreeKeyOrder::Bytewise));
    ASSERT_TRUE(tree().insert(kb("new")));
  });
  ASSERT_TRUE(pages) << pages.error().to_string();
  EXPECT_EQ(tree().store_id(), std::nullopt);
  EXPECT_EQ(tree().published(), TreeRootState{});
  EXPECT_EQ(all(), (Keys{"new"}));
}

TEST_F(IndexTreeOpsTest, OpenFindsItsStore) {
  auto none = IndexTree::open(db.store->reader(), "t", TreeKeyOrder::Bytewise, StoreKind::Index);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->existed);
  // A named store without page 0: an empty tree whose store is known.
  auto b = db.store->begin_flush(1);
  ASSERT_TRUE(b);
  const std::uint32_t id = *b->add_named(StoreKind::Index, "t");
  ASSERT_TRUE(b->commit());
  auto opened = IndexTree::open(db.store->reader(), "t", TreeKeyOrder::Bytewise, StoreKind::Index);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->existed);
  EXPECT_EQ(opened->tree.store_id(), id);
  EXPECT_EQ(opened->tree.published(), TreeRootState{});
  EXPECT_FALSE(IndexTree::open(db.store->reader(), "t", TreeKeyOrder::Bytewise, StoreKind::Table)->existed);
}

TEST_F(IndexTreeOpsTest, KeysAtTheLimitFlushAndLongerOnesAreRefused) {
  const std::string at_limit(kMaxTreeKey, 'x');
  // Three keys that each need a node of their own, at every level.
  for (char c : {'a', 'b', 'c'}) {
    std::string k = at_limit;
    k[0] = c;
    ASSERT_TRUE(tree().insert(kb(k)));
  }
  ASSERT_TRUE(tree().insert(kb("small")));
  const std::string too_long(kMaxTreeKey + 1, 'y');
  auto refused = tree().insert(kb(too_long));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("query error: index tree t refuses a key of {} bytes; the limit is {}", kMaxTreeKey + 1,
                        kMaxTreeKey));
  EXPECT_FALSE(tree().insert_new(kb(too_long)));
  tree().remove(kb(too_long));  // cannot be in the tree: nothing recorded
  EXPECT_EQ(tree().live_delta().size(), 4u);
  auto pages = db.flush(slot);
  ASSERT_TRUE(pages) << pages.error().to_string();
  db.reopen();
  auto opened = IndexTree::open(db.store->reader(), "t", TreeKeyOrder::Bytewise, StoreKind::Index);
  ASSERT_TRUE(opened);
  const Keys got = scan(opened->tree, db.store->reader());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0][0], 'a');
  EXPECT_EQ(got[2].size(), kMaxTreeKey);
  EXPECT_EQ(got[3], "small");
  EXPECT_EQ(opened->tree.published().key_count, 4u);
}

TEST(IndexTreeValueKeysTest, MalformedAndNanKeysAreRefused) {
  IndexTree tree("v", TreeKeyOrder::EncodedValues);
  ByteBuf ok;
  encode_value(ok, Value::list({Value::integer(1), Value::string("x")}));
  for (int i = 0; i < 8; ++i) ok.push_back(0);
  EXPECT_TRUE(tree.insert(ok));
  struct Case {
    std::string key;
    const char* message;
  };
  ByteBuf nan;
  encode_value(nan, Value::float64(std::nan("")));
  for (int i = 0; i < 8; ++i) nan.push_back(0);
  ByteBuf nested;
  encode_value(nested, Value::list({Value::float64(std::nan(""))}));
  for (int i = 0; i < 8; ++i) nested.push_back(0);
  const Case cases[] = {
      {"short", "query error: index tree v refuses a key that is not a sequence of encoded values"},
      {std::string("\xee", 1) + std::string(8, '\0'),
       "query error: index tree v refuses a key that is not a sequence of encoded values"},
      {std::string(key_text(nan)), "query error: index tree v refuses a key holding NaN"},
      {std::string(key_text(nested)), "query error: index tree v refuses a key holding NaN"},
  };
  for (const Case& c : cases) {
    auto r = tree.insert(key_bytes(c.key));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(tree.live_delta().size(), 1u);
}

// --- damaged trees ---------------------------------------------------------------

// Writes a tree by hand: a header claiming `level` over node 1, a leaf.
void write_damaged_tree(TreeDb& db, std::uint8_t level) {
  auto b = db.store->begin_flush(1);
  ASSERT_TRUE(b);
  const std::uint32_t id = *b->add_named(StoreKind::Index, "t");
  PageChanges ch;
  std::vector<KeyBytes> keys = {key_bytes("k")};
  ch[1] = testing::extent_run(id, 1, 1, IndexTreeNode::encode(TreeNodeKind::Leaf, keys, {}));
  ch[0] = testing::extent_run(id, 0, 1, IndexTreeHeader{1, level, 2, 1}.encode());
  ASSERT_TRUE(b->write_store_pages(id, ch));
  ASSERT_TRUE(b->commit());
}

TEST(IndexTreeDamageTest, ALeafWhereAnInnerNodeBelongsIsRefusedByReadsAndFlushes) {
  TreeDb db;
  write_damaged_tree(db, 2);
  auto opened = IndexTree::open(db.store->reader(), "t", TreeKeyOrder::Bytewise, StoreKind::Index);
  ASSERT_TRUE(opened);
  IndexTreeStore slot(std::move(opened->tree));
  const char* msg = "corrupt data: index tree t node 1 is at the wrong level";
  auto r = slot.tree()->range(db.store->reader(), std::nullopt, [](KeyBytes) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), msg);
  ASSERT_TRUE(slot.tree()->insert(key_bytes("j")));
  auto f = db.flush(slot);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), msg);
  EXPECT_EQ(slot.tree()->live_delta().size(), 1u);  // kept for a later try
}

}  // namespace
}  // namespace qdb
