/*
 * Builds log images byte by byte, stores them in an in-memory FaultFileSystem and opens them with
 * LegacyWal, which validates the frames and may repair the file before replay hands out the
 * mutations. The tests separate two outcomes: an incomplete tail is cut off and the log opens,
 * while damage is refused and the bytes stay untouched. Faults can be injected into the file
 * system to see how repairs report errors.
 */
#include "storage/legacy_wal.h"

#include <gtest/gtest.h>

#include <vector>

#include "storage/fault_fs.h"
#include "storage/log_format.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using M = Mutation;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPath = "/db/wal.log";

// The node id doubles as a marker: replayed() collects these ids, so a test can tell which
// mutations came back and in what order.
Mutation create(std::uint64_t id) { return M::CreateNode{NodeId{id}}; }

Bytes frame(std::uint64_t lsn, std::vector<Mutation> ms) { return encode_legacy_frame(lsn, ms); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class LegacyWalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs.create_dirs("/db")); }

  // CreateExclusive refuses an existing file, so an earlier image is removed first; this lets
  // loops call it repeatedly. A failed ASSERT here leaves only this helper, not the calling test.
  void write(const Bytes& bytes) {
    if (fs.entry_kind(kPath).value() != EntryKind::Missing) {
      ASSERT_TRUE(fs.remove(kPath));
    }
    auto f = fs.open(kPath, OpenMode::CreateExclusive);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_at(0, bytes));
    ASSERT_TRUE((*f)->sync());
  }
  Bytes contents() { return fs.read_file(kPath).value(); }

  // Works only for logs made with create(): std::get throws on any other kind of mutation.
  std::vector<std::uint64_t> replayed(const LegacyWal& wal, std::uint64_t watermark) {
    std::vector<std::uint64_t> nodes;
    auto r = wal.replay(watermark, [&](const Mutation& m) -> Result<> {
      nodes.push_back(std::get<M::CreateNode>(m.op).node.value);
      return {};
    });
    EXPECT_TRUE(r) << r.error().to_string();
    return nodes;
  }

  // Googletest builds a new fixture for each test, so files and pending faults do not carry over
  // between tests.
  FaultFileSystem fs;
};

// The second pass writes seven bytes, too few for a header, and must end in the same state as no
// file at all.
TEST_F(LegacyWalTest, MissingOrShortFileBecomesABareHeader) {
  for (const bool missing : {true, false}) {
    if (!missing) write(Bytes{'Q', 'D', 'B', 'W', 'A', 'L', 0});
    auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
    ASSERT_TRUE(wal) << wal.error().to_string();
    EXPECT_EQ(wal->next_lsn(), 1u);
    EXPECT_EQ(wal->end(), kLegacyWalHeaderSize);
    EXPECT_EQ(contents(), legacy_wal_header());
    // Clears the file so that each pass sets up its own starting state.
    ASSERT_TRUE(fs.remove(kPath));
  }
}

