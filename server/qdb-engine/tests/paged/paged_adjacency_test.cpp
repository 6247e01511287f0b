/*
 * Writes adjacency lists to a page store over a fault-capable file system and compares what comes
 * back with a plain sorted map. Changes gather in an in-memory delta, as whole lists or single
 * appended entries, and reach the pages only through a flush that freezes the delta, writes it,
 * commits and then tells the delta the outcome. Checks read the committed pages and not the delta,
 * so a test must flush before it compares. The tests cover the exact sparse bytes, the switch to
 * segmented dense lists and back, the numbering of those segments, and the errors for damaged
 * input.
 */
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "page_test_util.h"
#include "paged/paged_adjacency.h"
#include "paged/varint.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Model = std::map<std::uint64_t, AdjacencyList>;

struct AdjDb {
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(std::uint64_t{512} << 20);
  std::shared_ptr<PageStore> store = testing::open_store(fs, cache);
  // Store ids and the next dense number, handed to flushes and reads alike; flush() can change
  // them, and reopen() rebuilds the ids from the view.
  AdjacencyStores stores;
  AdjacencyDelta delta;

  // Drops the old store before opening the new one; a plain assignment would open the second while
  // the first still existed. The file system and cache stay, and so does whatever the delta holds.
  void reopen() {
    store.reset();
    store = testing::open_store(fs, cache);
    const PageView view = store->reader();
    // Clearing the whole struct also forgets next_dense_number, so the next flush has to work it
    // out from the stored pages.
    stores = {};
    if (const StoreEntry* e = view.generation->find_store(StoreKind::Adjacency, "")) stores.adjacency_store = e->id;
    if (const StoreEntry* e = view.generation->find_store(StoreKind::DenseAdjacency, "")) stores.dense_store = e->id;
  }

  // Runs one full flush cycle, with the thread count open to the caller so that tests can compare
  // parallel and single-threaded writing. It returns what flush_adjacency returned, or the first
  // error met.
  Result<std::uint64_t> flush(std::size_t threads = available_threads()) {
    auto b = store->begin_flush(store->list_stores().watermark + 1);
    if (!b) return Unexpected(b.error());
    auto frozen = delta.begin_flush();
    if (!frozen) return Unexpected(frozen.error());
    auto pages = flush_adjacency(stores, *b, **frozen, threads);
    // The commit is tried only if the pages were written, since && stops at the first failure.
    const bool ok = pages.has_value() && b->commit().has_value();
    // Must run on failure as well: the delta refuses another begin_flush while one is open, and a
    // failed flush has to give its frozen changes back.
    delta.finish_flush(ok);
    if (!pages) return pages;
    if (!ok) return Unexpected(EngineError::query("commit failed"));
    return pages;
  }

  ::testing::AssertionResult holds(const Model& model) {
    // Compares only the nodes the model names. A node mapped to an empty list is checked too, and
    // must read back as empty.
    const PageView view = store->reader();
    for (const auto& [node, list] : model) {
      auto got = read_node_adjacency(view, stores, node);
      if (!got) return ::testing::AssertionFailure() << "node " << node << ": " << got.error().to_string();
      if (*got != list) return ::testing::AssertionFailure() << "node " << node << " reads another list";
      std::vector<std::uint64_t> out;
      // A second route to the same data: direction 1 with no type filter must give the
      // relationship ids in list order, not just the same set.
      auto r = expand_node(view, stores, node, std::uint8_t{1}, std::nullopt, out);
      std::vector<std::uint64_t> expected;
      for (const AdjacencyEntry& e : list) {
        if (e.direction == 1) expected.push_back(e.rel);
      }
      if (!r || out != expected) return ::testing::AssertionFailure() << "node " << node << " expands otherwise";
    }
    return ::testing::AssertionSuccess();
  }
};

// n outgoing entries of one type whose neighbors and ids step by `step`.
AdjacencyList run_of(std::size_t n, std::uint64_t step = 1, std::uint32_t type = 0) {
  // Neighbours and ids start at `step`, not zero, and rise together, so the list is already
  // sorted. With n = 3 and step = 5 they are 5, 10 and 15.
  AdjacencyList l;
  for (std::size_t i = 0; i < n; ++i) l.push_back({0, type, (i + 1) * step, (i + 1) * step});
  return l;
}

