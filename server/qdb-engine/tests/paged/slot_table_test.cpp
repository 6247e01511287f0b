/*
 * Checks slot tables, which keep a byte string per slot in chunks of 64 slots, against an
 * in-memory model and against hand-built pages. Writes land in a table's delta until a flush moves
 * them to the store through begin_flush, flush_copy, a write inside the store's flush, and
 * end_flush, in that order. Reads combine the delta with the pages of the view they are given, so
 * a test must pass a current view after each flush or reopen.
 */
#include "paged/slot_table.h"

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

// One flush of some tables through a participant: freeze, `during` on the
// live tables, write the copies, publish, end. Whether it succeeded.
bool flush_tables(StoreHarness& h, std::vector<SlotTable*> live, const std::function<void()>& during = {},
                  std::optional<std::vector<std::string>> retire = {}) {
  ColumnFlushParticipant p;
  p.retire = std::move(retire);
  // All tables are frozen before `during` runs, so its writes stay out of the copies. Copies are
  // pushed in the order of `live`, which lets the last loop pair them by index.
  for (SlotTable* t : live) {
    EXPECT_TRUE(t->begin_flush());
    p.tables.push_back(t->flush_copy());
  }
  if (during) during();
  auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
    QDB_TRY(p.write(b));
    return {};
  });
  // end_flush is called after a failure too, with false, so that the frozen entries return to the
  // live table and a later flush can begin.
  for (std::size_t i = 0; i < live.size(); ++i) live[i]->end_flush(&p.tables[i], r.has_value());
  return r.has_value();
}

