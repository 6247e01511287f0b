#include "changes/subscriptions/registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "changes/events/commit_events.h"
#include "changes/subscriptions/selection.h"
#include "changes/subscriptions/subscription_service.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::uint64_t kEpoch = 0xab;

class TestClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return 1'700'000'000'000'000'000ULL + mono.load(); }
  std::uint64_t mono_nanos() const override { return mono.load(); }
  void advance(std::chrono::nanoseconds d) { mono += static_cast<std::uint64_t>(d.count()); }
  std::atomic<std::uint64_t> mono{1'000'000'000};
};

// A stream of commits, each creating the nodes it lists.
class FakeReader final : public StreamReader {
 public:
  std::vector<std::vector<ChangeEvent>> commits;  // position i + 1
  std::uint64_t earliest = 0;
  std::uint64_t epoch = kEpoch;
  std::uint64_t lag = 0;
  int reads = 0;

  void commit(std::vector<std::uint64_t> nodes) {
    std::vector<Mutation> ms;
    for (auto n : nodes) ms.push_back(Mutation(Mutation::CreateNode{NodeId(n)}));
    commits.push_back(build_commit_events(empty_event_context(), epoch, commits.size() + 1, ms));
  }
  Result<StreamBounds> bounds() override {
    return StreamBounds{{epoch, commits.size(), kWholeCommit}, {epoch, earliest, kWholeCommit}};
  }
  Result<std::vector<ChangeEvent>> read_events(const ChangeId& after, std::uint64_t limit) override {
    ++reads;
    std::vector<ChangeEvent> out;
    for (const auto& c : commits) {
      for (const ChangeEvent& e : c) {
        if (e.position < after.position || (e.position == after.position && (after.index == kWholeCommit || e.index <= after.index))) continue;
        if (out.size() < limit) out.push_back(e);
      }
    }
    return out;
  }
  Result<SnapshotBatch> snapshot_batch(bool rels, std::uint64_t first, std::uint64_t limit) override {
    SnapshotBatch b;
    if (rels) return b;
    for (std::uint64_t id = first; id < 3; ++id) {
      if (b.elements.size() >= limit) {
        b.more = true;
        b.next = id;
        return b;
      }
      if (auto e = snapshot_element(false, id)) b.elements.emplace_back(id, *e);
    }
    b.next = 3;
    return b;
  }
  std::optional<Value> snapshot_element(bool rels, std::uint64_t id) override {
    if (rels || id >= 3 || id == deleted) return std::nullopt;
    return node_snapshot_map(empty_event_context(), NodeId(id), {}, {});
  }
  std::uint64_t lag_bytes(std::uint64_t) override { return lag; }
  std::uint64_t deleted = 99;
};

SubscriptionDefinition def(std::string name, SubscriptionStart start = {}) {
  SubscriptionDefinition d;
  d.name = std::move(name);
  d.database = "films";
  d.options.start = start;
  d.options.ack_timeout = Timeout{30, 0};
  return d;
}

std::vector<std::string> ids(const std::vector<Delivery>& ds) {
  std::vector<std::string> out;
  for (const Delivery& d : ds) out.push_back(d.delivery_id);
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  TestClock clock_;
  SubscriptionRegistry reg_{clock_};
  FakeReader reader_;
};

TEST_F(RegistryTest, PollAckAndCommittedPosition) {
  ASSERT_TRUE(reg_.create(def("s", SubscriptionStart{SubscriptionStart::Earliest{}})));
  reader_.commit({1, 2});
  reader_.commit({3});
  auto first = reg_.poll("s", "c", 0, reader_);  // max 0 delivers one
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].delivery_id, "0.c1.0.1.c");
  EXPECT_EQ((*first)[0].change_id, (ChangeId{kEpoch, 1, 0}).text());
  auto more = reg_.poll("s", "c", 10, reader_);
  ASSERT_EQ(more->size(), 2u);
  // Acknowledging index 1 of commit 1 and commit 2 leaves index 0 unsettled.
  const std::vector<std::string> later = {(*more)[0].delivery_id, (*more)[1].delivery_id};
  EXPECT_EQ(reg_.settle("s", later, std::nullopt).value(), 2u);
  ConsumerFlush f = reg_.dirty_consumers();
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].position, (ChangeId{kEpoch, 0, kWholeCommit}));
  EXPECT_EQ(reg_.settle("s", ids(*first), std::nullopt).value(), 1u);
  EXPECT_EQ(reg_.settle("s", ids(*first), std::nullopt).value(), 0u);  // already settled
  f = reg_.dirty_consumers();
  EXPECT_EQ(f.records[0].position, (ChangeId{kEpoch, 2, 0}));  // read position: all settled
  EXPECT_EQ(f.records[0].acked, 3u);
  EXPECT_EQ(reg_.floor_for_database("films"), 2u);
}

