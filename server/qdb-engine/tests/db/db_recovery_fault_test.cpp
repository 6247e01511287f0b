// Recovery that cannot prove it has every acknowledged commit refuses to open
// and changes nothing: a transient failure opening a file, a base state gone
// or older than the log, a log cut or removed after a clean close. Each case
// names the file, and with the fault gone the directory opens whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/database.h"
#include "db_test_util.h"
#include "log_test_util.h"
#include "paged/manifest.h"
#include "storage/fault_fs.h"
#include "storage/log_format.h"
#include "storage/mutation_codec.h"
#include "db/checkpoint.h"
#include "db/dumps.h"
#include "db/restore.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::engine_env_name;
using testing::iv;

DatabaseOptions options(StorageEngine engine) {
  DatabaseOptions o = DatabaseOptions::durable("/db", MapEnv());
  o.engine = engine;
  o.durability = Durability::Sync;
  return o;
}

Result<std::unique_ptr<Database>> open_on(const std::shared_ptr<FaultFileSystem>& fs, StorageEngine engine) {
  return Database::open("r", options(engine), std::nullopt, fs, MapEnv());
}

// The committed state, independent of the order the stores list it in.
std::vector<std::string> state_image(Database& db) {
  auto all = db.dumps().all_mutations();
  EXPECT_TRUE(all) << all.error().to_string();
  std::vector<std::string> out;
  if (!all) return out;
  for (const Mutation& m : *all) {
    ByteBuf b;
    encode_mutation(b, m);
    out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every file under a directory with its bytes.
using FileMap = std::map<std::string, std::vector<std::uint8_t>>;
void collect_files(FaultFileSystem& fs, const std::string& dir, FileMap& out) {
  auto names = fs.list(dir);
  ASSERT_TRUE(names) << names.error().to_string();
  for (const std::string& name : *names) {
    const std::string path = path_join(dir, name);
    if (*fs.entry_kind(path) == EntryKind::Directory) {
      collect_files(fs, path, out);
    } else {
      out[path] = testing::file_bytes(fs, path);
    }
  }
}
FileMap files_of(FaultFileSystem& fs) {
  FileMap out;
  collect_files(fs, "/db", out);
  return out;
}

// Three checkpointed rounds of commits and a clean close: 10 nodes, a
// checkpoint, 5 more, a checkpoint, 3 more. Paged keeps two generations.
std::vector<std::string> populate(const std::shared_ptr<FaultFileSystem>& fs, StorageEngine engine) {
  auto db = open_on(fs, engine);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return {};
  int n = 0;
  for (int round : {10, 5, 3}) {
    for (int i = 0; i < round; ++i, ++n) {
      EXPECT_TRUE((*db)->create_node({"N"}, {{"n", iv(n)}}));
    }
    if (round != 3) {
      EXPECT_TRUE((*db)->checkpoints().checkpoint());
    }
  }
  return state_image(**db);
}

class RecoveryFaultTest : public ::testing::TestWithParam<StorageEngine> {};

// Every open of an existing file on the way through an open fails in turn,
// with each of ENOENT, EACCES and EIO. A missing log or snapshot must never
// be assumed from the error: the open either fails naming a file, leaving
// every byte on disk as it was, or opens with every commit.
TEST_P(RecoveryFaultTest, AFailedOpenOfAnyFileLosesNothing) {
  for (int err : {ENOENT, EACCES, EIO}) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << "errno " << err << " at open " << nth);
      auto fs = std::make_shared<FaultFileSystem>();
      const std::vector<std::string> expected = populate(fs, GetParam());
      ASSERT_EQ(expected.size() >= 18, true);
      const FileMap before = files_of(*fs);
      const std::uint64_t opens = fs->count(FsOp::Open);
      fs->add_fault(Fault::on(FsOp::Open, nth).with_error(err));
      {
        auto db = open_on(fs, GetParam());
        if (fs->count(FsOp::Open) - opens < nth) {
          // The open needed fewer files than this: every one was covered.
          ASSERT_TRUE(db) << db.error().to_string();
          break;
        }
        if (db) {
          EXPECT_EQ(state_image(**db), expected) << "opened without every commit";
        } else {
          EXPECT_NE(db.error().text().find("/db/"), std::string::npos) << db.error().to_string();
          EXPECT_EQ(files_of(*fs), before) << db.error().to_string();
        }
      }
      fs->clear_faults();
      auto again = open_on(fs, GetParam());
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(state_image(**again), expected);
    }
  }
}

