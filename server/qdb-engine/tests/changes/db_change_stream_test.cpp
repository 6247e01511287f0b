/*
 * Runs the change stream end to end on an in-memory file system with injectable faults, once for
 * each storage engine. A test turns the stream on, notes the last log number, commits, flushes the
 * stream up to the newest log number and then reads events back, expecting the first commit at
 * start + 1 and the next at start + 2. Faults limited to the stream directory break the stream
 * while the commit log keeps working, and reopening on the same file system shows that the missed
 * commits are rebuilt from that log. Other tests cover switching the stream on and off, bad
 * cursors, user metadata, capture settings and snapshot pages.
 */
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "changes/stream_access.h"
#include "db/change_feed.h"
#include "db/database.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
#include "changes/stream_files.h"
#include "storage/commit_log.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;

// Opens the database "films" in /db of the given file system. Passing the same file system again
// brings back what an earlier instance left there, which is how the tests model a restart.
Result<std::unique_ptr<Database>> open_streaming(std::shared_ptr<FaultFileSystem> fs, StorageEngine engine,
                                                bool flush_at_close = false) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = engine;
  // This is the instance switch. It permits streams but starts none: a new database still needs
  // enable_change_stream.
  o.change_streams = true;
  o.flush_at_close = flush_at_close;
  return Database::open("films", std::move(o), std::nullopt, std::move(fs), env);
}

// A missing value or one that is not a string becomes "-", so a malformed event shows up as a
// readable mismatch instead of a crash.
std::string text_of(const Value* v) { return v != nullptr && v->kind() == Value::Kind::String ? std::string(v->as_string()) : "-"; }

// Each event as "type elementId [key]" with its commit position, oldest
// first, from the stream's earliest point.
std::vector<std::pair<std::uint64_t, std::string>> events_of(Database& db) {
  // A fatal gtest assertion cannot be used in a function that returns a value, so a missing stream
  // is reported with EXPECT_TRUE and then left through an early return.
  const auto st = require_change_stream(db);
  EXPECT_TRUE(st);
  if (!st) return {};
  auto events = read_change_events(db, st->earliest, 1000);
  EXPECT_TRUE(events) << events.error().to_string();
  std::vector<std::pair<std::uint64_t, std::string>> out;
  // A failed read has been reported above and is treated here as an empty list, so the caller's
  // comparison fails as well.
  for (const ChangeEvent& e : events.value_or(std::vector<ChangeEvent>{})) {
    const ValueMap& m = e.event.as_map();
    std::string s = text_of(m.find("type")) + " " + text_of(m.find("elementId"));
    if (const Value* k = m.find("key")) s += " " + text_of(k);
    out.emplace_back(e.position, s);
  }
  return out;
}

ChangeStreamOptions with_before_values() {
  ChangeStreamOptions o;
  o.before_values = true;
  return o;
}

