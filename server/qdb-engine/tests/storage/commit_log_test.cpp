// The commit-log writer: frames and their locations, format versions, seals,
// floor releases, resets, group commit and the watermark, and reads at record
// locations racing seals.
#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec_samples.h"
#include "log_test_util.h"
#include "storage/log_files.h"
#include "util/bytes.h"
#include "util/worker_pool.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::append_workload;
using testing::file_bytes;
using testing::frame_for;
using testing::frame_is_workload;
using testing::iota_lsns;
using testing::open_log;
using testing::set_node;
using testing::sorted_names;
using testing::workload_lsns;

class CommitLogTest : public ::testing::Test {
 protected:
  std::unique_ptr<CommitLog> open(Durability d = Durability::Sync) { return open_log(fs, "/db", d); }
  std::uint32_t header_version(const std::string& name) {
    const auto b = file_bytes(*fs, "/db/" + name);
    return b.size() < 12 ? 0 : b[8] | b[9] << 8 | b[10] << 16 | b[11] << 24;
  }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
};

TEST_F(CommitLogTest, FreshDirectory) {
  auto log = open();
  EXPECT_EQ(log->segment_id(), 0u);
  EXPECT_EQ(log->floor_segment(), 0u);
  EXPECT_EQ(log->version(), 3u);
  EXPECT_EQ(log->next_lsn(), 1u);
  EXPECT_EQ(log->active_size(), 20u);
  EXPECT_EQ(sorted_names(*fs, "/db"), std::vector<std::string>{"wal.log"});
  const auto h = encode_segment_header(3, 0);
  EXPECT_EQ(file_bytes(*fs, "/db/wal.log"), std::vector<std::uint8_t>(h.begin(), h.end()));
}

