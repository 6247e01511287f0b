/*
 * Checks the storage file systems against real POSIX calls and against simulated failures. One
 * shared routine, exercise, takes a file system and a directory through creating, writing,
 * renaming, removing and locking, and it runs on the POSIX, confined and fault-injecting
 * implementations as well as on a view beneath a directory. The later tests cover what only the
 * fault-injecting one offers: chosen operations fail, a process dies after a number of operations,
 * and a crash discards whatever was not synced. Bytes and directory entries become durable
 * separately, so the tests sync the file and its directory as two steps.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "storage/confined_fs.h"
#include "storage/fault_fs.h"
#include "storage/fs.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Masks out the file type, so the result compares directly with an octal mode such as 0600.
std::uint32_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// The behaviour both implementations must share.
void exercise(FileSystem& fs, const std::string& dir) {
  ASSERT_TRUE(fs.create_dirs(dir + "/a/b"));
  ASSERT_TRUE(fs.create_dirs(dir + "/a/b"));  // present: no error
  const std::string f = dir + "/a/b/f";
  auto file = fs.open(f, OpenMode::CreateExclusive);
  ASSERT_TRUE(file) << file.error().to_string();
  auto again = fs.open(f, OpenMode::CreateExclusive);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_os_error(again.error(), EEXIST));

  // Writing at offset 4 first leaves a gap that the second write fills. The append then has to
  // land at offset 8, the end of the file, giving 9 bytes.
  ASSERT_TRUE((*file)->write_at(4, bytes("tail")));
  ASSERT_TRUE((*file)->write_at(0, bytes("head")));
  ASSERT_TRUE((*file)->append(bytes("!")));
  EXPECT_EQ(*(*file)->size(), 9u);
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(*(*file)->read_at(0, buf), 9u);  // short only at end of file
  buf.resize(9);
  EXPECT_EQ(text(buf), "headtail!");
  // Cuts "headtail!" back to "head". The next append must go to the new end at offset 4, not to
  // the old one at 9, so five bytes remain.
  ASSERT_TRUE((*file)->truncate(4));
  ASSERT_TRUE((*file)->append(bytes("+")));
  ASSERT_TRUE((*file)->sync());
  file->reset();
  EXPECT_EQ(text(*fs.read_file(f)), "head+");
  EXPECT_EQ(*fs.file_size(f), 5u);

  auto ro = fs.open(f, OpenMode::Read);
  ASSERT_TRUE(ro);
  // A handle opened for reading refuses writes.
  EXPECT_FALSE((*ro)->write_at(0, bytes("x")));

  ASSERT_TRUE(fs.rename(f, dir + "/a/g"));
  auto names = *fs.list(dir + "/a");
  // Sorted so that the comparison does not depend on the order in which entries are listed. Files
  // and directories both appear, by bare name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "g"}));
  EXPECT_TRUE(fs.sync_dir(dir + "/a"));
  ASSERT_TRUE(fs.remove(dir + "/a/g"));
  auto gone = fs.remove(dir + "/a/g");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_os_error(gone.error(), ENOENT));
  EXPECT_TRUE(is_os_error(fs.open(dir + "/a/g", OpenMode::Read).error(), ENOENT));
  EXPECT_TRUE(is_os_error(fs.file_size(dir + "/nope").error(), ENOENT));

  auto lock = fs.lock(dir + "/LOCK");
  ASSERT_TRUE(lock) << lock.error().to_string();
  // A lock that is taken fails at once instead of waiting, even when the same process asks again.
  auto second = fs.lock(dir + "/LOCK");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_os_error(second.error(), EWOULDBLOCK));
  lock->reset();
  // The lock returned here is a temporary, so it is dropped again at the end of the statement.
  EXPECT_TRUE(fs.lock(dir + "/LOCK"));
}

TEST(PosixFileSystem, SharedBehaviour) {
  testing::TempDir tmp;
  exercise(*posix_file_system(), tmp.path());
}

TEST(PosixFileSystem, CreatesPrivateFilesAndDirectories) {
  testing::TempDir tmp;
  auto& fs = *posix_file_system();
  // With the umask cleared, the modes checked below come from the file system's own requests and
  // not from the environment. The umask belongs to the whole process, so it is put back before the
  // checks.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(fs.create_dirs(tmp / "x/y"));
  ASSERT_TRUE(fs.open(tmp / "x/y/data", OpenMode::CreateExclusive));
  ::umask(old);
  EXPECT_EQ(mode_of(tmp / "x"), 0700u);
  EXPECT_EQ(mode_of(tmp / "x/y"), 0700u);
  EXPECT_EQ(mode_of(tmp / "x/y/data"), 0600u);
}

TEST(PosixFileSystem, ReadsFilesThatReportNoSize) {
  // Files under /proc report a size of 0, so read_file has to read on to the end of the file and
  // cannot rely on the reported size.
  auto content = posix_file_system()->read_file("/proc/self/status");
  ASSERT_TRUE(content);
  EXPECT_NE(text(*content).find("Name:"), std::string::npos);
}

TEST(FaultFileSystem, SharedBehaviour) {
  FaultFileSystem fs;
  exercise(fs, "/db");
}

// Paths relative to the root and absolute ones inside it, walked with
// openat2 and component by component.
TEST(ConfinedFileSystem, SharedBehaviour) {
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "component walk");
    // This switch is static and outlives the file system object. It is set before the root is
    // opened and turned back on after the loop so that later tests start with openat2 enabled.
    ConfinedFileSystem::use_openat2(openat2);
    testing::TempDir tmp;
    auto fs = ConfinedFileSystem::open_root(tmp.path());
    ASSERT_TRUE(fs) << fs.error().to_string();
    exercise(**fs, (*fs)->root());
    exercise(**fs, "rel");
  }
  ConfinedFileSystem::use_openat2(true);
}

TEST(FaultFileSystem, ViewBeneathADirectoryBehavesTheSame) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/top/root"));
  auto view = fs.beneath("/top/root");
  ASSERT_TRUE(view) << view.error().to_string();
  exercise(**view, "/top/root");
  exercise(**view, "rel");
  // The relative run went through the view, yet its directories show up in the outer file system
  // below /top/root: "rel/a/b" became "/top/root/rel/a/b".
  EXPECT_EQ(*fs.entry_kind("/top/root/rel/a/b"), EntryKind::Directory);
}

TEST(FaultFileSystem, CrashDropsWhatWasNotSynced) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/d"));
  auto write = [&](const std::string& name, std::string_view content, bool sync) {
    auto f = *fs.open("/d/" + name, OpenMode::CreateExclusive);
    ASSERT_TRUE(f->append(bytes(content)));
    if (sync) {
      ASSERT_TRUE(f->sync());
    }
  };
  write("synced", "kept", true);
  write("unsynced", "lost", false);
  // Makes the names "synced" and "unsynced" durable. Whatever changes in the directory after this
  // point is lost in the crash.
  ASSERT_TRUE(fs.sync_dir("/d"));
  write("late", "entry not synced", true);  // bytes synced, entry not
  {
    auto f = *fs.open("/d/synced", OpenMode::Write);
    ASSERT_TRUE(f->append(bytes("+more")));  // never synced
  }
  ASSERT_TRUE(fs.rename("/d/synced", "/d/renamed"));  // directory not synced
  auto stale = *fs.open("/d/renamed", OpenMode::Read);

  fs.crash();

  // "late" loses its name although its bytes were synced, and the rename is undone. "unsynced"
  // keeps its name but none of its bytes, and "synced" loses only "+more".
  auto names = *fs.list("/d");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"synced", "unsynced"}));
  EXPECT_EQ(text(*fs.read_file("/d/synced")), "kept");
  EXPECT_EQ(*fs.file_size("/d/unsynced"), 0u);
  std::vector<std::uint8_t> buf(4);
  EXPECT_FALSE(stale->read_at(0, buf));  // a handle of the dead process
}

TEST(FaultFileSystem, FailsTheChosenOperation) {
  struct Case {
    Fault fault;
    int fails_at;  // which of five writes fails, 0 for none
    int error;
  };
  // A fault with no count hits the first matching operation. A path that does not match, or a kind
  // of operation that the loop never performs, leaves all five writes alone.
  const Case cases[] = {
      {Fault::on(FsOp::Write, 3), 3, EIO},
      {Fault::on(FsOp::Write).with_error(ENOSPC), 1, ENOSPC},
      {Fault::on(FsOp::Write, 2).on_path("other"), 0, 0},
      {Fault::on(FsOp::Sync), 0, 0},
  };
  for (const auto& c : cases) {
    FaultFileSystem fs;
    ASSERT_TRUE(fs.create_dirs("/d"));
    auto f = *fs.open("/d/file", OpenMode::CreateExclusive);
    fs.add_fault(c.fault);
    int failed = 0;
    int error = 0;
    for (int i = 1; i <= 5; ++i) {
      auto r = f->append(bytes("x"));
      // Only the first failure is kept, since the expected columns describe the first failing
      // write.
      if (!r && failed == 0) {
        failed = i;
        error = r.error().os_error();
      }
    }
    EXPECT_EQ(failed, c.fails_at) << fs_op_name(c.fault.op) << " " << c.fault.nth;
    EXPECT_EQ(error, c.error);
  }
}

TEST(FaultFileSystem, ShortWriteLandsHalfThenFails) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/d"));
  auto f = *fs.open("/d/file", OpenMode::CreateExclusive);
  // Half of the eight bytes land before the error is returned, so "1234" can be read back.
  fs.add_fault(Fault::on(FsOp::Write).with_error(ENOSPC).torn());
  auto r = f->append(bytes("12345678"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_os_error(r.error(), ENOSPC));
  EXPECT_EQ(text(*fs.read_file("/d/file")), "1234");
}

// A landing fault reports the error of an operation that happened, as a
// rename, a removal or a sync may: its effect is there, and a sync's bytes
// survive a crash.
TEST(FaultFileSystem, ALandingFaultFailsAnOperationThatHappened) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/d"));
  auto put = [&](const std::string& name) {
    auto f = *fs.open("/d/" + name, OpenMode::CreateExclusive);
    ASSERT_TRUE(f->append(bytes(name)));
    ASSERT_TRUE(f->sync());
  };
  put("a");
  put("gone");
  ASSERT_TRUE(fs.sync_dir("/d"));
  // EIO is the error a fault gives when with_error is not used.
  const auto fails_landed = [](const Result<>& r) { return !r && is_os_error(r.error(), EIO); };

  fs.add_fault(Fault::on(FsOp::Rename).landing());
  EXPECT_TRUE(fails_landed(fs.rename("/d/a", "/d/b")));
  EXPECT_EQ(*fs.entry_kind("/d/a"), EntryKind::Missing);
  EXPECT_EQ(text(*fs.read_file("/d/b")), "a");
  fs.add_fault(Fault::on(FsOp::Remove).landing());
  EXPECT_TRUE(fails_landed(fs.remove("/d/gone")));
  EXPECT_EQ(*fs.entry_kind("/d/gone"), EntryKind::Missing);
  {
    auto f = *fs.open("/d/b", OpenMode::Write);
    // The append reports failure but its bytes are in the file, and the failing sync after it
    // still makes them durable. That is why "+more" survives the crash below.
    fs.add_fault(Fault::on(FsOp::Write).landing());
    EXPECT_TRUE(fails_landed(f->append(bytes("+more"))));
    fs.add_fault(Fault::on(FsOp::Sync).landing());
    EXPECT_TRUE(fails_landed(f->sync()));
  }
  // This makes the rename and the removal durable. Without it the crash would bring back "a" and
  // "gone".
  fs.add_fault(Fault::on(FsOp::SyncDir).landing());
  EXPECT_TRUE(fails_landed(fs.sync_dir("/d")));
  // Without landing the rename does nothing.
  fs.add_fault(Fault::on(FsOp::Rename));
  EXPECT_FALSE(fs.rename("/d/b", "/d/c"));
  fs.crash();
  auto names = *fs.list("/d");
  EXPECT_EQ(names, std::vector<std::string>{"b"});
  EXPECT_EQ(text(*fs.read_file("/d/b")), "a+more");
}

TEST(FaultFileSystem, StickyFaultKeepsFailing) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/d"));
  auto f = *fs.open("/d/file", OpenMode::CreateExclusive);
  // The count and the repetition combine: the first sync passes, and from the second on each one
  // fails until the faults are cleared.
  fs.add_fault(Fault::on(FsOp::Sync, 2).repeating());
  EXPECT_TRUE(f->sync());
  EXPECT_FALSE(f->sync());
  EXPECT_FALSE(f->sync());
  fs.clear_faults();
  EXPECT_TRUE(f->sync());
}

TEST(FaultFileSystem, DyingProcessWritesNothingFurther) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/d"));
  auto f = *fs.open("/d/file", OpenMode::CreateExclusive);
  // The entry must be durable before the countdown starts, or the crash would drop the file
  // together with its synced byte.
  ASSERT_TRUE(fs.sync_dir("/d"));
  fs.die_after(2);
  EXPECT_TRUE(f->append(bytes("a")));
  EXPECT_TRUE(f->sync());
  // Using up the two allowed operations does not kill the process; the next attempt does. From
  // then on listing and locking fail too, until crash() starts afresh.
  EXPECT_FALSE(fs.dead());
  EXPECT_FALSE(f->append(bytes("b")));
  EXPECT_TRUE(fs.dead());
  EXPECT_FALSE(fs.list("/d"));
  auto lock = fs.lock("/d/LOCK");
  EXPECT_FALSE(lock);
  fs.crash();
  EXPECT_EQ(text(*fs.read_file("/d/file")), "a");
  EXPECT_TRUE(fs.lock("/d/LOCK"));
}

TEST(FaultFileSystem, CrashReleasesLocks) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/d"));
  auto held = fs.lock("/d/LOCK");
  ASSERT_TRUE(held);
  fs.crash();
  auto again = fs.lock("/d/LOCK");
  ASSERT_TRUE(again);
  held->reset();  // the dead holder's release must not free the new holder's lock
  EXPECT_FALSE(fs.lock("/d/LOCK"));
}

TEST(Paths, JoinAndParent) {
  EXPECT_EQ(path_join("/a", "b"), "/a/b");
  EXPECT_EQ(path_join("/a/", "b"), "/a/b");
  EXPECT_EQ(parent_path("/a/b/c"), "/a/b");
  // A trailing slash does not count as a component, and a bare name has "." as its parent.
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(parent_path("/c"), "/");
  EXPECT_EQ(parent_path("c"), ".");
}

}  // namespace
}  // namespace qdb
