#include "paged/record_chunks.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "util/bytes.h"
#include "structs_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::outcome;
using testing::StoreHarness;

std::vector<PagedNodeRecord> node_chunk(const std::function<PagedNodeRecord(std::uint64_t)>& f) {
  std::vector<PagedNodeRecord> out(PagedNodeRecord::kPerChunk);
  for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = f(i);
  return out;
}

std::vector<PagedRelRecord> rel_chunk(const std::function<PagedRelRecord(std::uint64_t)>& f) {
  std::vector<PagedRelRecord> out(PagedRelRecord::kPerChunk);
  for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = f(i);
  return out;
}

template <class R>
ChunkHeader header_of(const EncodedChunk& c) {
  auto h = ChunkHeader::parse(R::kKind, c.payload);
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? *h : ChunkHeader{};
}

// Every record read alone agrees with the whole-chunk decode and the input.
template <class R>
void expect_round_trip(const std::vector<R>& records) {
  const EncodedChunk c = encode_record_chunk<R>(records);
  auto decoded = Chunk::parse<R>(c.payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_TRUE(*decoded == records);
  const ChunkHeader h = header_of<R>(c);
  for (std::uint64_t j = 0; j < records.size(); j += 97) {
    const std::uint64_t bit = j * h.bits;
    const std::uint64_t start = kChunkHeaderSize + bit / 8;
    const std::uint64_t end = kChunkHeaderSize + (bit + h.bits + 7) / 8;
    // Exactly the record's bytes, with nothing after them to lean on.
    const std::vector<std::uint8_t> span(c.payload.begin() + static_cast<long>(start),
                                         c.payload.begin() + static_cast<long>(end));
    EXPECT_EQ(read_chunk_fields<R>(h, bit, span), records[j]) << "record " << j;
  }
}

TEST(RecordChunks, WidthsAndBases) {
  {  // Records agreeing in every field: no bits, 62 bytes, all bases.
    const auto records = node_chunk([](std::uint64_t) { return PagedNodeRecord{1, 3, 9, 2, 2}; });
    const EncodedChunk c = encode_record_chunk<PagedNodeRecord>(records);
    EXPECT_EQ(c.payload.size(), 62u);
    EXPECT_EQ(c.live_count, 8192);
    EXPECT_EQ(header_of<PagedNodeRecord>(c).bits, 0u);
    expect_round_trip(records);
  }
  {  // Incarnations 0 and 2^24 - 1: width 24, base 0.
    const auto records = node_chunk([](std::uint64_t i) { return PagedNodeRecord{0, i == 5 ? kMaxIncarnation : 0, 0, 0, 0}; });
    const ChunkHeader h = header_of<PagedNodeRecord>(encode_record_chunk<PagedNodeRecord>(records));
    EXPECT_EQ(h.widths[1], 24);
    EXPECT_EQ(h.bases[1], 0u);
    expect_round_trip(records);
  }
  {  // Flags 250 to 255: width 3 and the base lowered to 248 to stay in the domain.
    const auto records = node_chunk([](std::uint64_t i) { return PagedNodeRecord{static_cast<std::uint8_t>(250 + i % 6), 0, 0, 0, 0}; });
    const ChunkHeader h = header_of<PagedNodeRecord>(encode_record_chunk<PagedNodeRecord>(records));
    EXPECT_EQ(h.widths[0], 3);
    EXPECT_EQ(h.bases[0], 248u);
    expect_round_trip(records);
  }
  {  // Sources 0 and 2^64 - 1: width 64, base 0, accepted.
    const auto records = rel_chunk([](std::uint64_t i) {
      return PagedRelRecord{1, 0, 7, i % 3 == 0 ? UINT64_MAX : i, UINT64_MAX - i};
    });
    const ChunkHeader h = header_of<PagedRelRecord>(encode_record_chunk<PagedRelRecord>(records));
    EXPECT_EQ(h.widths[3], 64);
    EXPECT_EQ(h.bases[3], 0u);
    EXPECT_EQ(h.widths[4], 12);
    EXPECT_EQ(h.bases[4], UINT64_MAX - 4095);
    expect_round_trip(records);
  }
  {  // Random values of every width straddle the 64-bit words at every shift.
    std::mt19937_64 rng(7);
    const auto records = rel_chunk([&](std::uint64_t) {
      return PagedRelRecord{static_cast<std::uint8_t>(rng()), static_cast<std::uint32_t>(rng() & kMaxIncarnation),
                            static_cast<std::uint32_t>(rng()), rng() >> (rng() % 64), rng()};
    });
    expect_round_trip(records);
  }
}

std::vector<std::uint8_t> header_bytes(const ChunkFields& bases, const std::array<std::uint8_t, 5>& widths) {
  std::vector<std::uint8_t> p(kChunkHeaderSize);
  p[0] = 5;
  for (std::size_t i = 0; i < 5; ++i) {
    store_u64(p.data() + 1 + 9 * i, bases[i]);
    p[9 + 9 * i] = widths[i];
  }
  return p;
}

TEST(RecordChunks, RefusedHeaders) {
  struct Case {
    StoreKind kind;
    std::vector<std::uint8_t> payload;
    std::string_view error;
  };
  std::vector<std::uint8_t> four = header_bytes({}, {});
  four[0] = 4;
  const Case cases[] = {
      {StoreKind::Nodes, std::vector<std::uint8_t>(45, 0), "Nodes chunk header is malformed"},
      {StoreKind::Nodes, four, "Nodes chunk header is malformed"},
      {StoreKind::Nodes, header_bytes({}, {0, 0, 65, 0, 0}), "Nodes chunk field width 65"},
      {StoreKind::Nodes, header_bytes({1, 0, 0, 0, 0}, {8, 0, 0, 0, 0}), "Nodes chunk field width 8"},
      {StoreKind::Nodes, header_bytes({200, 0, 0, 0, 0}, {7, 0, 0, 0, 0}), "Nodes chunk field width 7"},
      {StoreKind::Nodes, header_bytes({}, {0, 0, 0, 33, 0}), "Nodes chunk field width 33"},
      {StoreKind::Relationships, header_bytes({0, 0, 0, 1, 0}, {0, 0, 0, 64, 0}), "Relationships chunk field width 64"},
      {StoreKind::Relationships, header_bytes({0, 0, 0, UINT64_MAX, 0}, {0, 0, 0, 0, 0}), "ok"},
      {StoreKind::Relationships, header_bytes({}, {0, 0, 0, 64, 64}), "ok"},
      // The first failing field is the one reported.
      {StoreKind::Nodes, header_bytes({}, {9, 25, 0, 0, 0}), "Nodes chunk field width 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(ChunkHeader::parse(c.kind, c.payload)), c.error);
}

TEST(RecordChunks, PackedAreaLength) {
  const auto records = node_chunk([](std::uint64_t i) { return PagedNodeRecord{1, 0, static_cast<std::uint32_t>(i % 5), 0, 0}; });
  EncodedChunk c = encode_record_chunk<PagedNodeRecord>(records);
  const std::uint64_t bits = header_of<PagedNodeRecord>(c).bits;
  ASSERT_EQ(bits, 3u);
  std::vector<std::uint8_t> exact(c.payload.begin(), c.payload.begin() + static_cast<long>(46 + bits * 1024));
  EXPECT_TRUE(Chunk::parse<PagedNodeRecord>(exact));  // the trailer is not required
  exact.pop_back();
  EXPECT_EQ(outcome(Chunk::parse<PagedNodeRecord>(exact)), "Nodes chunk is truncated");
}

// Node chunks decode by eight-record blocks where every field fits its
// 32-bit lane after its shift, else a word at a time; both, and the records
// after the last whole block, must give back the records encoded, also from a
// payload cut right after its last record.
TEST(RecordChunks, NodeDecodeOverWidths) {
  const std::array<std::uint8_t, 5> kWidths[] = {
      {0, 0, 0, 0, 0},     {1, 1, 1, 1, 1},     {0, 2, 7, 10, 6},    {1, 24, 7, 0, 0},   {7, 13, 17, 19, 23},
      {8, 24, 25, 25, 25},  // 107 bits: blocks, though no record fits a word
      {8, 1, 25, 25, 0},    {3, 5, 26, 9, 2},    {8, 24, 32, 1, 1},  {8, 24, 32, 32, 32},
  };
  std::mt19937_64 rng(11);
  for (const auto& widths : kWidths) {
    ChunkFields bases, masks;
    for (std::size_t f = 0; f < 5; ++f) {
      masks[f] = widths[f] == 0 ? 0 : UINT64_MAX >> (64 - widths[f]);
      bases[f] = (PagedNodeRecord::kDomain[f] - masks[f]) / 2;
    }
    // Records 0 and 1 hold each field's extremes, so the encoder picks these widths.
    const auto records = node_chunk([&](std::uint64_t i) {
      ChunkFields v;
      for (std::size_t f = 0; f < 5; ++f) v[f] = bases[f] + (i == 0 ? 0 : i == 1 ? masks[f] : rng() & masks[f]);
      return PagedNodeRecord::from_fields(v);
    });
    std::string name = "widths";
    for (const std::uint8_t w : widths) name += " " + std::to_string(w);
    SCOPED_TRACE(name);
    const EncodedChunk c = encode_record_chunk<PagedNodeRecord>(records);
    const ChunkHeader h = header_of<PagedNodeRecord>(c);
    ASSERT_EQ(h.widths, widths);
    for (const std::uint64_t m : {std::uint64_t{8192}, std::uint64_t{8191}, std::uint64_t{4105}, std::uint64_t{16},
                                  std::uint64_t{9}, std::uint64_t{3}}) {
      const std::vector<std::uint8_t> cut(c.payload.begin(),
                                          c.payload.begin() + static_cast<long>(kChunkHeaderSize + (m * h.bits + 7) / 8));
      std::vector<PagedNodeRecord> got(m);
      for (const auto* payload : {&c.payload, &cut}) {
        std::fill(got.begin(), got.end(), PagedNodeRecord{});
        ASSERT_TRUE(Chunk::decode<PagedNodeRecord>(*payload, std::span<PagedNodeRecord>(got)));
        for (std::uint64_t j = 0; j < m; ++j) {
          ASSERT_EQ(got[j], records[j]) << "record " << j << " of " << m << (payload == &cut ? ", cut payload" : "");
        }
      }
    }
  }
}

TEST(RecordChunks, GoldenChunks) {
  // Widths 0 for the constant fields, a few bits for the others.
  const auto nodes = node_chunk([](std::uint64_t i) {
    return PagedNodeRecord{kRecordLive, 4, static_cast<std::uint32_t>(i * 7 % 6), static_cast<std::uint32_t>(i % 29), 3};
  });
  const EncodedChunk n = encode_record_chunk<PagedNodeRecord>(nodes);
  EXPECT_EQ(header_of<PagedNodeRecord>(n).widths, (std::array<std::uint8_t, 5>{0, 0, 3, 5, 0}));
  testing::expect_golden("chunk_nodes_widths_0.bin", n.payload);
  // Width 64 for the sources, which span the whole id range.
  const auto rels = rel_chunk([](std::uint64_t i) {
    return PagedRelRecord{static_cast<std::uint8_t>(i % 3 == 0 ? 0 : kRecordLive), 0, 2,
                          i % 2 == 0 ? i : UINT64_MAX - i, i / 4};
  });
  const EncodedChunk r = encode_record_chunk<PagedRelRecord>(rels);
  EXPECT_EQ(header_of<PagedRelRecord>(r).widths, (std::array<std::uint8_t, 5>{1, 0, 0, 64, 10}));
  EXPECT_EQ(r.live_count, 2730);
  testing::expect_golden("chunk_rels_width_64.bin", r.payload);
  // The golden bytes decode to the records.
  EXPECT_EQ(*Chunk::parse<PagedNodeRecord>(testing::read_golden("chunk_nodes_widths_0.bin")), nodes);
  EXPECT_EQ(*Chunk::parse<PagedRelRecord>(testing::read_golden("chunk_rels_width_64.bin")), rels);
}

// Runs one flush of a chunk store: freeze, `during` on the live store while
// the copy is written (its chunks encoded on `threads` processors), publish,
// end. Whether it succeeded.
template <class R>
bool flush_store(StoreHarness& h, ChunkStore<R>& live, const std::function<void()>& during = {},
                 std::size_t threads = 1) {
  EXPECT_TRUE(live.begin_flush());
  ChunkStore<R> copy = live.flush_copy();
  if (during) during();
  auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
    QDB_TRY(copy.write_flush(b, threads));
    return {};
  });
  live.end_flush(&copy, r.has_value());
  return r.has_value();
}

template <class R>
R random_record(std::mt19937_64& rng) {
  if (rng() % 8 == 0) return R{};  // clears the slot
  ChunkFields f;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint64_t v = rng() % 4 == 0 ? rng() : rng() % 20;
    f[i] = std::min(v, R::kDomain[i]);
  }
  f[0] = rng() % 3 == 0 ? 0 : kRecordLive;
  return R::from_fields(f);
}

