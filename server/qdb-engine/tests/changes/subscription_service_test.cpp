#include "changes/subscriptions/subscription_service.h"

#include <gtest/gtest.h>

#include "changes/stream_access.h"
#include "db/database.h"
#include "db_test_util.h"
#include "storage/commit_log.h"
#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

// One database "films" behind the interface the manager implements.
class OneDatabase final : public SubscribedDatabases {
 public:
  Database* db = nullptr;
  std::mutex admin;
  Result<> read(std::string_view name, FunctionRef<Result<>(Database&)> fn) override {
    if (name != "films" || db == nullptr) return Unexpected(EngineError::database_not_found(std::string(name)));
    return fn(*db);
  }
  Result<> write(std::string_view name, FunctionRef<Result<>(Database&)> fn) override { return read(name, fn); }
  std::unique_lock<std::mutex> lock_admin() override { return std::unique_lock(admin); }
  Result<> validate_name(std::string_view name) override {
    if (name.empty() || name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") != std::string_view::npos) {
      return Unexpected(EngineError::query(fmt::format("invalid database name '{}'", name)));
    }
    return {};
  }
};

class SubscriptionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    service_.reset();
    dbs_.db = nullptr;
    db_.reset();
    const MapEnv env;
    DatabaseOptions o = DatabaseOptions::durable("/db", env);
    o.change_streams = true;
    auto db = Database::open("films", std::move(o), std::nullopt, fs_, env);
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    dbs_.db = db_.get();
    service_ = std::make_unique<SubscriptionService>(true, store_, dbs_);
    ASSERT_TRUE(service_->open_catalog());
  }
  std::uint64_t last_lsn() { return db_->commit_log()->next_lsn() - 1; }
  void settle_stream() { ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn())); }

  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  MemorySubscriptionStore store_;
  OneDatabase dbs_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<SubscriptionService> service_;
};

TEST_F(SubscriptionServiceTest, CreateRefusals) {
  SubscriptionService off(false, store_, dbs_);
  EXPECT_EQ(off.create_subscription("BAD", "films", {}, {}).error().to_string(),
            "change stream: change streams are off for this instance; set QDB_CHANGE_STREAMS=on");
  struct Case {
    std::string name, db;
    SubscriptionOptions options;
    std::string error;
  };
  SubscriptionOptions full;
  full.payload = PayloadMode::Full;
  const Case cases[] = {
      {"Upper", "films", {}, "query error: invalid database name 'Upper'"},
      {"replica.orders", "films", {}, "forbidden: subscription names starting 'replica.' are reserved for replica databases"},
      {"s", "system", {}, "forbidden: the system database has no change stream"},
      {"s", "nope", {}, "database 'nope' not found"},
      {"s", "films", {},
       "change stream: database 'films' has no change stream; run ALTER DATABASE films SET CHANGE STREAM ON"},
  };
  for (const Case& c : cases) {
    const auto r = service_->create_subscription(c.name, c.db, {}, c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  ASSERT_TRUE(enable_change_stream(*db_, {}));
  EXPECT_EQ(service_->create_subscription("s", "films", {}, full).error().subscription_kind(),
            SubscriptionErrorKind::InvalidSelector);
  ASSERT_TRUE(service_->create_subscription("replica", "films", {}, {}));
  EXPECT_EQ(service_->create_subscription("replica", "films", {}, {}).error().to_string(),
            "subscription: subscription 'replica' already exists");
  EXPECT_EQ(store_.rows.with([](auto& r) { return r.subscriptions.size(); }), 1u);
}

// Deliveries not acknowledged before a crash come again after it; those
// acknowledged and flushed do not.
TEST_F(SubscriptionServiceTest, AtLeastOnceAcrossACrash) {
  ASSERT_TRUE(enable_change_stream(*db_, {}));
  SubscriptionOptions o;
  o.start = SubscriptionStart{SubscriptionStart::Earliest{}};
  ASSERT_TRUE(service_->create_subscription("orders", "films", {}, o));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db_->create_node({"P"}, {}));
  settle_stream();
  auto first = service_->read_subscription("orders", "c", 2, 0ms);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 2u);
  const std::vector<std::string> acked = {(*first)[0].delivery_id, (*first)[1].delivery_id};
  EXPECT_EQ(service_->ack("orders", acked).value(), 2u);
  ASSERT_TRUE(service_->flush_subscription_state());
  auto unacked = service_->read_subscription("orders", "c", 2, 0ms);
  ASSERT_EQ(unacked->size(), 2u);
  ASSERT_TRUE(service_->flush_subscription_state());

  db_->commit_log()->sync_active().value();
  service_.reset();
  db_.reset();
  fs_->crash();
  open();
  auto again = service_->read_subscription("orders", "c", 10, 0ms);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].change_id, (*unacked)[0].change_id);
  EXPECT_EQ((*again)[1].change_id, (*unacked)[1].change_id);
  const auto listing = service_->registry().show();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].consumer->acked, 2u);
}

