/*
 * Checks what a flush turns a tree's delta into: the shape of the nodes, the published counts and
 * the keys a scan returns, often again after the store is reopened. Most tests go through the
 * fixture, which edits the tree in its slot, flushes the slot through the TreeDb and reads back
 * with a view taken after that flush. Other tests write leaves by hand to get exact sizes, or run
 * random edits against a std::set. A view shows the pages of its own time, so each check takes a
 * new one.
 */
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "index_tree_test_util.h"
#include "storage/value_codec.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::numbered_key;
using testing::scan;
using testing::tree_shape;
using testing::TreeDb;
using Keys = std::vector<std::string>;
using Shape = std::vector<std::vector<std::uint32_t>>;

KeyBytes kb(const std::string& s) { return key_bytes(s); }

// Gives n + 1 numbers: repeated(13, 72, 64) is thirteen leaves of 72 keys and one of 64, 1000 keys
// in total.
std::vector<std::uint32_t> repeated(std::uint32_t n, std::uint32_t count, std::uint32_t last) {
  std::vector<std::uint32_t> v(n, count);
  v.push_back(last);
  return v;
}

class IndexTreeFlushTest : public ::testing::Test {
 protected:
  TreeDb db;
  IndexTreeStore slot{IndexTree("t", TreeKeyOrder::Bytewise)};
  // Looked up on each call, because a test may assign a new IndexTreeStore to the slot.
  IndexTree& tree() { return *slot.tree(); }

