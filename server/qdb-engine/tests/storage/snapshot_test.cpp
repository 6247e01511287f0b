// Snapshot files: the two writers agree byte for byte, publish only whole
// files, pick the version from what they carry; the readers refuse damage
// before anything is half-loaded, and the streaming one holds only what it
// has not decoded yet.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_fixtures.h"
#include "storage/record_loc.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::create_node;
using testing::set_node;

MutationProducer producer_of(const std::vector<Mutation>& ms) {
  return [&ms](const MutationSink& sink) -> Result<> {
    for (const Mutation& m : ms) QDB_TRY(sink(m));
    return {};
  };
}

std::vector<Mutation> sample(std::size_t n, std::size_t value_bytes = 16) {
  std::vector<Mutation> ms;
  for (std::size_t i = 0; i < n; ++i) {
    ms.push_back(create_node(i));
    ms.push_back(set_node(i, 1, Value::string(std::string(value_bytes, static_cast<char>('a' + i % 26)))));
  }
  return ms;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs->create_dir("/db")); }
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
};

TEST_F(SnapshotTest, EmptyImage) {
  const auto image = encode_mutations({}, 9);
  ASSERT_EQ(image.size(), 33u);
  EXPECT_EQ(image[32], 0);  // the count
  EXPECT_EQ(image[20], 1);  // the length field
  EXPECT_EQ(*write_snapshot(*fs, "/db/snapshot.qdb", 9, 0, producer_of({})), 33u);
  EXPECT_EQ(testing::file_bytes(*fs, "/db/snapshot.qdb"), image);
  auto back = *parse_snapshot_bytes(image);
  EXPECT_EQ(back.version, 3u);
  EXPECT_EQ(back.watermark, 9u);
  EXPECT_TRUE(back.mutations.empty());
}

TEST_F(SnapshotTest, BothWritersAgreeAndReadBack) {
  // Large values cross the write buffer, small ones fill it.
  auto ms = sample(3000);
  ms.push_back(set_node(1, 2, Value::bytes(std::vector<std::uint8_t>(3 << 20, 7))));
  ms.push_back(set_node(2, 2, Value::string("after the big one")));
  const std::uint64_t len = *write_snapshot(*fs, "/db/a.qdb", 77, ms.size(), producer_of(ms));
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/b.qdb", ms, 77));
  const auto a = testing::file_bytes(*fs, "/db/a.qdb");
  EXPECT_EQ(a.size(), len);
  EXPECT_EQ(a, testing::file_bytes(*fs, "/db/b.qdb"));
  EXPECT_EQ(a, encode_mutations(ms, 77));
  auto whole = *parse_snapshot_bytes(a);
  EXPECT_EQ(whole.mutations, ms);
  std::vector<Mutation> streamed;
  auto info = read_snapshot(*fs, "/db/a.qdb", [&](Mutation m) -> Result<> {
    streamed.push_back(std::move(m));
    return {};
  });
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->watermark, 77u);
  EXPECT_EQ(streamed, ms);
  EXPECT_EQ(testing::sorted_names(*fs, "/db"), (std::vector<std::string>{"a.qdb", "b.qdb"}));  // no temporaries
}

TEST_F(SnapshotTest, VersionFollowsWhatTheImageCarries) {
  const Mutation spatial_index(Mutation::CreateSpatialIndex{"s", LabelId(0), PropKeyId(0)});
  const Mutation rel_index(Mutation::CreateRelIndex{RelTypeId(0), PropKeyId(0)});
  const Mutation row(Mutation::PutRow{1, {1}, {2}});
  const Value table = testing::table_define(testing::sample_schema());
  struct Case {
    std::vector<Mutation> ms;
    std::uint32_t version;
  };
  const Case cases[] = {
      {{create_node(1)}, 3},
      {{spatial_index, row}, 8},
      {{spatial_index}, 4},
      {{spatial_index, rel_index}, 5},
      {{set_node(1, 1, testing::spatial_point(1, 2))}, 4},
      {{set_node(1, 1, Value::list({Value::decimal(DecimalVal{1, 0})}))}, 6},
      {{set_node(1, 1, table)}, 8},
      {{testing::set_rel(1, 1, table)}, 3},  // a table on a relationship raises nothing
  };
  for (const Case& c : cases) {
    const auto image = encode_mutations(c.ms, 0);
    EXPECT_EQ(parse_snapshot_bytes(image)->version, c.version) << c.ms.size() << " " << c.ms[0].index();
    ASSERT_TRUE(write_snapshot(*fs, "/db/s.qdb", 0, c.ms.size(), producer_of(c.ms)));
    EXPECT_EQ(testing::file_bytes(*fs, "/db/s.qdb"), image);
  }
}

