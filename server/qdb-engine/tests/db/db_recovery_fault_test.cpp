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

INSTANTIATE_TEST_SUITE_P(Engines, RecoveryFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(engine_env_name(info.param)); });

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
