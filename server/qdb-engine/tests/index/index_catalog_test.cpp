/*
 * Tests how hash, range and element index sets answer on their own and when attached to a page
 * store. With a store, inserts gather in the set as a delta, begin_flush makes a job, the job
 * writes into a store builder, the builder's commit publishes the trees, and finish_flush tells
 * the set the outcome. Creating an index answers true for a new tree and false when an attached
 * set finds one that exists. Dropping a published tree keeps its name in pending_free until a
 * flush frees it. The last test publishes damaged trees by hand.
 */
#include <thread>

#include <gtest/gtest.h>

#include "index/element_index.h"
#include "index/hash_index.h"
#include "index/range_index.h"
#include "index_test_util.h"
#include "storage/value_codec.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::IndexDb;

// The label and key ids appear in the store names that the tests expect, so 3 and 7 give
// "hash:3:7" and "range:3:7".
const LabelId kL{3};
const PropKeyId kK{7};

std::vector<NodeId> nodes(std::initializer_list<std::uint64_t> v) {
  std::vector<NodeId> out;
  for (auto n : v) out.push_back(NodeId(n));
  return out;
}

// Seeks with both ends open, which returns every node in the index. A read error or a missing
// index fails the test here, so an empty list from a passing call means an empty index.
std::vector<NodeId> all_of(const RangeIndexSet& set) {
  auto r = set.range_seek(kL, kK, std::nullopt, std::nullopt);
  EXPECT_TRUE(r && *r) << (r ? "no index" : r.error().to_string());
  return r && *r ? **r : std::vector<NodeId>{};
}

// A set without a store answers true each time it is asked to create, while an attached one
// answers false once the tree exists, flushed or not.
TEST(IndexCatalogTest, CreatingAnExistingIndexAnswersByMode) {
  HashIndexSet memory;
  EXPECT_EQ(memory.create_hash_index(kL, kK), true);
  ASSERT_TRUE(memory.hash_insert(kL, kK, Value::integer(1), NodeId(1)));
  EXPECT_EQ(memory.create_hash_index(kL, kK), true);  // refilled; postings are sets
  ASSERT_TRUE(memory.hash_insert(kL, kK, Value::integer(1), NodeId(1)));
  // The same value and node were inserted before and after the second create, and they count once.
  EXPECT_EQ(memory.hash_seek_estimate(kL, kK, Value::integer(1)), 1u);

  IndexDb db;
  auto paged = std::make_unique<HashIndexSet>();
  db.attach(*paged);
  EXPECT_EQ(paged->create_hash_index(kL, kK), true);
  EXPECT_EQ(paged->create_hash_index(kL, kK), false);
  ASSERT_TRUE(paged->hash_insert(kL, kK, Value::integer(1), NodeId(1)));
  ASSERT_TRUE(db.flush(*paged));
  EXPECT_EQ(db.index_stores(), (std::vector<std::string>{"hash:3:7"}));
  // Reopened, the published tree is found and answers without a fill.
  db.reopen();
  // A new set knows nothing of the earlier inserts, so what it finds below must come from the
  // store.
  paged = std::make_unique<HashIndexSet>();
  db.attach(*paged);
  EXPECT_EQ(paged->create_hash_index(kL, kK), false);
  EXPECT_EQ(**paged->hash_seek(kL, kK, Value::integer(1)), nodes({1}));
}

// Runs the whole flush sequence on a set with no store. The calls must all work and hand over
// nothing to write or free.
TEST(IndexCatalogTest, InMemorySetsHaveNothingToFlush) {
  RangeIndexSet set;
  ASSERT_TRUE(set.create_range_index(kL, kK));
  ASSERT_TRUE(set.range_insert(kL, kK, Value::integer(1), NodeId(1)));
  auto job = set.begin_flush();
  ASSERT_TRUE(job);
  // The cast to a reference throws if the job is of another type, so the test cannot go on with
  // the wrong one.
  const auto& j = dynamic_cast<const IndexFlushJob&>(**job);
  EXPECT_TRUE(j.pending_free().empty());
  EXPECT_TRUE(j.trees().empty());
  EXPECT_EQ(set.delta_bytes(), 0u);
  EXPECT_TRUE(set.drop_range_index(kL, kK));
  EXPECT_TRUE(set.pending_free().empty());
  // The index was dropped between begin_flush and this call, so finishing must cope with a job
  // whose index is gone.
  set.finish_flush(std::move(*job), true);
}