TEST_F(RegistryTest, RedeliveryNackAndDeadLetters) {
  SubscriptionDefinition d = def("s");
  d.options.max_deliveries = 2;
  ASSERT_TRUE(reg_.create(d));
  ASSERT_TRUE(reg_.poll("s", "c.with.dots", 10, reader_));  // starts at now: nothing
  reader_.commit({1});
  auto first = reg_.poll("s", "c.with.dots", 10, reader_).value();
  ASSERT_EQ(first.size(), 1u);
  // Nack with no delay: due at once, handed out again as attempt 2.
  EXPECT_EQ(reg_.settle("s", ids(first), Timeout{}).value(), 1u);
  auto second = reg_.poll("s", "c.with.dots", 10, reader_).value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].attempt, 2u);
  EXPECT_EQ(reg_.settle("s", ids(first), std::nullopt).value(), 0u);  // attempt 1's id is stale
  // Past the ack timeout at the limit of deliveries: a dead letter.
  clock_.advance(std::chrono::seconds(31));
  EXPECT_TRUE(reg_.poll("s", "c.with.dots", 10, reader_).value().empty());
  ConsumerFlush f = reg_.dirty_consumers();
  ASSERT_EQ(f.dead_letters.size(), 1u);
  EXPECT_EQ(f.dead_letters[0].delivery_count, 2u);
  EXPECT_EQ(f.dead_letters[0].consumer, "c.with.dots");
  EXPECT_EQ(f.records[0].dead_lettered, 1u);
  EXPECT_EQ(f.records[0].redelivered, 1u);
  EXPECT_EQ(f.records[0].nacked, 1u);
}

// An id names its delivery however its hex numbers are spelled, and no
// other spelling of it counts. Nacks with no delay keep the delivery in
// flight at attempt 1, so each spelling is tried on the same one.
TEST_F(RegistryTest, DeliveryIdSpellings) {
  ASSERT_TRUE(reg_.create(def("s", SubscriptionStart{SubscriptionStart::Earliest{}})));
  ASSERT_TRUE(reg_.create(def("t", SubscriptionStart{SubscriptionStart::Earliest{}})));
  for (int k = 0; k < 0x1b; ++k) reader_.commit({static_cast<std::uint64_t>(k)});
  auto polled = reg_.poll("s", "c.d", 0x1b, reader_).value();
  ASSERT_EQ(polled.back().delivery_id, "0.c1b.0.1.c.d");
  ASSERT_EQ(reg_.poll("t", "e", 1, reader_).value().front().delivery_id, "0.c1.0.1.e");
  struct Case {
    std::string_view id;
    std::uint64_t settled;
  };
  const Case cases[] = {
      {"0.c1b.0.1.c.d", 1},
      {"+0.c+1B.+0.+1.c.d", 1},           // a plus sign, upper case
      {"00000000000000000.c001b.00.01.c.d", 1},  // leading zeros however many
      {"0.c1b.0.1.c", 0},                // another consumer's name
      {"0.c1b.0.1.c.d.", 0},
      {"0.c1b.0.1", 0},
      {"0.c1b.0.1.", 0},
      {"0.c1b.0.2.c.d", 0},              // another attempt
      {"1.c1b.0.1.c.d", 0},              // another generation
      {"0.C1b.0.1.c.d", 0},
      {"0.n1b.0.1.c.d", 0},              // a snapshot element
      {"0.c.0.1.c.d", 0},
      {"0..0.1.c.d", 0},
      {".c1b.0.1.c.d", 0},
      {"0.c1b..1.c.d", 0},
      {"0.c1b.0..c.d", 0},
      {"0.c++1b.0.1.c.d", 0},
      {"0.c1b.0.1x.c.d", 0},
      {"0.c1g.0.1.c.d", 0},
      {"0.c1b.100000000.1.c.d", 0},      // an index past 32 bits
      {"0.c1b.0.100000001.c.d", 0},      // an attempt past 32 bits
      {"0.c11111111111111111.0.1.c.d", 0},  // a position past 64 bits
      {"0.c1b.0.1.e", 0},                // a consumer of another subscription
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reg_.settle("s", std::vector<std::string>{std::string(c.id)}, Timeout{}).value(), c.settled) << c.id;
  }
  // Ids of two consumers in one call, each consumer found by its own name.
  ASSERT_TRUE(reg_.poll("s", "x", 1, reader_));
  const std::vector<std::string> mixed = {"0.c1b.0.1.c.d", "0.c1.0.1.x", "0.c1a.0.1.c.d", "0.c1.0.1.c.d"};
  EXPECT_EQ(reg_.settle("s", mixed, std::nullopt).value(), 4u);
}