TEST_F(SnapshotTest, AFailedWriteLeavesThePreviousFileAlone) {
  const auto previous = sample(5);
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/snapshot.qdb", previous, 1));
  const auto before = testing::file_bytes(*fs, "/db/snapshot.qdb");
  const auto ms = sample(50);
  // A producer that fails halfway.
  auto failing = [&](const MutationSink& sink) -> Result<> {
    for (std::size_t i = 0; i < 10; ++i) QDB_TRY(sink(ms[i]));
    return Unexpected(EngineError::terminated());
  };
  EXPECT_EQ(write_snapshot(*fs, "/db/snapshot.qdb", 2, ms.size(), failing).error(), EngineError::terminated());
  // One that delivers more than it announced.
  EXPECT_EQ(write_snapshot(*fs, "/db/snapshot.qdb", 2, 1, producer_of({ms[0], ms[1]})).error().to_string(),
            EngineError::corrupt("snapshot mutation count changed during the dump: counted 1, wrote 2").to_string());
  EXPECT_EQ(write_snapshot(*fs, "/db/other.qdb", 2, 1, producer_of({ms[0], ms[1]})).error().kind(),
            EngineError::Kind::Corrupt);
  // Every file operation failing once, in turn.
  for (std::size_t t = 0; t < kFsOpCount; ++t) {
    for (std::uint64_t n = 1; n <= 3; ++n) {
      fs->add_fault(Fault::on(static_cast<FsOp>(t), n));
      auto r = write_snapshot(*fs, "/db/snapshot.qdb", 2, ms.size(), producer_of(ms));
      fs->clear_faults();
      const auto now = testing::file_bytes(*fs, "/db/snapshot.qdb");
      if (r) {
        EXPECT_EQ(now, encode_mutations(ms, 2));
        ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/snapshot.qdb", previous, 1));
      } else {
        // A failure after the rename (the directory sync) keeps the new file.
        EXPECT_TRUE(now == before || now == encode_mutations(ms, 2)) << fs_op_name(static_cast<FsOp>(t)) << n;
        if (now != before) {
          ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/snapshot.qdb", previous, 1));
        }
      }
    }
  }
  EXPECT_EQ(testing::file_bytes(*fs, "/db/snapshot.qdb"), before);
  EXPECT_EQ(testing::sorted_names(*fs, "/db"), std::vector<std::string>{"snapshot.qdb"});
}