  // The range is half open. A failed ASSERT leaves just this helper, and the calling test goes on.
  void insert_numbered(std::uint64_t from, std::uint64_t to, std::size_t size = 100) {
    for (std::uint64_t i = from; i < to; ++i) ASSERT_TRUE(tree().insert(kb(numbered_key(i, size))));
  }
  void remove_numbered(std::uint64_t from, std::uint64_t to, std::size_t size = 100) {
    for (std::uint64_t i = from; i < to; ++i) tree().remove(kb(numbered_key(i, size)));
  }
  void flush() {
    auto r = db.flush(slot);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The tree as a reopened store finds it.
  IndexTree reopened() {
    db.reopen();
    auto opened = IndexTree::open(db.store->reader(), "t", tree().order(), StoreKind::Index);
    EXPECT_TRUE(opened && opened->existed);
    return std::move(opened->tree);
  }
  // One list per level from the root down, with the entry count of each node: {{2}, {10, 1}} is a
  // root with two children, leaves of 10 keys and 1 key.
  Shape shape() { return tree_shape(tree(), db.store->reader()); }
};

TEST_F(IndexTreeFlushTest, ThousandKeysMakeFourteenLeavesUnderOneRoot) {
  insert_numbered(0, 1000);
  flush();
  EXPECT_EQ(shape(), (Shape{{14}, repeated(13, 72, 64)}));
  const IndexTree t = reopened();
  // Level counts the layers of nodes: 0 is an empty tree, 1 a root that is itself a leaf, 2 a root
  // over leaves.
  EXPECT_EQ(t.published().level, 2);
  EXPECT_EQ(t.published().key_count, 1000u);
  EXPECT_EQ(t.published().next_node, 16u);  // 14 leaves, the root, none reused
  EXPECT_EQ(scan(t, db.store->reader()).size(), 1000u);
}

TEST_F(IndexTreeFlushTest, TenThousandKeysMakeThreeLevels) {
  insert_numbered(0, 10000);
  flush();
  EXPECT_EQ(shape(), (Shape{{3}, {46, 46, 45}, repeated(136, 73, 72)}));
  const IndexTree t = reopened();
  // Unpinned has to come first, since the store stays pinned once pin_stores has run.
  for (bool pinned : {false, true}) {
    // Pinned, the store's pages are read from memory without the page tree.
    if (pinned) {
      ASSERT_TRUE(db.store->pin_stores(std::uint64_t{64} << 20));
    }
    const PageView view = db.store->reader();
    ASSERT_EQ(view.generation->pinned_pages(*t.store_id()) != nullptr, pinned);
    const Keys keys = scan(t, view);
    ASSERT_EQ(keys.size(), 10000u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The 12-byte form of a number sorts just before its 100-byte form, so the bound falls between
    // keys 4320 and 4321: forward starts at 4321, backward at 4320.
    EXPECT_EQ(scan(t, view, numbered_key(4321, 12), false, 2),
              (Keys{numbered_key(4321, 100), numbered_key(4322, 100)}));
    EXPECT_EQ(scan(t, view, numbered_key(4321, 12), true, 2),
              (Keys{numbered_key(4320, 100), numbered_key(4319, 100)}));
  }
}

// A pinned store's nodes are noted as they are first read and read from the
// note after; every flush's list starts with none noted. Keys of one width,
// of many widths and one too long for a page, each bound read twice both
// ways, against a std::set.
TEST_F(IndexTreeFlushTest, PinnedReadsAgreeWithAModelAcrossFlushes) {
  std::set<std::string> model;
  auto add = [&](const std::string& k) {
    ASSERT_TRUE(tree().insert(kb(k)));
    model.insert(k);
  };
  for (std::uint64_t i = 0; i < 3000; ++i) add(numbered_key(i, 16));
  for (std::uint64_t i = 3000; i < 3500; ++i) add(numbered_key(i, 17 + i % 40));
  add(numbered_key(9999, 9000));
  // Keys whose first 8 bytes differ, as a hash index's do, so that the
  // samples of pinned nodes narrow their searches: among them keys shorter
  // than 8 bytes, keys sharing their first 8 bytes, and keys of 0xff bytes.
  std::vector<std::string> bounds = {"", numbered_key(0, 16), numbered_key(1500, 16), numbered_key(1500, 15),
                                     numbered_key(3250, 3), numbered_key(3499, 90), numbered_key(9999, 20), "~"};
  for (std::uint64_t i = 1; i <= 3000; ++i) {
    std::string k(8, '\0');
    // Writes the product with its high byte first. Multiplying by an odd number modulo 2^64 maps
    // no two i to the same value, so the 8-byte prefixes all differ before the resize.
    for (int b = 0; b < 8; ++b) k[b] = static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> (56 - 8 * b));
    // Multiples of 13 are cut to 0 to 7 bytes: i = 13 leaves 5, i = 104 leaves the empty key.
    // Others grow to 16 to 18 bytes, filled with the low byte of i.
    k.resize(i % 13 == 0 ? i % 8 : 16 + i % 3, static_cast<char>(i));
    add(k);
    // Shares the first 8 bytes with k, or all of a shorter k. When i is also a multiple of 5 no
    // 'z' follows, so the key is the bare prefix.
    if (i % 7 == 0) add(k.substr(0, 8) + std::string(i % 5, 'z'));
    if (i % 101 == 0) {
      std::string next = k;
      // back() needs a byte to work on. An empty k would take an i divisible by 101, 13 and 8, and
      // the first such number is 10504, past the end of this loop.
      next.back() = static_cast<char>(next.back() + 1);
      // The bounds are k itself, a changed last byte, two prefixes, and k with a zero byte, which
      // is the very next string after k in byte order.
      for (const std::string& b : {k, next, k.substr(0, 8), k.substr(0, 5), k + '\0'}) bounds.push_back(b);
    }
  }
  for (const std::string& k : {std::string(8, '\xff'), std::string(9, '\xff'), std::string(8, '\xff') + "a"}) add(k);
  for (const std::string& b : {std::string(7, '\xff'), std::string(8, '\xff'), std::string(20, '\xff')}) {
    bounds.push_back(b);
  }
  flush();
  ASSERT_TRUE(db.store->pin_stores(std::uint64_t{64} << 20));
  for (std::uint64_t round = 0; round < 3; ++round) {
    const PageView view = db.store->reader();
    // Pinning was asked for once, before the loop, so from the second round on this shows that a
    // flush leaves the store pinned.
    ASSERT_NE(view.generation->pinned_pages(*tree().store_id()), nullptr);
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(scan(tree(), view), Keys(model.begin(), model.end())) << round;
      for (const std::string& b : bounds) {
        Keys up;
        for (auto it = model.lower_bound(b); it != model.end() && up.size() < 3; ++it) up.push_back(*it);
        Keys down;
        // A reverse iterator yields the element before its base, so upper_bound(b) starts at the
        // largest key not above b. With keys b and d, bound c starts at b and bound d at d.
        for (auto it = std::make_reverse_iterator(model.upper_bound(b)); it != model.rend() && down.size() < 3; ++it) {
          down.push_back(*it);
        }
        EXPECT_EQ(scan(tree(), view, b, false, 3), up) << round << " " << b;
        EXPECT_EQ(scan(tree(), view, b, true, 3), down) << round << " " << b;
      }
    }
    // Rounds remove 100 to 399, 400 to 699 and 700 to 999, so no key is removed twice, while the
    // adds below use a new number range and width each time.
    for (std::uint64_t i = 100 + 300 * round; i < 400 + 300 * round; ++i) {
      tree().remove(kb(numbered_key(i, 16)));
      model.erase(numbered_key(i, 16));
    }
    for (std::uint64_t i = 0; i < 200; ++i) add(numbered_key(5000 + 1000 * round + i, 16 + round));
    flush();
  }
}