// The stored entry of a node, as its chunk holds it.
std::vector<std::uint8_t> stored_bytes(AdjDb& db, std::uint64_t node) {
  // The quotient picks the chunk's page and the remainder the slot in it. A missing chunk or slot
  // gives an empty vector; the adjacency store must exist already, because its id is dereferenced
  // unchecked.
  const PageView view = db.store->reader();
  auto handle = PageStore::locate_page(view, *db.stores.adjacency_store, node / kAdjacencyChunkNodes);
  if (!handle || !*handle) return {};
  const auto payload = *ExtentHeader::parse(**handle);
  const auto entry = adjacency_chunk_entry(payload, node % kAdjacencyChunkNodes);
  return entry ? std::vector<std::uint8_t>(entry->begin(), entry->end()) : std::vector<std::uint8_t>{};
}

// Encodes a list from scratch, as the reference for what a flush should have stored for a sparse
// node.
std::vector<std::uint8_t> groups_of(const AdjacencyList& list) {
  ByteBuf b;
  encode_adjacency_groups(list, b);
  return b.to_vector();
}

std::size_t sparse_size(const AdjacencyList& l) { return groups_of(l).size(); }

TEST(PagedAdjacencyTest, GroupBytes) {
  const AdjacencyList list = {{0, 7, 3, 9}, {0, 7, 5, 4}};
  ByteBuf b;
  encode_adjacency_groups(list, b);
  // Direction 0, type 7, two pairs, four bytes of pairs. Each pair holds differences from the
  // previous one: neighbour 3 is stored as 6 and id 9 as 0x12, then neighbour +2 as 4 and id -5 as
  // 9. Ids may fall within a group, so their differences are zigzag-coded.
  EXPECT_EQ(b.to_vector(), (std::vector<std::uint8_t>{0, 7, 2, 4, 0x06, 0x12, 0x04, 0x09}));
  EXPECT_EQ(*decode_adjacency_groups(b), list);
}

// Later rounds may draw a node again, in which case the new list replaces the stored one outright,
// including a dense list by a short or empty one.
TEST(PagedAdjacencyTest, RoundTripsThroughFlushAndReopen) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  AdjDb db;
  Model model;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 400; ++i) {
      // Dense ids over 40 chunks (the parallel pass), and sparse ones.
      const std::uint64_t node = rng() % 3 == 0 ? rng() % (std::uint64_t{1} << 40) : rng() % 20480;
      AdjacencyList list;
      const std::size_t n = rng() % 20 == 0 ? 3000 + rng() % 6000 : rng() % 8;  // some dense
      for (std::size_t j = 0; j < n; ++j) {
        list.push_back({static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint32_t>(rng() % 3),
                        rng() % 1000000, rng()});
      }
      if (rng() % 10 == 0) list.push_back({0, 1, node, 42});  // a self-loop: both ends here
      if (rng() % 10 == 0) list.push_back({1, 1, node, 42});
      // The comparison is element by element, so the model needs the sorted order in which lists
      // are read back, without repeats.
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      db.delta.put_list(node, list);
      model[node] = list;
    }
    // Alternates between eight threads and one; both must store lists that read the same.
    auto pages = db.flush(round % 2 == 0 ? 8 : 1);
    ASSERT_TRUE(pages) << pages.error().to_string();
    ASSERT_TRUE(db.holds(model));
    if (round % 2 == 1) {
      const AdjacencyStores before = db.stores;
      db.reopen();
      // The id found by looking the store up by kind must be the one used before the reopen.
      EXPECT_EQ(db.stores.adjacency_store, before.adjacency_store);
      ASSERT_TRUE(db.holds(model));
    }
  }
}

