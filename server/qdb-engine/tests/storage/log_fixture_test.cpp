// The damaged logs and snapshot versions under tests/golden/: regenerated and
// compared with the committed files, then the committed bytes opened in every
// durability mode.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "log_fixtures.h"
#include "storage/snapshot.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

namespace stdfs = std::filesystem;
using testing::golden_path;

// Only the exact value "1" turns on rewriting. Unset, empty, "0" or "true" all leave the tests
// comparing.
bool updating() {
  const char* u = std::getenv("QDB_UPDATE_GOLDEN");
  return u != nullptr && std::string(u) == "1";
}

// The files of a fixture directory in the test file system.
std::map<std::string, std::vector<std::uint8_t>> dir_files(FileSystem& fs, const std::string& dir) {
  // Keyed by bare file name, as golden_dir is, so the two maps compare directly and the order in
  // which the directory is listed does not matter.
  std::map<std::string, std::vector<std::uint8_t>> out;
  const auto names = *fs.list(dir);
  for (const auto& name : names) out[name] = testing::file_bytes(fs, dir + "/" + name);
  return out;
}

// A missing directory gives an empty map instead of an exception, because the iterator reports the
// failure through ec and starts at its end. The callers turn that into a test failure: one by
// comparing with the generated files, the other by refusing an empty map.
std::map<std::string, std::vector<std::uint8_t>> golden_dir(const std::string& rel) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(golden_path(rel), ec)) {
    out[e.path().filename().string()] = testing::read_golden(rel + "/" + e.path().filename().string());
  }
  return out;
}