// Collects a full walk and checks that slots strictly ascend. The out.empty() test lets slot 0
// come first, as `last` also starts at 0.
std::map<std::uint64_t, Bytes> walk(const SlotTable& t, const PageView& view) {
  std::map<std::uint64_t, Bytes> out;
  std::uint64_t last = 0;
  auto r = t.for_each(view, [&](std::uint64_t slot, std::span<const std::uint8_t> bytes) {
    EXPECT_TRUE(out.empty() || slot > last) << "slots out of order";
    last = slot;
    out[slot] = Bytes(bytes.begin(), bytes.end());
    return true;
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

// A set slot counts its length plus 32, a cleared one 16. A delta with one 5 byte value and one
// clear is thus estimated at 37 + 16 = 53.
std::uint64_t estimate(const std::map<std::uint64_t, std::optional<Bytes>>& pending) {
  std::uint64_t n = 0;
  for (const auto& [slot, b] : pending) n += b ? b->size() + 32 : 16;
  return n;
}

// Three records are kept per table: `model` is what reads must return now, `published` is what the
// last successful flush stored, and `pending` is what the delta holds.
TEST(SlotTables, RandomOperationsMatchAModel) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  StoreHarness h(64);
  std::vector<SlotTable> tables;
  std::vector<std::map<std::uint64_t, Bytes>> model(2), published(2);
  // What each table's delta holds, to check its byte estimate.
  std::vector<std::map<std::uint64_t, std::optional<Bytes>>> pending(2);
  // Opening afresh gives tables with empty deltas, so callers must bring `pending` and `model`
  // into line with that.
  auto open_all = [&] {
    tables.clear();
    for (const char* name : {"a", "b"}) tables.push_back(SlotTable::open(h.view(), name).first);
  };
  open_all();
  // Slots 63 to 65 straddle the first chunk boundary. The last case reaches 69 below the maximum,
  // so it covers the final chunk of 64 slots and the end of the one before.
  auto pick_slot = [&]() -> std::uint64_t {
    switch (rng() % 4) {
      case 0: return rng() % 130;  // chunks 0 to 2 and their boundaries
      case 1: return 63 + rng() % 3;
      case 2: return (rng() % 8) * 100003;
      default: return UINT64_MAX - rng() % 70;
    }
  };
  auto put = [&](std::size_t t, std::uint64_t slot) {
    const std::size_t len = rng() % 6 == 0 ? 0 : rng() % 9 == 0 ? 9000 + rng() % 9000 : rng() % 40;
    const Bytes bytes = payload(rng(), len);
    tables[t].put(slot, bytes);
    // A clear stays in the delta as an entry without bytes, because it has to hide a value that
    // may already be stored. It is counted even if the slot was never set.
    pending[t][slot] = bytes.empty() ? std::nullopt : std::optional(bytes);
    if (bytes.empty()) {
      model[t].erase(slot);
    } else {
      model[t][slot] = bytes;
    }
  };
  auto check = [&] {
    const PageView view = h.view();
    for (std::size_t t = 0; t < 2; ++t) {
      for (const auto& [slot, bytes] : model[t]) {
        auto got = tables[t].read(view, slot);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(*got && **got == bytes) << "table " << t << " slot " << slot;
        auto words = tables[t].read_entry(view, slot);
        ASSERT_TRUE(words && *words);
        // read_entry yields whole 8 byte words and drops the remainder: 13 bytes give one word,
        // and fewer than 8 give none, hence the length test before the first word is compared.
        ASSERT_EQ((*words)->size(), bytes.size() / 8);
        if (bytes.size() >= 8) {
          ASSERT_EQ((**words)[0], load_u64(bytes.data()));
        }
      }
      for (int i = 0; i < 10; ++i) {
        const std::uint64_t slot = pick_slot();
        if (!model[t].contains(slot)) {
          ASSERT_FALSE(*tables[t].read(view, slot)) << "slot " << slot;
        }
      }
      ASSERT_EQ(walk(tables[t], view), model[t]);
      ASSERT_EQ(tables[t].delta_bytes(), estimate(pending[t]));
    }
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int ops = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < ops; ++i) put(rng() % 2, pick_slot());
    check();
    std::vector<SlotTable*> live{&tables[0], &tables[1]};
    switch (rng() % 4) {
      case 0: {
        const auto frozen = model;
        // Reset before the flush, since the writes made during it are recorded here and are all
        // the delta should hold afterwards.
        pending.assign(2, {});
        ASSERT_TRUE(flush_tables(h, live, [&] {
          for (int i = 0; i < 5; ++i) put(rng() % 2, pick_slot());
        }));
        published = frozen;
        break;
      }
      case 1: {  // a failed flush: the snapshot comes back under newer entries
        const auto frozen = model;
        auto before = pending;
        pending.assign(2, {});
        h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
        const bool ok = flush_tables(h, live, [&] {
          for (int i = 0; i < 5; ++i) put(rng() % 2, pick_slot());
        });
        h.fs->clear_faults();
        // The flush may also succeed with the fault armed, and then the frozen contents count as
        // published.
        if (ok) {
          published = frozen;
        } else {
          // map::insert leaves existing keys alone, so a slot written again during the flush keeps
          // its newer value and only the other frozen entries come back.
          for (std::size_t t = 0; t < 2; ++t) pending[t].insert(before[t].begin(), before[t].end());
        }
        break;
      }
      // Everything is flushed before the store is reopened, so no value may be lost, whichever way
      // it reopens and whether or not its stores are pinned in memory.
      case 2: {
        ASSERT_TRUE(flush_tables(h, live));
        published = model;
        pending.assign(2, {});
        h.reopen(rng() % 2 == 0);
        if (rng() % 2 == 0) {
          ASSERT_TRUE(h.store->pin_stores(64 << 20));
        }
        open_all();
        break;
      }
      default:
        h.reopen(true);
        open_all();
        // Nothing was flushed this round, so the reopened tables fall back to the last published
        // contents.
        model = published;
        pending.assign(2, {});
        break;
    }
    check();
  }
}

TEST(SlotTables, ChunksAndTheirLimits) {
  StoreHarness h;
  auto t = SlotTable::open(h.view(), "c").first;
  // The second part of the result tells whether the store exists; opening a table does not create
  // it, the first flush does.
  EXPECT_FALSE(SlotTable::open(h.view(), "c").second);
  t.put(63, Bytes{1});
  t.put(64, Bytes{2, 2});
  t.put(5, Bytes{3});
  ASSERT_TRUE(flush_tables(h, {&t}));
  EXPECT_TRUE(SlotTable::open(h.view(), "c").second);
  const std::uint32_t id = *t.store_id();
  {  // Slot 64 is the first of chunk 1.
    auto chunk1 = PageStore::locate_page(h.view(), id, 1);
    ASSERT_TRUE(chunk1 && *chunk1);
    const auto p = *ExtentHeader::parse(**chunk1);
    // A chunk starts with 65 offsets of 4 bytes, and slot i spans offset i to offset i + 1. Slot
    // 64 has index 0 here and holds 2 bytes, so offset 0 is 0 and all later ones stay at 2.
    EXPECT_EQ(load_u32(p.data()), 0u);
    EXPECT_EQ(load_u32(p.data() + 4), 2u);
    EXPECT_EQ(load_u32(p.data() + 4 * 64), 2u);
    EXPECT_EQ(load_u16((*chunk1)->head()->data() + 6), 1);  // non-empty slots
  }
  // A visitor that stops at once ends the walk without error.
  int calls = 0;
  EXPECT_TRUE(t.for_each(h.view(), [&](std::uint64_t, std::span<const std::uint8_t>) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
  // An empty string clears; the emptied chunk's page goes.
  t.put(64, Bytes{});
  EXPECT_FALSE(*t.read(h.view(), 64));
  ASSERT_TRUE(flush_tables(h, {&t}));
  EXPECT_FALSE(*PageStore::locate_page(h.view(), id, 1));
  EXPECT_TRUE(*PageStore::locate_page(h.view(), id, 0));
  // A second flush while one runs is refused.
  ASSERT_TRUE(t.begin_flush());
  EXPECT_EQ(outcome(t.begin_flush()), "a flush of this store is already running");
  // No copy was taken, so there is none to hand back; the call just ends the running flush so the
  // next can begin.
  t.end_flush(nullptr, true);
  // A chunk holds at most one extent of slot data.
  const std::uint64_t room = kExtentLimit - kSlotChunkHeader;
  // Slots 128 to 130 share chunk 2. The first two fill it exactly, so the single byte put in slot
  // 130 makes the payload one byte too long.
  t.put(128, Bytes(room - 10, 7));
  t.put(129, Bytes(10, 8));
  ASSERT_TRUE(flush_tables(h, {&t}));
  EXPECT_EQ((*t.read(h.view(), 128))->size(), room - 10);
  t.put(130, Bytes{9});
  ASSERT_TRUE(t.begin_flush());
  auto again = t.flush_copy();
  auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
    QDB_TRY(again.write_flush(b));
    return {};
  });
  EXPECT_EQ(outcome(r), fmt::format("a {} byte page payload exceeds the {} byte extent limit", kExtentLimit + 1, kExtentLimit));
  t.end_flush(&again, false);
  // The refused flush returned its entry to the delta, where the value can still be read.
  EXPECT_EQ((*t.read(h.view(), 130)), Bytes{9});
}

TEST(SlotTables, RetiredStoresAreDropped) {
  StoreHarness h;
  auto x = SlotTable::open(h.view(), "x").first;
  auto y = SlotTable::open(h.view(), "y").first;
  x.put(1, Bytes{1});
  y.put(1, Bytes{2});
  ASSERT_TRUE(flush_tables(h, {&x, &y}));
  y.put(2, Bytes{3});
  // Both names are on the retire list, but y is also written by this flush and survives; x is not,
  // so its store goes.
  ASSERT_TRUE(flush_tables(h, {&y}, {}, std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(SlotTable::open(h.view(), "x").second);
  EXPECT_TRUE(SlotTable::open(h.view(), "y").second);
  EXPECT_EQ(*y.read(h.view(), 2), Bytes{3});
}

// Damaged chunks behind valid page checksums.
TEST(SlotTables, DamagedChunksAreReported) {
  // Builds a chunk whose 65 offsets are zero except for those given, followed by `data` filler
  // bytes.
  auto chunk = [](std::initializer_list<std::pair<std::size_t, std::uint32_t>> offsets, std::size_t data) {
    Bytes p(kSlotChunkHeader + data, 0xAB);
    for (std::size_t i = 0; i <= 64; ++i) store_u32(p.data() + 4 * i, 0);
    for (const auto& [i, v] : offsets) store_u32(p.data() + 4 * i, v);
    return p;
  };
  struct Case {
    Bytes payload;
    std::string_view read, walk;
    std::uint64_t slot = 0;  // read alone
  };
  // The offsets alone take 260 bytes, so 259 is one short. The others have a slot ending before it
  // starts (8 to 4), one ending at 9 in 8 bytes of data, and pairs close to the 32 bit limit.
  const Case cases[] = {
      {Bytes(259, 0), "chunk is truncated", "slot table chunk is truncated"},
      {chunk({{1, 8}, {2, 4}}, 8), "chunk offsets are invalid", "slot table chunk offsets are invalid", 1},
      {chunk({{1, 9}}, 8), "chunk offsets are invalid", "slot table chunk offsets are invalid"},
      // Offsets near 2^32 must not wrap past the check.
      {chunk({{1, 0xFFFFFFFF}}, 8), "chunk offsets are invalid", "slot table chunk offsets are invalid"},
      {chunk({{0, 0xFFFFFF00}, {1, 0xFFFFFFFF}}, 8), "chunk offsets are invalid",
       "slot table chunk offsets are invalid"},
  };
  for (const Case& c : cases) {
    for (const bool pinned : {false, true}) {
      SCOPED_TRACE(std::string(c.read) + (pinned ? " pinned" : ""));
      StoreHarness h;
      h.plant(StoreKind::Column, "t", 0, c.payload);
      if (pinned) {
        ASSERT_TRUE(h.store->pin_stores(64 << 20));
      }
      auto t = SlotTable::open(h.view(), "t").first;
      EXPECT_EQ(outcome(t.read(h.view(), c.slot)), c.read);
      EXPECT_EQ(outcome(t.for_each(h.view(), [](std::uint64_t, std::span<const std::uint8_t>) { return true; })), c.walk);
      // Slot 40 lies in the damaged chunk, so the flush has to merge with it and must fail with
      // the walk's message instead of writing a new chunk over the damage.
      t.put(40, Bytes{1});
      ASSERT_TRUE(t.begin_flush());
      auto copy = t.flush_copy();
      auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
        QDB_TRY(copy.write_flush(b));
        return {};
      });
      EXPECT_EQ(outcome(r), c.walk);
      t.end_flush(&copy, false);
    }
  }
}

}  // namespace
}  // namespace qdb
