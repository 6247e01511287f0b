#include <map>

#include <gtest/gtest.h>

#include "storage/mutation_codec.h"
#include "store/property_maintenance.h"
#include "util/worker_pool.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value v(std::int64_t i) { return Value::integer(i); }
PropertyKey nk(std::uint64_t node, std::uint32_t key) { return make_key(OwnerKind::Node, node, PropKeyId(key)); }

// A commit log in memory: segments of frames, records by location.
class MemoryLog final : public PropertyLog, public RecordReader {
 public:
  std::uint64_t active_len() const override { return active_len_; }
  Result<> seal_active() override {
    sealed_.insert(sealed_.end(), active_.begin(), active_.end());
    active_.clear();
    ++segment_;
    active_len_ = kLogSegmentHeaderBytes;
    ++seals;
    return {};
  }
  Result<std::vector<MutationLoc>> append(const std::vector<Mutation>& ms) override {
    std::vector<MutationLoc> locs;
    std::uint64_t at = active_len_ + kFrameHeaderBytes + 12;
    for (const Mutation& m : ms) {
      ByteBuf buf;
      encode_mutation(buf, m);
      const MutationLoc loc{segment_, at, static_cast<std::uint32_t>(buf.size()), at * 31 + 7};
      records_.insert_or_assign(std::pair(segment_, at), m);
      at += buf.size() + kRecordHeaderBytes;
      locs.push_back(loc);
    }
    active_len_ = at;
    active_.push_back({ms, locs});
    ++frames;
    return locs;
  }
  Result<std::vector<MutationLoc>> append_encoded(SetRecordFrame& frame) override {
    std::vector<Mutation> ms = QDB_TRY(frame.mutations());
    encoded.push_back({ms, frame.payload_size()});
    if (!placed) return append(ms);
    // Laid out as the frame lays its records out, as a commit log writes it.
    std::vector<MutationLoc> locs;
    QDB_TRY(frame.locations_at(segment_, active_len_, locs));
    for (std::size_t i = 0; i < ms.size(); ++i) records_.insert_or_assign(std::pair(segment_, locs[i].offset), ms[i]);
    active_len_ += kFrameHeaderBytes + frame.payload_size();
    active_.push_back({ms, locs});
    ++frames;
    return locs;
  }
  std::optional<FramePlace> next_frame_at(const SetRecordFrame&) const override {
    if (!placed) return std::nullopt;
    return FramePlace{segment_, active_len_ + misplaced_by};
  }
  Result<> replay_sealed(PropertyStore& target) override {
    for (const auto& [ms, locs] : sealed_) QDB_TRY(target.install_commit(ms, locs));
    return {};
  }
  const RecordReader& records() const override { return *this; }
  Result<Mutation> read_record(const RecordLoc& loc) const override {
    auto it = records_.find(std::pair(loc.segment_id, loc.offset));
    if (it == records_.end()) return Unexpected(corrupt("mutation location refers to missing segment {}", loc.segment_id));
    return it->second;
  }
  int frames = 0;
  int seals = 0;
  // Whether the log tells where the next encoded frame goes, and how far
  // off it tells it.
  bool placed = false;
  std::uint64_t misplaced_by = 0;
  // The frames handed over encoded: their records and payload sizes.
  std::vector<std::pair<std::vector<Mutation>, std::uint64_t>> encoded;

 private:
  struct Frame {
    std::vector<Mutation> mutations;
    std::vector<MutationLoc> locations;
  };
  std::uint64_t segment_ = 1;
  std::uint64_t active_len_ = kLogSegmentHeaderBytes;
  std::vector<Frame> active_, sealed_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Mutation> records_;
};

struct Hybrid {
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
  PropertyStore store{std::string("/db"), 1 << 20, true};
  Hybrid() { store.set_log_reader(log); }
  std::vector<MutationLoc> commit(const std::vector<Mutation>& ms) {
    auto locs = *log->append(ms);
    EXPECT_TRUE(store.install_commit(ms, locs));
    return locs;
  }
};