// Each file of a closed directory in turn answers its open once with
// ENOENT, although it is there: the open either opens every commit, or
// fails saying that it may be retried and naming the file, never calling
// it missing; the retry opens whole.
TEST_P(RecoveryFaultTest, AFileReportedMissingOnceIsNeverCalledMissing) {
  auto fs = std::make_shared<FaultFileSystem>();
  const std::vector<std::string> expected = populate(fs, GetParam());
  for (const auto& [path, bytes] : files_of(*fs)) {
    SCOPED_TRACE(path);
    fs->add_fault(Fault::on(FsOp::Open).on_path(path).with_error(ENOENT));
    {
      auto db = open_on(fs, GetParam());
      if (db) {
        EXPECT_EQ(state_image(**db), expected) << "opened without every commit";
      } else {
        EXPECT_EQ(db.error().kind(), EngineError::Kind::Io) << db.error().to_string();
        EXPECT_EQ(db.error().text(),
                  path + " could not be opened, yet exists: the open failed and may be retried; nothing was changed");
      }
    }
    fs->clear_faults();
    auto again = open_on(fs, GetParam());
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_EQ(state_image(**again), expected);
  }
}

// Damage a crash cannot cause, made after a clean close: the open refuses
// with a message naming the damaged file and leaves the directory as it was,
// so putting the file back opens everything.
TEST_P(RecoveryFaultTest, ABaseOrLogLostAfterACleanCloseIsRefused) {
  struct Case {
    const char* what;
    std::string file;
    bool applies;
    // Rewrites the file's bytes, or removes it when it gives none.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)> damage;
    std::vector<std::string> says;
  };
  const StorageEngine engine = GetParam();
  const auto removed = [](const std::vector<std::uint8_t>&) { return std::optional<std::vector<std::uint8_t>>(); };
  const auto emptied = [](const std::vector<std::uint8_t>&) {
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
  };
  const auto halved = [](const std::vector<std::uint8_t>& b) {
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(b.begin(), b.begin() + b.size() / 2));
  };
  std::string older_manifest;
  const auto rewound = [&](const std::vector<std::uint8_t>&) {
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(older_manifest.begin(),
                                                                              older_manifest.end()));
  };
  const Case cases[] = {
      {"snapshot removed", "/db/snapshot.qdb", engine == StorageEngine::Resident, removed,
       {"/db/snapshot.qdb is missing", "LSNs 1 to 15"}},
      {"CURRENT rewound", "/db/nimbrel/CURRENT", engine == StorageEngine::Paged, rewound,
       {"continues at LSN 16", "named by /db/nimbrel/CURRENT", "holds commits only through LSN 10"}},
      {"wal.log emptied", "/db/wal.log", true, emptied, {"/db/wal.log", "/db/wal.end", "through LSN 18"}},
      {"wal.log removed", "/db/wal.log", true, removed, {"/db/wal.log", "/db/wal.end", "through LSN 18"}},
      {"wal.log cut in the middle", "/db/wal.log", true, halved, {"/db/wal.log", "through LSN 18"}},
  };
  for (const Case& c : cases) {
    if (!c.applies) continue;
    SCOPED_TRACE(c.what);
    auto fs = std::make_shared<FaultFileSystem>();
    const std::vector<std::string> expected = populate(fs, engine);
    if (engine == StorageEngine::Paged) {
      // The generation before the current one: two flushes, two manifests.
      const auto current = testing::file_bytes(*fs, "/db/nimbrel/CURRENT");
      const std::string name(current.begin(), current.end() - 1);
      older_manifest = manifest_file_name(*parse_manifest_name(name) - 1) + "\n";
    }
    const std::vector<std::uint8_t> original = testing::file_bytes(*fs, c.file);
    ASSERT_FALSE(original.empty());
    if (auto bytes = c.damage(original)) {
      testing::put_file(*fs, c.file, *bytes);
    } else {
      ASSERT_TRUE(fs->remove(c.file));
    }
    const FileMap damaged = files_of(*fs);
    {
      auto db = open_on(fs, engine);
      ASSERT_FALSE(db) << "opened with " << state_image(**db).size() << " of " << expected.size() << " mutations";
      EXPECT_EQ(db.error().kind(), EngineError::Kind::Corrupt) << db.error().to_string();
      for (const std::string& text : c.says) {
        EXPECT_NE(db.error().text().find(text), std::string::npos) << db.error().text() << "\nlacks: " << text;
      }
      EXPECT_EQ(files_of(*fs), damaged) << "the refused open changed the directory";
    }
    testing::put_file(*fs, c.file, original);
    auto again = open_on(fs, engine);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(state_image(**again), expected);
  }
}

// The file each engine's base state is read from after a checkpoint.
std::string base_file(StorageEngine engine) {
  return engine == StorageEngine::Paged ? "/db/nimbrel/CURRENT" : "/db/snapshot.qdb";
}