TEST(PagedAdjacencyTest, AppendedEntriesAreStoredAsTheirMergedList) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  AdjDb db;
  Model model;
  const auto entry = [&](std::uint32_t types) {
    // Few neighbours, so that one neighbour often comes with several ids;
    // ids in any order, as reused ones come.
    return AdjacencyEntry{static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint32_t>(rng() % types),
                          rng() % 3 == 0 ? rng() % 50 : rng() % 5000000, rng() % (std::uint64_t{1} << 40)};
  };
  // Nodes over 40 chunks (the parallel pass); some stored lists, some none.
  for (std::uint64_t node = 0; node < 20480; node += 1 + rng() % 7) {
    // Leaves about a quarter of the visited nodes without a stored list, so that later appends
    // also meet nodes that have nothing to merge with.
    if (rng() % 4 == 0) continue;
    AdjacencyList list;
    const std::size_t n = rng() % 50 == 0 ? 1500 + rng() % 1500 : rng() % 12;
    for (std::size_t j = 0; j < n; ++j) list.push_back(entry(3));
    std::sort(list.begin(), list.end());
    db.delta.put_list(node, list);
    model[node] = list;
  }
  ASSERT_TRUE(db.flush());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Appends of the types stored and of types before, between and after
    // them; some nodes gain many, and grow past the sparse form.
    for (int i = 0; i < 6000; ++i) {
      const std::uint64_t node = rng() % 20480;
      const std::size_t n = rng() % 200 == 0 ? 2000 : 1 + rng() % 3;
      for (std::size_t j = 0; j < n; ++j) {
        const AdjacencyEntry e = entry(5);
        // The append gets no view of the store, so it cannot merge with the stored list; that
        // happens in the flush.
        db.delta.append_entry(node, e);
        model[node].push_back(e);
      }
    }
    for (auto& [node, list] : model) std::sort(list.begin(), list.end());
    ASSERT_TRUE(db.flush(round == 1 ? 1 : 8));
    ASSERT_TRUE(db.holds(model));
    for (const auto& [node, list] : model) {
      const std::vector<std::uint8_t> expected = groups_of(list);
      // Lists over the limit are stored as a marker and a number instead of groups, so their bytes
      // can't be compared this way; holds() has covered them.
      if (expected.size() > kMaxSparseEntry) continue;
      // Stricter than reading back equal: a merged entry must be byte for byte what encoding the
      // whole list at once gives, with no split groups or leftover differences.
      ASSERT_EQ(stored_bytes(db, node), expected) << "node " << node;
    }
  }
}

// Appends taken back (undone, newest first) or taken into a complete list
// before the flush leave cells behind in the delta: the flush writes the
// entries that stand and none of those. Nodes far apart take the flush's
// other path (sorting instead of counting per chunk).
TEST(PagedAdjacencyTest, AppendsUndoneOrTakenIntoAListAreNotWrittenTwice) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  for (const std::uint64_t spread : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(spread);
    AdjDb db;
    Model model;
    for (int round = 0; round < 3; ++round) {
      std::map<std::uint64_t, AdjacencyList> appended;  // this round's, in the order they came
      std::set<std::uint64_t> listed;  // nodes whose complete list the delta holds: appends go in it
      for (int i = 0; i < 4000; ++i) {
        const std::uint64_t node = (rng() % 2000) * spread;
        // The round in the high bits and the step in the low ones make each id unique within a
        // database, so an entry written twice would show up as a surplus one.
        const AdjacencyEntry e{static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint32_t>(rng() % 2),
                               rng() % 100000, (std::uint64_t{1} << 32) * round + static_cast<std::uint64_t>(i)};
        const int what = static_cast<int>(rng() % 10);
        if (listed.contains(node)) {
          db.delta.append_entry(node, e);
          // With nothing to undo, a draw of 0 falls through to the plain append below.
          model[node].push_back(e);
        } else if (what == 0 && !appended[node].empty()) {
          // Takes back the newest append of this node, which pop_back mirrors in the model.
          db.delta.undo_appended(node);
          appended[node].pop_back();
        } else if (what == 1) {
          const PageView view = db.store->reader();
          // Unlike an append, this needs the view and the stores: the delta then holds the node's
          // complete list, made of the stored entries, those appended so far and the new one.
          ASSERT_TRUE(db.delta.insert_entry(view, db.stores, node, e));
          // The exchange empties the pending list as it is moved over; otherwise the end of the
          // round would add the same entries to the model again.
          for (const AdjacencyEntry& a : std::exchange(appended[node], {})) model[node].push_back(a);
          model[node].push_back(e);
          listed.insert(node);
        } else {
          db.delta.append_entry(node, e);
          appended[node].push_back(e);
        }
      }
      for (const auto& [node, list] : appended) model[node].insert(model[node].end(), list.begin(), list.end());
      for (auto& [node, list] : model) std::sort(list.begin(), list.end());
      ASSERT_TRUE(db.flush());
      ASSERT_TRUE(db.holds(model));
    }
    db.reopen();
    ASSERT_TRUE(db.holds(model));
  }
}