TEST(IndexCatalogTest, ADroppedTreeIsFreedBeforeItsNameIsWrittenAgain) {
  IndexDb db;
  RangeIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_range_index(kL, kK));
  ASSERT_TRUE(set.range_insert(kL, kK, Value::integer(1), NodeId(1)));
  ASSERT_TRUE(db.flush(set));
  EXPECT_TRUE(set.drop_range_index(kL, kK));
  // The name is still waiting to be freed, but the index itself is gone, so a second drop finds
  // nothing.
  EXPECT_FALSE(set.drop_range_index(kL, kK));
  EXPECT_EQ(set.create_range_index(kL, kK), true);  // a new, empty tree: not the published one
  EXPECT_EQ(all_of(set), nodes({}));
  ASSERT_TRUE(set.range_insert(kL, kK, Value::integer(2), NodeId(2)));
  // Creating the index again does not cancel the pending free. The published tree still holds node
  // 1 and has to go before the new one takes its name.
  ASSERT_EQ(set.pending_free().size(), 1u);
  // Just the new entry counts: the bytes of its key plus a fixed overhead per entry. The dropped
  // tree adds nothing.
  EXPECT_EQ(set.delta_bytes(), range_tree_key(Value::integer(2), NodeId(2)).size() + kDeltaEntryOverhead);
  // One flush does both jobs, freeing the old store and writing the new tree under the same name,
  // so the name is listed once and holds node 2 alone.
  ASSERT_TRUE(db.flush(set));
  EXPECT_TRUE(set.pending_free().empty());
  EXPECT_EQ(db.index_stores(), (std::vector<std::string>{"range:3:7"}));
  EXPECT_EQ(all_of(set), nodes({2}));
  db.reopen();
  RangeIndexSet again;
  db.attach(again);
  EXPECT_EQ(again.create_range_index(kL, kK), false);
  EXPECT_EQ(all_of(again), nodes({2}));
}

TEST(IndexCatalogTest, AFailedFlushKeepsEveryDeltaAndPendingName) {
  IndexDb db;
  RangeIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_range_index(kL, kK));
  // The second index is published and then dropped, so the failing flush has a name to free as
  // well as entries to write.
  ASSERT_TRUE(set.create_range_index(LabelId(4), kK));
  ASSERT_TRUE(set.range_insert(LabelId(4), kK, Value::integer(4), NodeId(4)));
  ASSERT_TRUE(db.flush(set));
  EXPECT_TRUE(set.drop_range_index(LabelId(4), kK));
  // All 500 entries share the value 1 and differ by node id, so each is an entry of its own and
  // the count afterwards shows any loss.
  for (std::uint64_t n = 0; n < 500; ++n) ASSERT_TRUE(set.range_insert(kL, kK, Value::integer(1), NodeId(n)));
  db.fs->add_fault(Fault::on(FsOp::Write).on_path("packs"));
  EXPECT_FALSE(db.flush(set));
  // A failed flush must forget nothing: the name is still to be freed, and the entries still
  // answer reads from the set.
  EXPECT_EQ(set.pending_free().size(), 1u);
  EXPECT_EQ(all_of(set).size(), 500u);
  db.fs->clear_faults();
  auto again = db.flush(set);
  if (!again) {  // the store may refuse writes until reopened
    // Reopens the store while the set lives on, so the retry writes from the delta that the set
    // kept.
    db.reopen();
    again = db.flush(set);
  }
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(set.pending_free().empty());
  EXPECT_EQ(db.index_stores(), (std::vector<std::string>{"range:3:7"}));
  EXPECT_EQ(all_of(set).size(), 500u);
}

