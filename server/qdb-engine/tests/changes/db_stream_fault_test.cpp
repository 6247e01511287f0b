// The whole-database stream under read faults: a read that fails midway
// ends the stream with that error, and nothing it fed is published.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
#include "storage/snapshot_writer.h"
#include "db/dumps.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;

Result<std::vector<std::uint8_t>> file_bytes(FileSystem& fs, const std::string& path) {
  auto f = QDB_TRY(fs.open(path, OpenMode::Read));
  std::vector<std::uint8_t> out(QDB_TRY(f->size()));
  const std::size_t n = QDB_TRY(f->read_at(0, out));
  out.resize(n);
  return out;
}

// Every property value of a hybrid database with no value cache is read
// from the log, so a failing log read hits the stream wherever it falls.
TEST(DumpStreamFaultTest, AReadErrorMidStreamEndsItAndPublishesNothing) {
  auto fs = std::make_shared<FaultFileSystem>();
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = StorageEngine::Hybrid;
  o.property_cache_bytes = 0;
  auto db = std::move(*Database::open("s", std::move(o), std::nullopt, fs, env));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(db->create_node({"N"}, {{"i", iv(i)}, {"s", sv(std::string(30, 'a'))}}));
  }
  const std::string target = "/db/dump.qdb";
  std::uint64_t count = 0;
  ASSERT_TRUE(db->dumps().stream_all_mutations([&](Mutation) -> Result<> {
    ++count;
    return {};
  }));
  const std::uint64_t reads_before = fs->count(FsOp::Read);
  ASSERT_TRUE(write_snapshot(*fs, target, 0, count, all_mutations_producer(*db)));
  const std::uint64_t reads = fs->count(FsOp::Read) - reads_before;
  ASSERT_GT(reads, 10u);
  const std::vector<std::uint8_t> published = *file_bytes(*fs, target);

  fs->add_fault(Fault::on(FsOp::Read, reads / 2).on_path("wal"));
  const auto r = write_snapshot(*fs, target, 0, count, all_mutations_producer(*db));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io) << r.error().to_string();
  EXPECT_EQ(*file_bytes(*fs, target), published) << "a partial stream replaced the dump";
  const auto names = *fs->list("/db");
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string("dump.tmp")), 0) << "the temporary file stayed";
  // The failed read leaves memory and disk possibly apart: the database
  // refuses work until it is reopened.
  EXPECT_TRUE(db->storage_guard().failed());
  const auto again = db->dumps().stream_all_mutations([](Mutation) -> Result<> { return {}; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), std::string(kStorageFailedMessage));
}

}  // namespace
}  // namespace qdb