// Every dense list written by one flush, in chunk and node order, takes the
// numbers after the one before it: its segments, then its directory.
TEST(PagedAdjacencyTest, DenseListsOfAParallelFlushAreNumberedInNodeOrder) {
  AdjDb db;
  Model model;
  // Dense nodes in most of 40 chunks, each beside sparse ones.
  std::vector<std::uint64_t> dense;
  for (std::uint64_t chunk = 0; chunk < 40; ++chunk) {
    for (std::uint64_t k = 0; k < 3; ++k) {
      // Offsets stay below 210 within each chunk, which leaves offset 400 free for the dense lists
      // added later.
      const std::uint64_t node = chunk * kAdjacencyChunkNodes + 100 * k + chunk % 7;
      // Every fifth chunk gets two-entry lists and so no dense node. The others have at least 4210
      // entries at two bytes a pair, 8420 bytes, which is past the sparse limit of 8192.
      model[node] = run_of(chunk % 5 == 0 ? 2 : 4200 + 10 * chunk, 3, static_cast<std::uint32_t>(k));
      db.delta.put_list(node, model[node]);
      if (model[node].size() > 2) dense.push_back(node);
      model[node + 1] = run_of(3);
      db.delta.put_list(node + 1, model[node + 1]);
    }
  }
  ASSERT_TRUE(db.flush(8));
  // The number at which the second flush starts, which separates its lists from those of the
  // first.
  const std::uint64_t first = db.stores.next_dense_number.value_or(0);
  // Appends to dense lists, a dense list shrunk back, new dense ones.
  std::uint64_t rel = 1u << 30;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    const std::uint64_t node = dense[i];
    // Every ninth dense node, from the fifth on, shrinks to a sparse list and must take no number
    // in this flush.
    if (i % 9 == 4) {
      model[node] = run_of(5);
      db.delta.put_list(node, model[node]);
      continue;
    }
    const AdjacencyEntry e{1, 2, 17, rel++};
    db.delta.append_entry(node, e);
    model[node].push_back(e);
    std::sort(model[node].begin(), model[node].end());
  }
  for (std::uint64_t chunk = 0; chunk < 40; chunk += 3) {
    const std::uint64_t node = chunk * kAdjacencyChunkNodes + 400;
    model[node] = run_of(5000, 5);
    db.delta.put_list(node, model[node]);
  }
  ASSERT_TRUE(db.flush(8));
  ASSERT_TRUE(db.holds(model));

  std::uint64_t expected = first;
  // The map iterates in ascending node order, the very order in which the numbers must have been
  // given out.
  for (const auto& [node, list] : model) {
    const std::vector<std::uint8_t> entry = stored_bytes(db, node);
    if (entry.empty() || entry[0] != kDenseMarker) continue;
    // After the marker byte, a dense entry holds the number of its directory as a varint.
    UvarintReader r(std::span<const std::uint8_t>(entry).subspan(1));
    const std::uint64_t number = *r.uvarint();
    if (number < first) continue;  // written by the first flush
    auto dir = read_dense_directory(db.store->reader(), db.stores, number);
    ASSERT_TRUE(dir) << dir.error().to_string();
    // A list that gained one entry is written anew in full: all its segments must carry fresh
    // numbers, none kept from the former directory.
    for (const DenseSegmentRef& s : *dir) EXPECT_EQ(s.segment, expected++) << "node " << node;
    EXPECT_EQ(number, expected++) << "node " << node;
  }
  EXPECT_GT(expected, first);
  // Ends one past the last directory, so the flush left no gaps and reserved nothing unused.
  EXPECT_EQ(db.stores.next_dense_number, expected);
}