// LSNs may have gaps, and the next one is the last plus one: 9 gives 10. The watermark is
// exclusive, so replaying from 5 skips frame 5 itself and yields only node 4 from frame 9.
TEST_F(LegacyWalTest, ReplaysFramesAboveTheWatermark) {
  write(concat({legacy_wal_header(), frame(3, {create(1), create(2)}), frame(5, {create(3)}), frame(9, {create(4)})}));
  auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
  ASSERT_TRUE(wal) << wal.error().to_string();
  EXPECT_EQ(wal->next_lsn(), 10u);
  EXPECT_EQ(replayed(*wal, 0), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(replayed(*wal, 5), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(replayed(*wal, 9), (std::vector<std::uint64_t>{}));
}

TEST_F(LegacyWalTest, FramesOfEverySizeReadBackAcrossReadWindows) {
  // Frames from a few bytes to several read windows long, so headers and
  // payloads straddle window edges.
  Bytes bytes = legacy_wal_header();
  std::vector<std::size_t> lengths;
  for (std::uint64_t lsn = 1; lsn <= 300; ++lsn) {
    // Sizes are scattered but repeatable: LSN 1 gives 7919 % 300 = 119 bytes, and every tenth
    // frame is drawn from a wider range, LSN 10 giving 79190 % 30000 = 19190.
    const std::size_t len = (lsn * 7919) % (lsn % 10 == 0 ? 30000 : 300);
    lengths.push_back(len);
    const Bytes f = frame(lsn, {M::SetNodeProp{NodeId{lsn}, PropKeyId{1}, Value::string(std::string(len, 'x'))}});
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  write(bytes);
  auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
  ASSERT_TRUE(wal) << wal.error().to_string();
  EXPECT_EQ(wal->next_lsn(), 301u);
  // An end equal to the full image shows that no intact frame was mistaken for a torn tail.
  EXPECT_EQ(wal->end(), bytes.size());
  std::vector<std::size_t> seen;
  ASSERT_TRUE(wal->replay(0, [&](const Mutation& m) -> Result<> {
    seen.push_back(std::get<M::SetNodeProp>(m.op).value.as_string().size());
    return {};
  }));
  EXPECT_EQ(seen, lengths);
}

// The unfinished frame 3 vanishes entirely, so its LSN is free again and next_lsn is 3. Reading
// the file back shows that opening shortened it on disk, not just in memory.
TEST_F(LegacyWalTest, TornTailsAreCut) {
  const Bytes good = concat({legacy_wal_header(), frame(1, {create(1)}), frame(2, {create(2)})});
  const Bytes last = frame(3, {create(7), create(8), create(9)});
  // Cut inside the frame header, and inside the payload.
  for (const std::size_t keep : {std::size_t{9}, last.size() - 2}) {
    write(concat({good, Bytes(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(keep))}));
    auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
    ASSERT_TRUE(wal) << keep << ": " << wal.error().to_string();
    EXPECT_EQ(wal->next_lsn(), 3u) << keep;
    EXPECT_EQ(wal->end(), good.size()) << keep;
    EXPECT_EQ(contents(), good) << keep;
    EXPECT_EQ(replayed(*wal, 0), (std::vector<std::uint64_t>{1, 2}));
  }
}

// An enlarged length runs past the end of the file just as a torn write does, but here the whole
// payload is present. Cutting it would lose a complete frame, so opening must fail and leave the
// bytes alone.
TEST_F(LegacyWalTest, AnEnlargedLengthOverACompletePayloadFailsAndKeepsTheFile) {
  const Bytes first = frame(1, {create(1)});
  Bytes last = frame(2, {create(2), create(3)});
  last[0] = static_cast<std::uint8_t>(last[0] + 5);  // the length now runs past the end
  const Bytes bytes = concat({legacy_wal_header(), first, last});
  write(bytes);
  auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().to_string(),
            fmt::format("corrupt data: WAL frame at byte {} has a corrupt payload length", 12 + first.size()));
  EXPECT_EQ(contents(), bytes);
}

TEST_F(LegacyWalTest, DamagedFramesAreRefused) {
  const Bytes h = legacy_wal_header();
  const Bytes f1 = frame(3, {create(1)});
  Bytes bad_sum = f1;
  // Byte 5 lies in the stored checksum, which follows the four length bytes, so the payload itself
  // is intact and only the comparison can fail.
  bad_sum[5] ^= 1;
  Bytes bad_magic = h;
  bad_magic[0] = 'X';
  Bytes version3 = h;
  version3[8] = 3;
  // A payload that counts zero mutations, one that counts more than it has
  // bytes, and one with a byte left over; each framed with its own checksum.
  auto raw_frame = [](std::uint64_t lsn, Bytes payload) {
    // A real frame supplies the header; its length and checksum are then overwritten, low byte
    // first, to match the given payload. With those two correct, the refusal has to come from the
    // check on the payload's content.
    Bytes out = frame(lsn, {create(1)});
    out.resize(kLegacyFrameHeaderSize);
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    const std::uint64_t sum = fnv1a64(payload);
    for (int i = 0; i < 8; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  // Takes the payload of a valid frame and adds one zero byte, which raw_frame includes in the
  // length and checksum.
  Bytes trailing = frame(1, {create(1)});
  trailing.erase(trailing.begin(), trailing.begin() + kLegacyFrameHeaderSize);
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // An LSN must be strictly greater than the one before, so a repeated 3 is refused. In the count
  // row the payload 5, 4, 1 claims five mutations with only two bytes left to hold them.
  const Case cases[] = {
      {"magic", concat({bad_magic, f1}), "corrupt data: not a QDB WAL (bad magic)"},
      {"version", concat({version3, f1}), "corrupt data: unsupported WAL version 3"},
      {"checksum", concat({h, bad_sum}), "corrupt data: WAL frame at byte 12 has a checksum mismatch"},
      {"lsn", concat({h, f1, frame(3, {create(2)})}),
       fmt::format("corrupt data: WAL frame at byte {} has non-monotonic LSN 3 after 3", 12 + f1.size())},
      {"empty", concat({h, raw_frame(1, Bytes{0})}), "corrupt data: WAL frame at byte 12 contains no mutations"},
      {"count", concat({h, raw_frame(1, Bytes{5, 4, 1})}),
       "corrupt data: WAL frame at byte 12 has an impossible mutation count 5"},
      {"trailing", concat({h, raw_frame(1, trailing)}),
       "corrupt data: WAL frame at byte 12 has trailing payload bytes"},
  };
  for (const Case& c : cases) {
    write(c.bytes);
    auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
    ASSERT_FALSE(wal) << c.name;
    EXPECT_EQ(wal.error().to_string(), c.error) << c.name;
    EXPECT_EQ(contents(), c.bytes) << c.name << ": a refused log is left as it was";
  }
}

// The frame carries the largest 64-bit value, so the next LSN would wrap round to 0 and break the
// rising order.
TEST_F(LegacyWalTest, ExhaustedLsnIsRefused) {
  write(concat({legacy_wal_header(), frame(~std::uint64_t{0}, {create(1)})}));
  auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().to_string(), "corrupt data: WAL LSN exhausted");
}

// The callback's error comes back unchanged and ends the replay inside the first frame: the call
// for node 1 has already succeeded, node 2 is refused and node 3 is never offered.
TEST_F(LegacyWalTest, ApplyErrorStopsTheReplay) {
  write(concat({legacy_wal_header(), frame(1, {create(1), create(2)}), frame(2, {create(3)})}));
  auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
  ASSERT_TRUE(wal);
  int calls = 0;
  auto r = wal->replay(0, [&](const Mutation&) -> Result<> {
    if (++calls == 2) return Unexpected(EngineError::query("refused"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(calls, 2);
}

TEST_F(LegacyWalTest, FailedRepairSyncIsReported) {
  const Bytes good = concat({legacy_wal_header(), frame(1, {create(1)})});
  write(concat({good, Bytes{1, 2, 3}}));
  // The fault is added after write(), which syncs the image itself and would otherwise trip over
  // it. The three stray bytes force a repair, so opening has something to sync.
  fs.add_fault(Fault::on(FsOp::Sync));
  auto wal = LegacyWal::open(fs, kPath, Durability::Sync);
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().kind(), EngineError::Kind::Io);
  // Needed before the next write(), whose own sync must succeed.
  fs.clear_faults();
  // Buffered durability never syncs its repairs.
  write(concat({good, Bytes{1, 2, 3}}));
  // Repeating makes every sync fail from here on, so a successful open shows that none was
  // attempted.
  fs.add_fault(Fault::on(FsOp::Sync).repeating());
  auto buffered = LegacyWal::open(fs, kPath, Durability::Buffered);
  ASSERT_TRUE(buffered) << buffered.error().to_string();
  EXPECT_EQ(buffered->next_lsn(), 2u);
}

}  // namespace
}  // namespace qdb
