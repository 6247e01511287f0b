#include <algorithm>

#include <gtest/gtest.h>

#include "db_crash_harness.h"
#include "temp_dir.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class DatabaseTableCrashTest : public ::testing::TestWithParam<StorageEngine> {};

// A few kills of a writer of table rows, each followed by a reopen.
TEST_P(DatabaseTableCrashTest, AcknowledgedRowsAndTheirIndexEntriesSurviveAKill) {
  testing::TempDir tmp;
  const std::uint64_t seed = testing::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::uint64_t acked = 0;
  for (int round = 0; round < 3; ++round) {
    acked = std::max(acked, testing::crash_round(tmp / "db", GetParam(), rng, std::chrono::milliseconds(150),
                                                 testing::crash_table_writer));
    // A commit that stood without its acknowledgement counts from here on.
    testing::check_table_rows(tmp / "db", GetParam(), acked, &acked);
    if (HasFatalFailure()) return;
  }
  RecordProperty("acknowledged", std::to_string(acked));
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTableCrashTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