// Holds one database and the file system beneath it. The file system belongs to the fixture, not
// to the database, so it keeps its contents when reopen replaces the database.
class DbChangeStreamTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override {
    auto db = open_streaming(fs_, GetParam());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  void reopen(bool crash) {
    // The old instance has to be gone before the same directory is opened again. A simulated crash
    // falls between the two steps, when no database is using the files.
    db_.reset();
    if (crash) fs_->crash();
    auto db = open_streaming(fs_, GetParam());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  // next_lsn is the number the next commit will get, so one less is the newest commit. Events
  // carry these numbers as their positions.
  std::uint64_t last_lsn() { return db_->commit_log()->next_lsn() - 1; }

  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::unique_ptr<Database> db_;
};

// The events of each committed unit, in commit order, and none for a unit
// that was rolled back.
TEST_P(DbChangeStreamTest, EventsFollowTheCommitsAndSkipRolledBackUnits) {
  ASSERT_EQ(enable_change_stream(*db_, with_before_values()).value_or(false), true);
  const std::uint64_t start = last_lsn();
  const NodeId a = *db_->create_node({"Person"}, {{"name", sv("Ann")}});
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->set_node_prop(a, "name", sv("Bob")));
  ASSERT_TRUE(db_->rollback_unit());
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->set_node_prop(a, "name", sv("Cy")));
  const NodeId b = *db_->create_node({}, {});
  const RelId r = *db_->create_rel("KNOWS", a, b, {});
  ASSERT_TRUE(db_->commit_unit());
  ASSERT_TRUE(db_->delete_rel(r));
  // Flush up to the newest commit before reading, so that the comparison does not depend on how
  // far the stream has got. The call also fails if the stream has broken.
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));

  const std::string an = std::to_string(a.value), bn = std::to_string(b.value), rn = std::to_string(r.value);
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {start + 1, "node.created " + an},
      {start + 2, "node.property.set " + an + " name"},
      {start + 2, "node.created " + bn},
      {start + 2, "rel.created " + rn},
      {start + 3, "rel.deleted " + rn},
  };
  // The rolled-back unit uses up no number: the create is start + 1 and the next committed unit is
  // start + 2. The three events of that unit share its position and keep the order of the writes.
  EXPECT_EQ(events_of(*db_), want);

  // The property event knows the value before the commit, not the one the
  // rolled-back unit wrote.
  auto set = read_change_events(*db_, ChangeId{change_stream_of(*db_)->epoch(), start + 1, kWholeCommit}, 1);
  ASSERT_TRUE(set);
  // A cursor with kWholeCommit stands behind every event of its commit. Reading one event after
  // start + 1 therefore yields the first event of start + 2, the property change.
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(*set->front().event.as_map().find("before"), sv("Ann"));
  EXPECT_EQ(*set->front().event.as_map().find("after"), sv("Cy"));
  EXPECT_EQ(*set->front().commit.as_map().find("recovered"), Value::boolean(false));

  auto records = read_stream_records(*db_, start, 10);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->first, change_stream_of(*db_)->epoch());
  // Reading after position start leaves out start itself, so the records are start + 1, start + 2
  // and start + 3, and index 2 is the relationship's delete.
  ASSERT_EQ(records->second.size(), 3u);
  // The commit's own mutations, then the annotations the stream added.
  const std::vector<Mutation>& last = records->second[2].mutations;
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[0], Mutation(Mutation::DeleteRel{r}));
  for (std::size_t i = 1; i < last.size(); ++i) EXPECT_TRUE(last[i].is<Mutation::Annotation>()) << i;
}

// Node writes outside a unit each commit alone: every one that changes
// something reaches the stream, one that changes nothing does not.
TEST_P(DbChangeStreamTest, EveryAutocommitNodeWriteReachesTheStream) {
  ASSERT_EQ(enable_change_stream(*db_, {}).value_or(false), true);
  const std::uint64_t start = last_lsn();
  const NodeId a = *db_->create_node({}, {});
  ASSERT_TRUE(db_->set_node_prop(a, "x", iv(1)));
  // Writing 1 over 1 makes no commit and takes no number, so the write of 2 lands on start + 3,
  // not start + 4.
  ASSERT_TRUE(db_->set_node_prop(a, "x", iv(1)));
  ASSERT_TRUE(db_->set_node_prop(a, "x", iv(2)));
  ASSERT_TRUE(db_->set_node_prop(a, "y", sv("t")));
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));
  const std::string an = std::to_string(a.value);
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {start + 1, "node.created " + an},
      {start + 2, "node.property.set " + an + " x"},
      {start + 3, "node.property.set " + an + " x"},
      {start + 4, "node.property.set " + an + " y"},
  };
  EXPECT_EQ(events_of(*db_), want);
}

TEST_P(DbChangeStreamTest, TurningTheStreamOnAndOff) {
  ASSERT_EQ(disable_change_stream(*db_).value_or(true), false);
  // Turning off a stream that never existed must not leave a metadata file behind. The fallback
  // Regular makes a failed lookup fail the check.
  EXPECT_EQ(fs_->entry_kind("/db/stream/stream.meta").value_or(EntryKind::Regular), EntryKind::Missing);
  ASSERT_EQ(enable_change_stream(*db_, {}).value_or(false), true);
  // Asking again with the same options is a success that reports no change, whereas different
  // options are refused below.
  ASSERT_EQ(enable_change_stream(*db_, {}).value_or(true), false);
  const auto other = enable_change_stream(*db_, with_before_values());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "the change stream is already on with different options; turn it off first (that starts a new stream "
            "history)");
  ASSERT_TRUE(db_->create_node({"N"}, {}));
  const std::uint64_t epoch = change_stream_of(*db_)->epoch();
  ASSERT_EQ(disable_change_stream(*db_).value_or(false), true);
  EXPECT_FALSE(change_stream_of(*db_));
  auto meta = read_stream_meta(*fs_, "/db/stream");
  ASSERT_TRUE(meta && *meta);
  // The metadata file outlives the stream: it keeps the epoch and records the state Off, which the
  // reopen below reads as an instruction not to start.
  EXPECT_EQ((*meta)->state, StreamState::Off);
  EXPECT_EQ((*meta)->epoch, epoch);
  reopen(false);
  EXPECT_FALSE(change_stream_of(*db_));  // off stays off
}