TEST_F(IndexTreeFlushTest, RemovalsOfAbsentKeysOnAnEmptyTreeWriteOnlyTheHeader) {
  tree().remove(kb("nothing"));
  auto pages = db.flush(slot);
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, 1u);
  // The 1 is the next node number: page 0 holds the header, so nodes count from 1. Root, level and
  // key count are 0.
  EXPECT_EQ(tree().published(), (TreeRootState{0, 1, 0, 0}));
  const IndexTree t = reopened();
  EXPECT_EQ(t.published(), (TreeRootState{0, 1, 0, 0}));
}

TEST_F(IndexTreeFlushTest, EmptiedNodesGoAndTheRootCollapses) {
  insert_numbered(0, 10000);
  flush();
  // Leaf 0 holds keys 0 to 72. Its entry leaves the first inner node, which drops from 46 children
  // to 45.
  remove_numbered(0, 73);  // leaf 0 loses every key
  flush();
  EXPECT_EQ(tree().published().key_count, 9927u);
  EXPECT_EQ(shape(), (Shape{{3}, {45, 46, 45}, repeated(135, 73, 72)}));
  // Keys 73 to 122 stay, all in what was the second leaf. With one leaf left no inner node is
  // needed, so that leaf becomes the root and the level falls from 3 to 1.
  remove_numbered(123, 10000);  // everything but 50 keys of one leaf
  flush();
  EXPECT_EQ(tree().published().level, 1);
  EXPECT_EQ(tree().published().key_count, 50u);
  EXPECT_EQ(shape(), (Shape{{50}}));
  const IndexTree t = reopened();
  EXPECT_EQ(scan(t, db.store->reader()).front(), numbered_key(73, 100));
  // Removed nodes leave the store: only the header and the one leaf remain.
  std::vector<std::uint64_t> pages;
  ASSERT_TRUE(PageStore::for_each_page(db.store->reader(), *t.store_id(), 0,
                                       [&](std::uint64_t p, const PageHandle&) -> Result<WalkStep> {
                                         pages.push_back(p);
                                         return WalkStep::Continue;
                                       }));
  EXPECT_EQ(pages, (std::vector<std::uint64_t>{0, t.published().root}));
  // reopened() has replaced the store's state, so the slot goes on with the tree that was opened
  // from it.
  slot = IndexTreeStore(t.reader());
  remove_numbered(73, 123);
  flush();
  EXPECT_EQ(tree().published().level, 0);
  EXPECT_EQ(tree().published().root, 0u);
  EXPECT_EQ(tree().published().key_count, 0u);
}

TEST_F(IndexTreeFlushTest, EntriesGoToTheChildWhoseFirstKeyTheyReach) {
  insert_numbered(0, 1000);
  flush();
  // Leaf 0 ends at key 71. Sent there instead of to leaf 1, this key would be stored twice and
  // counted twice; as it is, just the empty key raises the count to 1001.
  ASSERT_TRUE(tree().insert(kb(numbered_key(72, 100))));  // the first key of leaf 1, again
  ASSERT_TRUE(tree().insert(kb("")));                     // below every key: child 0
  flush();
  EXPECT_EQ(tree().published().key_count, 1001u);
  const Keys keys = scan(tree(), db.store->reader());
  EXPECT_EQ(keys.size(), 1001u);
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  auto root = read_tree_node(db.store->reader(), "t", *tree().store_id(), tree().published().root);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->node.key(0).size(), 0u);  // child 0's first key was lowered
}

