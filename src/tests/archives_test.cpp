/*
 * Packs a data folder with archive_instance and puts it back with restore_instance, using real
 * files in a temporary folder that each test gets fresh from the fixture. One test makes the whole
 * round trip, the others cover folders that cannot be packed, prepared archives that must be
 * refused, and a clash with the staging folder. Results are judged by what is on disk as well as
 * by the returned value or error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "admin/archives.h"
#include "app_fixtures.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// checks that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}
// lstat looks at a link itself rather than its target. The mask drops the file type bits and keeps
// the permissions, so a regular file of mode 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
  struct stat sb{};
  EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
  return sb.st_mode & 07777;
}
// The command goes through the shell, so pipes work. Only its standard output is returned; a
// command that could not be started gives an empty string.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// TempDir gives the owner access to the top folder alone before deleting it, so a test that leaves
// a read-only folder further down must make it writable again at its end.
class Archives : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  // A data folder with a nested file, a read-only folder, a private file
  // and a link to a file outside, which is archived as that file.
  fs::path make_data(const std::string& name) {
    const fs::path data = root() / name;
    spit(data / "storage.meta", "PAGED");
    // 100000 bytes are 195 tar blocks of 512 and 160 bytes over, so the entry spans many blocks
    // and its last one needs padding.
    spit(data / "graph" / "pages.db", std::string(100000, 'p'));
    // Written before the folder becomes 0500 below; after that an ordinary user could not create a
    // file in it.
    spit(data / "ro" / "kept", "k");
    spit(root() / "outside.txt", "linked");
    fs::create_symlink(root() / "outside.txt", data / "link.txt");
    ::chmod((data / "graph" / "pages.db").c_str(), 0640);
    ::chmod((data / "ro").c_str(), 0500);
    return data;
  }
  test::TempDir dir_;
};

// The archive lists the data folder under "data", GNU tar reads it, and a
// restore puts it back while the previous data moves aside.
TEST_F(Archives, ArchiveThenRestoreMovesTheCurrentDataAside) {
  const fs::path data = make_data("main");
  const fs::path archive = root() / "out" / "main-instance.tar.gz";
  fs::create_directories(archive.parent_path());
  auto size = archive_instance(data.string() + "/", archive.string());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, fs::file_size(archive));
  EXPECT_EQ(mode_of(archive), 0600u);
  EXPECT_FALSE(fs::exists(root() / "out" / "main-instance.tar.partial"));
  EXPECT_EQ(command_output("tar -tzf " + archive.string() + " | sort"),
            "data/\ndata/graph/\ndata/graph/pages.db\ndata/link.txt\ndata/ro/\ndata/ro/kept\ndata/storage.meta\n");

  // The current data differs; it must survive the restore.
  spit(data.parent_path() / "current" / "storage.meta", "NEWER");
  ::chmod((data / "ro").c_str(), 0700);
  fs::remove_all(data);
  fs::rename(data.parent_path() / "current", data);
  auto aside = restore_instance(archive.string(), data.string());
  ASSERT_TRUE(aside) << aside.error();
  // Two layers: the outer value says the restore worked, the inner one holds the path of the data
  // moved aside, or nothing when there was none.
  ASSERT_TRUE(aside->has_value());
  EXPECT_TRUE((*aside)->starts_with(data.string() + ".before-restore-")) << **aside;
  EXPECT_EQ(slurp(fs::path(**aside) / "storage.meta"), "NEWER");
  EXPECT_EQ(slurp(data / "storage.meta"), "PAGED");
  EXPECT_EQ(slurp(data / "graph" / "pages.db"), std::string(100000, 'p'));
  EXPECT_EQ(slurp(data / "link.txt"), "linked");
  EXPECT_FALSE(fs::is_symlink(data / "link.txt"));
  EXPECT_EQ(mode_of(data / "graph" / "pages.db"), 0640u);
  EXPECT_EQ(mode_of(data / "ro"), 0500u);
  EXPECT_FALSE(fs::exists(root() / "main.restoring"));

  // Into an instance that has no data yet: nothing is moved aside.
  auto fresh = restore_instance(archive.string(), (root() / "new" / "inst").string());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->has_value());
  EXPECT_EQ(slurp(root() / "new" / "inst" / "ro" / "kept"), "k");
  ::chmod((data / "ro").c_str(), 0700);
  ::chmod((root() / "new" / "inst" / "ro").c_str(), 0700);
}

TEST_F(Archives, ArchivingRefusesWhatItCannotPackTruthfully) {
  const fs::path data = root() / "d";
  const std::string dest = (root() / "a.tar.gz").string();
  EXPECT_EQ(archive_instance(data.string(), dest).error(), data.string() + " does not exist yet; start the instance once first");
  EXPECT_FALSE(fs::exists(root() / "a.tar.partial"));

  spit(data / "f", "x");
  EXPECT_EQ(archive_instance(data.string(), (data / "self.tar.gz").string()).error(),
            "an archive of " + data.string() + " cannot be written inside it");

  fs::create_directories(data / "sub");
  // Links are followed when packing, as link.txt shows, and following this one would lead from
  // data to sub to loop and back to data without end.
  fs::create_directory_symlink(data, data / "sub" / "loop");
  auto looped = archive_instance(data.string(), dest);
  EXPECT_EQ(looped.error(), fmt::format("could not archive {}: {}/sub/loop links back to a folder above it", data.string(),
                                        data.string()));
  fs::remove(data / "sub" / "loop");

  // With the loop removed, the pipe is the one entry left to object to. Opening a FIFO for reading
  // normally blocks until a writer comes.
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(archive_instance(data.string(), dest).error(),
            fmt::format("could not archive {}: {}/pipe is neither a file nor a folder", data.string(), data.string()));
  // The destination was never touched.
  EXPECT_FALSE(fs::exists(dest));
}

// Archives from elsewhere: links, devices, names that leave the folder and
// claims beyond the disk are refused, and the current data stays.
TEST_F(Archives, HostileArchivesLeaveTheDataInPlace) {
  const fs::path fixtures = root() / "fixtures";
  fs::create_directories(fixtures);
  ASSERT_EQ(std::system(("python3 " QDB_APP_TEST_DIR "/tar_fixtures.py " + fixtures.string()).c_str()), 0);
  const fs::path data = root() / "live";
  spit(data / "storage.meta", "LIVE");
  struct Case {
    std::string file;
    std::string reason;  // after "{archive} is not a Corvane archive"
  };
  const Case cases[] = {
      {"dotdot.tar.gz", ": the entry name \"data/../../x\" may not be unpacked"},
      {"absolute.tar.gz", ": the entry name \"/tmp/qdb-absolute-x\" may not be unpacked"},
      {"symlink.tar.gz", ": data/l is a link or a special file, which an instance archive never holds"},
      {"hardlink.tar.gz", ": data/h is a link or a special file, which an instance archive never holds"},
      {"device.tar.gz", ": data/dev is a link or a special file, which an instance archive never holds"},
      {"fifo.tar.gz", ": data/fifo is a link or a special file, which an instance archive never holds"},
      {"claims-1pb.tar.gz", ": it unpacks to more than the free disk space"},
      {"claims-10gb.tar.gz", ""},
      {"truncated.tar.gz", ""},
      {"plain.tar.gz", ""},
      {"db-top.tar.gz", " (no data folder)"},
  };
  for (const auto& c : cases) {
    const std::string archive = (fixtures / c.file).string();
    auto r = restore_instance(archive, data.string());
    ASSERT_FALSE(r) << c.file;
    const std::string head = archive + " is not a Corvane archive";
    if (c.reason.empty()) {
      EXPECT_TRUE(r.error().starts_with(head + ": ")) << r.error();
    } else {
      EXPECT_EQ(r.error(), head + c.reason);
    }
    EXPECT_EQ(slurp(data / "storage.meta"), "LIVE") << c.file;
  }
  EXPECT_FALSE(fs::exists("/tmp/qdb-absolute-x"));
  EXPECT_FALSE(fs::exists("/tmp/qdb-through-link"));
  // Unpacked in the staging folder live.restoring, data/../../x would climb out of data, then out
  // of live.restoring, and land here.
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_FALSE(fs::exists(root() / "live.restoring" / "data" / "big"));
  // A name too long for a plain header comes through its PAX record.
  auto pax = restore_instance((fixtures / "pax-name.tar.gz").string(), (root() / "pax").string());
  ASSERT_TRUE(pax) << pax.error();
  // The path is 150 + 1 + 120 = 271 characters, more than the 100 and 155 that the name and prefix
  // fields of a ustar header hold together.
  EXPECT_EQ(slurp(root() / "pax" / std::string(150, 'n') / std::string(120, 'f')), "long");
}

// Clearing the staging folder must never reach the data: a data folder
// named like its own staging folder is refused.
TEST_F(Archives, AStagingFolderThatIsTheDataIsRefused) {
  // The staging suffix takes the place of an extension: main gives main.restoring, but x.restoring
  // gives x.restoring again.
  const fs::path data = root() / "x.restoring";
  spit(data / "storage.meta", "LIVE");
  // No any.tar.gz exists, yet the expected error is about the staging folder: that check comes
  // before the archive is opened.
  auto r = restore_instance((root() / "any.tar.gz").string(), data.string() + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("{} cannot be restored in place: its staging folder {} would be the data itself",
                                   data.string(), data.string()));
  EXPECT_EQ(slurp(data / "storage.meta"), "LIVE");
  // Trailing slashes go, except that the root stays a slash instead of becoming empty.
  EXPECT_EQ(normalised_folder("/a/b//"), "/a/b");
  EXPECT_EQ(normalised_folder("/"), "/");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