TEST(PagedAdjacencyTest, SparseUpTo8192BytesThenDense) {
  AdjDb db;
  // The header is direction, type, a two-byte count and a two-byte length; then come 4093 pairs of
  // two bytes each.
  AdjacencyList exact = run_of(4093);  // 1 + 1 + 2 + 2 + 8186 bytes
  ASSERT_EQ(sparse_size(exact), 8192u);
  AdjacencyList over = exact;
  // The last difference grows from 1 to 64, stored as 128, the first value that needs a second
  // varint byte; adding 62 would still fit in one.
  over.back().neighbor += 63;  // one pair byte more
  ASSERT_EQ(sparse_size(over), 8193u);
  db.delta.put_list(1, exact);
  db.delta.put_list(2, over);
  ASSERT_TRUE(db.flush());
  EXPECT_EQ(stored_bytes(db, 1).size(), 8192u);
  const std::vector<std::uint8_t> dense = stored_bytes(db, 2);
  ASSERT_FALSE(dense.empty());
  EXPECT_EQ(dense.front(), kDenseMarker);
  EXPECT_TRUE(db.holds({{1, exact}, {2, over}}));
}

TEST(PagedAdjacencyTest, DenseListsTakeConsecutiveNumbersAndShrinkBack) {
  AdjDb db;
  // A segment holds up to 8192 entries, so 8193 make two segments, numbered 0 and 1, and the
  // directory takes 2.
  db.delta.put_list(5, run_of(8193, 1000));
  ASSERT_TRUE(db.flush());
  const PageView view = db.store->reader();
  auto dir = read_dense_directory(view, db.stores, 2);
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, (std::vector<DenseSegmentRef>{{0, 0, 8192, 0}, {0, 0, 1, 1}}));
  EXPECT_EQ(db.stores.next_dense_number, 3u);
  db.delta.put_list(6, run_of(9000, 1000));
  ASSERT_TRUE(db.flush());
  EXPECT_TRUE(read_dense_directory(db.store->reader(), db.stores, 5));  // segments 3 and 4, directory 5

  db.reopen();  // the next number is found again from the store's last page
  EXPECT_FALSE(db.stores.next_dense_number);
  // Frees numbers 0 to 2, but they are not handed out again: the list for node 7 goes on at 6.
  db.delta.put_list(5, run_of(3));  // shrinks: released, stored sparse
  db.delta.put_list(7, run_of(8193, 1000));
  ASSERT_TRUE(db.flush());
  const PageView after = db.store->reader();
  for (std::uint64_t gone : {0, 1, 2}) EXPECT_FALSE(*PageStore::locate_page(after, *db.stores.dense_store, gone));
  EXPECT_TRUE(read_dense_directory(after, db.stores, 8));  // 6, 7 and the directory 8
  EXPECT_TRUE(db.holds({{5, run_of(3)}, {6, run_of(9000, 1000)}, {7, run_of(8193, 1000)}}));
}

// Nodes 3 and 600 lie in chunks 0 and 1. Emptying the only list in chunk 0 must remove its page
// and leave the other, and node 3 must still read as an empty list and not as an error.
TEST(PagedAdjacencyTest, AChunkLeftEmptyIsRemoved) {
  AdjDb db;
  db.delta.put_list(3, run_of(2));
  db.delta.put_list(600, run_of(2));
  ASSERT_TRUE(db.flush());
  db.delta.put_list(3, {});
  ASSERT_TRUE(db.flush());
  const PageView view = db.store->reader();
  EXPECT_FALSE(*PageStore::locate_page(view, *db.stores.adjacency_store, 0));
  EXPECT_TRUE(*PageStore::locate_page(view, *db.stores.adjacency_store, 1));
  EXPECT_TRUE(db.holds({{3, {}}, {600, run_of(2)}}));
}

