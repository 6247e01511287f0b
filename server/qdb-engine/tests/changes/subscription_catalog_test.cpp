#include <gtest/gtest.h>

#include "golden_file.h"
#include "storage/codec.h"
#include "changes/subscriptions/registry.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

SubscriptionDefinition sample_events() {
  SubscriptionDefinition s;
  s.name = "all";
  s.database = "films";
  s.created_ms = 1700000000123;
  s.options.start.at = SubscriptionStart::Earliest{};
  s.options.ack_timeout = Timeout{5, 250000000};
  s.options.max_deliveries = 3;
  s.options.max_in_flight = 70000;
  return s;
}

SubscriptionDefinition sample_queue() {
  SubscriptionDefinition s;
  s.name = "people";
  s.database = "films";
  s.paused = true;
  s.created_ms = 1;
  s.options.start.at = ChangeId{0xab, 5, kWholeCommit};
  s.options.max_lag = 1 << 20;
  s.options.consumer_idle_timeout = Timeout{60, 0};
  s.options.payload = PayloadMode::Full;
  Selector nodes{false, "Person",
                 {{SelectorOperation::Kind::Create, "", std::nullopt},
                  {SelectorOperation::Kind::LabelRemoved, "", std::nullopt},
                  {SelectorOperation::Kind::Property, "name", PropertyChange::Update},
                  {SelectorOperation::Kind::Property, "age", std::nullopt}}};
  Selector rels{true, "ACTED_IN", {{SelectorOperation::Kind::Delete, "", std::nullopt}}};
  s.selectors = {nodes, rels};
  return s;
}

TEST(SubscriptionCatalogTest, RoundTripAndGoldenBytes) {
  const std::vector<SubscriptionDefinition> subs = {sample_events(), sample_queue()};
  const auto bytes = SubscriptionRegistry::encode(subs);
  testing::expect_golden("subscriptions/catalog_v2.bin", bytes);
  auto back = SubscriptionRegistry::decode(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, subs);
  EXPECT_EQ(std::get<ChangeId>((*back)[1].options.start.at).text(), "00000000000000ab0000000000000005ffffffff");
}

TEST(SubscriptionCatalogTest, EmptyRegistry) {
  const auto bytes = SubscriptionRegistry::encode({});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{2, 0, 0, 0, 0}));
  auto back = SubscriptionRegistry::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// Version 1 records end after the idle timeout: no payload, no selectors.
TEST(SubscriptionCatalogTest, VersionOneReadsWithDefaults) {
  ByteBuf v1;
  write_u32_le(v1, 1);
  write_varint(v1, 1);
  write_string(v1, "old");
  write_string(v1, "films");
  write_u8(v1, 0);
  write_u8(v1, 7);  // not 1: running
  write_u64(v1, 99);
  write_u8(v1, 2);  // snapshot
  write_u64(v1, 1500);
  write_varint(v1, std::uint64_t{1} << 40);  // max deliveries beyond 32 bits
  write_varint(v1, 5);
  write_u64(v1, 0);
  write_u64(v1, 0);
  testing::expect_golden("subscriptions/catalog_v1.bin", v1);
  auto back = SubscriptionRegistry::decode(testing::read_golden("subscriptions/catalog_v1.bin"));
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 1u);
  const SubscriptionDefinition& s = back->front();
  EXPECT_EQ(s.name, "old");
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.options.start, SubscriptionStart{SubscriptionStart::Snapshot{}});
  EXPECT_EQ(s.options.ack_timeout, (Timeout{1, 500000000}));
  EXPECT_EQ(s.options.max_deliveries, UINT32_MAX);
  EXPECT_FALSE(s.options.max_lag);
  EXPECT_FALSE(s.options.consumer_idle_timeout);
  EXPECT_EQ(s.options.payload, PayloadMode::Changes);
  EXPECT_TRUE(s.selectors.empty());
  const auto again = SubscriptionRegistry::encode(*back);
  EXPECT_EQ(again[0], 2);  // written back as version 2
  EXPECT_EQ(SubscriptionRegistry::decode(again)->front(), s);
}

TEST(SubscriptionCatalogTest, SubMillisecondDurationsAndLenientBytes) {
  SubscriptionDefinition s = sample_queue();
  s.options.consumer_idle_timeout = Timeout{0, 999999};
  s.options.ack_timeout = Timeout{0, 5};
  s.options.max_lag = 0;
  auto back = SubscriptionRegistry::decode(SubscriptionRegistry::encode(std::vector{s}));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->front().options.consumer_idle_timeout);
  EXPECT_FALSE(back->front().options.max_lag);
  EXPECT_EQ(back->front().options.ack_timeout, Timeout{});
  // A stored sub-operation byte of 7 reads as any change.
  auto bytes = SubscriptionRegistry::encode(std::vector{sample_queue()});
  const std::string key = "name";
  auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) + 4;
  ASSERT_EQ(*at, 2);  // UPDATE
  *at = 7;
  auto lenient = SubscriptionRegistry::decode(bytes);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->front().selectors[0].operations[2].change);
}

TEST(SubscriptionCatalogTest, DamageIsRefused) {
  const auto good = SubscriptionRegistry::encode(std::vector{sample_queue()});
  // Offsets in the one record: version 4, count 1, "people" 7, "films" 6.
  const std::size_t kind = 4 + 1 + 7 + 6;
  const std::size_t start = kind + 1 + 1 + 8;
  auto damaged = [&](std::size_t at, std::uint8_t b) {
    auto copy = good;
    copy[at] = b;
    return copy;
  };
  const auto nodes = std::search(good.begin(), good.end(), std::begin("Person"), std::end("Person") - 1) - good.begin();
  auto short_id = good;
  short_id[start + 1] = 39;  // the change id's length
  short_id.erase(short_id.begin() + static_cast<std::ptrdiff_t>(start) + 2);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"three bytes", {2, 0, 0}, "corrupt data: unexpected end of buffer"},
      {"version 3", {3, 0, 0, 0, 0}, "corrupt data: unsupported subscription catalog version"},
      {"kind 2", damaged(kind, 2), "corrupt data: unknown subscription kind"},
      {"start 4", damaged(start, 4), "corrupt data: unknown subscription start 4"},
      {"39-digit change id", short_id, "change stream: malformed change id"},
      {"target 2", damaged(static_cast<std::size_t>(nodes) - 2, 2), "corrupt data: unknown selector target 2"},
      {"op 6", damaged(static_cast<std::size_t>(nodes) + 7, 6), "corrupt data: unknown selector op 6"},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "corrupt data: unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    auto r = SubscriptionRegistry::decode(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace qdb