TEST(PropertyRelocateTest, MovesKeysAndCacheOrChangesNothing) {
  Hybrid h;
  const auto locs = h.commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(2), v(7)}, Mutation::SetNodeProp{NodeId(3), PropKeyId(2), v(8)}});
  ASSERT_EQ(*h.store.read_committed(nullptr, nk(1, 2)), v(7));  // cached at its location
  // The new places hold no record: a read that missed the cache would fail.
  const MutationLoc moved{9, 32, locs[0].len, locs[0].checksum};
  const MutationLoc moved3{9, 100, locs[1].len, locs[1].checksum};
  struct Case {
    std::vector<KeyRelocation> list;
    std::string message;
  };
  MutationLoc stale = locs[0];
  stale.offset += 1;
  MutationLoc longer = moved;
  longer.len += 1;
  const Case cases[] = {
      {{{nk(1, 2), locs[0], moved}, {nk(1, 2), locs[0], moved}},
       "duplicate property relocation target PropertyKey { owner: Node(NodeId(1)), prop: PropKeyId(2) }"},
      {{{nk(5, 2), locs[0], moved}}, "property relocation target PropertyKey { owner: Node(NodeId(5)), prop: PropKeyId(2) } is not committed"},
      {{{nk(1, 2), stale, moved}},
       fmt::format("stale property relocation for {}: keydir has {}, expected {}", debug_string(nk(1, 2)),
                   debug_string(locs[0].record()), debug_string(stale))},
      {{{nk(3, 2), locs[1], moved3}, {nk(1, 2), locs[0], longer}},
       fmt::format("property relocation for {} does not preserve record identity", debug_string(nk(1, 2)))},
  };
  for (const Case& c : cases) {
    auto r = relocate(h.store, c.list);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(h.store.find_location(nk(1, 2)), locs[0].record());  // unchanged
    EXPECT_EQ(h.store.find_location(nk(3, 2)), locs[1].record());
  }
  const std::map<std::uint64_t, std::uint64_t> before = h.store.live_bytes();
  ASSERT_TRUE(relocate(h.store, std::vector<KeyRelocation>{{nk(1, 2), locs[0], moved}}));
  EXPECT_EQ(h.store.find_location(nk(1, 2)), moved.record());
  EXPECT_EQ(h.store.live_bytes().at(9), locs[0].len + kRecordHeaderBytes);
  EXPECT_EQ(h.store.live_bytes().at(1), before.at(1) - locs[0].len - kRecordHeaderBytes);
  // Still a cache hit at the new location: the log is not read.
  EXPECT_EQ(*h.store.read_committed(nullptr, nk(1, 2)), v(7));
}

TEST(PropertySeedTest, FallbackValuesBecomeFramesOfAtMost64MiB) {
  Hybrid empty;
  EXPECT_EQ(*seed_into_log(empty.store, *empty.log), 0u);
  EXPECT_EQ(empty.log->frames, 0);

  Hybrid h;
  const std::string big(33 << 20, 'x');  // two of these pass a frame
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(h.store.apply_unlogged(Mutation::SetNodeProp{NodeId(n), PropKeyId(1), Value::string(big)}));
  ASSERT_TRUE(h.store.apply_unlogged(Mutation::SetNodeProp{NodeId(4), PropKeyId(1), Value::string(std::string(70 << 20, 'y'))}));
  ASSERT_TRUE(h.store.apply_unlogged(Mutation::SetNodeProp{NodeId(5), PropKeyId(1), v(5)}));
  auto frames = seed_into_log(h.store, *h.log);
  ASSERT_TRUE(frames) << frames.error().to_string();
  // 1 | 2 | 3 | 4, alone over 64 MiB | 5; every frame after the first would
  // take its non-empty segment past 64 MiB, so a new segment starts first.
  EXPECT_EQ(*frames, 5u);
  EXPECT_EQ(h.log->seals, 4);
  EXPECT_TRUE(h.store.fallback().empty());
  for (std::uint64_t n = 1; n <= 5; ++n) EXPECT_TRUE(h.store.find_location(nk(n, 1))) << n;
  EXPECT_EQ(*h.store.read_committed(nullptr, nk(5, 1)), v(5));

  PropertyStore resident(std::nullopt, 0, true);
  EXPECT_EQ(seed_into_log(resident, *h.log).error().text(), "cannot seed fallback properties for an in-memory store");
}

