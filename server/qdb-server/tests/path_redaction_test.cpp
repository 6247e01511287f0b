#include "server/path_redaction.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

// A directory is replaced where it stands as a path or begins one, never
// inside a longer name or a quoted run; one inside another is replaced whole.
TEST(PathRedaction, ReplacesTheServersDirectoriesWhereTheyStandAsPaths) {
  PathRedaction r;
  r.add("/srv/qdb/", "QDB_DATA");
  r.add("/srv/qdb/import", "QDB_IMPORT_ROOT");
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"io error: /srv/qdb/films/pack/000003.pack: Input/output error (os error 5)",
       "io error: <QDB_DATA>/films/pack/000003.pack: Input/output error (os error 5)"},
      {"/srv/qdb", "<QDB_DATA>"},
      {"dump root /srv/qdb/films/backup cannot be opened", "dump root <QDB_DATA>/films/backup cannot be opened"},
      {"cannot write /srv/qdb/import/a.csv", "cannot write <QDB_IMPORT_ROOT>/a.csv"},
      // What the client wrote is quoted, and shown as written.
      {"a dump to `/srv/qdb/x.qdb`, '/srv/qdb' and \"/srv/qdb/y\": /srv/qdb/x.tmp: No space left on device",
       "a dump to `/srv/qdb/x.qdb`, '/srv/qdb' and \"/srv/qdb/y\": <QDB_DATA>/x.tmp: No space left on device"},
      {"LOAD CSV cannot read '/srv/qdb/import/../a.csv': the path leads out of the import root",
       "LOAD CSV cannot read '/srv/qdb/import/../a.csv': the path leads out of the import root"},
      {"the database's files: /srv/qdb/films", "the database's files: <QDB_DATA>/films"},
      {"/srv/qdb-other/x and /mnt/srv/qdb/x and x/srv/qdb", "/srv/qdb-other/x and /mnt/srv/qdb/x and x/srv/qdb"},
      {"database 'films' not found", "database 'films' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.redact(c.text), c.shown) << c.text;
}

// The engine shows directories resolved: a directory configured through a
// link, or relative, is replaced in that form too; "/" and relative texts
// alone never are.
TEST(PathRedaction, KnowsADirectoryByItsResolvedPathToo) {
  qdb::testing::TempDir tmp;
  const std::string real = std::filesystem::canonical(tmp.path()).string() + "/real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, tmp / "link");
  PathRedaction r;
  r.add(tmp / "link", "QDB_DATA");
  r.add("/", "QDB_IMPORT_ROOT");
  EXPECT_EQ(r.redact(real + "/films: gone"), "<QDB_DATA>/films: gone");
  EXPECT_EQ(r.redact(tmp / "link/films"), "<QDB_DATA>/films");
  EXPECT_EQ(r.redact("/etc/passwd"), "/etc/passwd");

  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(real);
  PathRedaction relative;
  relative.add("data", "QDB_DATA");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative.redact(real + "/data/films"), "<QDB_DATA>/films");
  EXPECT_EQ(relative.redact("data/films"), "data/films");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::server