TEST_F(RegistryTest, StatesExpiryAndResets) {
  SubscriptionDefinition d = def("s");
  d.options.consumer_idle_timeout = Timeout{10, 0};
  d.options.max_lag = 100;
  ASSERT_TRUE(reg_.create(d));
  ASSERT_TRUE(reg_.poll("idle", "x", 1, reader_).error().kind() == EngineError::Kind::Subscription);
  ASSERT_TRUE(reg_.poll("s", "a", 1, reader_));
  ASSERT_TRUE(reg_.poll("s", "b", 1, reader_));
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(reg_.poll("s", "b", 1, reader_));
  clock_.advance(std::chrono::nanoseconds(1));
  reader_.lag = 101;
  reg_.expire_consumers("films", reader_);
  ConsumerFlush f = reg_.dirty_consumers();
  EXPECT_EQ(f.removed, (std::vector<std::pair<std::string, std::string>>{{"s", "a"}}));
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].state, ConsumerState::Expired);
  auto expired = reg_.poll("s", "b", 1, reader_);
  EXPECT_EQ(expired.error().to_string(), "subscription: consumer 'b' of 's' expired; reset it to continue");
  EXPECT_EQ(reg_.floor_for_database("films"), std::nullopt);
  reader_.lag = 0;
  ASSERT_TRUE(reg_.seek_consumer("s", std::string("b"), SubscriptionStart{}, reader_));
  ASSERT_TRUE(reg_.poll("s", "b", 1, reader_));
  f = reg_.dirty_consumers();
  EXPECT_EQ(f.records[0].generation, 1u);
  EXPECT_EQ(f.records[0].state, ConsumerState::Active);
  // A new history: reset required until reset.
  reader_.epoch = kEpoch + 1;
  EXPECT_EQ(reg_.poll("s", "b", 1, reader_).error().subscription_kind(), SubscriptionErrorKind::ResetRequired);
  ASSERT_TRUE(reg_.set_paused("s", true).value());
  EXPECT_EQ(reg_.poll("s", "new", 1, reader_).error().to_string(), "subscription: subscription 's' is paused");
  EXPECT_EQ(reg_.show().size(), 1u);  // the paused poll made no consumer
}

TEST_F(RegistryTest, SnapshotThenStream) {
  ASSERT_TRUE(reg_.create(def("s", SubscriptionStart{SubscriptionStart::Snapshot{}})));
  reader_.deleted = 1;
  auto d = reg_.poll("s", "c", 10, reader_).value();
  ASSERT_EQ(d.size(), 2u);  // nodes 0 and 2
  EXPECT_EQ(d[0].delivery_id, "0.n0.0.1.c");
  EXPECT_EQ(d[1].delivery_id, "0.n2.0.1.c");
  EXPECT_EQ(reg_.show()[0].consumer->snapshot_rels, false);
  reader_.commit({5});
  auto next = reg_.poll("s", "c", 10, reader_).value();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].is_change);
  ASSERT_EQ(reg_.settle("s", ids(d), std::nullopt).value(), 2u);
  EXPECT_FALSE(reg_.show()[0].consumer->snapshot_rels.has_value());
}

TEST_F(RegistryTest, ListingOrder) {
  for (const char* n : {"b", "a", "ab", "Z"}) ASSERT_TRUE(reg_.create(def(n)));
  ASSERT_TRUE(reg_.poll("a", "y", 1, reader_));
  ASSERT_TRUE(reg_.poll("a", "x", 1, reader_));
  std::vector<std::string> rows;
  for (const auto& r : reg_.show()) rows.push_back(r.definition.name + ":" + (r.consumer ? r.consumer->name : "-"));
  EXPECT_EQ(rows, (std::vector<std::string>{"Z:-", "a:x", "a:y", "ab:-", "b:-"}));
}

TEST(SelectorTest, Matching) {
  using K = SelectorOperation::Kind;
  const Selector removed{false, "Person", {{K::LabelRemoved, "", std::nullopt}}};
  const Selector prop_create{false, "Person", {{K::Property, "name", PropertyChange::Create}}};
  const Selector prop_update{false, "Person", {{K::Property, "name", PropertyChange::Update}}};
  const Selector rel{true, "KNOWS", {{K::Create, "", std::nullopt}}};
  const auto ev = [](std::vector<MapEntry> e) { return map_from_entries(std::move(e)); };
  const Value label_removed = ev({{"type", Value::string("node.label.removed")},
                                  {"label", Value::string("Person")},
                                  {"labels", Value::list({})}});
  const Value set_new = ev({{"type", Value::string("node.property.set")},
                            {"labels", Value::list({Value::string("Person")})},
                            {"key", Value::string("name")},
                            {"before", Value::null()}});
  const Value snapshot = ev({{"type", Value::string("node.snapshot")}, {"labels", Value::list({Value::string("Person")})}});
  EXPECT_TRUE(removed.matches(label_removed));
  EXPECT_TRUE(prop_create.matches(set_new));
  EXPECT_FALSE(prop_update.matches(set_new));
  EXPECT_TRUE(prop_update.matches(snapshot));
  EXPECT_FALSE(rel.matches(set_new));
  EXPECT_EQ(prop_update.display(), "FOR (n:Person) ON PROPERTY name UPDATE");
  EXPECT_EQ(rel.display(), "FOR ()-[r:KNOWS]->() ON CREATE");
  EXPECT_EQ(project_event_payload(PayloadMode::Keys, Value::null(), snapshot),
            map_from_entries({{"keys", Value::null()}, {"labels", Value::list({Value::string("Person")})}}));
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"  EARLIEST ", true}, {"Now", true}, {"later", false}, {std::string(40, 'A'), true}}) {
    EXPECT_EQ(SubscriptionStart::parse(text).has_value(), ok) << text;
  }
}

}  // namespace
}  // namespace qdb