TEST_P(DbChangeStreamTest, ReadsRefuseMalformedAndForeignPositions) {
  struct Case {
    std::string id;
    StreamErrorKind kind;
  };
  ASSERT_TRUE(enable_change_stream(*db_, {}));
  // Flipping one bit gives an epoch that is sure to differ from the current one, while the text
  // stays well formed. It gets past parsing and is refused for its epoch.
  const std::string foreign = ChangeId{change_stream_of(*db_)->epoch() ^ 1, 0, 0}.text();
  const Case cases[] = {{"abc", StreamErrorKind::InvalidCursor},
                        {std::string(39, '0') + "g", StreamErrorKind::InvalidCursor},
                        {foreign, StreamErrorKind::EpochMismatch}};
  for (const Case& c : cases) {
    const auto r = stream_read_from_change_id(*db_, c.id, 10);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Stream);
    EXPECT_EQ(r.error().stream_kind(), c.kind) << r.error().text();
  }
  ASSERT_TRUE(disable_change_stream(*db_));
  const auto none = read_stream_records(*db_, 0, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "database 'films' has no change stream; run ALTER DATABASE films SET CHANGE STREAM ON");
}

// A clean close that flushes the log must not take with it the commits a
// failed stream never captured: the next open still rebuilds them.
TEST_P(DbChangeStreamTest, ACleanCloseKeepsTheCommitsAFailedStreamMissed) {
  // SetUp opened the database without flush_at_close. It must be closed before the same directory
  // is opened with that option.
  db_.reset();
  auto first = open_streaming(fs_, GetParam(), true);
  ASSERT_TRUE(first) << first.error().to_string();
  db_ = std::move(*first);
  ASSERT_TRUE(enable_change_stream(*db_, with_before_values()));
  const std::uint64_t start = last_lsn();
  const NodeId a = *db_->create_node({"P"}, {{"k", iv(1)}});
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));
  const std::uint64_t epoch = change_stream_of(*db_)->epoch();
  // The fault hits just paths that contain /stream/ and repeats, so the stream cannot recover by
  // trying again while the commit log is written as usual.
  fs_->add_fault(Fault::on(FsOp::Write).on_path("/stream/").repeating());
  ASSERT_TRUE(db_->set_node_prop(a, "k", iv(2)));
  EXPECT_FALSE(change_stream_of(*db_)->flush(last_lsn()));
  // The faults are cleared before the close, so the close runs its normal course and the log flush
  // is really put to the test.
  fs_->clear_faults();

  db_.reset();
  auto again = open_streaming(fs_, GetParam(), true);
  ASSERT_TRUE(again) << again.error().to_string();
  db_ = std::move(*again);
  ASSERT_TRUE(change_stream_of(*db_)) << db_->change_stream_error().value_or("");
  EXPECT_EQ(change_stream_of(*db_)->epoch(), epoch);
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));
  const auto events = events_of(*db_);
  // Two events, not three: the commit captured before the failure is not repeated when the missed
  // one is rebuilt.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (std::pair<std::uint64_t, std::string>{start + 2,
                                                              "node.property.set " + std::to_string(a.value) + " k"}));
}