void write_golden_dir(const std::string& rel, const std::map<std::string, std::vector<std::uint8_t>>& files) {
  const stdfs::path dir = golden_path(rel);
  // The old directory goes first. A file the fixture no longer produces would otherwise stay
  // behind, and golden_dir would pick it up as a mismatch on the next comparing run.
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    // Binary mode keeps the bytes exact on platforms that translate line ends in text files.
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

TEST(LogFixtures, RegeneratedLogsMatchTheCommittedFiles) {
  for (const auto& fixture : testing::log_fixtures()) {
    SCOPED_TRACE(fixture.name);
    auto fs = std::make_shared<FaultFileSystem>();
    fixture.build(fs, "/gen");
    const auto files = dir_files(*fs, "/gen");
    if (updating()) {
      write_golden_dir("wal/" + fixture.name, files);
      // An updating run compares nothing for this fixture, so it takes a second run without the
      // variable to check the written files.
      continue;
    }
    // Map equality covers names as well as contents: a missing file, an extra one or a single
    // changed byte fails.
    EXPECT_EQ(golden_dir("wal/" + fixture.name), files) << "rerun with QDB_UPDATE_GOLDEN=1 and review the diff";
  }
}

TEST(LogFixtures, RegeneratedSnapshotsMatchTheCommittedFiles) {
  for (const auto& fixture : testing::snapshot_fixtures()) {
    testing::expect_golden("snapshot/" + fixture.name, fixture.bytes);
  }
}

// Opening a committed fixture: the LSNs that survive, or the error.
struct Outcome {
  // Looked at only when error is empty. An empty list with an empty error means the log opens and
  // holds no frames, as in reset-published.
  std::vector<std::uint64_t> lsns;
  std::string error;  // the Corrupt message ("" when it opens)
};
// Two outcomes are needed because the mode decides what happens to damage with valid frames after
// it: sync refuses the log, while group and buffered cut it and open.
struct LogCase {
  std::string name;
  Outcome sync;
  Outcome relaxed;  // group and buffered
  std::vector<std::string> files_after = {};  // when it opens; empty: not checked
};

// This path is part of the expected error texts, so the cases below hold only for logs opened
// under /db.
const std::string kActive = "/db/wal.log";

std::vector<LogCase> log_cases() {
  using testing::iota_lsns;
  // The frames before the damage survive. For bad-checksum-last that is LSNs 1 and 2, so the next
  // append must get LSN 3.
  const Outcome two{iota_lsns(1, 2), ""};
  const Outcome three{iota_lsns(1, 3), ""};
  return {
      {"clean", {iota_lsns(1, 4), ""}, {iota_lsns(1, 4), ""}},
      {"torn-header", three, three},
      {"torn-payload", three, three},
      {"bad-length-last", two, two},
      {"bad-length-zero-tail", two, two},
      {"bad-length-then-valid",
       {{}, "active commit-log segment " + kActive + " is corrupt: transaction frame length checksum mismatch"},
       two},
      {"bad-checksum-last", two, two},
      {"bad-checksum-zero-tail", two, two},
      {"bad-checksum-then-valid",
       {{}, "active commit-log segment " + kActive + " is corrupt: transaction frame checksum mismatch"},
       two},
      {"non-monotonic-lsn", {{}, "active commit-log segment " + kActive + " is corrupt: non-monotonic LSN 2 after 2"},
       two},
      {"sealed-damage",
       {{}, "sealed commit-log segment /db/wal-00000000000000000000.seg is corrupt: torn transaction frame payload"},
       {{}, "sealed commit-log segment /db/wal-00000000000000000000.seg is corrupt: torn transaction frame payload"}},
      {"sealed-id-gap", {{}, "sealed commit-log segment sequence has id 2, expected 1"},
       {{}, "sealed commit-log segment sequence has id 2, expected 1"}},
      {"floor-above-first",
       {iota_lsns(3, 5), ""},
       {iota_lsns(3, 5), ""},
       {"wal-00000000000000000002.seg", "wal-00000000000000000003.seg", "wal.floor", "wal.log"}},
      {"reset-intent", three, three, {"wal-00000000000000000000.seg", "wal.log"}},
      {"reset-published", {{}, ""}, {{}, ""}, {"wal.log"}},
      {"reset-both-markers",
       {{}, "ambiguous commit-log reset markers: both wal.reset.tmp and wal.reset exist"},
       {{}, "ambiguous commit-log reset markers: both wal.reset.tmp and wal.reset exist"}},
      {"reset-bad-marker", {{}, "invalid commit-log reset marker: /db/wal.reset"},
       {{}, "invalid commit-log reset marker: /db/wal.reset"}},
  };
}

TEST(LogFixtures, CommittedLogsOpenAsTheirDamageAllows) {
  const auto cases = log_cases();
  std::set<std::string> covered;
  for (const LogCase& c : cases) {
    covered.insert(c.name);
    const auto golden = golden_dir("wal/" + c.name);
    ASSERT_FALSE(golden.empty()) << c.name << " is not committed";
    for (Durability d : {Durability::Sync, Durability::Group, Durability::Buffered}) {
      SCOPED_TRACE(c.name + " under " + durability_name(d));
      // Sync has its own expectation; Group and Buffered share the relaxed one.
      const Outcome& want = d == Durability::Sync ? c.sync : c.relaxed;
      auto fs = std::make_shared<FaultFileSystem>();
      ASSERT_TRUE(fs->create_dir("/db"));
      // Each mode starts from a fresh copy, since an open that succeeds may cut or remove files
      // and the next mode must meet the original damage.
      for (const auto& [name, bytes] : golden) testing::put_file(*fs, "/db/" + name, bytes);
      auto log = CommitLog::recover(fs, "/db", d);
      if (!want.error.empty()) {
        ASSERT_FALSE(log);
        EXPECT_EQ(log.error().to_string(), EngineError::corrupt(want.error).to_string());
        // A refused open leaves the damage where it was, for someone to look at.
        EXPECT_EQ(dir_files(*fs, "/db"), golden);
        continue;
      }
      ASSERT_TRUE(log) << log.error().to_string();
      std::vector<std::uint64_t> lsns;
      ASSERT_TRUE((*log)->replay(0, [&](const DecodedFrame& f) -> Result<> {
        EXPECT_EQ(f.records.size(), 2u);
        EXPECT_EQ(f.records[1].mutation, testing::small_frame(f.lsn)[1]);
        lsns.push_back(f.lsn);
        return {};
      }));
      EXPECT_EQ(lsns, want.lsns);
      // What a sync open refuses as damage before the tail, the others cut
      // and report.
      const bool damaged_before_tail = c.sync.error.starts_with("active commit-log segment");
      // False covers both an open that cut nothing and a cut with no valid frame behind it. With
      // bad-checksum-then-valid, Group and Buffered must report true. A sync open that gets this
      // far has an empty expected error, so it must report false.
      EXPECT_EQ((*log)->recovered_cut() && (*log)->recovered_cut()->valid_frames_followed, damaged_before_tail);
      if (!c.files_after.empty()) {
        EXPECT_EQ(testing::sorted_names(*fs, "/db"), c.files_after);
      }
      // What the open left is a log that opens again to the same frames and
      // takes new ones.
      const std::uint64_t next = lsns.empty() ? 1 : lsns.back() + 1;
      EXPECT_EQ((*log)->next_lsn(), next);
      ASSERT_TRUE((*log)->append(testing::small_frame(next)));
      // This resets the owning pointer, which closes the log before the directory is opened again.
      // It is not CommitLog::reset, which takes an LSN and discards frames.
      log->reset();
      auto again = testing::open_log(fs, "/db", d);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->next_lsn(), next + 1);
      // The first open must have finished its repair: the second finds no damage left to cut, even
      // with a new frame appended after the cut.
      EXPECT_FALSE(again->recovered_cut());
    }
  }
  // The loop above catches a case without committed files; this catches a fixture nobody wrote a
  // case for.
  for (const auto& f : testing::log_fixtures()) EXPECT_TRUE(covered.contains(f.name)) << f.name << " has no case";
}

