/*
 * Writes byte streams into a store as numbered segments and reads them back, checking how a stream
 * is cut, how a shorter rewrite shrinks it, and how a hole is reported. Each write happens inside
 * a harness flush, and the reads use the view taken after it.
 */
#include "paged/segments.h"

#include <gtest/gtest.h>

#include "structs_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::outcome;
using testing::payload;
using testing::StoreHarness;

TEST(Segments, StreamsAreCutAtTheExtentLimit) {
  StoreHarness h;
  std::uint32_t id = 0;
  ASSERT_TRUE(h.flush([&](GenerationBuilder& b) -> Result<> {
    id = QDB_TRY(b.add_named(StoreKind::Meta, ""));
    return {};
  }));
  struct Case {
    std::uint64_t length;
    std::uint64_t previous;
    std::uint64_t segments;
  };
  // Each case rewrites the stream; `previous` is the count the case before left.
  const Case cases[] = {
      {kSegmentBytes, 0, 1},
      {kSegmentBytes + 1, 1, 2},
      {2 * kSegmentBytes + 5, 2, 3},
      {10, 3, 1},  // segments 1 and 2 are removed
      {0, 1, 0},   // an empty stream keeps no segment
  };
  // The cases share one store and depend on their order, since write_store_segments is told how
  // many segments the last write left. Without that count, the 10 byte rewrite could leave
  // segments 1 and 2 behind its new segment 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto bytes = payload(c.length, c.length);
    SegmentWrite w;
    ASSERT_TRUE(h.flush([&](GenerationBuilder& b) -> Result<> {
      w = QDB_TRY(write_store_segments(b, id, bytes, c.previous));
      return {};
    }));
    EXPECT_EQ(w.segments, c.segments);
    auto read = read_store_segments(h.view(), id);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->next_segment, c.segments);
    EXPECT_TRUE(read->bytes == bytes);
    // Pages are numbered from 0, so three segments end at page 2 and an empty stream has no last
    // page.
    EXPECT_EQ(*PageStore::last_page(h.view(), id), c.segments == 0 ? std::nullopt : std::optional(c.segments - 1));
  }
}

// Segments 0 and 2 are planted without 1. Reading must fail instead of joining the two pieces into
// a shorter stream.
TEST(Segments, AGapIsDamage) {
  StoreHarness h;
  const auto bytes = payload(1, 100);
  std::uint32_t id = 0;
  ASSERT_TRUE(h.flush([&](GenerationBuilder& b) -> Result<> {
    id = QDB_TRY(b.add_named(StoreKind::Meta, ""));
    QDB_TRY(StoreHarness::plant_into(b, id, 0, bytes));
    return StoreHarness::plant_into(b, id, 2, bytes);
  }));
  EXPECT_EQ(outcome(read_store_segments(h.view(), id)), fmt::format("store {} is missing segment 1", id));
  // A store that never held segment 0 is missing it.
  const std::uint32_t late = h.plant(StoreKind::Meta, "late", 1, bytes);
  EXPECT_EQ(outcome(read_store_segments(h.view(), late)), fmt::format("store {} is missing segment 0", late));
  // An id that was not created here reads as an empty stream, not as damage.
  EXPECT_TRUE(read_store_segments(h.view(), 999)->bytes.empty());
}

}  // namespace
}  // namespace qdb