// A table seeded straight into the log comes in the frames that adding its
// records one by one in the table's order gives (each ending with the record
// that takes it to 4 MiB), whether pool threads frame it ahead or the seeding
// thread does, and every key then reads its value back from the log.
TEST(PropertySeedTest, TableSeedFramesAreTheTableFramedInOrder) {
  const auto rk = [](std::uint64_t rel, std::uint32_t key) { return make_key(OwnerKind::Rel, rel, PropKeyId(key)); };
  struct Case {
    const char* name;
    std::vector<std::pair<PropertyKey, Value>> values;
  };
  std::vector<Case> cases = {{"empty", {}}, {"one value", {{nk(3, 1), v(1)}}}};
  Case mixed{"owners across runs and frames", {}};
  // Owners on both sides of the encoding runs' bounds, frames cut inside an
  // owner, gaps, a value alone larger than a frame, and records that raise
  // the segment version.
  for (std::uint64_t n = 0; n < 20000; ++n) {
    mixed.values.push_back({nk(n, 1), Value::string(std::string(300 + n % 7, 'a'))});
    if (n % 3 == 0) mixed.values.push_back({nk(n, 4), v(static_cast<std::int64_t>(n))});
  }
  mixed.values.push_back({nk(9000, 2), Value::string(std::string(5 << 20, 'b'))});
  mixed.values.push_back({nk(50000, 1), Value::decimal(DecimalVal{5, 1})});
  for (std::uint64_t r = 0; r < 9000; r += 2) mixed.values.push_back({rk(r, 2), v(-static_cast<std::int64_t>(r))});
  mixed.values.push_back({rk(9001, 1), Value::string(std::string(4 << 20, 'c'))});
  cases.push_back(std::move(mixed));
  for (const Case& c : cases) {
    for (const bool shapes : {true, false}) {
      for (const auto& [on_pool, placed] : {std::pair(false, false), std::pair(true, false), std::pair(false, true),
                                           std::pair(true, true)}) {
        SCOPED_TRACE(::testing::Message() << c.name << (shapes ? ", shapes" : ", dense")
                                          << (on_pool ? ", on a pool thread" : "") << (placed ? ", placed ahead" : ""));
        PropertyStore from(std::nullopt, 0, shapes);
        for (const auto& [key, value] : c.values) {
          ASSERT_TRUE(key.owner.kind == OwnerKind::Node ? from.set_node_prop(NodeId(key.owner.id), key.prop, value)
                                                        : from.set_rel_prop(RelId(key.owner.id), key.prop, value));
        }
        std::vector<std::pair<std::vector<Mutation>, std::uint64_t>> want;
        SetRecordFrame frame;
        const auto cut = [&] {
          want.push_back({*frame.mutations(), frame.payload_size()});
          frame.clear();
        };
        from.resident().for_each([&](const PropertyKey& key, const Value& value) {
          ASSERT_TRUE(frame.add(key.owner.kind == OwnerKind::Node, key.owner.id, key.prop, value));
          if (frame.payload_size() >= (4u << 20)) cut();
        });
        if (!frame.empty()) cut();

        MemoryLog log;
        log.placed = placed;
        Result<std::unique_ptr<PropertyStore>> out = Unexpected(corrupt("not run"));
        const auto seed = [&] { out = hybrid_seeded_from_resident(from, "/db", 1 << 20, shapes, log); };
        if (on_pool) {
          // A pass made on a pool thread is granted nothing: the seeding
          // thread frames and encodes everything itself.
          PoolPass pass(WorkerPool::shared(), 1, [&](std::size_t) { seed(); });
          if (pass.granted() == 0) seed();
        } else {
          seed();
        }
        ASSERT_TRUE(out) << out.error().to_string();
        ASSERT_EQ(log.encoded.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(log.encoded[i].second, want[i].second) << "frame " << i;
          EXPECT_TRUE(log.encoded[i].first == want[i].first) << "frame " << i;
        }
        EXPECT_EQ((*out)->keydir().count(), c.values.size());
        for (const auto& [key, value] : c.values) {
          const auto read = (*out)->read_committed(&log, key);
          ASSERT_TRUE(read && *read) << debug_string(key);
          EXPECT_TRUE(Value::identical(**read, value)) << debug_string(key);
        }
      }
    }
  }
}