// Commits the stream had not captured when the process died are rebuilt
// from the commit log at the next open, in the same history; meanwhile a
// failing stream never stops the commits.
TEST_P(DbChangeStreamTest, ACrashBeforeCaptureReproducesTheEventsOnReopen) {
  ASSERT_TRUE(enable_change_stream(*db_, with_before_values()));
  const std::uint64_t start = last_lsn();
  const NodeId a = *db_->create_node({"P"}, {{"k", iv(1)}});
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));
  const std::uint64_t epoch = change_stream_of(*db_)->epoch();

  fs_->add_fault(Fault::on(FsOp::Write).on_path("/stream/").repeating());
  ASSERT_TRUE(db_->set_node_prop(a, "k", iv(2)));
  // This commit and the one before it are both missed by the stream. Rebuilding must replay them
  // in order, since the delete event has to show the value set just before it.
  ASSERT_TRUE(db_->delete_node(a));
  EXPECT_FALSE(change_stream_of(*db_)->flush(last_lsn()));
  const StreamStatus st = change_stream_of(*db_)->status();
  EXPECT_EQ(st.state, "failed");
  ASSERT_TRUE(st.error);
  // A broken stream is kept apart from the database's own failure guard, which would otherwise
  // refuse further work.
  EXPECT_FALSE(db_->storage_guard().failed());
  ASSERT_TRUE(db_->create_node({"Q"}, {}));  // commits go on

  fs_->clear_faults();
  reopen(true);
  ASSERT_TRUE(change_stream_of(*db_)) << db_->change_stream_error().value_or("");
  EXPECT_EQ(change_stream_of(*db_)->epoch(), epoch);
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));
  const std::string an = std::to_string(a.value);
  const auto events = events_of(*db_);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], (std::pair<std::uint64_t, std::string>{start + 1, "node.created " + an}));
  EXPECT_EQ(events[1], (std::pair<std::uint64_t, std::string>{start + 2, "node.property.set " + an + " k"}));
  EXPECT_EQ(events[2], (std::pair<std::uint64_t, std::string>{start + 3, "node.deleted " + an}));
  EXPECT_EQ(events[3].first, start + 4);
  // The prefix "node.created" is 12 characters long. The id of this node was not kept, so just the
  // event type is compared.
  EXPECT_EQ(events[3].second.substr(0, 12), "node.created");

  // Rebuilt from the log: the old value and the deleted node's contents
  // were read back before replay applied each change.
  auto rebuilt = read_change_events(*db_, ChangeId{epoch, start + 1, kWholeCommit}, 2);
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->size(), 2u);
  EXPECT_EQ(*(*rebuilt)[0].event.as_map().find("before"), iv(1));
  // Commits captured as they happen carry false here, as the first test of this suite checks;
  // those rebuilt from the log carry true.
  EXPECT_EQ(*(*rebuilt)[0].commit.as_map().find("recovered"), Value::boolean(true));
  const Value* props = (*rebuilt)[1].event.as_map().find("properties");
  ASSERT_TRUE(props && props->kind() == Value::Kind::Map);
  // The deleted node shows 2, the value from the commit before the delete, which was itself
  // missing from the stream.
  EXPECT_EQ(*props->as_map().find("k"), iv(2));
}

