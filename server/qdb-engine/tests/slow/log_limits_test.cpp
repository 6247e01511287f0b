// Limits that take gigabytes to reach. Label: slow.
#include <gtest/gtest.h>

#include "log_test_util.h"
#include "storage/snapshot_writer.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(LogLimits, MutationsBeyondTheStreamCapAreRefused) {
  // Whatever the log accepts, a snapshot or dump can carry and its streaming
  // reader can read back: both refuse one mutation above 1 GiB.
  auto fs = std::make_shared<FaultFileSystem>();
  ASSERT_TRUE(fs->create_dir("/db"));
  const std::vector<Mutation> huge = {
      testing::set_node(1, 1, Value::bytes(std::vector<std::uint8_t>((std::size_t{1} << 30) + 1, 0)))};
  EXPECT_EQ(write_snapshot_tmp(*fs, "/db/h.qdb", huge, 0).error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(write_snapshot(*fs, "/db/h.qdb", 0, 1,
                           [&](const MutationSink& sink) -> Result<> { return sink(huge[0]); })
                .error()
                .kind(),
            EngineError::Kind::Query);
  auto log = testing::open_log(fs, "/db/log");
  auto r = log->append(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(log->next_lsn(), 1u);
  EXPECT_FALSE(log->watermark()->sync_error());
  EXPECT_EQ(testing::sorted_names(*fs, "/db"), std::vector<std::string>{"log"});
}

}  // namespace
}  // namespace qdb
