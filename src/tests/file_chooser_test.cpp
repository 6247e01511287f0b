/*
 * Drives the file chooser as plain state, with no window drawn. Messages go in through
 * apply_chooser, which changes the state and, for Cancel and ConfirmReplace, gives the answer
 * itself. Listing a folder and checking an accepted path are left for run_chooser_work, which
 * needs a file system, so the tests alternate the two calls. An empty result means there is no
 * answer yet, and the reason, if there is one, stands in `error` or `replace`. The tests that
 * touch the disk work on real files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app_fixtures.h"
#include "shell/file_chooser.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::TempDir;

// A spec for opening, with neither a starting folder nor a suggested name. Tests that list
// something set the folder afterwards.
FileDialogSpec open_spec(std::vector<std::string> extensions) {
  return FileDialogSpec{false, std::nullopt, std::nullopt, "Cypher script", std::move(extensions)};
}

TEST(FileChooser, FilterTakesTheExtensionsWithoutCase) {
  struct Case { std::string_view name; bool taken; };
  // The dot belongs to the match: "gz" has no extension and "a.tgz" ends in the letters but not in
  // ".gz". Only the last extension counts, so "a.gz.txt" is refused. An empty list, tested last,
  // takes any name.
  const FileDialogSpec gz = open_spec({"gz"});
  for (const Case& c : {Case{"a.tar.gz", true}, Case{"A.GZ", true}, Case{"gz", false}, Case{"a.tgz", false},
                        Case{"a.gz.txt", false}}) {
    EXPECT_EQ(chooser_filter_takes(gz, c.name), c.taken) << c.name;
  }
  EXPECT_TRUE(chooser_filter_takes(open_spec({}), "anything"));
}

TEST(FileChooser, TypedPathsResolveAgainstTheFolderAndHome) {
  // Home is given with a trailing slash, yet "~" has to come out as "/home/u". Relative text joins
  // the current folder before the dots are resolved, so "../x.qdb" climbs from /data/backups to
  // /data, and "/../.." stops at the root.
  FileChooser c = open_chooser(open_spec({}), "/home/u/");
  c.folder = "/data/backups";
  struct Case { std::string_view text, path; };
  for (const Case& k : {Case{"x.qdb", "/data/backups/x.qdb"}, Case{"../x.qdb", "/data/x.qdb"}, Case{"/etc//./a", "/etc/a"},
                        Case{"~", "/home/u"}, Case{"~/d/x", "/home/u/d/x"}, Case{"/../..", "/"}}) {
    EXPECT_EQ(chooser_path(c, k.text), k.path) << k.text;
  }
}

TEST(FileChooser, ListsFoldersFirstThenTheFilesTheFilterTakes) {
  TempDir dir;
  std::filesystem::create_directories(dir / "b-folder");
  std::filesystem::create_directories(dir / "A-folder");
  std::filesystem::create_directories(dir / ".hidden-folder");
  for (const char* f : {"z.cypher", "a.CQL", "notes.md", ".secret.cypher"}) test::write_bytes(dir / f, "x");
  // A link counts as what it points to, so this one is listed among the folders. The dangling link
  // below is left out although its extension fits, and so are the names that begin with a dot.
  std::filesystem::create_symlink(dir / "b-folder", dir / "link-to-folder");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling.cypher");
  FileDialogSpec spec = open_spec({"cypher", "cql"});
  spec.folder = dir.path();
  FileChooser c = open_chooser(spec, "/");
  auto fs = posix_file_system();
  EXPECT_FALSE(run_chooser_work(c, *fs).has_value());
  EXPECT_EQ(c.entries, (std::vector<ChooserEntry>{{"A-folder", true}, {"b-folder", true}, {"link-to-folder", true},
                                                  {"a.CQL", false}, {"z.cypher", false}}));
  // A folder that cannot be listed says so and shows nothing.
  (void)apply_chooser(c, chooser_msg::OpenFolder{dir / "nowhere"});
  EXPECT_FALSE(run_chooser_work(c, *fs).has_value());
  // The five entries of the folder before must be gone, or a name could be picked that does not
  // belong to the folder now shown.
  EXPECT_TRUE(c.entries.empty());
  ASSERT_TRUE(c.error.has_value());
  EXPECT_TRUE(c.error->starts_with("Could not list " + (dir / "nowhere") + ": No such file or directory")) << *c.error;
}

TEST(FileChooser, ABigFolderIsListedUpToTheLimit) {
  FileChooser c = open_chooser(open_spec({}), "/");
  std::vector<ListedName> names;
  // Seven names over the limit: the list stops at the limit and the rest are counted in left_out.
  // The names are handed over directly, so no files are needed.
  for (std::size_t i = 0; i < kChooserEntryLimit + 7; ++i) names.push_back({"f" + std::to_string(i), false});
  set_chooser_entries(c, std::move(names));
  EXPECT_EQ(c.entries.size(), kChooserEntryLimit);
  EXPECT_EQ(c.left_out, 7u);
}

TEST(FileChooser, OpenAcceptsOnlyAnExistingFileAndEntersFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  test::write_bytes(dir / "sub/load.cypher", "x");
  FileDialogSpec spec = open_spec({"cypher"});
  spec.folder = dir.path();
  FileChooser c = open_chooser(spec, "/");
  auto fs = posix_file_system();
  (void)run_chooser_work(c, *fs);
  // Types a path and accepts it. Neither message answers, because whether the path exists is known
  // only after the work that follows.
  auto accept = [&](std::string text) {
    EXPECT_FALSE(apply_chooser(c, chooser_msg::SetPath{std::move(text)}).has_value());
    EXPECT_FALSE(apply_chooser(c, chooser_msg::Accept{}).has_value());
    return run_chooser_work(c, *fs);
  };
  EXPECT_FALSE(accept("").has_value());
  EXPECT_EQ(c.error, "Choose a file.");
  EXPECT_FALSE(accept("gone.cypher").has_value());
  EXPECT_EQ(c.error, "gone.cypher does not exist.");
  // A folder typed in is opened (and listed at the next end of frame).
  EXPECT_FALSE(accept("sub").has_value());
  EXPECT_EQ(c.folder, dir / "sub");
  EXPECT_EQ(c.path, "");
  // Accepting a folder takes two runs: this one moved into it and queued the listing, and the next
  // one fills the entries.
  EXPECT_EQ(c.work, FileChooser::Work::List);
  (void)run_chooser_work(c, *fs);
  EXPECT_EQ(c.entries, (std::vector<ChooserEntry>{{"load.cypher", false}}));
  (void)apply_chooser(c, chooser_msg::Pick{"load.cypher"});
  (void)apply_chooser(c, chooser_msg::Accept{});
  const auto answer = run_chooser_work(c, *fs);
  ASSERT_TRUE(answer.has_value());
  // The picked entry is a bare name and is resolved against the folder entered above, not the one
  // the chooser started in.
  EXPECT_EQ(answer->path, dir / "sub/load.cypher");
  EXPECT_FALSE(answer->error.has_value());
  // Cancel is an answer without a path.
  const auto cancelled = apply_chooser(c, chooser_msg::Cancel{});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->path.has_value());
}

TEST(FileChooser, SaveSuggestsItsNameAndAsksBeforeReplacing) {
  TempDir dir;
  test::write_bytes(dir / "kept.csv", "old");
  const FileDialogSpec spec{true, dir.path(), "local-result-1.csv", "csv", {"csv"}};
  FileChooser c = open_chooser(spec, "/");
  EXPECT_EQ(c.path, "local-result-1.csv");
  auto fs = posix_file_system();
  (void)run_chooser_work(c, *fs);
  EXPECT_EQ(c.entries, (std::vector<ChooserEntry>{{"kept.csv", false}}));
  // A new name is answered at once.
  (void)apply_chooser(c, chooser_msg::Accept{});
  auto fresh = run_chooser_work(c, *fs);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->path, dir / "local-result-1.csv");
  // An existing one waits for Replace; Keep it goes back to the field.
  (void)apply_chooser(c, chooser_msg::Pick{"kept.csv"});
  (void)apply_chooser(c, chooser_msg::Accept{});
  EXPECT_FALSE(run_chooser_work(c, *fs).has_value());
  // While the question stands there is no answer, and `replace` holds the full path it is about.
  EXPECT_EQ(c.replace, dir / "kept.csv");
  EXPECT_FALSE(apply_chooser(c, chooser_msg::KeepFile{}).has_value());
  EXPECT_FALSE(c.replace.has_value());
  (void)apply_chooser(c, chooser_msg::Accept{});
  // KeepFile left "kept.csv" in the field, so accepting again without typing leads to the same
  // question.
  EXPECT_FALSE(run_chooser_work(c, *fs).has_value());
  // Confirming answers straight from apply_chooser, with no further run of the work.
  const auto replaced = apply_chooser(c, chooser_msg::ConfirmReplace{});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->path, dir / "kept.csv");
  // Into a folder that is not there: refused, naming it.
  (void)apply_chooser(c, chooser_msg::SetPath{"no/such.csv"});
  (void)apply_chooser(c, chooser_msg::Accept{});
  EXPECT_FALSE(run_chooser_work(c, *fs).has_value());
  // The text resolves to no/such.csv under the open folder. The error names the missing parent
  // folder, not the file.
  EXPECT_EQ(c.error, "There is no folder " + (dir / "no") + ".");
  // Moving to another folder keeps the name being saved.
  (void)apply_chooser(c, chooser_msg::SetPath{"mine.csv"});
  (void)apply_chooser(c, chooser_msg::OpenFolder{"/tmp"});
  // When opening, entering a typed folder emptied the field. When saving, the name is the user's
  // own and survives the move.
  EXPECT_EQ(c.path, "mine.csv");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