TEST(PagedAdjacencyTest, ANodeWithAMillionRelationships) {
  AdjDb db;
  AdjacencyList list;
  list.reserve(1000000);
  for (std::uint64_t i = 0; i < 1000000; ++i) {
    // The first 600000 entries are outgoing, half of type 1 and then half of type 0; the rest are
    // incoming, split the same way. Type 1 comes first here, hence the sort below.
    list.push_back({static_cast<std::uint8_t>(i >= 600000), static_cast<std::uint32_t>(i % 600000 < 300000), i * 3 + 7, i});
  }
  std::sort(list.begin(), list.end());
  db.delta.put_list(77, list);
  ASSERT_TRUE(db.flush());
  db.reopen();
  ASSERT_TRUE(db.holds({{77, list}}));
  std::vector<std::uint64_t> rels;
  // Direction 0 and type 1 together match only entries 0 to 299999.
  ASSERT_TRUE(expand_node(db.store->reader(), db.stores, 77, std::uint8_t{0}, 1u, rels));
  EXPECT_EQ(rels.size(), 300000u);
}

TEST(PagedAdjacencyTest, AFailedFlushGivesListsBackUnderNewerOnes) {
  AdjacencyDelta delta;
  delta.put_list(1, run_of(2));
  delta.put_list(2, run_of(3));
  ASSERT_TRUE(delta.begin_flush());
  // Only one flush may be open at a time.
  EXPECT_FALSE(delta.begin_flush());
  delta.put_list(1, run_of(5));
  delta.finish_flush(false);
  EXPECT_EQ(delta.lists.at(1), run_of(5));
  EXPECT_EQ(delta.lists.at(2), run_of(3));
  // Five entries of the newer list for node 1 and three given back for node 2; the two of the
  // replaced list must no longer count.
  EXPECT_EQ(delta.entry_count, 8u);
  // 31 chunks stay with one worker however many threads are offered, and 32 are enough to split.
  // This is why the parallel tests above spread their nodes over 40 chunks.
  EXPECT_EQ(chunk_workers(31, 8), 1u);
  EXPECT_EQ(chunk_workers(32, 1), 1u);
  EXPECT_EQ(chunk_workers(32, 16), 8u);
}

TEST(PagedAdjacencyTest, DamagedEntriesAreRefused) {
  struct Case {
    std::vector<std::uint8_t> entry;
    std::string message;
  };
  // Each entry is direction, type, pair count, byte length and pairs, with one field spoiled. In
  // the second, the length claims 9 bytes where 2 remain; in the fourth, one pair uses 2 of the 3
  // bytes claimed.
  const Case cases[] = {
      {{2, 0, 1, 2, 2, 2}, "corrupt data: adjacency group direction 2"},
      {{0, 0, 1, 9, 2, 2}, "corrupt data: adjacency group overruns its list"},
      {{0, 0, 2, 2, 2, 2}, "corrupt data: adjacency list is truncated"},        // two pairs in two bytes
      {{0, 0, 1, 3, 2, 2, 2}, "corrupt data: adjacency group length disagrees with its entries"},
      {{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}, "corrupt data: adjacency varint overflows"},
      // A count of 2^62 pairs in two bytes reserves nothing it cannot hold.
      {{0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 2, 2, 2}, "corrupt data: adjacency list is truncated"},
  };
  for (const Case& c : cases) {
    auto r = decode_adjacency_groups(c.entry);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  AdjDb db;
  // Nothing has been flushed yet, so there is no dense store id and the read must fail on that
  // before it looks for a page.
  EXPECT_EQ(read_dense_directory(db.store->reader(), db.stores, 0).error().to_string(),
            "corrupt data: a dense adjacency marker without a dense store");
  db.delta.put_list(1, run_of(8193, 1000));
  ASSERT_TRUE(db.flush());
  // The flush wrote segments 0 and 1 and directory 2, so number 9 has no page.
  EXPECT_EQ(read_dense_directory(db.store->reader(), db.stores, 9).error().to_string(),
            "corrupt data: dense adjacency directory 9 is missing");
}

}  // namespace
}  // namespace qdb