TEST_F(IndexTreeFlushTest, AKeyTooLargeForOnePageGetsAContinuedLeaf) {
  insert_numbered(0, 10, 20);
  ASSERT_TRUE(tree().insert(kb(std::string(8996, 'z'))));  // estimate 9000
  flush();
  EXPECT_EQ(shape(), (Shape{{2}, {10, 1}}));
  auto root = read_tree_node(db.store->reader(), "t", *tree().store_id(), tree().published().root);
  ASSERT_TRUE(root);
  auto big = PageStore::locate_page(db.store->reader(), *tree().store_id(), root->node.child(1));
  ASSERT_TRUE(big && *big);
  // The leaf is one node under one page number, but its extent spans two pages.
  EXPECT_EQ((*big)->page_count(), 2u);
  EXPECT_EQ(scan(reopened(), db.store->reader()).back(), std::string(8996, 'z'));
}

TEST_F(IndexTreeFlushTest, AStoreTheWriterDoesNotKnowIsRebuiltFromTheDelta) {
  insert_numbered(0, 300);
  flush();
  const std::uint32_t old_id = *tree().store_id();
  auto b = db.store->begin_flush(db.store->list_stores().watermark);
  // Drops the store behind the tree's back: the tree still carries old_id when it is flushed next.
  ASSERT_TRUE(b && b->drop_store(old_id));
  ASSERT_TRUE(b->commit());
  ASSERT_TRUE(tree().insert(kb("new")));
  remove_numbered(0, 5);
  flush();
  EXPECT_NE(*tree().store_id(), old_id);
  // The 300 published keys went with the dropped store. The new one is built from the delta alone,
  // where the five removals find nothing to remove.
  EXPECT_EQ(scan(tree(), db.store->reader()), Keys{"new"});
  EXPECT_EQ(tree().published().key_count, 1u);
}

TEST_F(IndexTreeFlushTest, PublishedKeyReplacedByAnEqualDeltaKeyKeepsTheCount) {
  IndexTreeStore values{IndexTree("t", TreeKeyOrder::EncodedValues)};
  auto key = [](const Value& v) {
    ByteBuf b;
    encode_value(b, v);
    // Keys under value order end in an eight-byte id, here zero, so the two keys differ in their
    // value bytes alone.
    for (int i = 0; i < 8; ++i) b.push_back(0);
    return std::string(key_text(b));
  };
  ASSERT_TRUE(values.tree()->insert(kb(key(Value::integer(1)))));
  ASSERT_TRUE(db.flush(values));
  ASSERT_TRUE(values.tree()->insert(kb(key(Value::float64(1.0)))));  // equal in value order
  ASSERT_TRUE(db.flush(values));
  EXPECT_EQ(values.tree()->published().key_count, 1u);
  EXPECT_EQ(scan(*values.tree(), db.store->reader()), Keys{key(Value::float64(1.0))});  // the delta's bytes
}

// Writes leaves by hand under one inner root, to control their sizes.
void write_leaves(TreeDb& db, const std::vector<Keys>& leaves) {
  auto b = db.store->begin_flush(1);
  ASSERT_TRUE(b);
  const std::uint32_t id = *b->add_named(StoreKind::Index, "t");
  PageChanges ch;
  std::vector<KeyBytes> firsts;
  std::vector<std::uint64_t> children;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::vector<KeyBytes> keys;
    for (const auto& k : leaves[i]) keys.push_back(key_bytes(k));
    count += keys.size();
    ch[i + 1] = testing::extent_run(id, i + 1, 1, IndexTreeNode::encode(TreeNodeKind::Leaf, keys, {}));
    firsts.push_back(key_bytes(leaves[i].front()));
    children.push_back(i + 1);
  }
  const std::uint64_t root = leaves.size() + 1;
  ch[root] = testing::extent_run(id, root, 1, IndexTreeNode::encode(TreeNodeKind::Inner, firsts, children));
  ch[0] = testing::extent_run(id, 0, 1, IndexTreeHeader{root, 2, root + 1, count}.encode());
  ASSERT_TRUE(b->write_store_pages(id, ch));
  ASSERT_TRUE(b->commit());
}

