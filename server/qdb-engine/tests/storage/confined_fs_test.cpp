// The confined file system: nothing named through it leads out of its root
// ("..", absolute paths elsewhere, symbolic links on the way or at the end,
// links swapped in after the root was opened), no open blocks on a FIFO,
// every error names the path, and the tree walks stay beneath the root.
// Each case runs with openat2 and with the component walk.
#include "storage/confined_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "storage/fault_fs.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

namespace stdfs = std::filesystem;

class ConfinedTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ConfinedFileSystem::use_openat2(GetParam());
    stdfs::create_directories(tmp_ / "root/sub/deep");
    stdfs::create_directories(tmp_ / "outside");
    put("outside/secret", "secret");
    put("root/sub/file", "inside");
    ::mkfifo((tmp_ / "root/fifo").c_str(), 0600);
    stdfs::create_directory_symlink(tmp_ / "outside", tmp_ / "root/out");
    stdfs::create_directory_symlink(tmp_ / "root/sub", tmp_ / "root/in");
    stdfs::create_symlink(tmp_ / "outside/secret", tmp_ / "root/link");
    auto fs = ConfinedFileSystem::open_root(tmp_ / "root");
    ASSERT_TRUE(fs) << fs.error().to_string();
    fs_ = std::move(*fs);
    root_ = fs_->root();
  }
  void TearDown() override { ConfinedFileSystem::use_openat2(true); }
  void put(const std::string& rel, const std::string& text) { std::ofstream(tmp_ / rel) << text; }

  testing::TempDir tmp_;
  std::shared_ptr<ConfinedFileSystem> fs_;
  std::string root_;
};

// Every operation refuses a path that leads out, with the kernel's error for
// it, and names the path; nothing outside changes.
TEST_P(ConfinedTest, NoPathLeadsOut) {
  struct Case {
    std::string path;
    int error;
  };
  const std::string outside = stdfs::canonical(tmp_ / "outside");
  const Case cases[] = {
      {"../outside/secret", EXDEV},
      {"sub/../../outside/secret", EXDEV},
      {"sub/../file", EXDEV},
      {outside + "/secret", EXDEV},
      {"/etc/passwd", EXDEV},
      {"out/secret", ELOOP},
      {"in/file", ELOOP},
      {"out/new", ELOOP},
      {std::string("a\0b", 3), EINVAL},
  };
  const std::function<EngineError(const std::string&)> attempts[] = {
      [&](const std::string& p) { return fs_->open(p, OpenMode::Read).error(); },
      [&](const std::string& p) { return fs_->open(p, OpenMode::CreateExclusive).error(); },
      [&](const std::string& p) { return fs_->create_dir(p).error(); },
      [&](const std::string& p) { return fs_->remove(p).error(); },
      [&](const std::string& p) { return fs_->rename("sub/file", p).error(); },
      [&](const std::string& p) { return fs_->list(p).error(); },
      [&](const std::string& p) { return fs_->sync_dir(p).error(); },
      [&](const std::string& p) { return fs_->beneath(p).error(); },
      [&](const std::string& p) { return fs_->lock(p).error(); },
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(attempts); ++i) {
      const EngineError e = attempts[i](c.path);
      EXPECT_TRUE(is_os_error(e, c.error)) << "operation " << i << " on " << c.path << ": " << e.to_string();
      EXPECT_NE(e.text().find(c.error == EINVAL ? root_ : c.path), std::string::npos) << e.text();
    }
  }
  EXPECT_EQ(stdfs::file_size(tmp_ / "outside/secret"), 6u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp_ / "outside"), stdfs::directory_iterator()), 1);
  EXPECT_TRUE(stdfs::exists(tmp_ / "root/sub/file"));
}

// A link at the end of a path is looked at and removed as a link, never
// followed; a directory or a FIFO is not opened as a file, and a FIFO
// without a writer does not block the open.
TEST_P(ConfinedTest, LinksAndOtherFilesAtTheEnd) {
  EXPECT_EQ(*fs_->entry_kind("link"), EntryKind::Other);
  EXPECT_EQ(fs_->stat("link")->kind, EntryKind::Other);
  EXPECT_TRUE(is_os_error(fs_->open("link", OpenMode::Read).error(), ELOOP));
  EXPECT_TRUE(is_os_error(fs_->open("link", OpenMode::Write).error(), ELOOP));
  EXPECT_TRUE(is_os_error(fs_->open("sub", OpenMode::Read).error(), EISDIR));
  EXPECT_TRUE(is_os_error(fs_->open("fifo", OpenMode::Read).error(), EINVAL));
  EXPECT_TRUE(is_os_error(fs_->open("fifo", OpenMode::Write).error(), EINVAL) ||
              is_os_error(fs_->open("fifo", OpenMode::Write).error(), ENXIO));
  ASSERT_TRUE(fs_->remove("link"));
  EXPECT_TRUE(stdfs::exists(tmp_ / "outside/secret"));
  EXPECT_EQ(*fs_->entry_kind("link"), EntryKind::Missing);
  EXPECT_EQ(*fs_->entry_kind("missing/below"), EntryKind::Missing);
  auto missing = fs_->open("sub/none", OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), root_ + "/sub/none: No such file or directory (os error 2)");
}

