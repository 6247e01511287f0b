// The manager's side of subscriptions over real databases: the catalog in
// `system`, the consumer rows in `system_streams`, both read back by a
// reopened manager, and DROP DATABASE taking its subscriptions along.
#include <gtest/gtest.h>

#include <filesystem>

#include "changes/stream_access.h"
#include "changes/subscriptions/subscription_service.h"
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "manager/subscriptions/system_store.h"
#include "storage/commit_log.h"
#include "store/bits.h"
#include "store/graph.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

// One row of the mirror graph: its properties by name.
using Row = std::map<std::string, Value>;

// Each test opens its managers over the same data directory and environment, so closing one and
// calling open() again is a restart that sees only what reached the files.
class ManagerSubscriptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root()); }
  std::string root() const { return tmp_ / "data"; }

  ManagerSettings settings(bool streams = true) const {
    ManagerSettings s;
    s.data_root = root();
    s.initial_password = "initial-pass";
    s.change_streams_enabled = streams;
    s.durability = Durability::Sync;
    return s;
  }
  // The manager gets a pointer to env_, so the fixture must outlive it; tests hold managers as
  // locals for that reason. A failed open records a test failure and returns null.
  std::shared_ptr<DatabaseManager> open(bool streams = true) {
    ManagerServices sv;
    sv.env = &env_;
    auto m = DatabaseManager::open(settings(streams), sv);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : nullptr;
  }
  // A user database with its change stream on.
  static void streamed_database(DatabaseManager& m, std::string_view name) {
    ASSERT_TRUE(m.create_database(name));
    ASSERT_TRUE(m.set_change_stream(name, ChangeStreamOptions{}));
  }
  // Commits one Person node and waits for the stream to hold it.
  static void commit_person(DatabaseManager& m, std::string_view db_name, std::string_view name) {
    auto shared = m.lookup(db_name);
    ASSERT_TRUE(shared);
    DatabaseWriteGuard db(*shared);
    ASSERT_TRUE(db->create_node({"Person"}, {{"name", Value::string(name)}}));
    // next_lsn() - 1 is the last LSN handed out, that of the node just created. Waiting for it
    // matters because the tests read subscriptions with a 0ms wait and would otherwise race the
    // stream.
    ASSERT_TRUE(change_stream_of(*db)->flush(db->commit_log()->next_lsn() - 1));
  }
  static void subscribe(DatabaseManager& m, std::string name, std::string database) {
    SubscriptionOptions o;
    // Starting at the earliest change makes commits from before the subscription count, which the
    // tests rely on when they commit first and subscribe after.
    o.start.at = SubscriptionStart::Earliest{};
    auto created = m.subscriptions().create_subscription(std::move(name), std::move(database), {}, o);
    ASSERT_TRUE(created) << created.error().to_string();
  }
  static std::vector<Row> rows(DatabaseManager& m, std::string_view label) {
    std::vector<Row> out;
    auto shared = m.lookup("system_streams");
    EXPECT_TRUE(shared);
    DatabaseReadGuard db(*shared);
    // These are the keys of the whole database, not of one node. A key the node lacks yields an
    // empty value and is left out of its row, so contains() on a row tells whether the property is
    // set.
    const std::vector<std::string> keys = db->prop_key_names();
    const auto nodes = labelled_nodes(*db, label);
    EXPECT_TRUE(nodes);
    for (NodeId n : *nodes) {
      Row& row = out.emplace_back();
      for (const std::string& key : keys) {
        auto v = db->node_property(n, *db->prop_key_id(key));
        EXPECT_TRUE(v);
        if (v && *v) row.emplace(key, std::move(**v));
      }
    }
    return out;
  }
  // Relationships of the type in `system_streams`.
  static std::size_t rel_count(DatabaseManager& m, std::string_view type) {
    auto shared = m.lookup("system_streams");
    DatabaseReadGuard db(*shared);
    const auto t = db->rel_type_id(type);
    std::vector<NodeId> nodes;
    db->graph().collect_live_node_ids(nodes);
    std::size_t count = 0;
    for (NodeId n : nodes) {
      for (RelId r : db->incident_rel_ids(n)) {
        const RelRecord rec = *db->rel_record(r);
        // Counting a relationship only at its source node keeps one that joins two nodes from
        // being counted at both ends. A type the database does not know leaves t empty and the
        // count at 0.
        count += t && rec.type == *t && rec.source == n;
      }
    }
    return count;
  }
  static std::vector<std::string> names(DatabaseManager& m) {
    std::vector<std::string> out;
    for (const SubscriptionDefinition& d : m.subscriptions().registry().snapshot()) out.push_back(d.name);
    return out;
  }

  MapEnv env_{std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}}};
  testing::TempDir tmp_;
};