// A leaf shrunk to 1899 estimated bytes joins a left neighbour of 5701; with
// 5702 it tries the right one.
TEST(IndexTreeJoinTest, SmallLeavesJoinANeighbour) {
  struct Case {
    std::size_t left;   // key length of the left leaf's one key
    std::size_t right;  // key length of the right leaf's one key
    std::vector<std::uint32_t> leaves;  // keys per leaf
  };
  const Case cases[] = {
      {5697, 7000, {2, 1}},     // 5701 + 1899: joined left
      {5698, 7000, {1, 1, 1}},  // 5702 + 1899 too much; right 7004 too
      {5698, 5697, {1, 2}},     // right 5701: joined right
  };
  // An estimate is the key length plus 4. Joining is possible up to 7600 here: 5701 + 1899 fits,
  // 5702 + 1899 = 7601 does not. The left neighbour is tried before the right.
  for (const Case& c : cases) {
    TreeDb db;
    const Keys left = {"a" + std::string(c.left - 1, 'a')};
    // "bz" sorts after the long key, so removing it makes the flush rewrite this leaf without
    // changing its first key.
    const Keys middle = {"b" + std::string(1894, 'b'), "bz"};  // 1899 + the removable key
    const Keys right = {"c" + std::string(c.right - 1, 'c')};
    write_leaves(db, {left, middle, right});
    auto opened = IndexTree::open(db.store->reader(), "t", TreeKeyOrder::Bytewise, StoreKind::Index);
    ASSERT_TRUE(opened);
    IndexTreeStore slot(std::move(opened->tree));
    slot.tree()->remove(key_bytes("bz"));
    auto r = db.flush(slot);
    ASSERT_TRUE(r) << r.error().to_string();
    // Inner entries of such long first keys fill nodes on their own: only the leaves matter here.
    EXPECT_EQ(tree_shape(*slot.tree(), db.store->reader()).back(), c.leaves) << c.left << " " << c.right;
    EXPECT_EQ(scan(*slot.tree(), db.store->reader()), (Keys{left[0], middle[0], right[0]}));
    EXPECT_EQ(slot.tree()->published().key_count, 3u);
  }
}

// --- the model test ------------------------------------------------------------

// Random keys of one order; under value order a sequence of values and an id.
class KeyMaker {
 public:
  // Holds the caller's generator by reference, so making keys advances the same sequence that
  // picks the operations, and one seed replays the whole run.
  KeyMaker(TreeKeyOrder order, std::mt19937_64& rng) : order_(order), rng_(rng) {}

  std::string make() {
    if (order_ == TreeKeyOrder::Bytewise) {
      const std::uint64_t r = rng_() % 100;
      // Of 100 draws, 2 give the empty key, 3 a key of 3000 to 9999 bytes and 95 one of 1 to 24.
      // Four letters make shared prefixes and repeats common.
      std::size_t n = r < 2 ? 0 : r < 5 ? 3000 + rng_() % 7000 : 1 + rng_() % 24;
      std::string k(n, 'a');
      for (char& c : k) c = static_cast<char>('a' + rng_() % 4);
      return k;
    }
    ByteBuf b;
    const std::size_t values = 1 + rng_() % 2;
    for (std::size_t i = 0; i < values; ++i) {
      switch (rng_() % 5) {
        case 0: encode_value(b, Value::integer(static_cast<std::int64_t>(rng_() % 41) - 20)); break;
        // These floats end in .5, so none equals an integer in value order. On such a tie a
        // std::set keeps the bytes it has, while a flush takes the delta's, and the two would
        // differ.
        case 1: encode_value(b, Value::float64(static_cast<double>(rng_() % 41) - 19.5)); break;
        case 2: encode_value(b, Value::string(std::string(rng_() % 4, static_cast<char>('a' + rng_() % 3)))); break;
        case 3: encode_value(b, Value::date(DateVal{static_cast<std::int64_t>(rng_() % 5)})); break;
        default: encode_value(b, Value::list({Value::integer(static_cast<std::int64_t>(rng_() % 3))})); break;
      }
    }
    const std::uint64_t id = rng_() % 300;
    // High byte first, so that byte order is number order: 258 ends in 1, 2.
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    return std::string(key_text(b));
  }

