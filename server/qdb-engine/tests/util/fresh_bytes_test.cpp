// FreshBytes: zeroed at every size, large ones at a huge page boundary,
// copies and moves that own their bytes; reusable regions parked and taken
// over, and buffers carved from one region.
#include "util/fresh_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// A reusable region is parked when it goes and handed to the next request
// it is large enough for, never to two holders at once.
TEST(PageRegion, AReusableRegionIsParkedAndTakenOver) {
  constexpr std::size_t kCapacity = std::size_t{8} << 20;
  // Whatever an earlier user parked is held for the test, so that the
  // mapping parked below is the test's own, of a known size.
  const std::shared_ptr<PageRegion> earlier = PageRegion::reusable(1);
  std::uint8_t* parked = nullptr;
  {
    std::shared_ptr<PageRegion> first = PageRegion::reusable(kCapacity);
    ASSERT_GE(first->capacity(), kCapacity);
    std::fill_n(first->data(), kCapacity, std::uint8_t{5});
    parked = first->data();
  }
  std::shared_ptr<PageRegion> second = PageRegion::reusable(kCapacity / 2);
  EXPECT_EQ(second->data(), parked);
  EXPECT_EQ(second->capacity(), kCapacity / 2);
  // Nothing is parked while the mapping is in use: the next one is new.
  std::shared_ptr<PageRegion> third = PageRegion::reusable(kCapacity);
  EXPECT_NE(third->data(), parked);
  std::fill_n(second->data(), kCapacity / 2, std::uint8_t{9});
  std::fill_n(third->data(), kCapacity, std::uint8_t{1});
  EXPECT_TRUE(std::all_of(second->data(), second->data() + kCapacity / 2, [](std::uint8_t c) { return c == 9; }));
  second.reset();
  third.reset();  // the slot is taken: unmapped
  // A request larger than the parked mapping gets a new one and leaves it parked.
  std::shared_ptr<PageRegion> larger = PageRegion::reusable(kCapacity * 4);
  EXPECT_NE(larger->data(), parked);
  larger.reset();
  std::shared_ptr<PageRegion> again = PageRegion::reusable(kCapacity);
  EXPECT_EQ(again->data(), parked);
  again->data()[kCapacity - 1] = 3;
  EXPECT_EQ(again->data()[kCapacity - 1], 3);
}

TEST(RegionArena, CarvesAlignedBuffersThatKeepTheRegion) {
  std::vector<FreshBytes> pieces;
  std::shared_ptr<PageRegion> region = std::make_shared<PageRegion>(std::size_t{1} << 20);
  const std::uint8_t* base = region->data();
  {
    RegionArena arena(region);
    region.reset();
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{64}, std::size_t{3000}}) {
      std::optional<FreshBytes> b = arena.carve(size);
      ASSERT_TRUE(b.has_value()) << size;
      ASSERT_EQ(b->size(), size);
      EXPECT_EQ((b->data() - base) % 64, 0) << size;
      std::fill(b->begin(), b->end(), static_cast<std::uint8_t>(size));
      pieces.push_back(std::move(*b));
    }
    EXPECT_FALSE(arena.carve(std::size_t{1} << 20).has_value());
    EXPECT_TRUE(arena.carve((std::size_t{1} << 20) - 3264).has_value());  // the rest, to the byte
    EXPECT_FALSE(arena.carve(1).has_value());
  }
  // The buffers do not overlap and outlive the arena.
  for (const FreshBytes& b : pieces) {
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [&](std::uint8_t c) { return c == static_cast<std::uint8_t>(b.size()); }));
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