// Ten nodes held by a base state of their own and an emptied log: committed
// and checkpointed, or, for a hybrid database, committed as a resident one
// and converted (its checkpoint keeps the log). No properties, so a hybrid
// open seeds nothing into the log.
std::unique_ptr<Database> ten_nodes(const std::shared_ptr<FaultFileSystem>& fs, StorageEngine engine) {
  const bool hybrid = engine == StorageEngine::Hybrid;
  auto db = open_on(fs, hybrid ? StorageEngine::Resident : engine);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return nullptr;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE((*db)->create_node({"N"}, {}));
  if (hybrid) {
    auto converted = (*db)->restores().convert_engine(StorageEngine::Hybrid);
    EXPECT_TRUE(converted) << converted.error().to_string();
  }
  return std::move(*db);
}

// A checkpoint empties the log once the base holds everything; an open that
// is then told the base file is not there must not take the directory for a
// new database: it refuses naming the file, or opens whole from the log.
// With the fault gone the directory opens whole.
TEST_P(RecoveryFaultTest, AnUnreadableBaseAfterACheckpointIsNeverAnEmptyDatabase) {
  using Db = std::unique_ptr<Database>;
  struct Case {
    const char* what;
    // After the ten nodes: what empties the log, and the closes after it;
    // it may change the state the directory must open to.
    std::function<void(const std::shared_ptr<FaultFileSystem>&, Db, std::vector<std::string>&)> run;
    // The log alone cannot hold the commits: the open must fail so. The
    // base is there all along, so the failure says the open may be retried.
    bool refused = false;
  };
  const StorageEngine engine = GetParam();
  const Case cases[] = {
      {"the end record of the checkpoint cannot be created",
       [](const std::shared_ptr<FaultFileSystem>& fs, Db db, std::vector<std::string>&) {
         fs->add_fault(Fault::on(FsOp::Create).on_path("wal.end.tmp").with_error(EIO));
         (void)db->checkpoints().checkpoint();
       },
       false},
      {"a checkpoint, then a clean close, open and close",
       [engine](const std::shared_ptr<FaultFileSystem>& fs, Db db, std::vector<std::string>&) {
         ASSERT_TRUE(db->checkpoints().checkpoint());
         db.reset();
         auto again = open_on(fs, engine);
         ASSERT_TRUE(again) << again.error().to_string();
       },
       true},
      // A replica's image starts at LSN 0: no LSN can tell it is needed,
      // only the file, found there after all.
      {"a replica's bootstrap image restored over it",
       [](const std::shared_ptr<FaultFileSystem>&, Db db, std::vector<std::string>& expected) {
         auto dump = db->dumps().dump_to_backup();
         ASSERT_TRUE(dump) << dump.error().to_string();
         ASSERT_TRUE(db->restores().restore_from(dump->path, true));
         expected = state_image(*db);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = ten_nodes(fs, engine);
    ASSERT_TRUE(db);
    std::vector<std::string> expected = state_image(*db);
    c.run(fs, std::move(db), expected);
    ASSERT_FALSE(expected.empty());
    fs->clear_faults();
    fs->add_fault(Fault::on(FsOp::Open).on_path(base_file(engine)).with_error(ENOENT));
    {
      auto opened = open_on(fs, engine);
      if (opened) {
        EXPECT_FALSE(c.refused) << "opened without its base";
        EXPECT_EQ(state_image(**opened), expected) << "opened without every commit";
      } else {
        EXPECT_EQ(opened.error().kind(), EngineError::Kind::Io) << opened.error().to_string();
        EXPECT_EQ(opened.error().text(), base_file(engine) + " could not be opened, yet exists: the open failed and "
                                                             "may be retried; nothing was changed");
      }
    }
    fs->clear_faults();
    auto again = open_on(fs, engine);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(state_image(**again), expected);
  }
}

// The process dies after each I/O operation of that checkpoint in turn;
// then every open is told the base file is not there, once after the crash
// and once after a clean close: each refuses naming it, or opens whole.
TEST_P(RecoveryFaultTest, ACrashAtEveryStepOfACheckpointThenAnUnreadableBaseIsRefusedOrWhole) {
  const StorageEngine engine = GetParam();
  const std::string base = base_file(engine);
  std::uint64_t steps = 0;
  std::vector<std::string> expected;
  {
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = ten_nodes(fs, engine);
    ASSERT_TRUE(db);
    expected = state_image(*db);
    const std::uint64_t before = fs->total_ops();
    ASSERT_TRUE(db->checkpoints().checkpoint());
    steps = fs->total_ops() - before;
  }
  const auto refused_or_whole = [&](const std::shared_ptr<FaultFileSystem>& fs) {
    fs->add_fault(Fault::on(FsOp::Open).on_path(base).with_error(ENOENT));
    auto db = open_on(fs, engine);
    fs->clear_faults();
    if (db) {
      EXPECT_EQ(state_image(**db), expected) << "opened without every commit";
    } else {
      EXPECT_NE(db.error().text().find(base), std::string::npos) << db.error().to_string();
    }
  };
  for (std::uint64_t k = 0; k <= steps; ++k) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(steps) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    {
      auto db = ten_nodes(fs, engine);
      ASSERT_TRUE(db);
      fs->die_after(k);
      (void)db->checkpoints().checkpoint();
    }
    fs->crash();
    refused_or_whole(fs);
    {
      auto db = open_on(fs, engine);
      ASSERT_TRUE(db) << db.error().to_string();
      ASSERT_EQ(state_image(**db), expected);
    }
    refused_or_whole(fs);
    auto db = open_on(fs, engine);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_EQ(state_image(**db), expected);
    ASSERT_TRUE((*db)->create_node({"After"}, {}));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RecoveryFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(engine_env_name(info.param)); });

// CURRENT naming a manifest that is gone, as an install whose failed rename
// had in fact landed once left it: the open takes the manifest of the
// publish before and says so on standard error when the log holds every
// commit after it; when the log does not, it refuses naming the generation
// it fell back to, and changes nothing.
TEST(PagedManifestFallbackTest, AnOpenFallsBackOnlyToAGenerationTheLogCompletes) {
  const auto bytes_of = [](std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  struct Case {
    const char* what;
    bool opens;
  };
  for (const Case c : {Case{"CURRENT names the next generation, never written", true},
                       Case{"the manifest CURRENT names is removed", false}}) {
    SCOPED_TRACE(c.what);
    auto fs = std::make_shared<FaultFileSystem>();
    const std::vector<std::string> expected = populate(fs, StorageEngine::Paged);
    const std::string dir = "/db/nimbrel";
    const auto named = testing::file_bytes(*fs, dir + "/CURRENT");
    ASSERT_FALSE(named.empty());
    const auto generation = parse_manifest_name(std::string(named.begin(), named.end() - 1));
    ASSERT_TRUE(generation);
    std::string missing = manifest_file_name(*generation + 1);
    std::string previous = manifest_file_name(*generation);
    if (c.opens) {
      testing::put_file(*fs, dir + "/CURRENT", bytes_of(missing + "\n"));
    } else {
      missing = manifest_file_name(*generation);
      previous = manifest_file_name(*generation - 1);
      ASSERT_TRUE(fs->remove(dir + "/" + missing));
    }
    const std::string says = dir + "/CURRENT names " + missing + ", which is missing; opened " + previous +
                             ", the manifest of the publish before it";
    const FileMap before = files_of(*fs);
    ::testing::internal::CaptureStderr();
    auto db = open_on(fs, StorageEngine::Paged);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.opens) {
      ASSERT_FALSE(db) << "opened without the commits of the lost generation";
      EXPECT_EQ(db.error().kind(), EngineError::Kind::Corrupt) << db.error().to_string();
      EXPECT_NE(db.error().text().find("(" + says + ")"), std::string::npos) << db.error().to_string();
      EXPECT_EQ(files_of(*fs), before);
      continue;
    }
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_NE(err.find("database 'r': " + says + "\n"), std::string::npos) << err;
    EXPECT_EQ(state_image(**db), expected);
    // The next publish names a manifest that is there; the open after it
    // falls back to nothing.
    ASSERT_TRUE((*db)->create_node({"N"}, {}));
    ASSERT_TRUE((*db)->checkpoints().checkpoint());
    const std::vector<std::string> after = state_image(**db);
    db = Unexpected(EngineError::io("closed"));
    auto again = open_on(fs, StorageEngine::Paged);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_FALSE((*again)->paged_graph()->store()->open_fallback());
    EXPECT_EQ(state_image(**again), after);
  }
}

// Checkpoints of a hybrid database with little written between them do not
// leave one sealed segment each: the files an open reads stay few.
TEST(HybridCheckpointSegments, StayFewOverAThousandCheckpoints) {
  auto fs = std::make_shared<FaultFileSystem>();
  std::vector<std::string> expected;
  {
    auto db = open_on(fs, StorageEngine::Hybrid);
    ASSERT_TRUE(db) << db.error().to_string();
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE((*db)->create_node({"N"}, {{"n", iv(i)}, {"s", Value::string(std::string(200, 'x'))}}));
      ASSERT_TRUE((*db)->checkpoints().checkpoint());
    }
    expected = state_image(**db);
  }
  std::size_t sealed = 0;
  const auto names = fs->list("/db");
  ASSERT_TRUE(names);
  for (const std::string& name : *names) sealed += parse_sealed_segment_name(name).has_value();
  EXPECT_LE(sealed, 1u);
  auto db = open_on(fs, StorageEngine::Hybrid);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(state_image(**db), expected);
}

}  // namespace
}  // namespace qdb
