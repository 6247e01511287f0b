#include <gtest/gtest.h>

#include "db/undo.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(SnapshotRegistryQueriesTest, OldestVersionAndMembership) {
  SnapshotRegistry r;
  EXPECT_FALSE(r.oldest_version());
  const std::uint64_t a = r.register_handle(7);
  const std::uint64_t b = r.register_handle(7);
  const std::uint64_t c = r.register_handle(12);
  EXPECT_EQ(r.oldest_version(), 7u);
  r.release(a);
  EXPECT_EQ(r.oldest_version(), 7u);
  r.release(b);
  EXPECT_EQ(r.oldest_version(), 12u);
  EXPECT_FALSE(r.contains(a));
  EXPECT_TRUE(r.contains(c));
  // A reader the registry retired as stale is no longer registered either.
  EXPECT_TRUE(r.release_stale());
  EXPECT_FALSE(r.contains(c));
  EXPECT_FALSE(r.oldest_version());
}

}  // namespace
}  // namespace qdb