TEST_F(SnapshotTest, TheCountingWriterGivesTheSameFileWhateverItsEstimate) {
  // 200 mutations take a two-byte count; estimates of other widths leave
  // room for a shorter or a longer one, and the mutations move once. The
  // large value crosses the read-back buffer.
  auto ms = sample(99);
  ms.push_back(set_node(1, 2, Value::bytes(std::vector<std::uint8_t>(3 << 20, 7))));
  ms.push_back(set_node(2, 2, Value::string("after the big one")));
  ASSERT_EQ(ms.size(), 200u);
  const auto image = encode_mutations(ms, 5);
  for (std::uint64_t estimate : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{200}, std::uint64_t{300},
                                 std::uint64_t{1} << 30, UINT64_MAX}) {
    const auto len = write_snapshot_streamed(*fs, "/db/s.qdb", 5, estimate, producer_of(ms));
    ASSERT_TRUE(len) << estimate << ": " << len.error().to_string();
    EXPECT_EQ(*len, image.size()) << estimate;
    EXPECT_EQ(testing::file_bytes(*fs, "/db/s.qdb"), image) << estimate;
  }
  ASSERT_TRUE(write_snapshot_streamed(*fs, "/db/e.qdb", 9, 1000, producer_of({})));
  EXPECT_EQ(testing::file_bytes(*fs, "/db/e.qdb"), encode_mutations({}, 9));
  EXPECT_EQ(testing::sorted_names(*fs, "/db"), (std::vector<std::string>{"e.qdb", "s.qdb"}));

  // Every file operation failing once, in turn, with a move either way: the
  // target is the new file or the old one, and no temporary stays.
  const auto before = testing::file_bytes(*fs, "/db/s.qdb");
  const auto more = sample(70);  // a two-byte count
  const auto other = encode_mutations(more, 6);
  for (std::uint64_t estimate : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
    for (std::size_t t = 0; t < kFsOpCount; ++t) {
      fs->add_fault(Fault::on(static_cast<FsOp>(t), 1));
      auto r = write_snapshot_streamed(*fs, "/db/s.qdb", 6, estimate, producer_of(more));
      fs->clear_faults();
      const auto now = testing::file_bytes(*fs, "/db/s.qdb");
      EXPECT_TRUE(now == before || now == other) << fs_op_name(static_cast<FsOp>(t));
      if (r) {
        EXPECT_EQ(now, other) << fs_op_name(static_cast<FsOp>(t));
      }
      if (now != before) {
        ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/s.qdb", ms, 5));
      }
      EXPECT_EQ(testing::sorted_names(*fs, "/db"), (std::vector<std::string>{"e.qdb", "s.qdb"}))
          << fs_op_name(static_cast<FsOp>(t));
    }
  }
}

TEST_F(SnapshotTest, TheMeasuredWriterGivesTheSameFileOrRefusesAnotherImage) {
  // The large value crosses the write buffers the checksum follows; the
  // decimal raises the version the header is written with ahead.
  auto ms = sample(99);
  ms.push_back(set_node(1, 2, Value::bytes(std::vector<std::uint8_t>(3 << 20, 7))));
  ms.push_back(set_node(2, 2, Value::decimal(DecimalVal{12345, 2})));
  SnapshotMeasure measure;
  ASSERT_TRUE(producer_of(ms)(measuring_sink(measure)));
  const auto image = encode_mutations(ms, 5);
  const auto len = write_snapshot_measured(*fs, "/db/s.qdb", 5, measure, producer_of(ms));
  ASSERT_TRUE(len) << len.error().to_string();
  EXPECT_EQ(*len, image.size());
  EXPECT_EQ(testing::file_bytes(*fs, "/db/s.qdb"), image);
  EXPECT_EQ(image[8], 6) << "the decimal raises the version";

  // A producer that gives another image than the one measured fails, and
  // the previous file stays.
  struct Case {
    const char* what;
    std::int64_t bytes, count;
    bool decimal;
  };
  constexpr Case kCases[] = {
      {"a byte more", 1, 0, true}, {"a byte less", -1, 0, true}, {"a mutation more", 0, 1, true},
      {"no decimal", 0, 0, false},
  };
  for (const Case& c : kCases) {
    SnapshotMeasure off = measure;
    off.bytes += static_cast<std::uint64_t>(c.bytes);
    off.count += static_cast<std::uint64_t>(c.count);
    off.features.format_needs = c.decimal;
    auto r = write_snapshot_measured(*fs, "/db/s.qdb", 6, off, producer_of(ms));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(testing::file_bytes(*fs, "/db/s.qdb"), image) << c.what;
    EXPECT_EQ(testing::sorted_names(*fs, "/db"), std::vector<std::string>{"s.qdb"}) << c.what;
  }

  // Every file operation failing once, in turn: the target is the new file
  // or the old one, and no temporary stays.
  const auto other = encode_mutations(ms, 6);
  for (std::size_t t = 0; t < kFsOpCount; ++t) {
    fs->add_fault(Fault::on(static_cast<FsOp>(t), 1));
    auto r = write_snapshot_measured(*fs, "/db/s.qdb", 6, measure, producer_of(ms));
    fs->clear_faults();
    const auto now = testing::file_bytes(*fs, "/db/s.qdb");
    EXPECT_TRUE(now == image || now == other) << fs_op_name(static_cast<FsOp>(t));
    if (r) {
      EXPECT_EQ(now, other) << fs_op_name(static_cast<FsOp>(t));
    }
    if (now != image) {
      ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/s.qdb", ms, 5));
    }
    EXPECT_EQ(testing::sorted_names(*fs, "/db"), std::vector<std::string>{"s.qdb"}) << fs_op_name(static_cast<FsOp>(t));
  }
}

