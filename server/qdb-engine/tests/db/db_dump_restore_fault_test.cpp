// Dumps, backups and restores reach their files through the database's file
// layer, so the fault file system stands in for every one of their steps.
// Each operation of a dump and of a restore fails in turn (EIO, ENOSPC, a
// torn write) and the process dies at each one (every operation from there
// on fails, then a crash drops what was not synced): the step reports an
// error naming the file it was at, no half-written dump is left where a
// dump is looked for, and the database reopens whole: as it was before a
// failed dump, and before or after a restore, never between.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/dumps.h"
#include "db/restore.h"
#include "db/schema.h"
#include "db_test_util.h"
#include "storage/codec.h"
#include "storage/fault_fs.h"
#include "storage/mutation_codec.h"
#include "storage/snapshot.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::engine_env_name;
using testing::iv;
using testing::sv;

constexpr const char* kDumps = "/dumps";
constexpr const char* kDbDir = "/db";

DatabaseOptions durable_options(StorageEngine engine) {
  DatabaseOptions o = DatabaseOptions::durable(kDbDir, MapEnv());
  o.engine = engine;
  o.durability = Durability::Sync;
  o.dump_root = kDumps;
  return o;
}

Result<std::unique_ptr<Database>> open_db(const std::shared_ptr<FaultFileSystem>& fs, StorageEngine engine) {
  return Database::open("f", durable_options(engine), std::nullopt, fs, MapEnv());
}