TEST_F(SubscriptionServiceTest, AFailedFlushLosesNothing) {
  ASSERT_TRUE(enable_change_stream(*db_, {}));
  SubscriptionOptions o;
  o.max_deliveries = 1;
  o.ack_timeout = Timeout{0, 1};
  ASSERT_TRUE(service_->create_subscription("s", "films", {}, o));
  ASSERT_TRUE(service_->read_subscription("s", "gone", 1, 0ms));
  ASSERT_TRUE(service_->read_subscription("s", "c", 1, 0ms));
  ASSERT_TRUE(db_->create_node({}, {}));
  settle_stream();
  ASSERT_EQ(service_->read_subscription("s", "c", 1, 0ms)->size(), 1u);
  std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(service_->read_subscription("s", "c", 1, 0ms));  // the item becomes a dead letter
  ASSERT_TRUE(service_->registry().drop_consumer("s", "gone").value());
  store_.rows.with([](auto& r) { r.failing = true; });
  EXPECT_FALSE(service_->flush_subscription_state());
  store_.rows.with([](auto& r) { r.failing = false; });
  ASSERT_TRUE(service_->flush_subscription_state());
  store_.rows.with([](auto& r) {
    EXPECT_EQ(r.dead_letters.size(), 1u);
    EXPECT_TRUE(r.consumers.contains({"s", "c"}));
    EXPECT_FALSE(r.consumers.contains({"s", "gone"}));
    EXPECT_EQ(r.consumers.at({"s", "c"}).dead_lettered, 1u);
  });
  // Dropping the subscription deletes its rows; a later flush writes none back.
  ASSERT_TRUE(service_->read_subscription("s", "c", 1, 0ms));
  EXPECT_TRUE(service_->drop_subscription("s").value());
  ASSERT_TRUE(service_->flush_subscription_state());
  EXPECT_TRUE(store_.rows.with([](auto& r) { return r.consumers.empty() && r.subscriptions.empty(); }));
  EXPECT_FALSE(service_->drop_subscription("s").value());
}

TEST_F(SubscriptionServiceTest, AWaitingReadReturnsWhenAChangeArrives) {
  ASSERT_TRUE(enable_change_stream(*db_, {}));
  ASSERT_TRUE(service_->create_subscription("s", "films", {}, {}));
  ASSERT_TRUE(service_->read_subscription("s", "c", 1, 0ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(service_->read_subscription("s", "c", 1, 50ms)->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    (void)db_->create_node({}, {});
  });
  auto got = service_->read_subscription("s", "c", 1, 5000ms);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
  EXPECT_EQ(service_->read_subscription("s", "", 1, 0ms).error().to_string(), "query error: a consumer name is required");
}

TEST_F(SubscriptionServiceTest, CaptureAndFloorsFollowTheSubscriptions) {
  ASSERT_TRUE(enable_change_stream(*db_, ChangeStreamOptions{std::nullopt, std::nullopt, true}));
  using K = SelectorOperation::Kind;
  SubscriptionOptions keys;
  keys.payload = PayloadMode::Keys;
  ASSERT_TRUE(service_->create_subscription("k", "films", {Selector{false, "Person", {{K::Create, "", {}}}}}, keys));
  ASSERT_TRUE(service_->create_subscription("c", "films", {Selector{true, "KNOWS", {{K::Create, "", {}}}}}, {}));
  ASSERT_TRUE(db_->capture_settings());
  EXPECT_EQ(*db_->capture_settings(), (CaptureSettings{{"Person"}, {}}));
  const auto bad = service_->create_subscription("n", "films", {Selector{false, "A\nB", {{K::Create, "", {}}}}}, keys);
  EXPECT_EQ(bad.error().subscription_kind(), SubscriptionErrorKind::InvalidSelector);
  // No consumer yet: each holds its start.
  EXPECT_EQ(change_stream_of(*db_)->floor(), last_lsn());
  ASSERT_TRUE(service_->drop_subscription("k"));
  EXPECT_FALSE(db_->capture_settings());
}

}  // namespace
}  // namespace qdb