// A log that tells a frame's place wrongly fails the seed, rather than
// leave values pointing where it wrote other bytes.
TEST(PropertySeedTest, TableSeedRefusesRecordsPlacedWhereTheLogDidNotWriteThem) {
  PropertyStore from(std::nullopt, 0, true);
  for (std::int64_t n = 0; n < 100; ++n) ASSERT_TRUE(from.set_node_prop(NodeId(n), PropKeyId(1), v(n)));
  MemoryLog log;
  log.placed = true;
  log.misplaced_by = 8;
  const auto out = hybrid_seeded_from_resident(from, "/db", 1 << 20, true, log);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "seeded property records were installed where the log did not write them");
}

TEST(PropertyConversionTest, HybridToResident) {
  Hybrid h;
  h.commit({Mutation::SetNodeProp{NodeId(1), PropKeyId(1), Value::string("same")}, Mutation::SetRelProp{RelId(2), PropKeyId(1), v(3)}});
  ASSERT_TRUE(h.store.apply_unlogged(Mutation::SetNodeProp{NodeId(4), PropKeyId(2), Value::string("same")}));
  ValueInterner interner(true);
  auto out = rebuild_for_engine(h.store, h.log.get(), interner);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE((*out)->is_hybrid());
  const Value a = **(*out)->read_committed(nullptr, nk(1, 1));
  const Value b = **(*out)->read_committed(nullptr, nk(4, 2));
  EXPECT_EQ(a.as_string().data(), b.as_string().data());  // interned
  EXPECT_EQ(**(*out)->read_committed(nullptr, make_key(OwnerKind::Rel, 2, PropKeyId(1))), v(3));
  EXPECT_EQ((*out)->resident().count(), 3u);

  ASSERT_TRUE(h.store.set_node_prop(NodeId(9), PropKeyId(1), v(1)));  // staged
  EXPECT_EQ(rebuild_for_engine(h.store, h.log.get(), interner).error().text(),
            "hybrid-to-resident conversion requires a clean durable property store");
}

TEST(PropertyConversionTest, ResidentToHybrid) {
  auto log = std::make_shared<MemoryLog>();
  PropertyStore resident(std::nullopt, 0, false);
  // What the log set before: 1 and 2 as the resident set has them, 3 since removed.
  const std::vector<Mutation> history = {Mutation::SetNodeProp{NodeId(1), PropKeyId(1), v(10)},
                                         Mutation::SetNodeProp{NodeId(2), PropKeyId(1), v(20)},
                                         Mutation::SetNodeProp{NodeId(3), PropKeyId(1), v(30)}};
  ASSERT_TRUE(log->append(history));
  ASSERT_TRUE(log->seal_active());
  ASSERT_TRUE(resident.set_node_prop(NodeId(1), PropKeyId(1), v(10)));
  ASSERT_TRUE(resident.set_node_prop(NodeId(2), PropKeyId(1), v(20)));
  auto out = replay_for_conversion(resident, "/db", 1 << 20, *log);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(log->frames, 1);  // everything was in the log: nothing seeded
  EXPECT_FALSE((*out)->find_location(nk(3, 1)));
  EXPECT_EQ(**(*out)->read_committed(log.get(), nk(2, 1)), v(20));

  ASSERT_TRUE(resident.set_node_prop(NodeId(7), PropKeyId(1), v(70)));  // not in the log
  out = replay_for_conversion(resident, "/db", 1 << 20, *log);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(log->frames, 2);
  EXPECT_EQ(**(*out)->read_committed(log.get(), nk(7, 1)), v(70));
  EXPECT_TRUE((*out)->fallback().empty());

  ASSERT_TRUE(resident.set_node_prop(NodeId(2), PropKeyId(1), v(21)));  // differs from the log
  EXPECT_EQ(replay_for_conversion(resident, "/db", 1 << 20, *log).error().text(),
            fmt::format("replayed property does not match resident value during engine conversion: {}",
                        debug_string(nk(2, 1))));
}

}  // namespace
}  // namespace qdb