TEST_F(CommitLogTest, LocationsPointAtTheirRecords) {
  auto log = open();
  auto none = log->append({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(log->next_lsn(), 1u);  // an empty list takes no LSN
  std::vector<std::pair<Mutation, MutationLoc>> written;
  for (std::uint64_t lsn = 1; lsn <= 30; ++lsn) {
    const auto ms = frame_for(lsn);
    auto locs = log->append(ms);
    ASSERT_TRUE(locs);
    ASSERT_EQ(locs->size(), ms.size());
    for (std::size_t i = 0; i < ms.size(); ++i) written.emplace_back(ms[i], (*locs)[i]);
    if (lsn == 20) {
      ASSERT_TRUE(log->seal_active());
    }
  }
  for (const auto& [m, loc] : written) {
    auto f = *CommitLog::segment_for_location(*fs, "/db", loc.segment_id);
    std::array<std::uint8_t, 12> h{};
    ASSERT_EQ(*f->read_at(loc.offset - 12, h), 12u);
    EXPECT_EQ(h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::uint32_t>(h[3]) << 24, loc.len);
    std::uint64_t sum = 0;
    for (int i = 7; i >= 0; --i) sum = (sum << 8) | h[4 + i];
    EXPECT_EQ(sum, loc.checksum);
    auto back = log->read_record_at(loc);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(written.back().second.segment_id, 1u);
  EXPECT_EQ(workload_lsns(*log), iota_lsns(1, 30));
  log.reset();
  EXPECT_EQ(workload_lsns(*open()), iota_lsns(1, 30));  // and after a reopen
}

TEST_F(CommitLogTest, RecordReadsCheckTheirLocation) {
  auto log = open();
  auto locs = *log->append(frame_for(1));
  const MutationLoc loc = locs[1];
  auto f = *CommitLog::segment_for_location(*fs, "/db", 0);
  struct Case {
    RecordLoc loc;
    const char* error;
  };
  const Case cases[] = {
      {{0, loc.offset, 0}, "invalid mutation location"},
      {{0, 31, 5}, "invalid mutation location"},
      {{0, loc.offset, loc.len + 1}, "mutation location does not match its record header"},
      {{0, loc.offset + 1, loc.len}, "mutation location does not match its record header"},
      {{0, 1u << 24, 5}, "mutation record header is truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommitLog::read_mutation_record(*f, c.loc).error().to_string(), EngineError::corrupt(c.error).to_string())
        << c.loc.offset;
  }
  EXPECT_EQ(CommitLog::segment_for_location(*fs, "/db", 7).error().to_string(),
            EngineError::corrupt("mutation location refers to missing segment 7").to_string());
  // A flipped byte in the record is caught by its own checksum.
  auto w = *fs->open("/db/wal.log", OpenMode::Write);
  std::uint8_t b = 0;
  ASSERT_TRUE(w->read_at(loc.offset + 3, {&b, 1}));
  b ^= 0x40;
  ASSERT_TRUE(w->write_at(loc.offset + 3, {&b, 1}));
  EXPECT_EQ(CommitLog::read_mutation_record(*f, {0, loc.offset, loc.len}).error().to_string(),
            EngineError::corrupt("mutation record checksum mismatch").to_string());
}

// A frame encoded ahead of its append is the frame append writes of the
// same mutations: same bytes, locations and raised format versions, also
// when the log seals or raises its version in between; a record the log
// cannot take is refused by the encoding as append refuses it.
TEST_F(CommitLogTest, FramesEncodedAheadMatchAppendedOnes) {
  auto plain = open_log(fs, "/plain", Durability::Sync);
  auto ahead = open_log(fs, "/ahead", Durability::Sync);
  std::vector<std::vector<Mutation>> frames;
  for (std::uint64_t lsn = 1; lsn <= 30; ++lsn) frames.push_back(frame_for(lsn));
  frames[4].push_back(Mutation(Mutation::CreateRelIndex{RelTypeId(1), PropKeyId(2)}));
  frames[9].push_back(set_node(9, 1, Value::decimal(DecimalVal{5, 1})));
  frames[15].push_back(set_node(15, 1, testing::table_define(testing::sample_schema())));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    auto encoded = ahead->encode(frames[f]);
    ASSERT_TRUE(encoded);
    if (f == 20) {
      ASSERT_TRUE(plain->seal_active());
      ASSERT_TRUE(ahead->seal_active());
    }
    const auto want = plain->append(frames[f]);
    const auto got = ahead->append_frame(std::move(*encoded));
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(ahead->version(), plain->version());
    EXPECT_EQ(ahead->segment_id(), plain->segment_id());
  }
  EXPECT_EQ(ahead->set_record_bytes(), plain->set_record_bytes());
  EXPECT_EQ(ahead->next_lsn(), plain->next_lsn());

  const std::vector<Mutation> too_large{set_node(1, 1, Value::string(std::string(kMaxMutationBytes, 'x')))};
  const auto refused = ahead->encode(too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), plain->append(too_large).error().to_string());
  EXPECT_EQ(ahead->next_lsn(), plain->next_lsn());

  plain.reset();
  ahead.reset();
  const auto names = sorted_names(*fs, "/plain");
  ASSERT_EQ(sorted_names(*fs, "/ahead"), names);
  for (const std::string& n : names) EXPECT_EQ(file_bytes(*fs, "/ahead/" + n), file_bytes(*fs, "/plain/" + n)) << n;
}

TEST_F(CommitLogTest, FormatVersionsRiseWithTheFrames) {
  auto log = open();
  // An empty wal.log is raised in place.
  ASSERT_TRUE(log->append(std::vector{Mutation(Mutation::CreateRelIndex{RelTypeId(1), PropKeyId(2)})}));
  EXPECT_EQ(log->segment_id(), 0u);
  EXPECT_EQ(log->version(), 4u);
  EXPECT_EQ(header_version("wal.log"), 4u);
  // One holding frames is sealed first; the new segment starts at 3 and is
  // raised before the frame goes in.
  ASSERT_TRUE(log->append(std::vector{set_node(1, 1, Value::decimal(DecimalVal{5, 1}))}));
  EXPECT_EQ(log->segment_id(), 1u);
  EXPECT_EQ(header_version("wal-00000000000000000000.seg"), 4u);
  EXPECT_EQ(header_version("wal.log"), 5u);
  // A frame that needs less stays in the newer segment.
  ASSERT_TRUE(log->append(std::vector{testing::create_node(2)}));
  EXPECT_EQ(log->segment_id(), 1u);
  log.reset();
  auto again = open();
  EXPECT_EQ(again->version(), 5u);
  EXPECT_EQ(again->next_lsn(), 4u);
}

// A frame of Set records encoded straight from owner, key and value is the
// frame append writes of the same mutations: same bytes, same locations,
// same raised format versions.
TEST_F(CommitLogTest, EncodedSetRecordFramesMatchAppendedOnes) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  testing::ValueGen gen(seed);
  auto plain = open_log(fs, "/plain", Durability::Sync);
  auto encoded = open_log(fs, "/encoded", Durability::Sync);
  auto rel = [](std::uint64_t id, std::uint32_t key, Value v) {
    return Mutation(Mutation::SetRelProp{RelId(id), PropKeyId(key), std::move(v)});
  };
  // Fixed frames first (a table value raises a node's record only), then
  // random ones.
  std::vector<std::vector<Mutation>> frames = {
      {set_node(0, 0, Value::integer(0)), set_node(UINT64_MAX, UINT32_MAX, Value::string(std::string(300, 'x')))},
      {rel(3, 1, testing::spatial_point(1, 2)), set_node(4, 2, Value())},
      {rel(5, 1, testing::table_define(testing::sample_schema()))},
      {set_node(6, 1, Value::decimal(DecimalVal{5, 1})), rel(7, 1, Value::integer(-1))},
      {set_node(8, 1, testing::table_define(testing::sample_schema()))},
  };
  for (int f = 0; f < 20; ++f) {
    std::vector<Mutation> ms;
    for (std::uint64_t i = 0, n = gen.below(40) + 1; i < n; ++i) {
      const std::uint64_t owner = gen.u64() >> gen.below(64);
      const auto key = static_cast<std::uint32_t>(gen.below(1000));
      ms.push_back(gen.below(2) == 0 ? set_node(owner, key, gen.value(2)) : rel(owner, key, gen.value(2)));
    }
    frames.push_back(std::move(ms));
  }
  SetRecordFrame frame;
  SetRecordFrame apart;
  std::size_t at = 0;
  for (const std::vector<Mutation>& ms : frames) {
    frame.clear();
    apart.clear();
    frame.checksum_for(encoded->next_lsn());  // dropped by the records added next
    // Every other frame takes its records as another frame encoded them.
    SetRecordFrame& into = at % 2 == 0 ? apart : frame;
    for (const Mutation& m : ms) {
      if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
        ASSERT_TRUE(into.add(true, s->node.value, s->key, s->value));
      } else {
        const auto& r = std::get<Mutation::SetRelProp>(m.op);
        ASSERT_TRUE(into.add(false, r.rel.value, r.key, r.value));
      }
    }
    for (std::size_t i = 0; i < apart.count(); ++i) frame.add_record_of(apart, i);
    EXPECT_EQ(*frame.mutations(), ms);
    // Checksummed ahead for the LSN the frame gets, for another (ignored),
    // or not at all: the same bytes each way.
    if (at % 3 == 0) frame.checksum_for(encoded->next_lsn());
    if (at % 3 == 1) frame.checksum_for(encoded->next_lsn() + 1);
    ++at;
    const auto want = plain->append(ms);
    const auto got = encoded->append_encoded(frame);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(encoded->version(), plain->version());
    EXPECT_EQ(encoded->segment_id(), plain->segment_id());
  }
  EXPECT_EQ(encoded->set_record_bytes(), plain->set_record_bytes());
  EXPECT_EQ(encoded->next_lsn(), plain->next_lsn());
  plain.reset();
  encoded.reset();
  const auto names = sorted_names(*fs, "/plain");
  ASSERT_EQ(sorted_names(*fs, "/encoded"), names);
  for (const std::string& n : names) EXPECT_EQ(file_bytes(*fs, "/encoded/" + n), file_bytes(*fs, "/plain/" + n)) << n;
  // An empty frame writes nothing.
  frame.clear();
  auto again = open_log(fs, "/encoded", Durability::Sync);
  const std::uint64_t size = again->active_size();
  EXPECT_TRUE(again->append_encoded(frame)->empty());
  EXPECT_EQ(again->active_size(), size);
}