// The same random operations on a chunk store and on a map of whole records,
// with flushes (some failing, some with writes during the flush) and
// reopenings; every read and walk must match.
template <class R>
void random_model_test() {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  StoreHarness h(64);
  auto store = ChunkStore<R>::open(h.view());
  std::map<std::uint64_t, R> model, published;
  const std::uint64_t n = R::kPerChunk;
  auto pick_id = [&]() -> std::uint64_t {
    switch (rng() % 5) {
      case 0: return rng() % 16;                          // first chunk, dense
      case 1: return n - 2 + rng() % 4;                   // the chunk boundary
      case 2: return 3 * n + rng() % n;                   // a later chunk
      case 3: return (rng() % 4) * 1000003 + rng() % 50;  // sparse chunks
      default: return UINT64_MAX - rng() % 3;             // the very last ids
    }
  };
  auto put = [&](std::uint64_t id, const R& r) {
    ASSERT_TRUE(store.put(id, r));
    model[id] = r;
  };
  // A few windows read in one go, unaligned and across chunk boundaries,
  // against the model.
  auto check_ranges = [&](const PageView& view) {
    std::vector<R> got;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t at = pick_id();
      const std::uint64_t first = at - std::min<std::uint64_t>(rng() % 20, at);
      // Up to the very last id, but not past it.
      const std::uint64_t room = UINT64_MAX - first;
      const std::uint64_t len = std::min<std::uint64_t>(1 + rng() % (2 * n + 10), room == UINT64_MAX ? room : room + 1);
      got.assign(len, R{});
      auto r = store.read_range(view, first, got);
      ASSERT_TRUE(r) << r.error().to_string();
      for (std::uint64_t k = 0; k < len; ++k) {
        const auto it = model.find(first + k);
        ASSERT_EQ(got[k], it == model.end() ? R{} : it->second) << "id " << first + k << " of " << first << "+" << len;
      }
    }
  };
  auto check = [&](const PageView& view) {
    check_ranges(view);
    // Reads that skip the published store past its end answer alike.
    const auto end = store.published_end(view);
    ASSERT_TRUE(end) << end.error().to_string();
    for (const auto& [id, r] : model) {
      auto got = store.read(view, id);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(*got, r) << "id " << id;
      ASSERT_EQ(*store.read_below(view, id, *end), r) << "id " << id << " past " << *end;
    }
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t id = pick_id();
      const R want = model.contains(id) ? model[id] : R{};
      ASSERT_EQ(*store.read(view, id), want) << "id " << id;
      ASSERT_EQ(*store.read_below(view, id, *end), want) << "id " << id << " past " << *end;
    }
    std::vector<std::uint64_t> walked, expected;
    for (const auto& [id, r] : model) {
      if (r.live()) expected.push_back(id);
    }
    auto w = store.for_each(view, [&](std::uint64_t id, const R& r) -> Result<WalkStep> {
      EXPECT_EQ(r, model[id]);
      walked.push_back(id);
      return WalkStep::Continue;
    });
    ASSERT_TRUE(w) << w.error().to_string();
    ASSERT_EQ(walked, expected);
    // Pending records raise the published mark; a pending zero record does
    // not lower it.
    std::uint64_t mark = 0;
    for (const auto* m : {&model, &published}) {
      for (const auto& [id, r] : *m) {
        if (!r.is_zero()) mark = std::max(mark, id == UINT64_MAX ? id : id + 1);
      }
    }
    ASSERT_EQ(*store.high_water_mark(view), mark);
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int ops = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < ops; ++i) put(pick_id(), random_record<R>(rng));
    check(h.view());
    // Every other flush encodes its chunks side by side.
    const std::size_t threads = round % 2 == 0 ? 1 : 4;
    switch (rng() % 4) {
      case 0: {  // a flush with writes going on beside it
        const auto frozen = model;
        const bool ok = flush_store<R>(h, store, [&] {
          for (int i = 0; i < 5; ++i) put(pick_id(), random_record<R>(rng));
          check_ranges(h.view());  // the frozen delta under the live one
        }, threads);
        ASSERT_TRUE(ok);
        published = frozen;
        break;
      }
      case 1: {  // a flush whose first write fails: everything stays pending
        const auto frozen = model;
        h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
        if (flush_store<R>(h, store, {}, threads)) published = frozen;  // it had nothing to write
        h.fs->clear_faults();
        break;
      }
      case 2: {  // a flush, then a reopen that reads only what was published
        ASSERT_TRUE(flush_store<R>(h, store, {}, threads));
        published = model;
        h.reopen(rng() % 2 == 0);
        if (rng() % 2 == 0) {
          ASSERT_TRUE(h.store->pin_stores(64 << 20));
        }
        store = ChunkStore<R>::open(h.view());
        break;
      }
      default: {  // a reopen without flushing loses the delta
        h.reopen(true);
        store = ChunkStore<R>::open(h.view());
        model = published;
        break;
      }
    }
    check(h.view());
  }
}