// The root is held by its descriptor: moved away and replaced by a link to
// elsewhere, it is still the directory that was opened.
TEST_P(ConfinedTest, AMovedRootStaysTheOpenedDirectory) {
  auto sub = fs_->beneath("sub");
  ASSERT_TRUE(sub) << sub.error().to_string();
  stdfs::rename(tmp_ / "root", tmp_ / "moved");
  stdfs::create_directory_symlink(tmp_ / "outside", tmp_ / "root");
  ASSERT_TRUE(fs_->open("made", OpenMode::CreateExclusive));
  ASSERT_TRUE((*sub)->open("made", OpenMode::CreateExclusive));
  EXPECT_TRUE(stdfs::exists(tmp_ / "moved/made"));
  EXPECT_TRUE(stdfs::exists(tmp_ / "moved/sub/made"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "outside/made"));
}

TEST_P(ConfinedTest, RenameWithoutReplacing) {
  put("root/a", "a");
  put("root/b", "b");
  auto taken = fs_->rename_no_replace("a", "b");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is_os_error(taken.error(), EEXIST));
  EXPECT_NE(taken.error().text().find(root_ + "/a -> " + root_ + "/b"), std::string::npos);
  ASSERT_TRUE(fs_->rename_no_replace("a", "sub/a"));
  EXPECT_TRUE(stdfs::exists(tmp_ / "root/sub/a"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "root/a"));
}

// Removal and size stay beneath the tree: a link inside to a directory
// outside is removed as a link, and counts nothing.
TEST_P(ConfinedTest, TreeWalksStayBeneath) {
  stdfs::create_directory_symlink(tmp_ / "outside", tmp_ / "root/sub/deep/away");
  put("root/sub/deep/f", "12345");
  EXPECT_EQ(tree_size(*posix_file_system(), tmp_ / "root/sub"), 11u);  // "inside" and "12345"
  EXPECT_EQ(tree_size(*fs_, "sub"), 11u);
  ASSERT_TRUE(remove_tree(*posix_file_system(), tmp_ / "root/sub"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "root/sub"));
  EXPECT_TRUE(stdfs::exists(tmp_ / "outside/secret"));
  EXPECT_TRUE(remove_tree(*fs_, "sub"));  // gone: nothing to do
  EXPECT_TRUE(remove_tree(*posix_file_system(), tmp_ / "never/there"));
  EXPECT_TRUE(is_os_error(remove_tree(*fs_, "..").error(), EINVAL));
}

INSTANTIATE_TEST_SUITE_P(Walks, ConfinedTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Openat2" : "ComponentWalk"); });

// The test file system's view: the same lexical rules, with the whole path
// in every message.
TEST(FaultFileSystemView, StaysBeneathItsDirectory) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/top/root/sub"));
  ASSERT_TRUE(fs.create_dirs("/top/outside"));
  auto view = fs.beneath("/top/root");
  ASSERT_TRUE(view) << view.error().to_string();
  for (const std::string p : {"../outside/x", "sub/../../outside/x", "/top/outside/x"}) {
    const auto r = (*view)->open(p, OpenMode::CreateExclusive);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(is_os_error(r.error(), EXDEV)) << r.error().to_string();
  }
  EXPECT_TRUE(fs.list("/top/outside")->empty());
  ASSERT_TRUE((*view)->open("sub/x", OpenMode::CreateExclusive));
  ASSERT_TRUE((*view)->open("/top/root/y", OpenMode::CreateExclusive));
  EXPECT_EQ(*fs.entry_kind("/top/root/sub/x"), EntryKind::Regular);
  EXPECT_EQ(*fs.entry_kind("/top/root/y"), EntryKind::Regular);
  fs.add_fault(Fault::on(FsOp::Open));
  const auto failed = (*view)->open("sub/x", OpenMode::Read);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "/top/root/sub/x: Input/output error (os error 5)");
  EXPECT_TRUE(is_os_error(fs.beneath("/top/root/sub/x").error(), ENOTDIR));
  EXPECT_TRUE(is_os_error(fs.beneath("/top/none").error(), ENOENT));
}

}  // namespace
}  // namespace qdb