// The database drops an index and creates it again while a background flush
// writes the old tree's delta: the new tree must get neither the old data nor
// the old tree's store, and the next flush frees that store.
TEST(IndexCatalogTest, DropAndCreateDuringABackgroundFlush) {
  IndexDb db;
  RangeIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_range_index(kL, kK));
  ASSERT_TRUE(set.range_insert(kL, kK, Value::integer(1), NodeId(1)));
  ASSERT_TRUE(db.flush(set));
  // This entry is not flushed yet, so it is what the background job has to write for the old tree.
  ASSERT_TRUE(set.range_insert(kL, kK, Value::integer(2), NodeId(2)));

  const std::uint64_t watermark = db.store->list_stores().watermark + 1;
  // Begun on this thread before the other one starts, so the job belongs to the tree as it was
  // before the drop.
  auto job = set.begin_flush();
  ASSERT_TRUE(job);
  // The background thread fills both results and this thread reads them after join(), so they need
  // no lock.
  Result<std::uint64_t> written = std::uint64_t{0};
  Result<std::shared_ptr<const PublishedGeneration>> installed = nullptr;
  std::thread background([&] {
    // The builder holds the store's writer lock: it is the flush thread's
    // own from start to commit, as a database's flush has it.
    auto builder = db.store->begin_flush(watermark);
    if (!builder) {
      written = Unexpected(std::move(builder.error()));
      return;
    }
    written = (*job)->write(*builder);
    // Nothing is committed when the write failed, so `installed` then keeps its starting value and
    // `written` carries the error.
    if (written) installed = builder->commit();
  });
  // These three calls may overlap the background write at any point, and the checks below must
  // hold for each interleaving.
  EXPECT_TRUE(set.drop_range_index(kL, kK));
  EXPECT_EQ(set.create_range_index(kL, kK), true);
  ASSERT_TRUE(set.range_insert(kL, kK, Value::integer(3), NodeId(3)));
  background.join();
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(installed) << installed.error().to_string();
  // Called after the join, when the commit is known to have succeeded. Of the old tree, neither
  // the published node 1 nor the just written node 2 may show up in the new one.
  set.finish_flush(std::move(*job), true);

  EXPECT_EQ(all_of(set), nodes({3}));
  ASSERT_EQ(set.pending_free().size(), 1u);  // dropped after the flush began: freed by the next
  EXPECT_EQ(set.delta_bytes(), range_tree_key(Value::integer(3), NodeId(3)).size() + kDeltaEntryOverhead);
  ASSERT_TRUE(db.flush(set));
  EXPECT_TRUE(set.pending_free().empty());
  EXPECT_EQ(db.index_stores(), (std::vector<std::string>{"range:3:7"}));
  EXPECT_EQ(all_of(set), nodes({3}));
  db.reopen();
  RangeIndexSet again;
  db.attach(again);
  EXPECT_EQ(again.create_range_index(kL, kK), false);
  EXPECT_EQ(all_of(again), nodes({3}));
}

// --- damaged trees -----------------------------------------------------------------

// Publishes a tree by hand: a header over node 1, a leaf of the given payload.
void write_tree(IndexDb& db, std::string_view name, const std::vector<std::uint8_t>& leaf) {
  // The watermark is one above the store's present one, as in the flush test above.
  auto b = db.store->begin_flush(db.store->list_stores().watermark + 1);
  ASSERT_TRUE(b);
  const std::uint32_t id = *b->add_named(StoreKind::Index, name);
  PageChanges ch;
  ch[1] = testing::extent_run(id, 1, 1, leaf);
  ch[0] = testing::extent_run(id, 0, 1, IndexTreeHeader{1, 1, 2, 1}.encode());
  ASSERT_TRUE(b->write_store_pages(id, ch));
  ASSERT_TRUE(b->commit());
}

// Encodes a leaf from the keys as given, without checking that they decode, which is what lets a
// test plant a bad one. The views point into the strings of the list and are used before the call
// returns.
std::vector<std::uint8_t> leaf_of(std::initializer_list<std::string> keys) {
  std::vector<KeyBytes> views;
  for (const std::string& k : keys) views.push_back(key_bytes(k));
  return IndexTreeNode::encode(TreeNodeKind::Leaf, views, {});
}

// Builds a key from encoded values followed by the node id. It takes any number and type of
// values, so it can also build a key of the wrong shape for its tree.
std::string key_of(std::initializer_list<Value> values, std::uint64_t id) {
  ByteBuf out;
  for (const Value& v : values) encode_value(out, v);
  append_key_id(out, id);
  return std::string(key_text(out));
}