// The committed state, independent of the order the stores list it in.
std::vector<std::string> image_of(const std::vector<Mutation>& all) {
  std::vector<std::string> out;
  for (const Mutation& m : all) {
    ByteBuf b;
    encode_mutation(b, m);
    out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> image(Database& db) {
  auto all = db.dumps().all_mutations();
  EXPECT_TRUE(all) << all.error().to_string();
  return all ? image_of(*all) : std::vector<std::string>{};
}

// An index, labelled nodes with properties and relationships between them;
// the seed sets the values.
void fill(Database& db, int seed) {
  ASSERT_TRUE(db.schema().create_index("P", "x"));
  std::vector<NodeId> nodes;
  for (int i = 0; i < 6; ++i) {
    auto n = db.create_node({"P"}, {{"x", iv(seed * 100 + i)}, {"s", sv("v" + std::to_string(seed + i))}});
    ASSERT_TRUE(n) << n.error().to_string();
    nodes.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    ASSERT_TRUE(db.create_rel("R", nodes[i], nodes[i + 1], {{"w", iv(seed + static_cast<int>(i))}}));
  }
}

// The dump file's mutations, or none when it is missing or unreadable.
std::optional<std::vector<std::string>> dump_image(FaultFileSystem& fs, const std::string& path) {
  auto read = read_snapshot_at(fs, path);
  if (!read || !*read) return std::nullopt;
  return image_of((*read)->mutations);
}

std::vector<std::string> names_in(FaultFileSystem& fs, const std::string& dir) {
  auto names = fs.list(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

// One failure of the file system to inject.
struct Failure {
  FsOp op;
  std::uint64_t nth;
  int error;
  bool torn;
};

std::string describe(const Failure& f) {
  return fmt::format("{} #{} {}{}", fs_op_name(f.op), f.nth, f.error == ENOSPC ? "ENOSPC" : "EIO",
                     f.torn ? " torn" : "");
}

using OpCounts = std::array<std::uint64_t, kFsOpCount>;

OpCounts counts_of(const FaultFileSystem& fs) {
  OpCounts c{};
  for (std::size_t i = 0; i < kFsOpCount; ++i) c[i] = fs.count(static_cast<FsOp>(i));
  return c;
}

// Every operation the step made, failed in turn: EIO at each, ENOSPC where
// space runs out (creating, writing, syncing), and a torn write at each
// write.
std::vector<Failure> failures_of(const OpCounts& before, const OpCounts& after) {
  std::vector<Failure> out;
  for (std::size_t i = 0; i < kFsOpCount; ++i) {
    const FsOp op = static_cast<FsOp>(i);
    for (std::uint64_t nth = 1; nth <= after[i] - before[i]; ++nth) {
      out.push_back({op, nth, EIO, false});
      if (op == FsOp::Write || op == FsOp::Create || op == FsOp::MkDir || op == FsOp::Sync) {
        out.push_back({op, nth, ENOSPC, false});
      }
      if (op == FsOp::Write) out.push_back({op, nth, EIO, true});
    }
  }
  return out;
}

// A database at /db with its contents, and a dump root.
struct Scene {
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::unique_ptr<Database> db;
  std::vector<std::string> before;
};

Scene make_scene(StorageEngine engine) {
  Scene s;
  EXPECT_TRUE(s.fs->create_dir(kDumps));
  EXPECT_TRUE(s.fs->sync_dir("/"));
  auto db = open_db(s.fs, engine);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return s;
  s.db = std::move(*db);
  fill(*s.db, 1);
  s.before = image(*s.db);
  return s;
}

// Closes the database and opens the directory again with the faults gone.
std::vector<std::string> reopened(Scene& s, StorageEngine engine) {
  s.db.reset();
  s.fs->clear_faults();
  auto db = open_db(s.fs, engine);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return {};
  s.db = std::move(*db);
  return image(*s.db);
}

class DumpRestoreFaultTest : public ::testing::TestWithParam<StorageEngine> {};

// An error names the file or directory it met: one of the dump root or of
// the database directory.
bool names_a_file(const EngineError& e) {
  const std::string& t = e.text();
  return t.find(kDumps) != std::string::npos || t.find(kDbDir) != std::string::npos;
}

// Runs the step while the process dies after `ops` operations of the file
// system, then drops the database and crashes; gives whether the step
// finished before the process died.
bool run_dying(Scene& s, std::uint64_t ops, const std::function<Result<>(Database&)>& step) {
  s.fs->die_after(ops);
  const auto r = step(*s.db);
  const bool finished = r && !s.fs->dead();
  if (!r) {
    EXPECT_TRUE(names_a_file(r.error())) << r.error().to_string();
  }
  s.db.reset();
  s.fs->crash();
  return finished;
}

// --- dumps ---------------------------------------------------------------------------

// What a dump cannot do without: a failure here fails the dump. Looking,
// listing and reading may be refused on the way to a dump that succeeds
// anyway (the search for stale dumps, the checks of database directories
// above the root).
bool must_fail(FsOp op) {
  return op == FsOp::Create || op == FsOp::Write || op == FsOp::Sync || op == FsOp::SyncDir || op == FsOp::Rename ||
         op == FsOp::MkDir;
}

struct DumpCase {
  const char* what;
  // The directory the dump lands in, and the step.
  std::string dir;
  std::function<Result<>(Database&)> run;
  // Whether an earlier dump stands at the target, which a failed dump leaves.
  bool replaces;
};

std::vector<DumpCase> dump_cases() {
  return {
      {"a dump into a new directory", "/dumps/d/e",
       [](Database& db) { return db.dumps().dump_to_path("d/e/a.qdb"); }, false},
      {"a dump replacing an earlier one", kDumps,
       [](Database& db) { return db.dumps().dump_to_path("old.qdb"); }, true},
      {"a dump to the backup directory", "/db/backup",
       [](Database& db) -> Result<> {
         QDB_TRY(db.dumps().dump_to_backup());
         return {};
       },
       false},
  };
}

// A case that replaces an earlier dump writes it first and commits more, so
// the two dumps differ; gives the earlier dump's contents.
std::optional<std::vector<std::string>> prepare_dump(Scene& s, const DumpCase& c) {
  if (!c.replaces) return std::nullopt;
  EXPECT_TRUE(s.db->dumps().dump_to_path("old.qdb"));
  EXPECT_TRUE(s.db->create_node({"Later"}, {{"x", iv(7)}}));
  std::vector<std::string> earlier = std::exchange(s.before, image(*s.db));
  return earlier;
}

// What a failed or interrupted dump may leave in its directory: the earlier
// dump as it was, or a whole dump of the database, and no temporary.
void expect_clean_dump_dir(FaultFileSystem& fs, const DumpCase& c, const std::vector<std::string>& state,
                           const std::optional<std::vector<std::string>>& earlier) {
  for (const std::string& name : names_in(fs, c.dir)) {
    const std::string path = path_join(c.dir, name);
    EXPECT_FALSE(name.ends_with(".tmp")) << path << " left behind";
    if (!name.ends_with(".qdb")) continue;
    const auto got = dump_image(fs, path);
    ASSERT_TRUE(got) << path << " is not a whole dump";
    EXPECT_TRUE(*got == state || (earlier && *got == *earlier)) << path << " holds neither dump";
  }
}

TEST_P(DumpRestoreFaultTest, EveryStepOfADumpFailsCleanly) {
  const StorageEngine engine = GetParam();
  for (const DumpCase& c : dump_cases()) {
    SCOPED_TRACE(c.what);
    // A dry run finds the operations the dump makes.
    std::vector<Failure> failures;
    {
      Scene s = make_scene(engine);
      ASSERT_TRUE(s.db);
      prepare_dump(s, c);
      const OpCounts at = counts_of(*s.fs);
      const auto r = c.run(*s.db);
      ASSERT_TRUE(r) << r.error().to_string();
      failures = failures_of(at, counts_of(*s.fs));
      expect_clean_dump_dir(*s.fs, c, s.before, std::nullopt);
    }
    ASSERT_GT(failures.size(), 10u);
    for (const Failure& f : failures) {
      SCOPED_TRACE(describe(f));
      Scene s = make_scene(engine);
      ASSERT_TRUE(s.db);
      const auto earlier = prepare_dump(s, c);
      Fault fault = Fault::on(f.op, f.nth).with_error(f.error);
      if (f.torn) fault.torn();
      s.fs->add_fault(fault);
      const auto r = c.run(*s.db);
      if (!r) {
        EXPECT_TRUE(names_a_file(r.error())) << "names no file: " << r.error().to_string();
      } else {
        EXPECT_FALSE(must_fail(f.op)) << "the dump ignored the failure";
      }
      s.fs->clear_faults();
      expect_clean_dump_dir(*s.fs, c, s.before, earlier);
      EXPECT_EQ(image(*s.db), s.before);
      EXPECT_EQ(reopened(s, engine), s.before);
    }
  }
}

TEST_P(DumpRestoreFaultTest, ADumpInterruptedAtAnyStepLeavesTheDatabaseWhole) {
  const StorageEngine engine = GetParam();
  for (const DumpCase& c : dump_cases()) {
    SCOPED_TRACE(c.what);
    for (std::uint64_t ops = 0;; ++ops) {
      SCOPED_TRACE(::testing::Message() << "dying after " << ops << " operations");
      Scene s = make_scene(engine);
      ASSERT_TRUE(s.db);
      const auto earlier = prepare_dump(s, c);
      const bool finished = run_dying(s, ops, c.run);
      expect_clean_dump_dir(*s.fs, c, s.before, earlier);
      EXPECT_EQ(reopened(s, engine), s.before);
      if (finished) break;
      ASSERT_LT(ops, 500u) << "the dump never finished";
    }
  }
}

// --- restores ------------------------------------------------------------------------

// A database that is to be restored, and a dump of other contents.
struct RestoreScene : Scene {
  std::vector<std::string> dumped;
};

RestoreScene make_restore_scene(StorageEngine engine) {
  RestoreScene s;
  static_cast<Scene&>(s) = make_scene(engine);
  DatabaseOptions o = DatabaseOptions::is_volatile(MapEnv());
  o.dump_root = kDumps;
  auto source = Database::open("s", std::move(o), std::nullopt, s.fs, MapEnv());
  EXPECT_TRUE(source) << source.error().to_string();
  if (!source) return s;
  fill(**source, 2);
  EXPECT_TRUE((*source)->create_node({"Q"}, {{"only", iv(1)}}));
  EXPECT_TRUE((*source)->dumps().dump_to_path("b.qdb"));
  s.dumped = image(**source);
  return s;
}

struct RestoreCase {
  const char* what;
  std::function<Result<>(Database&)> run;
};

const RestoreCase kRestoreCases[] = {
    {"a restore from the dump root", [](Database& db) { return db.restores().restore("b.qdb"); }},
    {"a restore from a file", [](Database& db) { return db.restores().restore_from("/dumps/b.qdb", false); }},
};

TEST_P(DumpRestoreFaultTest, EveryStepOfARestoreFailsCleanly) {
  const StorageEngine engine = GetParam();
  for (const RestoreCase& c : kRestoreCases) {
    SCOPED_TRACE(c.what);
    std::vector<Failure> failures;
    {
      RestoreScene s = make_restore_scene(engine);
      ASSERT_TRUE(s.db);
      const OpCounts at = counts_of(*s.fs);
      const auto r = c.run(*s.db);
      ASSERT_TRUE(r) << r.error().to_string();
      failures = failures_of(at, counts_of(*s.fs));
      EXPECT_EQ(image(*s.db), s.dumped);
      EXPECT_EQ(reopened(s, engine), s.dumped);
    }
    ASSERT_GT(failures.size(), 10u);
    std::size_t kept_old = 0;
    for (const Failure& f : failures) {
      SCOPED_TRACE(describe(f));
      RestoreScene s = make_restore_scene(engine);
      ASSERT_TRUE(s.db);
      Fault fault = Fault::on(f.op, f.nth).with_error(f.error);
      if (f.torn) fault.torn();
      s.fs->add_fault(fault);
      const auto r = c.run(*s.db);
      if (r) {
        EXPECT_EQ(image(*s.db), s.dumped);
        EXPECT_EQ(reopened(s, engine), s.dumped);
        continue;
      }
      EXPECT_TRUE(names_a_file(r.error())) << "names no file: " << r.error().to_string();
      const std::vector<std::string> after = reopened(s, engine);
      if (after == s.before) {
        ++kept_old;
      } else {
        EXPECT_EQ(after, s.dumped) << "reopened neither as before nor as restored: " << r.error().to_string();
      }
    }
    EXPECT_GT(kept_old, 0u);
  }
}

TEST_P(DumpRestoreFaultTest, ARestoreInterruptedAtAnyStepReopensBeforeOrAfter) {
  const StorageEngine engine = GetParam();
  for (const RestoreCase& c : kRestoreCases) {
    SCOPED_TRACE(c.what);
    bool saw_before = false;
    for (std::uint64_t ops = 0;; ++ops) {
      SCOPED_TRACE(::testing::Message() << "dying after " << ops << " operations");
      RestoreScene s = make_restore_scene(engine);
      ASSERT_TRUE(s.db);
      const bool finished = run_dying(s, ops, c.run);
      const std::vector<std::string> after = reopened(s, engine);
      if (finished) {
        EXPECT_EQ(after, s.dumped);
        break;
      }
      if (after == s.before) {
        saw_before = true;
      } else {
        EXPECT_EQ(after, s.dumped) << "reopened neither as before nor as restored";
      }
      ASSERT_LT(ops, 5000u) << "the restore never finished";
    }
    EXPECT_TRUE(saw_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DumpRestoreFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
