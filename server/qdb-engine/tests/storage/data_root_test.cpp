/*
 * Opens a directory as a DataRoot and drives its entries by bare name: make, classify, open, list
 * and remove. The single test runs as one sequence, each step relying on what the last left on
 * disk. A directory outside the root, reached by two planted links, shows whether an operation
 * followed one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "storage/data_root.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

namespace fs = std::filesystem;

TEST(DataRootTest, EntriesAreNeverReachedThroughLinks) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "root");
  fs::create_directories(tmp / "outside/keep");
  std::ofstream(tmp / "outside/keep/file").put('x');
  const std::string canonical = *resolve_canonical_path(tmp / "root");
  auto root = DataRoot::open(canonical);
  ASSERT_TRUE(root) << root.error().to_string();

  // The leading star reads the bool inside the Result: true when the directory was created, false
  // when the name was already taken, which is not an error.
  EXPECT_TRUE(*(*root)->make_dir("db"));
  EXPECT_FALSE(*(*root)->make_dir("db"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "root/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*(*root)->entry_kind("db"), EntryKind::Directory);
  EXPECT_EQ(*(*root)->entry_kind("none"), EntryKind::Missing);

  fs::create_directory_symlink(tmp / "outside", tmp / "root/link");
  EXPECT_EQ(*(*root)->entry_kind("link"), EntryKind::Other);
  auto via_link = (*root)->open_dir("link");
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(is_os_error(via_link.error(), ELOOP) || is_os_error(via_link.error(), ENOTDIR));
  // Without the leading star the Result itself is tested, so a name with a separator or ".." must
  // fail outright, not merely yield false.
  EXPECT_FALSE((*root)->open_dir("../outside"));
  EXPECT_FALSE((*root)->make_dir("a/b"));

  // Removing a tree removes a link inside it, not what the link names.
  fs::create_directory_symlink(tmp / "outside", tmp / "root/db/inner-link");
  fs::create_directories(tmp / "root/db/sub/deeper");
  std::ofstream(tmp / "root/db/sub/deeper/f").put('x');
  // True means something was removed, be it a tree or a bare link; the repeat on "db" yields false
  // because the name is gone.
  EXPECT_TRUE(*(*root)->remove_tree("db"));
  EXPECT_TRUE(*(*root)->remove_tree("link"));
  EXPECT_FALSE(*(*root)->remove_tree("db"));
  EXPECT_TRUE(fs::exists(tmp / "outside/keep/file"));
  EXPECT_EQ(*(*root)->list(), std::vector<std::string>{});

  auto dir = (*root)->open_dir("db");
  EXPECT_FALSE(dir);
  ASSERT_TRUE(*(*root)->make_dir("db"));
  dir = (*root)->open_dir("db");
  ASSERT_TRUE(dir);
  // Ties the opened handle to the directory now at that path.
  EXPECT_EQ((*dir)->identity(), *dir_identity(tmp / "root/db"));
  EXPECT_NE((*dir)->identity(), *dir_identity(tmp / "outside"));
}

}  // namespace
}  // namespace qdb
