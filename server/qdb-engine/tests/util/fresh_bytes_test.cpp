// FreshBytes: zeroed at every size, large ones at a huge page boundary,
// copies and moves that own their bytes.
#include "util/fresh_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(FreshBytes, ZeroedAndOwned) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, (std::size_t{2} << 20) - 1, std::size_t{5} << 20}) {
    FreshBytes b(size);
    ASSERT_EQ(b.size(), size);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; })) << size;
    if (size >= (std::size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % (std::size_t{2} << 20), 0u);
    }
    if (size == 0) continue;
    b[size - 1] = 7;
    FreshBytes copy = b;
    EXPECT_EQ(copy, b);
    b[0] = 1;
    EXPECT_FALSE(copy == b) << size;
    FreshBytes moved = std::move(copy);
    EXPECT_EQ(moved[size - 1], 7) << size;
    EXPECT_TRUE(copy.empty());
  }
  const std::vector<std::uint8_t> v{1, 2, 3};
  const FreshBytes from_vector = v;
  EXPECT_TRUE(std::ranges::equal(from_vector, v));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
