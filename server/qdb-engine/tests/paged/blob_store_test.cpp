#include "paged/blob_store.h"

// GCC 12 at -O1 mistakes the destruction of a Result<BlobStore> (a union
// around an unordered_map with its inline bucket) for freeing a stack
// object; the warning is known to be spurious there.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "util/bytes.h"
#include "structs_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::outcome;
using testing::payload;
using testing::StoreHarness;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t S = kExtentLimit;

// One flush of the blob store: freeze, `during` on the live store, write the
// copy, publish, end. Whether it succeeded.
bool flush_blobs(StoreHarness& h, BlobStore& live, const std::function<void()>& during = {}) {
  EXPECT_TRUE(live.begin_flush());
  BlobStore copy = live.flush_copy();
  if (during) during();
  auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
    QDB_TRY(copy.write_flush(b));
    return {};
  });
  live.end_flush(&copy, r.has_value());
  return r.has_value();
}

BlobStore open_blobs(const PageView& view) { return BlobStore::open(view).value(); }

Result<Bytes> read_bytes(const BlobStore& s, const PageView& view, std::uint64_t id) {
  auto b = QDB_TRY(s.read(view, id));
  if (!b) return Unexpected(EngineError::query("absent"));
  return Bytes((*b)->begin(), (*b)->end());
}

TEST(BlobStore, RandomOperationsMatchAModel) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  StoreHarness h(512);
  auto store = open_blobs(h.view());
  std::map<std::uint64_t, Bytes> model, published;
  std::vector<std::uint64_t> gone;  // ids of removed blobs
  auto put = [&] {
    const std::uint64_t r = rng() % 60;
    const std::size_t len = r == 0 ? S - 8 + rng() % 16 : r < 10 ? 8000 + rng() % 30000 : rng() % 300;
    Bytes bytes = payload(rng(), len);
    const std::uint64_t id = store.put(bytes);
    ASSERT_FALSE(model.contains(id));
    model[id] = std::move(bytes);
  };
  auto remove = [&] {
    if (model.empty()) return;
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    store.remove(it->first);
    gone.push_back(it->first);
    model.erase(it);
  };
  auto check = [&] {
    const PageView view = h.view();
    std::uint64_t bytes = 0;
    for (const auto& [id, b] : model) {
      auto got = read_bytes(store, view, id);
      ASSERT_TRUE(got) << "blob " << id << ": " << got.error().to_string();
      ASSERT_TRUE(*got == b) << "blob " << id;
      bytes += b.size();
    }
    for (const std::uint64_t id : gone) {
      if (!model.contains(id)) {
        ASSERT_FALSE(*store.read(view, id)) << "removed blob " << id;
      }
    }
    ASSERT_LE(store.delta_bytes(), bytes);
  };
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int ops = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < ops; ++i) {
      if (rng() % 3 == 0) {
        remove();
      } else {
        put();
      }
    }
    check();
    switch (rng() % 4) {
      case 0: {
        const auto frozen = model;
        ASSERT_TRUE(flush_blobs(h, store, [&] {
          put();
          remove();
        }));
        published = frozen;
        break;
      }
      case 1: {
        const auto frozen = model;
        h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
        const bool ok = flush_blobs(h, store, [&] { put(); });
        h.fs->clear_faults();
        if (ok) published = frozen;
        break;
      }
      case 2: {
        ASSERT_TRUE(flush_blobs(h, store));
        published = model;
        h.reopen(rng() % 2 == 0);
        store = open_blobs(h.view());
        break;
      }
      default:
        h.reopen(true);
        store = open_blobs(h.view());
        model = published;
        break;
    }
    check();
  }
}

TEST(BlobStore, SegmentsAndIds) {
  StoreHarness h;
  auto store = open_blobs(h.view());
  EXPECT_EQ(store.put({}), 0u);            // an empty blob still takes an id
  EXPECT_EQ(store.put(Bytes(S - 8, 1)), 1u);  // one segment
  EXPECT_EQ(store.put(Bytes(S - 7, 2)), 2u);  // two segments
  EXPECT_EQ(store.put(Bytes(2 * S, 3)), 4u);  // three segments
  EXPECT_EQ(store.next_id(), 7u);
  ASSERT_TRUE(flush_blobs(h, store));
  EXPECT_EQ(*read_bytes(store, h.view(), 0), Bytes{});
  EXPECT_EQ(read_bytes(store, h.view(), 2)->size(), S - 7);
  EXPECT_EQ(outcome(store.read(h.view(), 3)), "blob id 3 names the middle of a blob");
  {  // Segment heads carry tag 1, the others 0.
    auto head = *PageStore::locate_page(h.view(), *store.store_id(), 4);
    auto middle = *PageStore::locate_page(h.view(), *store.store_id(), 5);
    EXPECT_EQ(load_u16(head->head()->data() + 6), 1);
    EXPECT_EQ(load_u16(middle->head()->data() + 6), 0);
  }
  h.reopen();
  store = open_blobs(h.view());
  EXPECT_EQ(store.next_id(), 7u);
  // Put and removed before a flush: nothing is written or deleted.
  const std::uint64_t id = store.put(Bytes(10, 4));
  store.remove(id);
  EXPECT_EQ(store.delta_bytes(), 0u);
  ASSERT_TRUE(flush_blobs(h, store));
  EXPECT_FALSE(*PageStore::locate_page(h.view(), *store.store_id(), id));
  // Removing a published blob of three segments removes its three pages.
  store.remove(4);
  ASSERT_TRUE(flush_blobs(h, store));
  for (std::uint64_t p = 4; p < 7; ++p) EXPECT_FALSE(*PageStore::locate_page(h.view(), *store.store_id(), p));
  EXPECT_TRUE(*PageStore::locate_page(h.view(), *store.store_id(), 2));
  EXPECT_FALSE(*store.read(h.view(), 4));
  // A second flush while one runs is refused.
  ASSERT_TRUE(store.begin_flush());
  EXPECT_EQ(outcome(store.begin_flush()), "a flush of this store is already running");
}