TEST_F(ManagerSubscriptionsTest, SubscriptionsAndConsumersSurviveAReopen) {
  auto m = open();
  // With change streams on, a fresh data directory gets system_streams besides the two databases
  // that are there with streams off.
  EXPECT_EQ(m->list_databases(), (std::vector<std::string>{"neo4j", "system", "system_streams"}));
  EXPECT_TRUE(names(*m).empty());
  streamed_database(*m, "films");
  commit_person(*m, "films", "Ann");
  commit_person(*m, "films", "Bob");
  subscribe(*m, "people", "films");

  auto first = m->subscriptions().read_subscription("people", "c1", 10, 0ms);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_FALSE(first->empty());
  std::vector<std::string> ids;
  for (const Delivery& d : *first) ids.push_back(d.delivery_id);
  ASSERT_EQ(*m->subscriptions().ack("people", ids), ids.size());
  // The rows are read straight from system_streams, so the consumer's counters have to be flushed
  // there before they are compared.
  ASSERT_TRUE(m->subscriptions().flush_subscription_state());

  const std::vector<Row> consumers = rows(*m, "Consumer");
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0].at("subscription").as_string(), "people");
  EXPECT_EQ(consumers[0].at("delivered").as_int(), static_cast<std::int64_t>(ids.size()));
  EXPECT_EQ(consumers[0].at("acked").as_int(), static_cast<std::int64_t>(ids.size()));
  const std::vector<Row> subs = rows(*m, "Subscription");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].at("kind").as_string(), "events");
  EXPECT_EQ(rel_count(*m, "CONSUMES"), 1u);

  // The old manager must be gone before the next line: in m = open() the new one is opened before
  // the assignment releases the old, and both would hold the same directory.
  m.reset();
  commit_person(*(m = open()), "films", "Cy");
  EXPECT_EQ(names(*m), (std::vector<std::string>{"people"}));
  // The consumer resumes past what it acknowledged: only the new commit.
  auto next = m->subscriptions().read_subscription("people", "c1", 10, 0ms);
  ASSERT_TRUE(next) << next.error().to_string();
  ASSERT_FALSE(next->empty());
  for (const Delivery& d : *next) EXPECT_GT(d.change_id, first->back().change_id);
  ASSERT_TRUE(m->subscriptions().flush_subscription_state());
  // The counter goes on from the stored value instead of restarting: if the first read delivered 2
  // changes and this one 1, the row shows 3.
  EXPECT_EQ(rows(*m, "Consumer").at(0).at("delivered").as_int(),
            static_cast<std::int64_t>(ids.size() + next->size()));
}

TEST_F(ManagerSubscriptionsTest, DropDatabaseTakesItsSubscriptionsAlong) {
  auto m = open();
  streamed_database(*m, "films");
  streamed_database(*m, "music");
  commit_person(*m, "films", "Ann");
  subscribe(*m, "people", "films");
  subscribe(*m, "actors", "films");
  subscribe(*m, "tunes", "music");
  // Reading is enough to create consumer c1, without any ack, which gives the drop a consumer row
  // to remove.
  ASSERT_TRUE(m->subscriptions().read_subscription("people", "c1", 10, 0ms));
  ASSERT_TRUE(m->subscriptions().flush_subscription_state());
  ASSERT_EQ(rows(*m, "Consumer").size(), 1u);

  ASSERT_TRUE(*m->drop_database("films"));
  EXPECT_EQ(names(*m), (std::vector<std::string>{"tunes"}));
  EXPECT_TRUE(rows(*m, "Consumer").empty());
  // Only the subscriptions of the dropped database go; the one on music keeps both its catalog
  // entry and its row.
  const std::vector<Row> subs = rows(*m, "Subscription");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].at("name").as_string(), "tunes");
  EXPECT_EQ(m->subscriptions().read_subscription("people", "c1", 10, 0ms).error().to_string(),
            "subscription: no subscription 'people'");

  // Reopening shows that the removal was stored and not just applied to the registry in memory.
  m.reset();
  m = open();
  EXPECT_EQ(names(*m), (std::vector<std::string>{"tunes"}));
}

