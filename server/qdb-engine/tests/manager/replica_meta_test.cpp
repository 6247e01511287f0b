// replica.meta: every form a reader accepts or refuses, the round trip, the
// owner-only file, and a write that fails or is cut short by a crash at
// each step leaving either the old settings or the new, never a torn file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "manager/replica_meta.h"
#include "storage/fault_fs.h"
#include "temp_dir.h"
#include "util/hash.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

// The nested result keeps three outcomes apart: an error for a file that is refused, an empty
// optional for no file, and the settings otherwise.
Result<std::optional<ReplicaMeta>> read_text(std::string_view text) {
  FaultFileSystem fs;
  EXPECT_TRUE(fs.create_dir("/r"));
  auto f = fs.open("/r/replica.meta", OpenMode::CreateExclusive);
  EXPECT_TRUE(f);
  EXPECT_TRUE((*f)->append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return ReplicaMeta::read(fs, "/r");
}

TEST(ReplicaMeta, ReadsTheFormsItAcceptsAndRefusesTheOthers) {
  constexpr std::string_view kInvalid = "corrupt data: replica.meta is invalid";
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: read
    std::uint64_t epoch = 0;
    ReplicaMode mode = ReplicaMode::ReadOnly;
    std::uint64_t delay_ms = 0;
    bool paused = false;
  };
  // The epoch is hexadecimal, so ff reads as 255, and 17 digits overflow 64 bits and are refused.
  // Of a repeated key the first line wins: source stays a and mode stays Backup, whose spaces and
  // capital are ignored. A missing or bad source, epoch or mode refuses the file, while an
  // unreadable delay falls back to 0 and paused=TRUE reads as false.
  const Case cases[] = {
      {"source=a\r\nfollower=\r\nepoch=00000000000000ff\r\nmode=readonly\r\ndelay_ms=1500\r\npaused=true\r\n", "", 255,
       ReplicaMode::ReadOnly, 1500, true},
      {"mode=readonly\nepoch=FFFFFFFFFFFFFFFF\nsource=a\n", "", UINT64_MAX},
      {"source=a\nepoch=+1f\nmode= Backup \nsource=b\nmode=readonly\n", "", 0x1f, ReplicaMode::Backup},
      {"source=a\nepoch=1\nmode=readonly\ndelay_ms=soon\npaused=TRUE\n", "", 1},
      {"source=a\nepoch=1\nmode=readonly\ndelay_ms=-5\n", "", 1},
      {"source=a\nepoch=10000000000000000\nmode=readonly\n", kInvalid},
      {"source=a\nepoch=\nmode=readonly\n", kInvalid},
      {"source=a\nepoch=1\n", kInvalid},
      {"source=a\nepoch=1\nmode=mirror\n", kInvalid},
      {"source=\nepoch=1\nmode=readonly\n", kInvalid},
      {"epoch=1\nmode=readonly\n", kInvalid},
      {"sources=a\nepoch=1\nmode=readonly\n", kInvalid},
  };
  for (const Case& c : cases) {
    const auto read = read_text(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().to_string(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(read && *read) << c.text << (read ? "" : read.error().to_string());
    EXPECT_EQ((*read)->source, "a") << c.text;
    EXPECT_EQ((*read)->epoch, c.epoch) << c.text;
    EXPECT_EQ((*read)->mode, c.mode) << c.text;
    EXPECT_EQ((*read)->apply_delay, std::chrono::milliseconds(c.delay_ms)) << c.text;
    EXPECT_EQ((*read)->paused, c.paused) << c.text;
    EXPECT_FALSE((*read)->diverged) << c.text;
  }
  // A directory without the file is not an error; it reads as no settings.
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/empty"));
  const auto none = ReplicaMeta::read(fs, "/empty");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ReplicaMeta, WritesTheEightLinesAndReadsThemBack) {
  ReplicaMeta m;
  m.source = "bolt+s://db.example:7687/films";
  m.follower = "00ab00cd00ef0012";
  // 2.345678 s is rendered as delay_ms=2345: the part below a millisecond is cut off, not rounded,
  // so the value read back differs from m.
  m.apply_delay = 2s + 345678us;
  m.mode = ReplicaMode::Backup;
  m.epoch = 0xbeef;
  m.bootstrap_lsn = 42;
  m.paused = true;
  m.diverged = true;
  EXPECT_EQ(m.render(),
            "source=bolt+s://db.example:7687/films\nfollower=00ab00cd00ef0012\nepoch=000000000000beef\nmode=backup\n"
            "delay_ms=2345\nbootstrap_lsn=42\npaused=true\ndiverged=true\n");
  testing::TempDir tmp;
  const auto fs = posix_file_system();
  ASSERT_TRUE(m.write(*fs, tmp.path()));
  auto back = ReplicaMeta::read(*fs, tmp.path());
  ASSERT_TRUE(back && *back);
  ReplicaMeta want = m;
  want.apply_delay = 2345ms;  // whole milliseconds
  EXPECT_EQ(**back, want);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "replica.meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file must be gone once the write succeeds.
  EXPECT_FALSE(std::filesystem::exists(tmp / "replica.meta.tmp"));
}

// Each operation of the write fails in turn, then the machine loses what
// was not synced: the file reads back as the old settings or the new.
TEST(ReplicaMeta, AFailedOrInterruptedWriteLeavesTheOldOrTheNewSettings) {
  ReplicaMeta old_meta;
  old_meta.source = "films";
  old_meta.epoch = 1;
  ReplicaMeta new_meta = old_meta;
  new_meta.paused = true;
  new_meta.bootstrap_lsn = 99;
  // A failed SyncDir comes after the rename, so the write can report an error with the new file
  // already in place. That is why a failed write may leave either version.
  const FsOp ops[] = {FsOp::Remove, FsOp::Create, FsOp::Write, FsOp::Sync, FsOp::Rename, FsOp::SyncDir};
  for (const FsOp op : ops) {
    for (const bool torn : {false, true}) {
      FaultFileSystem fs;
      ASSERT_TRUE(fs.create_dir("/r"));
      // Syncing the root makes the entry for /r itself survive the crash; otherwise the old
      // settings could vanish with their directory.
      ASSERT_TRUE(fs.sync_dir("/"));
      ASSERT_TRUE(old_meta.write(fs, "/r"));
      // The fault is added only after the old settings are written, so it hits the second write
      // and not the setup.
      Fault f = Fault::on(op);
      if (torn) f.torn();
      fs.add_fault(f);
      const Result<> written = new_meta.write(fs, "/r");
      fs.crash();
      const auto back = ReplicaMeta::read(fs, "/r");
      ASSERT_TRUE(back && *back) << fs_op_name(op) << (back ? "" : back.error().to_string());
      // Success is a promise of durability: once write() reports it, a crash right after may not
      // bring the old settings back.
      if (written) {
        EXPECT_EQ(**back, new_meta) << fs_op_name(op);
      } else {
        EXPECT_TRUE(**back == old_meta || **back == new_meta) << fs_op_name(op);
      }
      // The next write goes through whatever the failure left.
      ASSERT_TRUE(new_meta.write(fs, "/r")) << fs_op_name(op);
      EXPECT_EQ(**ReplicaMeta::read(fs, "/r"), new_meta);
    }
  }
}

TEST(ReplicaMeta, ModeWordsAndFollowerIds) {
  // The no-break space and the tab around the word are trimmed and case is ignored, but a space
  // inside the word makes it unknown.
  EXPECT_EQ(parse_replica_mode("\u00a0READONLY\t"), ReplicaMode::ReadOnly);
  EXPECT_EQ(parse_replica_mode("backup"), ReplicaMode::Backup);
  EXPECT_EQ(parse_replica_mode(""), std::nullopt);
  EXPECT_EQ(parse_replica_mode("read only"), std::nullopt);
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = fresh_random_id();
    // 16 lowercase hex digits spell out 64 bits, with leading zeros kept.
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  // Draws within one clock tick differ too: the key moves on.
  EXPECT_EQ(ids.size(), 1000u);
}

// The published SipHash-2-4 vector (key 00..0f, message 00..0e) pins the
// rounds and the finalisation that SipHash-1-3 shares.
TEST(ReplicaMeta, SipHashMatchesItsReferenceVector) {
  std::uint8_t key[16], msg[15];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
  // The key is read as two little-endian words, so each loop starts at the highest byte: k0
  // becomes 0x0706050403020100 and k1 0x0f0e0d0c0b0a0908.
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | key[i];
  for (int i = 15; i >= 8; --i) k1 = (k1 << 8) | key[i];
  // The 15-byte message is one full 8-byte block plus 7 bytes, so the padded last block is covered
  // too. The extra parentheses keep the macro from splitting its arguments at the comma in <2, 4>.
  EXPECT_EQ((siphash<2, 4>(k0, k1, msg)), 0xa129ca6149be45e5ULL);
  EXPECT_NE(siphash13(k0, k1, msg), siphash13(k0 + 1, k1, msg));
}

}  // namespace
}  // namespace qdb
