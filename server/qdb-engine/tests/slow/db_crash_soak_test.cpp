#include <gtest/gtest.h>

#include "db_crash_harness.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class DatabaseCrashSoak : public ::testing::TestWithParam<StorageEngine> {};

// Many kills of one directory: each round reopens what the previous kill
// left, goes on writing, and is killed again.
TEST_P(DatabaseCrashSoak, EveryRoundKeepsEveryAcknowledgedWrite) {
  testing::TempDir tmp;
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uint64_t acked = 0;
  for (int round = 0; round < 25; ++round) {
    acked = std::max(acked, testing::crash_round(tmp / "db", GetParam(), rng, std::chrono::milliseconds(120)));
    testing::check_chain(tmp / "db", GetParam(), acked);
    if (::testing::Test::HasFatalFailure()) return;
  }
  RecordProperty("acknowledged", std::to_string(acked));
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseCrashSoak,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(qdb::testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