 private:
  TreeKeyOrder order_;
  std::mt19937_64& rng_;
};

using Model = std::set<std::string, TreeKeyLess>;

// Gives the scan the tree should match. No bound means from the first key, or from the last in
// reverse; a bound is inclusive both ways.
Keys model_scan(const Model& m, const std::optional<std::string>& bound, bool reverse, std::size_t limit) {
  Keys out;
  if (!reverse) {
    for (auto it = bound ? m.lower_bound(*bound) : m.begin(); it != m.end() && out.size() < limit; ++it) out.push_back(*it);
  } else {
    auto end = bound ? m.upper_bound(*bound) : m.end();
    for (auto it = std::make_reverse_iterator(end); it != m.rend() && out.size() < limit; ++it) out.push_back(*it);
  }
  return out;
}

void run_model(TreeKeyOrder order) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  KeyMaker maker(order, rng);
  TreeDb db;
  IndexTreeStore slot{IndexTree("m", order)};
  const TreeKeyLess less{order};
  // model is what a scan must show now, published what the last finished flush wrote. Both use the
  // tree's order, so keys that tie in it count as one.
  Model model(less), published(less);
  std::vector<std::string> pool;
  for (int i = 0; i < 3000; ++i) pool.push_back(maker.make());

  auto apply = [&](IndexTree& t, int ops) {
    for (int i = 0; i < ops; ++i) {
      const std::string& k = pool[rng() % pool.size()];
      switch (rng() % 4) {
        case 0:
        case 1: ASSERT_TRUE(t.insert(kb(k))); model.insert(k); break;
        case 2:
          // insert_new is allowed just for keys outside the published nodes. A skipped key still
          // uses up one of the ops.
          if (published.contains(k)) continue;
          // Not in the published nodes: the caller may say so.
          ASSERT_TRUE(t.insert_new(kb(k)));
          model.insert(k);
          break;
        default: t.remove(kb(k)); model.erase(k); break;
      }
    }
  };
  auto check = [&](const IndexTree& t) {
    const PageView view = db.store->reader();
    ASSERT_EQ(scan(t, view), model_scan(model, std::nullopt, false, SIZE_MAX));
    ASSERT_EQ(scan(t, view, std::nullopt, true), model_scan(model, std::nullopt, true, SIZE_MAX));
    for (int i = 0; i < 40; ++i) {
      // Half of the bounds come from the pool and may be present; the rest are newly made and
      // mostly fall between keys.
      const std::string bound = rng() % 2 ? pool[rng() % pool.size()] : maker.make();
      const bool reverse = rng() % 2;
      const std::size_t limit = 1 + rng() % 30;
      ASSERT_EQ(scan(t, view, bound, reverse, limit), model_scan(model, bound, reverse, limit));
    }
  };

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    apply(*slot.tree(), 600);
    check(*slot.tree());
    // Copied before the flush, because the callback below changes model while the flush writes the
    // older state.
    Model flushed = model;
    auto r = db.flush(slot, [&] {
      // Writes and reads go on while the flush holds its delta.
      apply(*slot.tree(), 150);
      check(*slot.tree());
    });
    ASSERT_TRUE(r) << r.error().to_string();
    check(*slot.tree());
    if (round % 3 == 2) {
      // Reopen: what was flushed is there; the unflushed live delta is not.
      db.reopen();
      auto opened = IndexTree::open(db.store->reader(), "m", order, StoreKind::Index);
      ASSERT_TRUE(opened && opened->existed);
      slot = IndexTreeStore(std::move(opened->tree));
      // The 150 operations made during the flush lived in memory alone, so the model goes back to
      // what was flushed.
      model = flushed;
      check(*slot.tree());
    }
    // Moves on only after the flush: during the callback the old nodes are still the published
    // ones, and insert_new is judged against those.
    published = flushed;
    ASSERT_EQ(slot.tree()->published().key_count, flushed.size());
  }
}

TEST(IndexTreeModelTest, BytewiseAgainstStdSet) { run_model(TreeKeyOrder::Bytewise); }
TEST(IndexTreeModelTest, EncodedValuesAgainstStdSet) { run_model(TreeKeyOrder::EncodedValues); }

}  // namespace
}  // namespace qdb
