/*
 * Tests the small storage.meta record that names a database directory's engine, format and minimum
 * release. Parsing is checked against golden files and altered copies of them, then reading and
 * writing on a real directory, where a new record goes through storage.meta.tmp and a rename. The
 * fault-injecting file system then stops a write after each number of operations or fails a single
 * step, and a reader must still find a whole record. The remaining tests run readers and writers
 * side by side and check whether a path lies inside a directory.
 */
#include "storage/storage_meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "storage/fault_fs.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using B = std::vector<std::uint8_t>;
using testing::read_golden;
using testing::TempDir;

// Gives success a text of its own, so one string column in a table can hold both outcomes.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

B fixture(const std::string& name) { return read_golden("storage_meta/" + name); }

// Recomputes the trailing checksum, so a test can change other bytes.
B resealed(B b) {
  // Each byte is mixed in with an xor and then a multiply, as in 64-bit FNV-1a, with unsigned
  // overflow wrapping. The last eight bytes are left out because they hold the result.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i + 8 < b.size(); ++i) {
    h ^= b[i];
    h *= 0x100000001b3ULL;
  }
  // Stores the lowest byte first. The buffer must hold at least eight bytes.
  for (int i = 0; i < 8; ++i) b[b.size() - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
  return b;
}

// Writes directly, not through the file system under test, and truncates first so that nothing of
// a longer earlier file remains.
void put_file(const std::string& path, const B& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
B slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(StorageMetaTest, ParsesFixtures) {
  const std::string newer = ": this directory was written by a newer Quarvel DB release than 2.1.5";
  B v1_reserved = fixture("v1-hybrid.bin");
  // A non-zero reserved byte is refused in version 1, whereas version 2 accepts them, as the next
  // copy shows.
  v1_reserved[14] = 1;
  B v2_reserved = fixture("v2-paged.bin");
  // Bytes 28 to 39 sit just before the checksum, which takes up bytes 40 to 47 of the 48-byte
  // record.
  for (std::size_t i = 28; i < 40; ++i) v2_reserved[i] = 0xEE;
  B v2_format = fixture("v2-paged.bin");
  v2_format[13] = 3;
  B v1_engine = fixture("v1-hybrid.bin");
  v1_engine[12] = 3;
  B short_magic = fixture("v2-paged.bin");
  // At 11 bytes the record is reported as having bad magic, while one of 47 bytes gets as far as
  // the length check.
  short_magic.resize(11);
  B wrong_magic = fixture("v2-paged.bin");
  // This copy is not resealed, yet the error names the magic, so the magic is judged before the
  // checksum.
  wrong_magic[6] = 'B';
  struct Case {
    std::string name;
    B bytes;
    std::string error;
  };
  // Copies wrapped in resealed carry a valid checksum, so parsing reaches the check of the changed
  // field. Without that they would all stop at a checksum mismatch, like the last case.
  const Case cases[] = {
      {"v1", fixture("v1-hybrid.bin"), "<ok>"},
      {"v2", fixture("v2-paged.bin"), "<ok>"},
      {"v2 minimum 2.1.6", fixture("v2-minimum-2.1.6.bin"), "<ok>"},
      {"47 bytes", fixture("v2-47-bytes.bin"), "storage metadata has length 47, expected 48"},
      {"version 0", fixture("version-0.bin"), "unsupported storage metadata version 0" + newer},
      {"version 3", fixture("version-3.bin"), "unsupported storage metadata version 3" + newer},
      {"checksum", fixture("v2-bad-checksum.bin"), "storage metadata checksum mismatch"},
      {"11 bytes", short_magic, "invalid storage metadata magic"},
      {"magic", wrong_magic, "invalid storage metadata magic"},
      {"v1 reserved", resealed(v1_reserved), "storage metadata reserved bytes are non-zero"},
      {"v2 reserved", resealed(v2_reserved), "<ok>"},
      {"v2 format", resealed(v2_format), "storage metadata names unknown format 3"},
      {"engine", resealed(v1_engine), "storage metadata contains unknown engine code 3"},
      // A changed engine byte is caught by the checksum first.
      {"engine unsealed", v1_engine, "storage metadata checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto m = StorageMeta::parse(c.bytes);
    EXPECT_EQ(error_of(m), c.error) << c.name;
    // Each refusal must also be classed as corruption, whatever its text.
    if (!m) {
      EXPECT_EQ(m.error().kind(), EngineError::Kind::Corrupt) << c.name;
    }
  }

  const auto v1 = *StorageMeta::parse(fixture("v1-hybrid.bin"));
  // A version 1 record has no release fields, so both stay empty and the release check lets it
  // through.
  EXPECT_EQ(v1, (StorageMeta{StorageEngine::Hybrid, StorageFormat::V1x, std::nullopt, std::nullopt}));
  EXPECT_TRUE(check_format_release(v1));
  const auto v2 = *StorageMeta::parse(fixture("v2-paged.bin"));
  // 2.1.5 is the running release and 2.0.0 the minimum needed to open the directory.
  EXPECT_EQ(v2, (StorageMeta{StorageEngine::Paged, StorageFormat::Nimbrel, ReleaseVersion{2, 1, 5},
                             ReleaseVersion{2, 0, 0}}));
  EXPECT_TRUE(check_format_release(v2));
}

TEST(StorageMetaTest, ReleaseCheck) {
  // The expected messages and the golden bytes contain this version too, so a change of release
  // has to update them together.
  EXPECT_EQ(engine_release_version(), (ReleaseVersion{2, 1, 5}));
  const auto newer = *StorageMeta::parse(fixture("v2-minimum-2.1.6.bin"));
  // A record that needs a later release still parses. It is this separate check that refuses it,
  // as a query error and not as corruption.
  auto r = check_format_release(newer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(r.error().text(),
            "this database is in the nimbrel storage format and needs Quarvel DB 2.1.6 or later (this server is "
            "2.1.5); upgrade, or restore a dump taken with that release");
  StorageMeta same = newer;
  // The boundary case: a minimum equal to the running release is accepted.
  same.minimum_release = ReleaseVersion{2, 1, 5};
  EXPECT_TRUE(check_format_release(same));
  // Compared by major, then minor, then patch number, so 2.1.9 comes before 2.2.0 despite its
  // larger last part.
  EXPECT_LT((ReleaseVersion{2, 1, 9}), (ReleaseVersion{2, 2, 0}));
  EXPECT_LT((ReleaseVersion{1, 9, 9}), (ReleaseVersion{2, 0, 0}));
}

TEST(StorageMetaTest, WritesAtomicallyAndOnlyWhenChanged) {
  TempDir tmp;
  auto fs = posix_file_system();
  const std::string dir = tmp / "a/b/db";
  const std::string meta = dir + "/storage.meta";
  // A directory that does not exist yet gives an empty result, not an error.
  EXPECT_EQ(*StorageMeta::read(*fs, dir), std::nullopt);

  // Created with its parents, private to the owner.
  EXPECT_TRUE(*StorageMeta::write(*fs, dir, StorageEngine::Paged, ReleaseVersion{2, 0, 0}));
  // Compared byte for byte, which also fixes the layout, the recorded release and the checksum.
  EXPECT_EQ(slurp(meta), fixture("v2-paged.bin"));
  struct stat st;
  ASSERT_EQ(::stat(meta.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/storage.meta.tmp"));

  // The same bytes again: nothing is written.
  ::stat(meta.c_str(), &st);
  // Replacing the file by a rename would give it another inode, so an unchanged inode and
  // modification time show that the write was skipped.
  const auto ino = st.st_ino;
  const auto mtime = st.st_mtim;
  EXPECT_FALSE(*StorageMeta::write(*fs, dir, StorageEngine::Paged, ReleaseVersion{2, 0, 0}));
  ::stat(meta.c_str(), &st);
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
  EXPECT_EQ(*StorageMeta::load_checked(*fs, dir), StorageEngine::Paged);

  // The minimum never decreases.
  EXPECT_TRUE(*StorageMeta::write(*fs, dir, StorageEngine::Paged, ReleaseVersion{2, 1, 0}));
  // Asking for 2.0.0 when 2.1.0 is recorded keeps 2.1.0. The bytes stay the same, so write returns
  // false.
  EXPECT_TRUE(!*StorageMeta::write(*fs, dir, StorageEngine::Paged, ReleaseVersion{2, 0, 0}));
  EXPECT_EQ((*StorageMeta::read(*fs, dir))->minimum_release, (ReleaseVersion{2, 1, 0}));
  // Nor falls below 2.0.0.
  TempDir other;
  EXPECT_TRUE(*StorageMeta::write(*fs, other.path(), StorageEngine::Paged, ReleaseVersion{1, 0, 0}));
  EXPECT_EQ((*StorageMeta::read(*fs, other.path()))->minimum_release, (ReleaseVersion{2, 0, 0}));

  // RESIDENT over a version 2 file: a 24-byte version 1 file.
  EXPECT_TRUE(*StorageMeta::write(*fs, dir, StorageEngine::Resident, ReleaseVersion{2, 0, 0}));
  // Version 1 has no room for a minimum release, so the recorded 2.1.0 goes away with the change
  // of engine.
  const B v1 = slurp(meta);
  EXPECT_EQ(v1.size(), 24u);
  EXPECT_EQ(*StorageMeta::parse(v1), (StorageMeta{StorageEngine::Resident, StorageFormat::V1x, {}, {}}));
  EXPECT_TRUE(*StorageMeta::write(*fs, dir, StorageEngine::Hybrid, ReleaseVersion{2, 0, 0}));
  EXPECT_EQ(slurp(meta), fixture("v1-hybrid.bin"));
}

TEST(StorageMetaTest, RefusesDamagedFilesAndOddEntries) {
  TempDir tmp;
  auto fs = posix_file_system();
  const std::string dir = tmp.path();
  const std::string meta = tmp / "storage.meta";

  // A damaged file is refused by reading and by writing, and left alone.
  put_file(meta, fixture("v2-bad-checksum.bin"));
  EXPECT_EQ(error_of(StorageMeta::read(*fs, dir)), "storage metadata checksum mismatch");
  EXPECT_EQ(error_of(StorageMeta::write(*fs, dir, StorageEngine::Paged, ReleaseVersion{2, 0, 0})),
            "storage metadata checksum mismatch");
  // The refused write must not replace the damaged record with a good one, even though it had a
  // complete new record to store.
  EXPECT_EQ(slurp(meta), fixture("v2-bad-checksum.bin"));

  for (const char* name : {"v2-47-bytes.bin", "version-0.bin", "version-3.bin"}) {
    put_file(meta, fixture(name));
    EXPECT_FALSE(StorageMeta::load_checked(*fs, dir)) << name;
  }

  // A huge file is judged by its size, without reading it whole.
  put_file(meta, fixture("v2-paged.bin"));
  // Extends a valid 48-byte record to 1 << 20 = 1048576 bytes. Its start is still intact, so the
  // length is what gets it refused.
  std::filesystem::resize_file(meta, 1 << 20);
  EXPECT_EQ(error_of(StorageMeta::read(*fs, dir)), "storage metadata has length 1048576, expected 48");

  // A leftover temporary is discarded, never promoted.
  put_file(meta, fixture("v1-hybrid.bin"));
  put_file(tmp / "storage.meta.tmp", fixture("v2-paged.bin"));
  // Loading removes the leftover and answers from storage.meta, so the engine is Hybrid although
  // the temporary holds a valid Paged record.
  EXPECT_EQ(*StorageMeta::load_checked(*fs, dir), StorageEngine::Hybrid);
  EXPECT_FALSE(std::filesystem::exists(tmp / "storage.meta.tmp"));
  EXPECT_EQ(slurp(meta), fixture("v1-hybrid.bin"));

  // A temporary that is a directory stops both reading and writing.
  std::filesystem::create_directory(tmp / "storage.meta.tmp");
  const std::string tmp_error = "storage metadata temporary is not a regular file: " + (tmp / "storage.meta.tmp");
  EXPECT_EQ(error_of(StorageMeta::read(*fs, dir)), tmp_error);
  EXPECT_EQ(error_of(StorageMeta::write(*fs, dir, StorageEngine::Paged, ReleaseVersion{2, 0, 0})), tmp_error);
  // Removed so that this error does not hide the one expected from the symbolic link below.
  std::filesystem::remove(tmp / "storage.meta.tmp");

  // storage.meta as a symbolic link to a valid file.
  put_file(tmp / "elsewhere", fixture("v1-hybrid.bin"));
  std::filesystem::remove(meta);
  // The target is a valid record, so only the link itself can be the reason for the refusal.
  std::filesystem::create_symlink(tmp / "elsewhere", meta);
  EXPECT_EQ(error_of(StorageMeta::read(*fs, dir)), "storage metadata is not a regular file: " + meta);

  // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
  // would end after "a".
  EXPECT_EQ(error_of(StorageMeta::read(*fs, std::string("a\0b", 3))), "file name contained an unexpected NUL byte");
}

// Every prefix of a write's operations, then a crash: the directory holds the
// old record or the new one, never anything else, and opens clean.
TEST(StorageMetaTest, CrashAtEveryStep) {
  const ReleaseVersion v200{2, 0, 0};
  // Each round starts on a fresh file system and allows one more operation than the last, from 0
  // up to the first count that lets the write finish.
  for (std::uint64_t ops = 0;; ++ops) {
    FaultFileSystem fs;
    ASSERT_TRUE(fs.create_dirs("/data"));
    // The old record is written before the countdown is armed, so only operations of the second
    // write are cut off.
    ASSERT_TRUE(StorageMeta::write(fs, "/data/db", StorageEngine::Hybrid, v200));
    const std::uint64_t before = fs.total_ops();
    fs.die_after(ops);
    auto w = StorageMeta::write(fs, "/data/db", StorageEngine::Paged, ReleaseVersion{2, 1, 0});
    const bool finished = w.has_value();
    // A dead file system refuses reads as well. The crash makes it usable again and leaves just
    // what was durable.
    fs.crash();
    auto m = StorageMeta::read(fs, "/data/db");
    ASSERT_TRUE(m) << "after " << ops << " operations: " << m.error().text();
    ASSERT_TRUE(m->has_value()) << ops;
    // Once write has reported success the new record must survive a crash, so the old one is no
    // longer acceptable here. Larger counts would add nothing, and the loop ends.
    if (finished) {
      EXPECT_EQ((*m)->engine, StorageEngine::Paged) << ops;
      EXPECT_EQ((*m)->minimum_release, (ReleaseVersion{2, 1, 0}));
      break;
    }
    EXPECT_TRUE((*m)->engine == StorageEngine::Hybrid || (*m)->engine == StorageEngine::Paged) << ops;
    // Stops the loop if the write can never finish, which would otherwise run without end.
    ASSERT_LT(ops, 100u) << "the write never finished; it took " << fs.total_ops() - before;
  }
}

TEST(StorageMetaTest, FailedStepsLeaveTheOldFile) {
  for (FsOp op : {FsOp::Create, FsOp::Write, FsOp::Sync, FsOp::Rename, FsOp::SyncDir}) {
    FaultFileSystem fs;
    ASSERT_TRUE(StorageMeta::write(fs, "/db", StorageEngine::Resident, ReleaseVersion{2, 0, 0}));
    // Armed after the first write, so the fault hits the matching step of the second one.
    fs.add_fault(Fault::on(op).with_error(ENOSPC));
    auto w = StorageMeta::write(fs, "/db", StorageEngine::Paged, ReleaseVersion{2, 0, 0});
    ASSERT_FALSE(w) << fs_op_name(op);
    EXPECT_EQ(w.error().kind(), EngineError::Kind::Io) << fs_op_name(op);
    // The rename is the only step that changes what a reader sees.
    const auto expected = op == FsOp::SyncDir ? StorageEngine::Paged : StorageEngine::Resident;
    // There is no crash here, so when SyncDir fails the rename before it is already visible and
    // Paged is read. The other four steps fail before the record is replaced.
    EXPECT_EQ(*StorageMeta::load_checked(fs, "/db"), expected) << fs_op_name(op);
    // The next write finishes what failed.
    EXPECT_TRUE(StorageMeta::write(fs, "/db", StorageEngine::Paged, ReleaseVersion{2, 0, 0})) << fs_op_name(op);
  }
}

// Readers and writers on one directory at once: a reader's cleanup must never
// delete the temporary of a write in progress.
TEST(StorageMetaTest, ConcurrentReadersAndWriters) {
  TempDir tmp;
  auto fs = posix_file_system();
  // The threads only count failures, and the single check is made after they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The counter t is captured by value because the loop goes on changing it. The rest is
    // captured by reference and must outlive the threads, hence the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if (t % 2 == 0) {
          // Threads 0 and 2 write and 1 and 3 read. Alternating engines makes each thread's
          // successive records differ, so the writers do not simply skip unchanged bytes.
          const auto engine = (i % 2 == 0) ? StorageEngine::Paged : StorageEngine::Hybrid;
          if (!StorageMeta::write(*fs, tmp.path(), engine, ReleaseVersion{2, 0, 0})) ++failures;
        } else if (!StorageMeta::read(*fs, tmp.path())) {
          // Only an error counts. A read that comes before the first write finds no record, which
          // is a success with an empty value.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(StorageMetaTest, PathContainment) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "x/a");
  // "ab" begins with the name of its sibling "a", so comparing paths as plain text would wrongly
  // place it inside.
  std::filesystem::create_directories(tmp / "x/ab");
  std::filesystem::create_directory_symlink(tmp / "x/a", tmp / "link");
  // The candidates are built on the canonical path, since the temporary directory may itself be
  // reached through a symbolic link.
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  struct Case {
    std::string candidate;
    std::string dir;
    bool inside;
  };
  // The directory is resolved, so "link" stands for "x/a". In the candidate, doubled slashes and
  // "." are ignored and ".." is applied: three steps up from "x/a" end above the base. A relative
  // candidate is never inside, even when its text matches.
  const Case cases[] = {
      {base + "/x/a", tmp / "x/a", true},
      {base + "/x/a/deeper/file", tmp / "x/a", true},
      {base + "/x/a//deeper/./file", tmp / "x/a", true},
      {base + "/x/ab", tmp / "x/a", false},
      {base + "/x", tmp / "x/a", false},
      {base + "/x/a/file", tmp / "link", true},
      {base + "/x/a/../../../etc", tmp / "x/a", false},
      {"x/a", tmp / "x/a", false},
  };
  for (const auto& c : cases) {
    auto r = path_is_within_canonical(c.candidate, c.dir);
    ASSERT_TRUE(r) << c.candidate;
    EXPECT_EQ(*r, c.inside) << c.candidate << " in " << c.dir;
  }
  // The directory has to exist to be resolved; otherwise the result is an error, not a plain
  // "outside".
  auto missing = path_is_within_canonical(base, tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

}  // namespace
}  // namespace qdb