// Each file goes through both readers, the one that parses a whole buffer and the one that streams
// mutations to a callback, and they must agree on result and error text.
TEST(LogFixtures, CommittedSnapshotsReadAsTheirVersionsSay) {
  struct Case {
    std::string name;
    std::uint32_t version = 0;
    std::uint64_t watermark = 0;
    std::size_t mutations = 0;
    // When set, both reads must fail with it and the three numbers above are ignored.
    std::string error = "";
  };
  // The last two rows pin a difference between versions: a changed watermark fails the checksum in
  // version 3, but version 2 reads it back as 43 instead of 42.
  const Case cases[] = {
      {"empty.qdb", 3, 7, 0},
      {"v2.qdb", 2, 42, 5},
      {"v3.qdb", 3, 42, 5},
      {"v4.qdb", 4, 42, 6},
      {"v5.qdb", 5, 42, 6},
      {"v6.qdb", 6, 42, 6},
      {"v7-large-form.qdb", 7, 42, 5},
      {"v8.qdb", 8, 42, 6},
      {"v8-large-form.qdb", 8, 42, 6},
      {"truncated.qdb", 0, 0, 0, "snapshot truncated"},
      {"trailing.qdb", 0, 0, 0, "snapshot has trailing bytes"},
      {"v3-watermark-changed.qdb", 0, 0, 0, "snapshot checksum mismatch"},
      {"v2-watermark-changed.qdb", 2, 43, 5},
  };
  auto fs = std::make_shared<FaultFileSystem>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = testing::read_golden("snapshot/" + c.name);
    ASSERT_FALSE(bytes.empty());
    testing::put_file(*fs, "/" + c.name, bytes);
    auto whole = parse_snapshot_bytes(bytes);
    // Counted afresh for each file, and compared only when the read succeeds. How many mutations
    // the callback saw before an error is left open.
    std::size_t streamed = 0;
    auto stream = read_snapshot(*fs, "/" + c.name, [&](Mutation) -> Result<> {
      ++streamed;
      return {};
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(whole);
      ASSERT_FALSE(stream);
      EXPECT_EQ(whole.error().to_string(), EngineError::corrupt(c.error).to_string());
      EXPECT_EQ(stream.error().to_string(), EngineError::corrupt(c.error).to_string());
      continue;
    }
    ASSERT_TRUE(whole) << whole.error().to_string();
    ASSERT_TRUE(stream) << stream.error().to_string();
    EXPECT_EQ(whole->version, c.version);
    EXPECT_EQ(whole->watermark, c.watermark);
    EXPECT_EQ(whole->mutations.size(), c.mutations);
    EXPECT_EQ(stream->version, c.version);
    EXPECT_EQ(stream->watermark, c.watermark);
    EXPECT_EQ(streamed, c.mutations);
  }
}

}  // namespace
}  // namespace qdb