TEST(RecordChunks, NodeStoreMatchesAModel) { random_model_test<PagedNodeRecord>(); }
TEST(RecordChunks, RelationshipStoreMatchesAModel) { random_model_test<PagedRelRecord>(); }

TEST(RecordChunks, WalkMergesPendingRecords) {
  StoreHarness h;
  auto store = NodeChunkStore::open(h.view());
  const PagedNodeRecord live{kRecordLive, 0, 1, 0, 0};
  ASSERT_TRUE(store.put(8192 + 4, live));
  ASSERT_TRUE(store.put(8192 + 5, live));
  ASSERT_TRUE(flush_store(h, store));
  ASSERT_TRUE(store.put(3, live));                              // below the chunk
  ASSERT_TRUE(store.put(8192 + 5, PagedNodeRecord{0, 1, 0, 0, 0}));  // deleted: hidden
  ASSERT_TRUE(store.put(8192 * 9, live));                       // past the last chunk
  std::vector<std::uint64_t> seen;
  auto walk = [&](std::size_t stop_after) {
    seen.clear();
    return store.for_each(h.view(), [&](std::uint64_t id, const PagedNodeRecord&) -> Result<WalkStep> {
      seen.push_back(id);
      return seen.size() == stop_after ? WalkStep::Stop : WalkStep::Continue;
    });
  };
  EXPECT_EQ(*walk(0), WalkStep::Continue);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 8196, 8192 * 9}));
  EXPECT_EQ(*walk(1), WalkStep::Stop);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(*walk(2), WalkStep::Stop);
  EXPECT_EQ(seen.size(), 2u);
  // A flush while one runs is refused; so is an incarnation past 24 bits.
  ASSERT_TRUE(store.begin_flush());
  EXPECT_EQ(outcome(store.begin_flush()), "a flush of this store is already running");
  EXPECT_EQ(outcome(store.put(9, PagedNodeRecord{0, kMaxIncarnation + 1, 0, 0, 0})),
            "slot 9 incarnation 16777216 exceeds the 24-bit limit");
  EXPECT_TRUE(store.put(9, PagedNodeRecord{0, kMaxIncarnation, 0, 0, 0}));
}