TEST(BlobStore, AFailedFlushGivesItsBlobsBack) {
  StoreHarness h;
  auto store = open_blobs(h.view());
  const std::uint64_t a = store.put(Bytes{1});
  const std::uint64_t b = store.put(Bytes{2});
  ASSERT_TRUE(store.begin_flush());
  BlobStore copy = store.flush_copy();
  store.remove(a);  // during the flush: the newer entry wins
  const std::uint64_t c = copy.put(Bytes{3});  // a blob the flush itself makes
  EXPECT_NE(c, store.put(Bytes{4}));           // the shared counter keeps ids apart
  h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
  auto r = h.flush([&](GenerationBuilder& g) -> Result<> {
    QDB_TRY(copy.write_flush(g));
    return {};
  });
  ASSERT_FALSE(r);
  h.fs->clear_faults();
  store.end_flush(&copy, false);
  EXPECT_FALSE(*store.read(h.view(), a));
  EXPECT_EQ(*read_bytes(store, h.view(), b), Bytes{2});
  EXPECT_EQ(store.delta_bytes(), 2u);  // b and the blob put during the flush
  ASSERT_TRUE(flush_blobs(h, store));
  h.reopen();
  store = open_blobs(h.view());
  EXPECT_EQ(*read_bytes(store, h.view(), b), Bytes{2});
  EXPECT_FALSE(*store.read(h.view(), a));
}

// A blob head of tag 1 whose stream claims `length` bytes, with `payload` after.
Bytes head_segment(std::uint64_t length, std::size_t payload_bytes) {
  Bytes p(8 + payload_bytes, 5);
  store_u64(p.data(), length);
  return p;
}

TEST(BlobStore, DamagedBlobsAreReported) {
  struct Case {
    std::vector<std::pair<std::uint64_t, Bytes>> heads;   // tag 1
    std::vector<std::pair<std::uint64_t, Bytes>> others;  // tag 0
    std::string_view error;
  };
  const Case cases[] = {
      {{{0, Bytes(7, 0)}}, {}, "blob segment is truncated"},
      {{{0, head_segment(100, 50)}}, {}, "blob 0 holds 50 of its 100 bytes"},
      {{{0, head_segment(10, 50)}}, {}, "blob 0 holds 50 of its 10 bytes"},
      // The length claims more segments than the store has pages: refused
      // before anything is sized by it.
      {{{0, head_segment(2 * S, 10)}}, {}, "blob 0 is missing segment 1"},
      {{{0, head_segment(UINT64_MAX, 10)}}, {{1, Bytes(10, 0)}}, "blob 0 is missing segment 2"},
      {{{0, head_segment(2 * S, 10)}}, {{1, Bytes(10, 0)}, {9, Bytes(1, 0)}}, "blob 0 is missing segment 2"},
      {{}, {{0, Bytes(10, 0)}}, "blob id 0 names the middle of a blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    StoreHarness h;
    ASSERT_TRUE(h.flush([&](GenerationBuilder& b) -> Result<> {
      const std::uint32_t id = QDB_TRY(b.add_named(StoreKind::Blobs, ""));
      PageChanges changes;
      for (const auto& [page, bytes] : c.heads) {
        changes[page] = QDB_TRY(write_extent(id, extent_page_field(page), b.watermark(), kBlobHeadTag, bytes));
      }
      for (const auto& [page, bytes] : c.others) {
        changes[page] = QDB_TRY(write_extent(id, extent_page_field(page), b.watermark(), 0, bytes));
      }
      return b.write_store_pages(id, changes);
    }));
    auto store = open_blobs(h.view());
    EXPECT_EQ(outcome(store.read(h.view(), 0)), c.error);
    // Removing the blob removes at most the pages the store has.
    store.remove(0);
    const bool truncated = c.error == "blob segment is truncated";
    EXPECT_EQ(flush_blobs(h, store), !truncated);
  }
}

}  // namespace
}  // namespace qdb