// A page that cannot be read, or a key that is not what its tree holds,
// fails the read; it is never taken for an absent index or entry.
TEST(IndexCatalogTest, DamagedTreesFailReadsAsErrors) {
  IndexDb db;
  write_tree(db, "hash:3:7", {9, 9, 9, 9, 9, 9});  // not a node
  // The leaf itself is well formed, but its key starts with byte 0xEE, which is 238, the unknown
  // tag named in the error expected below.
  write_tree(db, "range:3:7", leaf_of({std::string("\xee", 1) + std::string(8, '\0')}));
  // Both values decode, but the second is a string where this tree expects a position.
  write_tree(db, "element:3:7", leaf_of({key_of({Value::integer(1), Value::string("x")}, 1)}));
  db.reopen();
  HashIndexSet hash;
  RangeIndexSet range;
  ElementIndexSet element;
  db.attach(hash);
  db.attach(range);
  db.attach(element);
  // Creating finds all three trees by name and reports no damage. It shows only when their
  // contents are read.
  EXPECT_EQ(hash.create_hash_index(kL, kK), false);
  EXPECT_EQ(range.create_range_index(kL, kK), false);
  EXPECT_EQ(element.create_element_index(kL, kK), false);

  const std::string bad_node = "corrupt data: index tree node is malformed";
  // Checks that the error reached the caller and was also noted by the database, then clears the
  // notes so that the next check cannot pass on an old one.
  auto expect_error = [&](const auto& r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), message);
    ASSERT_FALSE(db.noted.empty());
    EXPECT_EQ(db.noted.back().to_string(), message);
    db.noted.clear();
  };
  expect_error(hash.hash_seek(kL, kK, Value::integer(1)), bad_node);
  expect_error(hash.find_hash_duplicate(kL, kK), bad_node);
  expect_error(hash.hash_entries(kL, kK), bad_node);
  expect_error(hash.find_hash_conflict(kL, kK, Value::integer(1), NodeId(1)), bad_node);
  // An estimate has no way to return an error, so it answers with no value. The failure must still
  // be noted, once.
  EXPECT_EQ(hash.hash_seek_estimate(kL, kK, Value::integer(1)), std::nullopt);
  EXPECT_EQ(db.noted.size(), 1u);
  db.noted.clear();

  const std::string bad_key =
      "corrupt data: index tree range:3:7 holds a key that does not decode: unknown value tag 238: written by a newer "
      "Quarvel DB release, or damaged";
  expect_error(range.range_seek(kL, kK, std::nullopt, std::nullopt), bad_key);
  EXPECT_EQ(range.range_seek_estimate(kL, kK, std::nullopt, std::nullopt, 10), std::nullopt);
  db.noted.clear();

  const std::string bad_element = "corrupt data: index tree element:3:7 holds a key that is not an element and its position";
  expect_error(element.find_element_duplicate(kL, kK), bad_element);
  expect_error(element.element_conflict(kL, kK, Value::list({Value::integer(1)}), NodeId(2)), bad_element);
  expect_error(element.element_seek(kL, kK, Value::integer(1)), bad_element);
  expect_error(element.element_seek_range(kL, kK, std::nullopt, std::nullopt), bad_element);
  EXPECT_EQ(element.element_probe(kL, kK, Value::integer(1)), std::nullopt);

  // A read the file system fails is an error too.
  HashIndexSet healthy;
  db.attach(healthy);
  ASSERT_TRUE(healthy.create_hash_index(LabelId(5), kK));
  ASSERT_TRUE(healthy.hash_insert(LabelId(5), kK, Value::integer(1), NodeId(1)));
  ASSERT_TRUE(db.flush(healthy));
  // Reopened and read through a new set, so the lookup has to go to the files, where the fault can
  // reach it.
  db.reopen();
  HashIndexSet cold;
  db.attach(cold);
  ASSERT_EQ(cold.create_hash_index(LabelId(5), kK), false);
  // The fault repeats, so a second attempt at the read would fail as well.
  db.fs->add_fault(Fault::on(FsOp::Read).on_path("packs").repeating());
  auto r = cold.hash_seek(LabelId(5), kK, Value::integer(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
  EXPECT_FALSE(db.noted.empty());
  db.fs->clear_faults();
  // The same set answers once the fault is gone, so a failed read must not be remembered as an
  // empty or missing index.
  EXPECT_EQ(**cold.hash_seek(LabelId(5), kK, Value::integer(1)), nodes({1}));
}

}  // namespace
}  // namespace qdb