TEST(RecordChunks, AnEmptiedChunkIsRemoved) {
  StoreHarness h;
  auto store = RelChunkStore::open(h.view());
  ASSERT_TRUE(store.put(4096 * 2 + 1, PagedRelRecord{kRecordLive, 0, 1, 2, 3}));
  ASSERT_TRUE(flush_store(h, store));
  EXPECT_EQ(*PageStore::last_page(h.view(), *store.store_id()), 2u);
  ASSERT_TRUE(store.put(4096 * 2 + 1, PagedRelRecord{}));
  ASSERT_TRUE(flush_store(h, store));
  EXPECT_FALSE(*PageStore::last_page(h.view(), *store.store_id()));
  EXPECT_EQ(*store.read(h.view(), 4096 * 2 + 1), PagedRelRecord{});
}

// Damaged chunks behind valid page checksums: every reader reports them and
// reads nothing outside the payload.
TEST(RecordChunks, DamagedChunksAreReported) {
  const auto records = node_chunk([](std::uint64_t i) { return PagedNodeRecord{kRecordLive, 0, static_cast<std::uint32_t>(i), 0, 0}; });
  const EncodedChunk good = encode_record_chunk<PagedNodeRecord>(records);
  std::vector<std::uint8_t> truncated(good.payload.begin(), good.payload.begin() + 46 + 100);
  std::vector<std::uint8_t> wide = good.payload;
  wide[9 + 9 * 2] = 65;
  struct Case {
    std::vector<std::uint8_t> payload;
    std::uint64_t id;  // read alone
    std::string_view read_error;
    std::string_view walk_error;
  };
  const Case cases[] = {
      {{}, 0, "Nodes chunk header is malformed", "Nodes chunk header is malformed"},
      {std::vector<std::uint8_t>(good.payload.begin(), good.payload.begin() + 20), 0,
       "Nodes chunk header is malformed", "Nodes chunk header is malformed"},
      {wide, 3, "Nodes chunk field width 65", "Nodes chunk field width 65"},
      {truncated, 8191, "Nodes chunk is truncated", "Nodes chunk is truncated"},
      {truncated, 0, "ok", "Nodes chunk is truncated"},  // a read needs only its record's bytes
  };
  for (const Case& c : cases) {
    for (const bool pinned : {false, true}) {
      SCOPED_TRACE(std::string(c.read_error) + (pinned ? " pinned" : ""));
      StoreHarness h;
      h.plant(StoreKind::Nodes, "", 0, c.payload);
      if (pinned) {
        ASSERT_TRUE(h.store->pin_stores(64 << 20));
      }
      auto store = NodeChunkStore::open(h.view());
      EXPECT_EQ(outcome(store.read(h.view(), c.id)), c.read_error);
      EXPECT_EQ(outcome(store.for_each(h.view(), [](std::uint64_t, const PagedNodeRecord&) -> Result<WalkStep> {
                  return WalkStep::Continue;
                })),
                c.walk_error);
      EXPECT_EQ(outcome(store.high_water_mark(h.view())), c.walk_error);
      // A flush that must rewrite the chunk refuses to build on it.
      ASSERT_TRUE(store.put(1, PagedNodeRecord{kRecordLive, 0, 0, 0, 0}));
      ASSERT_TRUE(store.begin_flush());
      auto copy = store.flush_copy();
      auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
        QDB_TRY(copy.write_flush(b));
        return {};
      });
      EXPECT_EQ(outcome(r), c.walk_error);
      store.end_flush(&copy, false);
    }
  }
}

TEST(RecordChunks, PhaseTimes) {
  using namespace std::chrono_literals;
  const std::pair<std::string_view, std::chrono::nanoseconds> phases[] = {{"nodes", 1999999ns}, {"rels", 3s}};
  EXPECT_EQ(format_phase_times(phases), (std::vector<std::string>{"nodes 1 ms", "rels 3000 ms"}));
}

}  // namespace
}  // namespace qdb