// Every event of a unit carries the user and metadata set before it, and
// so does every later unit until they are set again; a database without a
// stream keeps none of them.
TEST_P(DbChangeStreamTest, EventsCarryTheUserAndMetadataSetBeforeTheirUnit) {
  // With no stream the call keeps nothing, so the first commit after enabling must show null for
  // both user and metadata, not "ann".
  db_->stream_seam().set_tx_metadata("ann", sv("ignored: no stream yet"));
  ASSERT_EQ(enable_change_stream(*db_, {}).value_or(false), true);
  const std::uint64_t start = last_lsn();
  const NodeId before = *db_->create_node({"P"}, {});

  const Value meta = Value::map(ValueMap({{"app", sv("loader")}, {"batch", iv(7)}}));
  db_->stream_seam().set_tx_metadata("bob", meta);
  ASSERT_TRUE(db_->begin_unit());
  const NodeId a = *db_->create_node({"P"}, {{"k", iv(1)}});
  const NodeId b = *db_->create_node({}, {});
  ASSERT_TRUE(db_->create_rel("R", a, b, {}));
  ASSERT_TRUE(db_->commit_unit());
  // Metadata is not used up by a commit. This write follows the unit above without a new call and
  // still carries bob and his map.
  ASSERT_TRUE(db_->set_node_prop(before, "k", iv(2)));  // a second unit of the same caller
  db_->stream_seam().set_tx_metadata("cy", std::nullopt);
  ASSERT_TRUE(db_->delete_node(b));
  // Setting both to nothing clears them, so the last write is again reported with null for each.
  db_->stream_seam().set_tx_metadata(std::nullopt, std::nullopt);
  ASSERT_TRUE(db_->set_node_prop(a, "k", iv(3)));
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));

  const auto st = require_change_stream(*db_);
  ASSERT_TRUE(st);
  auto events = read_change_events(*db_, st->earliest, 100);
  ASSERT_TRUE(events) << events.error().to_string();
  std::map<std::uint64_t, std::vector<std::pair<Value, Value>>> by_commit;
  for (const ChangeEvent& e : *events) {
    const ValueMap& c = e.commit.as_map();
    // Events are grouped by commit position, so each expected list below checks the number of
    // events in a commit as well as what they carry.
    by_commit[e.position].emplace_back(*c.find("user"), *c.find("txMetadata"));
  }
  using Seen = std::vector<std::pair<Value, Value>>;
  const Seen none = {{Value::null(), Value::null()}};
  EXPECT_EQ(by_commit[start + 1], none);
  EXPECT_EQ(by_commit[start + 2], Seen(3, {sv("bob"), meta}));  // two nodes and a relationship
  EXPECT_EQ(by_commit[start + 3], Seen(1, {sv("bob"), meta}));
  EXPECT_EQ(by_commit[start + 4], Seen(2, {sv("cy"), Value::null()}));  // the relationship, then its node
  EXPECT_EQ(by_commit[start + 5], none);
}

TEST_P(DbChangeStreamTest, CaptureSettingsAreKeptInTheStreamDirectory) {
  const CaptureSettings settings{{"Person"}, {"KNOWS"}};
  // No stream has been enabled in this test: capture settings are stored in the stream directory
  // on their own account and come back on reopen.
  ASSERT_TRUE(write_stream_capture(*db_, settings));
  EXPECT_EQ(read_capture_file(*fs_, "/db/stream").value_or(CaptureSettings{}), settings);
  reopen(false);
  ASSERT_TRUE(db_->capture_settings());
  EXPECT_EQ(*db_->capture_settings(), settings);
  // A failed write keeps the settings in force.
  fs_->add_fault(Fault::on(FsOp::Create).on_path("capture"));
  EXPECT_FALSE(write_stream_capture(*db_, CaptureSettings{}));
  EXPECT_EQ(*db_->capture_settings(), settings);
}

TEST_P(DbChangeStreamTest, SnapshotPagesSkipMissingElements) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db_->create_node({"N"}, {{"i", iv(i)}}));
  ASSERT_TRUE(db_->delete_node(NodeId(1)));
  // Ids 0 to 9 exist except 1. A page of two starting at 0 holds 0 and 2: the gap does not count
  // towards the limit, and next_id is 3, one past the last element returned.
  const ElementEventMaps page = element_event_maps(*db_, false, 0, 2);
  ASSERT_EQ(page.maps.size(), 2u);
  EXPECT_EQ(page.maps[0].first, 0u);
  EXPECT_EQ(page.maps[1].first, 2u);
  EXPECT_TRUE(page.more);
  EXPECT_EQ(page.next_id, 3u);
  const ValueMap& m = page.maps[1].second.as_map();
  EXPECT_EQ(*m.find("type"), sv("node.snapshot"));
  EXPECT_EQ(*m.find("elementId"), sv("2"));
  EXPECT_EQ(*m.find("labels"), Value::list({sv("N")}));
  const ElementEventMaps rest = element_event_maps(*db_, false, 8, 5);
  EXPECT_EQ(rest.maps.size(), 2u);
  EXPECT_FALSE(rest.more);
  // From 8 there are two nodes left for a page of five, so next_id ends at 10, one past the
  // highest id, and more is false.
  EXPECT_EQ(rest.next_id, 10u);
}

// Each test above runs three times, and the generator names the runs after the engine instead of a
// bare index.
INSTANTIATE_TEST_SUITE_P(Engines, DbChangeStreamTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
