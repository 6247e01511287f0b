/*
 * Exercises the lookup, chunked reading and deletion of backup dumps against the real file system,
 * inside a temporary directory. The fixture lays out a database folder with one ten-byte dump in
 * its backup directory, and a second folder outside the database. Tests add links, decoys or
 * larger files to that layout, then check both the returned values and the error texts.
 */
#include "db/backup_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

namespace stdfs = std::filesystem;

class BackupFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp / "db/backup");
    stdfs::create_directories(tmp / "elsewhere");
    put("db/backup/dump-1-2.qdb", "0123456789");
    put("elsewhere/secret.qdb", "secret");
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call looks at it. The parent directory must already exist, as a failed open goes
  // unreported here.
  void put(const std::string& rel, const std::string& bytes) { std::ofstream(tmp / rel) << bytes; }
  std::string dir() const { return tmp / "db"; }

  testing::TempDir tmp;
};

TEST_F(BackupFilesTest, ServesOnlyDumpFilesOfTheBackupDirectory) {
  // Each decoy misses one condition: a bare extension, the wrong case, another extension, the
  // wrong directory, or an entry that is not a regular file.
  put("db/backup/.qdb", "x");
  put("db/backup/upper.QDB", "x");
  put("db/backup/notes.txt", "x");
  put("db/inside.qdb", "x");
  stdfs::create_directory(tmp / "db/backup/folder.qdb");
  stdfs::create_symlink(tmp / "elsewhere/secret.qdb", tmp / "db/backup/link.qdb");
  stdfs::create_directory_symlink(tmp / "db/backup", tmp / "via");

  // Accepted spellings, with dot segments or through the linked directory, must all come back as
  // this one path.
  const std::string canonical = stdfs::canonical(tmp / "db/backup/dump-1-2.qdb");
  const std::string not_dump = "is not a dump file in this database's backup directory";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {tmp / "db/backup/dump-1-2.qdb", ""},
      {tmp / "db/backup/../backup/dump-1-2.qdb", ""},
      {tmp / "via/dump-1-2.qdb", ""},
      {tmp / "db/backup/link.qdb", not_dump},
      {tmp / "db/backup/.qdb", not_dump},
      {tmp / "db/backup/upper.QDB", not_dump},
      {tmp / "db/backup/notes.txt", not_dump},
      {tmp / "db/backup/folder.qdb", not_dump},
      {tmp / "db/inside.qdb", not_dump},
      {tmp / "db/backup/../../elsewhere/secret.qdb", not_dump},
      {tmp / "db/backup/missing.qdb", "no dump at `" + (tmp / "db/backup/missing.qdb") + "`"},
      {std::string("a\0b", 3), "no dump at `a\0b`"},
  };
  for (const Case& c : cases) {
    auto r = resolve_backup_dump(*posix_file_system(), dir(), c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(*r, canonical) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Query) << c.path;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.path << ": " << r.error().text();
    }
  }
}

TEST_F(BackupFilesTest, DatabaseWithoutDirectoryOrBackupDirectory) {
  auto volatile_db = resolve_backup_dump(*posix_file_system(), std::nullopt, "x.qdb");
  ASSERT_FALSE(volatile_db);
  EXPECT_EQ(volatile_db.error().text(), "qdb.dumpToBackup needs a durable database: this one has no storage directory");
  // This directory exists but has no backup subdirectory, which gives a different error from
  // having no storage directory at all.
  auto no_backup = resolve_backup_dump(*posix_file_system(), tmp / "elsewhere", "x.qdb");
  ASSERT_FALSE(no_backup);
  EXPECT_EQ(no_backup.error().text(),
            "Quarvel.ClientError.Statement.ArgumentError: no dump at `x.qdb`: the backup directory does not exist");
}

TEST_F(BackupFilesTest, ReadsChunksAndDeletes) {
  const std::string path = tmp / "db/backup/dump-1-2.qdb";
  struct Case {
    std::uint64_t offset, length;
    std::string bytes;
  };
  // Reads clip at the end of the file: 100 bytes from offset 8 give the last two. An offset at or
  // past the end succeeds with no bytes.
  const Case cases[] = {{0, 4, "0123"}, {8, 100, "89"}, {10, 5, ""}, {50, 5, ""}, {3, 0, ""}};
  for (const Case& c : cases) {
    auto r = read_dump_chunk(*posix_file_system(), dir(), path, c.offset, c.length);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->bytes.view(), c.bytes) << c.offset << "+" << c.length;
    EXPECT_EQ(r->total_size, 10u);
  }
  ASSERT_TRUE(delete_backup_dump(*posix_file_system(), dir(), path));
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_FALSE(read_dump_chunk(*posix_file_system(), dir(), path, 0, 1));
}

TEST_F(BackupFilesTest, ChunksAreCappedAt32MiB) {
  const std::string path = tmp / "db/backup/big.qdb";
  // The comma operator creates the empty file first, because resize_file needs an existing one.
  stdfs::resize_file((put("db/backup/big.qdb", ""), path), kMaxDumpChunk + 10);
  // Offset 1 plus the largest 64-bit length wraps to 0, so a plain sum cannot bound the read. The
  // file still has kMaxDumpChunk + 9 bytes from there, so the cap decides the size.
  auto r = read_dump_chunk(*posix_file_system(), dir(), path, 1, ~std::uint64_t{0});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->bytes.size(), kMaxDumpChunk);
  EXPECT_EQ(r->total_size, kMaxDumpChunk + 10);
}

TEST_F(BackupFilesTest, DeletingALinkNeverReachesItsTarget) {
  stdfs::create_symlink(tmp / "elsewhere/secret.qdb", tmp / "db/backup/link.qdb");
  EXPECT_FALSE(delete_backup_dump(*posix_file_system(), dir(), tmp / "db/backup/link.qdb"));
  EXPECT_TRUE(stdfs::exists(tmp / "elsewhere/secret.qdb"));
}

}  // namespace
}  // namespace qdb