TEST_F(ManagerSubscriptionsTest, TheMirrorRows) {
  auto m = open();
  // The store is driven directly here, without the subscription service, so each row change comes
  // from the call just above its check.
  SystemSubscriptionStore store(*m);
  ConsumerRecord c;
  c.subscription = "s";
  c.name = "c";
  c.delivered = 3;
  // Before its Subscription row a consumer row stands alone.
  ASSERT_TRUE(store.put_consumer_row(c));
  EXPECT_EQ(rel_count(*m, "CONSUMES"), 0u);
  ASSERT_TRUE(store.put_subscription_row("s", "films", "queue"));
  // The largest unsigned value does not fit a signed 64-bit property. It is stored as INT64_MAX; a
  // plain cast would give -1.
  c.delivered = ~std::uint64_t{0};
  c.snapshot_rels = true;
  c.snapshot_next = 7;
  ASSERT_TRUE(store.put_consumer_row(c));
  // Writing the same record twice must update the row in place: one Consumer row and one CONSUMES
  // relationship are expected after it.
  ASSERT_TRUE(store.put_consumer_row(c));
  std::vector<Row> consumers = rows(*m, "Consumer");
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0].at("delivered").as_int(), INT64_MAX);
  EXPECT_EQ(consumers[0].at("snapshotNext").as_int(), 7);
  EXPECT_EQ(rel_count(*m, "CONSUMES"), 1u);
  // Leaving the snapshot phase removes its two properties.
  c.snapshot_rels.reset();
  c.snapshot_next = 0;
  // 5 fits the signed property exactly, so the record decoded from the row further down can equal
  // c.
  c.delivered = 5;
  ASSERT_TRUE(store.put_consumer_row(c));
  EXPECT_FALSE(rows(*m, "Consumer")[0].contains("snapshotNext"));

  // A dead letter for an unknown consumer is answered with false rather than an error, and leaves
  // no row: the count below is 1 after two calls.
  EXPECT_FALSE(*store.add_dead_letter(DeadLetter{"s", "ghost", "00", 1, 2}));
  EXPECT_TRUE(*store.add_dead_letter(DeadLetter{"s", "c", "01", 1, 2}));
  EXPECT_EQ(rows(*m, "DeadLetter").size(), 1u);
  EXPECT_EQ(rel_count(*m, "OF"), 1u);

  // Another store over the same rows finds them (its index is built from
  // the graph) and reads the consumer back.
  SystemSubscriptionStore reopened(*m);
  const auto loaded = reopened.load_consumer_rows();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(decode_consumer_row((*loaded)[0]), c);
  // Deleting a consumer takes its dead letters along but leaves the Subscription row, which has
  // its own delete.
  ASSERT_TRUE(reopened.delete_consumer_row("s", "c"));
  EXPECT_TRUE(rows(*m, "Consumer").empty());
  EXPECT_TRUE(rows(*m, "DeadLetter").empty());
  EXPECT_EQ(rows(*m, "Subscription").size(), 1u);
  ASSERT_TRUE(reopened.delete_subscription_rows("s"));
  // Deleting a subscription that has no rows succeeds, so the call can be repeated.
  ASSERT_TRUE(reopened.delete_subscription_rows("none"));
  EXPECT_TRUE(rows(*m, "Subscription").empty());

  // The catalog: none until saved; a state that is not bytes reads as none.
  EXPECT_FALSE(*store.load_catalog());
  {
    // The inner scope releases the write guard before load_catalog reads the same database.
    auto system = m->lookup("system");
    DatabaseWriteGuard db(*system);
    ASSERT_TRUE(db->create_node({"__QdbSubscriptionCatalog"}, {{"state", Value::string("junk")}}));
  }
  EXPECT_FALSE(*store.load_catalog());
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // Saving must work with the junk node already present, and the next load has to return the saved
  // bytes rather than stumble on that node.
  ASSERT_TRUE(store.save_catalog(bytes));
  EXPECT_EQ(*store.load_catalog(), bytes);
}

TEST_F(ManagerSubscriptionsTest, AUserDatabaseNamedSystemStreamsStopsTheStart) {
  {
    // This first manager sets up the data directory with streams off, so system_streams is not
    // created. The scope closes it before the files are touched directly.
    auto m = open(false);
    EXPECT_EQ(m->list_databases(), (std::vector<std::string>{"neo4j", "system"}));
    EXPECT_EQ(m->subscriptions().create_subscription("s", "neo4j", {}, {}).error().to_string(),
              "change stream: change streams are off for this instance; set QDB_CHANGE_STREAMS=on");
    // With streams off there is no state to write, and the flush still succeeds while
    // create_subscription is refused.
    EXPECT_TRUE(m->subscriptions().flush_subscription_state());
  }
  {
    // The database is built in the data directory without the manager, as a user database that
    // happens to have this name.
    DatabaseOptions o = DatabaseOptions::durable(root() + "/system_streams", env_);
    auto db = Database::open_with_options("system_streams", o, posix_file_system(), env_);
    ASSERT_TRUE(db);
    // Consumer is a label the mirror uses itself, so it does not give the database away; the error
    // below names Person, the foreign one.
    ASSERT_TRUE((*db)->create_node({"Consumer"}, {}));
    ASSERT_TRUE((*db)->create_node({"Person"}, {}));
  }
  ManagerServices sv;
  sv.env = &env_;
  // The fixture's open() would record a failure, and here the refusal is the expected outcome.
  auto m = DatabaseManager::open(settings(), sv);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            "query error: a user database named 'system_streams' already exists (it holds label 'Person'); rename "
            "it before turning on QDB_CHANGE_STREAMS");
}

}  // namespace
}  // namespace qdb