TEST_F(CommitLogTest, Sealing) {
  auto log = open();
  ASSERT_TRUE(log->seal_active());  // nothing written: nothing happens
  EXPECT_EQ(sorted_names(*fs, "/db"), std::vector<std::string>{"wal.log"});
  append_workload(*log, 5);
  ASSERT_TRUE(log->seal_active());
  EXPECT_EQ(log->segment_id(), 1u);
  EXPECT_EQ(log->sealed_last_lsn().at(0), 5u);
  EXPECT_GE(log->watermark()->durable_lsn(), 5u);
  EXPECT_GE(log->watermark()->written_lsn(), 5u);
  EXPECT_EQ(log->log_bytes(), *fs->file_size("/db/wal-00000000000000000000.seg") + 20);
  // A file already under the next sealed name is never overwritten.
  append_workload(*log, 6);
  testing::put_file(*fs, "/db/wal-00000000000000000001.seg", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(log->seal_active().error().to_string(),
            EngineError::corrupt("refusing to overwrite sealed commit-log segment /db/wal-00000000000000000001.seg")
                .to_string());
  EXPECT_EQ(log->segment_id(), 1u);
  EXPECT_TRUE(log->has_active_file());
  append_workload(*log, 7);  // wal.log is still in service
  ASSERT_TRUE(fs->remove("/db/wal-00000000000000000001.seg"));
  log.reset();
  EXPECT_EQ(workload_lsns(*open()), iota_lsns(1, 7));
}

// The mutations of a frame decoded compactly.
std::vector<Mutation> compact_mutations(const DecodedFrame& f) {
  std::vector<Mutation> out;
  for (const CompactRecord& r : f.compact) out.push_back(compact_mutation(f, r));
  return out;
}

// Replay checks and decodes ahead of its visitor on threads of its own and
// hands frames over in batches: every frame still arrives once, in LSN
// order, whole; a visitor's error ends the walk at its frame, and damage of
// any kind, in any frame, is reported (as a plain walk words it) after the
// frames before it were visited, with nothing after it prepared or visited.
// A prepare, when given, has seen each frame first. Run on a pool thread, the
// replay has no decoders: its reader and its visitor decode.
TEST_F(CommitLogTest, ReplayHandsEveryFrameOverInOrderUntilTheFirstError) {
  auto log = open(Durability::Buffered);
  // Many small frames (batches close on their frame count) around a seal,
  // then large ones (batches close on their record count).
  std::vector<std::size_t> records{0};  // by LSN
  std::vector<MutationLoc> first_record{MutationLoc{}};
  const auto commit = [&](std::vector<Mutation> ms) {
    records.push_back(ms.size());
    auto locs = log->append(ms);
    ASSERT_TRUE(locs) << locs.error().to_string();
    first_record.push_back(locs->front());
  };
  for (std::uint64_t lsn = 1; lsn <= 1500; ++lsn) {
    commit(frame_for(lsn));
    if (lsn == 700) {
      ASSERT_TRUE(log->seal_active());
    }
  }
  for (std::uint64_t n = 0; n < 12; ++n) {
    std::vector<Mutation> big;
    for (std::uint64_t i = 0; i < 3000 + n; ++i) big.push_back(testing::create_node(i));
    commit(std::move(big));
  }
  const std::uint64_t last = records.size() - 1;

  // How a frame is damaged: a record byte (its checksums fail), its length
  // field, a record that no longer decodes (checksums made good), its LSN set
  // back by one (checksum made good), or the file cut inside its payload.
  enum class Damage { None, RecordByte, Length, Undecodable, Lsn, Torn };
  struct Case {
    const char* what;
    std::uint64_t watermark;
    std::uint64_t fail_at;  // the visitor fails at this LSN; 0 never
    std::uint64_t damaged;  // the LSN of the damaged frame
    Damage damage = Damage::None;
  };
  std::vector<Case> cases = {
      {"all", 0, 0, 0},
      {"above a watermark", 1000, 0, 0},
      {"visitor fails early", 0, 3, 0},
      {"visitor fails in a later batch", 0, 1400, 0},
      {"visitor fails at the last frame", 0, last, 0},
      {"damage above a watermark", 100, 0, 1504, Damage::RecordByte},
  };
  // The first frame, frames inside and at the ends of batches and segments,
  // and large frames, each damaged every way.
  for (std::uint64_t lsn : {std::uint64_t{1}, std::uint64_t{257}, std::uint64_t{700}, std::uint64_t{701},
                            std::uint64_t{1505}, last}) {
    for (Damage d : {Damage::RecordByte, Damage::Length, Damage::Undecodable, Damage::Lsn, Damage::Torn}) {
      cases.push_back({"damage", 0, 0, lsn, d});
    }
  }
  const std::string sealed = "/db/" + sealed_segment_name(0);
  const std::vector<std::uint8_t> sealed_bytes = file_bytes(*fs, sealed);
  const std::vector<std::uint8_t> active_bytes = file_bytes(*fs, "/db/wal.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " at LSN " << c.damaged << " kind " << static_cast<int>(c.damage));
    testing::put_file(*fs, sealed, sealed_bytes);
    testing::put_file(*fs, "/db/wal.log", active_bytes);
    std::string damaged_file;
    std::string reason;
    if (c.damage != Damage::None) {
      const MutationLoc& loc = first_record[c.damaged];
      damaged_file = loc.segment_id == 0 ? sealed : "/db/wal.log";
      std::vector<std::uint8_t> b = loc.segment_id == 0 ? sealed_bytes : active_bytes;
      const std::size_t frame = loc.offset - kRecordHeaderSize - kPayloadMetaSize - kFrameHeaderSize;
      const std::size_t payload = frame + kFrameHeaderSize;
      const auto payload_bytes = [&] { return std::span(b.data() + payload, load_u32(b.data() + frame)); };
      switch (c.damage) {
        case Damage::None: break;
        case Damage::RecordByte:
          b[loc.offset] ^= 0x40;
          reason = "transaction frame checksum mismatch";
          break;
        case Damage::Length:
          b[frame] ^= 0x01;
          reason = "transaction frame length checksum mismatch";
          break;
        case Damage::Undecodable: {
          b[loc.offset] = 0xFF;  // no such opcode
          const std::span<const std::uint8_t> record(b.data() + loc.offset, loc.len);
          reason = decode_mutation_record(record).error().text();
          store_u64(b.data() + loc.offset - 8, fnv1a64(record));
          store_u64(b.data() + frame + 12, fnv1a64(payload_bytes()));
          break;
        }
        case Damage::Lsn:
          store_u64(b.data() + payload, c.damaged - 1);
          reason = c.damaged == 1 ? "transaction frame has reserved LSN zero"
                                  : fmt::format("non-monotonic LSN {} after {}", c.damaged - 1, c.damaged - 1);
          store_u64(b.data() + frame + 12, fnv1a64(payload_bytes()));
          break;
        case Damage::Torn:
          b.resize(payload + 1);
          reason = "torn transaction frame payload";
          break;
      }
      testing::put_file(*fs, damaged_file, b);
    }
    for (const bool on_pool : {false, true}) {
      for (const bool prepared : {false, true}) {
        for (const bool compact : {false, true}) {
          if (on_pool && !prepared) continue;  // the visitor's own preparing is the path to cover there
          if (on_pool && compact) continue;
          SCOPED_TRACE(::testing::Message() << (prepared ? "prepared" : "plain") << (on_pool ? " on a pool thread" : "")
                                            << (compact ? " compact" : ""));
          std::vector<std::uint64_t> seen;
          std::vector<std::uint64_t> prepared_lsns;
          bool whole = true;
          // A prepare sees each frame once, in order, before the visitor does,
          // and what it leaves in a frame is what the visitor gets.
          const CommitLog::FramePrepare prepare = [&](std::span<DecodedFrame> frames) {
            for (DecodedFrame& f : frames) {
              prepared_lsns.push_back(f.lsn);
              f.set_record_bytes = ~f.lsn;
            }
          };
          const auto run = [&] {
            return log->replay(c.watermark, [&](const DecodedFrame& f) -> Result<> {
              seen.push_back(f.lsn);
              if (compact) {
                // The compact form holds the same mutations, the creations
                // compactly and the texts of bytes in full.
                whole = whole && f.lsn < records.size() && f.compact.size() == records[f.lsn] &&
                        f.compact.front().kind == CompactRecord::Kind::CreateNode &&
                        (f.lsn > 1500 ? f.records.empty() : compact_mutations(f) == frame_for(f.lsn));
              } else {
                whole = whole && f.lsn < records.size() && f.records.size() == records[f.lsn] &&
                        (f.lsn > 1500 || frame_is_workload(f));
              }
              if (prepared) whole = whole && f.set_record_bytes == ~f.lsn;
              if (f.lsn == c.fail_at) return Unexpected(EngineError::query("stop"));
              return {};
            }, prepared ? prepare : CommitLog::FramePrepare{},
                               compact ? CommitLog::RecordForm::Compact : CommitLog::RecordForm::Full);
          };
          Result<> r;
          if (on_pool) {
            PoolPass pass(WorkerPool::shared(), 1, [&](std::size_t) { r = run(); });
            ASSERT_EQ(pass.granted(), 1u);
          } else {
            r = run();
          }
          std::uint64_t through = last;
          if (c.fail_at != 0) {
            through = c.fail_at;
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), EngineError::query("stop").to_string());
          } else if (c.damage != Damage::None) {
            through = c.damaged - 1;
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      EngineError::corrupt("sealed commit-log segment " + damaged_file + " is corrupt: " + reason)
                          .to_string());
          } else {
            EXPECT_TRUE(r) << r.error().to_string();
          }
          EXPECT_EQ(seen, iota_lsns(c.watermark + 1, through));
          EXPECT_TRUE(whole);
          if (prepared) {
            // The frames after a visitor's error may have been prepared too;
            // none from the damage on.
            ASSERT_GE(prepared_lsns.size(), seen.size());
            EXPECT_EQ(prepared_lsns, iota_lsns(c.watermark + 1, c.watermark + prepared_lsns.size()));
            if (!prepared_lsns.empty()) {
              EXPECT_LE(prepared_lsns.back(), c.damage != Damage::None ? through : last);
            }
          }
        }
      }
    }
  }
}