TEST_F(SnapshotTest, TemporaryNames) {
  EXPECT_EQ(snapshot_temp_path("/db/snapshot.qdb"), "/db/snapshot.tmp");
  EXPECT_EQ(snapshot_temp_path("/db/dump-1-2.qdb"), "/db/dump-1-2.tmp");
  EXPECT_EQ(snapshot_temp_path("/db/plain"), "/db/plain.tmp");
  EXPECT_EQ(snapshot_temp_path("/d.b/plain"), "/d.b/plain.tmp");
  EXPECT_EQ(snapshot_temp_path("/db/.hidden"), "/db/.hidden.tmp");
  EXPECT_EQ(snapshot_temp_path("/db/x.tmp"), "/db/x.tmp.tmp");  // never the target itself
  EXPECT_EQ(snapshot_temp_path("bare.qdb"), "bare.tmp");
  // A stale temporary from a crash is replaced.
  testing::put_file(*fs, "/db/snapshot.tmp", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/snapshot.qdb", sample(2), 0));
  EXPECT_EQ(testing::sorted_names(*fs, "/db"), std::vector<std::string>{"snapshot.qdb"});
  // A target named like a temporary is written through its own temporary.
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/x.tmp", sample(2), 0));
  EXPECT_EQ(parse_snapshot_bytes(testing::file_bytes(*fs, "/db/x.tmp"))->mutations, sample(2));
  EXPECT_EQ(write_snapshot_tmp(*fs, std::string("/db/a\0b.qdb", 11), sample(1), 0).error().kind(), EngineError::Kind::Io);
}

TEST(SnapshotOnDisk, ATemporaryThatIsALinkIsNeverFollowed) {
  testing::TempDir tmp;
  const std::string target = tmp / "dump.qdb";
  const std::string victim = tmp / "victim";
  {
    auto f = *posix_file_system()->open(victim, OpenMode::CreateExclusive);
    ASSERT_TRUE(f->write_at(0, std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  }
  ASSERT_EQ(::symlink(victim.c_str(), (tmp / "dump.tmp").c_str()), 0);
  auto r = write_snapshot_tmp(*posix_file_system(), target, sample(1), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_os_error(r.error(), EEXIST));
  EXPECT_EQ(testing::file_bytes(*posix_file_system(), victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  struct stat st;
  EXPECT_EQ(::lstat(target.c_str(), &st), -1);  // nothing published
}

TEST_F(SnapshotTest, DamageIsRefusedBeforeAnythingIsKept) {
  const auto ms = sample(200);
  const auto image = encode_mutations(ms, 5);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  auto patched = [&](auto f) {
    auto b = image;
    f(b);
    return b;
  };
  const Case cases[] = {
      {"short", std::vector<std::uint8_t>(image.begin(), image.begin() + 31), "not a QDB snapshot"},
      {"magic", patched([](auto& b) { b[3] = 'X'; }), "not a QDB snapshot"},
      {"version 9", patched([](auto& b) { b[8] = 9; }), "unsupported snapshot version 9"},
      {"version 7 with a length", patched([](auto& b) { b[8] = 7; }), "large snapshot has a length field"},
      {"payload byte", patched([](auto& b) { b[b.size() / 2] ^= 1; }), "snapshot checksum mismatch"},
      {"count too small", testing::reformed_snapshot(patched([](auto& b) { b[32] -= 1; b[33] &= 0x7F; }), 3, false),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto whole = parse_snapshot_bytes(c.bytes);
    ASSERT_FALSE(whole);
    if (c.error != nullptr) {
      EXPECT_EQ(whole.error().to_string(), EngineError::corrupt(c.error).to_string());
    }
    testing::put_file(*fs, "/db/bad.qdb", c.bytes);
    auto streamed = read_snapshot(*fs, "/db/bad.qdb", [](Mutation) -> Result<> { return {}; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind(), EngineError::Kind::Corrupt);
  }
  // Counts that disagree with the mutations that follow.
  auto counted = [&](std::size_t count, std::size_t present) {
    ByteBuf payload;
    write_varint(payload, count);
    for (std::size_t i = 0; i < present; ++i) encode_mutation(payload, ms[i]);
    std::vector<std::uint8_t> img = encode_mutations({}, 0);
    img.resize(32);
    img.insert(img.end(), payload.begin(), payload.end());
    for (int i = 0; i < 4; ++i) img[20 + i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
    return testing::reformed_snapshot(img, 3, false);
  };
  EXPECT_EQ(parse_snapshot_bytes(counted(3, 4)).error().to_string(),
            EngineError::corrupt("snapshot payload has trailing bytes").to_string());
  EXPECT_EQ(parse_snapshot_bytes(counted(3, 2)).error().to_string(), unexpected_end().to_string());
  testing::put_file(*fs, "/db/c.qdb", counted(3, 2));
  EXPECT_EQ(read_snapshot(*fs, "/db/c.qdb", [](Mutation) -> Result<> { return {}; }).error().to_string(),
            unexpected_end().to_string());
  // A missing file is no snapshot, not an error.
  EXPECT_EQ(*read_snapshot_at(*fs, "/db/none.qdb"), std::nullopt);
  // The streaming reader checks the checksum last: a visitor sees mutations
  // of a damaged file and must drop them when the read fails.
  auto wm = image;
  wm[12] ^= 1;
  testing::put_file(*fs, "/db/wm.qdb", wm);
  std::size_t seen = 0;
  auto r = read_snapshot(*fs, "/db/wm.qdb", [&](Mutation) -> Result<> {
    ++seen;
    return {};
  });
  EXPECT_EQ(r.error().to_string(), EngineError::corrupt("snapshot checksum mismatch").to_string());
  EXPECT_EQ(seen, ms.size());
}

// Reading ahead on another thread changes nothing a visitor sees: the same
// mutations in the same order, the same answer, the visitor's own error
// first when it fails before the damage, and no mutation after a failure.
TEST_F(SnapshotTest, AVisitReadingAheadSeesAndAnswersAsAVisit) {
  const auto ms = sample(30000);
  // The mutations encoded whole, one of them replaced by a bad opcode, or the
  // count claiming one more.
  auto image = [&](std::optional<std::size_t> bad_at, bool one_short) {
    ByteBuf payload;
    write_varint(payload, ms.size() + (one_short ? 1 : 0));
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (bad_at && *bad_at == i) {
        payload.push_back(0xEE);
        continue;
      }
      encode_mutation(payload, ms[i]);
    }
    std::vector<std::uint8_t> img = encode_mutations({}, 0);
    img.resize(32);
    img.insert(img.end(), payload.begin(), payload.end());
    for (int i = 0; i < 4; ++i) img[20 + i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
    return testing::reformed_snapshot(img, 3, false);
  };
  auto damaged_sum = image(std::nullopt, false);
  damaged_sum[damaged_sum.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> visitor_fails_at;
  };
  const Case cases[] = {
      {"whole", image(std::nullopt, false), std::nullopt},
      {"bad opcode", image(41000, false), std::nullopt},
      {"count one short", image(std::nullopt, true), std::nullopt},
      {"checksum", damaged_sum, std::nullopt},
      {"visitor fails", image(std::nullopt, false), 50001},
      {"visitor fails before the damage", image(41000, false), 20000},
      {"visitor fails on the first", image(std::nullopt, false), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::put_file(*fs, "/db/s.qdb", c.bytes);
    const SnapshotSource source = SnapshotSource::file(fs, "/db/s.qdb");
    auto run = [&](bool ahead, std::vector<std::string>& seen) {
      auto visitor = [&](Mutation m) -> Result<> {
        if (c.visitor_fails_at && seen.size() == *c.visitor_fails_at) {
          return Unexpected(query_error("visitor refuses mutation {}", seen.size()));
        }
        seen.push_back(debug_string(m));
        return {};
      };
      if (!ahead) return source.visit(visitor);
      return source.visit_ahead([&](std::span<Mutation> batch) -> Result<> {
        for (Mutation& m : batch) QDB_TRY(visitor(std::move(m)));
        return {};
      });
    };
    std::vector<std::string> plain_seen, ahead_seen;
    const auto plain = run(false, plain_seen);
    const auto ahead = run(true, ahead_seen);
    ASSERT_EQ(plain.has_value(), ahead.has_value());
    if (!plain) {
      EXPECT_EQ(plain.error().to_string(), ahead.error().to_string());
    } else {
      EXPECT_EQ(plain->watermark, ahead->watermark);
      EXPECT_EQ(plain->version, ahead->version);
    }
    EXPECT_EQ(plain_seen, ahead_seen);
  }
}

// The visit reading ahead splits the payload into pieces decoded side by
// side; wherever a dump is cut or a byte of it damaged, it answers as the
// plain read does, having handed over the same mutations. The dump mixes every
// kind of element mutation with others, spans several pieces and a refill.
TEST_F(SnapshotTest, ASplitReadAnswersAsAPlainOneWhereverTheDumpIsDamaged) {
  std::vector<Mutation> ms = {Mutation(Mutation::DefineLabel{"Person"}), Mutation(Mutation::DefinePropKey{"name"})};
  for (std::uint64_t i = 0; i < 3000; ++i) {
    ms.push_back(create_node(i));
    ms.push_back(Mutation(Mutation::AddLabel{NodeId(i), LabelId(0)}));
    ms.push_back(set_node(i, 0, Value::string("person-" + std::to_string(i))));
    ms.push_back(set_node(i, 1, Value::integer(static_cast<std::int64_t>(i * 977) - 3000000)));
    ms.push_back(set_node(i, 2, Value::float64(static_cast<double>(i) / 7.0)));
    ms.push_back(set_node(i, 3, i % 2 == 0 ? Value::boolean(true) : Value()));
    if (i % 250 == 0) ms.push_back(set_node(i, 4, Value::list({Value::integer(1), Value::string("x")})));
    if (i == 1500) ms.push_back(set_node(i, 5, Value::string(std::string(kSnapshotRefillBytes + 1000, 'q'))));
    ms.push_back(Mutation(Mutation::CreateRel{RelId(i), RelTypeId(1), NodeId(i), NodeId(i / 2)}));
    ms.push_back(testing::set_rel(i, 6, Value::integer(static_cast<std::int64_t>(i))));
  }
  const auto whole = testing::reformed_snapshot(encode_mutations(ms, 3), 8, true);
  std::vector<std::size_t> starts;  // of each mutation in the image
  {
    ByteBuf payload;
    write_varint(payload, ms.size());
    for (const Mutation& m : ms) {
      starts.push_back(32 + payload.size());
      encode_mutation(payload, m);
    }
  }
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {{"whole", whole}};
  const std::size_t step = ms.size() / 28;
  for (std::size_t k = 0; k < 30; ++k) {
    const std::size_t at = std::min(starts[std::min(k * step, ms.size() - 1)] + k % 4, whole.size() - 1);
    auto cut = whole;
    cut.resize(at);
    cases.push_back({"cut at " + std::to_string(at), testing::reformed_snapshot(cut, 8, true)});
    auto bad = whole;
    bad[at] ^= static_cast<std::uint8_t>(k % 3 == 0 ? 0x80 : k % 3 == 1 ? 0xFF : 0x09);
    // Every other one with its checksum made right, so that the decoding
    // alone finds the damage, or nothing.
    if (k % 2 == 0) bad = testing::reformed_snapshot(bad, 8, true);
    cases.push_back({"byte at " + std::to_string(at), bad});
  }
  for (const std::size_t at : {whole.size() - 1, std::size_t{32}, std::size_t{33}}) {
    auto bad = whole;
    bad[at] ^= 0x40;
    cases.push_back({"end byte at " + std::to_string(at), testing::reformed_snapshot(bad, 8, true)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::put_file(*fs, "/db/d.qdb", c.bytes);
    const SnapshotSource source = SnapshotSource::file(fs, "/db/d.qdb");
    std::vector<Mutation> plain_seen, split_seen;
    const auto plain = source.visit([&](Mutation m) -> Result<> {
      plain_seen.push_back(std::move(m));
      return {};
    });
    const auto split = source.visit_ahead([&](std::span<Mutation> batch) -> Result<> {
      std::move(batch.begin(), batch.end(), std::back_inserter(split_seen));
      return {};
    });
    ASSERT_EQ(plain.has_value(), split.has_value());
    if (!plain) {
      EXPECT_EQ(plain.error().to_string(), split.error().to_string());
    }
    EXPECT_EQ(plain_seen.size(), split_seen.size());
    EXPECT_TRUE(plain_seen == split_seen);
  }
}

TEST_F(SnapshotTest, StreamingRefillsOnlyForTruncatedItems) {
  // A corrupt opcode early in a large file fails at once: the reader does not
  // read on hoping the bytes will make sense.
  auto ms = sample(70000, 200);
  auto image = encode_mutations(ms, 0);
  std::size_t first = 32;
  while (image[first] & 0x80) ++first;  // past the count
  image[first + 1] = 0xEE;              // the first mutation's opcode
  image = testing::reformed_snapshot(image, 3, false);
  ASSERT_GT(image.size(), 3 * kSnapshotRefillBytes);
  testing::put_file(*fs, "/db/bad.qdb", image);
  const std::uint64_t reads = fs->count(FsOp::Read);
  auto r = read_snapshot(*fs, "/db/bad.qdb", [](Mutation) -> Result<> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("unknown mutation opcode 238"), std::string::npos);
  EXPECT_LE(fs->count(FsOp::Read) - reads, 2u);  // the header and one refill
  // A single mutation far larger than a refill is read across many.
  const std::vector<Mutation> big = {set_node(1, 1, Value::bytes(std::vector<std::uint8_t>(40 << 20, 3))), create_node(2)};
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/big.qdb", big, 0));
  std::vector<Mutation> back;
  ASSERT_TRUE(read_snapshot(*fs, "/db/big.qdb", [&](Mutation m) -> Result<> {
    back.push_back(std::move(m));
    return {};
  }));
  EXPECT_EQ(back, big);
}

// A copy taken while a reader passes the bytes by is the same image under the
// new watermark, from a file (several refills) and from bytes; a version 2
// image keeps its payload-only checksum. Restamping a file gives the same.
TEST_F(SnapshotTest, CopiesTakenWhileReadingAreTheImageUnderANewWatermark) {
  auto ms = sample(40000, 200);
  ms.push_back(set_node(1, 2, Value::bytes(std::vector<std::uint8_t>(9 << 20, 5))));
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/dump.qdb", ms, 3));
  const auto image = testing::file_bytes(*fs, "/db/dump.qdb");
  ASSERT_GT(image.size(), 2 * kSnapshotRefillBytes);
  const auto want = encode_mutations(ms, 91);
  std::uint64_t seen = 0;
  const SnapshotVisitor count = [&](Mutation) -> Result<> {
    ++seen;
    return {};
  };
  SnapshotCopy from_file(*fs, "/db/snapshot.qdb", 91);
  ASSERT_TRUE(SnapshotSource::file(fs, "/db/dump.qdb").visit(count, &from_file));
  EXPECT_EQ(*from_file.publish(), want.size());
  EXPECT_EQ(testing::file_bytes(*fs, "/db/snapshot.qdb"), want);
  EXPECT_EQ(seen, ms.size());
  SnapshotCopy from_bytes(*fs, "/db/copy.qdb", 91);
  ASSERT_TRUE(SnapshotSource::bytes(image).visit(count, &from_bytes));
  ASSERT_TRUE(from_bytes.publish());
  EXPECT_EQ(testing::file_bytes(*fs, "/db/copy.qdb"), want);
  ASSERT_TRUE(restamp_snapshot(*fs, "/db/dump.qdb", 91));
  EXPECT_EQ(testing::file_bytes(*fs, "/db/dump.qdb"), want);
  // Version 2 hashes the payload only, so its checksum survives the stamp.
  const auto v2 = testing::reformed_snapshot(encode_mutations(sample(3), 4), 2, false);
  SnapshotCopy old(*fs, "/db/v2.qdb", 8);
  ASSERT_TRUE(SnapshotSource::bytes(v2).visit(count, &old));
  ASSERT_TRUE(old.publish());
  const auto stamped = testing::file_bytes(*fs, "/db/v2.qdb");
  EXPECT_TRUE(std::equal(stamped.begin() + 24, stamped.end(), v2.begin() + 24));
  EXPECT_EQ(parse_snapshot_bytes(stamped)->watermark, 8u);
  EXPECT_EQ(testing::sorted_names(*fs, "/db"),
            (std::vector<std::string>{"copy.qdb", "dump.qdb", "snapshot.qdb", "v2.qdb"}));
}

// A copy that fails, or whose read fails, publishes nothing and leaves no
// temporary; a damaged file is not restamped.
TEST_F(SnapshotTest, AFailedCopyLeavesNothing) {
  const auto ms = sample(30000, 200);
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/dump.qdb", ms, 0));
  const SnapshotVisitor ignore = [](Mutation) -> Result<> { return {}; };
  {
    SnapshotCopy copy(*fs, "/db/snapshot.qdb", 5);
    fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
    auto r = SnapshotSource::file(fs, "/db/dump.qdb").visit(ignore, &copy);
    fs->clear_faults();
    ASSERT_FALSE(r);
    EXPECT_FALSE(copy.publish());
  }
  {
    SnapshotCopy copy(*fs, "/db/snapshot.qdb", 5);
    auto r = SnapshotSource::file(fs, "/db/dump.qdb").visit([](Mutation) -> Result<> {
      return Unexpected(EngineError::query("refused"));
    }, &copy);
    ASSERT_FALSE(r);
  }
  auto damaged = testing::file_bytes(*fs, "/db/dump.qdb");
  damaged[damaged.size() / 2] ^= 0x40;
  testing::put_file(*fs, "/db/damaged.qdb", damaged);
  EXPECT_EQ(restamp_snapshot(*fs, "/db/damaged.qdb", 5).error().to_string(),
            EngineError::corrupt("snapshot checksum mismatch").to_string());
  EXPECT_EQ(testing::file_bytes(*fs, "/db/damaged.qdb"), damaged);
  EXPECT_EQ(testing::sorted_names(*fs, "/db"), (std::vector<std::string>{"damaged.qdb", "dump.qdb"}));
}

}  // namespace
}  // namespace qdb
