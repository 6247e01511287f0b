/*
 * Checks how the application's records reach the disk and come back, from the choice of data
 * folder up to AppState's loading and saving. A save writes a ".tmp" file, syncs it, renames it
 * over the target and syncs the folder. The file it replaces may get the spare name ".old", to be
 * freed off the saving thread or written over by the next save. Tests on the real file system look
 * at inodes, links and modes, while FaultFileSystem fails a chosen step and plays a power cut. The
 * AppFiles tests stand for a restart by building a second AppState on the same folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixtures.h"
#include "files/files.h"
#include "shell/state.h"
#include "storage/fault_fs.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

TEST(DataFolder, FollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;
  };
  // An empty variable counts as unset, so the second row falls through to XDG_DATA_HOME.
  // QDBCORVANE_HOME is taken as the folder itself, while the other two get the application's
  // folder name appended. With HOME unset or empty the path starts from ".".
  const Case cases[] = {
      {{{"QDBCORVANE_HOME", "/data/qdb"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/data/qdb"},
      {{{"QDBCORVANE_HOME", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/quarvel-corvane"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}}, "/home/ann/.local/share/quarvel-corvane"},
      {{{"XDG_DATA_HOME", ""}}, "./.local/share/quarvel-corvane"},
      {{{"HOME", ""}}, "./.local/share/quarvel-corvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_folder(Platform::Linux, MapEnv(c.env)), c.folder);
}

// A file that is not there reads as a null value and not as an error, which lets a first start
// pass quietly. Something that exists but cannot be read, here a folder under the file's name, is
// an error that carries the path and the system's reason.
TEST(JsonFile, ReadsMissingFilesAsNull) {
  TempDir dir;
  auto fs = posix_file_system();
  auto v = read_json_file(*fs, dir.path(), "history.json");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_null());
  std::filesystem::create_directory(dir / "history.json");
  auto folder = read_json_file(*fs, dir.path(), "history.json");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "could not read " + (dir / "history.json") + ": Is a directory (os error 21)");
}

TEST(JsonFile, WritesThroughASyncedTemporaryFile) {
  TempDir dir;
  auto fs = posix_file_system();
  // None of these three nested folders exists yet, so the save has to create them all.
  const std::string folder = dir / "a/b/quarvel-corvane";
  write_bytes(dir.path() + "/stale", "");
  ASSERT_TRUE(write_json_atomically(*fs, folder, "history.json", nlohmann::ordered_json::array()).has_value());
  EXPECT_EQ(read_bytes(folder + "/history.json"), "[]");
  // A temporary file left by an earlier failure is replaced, not appended to.
  write_bytes(folder + "/history.json.tmp", "garbage that is longer than the new file");
  ASSERT_TRUE(write_json_atomically(*fs, folder, "history.json", nlohmann::ordered_json::object()).has_value());
  EXPECT_EQ(read_bytes(folder + "/history.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(folder + "/history.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/history.json").c_str(), &st), 0);
  // Only the owner may read or write the saved file. This is checked after the second save, which
  // found a temporary file that it had not made itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The replaced file is freed through a spare name off the saving thread;
// no name is left behind, also when a crash left one before.
TEST(JsonFile, AReplacedFileLeavesNoSpareName) {
  TempDir dir;
  auto fs = posix_file_system();
  const std::string folder = dir.path(), path = folder + "/history.json";
  ASSERT_TRUE(write_json_atomically(*fs, folder, "history.json", nlohmann::ordered_json::array()).has_value());
  // An open descriptor keeps the first file reachable after its last name is gone, so that its
  // link count can still be read at the end.
  const int old_file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);
  write_bytes(path + ".old", "left by a crash");
  // The first round meets the ".old" planted above, the second the state that a normal save
  // leaves.
  for (const char* text : {"[1]", "[2]"}) {
    ASSERT_TRUE(write_text_atomically(*fs, folder, "history.json", text).has_value());
    EXPECT_EQ(read_bytes(path), text);
    // The spare name is removed off the saving thread. Without this wait the check below could run
    // while the name is still there.
    wait_for_spare_names();
    EXPECT_FALSE(std::filesystem::exists(path + ".old")) << text;
  }
  struct stat st {};
  ASSERT_EQ(::fstat(old_file, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);  // the first file has no name left
  ::close(old_file);
}

// Gives the inode behind a name, or 0 if there is none. lstat does not follow links, so a symbolic
// link shows its own inode and not its target's.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A save that reuses the replaced file writes over the spare of the save
// before, cut to the new length, and keeps the file it replaces as the
// next spare; no temporary name is left.
TEST(JsonFile, AReusedSpareIsWrittenOverAndCut) {
  TempDir dir;
  auto fs = posix_file_system();
  const std::string folder = dir.path(), path = folder + "/snippets.json";
  // The first text is the longest on purpose. The third save writes "{}" over the file that held
  // it, so without a cut the tail of the first text would follow the two new bytes.
  const std::string texts[] = {"{\"first\": \"a text longer than the ones after it\"}", "{\"second\": 2}", "{}"};
  // Nothing was there to replace, so this save leaves no spare.
  ASSERT_TRUE(write_text_atomically(*fs, folder, "snippets.json", texts[0], ReplacedFile::Reused).has_value());
  EXPECT_FALSE(std::filesystem::exists(path + ".old"));
  // Call the first file A. Round 1 finds no spare, writes a new file B and keeps A as ".old".
  // Round 2 writes over A, puts it in place and keeps B as ".old". Three saves thus use two files,
  // which the inode checks confirm.
  for (int i = 1; i < 3; ++i) {
    const ino_t spare = inode_of(path + ".old");
    const ino_t replaced = inode_of(path);
    ASSERT_TRUE(write_text_atomically(*fs, folder, "snippets.json", texts[i], ReplacedFile::Reused).has_value());
    EXPECT_EQ(read_bytes(path), texts[i]);
    EXPECT_EQ(read_bytes(path + ".old"), texts[i - 1]);
    EXPECT_EQ(inode_of(path + ".old"), replaced);
    if (i == 2) {
      EXPECT_EQ(inode_of(path), spare);  // the first file, written over
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The saved file and the spare must not be two names of one file, or the next save would write
    // over the current content.
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// A name planted where the spare goes is never written through: neither a
// symbolic link nor a second name of another file. The save makes a file of
// its own, and the other file keeps its bytes.
TEST(JsonFile, APlantedSpareIsNotWrittenThrough) {
  // A symbolic link and a hard link need separate rounds: the first can be told by its type, while
  // the second looks like a regular file and differs in its link count.
  for (const bool symbolic : {true, false}) {
    TempDir dir;
    auto fs = posix_file_system();
    const std::string folder = dir.path(), path = folder + "/snippets.json", other = folder + "/other";
    ASSERT_TRUE(write_text_atomically(*fs, folder, "snippets.json", "[0]", ReplacedFile::Reused).has_value());
    // The planting comes after the first save, which had nothing to replace and so left the spare
    // name free.
    write_bytes(other, "someone else's bytes");
    if (symbolic) {
      std::filesystem::create_symlink(other, path + ".old");
    } else {
      std::filesystem::create_hard_link(other, path + ".old");
    }
    ASSERT_TRUE(write_text_atomically(*fs, folder, "snippets.json", "[1]", ReplacedFile::Reused).has_value());
    EXPECT_EQ(read_bytes(other), "someone else's bytes") << symbolic;
    EXPECT_EQ(read_bytes(path), "[1]") << symbolic;
    // symlink_status does not follow links, so a planted link that had been renamed into place
    // would show here.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular) << symbolic;
    // For the hard link, an equal inode would mean the other file itself had been taken as the
    // saved one, even with the right text in it.
    EXPECT_NE(inode_of(path), inode_of(other)) << symbolic;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << symbolic;
  }
}

// Each step of a replacement fails in turn: the error names the step, and the
// old file is still whole afterwards, also after a power cut.
TEST(JsonFile, AFailedOrInterruptedSaveKeepsTheOldFile) {
  const std::string folder = "/data/quarvel-corvane";
  const nlohmann::ordered_json old_value = nlohmann::ordered_json::array({"old"});
  const nlohmann::ordered_json new_value = nlohmann::ordered_json::array({"new", "longer"});
  const std::string old_text = *pretty_json(old_value);
  const std::string new_text = *pretty_json(new_value);
  struct Case {
    FsOp op;
    std::string error_start;
  };
  const Case cases[] = {
      {FsOp::Create, "could not create /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::Write, "could not write /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::Sync, "could not sync /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::Rename, "could not rename /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::SyncDir, "could not sync /data/quarvel-corvane: "},
  };
  // Each case gets a file system of its own, so a fault or a crash does not carry over into the
  // next.
  for (const auto& c : cases) {
    FaultFileSystem fs;
    ASSERT_TRUE(write_json_atomically(fs, folder, "history.json", old_value).has_value());
    // The fault is added after the old value is saved, so it strikes the second save and leaves a
    // complete file to protect.
    fs.add_fault(Fault::on(c.op).on_path("quarvel-corvane"));
    auto r = write_json_atomically(fs, folder, "history.json", new_value);
    ASSERT_FALSE(r.has_value()) << fs_op_name(c.op);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // The power cut comes before the read. A file that merely looks right in memory, without
    // having been synced, would not pass.
    fs.crash();
    auto bytes = fs.read_file(folder + "/history.json");
    ASSERT_TRUE(bytes.has_value()) << fs_op_name(c.op);
    const std::string text(bytes->begin(), bytes->end());
    // A failed directory sync may or may not have made the rename durable.
    if (c.op == FsOp::SyncDir) {
      EXPECT_TRUE(text == old_text || text == new_text) << text;
    } else {
      EXPECT_EQ(text, old_text) << fs_op_name(c.op);
    }
  }
  // The same with the spare of an earlier save reused as the temporary
  // file: the spare is written over, the old file is not. The spare is
  // longer than the new text, so the reuse cuts it.
  auto plant_spare = [&](FaultFileSystem& fs, bool synced) {
    auto spare = fs.open(folder + "/history.json.old", OpenMode::CreateExclusive);
    ASSERT_TRUE(spare.has_value());
    ASSERT_TRUE((*spare)->append(std::vector<std::uint8_t>(200, 's')).has_value());
    if (synced) {
      ASSERT_TRUE((*spare)->sync().has_value());
      ASSERT_TRUE(fs.sync_dir(folder).has_value());
    }
  };
  // Create is missing here because reusing a spare creates no file. Truncate takes its place, and
  // a failed cut is reported with the same words as a failed write.
  const Case reused_cases[] = {
      {FsOp::Write, "could not write /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::Truncate, "could not write /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::Sync, "could not sync /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::Rename, "could not rename /data/quarvel-corvane/history.json.tmp: "},
      {FsOp::SyncDir, "could not sync /data/quarvel-corvane: "},
  };
  for (const auto& c : reused_cases) {
    FaultFileSystem fs;
    ASSERT_TRUE(write_json_atomically(fs, folder, "history.json", old_value).has_value());
    ASSERT_NO_FATAL_FAILURE(plant_spare(fs, true));
    // Counted after the old value and the spare are in place, so that any increase comes from the
    // save under test.
    const std::uint64_t created = fs.count(FsOp::Create);
    // The first rename moves the spare to the temporary name.
    fs.add_fault(Fault::on(c.op, c.op == FsOp::Rename ? 2 : 1).on_path("quarvel-corvane"));
    auto r = write_text_atomically(fs, folder, "history.json", new_text, ReplacedFile::Reused);
    ASSERT_FALSE(r.has_value()) << fs_op_name(c.op);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // The spare was reused: no file was created.
    EXPECT_EQ(fs.count(FsOp::Create), created) << fs_op_name(c.op);
    fs.crash();
    auto bytes = fs.read_file(folder + "/history.json");
    ASSERT_TRUE(bytes.has_value()) << fs_op_name(c.op);
    const std::string text(bytes->begin(), bytes->end());
    if (c.op == FsOp::SyncDir) {
      EXPECT_TRUE(text == old_text || text == new_text) << text;
    } else {
      EXPECT_EQ(text, old_text) << fs_op_name(c.op);
    }
  }
  {
    // Reused and cut to length, a save that returned success survives a power cut whole.
    FaultFileSystem fs;
    ASSERT_TRUE(write_json_atomically(fs, folder, "history.json", old_value).has_value());
    ASSERT_NO_FATAL_FAILURE(plant_spare(fs, false));
    ASSERT_TRUE(write_text_atomically(fs, folder, "history.json", new_text, ReplacedFile::Reused).has_value());
    // One file was created by the first save and one by plant_spare. A third would mean that the
    // spare was passed over and the cut to length was not tested at all.
    EXPECT_EQ(fs.count(FsOp::Create), 2u);
    fs.crash();
    auto bytes = fs.read_file(folder + "/history.json");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), new_text);
  }
  // A save that returned success survives a power cut whole.
  FaultFileSystem fs;
  // The same promise without a spare to reuse: both saves go through a temporary file of their
  // own, and the second must outlast the crash.
  ASSERT_TRUE(write_json_atomically(fs, folder, "history.json", old_value).has_value());
  ASSERT_TRUE(write_json_atomically(fs, folder, "history.json", new_value).has_value());
  fs.crash();
  auto bytes = fs.read_file(folder + "/history.json");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), new_text);
}

// The folder and the clock belong to the fixture, so every state made in one test sees the same
// files and the same time.
class AppFiles : public ::testing::Test {
 protected:
  // The state borrows the clock by pointer and must not outlive the fixture. Nothing is loaded
  // here; a test calls the load functions it needs, in the order it wants.
  AppState make_state() {
    AppState s;
    s.fs = posix_file_system();
    s.data_folder = folder();
    s.clock = &clock_;
    return s;
  }
  // The folder is named but not created. Tests that plant files in it by hand have to make it
  // first, while a save makes it by itself.
  std::string folder() const { return dir_ / "quarvel-corvane"; }
  std::string file(std::string_view name) const { return folder() + "/" + std::string(name); }
  // Keeps the error lines of the application itself, so that lines of another level or source do
  // not upset the counts in the tests.
  std::vector<std::string> errors(const AppState& s) const {
    std::vector<std::string> out;
    for (const auto& l : s.log.lines) {
      if (l.level == LogLevel::Error && l.source == LogSource::App) out.push_back(l.text);
    }
    return out;
  }

  TempDir dir_;
  test::FixedClock clock_{1'700'000'000'000};
};

TEST_F(AppFiles, HistoryIsWrittenInItsFileForm) {
  AppState s = make_state();
  s.explore.history.record("  MATCH (n) RETURN n  ", "films", 1700000000000);
  // The C++ string holds a backslash followed by u00e9, six plain characters, beside a real é. The
  // two must stay distinct in the file. The time of -5 checks that a negative value is kept.
  s.explore.history.record("RETURN \"q\\u00e9\" // é", "", -5);
  s.explore.history.toggle_favourite(1);
  s.save_files(StoredFile::HistoryFile);
  // The golden file fixes the exact bytes written, and the reload below checks the reader. A
  // change made to both in the same way would still fail on the bytes.
  const std::string golden = read_bytes(QDB_APP_TEST_DIR "/golden/history.json");
  EXPECT_EQ(read_bytes(file("history.json")), golden);

  AppState again = make_state();
  again.load_history();
  EXPECT_TRUE(errors(again).empty());
  EXPECT_EQ(again.explore.history, s.explore.history);
}

TEST_F(AppFiles, MissingFilesGiveDefaultsSilentlyAndTheFirstSaveCreatesThem) {
  AppState s = make_state();
  s.load_connections();
  s.load_history();
  // Not even a notice is logged, and neither file is marked as untouched, which is why the saves
  // below may write them.
  EXPECT_TRUE(s.log.lines.empty());
  EXPECT_TRUE(s.untouched_files.empty());
  s.save_files(StoredFile::ConnectionsFile);
  s.save_files(StoredFile::SnippetsFile);
  // Empty records are written as a full document and not skipped, so the file exists after its
  // first save.
  EXPECT_EQ(read_bytes(file("connections.json")), "[]");
  EXPECT_EQ(read_bytes(file("snippets.json")), "{\n  \"collections\": [],\n  \"next_id\": 0\n}");
  // Deleting the data folder while running: the next save makes it again.
  std::filesystem::remove_all(folder());
  s.explore.history.record("RETURN 1", "", 1);
  s.save_files(StoredFile::HistoryFile);
  EXPECT_TRUE(std::filesystem::exists(file("history.json")));
}

TEST_F(AppFiles, ConnectionsReadBackWithTheirDefaults) {
  std::filesystem::create_directories(folder());
  // The first entry leaves out "database" and has an unknown key, "extra". The second gives every
  // known field. Both have to load without an error.
  write_bytes(file("connections.json"),
              R"([{"id":"c1","name":"box","endpoint":"bolt://h:7687","user":"u","ca_file":null,"extra":[1]},)"
              R"({"id":"c2","name":"tls","endpoint":"bolt+s://h:7687","user":"u","database":"films","ca_file":"/ca.pem"}])");
  AppState s = make_state();
  s.load_connections();
  ASSERT_TRUE(errors(s).empty());
  ASSERT_EQ(s.explore.connections.size(), 2u);
  EXPECT_EQ(s.explore.connections[0].database, "");
  EXPECT_FALSE(s.explore.connections[0].ca_file.has_value());
  EXPECT_EQ(s.explore.connections[1].ca_file, "/ca.pem");
  s.save_files(StoredFile::ConnectionsFile);
  // Saving writes the form in full: the missing database appears as "", ca_file stays an explicit
  // null, and the unknown "extra" is gone.
  EXPECT_EQ(read_bytes(file("connections.json")),
            "[\n  {\n    \"id\": \"c1\",\n    \"name\": \"box\",\n    \"endpoint\": \"bolt://h:7687\",\n"
            "    \"user\": \"u\",\n    \"database\": \"\",\n    \"ca_file\": null\n  },\n  {\n    \"id\": \"c2\",\n"
            "    \"name\": \"tls\",\n    \"endpoint\": \"bolt+s://h:7687\",\n    \"user\": \"u\",\n"
            "    \"database\": \"films\",\n    \"ca_file\": \"/ca.pem\"\n  }\n]");
}

// A file the application could not read, or whose content its reader
// refused, is reported once and stays byte for byte what it was, however
// often the records are saved afterwards.
TEST_F(AppFiles, BadFilesAreLoggedAndNeverOverwritten) {
  struct Case {
    std::string name;
    StoredFile file;
    std::string content;  // "" with `folder` or `huge` set: made below
    std::string error;    // the log line, with {} for the file's path
    bool folder = false;
    bool huge = false;
  };
  // The opening `{"entries":` takes 11 columns and is nesting level 1. The next 127 brackets fill
  // columns 12 to 138 and reach level 128, so the bracket in column 139 is the first one too deep.
  const std::string nested = "{\"entries\":" + std::string(100000, '[');
  // The messages come in two forms. Text that is not acceptable JSON is reported with the file's
  // full path and mostly a line and column, while valid JSON of the wrong shape is reported by
  // file name with the field or type at fault. In the duplicate key case the column, 15, is where
  // the second "entries" begins.
  const Case cases[] = {
      {"truncated", StoredFile::HistoryFile, R"({"entries":[{"query":"RETURN 1","datab)",
       "{} is not valid: syntax error while parsing object key - invalid string: missing closing quote; "
       "last read: '\"datab'; expected string literal at line 1 column 39. It is left as it is."},
      {"duplicate key", StoredFile::HistoryFile, R"({"entries":[],"entries":[]})",
       "{} is not valid: duplicate field `entries` at line 1 column 15. It is left as it is."},
      {"null database", StoredFile::HistoryFile, R"({"entries":[{"query":"RETURN 1","database":null,"at_ms":1}]})",
       "Could not read history.json: invalid type: null, expected a string. It is left as it is."},
      {"fraction for at_ms", StoredFile::HistoryFile, R"({"entries":[{"query":"q","database":"","at_ms":1.5}]})",
       "Could not read history.json: invalid type: a float, expected i64. It is left as it is."},
      {"missing query", StoredFile::HistoryFile, R"({"entries":[{"database":"","at_ms":1}]})",
       "Could not read history.json: missing field `query`. It is left as it is."},
      {"object for array", StoredFile::ConnectionsFile, "{}",
       "Could not read connections.json: invalid type: a map, expected a sequence. It is left as it is."},
      {"repeated id", StoredFile::ConnectionsFile,
       R"([{"id":"c1","name":"a","endpoint":"bolt://a:1","user":"u"},{"id":"c1","name":"b","endpoint":"bolt://b:1","user":"u"}])",
       "Could not read connections.json: connection id `c1` is given twice. It is left as it is."},
      {"two documents", StoredFile::ConnectionsFile, "[]\n[]",
       "{} is not valid: syntax error while parsing value - unexpected '['; expected end of input at line 2 column 1. "
       "It is left as it is."},
      {"nesting 10^5", StoredFile::HistoryFile, nested,
       "{} is not valid: nesting deeper than 128 levels at line 1 column 139. It is left as it is."},
      {"100 MB", StoredFile::HistoryFile, "", "{} is not valid: it holds 104857600 bytes, more than the 16777216 a "
       "file may hold. It is left as it is.", false, true},
      {"a folder in its place", StoredFile::ConnectionsFile, "",
       "could not read {}: Is a directory (os error 21). It is left as it is.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    const std::string path = file(stored_file_name(c.file));
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else if (c.huge) {
      write_bytes(path, "{\"entries\":[");
      // Growing the file with truncate gives it 100 * 1048576 = 104857600 bytes without writing
      // them. The limit in the message, 16777216, is 16 * 1048576.
      ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);
    } else {
      write_bytes(path, c.content);
    }
    const std::string before = c.folder ? "" : read_bytes(path);

    AppState s = make_state();
    // Both kinds are loaded though just one file is bad. The other is missing, which is silent, so
    // exactly one line is expected.
    s.load_connections();
    s.load_history();
    std::string expected = c.error;
    // Messages that give only the file name have no {} and stay as they are.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(errors(s), std::vector<std::string>{expected});
    EXPECT_EQ(s.untouched_files, std::vector<StoredFile>{c.file});
    // A refused file gives no records at all, not even the good ones before the fault: in the
    // repeated id case the first connection would have been valid by itself.
    EXPECT_TRUE(s.explore.history.entries.empty());
    EXPECT_TRUE(s.explore.connections.empty());

    // The records now differ from what is on disk, so a save that went through would change the
    // file's bytes.
    s.explore.history.record("RETURN 2", "", 2);
    s.explore.connections.push_back(SavedConnection{"c9", "n", "bolt://x:1", "u", "", std::nullopt});
    for (StoredFile f : kStoredFiles) s.save_files(f);
    // The list in the loop above already contains this file, so it is saved twice. The refusal has
    // to hold beyond the first attempt.
    s.save_files(c.file);
    if (c.folder) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
      EXPECT_EQ(read_bytes(path), before);
    }
    // The other files are still written.
    for (StoredFile f : kStoredFiles) {
      // The protection covers the one bad file. The others are written although they did not exist
      // when this state was loaded.
      if (f != c.file) {
        EXPECT_TRUE(std::filesystem::is_regular_file(file(stored_file_name(f))));
      }
    }
    EXPECT_EQ(errors(s).size(), 1u);  // refusing to save is silent
  }
}

TEST_F(AppFiles, AFailedSaveIsLoggedWithTheDisplayWord) {
  AppState s = make_state();
  // A file where the data folder should be: it cannot be created.
  write_bytes(folder(), "not a folder");
  // The save is asked for Connections, and the log line uses that word and not the file name. The
  // rest of the message depends on the step that failed, so only its start is compared.
  s.save_files(StoredFile::ConnectionsFile);
  ASSERT_EQ(errors(s).size(), 1u);
  EXPECT_TRUE(errors(s)[0].starts_with("Could not save Connections: could not ")) << errors(s)[0];
  // Nothing is protected: the next save tries again.
  std::filesystem::remove(folder());
  s.save_files(StoredFile::ConnectionsFile);
  // The one line is still that of the first failure. Unlike a file refused on loading, a failed
  // save does not block later ones, and this one succeeds once the obstacle is removed.
  EXPECT_EQ(errors(s).size(), 1u);
  EXPECT_EQ(read_bytes(file("connections.json")), "[]");
}

}  // namespace
}  // namespace qdb::app
