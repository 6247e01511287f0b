/*
 * Runs one crash round per storage engine, then gives the number of writes acknowledged in it to a
 * chain check over the same directory.
 */
#include <gtest/gtest.h>

#include "db_crash_harness.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class DatabaseCrashTest : public ::testing::TestWithParam<StorageEngine> {};

// One kill per engine; tests/slow repeats it over many rounds.
TEST_P(DatabaseCrashTest, AcknowledgedWritesSurviveAKill) {
  testing::TempDir tmp;
  // The seed is new in each run; the trace prints it on a failure, so the same random sequence can
  // be drawn again.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::uint64_t acked = testing::crash_round(tmp / "db", GetParam(), rng, std::chrono::milliseconds(150));
  RecordProperty("acknowledged", std::to_string(acked));
  testing::check_chain(tmp / "db", GetParam(), acked);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseCrashTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