// wal.log is kept written with zeros past its frames, so that commits
// overwrite blocks the file already has; only the frames are ever read, a
// close gives the zeros back and the open after a crash cuts them.
TEST_F(CommitLogTest, ZerosAheadOfTheFramesServeCommitsAndGoAtCloseOrAfterACrash) {
  for (Durability d : {Durability::Sync, Durability::Group, Durability::Buffered}) {
    SCOPED_TRACE(durability_name(d));
    fs = std::make_shared<FaultFileSystem>();
    auto log = open(d);
    std::uint64_t lsn = 0;
    while (log->active_size() < (std::uint64_t{5} << 20) / 2) {
      append_workload(*log, ++lsn);
      const std::vector<std::uint8_t> bytes = file_bytes(*fs, "/db/wal.log");
      ASSERT_GT(bytes.size(), log->active_size());
      ASSERT_LE(bytes.size() - log->active_size(), std::uint64_t{1} << 20);
      ASSERT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(log->active_size()), bytes.end(),
                              [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(workload_lsns(*log), iota_lsns(1, lsn));
    ASSERT_TRUE(log->sync_active());
    fs->crash();  // the zeros were synced with the frames and stay
    log.reset();
    auto again = open(d);
    EXPECT_EQ(workload_lsns(*again), iota_lsns(1, lsn));
    EXPECT_EQ(*fs->file_size("/db/wal.log"), again->active_size());
    append_workload(*again, lsn + 1);
    again.reset();  // a clean close
    const std::uint64_t closed = *fs->file_size("/db/wal.log");
    auto third = open(d);
    EXPECT_EQ(closed, third->active_size());
    EXPECT_FALSE(third->recovered_cut());
    EXPECT_EQ(workload_lsns(*third), iota_lsns(1, lsn + 1));
  }
}

TEST_F(CommitLogTest, ReleasingSealedSegments) {
  auto log = open();
  for (std::uint64_t last : {3, 6, 9}) {
    append_workload(*log, last);
    ASSERT_TRUE(log->seal_active());
  }
  // Leftovers of a compaction of segment 0 go with it.
  testing::put_file(*fs, "/db/wal-00000000000000000000.seg.old", std::vector<std::uint8_t>{1});
  const std::uint64_t before = log->log_bytes();
  EXPECT_EQ(*log->write_floor(2), 0u);  // segment 0 ends at LSN 3
  EXPECT_FALSE(*path_exists(*fs, "/db/wal.floor"));
  const std::uint64_t size0 = *fs->file_size("/db/wal-00000000000000000000.seg");
  const std::uint64_t size1 = *fs->file_size("/db/wal-00000000000000000001.seg");
  EXPECT_EQ(*log->write_floor(7), size0 + size1);  // covers segments 0 and 1, not 2
  EXPECT_EQ(log->floor_segment(), 2u);
  EXPECT_EQ(log->log_bytes(), before - size0 - size1);
  EXPECT_EQ(sorted_names(*fs, "/db"),
            (std::vector<std::string>{"wal-00000000000000000002.seg", "wal.floor", "wal.log"}));
  EXPECT_EQ(file_bytes(*fs, "/db/wal.floor"), [] { auto f = encode_floor(2); return std::vector<std::uint8_t>(f.begin(), f.end()); }());
  log.reset();
  auto again = open();
  EXPECT_EQ(again->floor_segment(), 2u);
  EXPECT_EQ(workload_lsns(*again), iota_lsns(7, 9));
}

TEST_F(CommitLogTest, Reset) {
  auto log = open();
  append_workload(*log, 4);
  ASSERT_TRUE(log->seal_active());
  append_workload(*log, 8);
  ASSERT_TRUE(log->seal_active());
  ASSERT_TRUE(log->write_floor(4));
  ASSERT_TRUE(log->reset(9));
  // wal.end stays, recording the base the emptied log continues.
  EXPECT_EQ(sorted_names(*fs, "/db"), (std::vector<std::string>{"wal.end", "wal.log"}));
  EXPECT_EQ(file_bytes(*fs, "/db/wal.end"), [] { auto e = encode_durable_end(8); return std::vector<std::uint8_t>(e.begin(), e.end()); }());
  EXPECT_EQ(log->recorded_end(), 8u);
  EXPECT_EQ(file_bytes(*fs, "/db/wal.log").size(), 20u);
  EXPECT_EQ(log->segment_id(), 0u);
  EXPECT_EQ(log->version(), 3u);
  EXPECT_EQ(log->next_lsn(), 9u);
  EXPECT_EQ(log->log_bytes(), 20u);
  EXPECT_EQ(log->watermark()->durable_lsn(), 8u);
  append_workload(*log, 10);
  log.reset();
  auto again = open();
  EXPECT_EQ(workload_lsns(*again), iota_lsns(9, 10));
  ASSERT_TRUE(again->reset(1));
  EXPECT_EQ(again->next_lsn(), 1u);
  EXPECT_FALSE(again->reset(0));
}

TEST_F(CommitLogTest, GroupCommitSharesOneSync) {
  auto log = open(Durability::Group);
  append_workload(*log, 6);
  const auto w = log->watermark();
  EXPECT_EQ(w->durable_lsn(), 0u);
  const std::uint64_t syncs = fs->count(FsOp::Sync);
  ASSERT_TRUE(w->make_durable(6));
  ASSERT_TRUE(w->make_durable(5));
  EXPECT_EQ(fs->count(FsOp::Sync) - syncs, 1u);
  EXPECT_EQ(w->durable_lsn(), 6u);
  EXPECT_TRUE(*w->wait_for(6, std::chrono::milliseconds(0)));
  EXPECT_FALSE(*w->wait_for(7, std::chrono::milliseconds(1)));
  // An LSN that was never written fails instead of waiting for ever.
  EXPECT_EQ(w->make_durable(7).error().kind(), EngineError::Kind::Query);

  // Many committers, few syncs; every one of them returns durable.
  std::mutex writer;
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  const std::uint64_t before = fs->count(FsOp::Sync);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::uint64_t lsn;
        {
          std::lock_guard lock(writer);
          lsn = log->next_lsn();
          if (!log->append(frame_for(lsn))) ++failures;
        }
        if (!w->make_durable(lsn) || w->durable_lsn() < lsn) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(fs->count(FsOp::Sync) - before, 160u);
  EXPECT_EQ(w->durable_lsn(), 166u);
}

TEST_F(CommitLogTest, WaitForNeverOutlivesAPoison) {
  auto log = open(Durability::Group);
  append_workload(*log, 2);
  const auto w = log->watermark();
  ASSERT_TRUE(w->make_durable(2));
  std::jthread waiter([&] {
    auto r = w->wait_for(100, std::chrono::hours(1));
    EXPECT_FALSE(r);
  });
  fs->add_fault(Fault::on(FsOp::Sync));
  append_workload(*log, 3);
  EXPECT_FALSE(w->make_durable(3));
  waiter.join();
  // Even an LSN that was durable before the failure.
  EXPECT_EQ(w->wait_for(1, std::chrono::hours(1)).error().text(),
            "commit-log sync failed; durability is indeterminate until reopen: /db/wal.log: Input/output error (os error "
            "5)");
}

// Group commit queues frames for the sync that covers them: a record is
// readable at its location right after its append all the same, frames too
// large to queue keep their order, and the file ends up with the bytes the
// other durabilities write.
TEST_F(CommitLogTest, FramesReadBackAtOnceUnderEveryDurability) {
  std::vector<std::uint8_t> reference;
  struct Case {
    Durability d;
    bool behind;  // each frame left to the sync thread
  };
  for (const Case c : {Case{Durability::Sync, false}, Case{Durability::Sync, true}, Case{Durability::Group, false},
                       Case{Durability::Buffered, false}}) {
    const Durability d = c.d;
    SCOPED_TRACE(fmt::format("{}{}", durability_name(d), c.behind ? ", left behind" : ""));
    fs = std::make_shared<FaultFileSystem>();
    auto log = open(d);
    for (std::uint64_t lsn = 1; lsn <= 40; ++lsn) {
      auto ms = frame_for(lsn);
      // Now and then a frame larger than group commit queues.
      if (lsn % 10 == 5) ms.push_back(set_node(lsn, 3, Value::string(std::string((300 << 10) + lsn, 'z'))));
      const auto locs = log->append(ms, c.behind);
      ASSERT_TRUE(locs) << locs.error().to_string();
      for (std::size_t i = 0; i < ms.size(); ++i) {
        const MutationLoc& loc = (*locs)[i];
        auto back = log->read_record_at(loc);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, ms[i]);
        auto file = log->segment_handle(loc.segment_id);
        ASSERT_TRUE(file);
        EXPECT_EQ(*CommitLog::read_mutation_record(**file, {loc.segment_id, loc.offset, loc.len}), ms[i]);
      }
      if (lsn == 20) {
        ASSERT_TRUE(log->seal_active());
      }
    }
    if (c.behind) {
      ASSERT_TRUE(log->settle_sync_behind());
    }
    ASSERT_TRUE(log->watermark()->sync_written());
    EXPECT_EQ(log->watermark()->durable_lsn(), 40u);
    log.reset();
    const auto bytes = file_bytes(*fs, "/db/wal.log");
    if (d == Durability::Sync && !c.behind) reference = bytes;
    EXPECT_EQ(bytes, reference);
    auto again = open(d);
    EXPECT_EQ(again->next_lsn(), 41u);
    EXPECT_FALSE(again->recovered_cut());
  }
}

// A crash loses the frames queued for a sync that never ran, and only them,
// whether a reader had them written out or not.
TEST_F(CommitLogTest, GroupCrashLosesOnlyFramesNoSyncCovered) {
  for (bool read : {false, true}) {
    SCOPED_TRACE(read ? "read before the crash" : "never read");
    fs = std::make_shared<FaultFileSystem>();
    auto log = open(Durability::Group);
    append_workload(*log, 5);
    ASSERT_TRUE(log->watermark()->make_durable(5));
    std::vector<MutationLoc> locs;
    for (std::uint64_t lsn = 6; lsn <= 8; ++lsn) locs = *log->append(frame_for(lsn));
    if (read) {
      EXPECT_EQ(*log->read_record_at(locs[1]), frame_for(8)[1]);
    }
    fs->crash();
    log.reset();
    auto again = open(Durability::Group);
    EXPECT_EQ(workload_lsns(*again), iota_lsns(1, 5));
    append_workload(*again, 7);
    ASSERT_TRUE(again->watermark()->make_durable(7));
    fs->crash();
    again.reset();
    EXPECT_EQ(workload_lsns(*open(Durability::Group)), iota_lsns(1, 7));
  }
}

// Frames left to the sync thread are synced one at a time, each by a sync of
// its own; once a write or a sync of one fails, none after it is written,
// the log refuses further frames, and a crash leaves the frames before the
// failure and nothing torn.
TEST_F(CommitLogTest, FramesLeftBehindAreSyncedOneByOneAndAFailureStopsThem) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::uint64_t kept;  // the frames a crash after the statement keeps
  };
  const std::vector<Case> cases = {
      {"no failure", std::nullopt, 15},
      // Frames 6 and 7 are synced; frame 8's sync fails.
      {"the third sync fails", Fault::on(FsOp::Sync, 3).on_path("wal"), 7},
      // Every write from the second on fails: frame 6 alone, or none, is in.
      {"writes fail", Fault::on(FsOp::Write, 2).on_path("wal").torn().repeating(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs = std::make_shared<FaultFileSystem>();
    auto log = open(Durability::Sync);
    append_workload(*log, 5);
    const std::uint64_t syncs = fs->count(FsOp::Sync);
    if (c.fault) fs->add_fault(*c.fault);
    bool failed = false;
    for (std::uint64_t lsn = 6; lsn <= 15 && !failed; ++lsn) failed = !log->append(frame_for(lsn), true);
    failed = !log->settle_sync_behind() || failed;
    EXPECT_EQ(failed, c.fault.has_value());
    if (!c.fault) {
      EXPECT_EQ(log->watermark()->durable_lsn(), 15u);
      EXPECT_GE(fs->count(FsOp::Sync) - syncs, 10u);
    } else {
      EXPECT_FALSE(log->append(frame_for(log->next_lsn())));
    }
    fs->crash();
    log.reset();
    auto again = open(Durability::Sync);
    const std::vector<std::uint64_t> lsns = workload_lsns(*again);
    if (c.kept != 0) {
      EXPECT_EQ(lsns, iota_lsns(1, c.kept));
    } else {
      EXPECT_TRUE(lsns == iota_lsns(1, 5) || lsns == iota_lsns(1, 6)) << lsns.size();
    }
  }
}

// A frame left behind is checksummed by the thread that writes it: the log
// it leaves is byte for byte the one appends that sync write, and the
// locations of a syncing append carry each record's checksum.
TEST_F(CommitLogTest, FramesLeftBehindAreTheFramesASyncingAppendWrites) {
  const auto write = [&](bool behind) {
    fs = std::make_shared<FaultFileSystem>();
    auto log = open(Durability::Sync);
    for (std::uint64_t lsn = 1; lsn <= 12; ++lsn) {
      auto locs = log->append(frame_for(lsn), behind);
      EXPECT_TRUE(locs);
      if (!behind && locs) {
        for (const MutationLoc& loc : *locs) EXPECT_NE(loc.checksum, 0u);
      }
    }
    EXPECT_TRUE(log->settle_sync_behind());
    EXPECT_TRUE(log->seal_active());
    return file_bytes(*fs, "/db/" + sealed_segment_name(0));
  };
  const std::vector<std::uint8_t> synced = write(false);
  const std::vector<std::uint8_t> behind = write(true);
  EXPECT_GT(synced.size(), 12u * 20u);
  EXPECT_EQ(behind, synced);
  EXPECT_EQ(workload_lsns(*open(Durability::Sync)), iota_lsns(1, 12));
}

// Readers on other threads fetch the newest records while committers append
// and sync them.
TEST_F(CommitLogTest, GroupReadsRacingCommits) {
  auto log = open(Durability::Group);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  Mutex<std::vector<std::pair<Mutation, MutationLoc>>> recent;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        for (const auto& [m, loc] : recent.with([](auto& v) { return v; })) {
          auto back = log->read_record_at(loc);
          if (!back || !(*back == m)) ++failures;
        }
      }
    });
  }
  std::mutex writer;
  std::vector<std::jthread> committers;
  for (int t = 0; t < 4; ++t) {
    committers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::uint64_t lsn;
        {
          std::lock_guard lock(writer);
          lsn = log->next_lsn();
          auto ms = frame_for(lsn);
          auto locs = log->append(ms);
          if (!locs) {
            ++failures;
            continue;
          }
          recent.with([&](auto& v) {
            v.clear();
            for (std::size_t k = 0; k < ms.size(); ++k) v.emplace_back(ms[k], (*locs)[k]);
          });
        }
        if (!log->watermark()->make_durable(lsn)) ++failures;
      }
    });
  }
  committers.clear();
  stop = true;
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
  log.reset();
  EXPECT_EQ(workload_lsns(*open(Durability::Group)), iota_lsns(1, 200));
}

TEST_F(CommitLogTest, ReadsRacingSeals) {
  auto log = open();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Locations of the newest frames, read while the writer seals under them.
  Mutex<std::vector<std::pair<Mutation, MutationLoc>>> recent;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto pick = recent.with([](auto& v) { return v; });
        for (const auto& [m, loc] : pick) {
          // A fresh opener each time, as a cache miss would be.
          auto f = CommitLog::segment_for_location(*fs, "/db", loc.segment_id);
          if (!f) {
            ++failures;
            ADD_FAILURE() << f.error().to_string();
            continue;
          }
          auto back = CommitLog::read_mutation_record(**f, {loc.segment_id, loc.offset, loc.len});
          if (!back || !(*back == m)) ++failures;
        }
      }
    });
  }
  for (std::uint64_t lsn = 1; lsn <= 200; ++lsn) {
    auto ms = frame_for(lsn);
    auto locs = *log->append(ms);
    recent.with([&](auto& v) {
      v.clear();
      for (std::size_t i = 0; i < ms.size(); ++i) v.emplace_back(ms[i], locs[i]);
    });
    ASSERT_TRUE(log->seal_active());
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qdb
