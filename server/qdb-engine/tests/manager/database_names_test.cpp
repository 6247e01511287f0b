/*
 * Checks the rule for database names and the tests that tell a database directory from any other.
 * Names go through validate_database_name, which accepts or returns the full error text.
 * Directories are judged by the file names inside them, so a directory with none of the known
 * files does not count as a database.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "manager/database_names.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(DatabaseNamesTest, PortableNameRule) {
  const std::string rule =
      "': use 1..63 lowercase ASCII characters, start with a letter, end with a letter or digit, and use only "
      "letters, digits, '.', '_' or '-'";
  // Both ends of the length range pass, 1 and 63 characters. A device name counts only as the
  // whole part before the first dot: "console", "com0" and "a.con" pass, while "nul.backup" is
  // refused below.
  for (std::string name : std::vector<std::string>{"a", "a1", "db-2.v1_x", std::string(63, 'a'), "con1x", "console", "com0", "lpt10", "a.con",
                           "system", "system_streams"}) {
    EXPECT_TRUE(validate_database_name(name)) << name;
  }
  for (std::string name : std::vector<std::string>{"", std::string(64, 'a'), "Sales", "1db", "db-", "db.", "my db", "caf\xc3\xa9", "a/b", "_a"}) {
    auto r = validate_database_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), "query error: invalid database name '" + name + rule) << name;
  }
  for (std::string name : std::vector<std::string>{"con", "nul.backup", "com1", "lpt9.x", "aux", "prn"}) {
    auto r = validate_database_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(),
              "query error: invalid database name '" + name + "': reserved operating-system device name")
        << name;
  }
}

TEST(DatabaseNamesTest, DatabaseDirectoriesAreKnownByTheirFiles) {
  for (const char* f : {"storage.meta", "storage.meta.tmp", "snapshot.qdb", "snapshot.tmp", "wal.legacy-v2", "wal.log",
                        "wal.floor", "wal.reset", "wal.floor.tmp", "wal-00000000000000000001.seg",
                        "wal-00000000000000000001.seg.compact"}) {
    EXPECT_TRUE(is_database_file(f)) << f;
  }
  for (const char* f : {"README", "nimbrel", "wal.log.bak", "backup"}) EXPECT_FALSE(is_database_file(f)) << f;

  testing::TempDir root;
  std::filesystem::create_directories(root / "db");
  std::filesystem::create_directories(root / "notes");
  std::ofstream(root / "db/wal.log").put('x');
  std::ofstream(root / "notes/README").put('x');
  auto fs = posix_file_system();
  EXPECT_TRUE(*probe_database_dir(*fs, root / "db"));
  EXPECT_FALSE(*probe_database_dir(*fs, root / "notes"));
  // A missing directory is a failed result here, not a false answer, so the result itself is
  // tested without dereferencing it.
  EXPECT_FALSE(probe_database_dir(*fs, root / "missing"));
  EXPECT_TRUE(database_dir_exists("db", root.path()));
  EXPECT_FALSE(database_dir_exists("notes", root.path()));
  EXPECT_FALSE(database_dir_exists("missing", root.path()));
  // The path leads back to the real "db" directory, which holds a wal.log, so only a check of the
  // name can make this false.
  EXPECT_FALSE(database_dir_exists("../" + root.path().substr(root.path().rfind('/') + 1) + "/db", root.path()));
}

}  // namespace
}  // namespace qdb
