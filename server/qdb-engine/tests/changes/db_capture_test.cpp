/*
 * Checks what the database gathers about a commit for its change stream, and what it answers when
 * it has no stream. A CommitCapture is filled in three ways: by a direct call on stream_seam()
 * with a list of mutations, through the on_commit_capture hook when a unit commits, and by the
 * recovery call that looks at a mutation before it is applied. The later tests cover the refusals
 * a database without a stream gives and the dump views handed out by dumps(), where an exclusive
 * view must be ended before the next exclusive one can begin.
 */
#include <gtest/gtest.h>

#include "changes/stream_access.h"
#include "db/change_feed.h"
#include "db/database.h"
#include "db_test_util.h"
#include "temp_dir.h"
#include "db/dumps.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;
using testing::TempDir;

class CaptureTest : public testing::ResidentDbTest {};

TEST_F(CaptureTest, LabelsAreTakenOncePerRunOfANodeAndRowsOnlyForCapturedLabels) {
  const NodeId a = *db_->create_node({"P"}, {});
  const NodeId b = *db_->create_node({"Q"}, {});
  const PropKeyId k = *db_->prop_key_or_define("k");
  const std::vector<Mutation> run = {Mutation(Mutation::SetNodeProp{a, k, iv(1)}),
                                     Mutation(Mutation::SetNodeProp{a, k, iv(2)}),
                                     Mutation(Mutation::SetNodeProp{a, k, iv(3)}),
                                     Mutation(Mutation::SetNodeProp{b, k, iv(1)}),
                                     Mutation(Mutation::SetNodeProp{a, k, iv(4)})};
  // The mutations are applied first and captured afterwards, so a row taken below shows the state
  // after the whole run.
  for (const Mutation& m : run) ASSERT_TRUE(db_->record_mutation(m));

  CommitCapture without;
  db_->stream_seam().capture_changes(run, without);
  EXPECT_EQ(without.node_labels.size(), 3u);
  // The run touches a, a, a, b, a, which is three stretches of one node. The pool therefore holds
  // P, Q, P: a is looked up again after b, but not for each of its first three writes.
  EXPECT_EQ(without.label_pool, (std::vector<LabelId>{*db_->label_id("P"), *db_->label_id("Q"), *db_->label_id("P")}));
  EXPECT_TRUE(without.node_rows.empty());

  ASSERT_TRUE(write_stream_capture(*db_, CaptureSettings{{"P"}, {}}));
  const auto installed = db_->capture_settings();
  ASSERT_TRUE(write_stream_capture(*db_, CaptureSettings{{"P"}, {}}));
  EXPECT_EQ(db_->capture_settings(), installed);  // equal settings: nothing replaced
  CommitCapture with;
  db_->stream_seam().capture_changes(run, with);
  // b carries no captured label, so a stays the node captured last.
  ASSERT_EQ(with.node_rows.size(), 1u);
  EXPECT_EQ(with.node_rows[0].node, a);
  // Node a is written in two separate stretches yet gets one row, and that row holds 4, the value
  // left by the last write.
  EXPECT_EQ(with.node_rows[0].props, (CapturedProps{{k, iv(4)}}));
  ASSERT_TRUE(write_stream_capture(*db_, CaptureSettings{}));
  // Empty settings remove the filter altogether instead of installing one that matches nothing.
  EXPECT_FALSE(db_->capture_settings());
}

// Each committed unit reaches the stream with its net changes and old
// values, in commit order; a rolled-back unit reaches it not at all.
TEST_F(CaptureTest, CommitsHandTheStreamTheirNetChangesInOrder) {
  const NodeId n = *db_->create_node({"P"}, {{"k", iv(1)}});
  std::vector<std::pair<std::vector<Mutation>, CommitCapture>> seen;
  // The hook is set after the node is created, so that commit is not in seen. Both arguments
  // arrive as references and are copied here, to be compared after later commits.
  db_->on_commit_capture = [&](const std::vector<Mutation>& ms, const CommitCapture& c) { seen.emplace_back(ms, c); };
  const PropKeyId k = *db_->prop_key_id("k");

  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->set_node_prop(n, "k", iv(2)));
  ASSERT_TRUE(db_->set_node_prop(n, "k", iv(3)));
  ASSERT_TRUE(db_->commit_unit());
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->set_node_prop(n, "k", iv(9)));
  ASSERT_TRUE(db_->rollback_unit());
  // Outside a unit the delete commits by itself and becomes the second entry. The rolled-back 9
  // leaves no trace, so the deleted row must show 3.
  ASSERT_TRUE(db_->delete_node(n));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, (std::vector<Mutation>{Mutation(Mutation::SetNodeProp{n, k, iv(3)})}));
  ASSERT_EQ(seen[0].second.before_values.size(), 1u);
  // The two writes of the unit, 2 and then 3, shrink to one mutation that sets 3. Its old value is
  // 1, from before the unit, not the intermediate 2.
  EXPECT_EQ(seen[0].second.before_values[0].old_value, iv(1));
  ASSERT_EQ(seen[1].second.deleted_node_rows.size(), 1u);
  EXPECT_EQ(seen[1].second.deleted_node_rows[0].props, (CapturedProps{{k, iv(3)}}));
}

TEST_F(CaptureTest, ARecoveredDeleteNodeCapturesItsRelationshipsFirst) {
  const NodeId a = *db_->create_node({"P"}, {{"k", sv("x")}});
  const NodeId b = *db_->create_node({}, {});
  const RelId out = *db_->create_rel("R", a, b, {{"w", iv(1)}});
  const RelId in = *db_->create_rel("R", b, a, {});
  CommitCapture cap;
  // The delete is captured but not applied: node and relationships must still be readable at this
  // point, because their rows are copied from the live data.
  ASSERT_TRUE(db_->stream_seam().capture_recovered_changes(Mutation(Mutation::DeleteNode{a}), cap, true));
  ASSERT_EQ(cap.deleted_rel_rows.size(), 2u);
  EXPECT_EQ(cap.deleted_rel_rows[0].rel, out);
  EXPECT_EQ(cap.deleted_rel_rows[1].rel, in);
  ASSERT_EQ(cap.deleted_node_rows.size(), 1u);
  EXPECT_EQ(cap.deleted_node_rows[0].node, a);
  // A node that does not exist captures nothing.
  CommitCapture none;
  ASSERT_TRUE(db_->stream_seam().capture_recovered_changes(Mutation(Mutation::DeleteNode{NodeId(99)}), none, true));
  EXPECT_TRUE(none.deleted_node_rows.empty());
}

}  // namespace
}  // namespace qdb

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST_F(CaptureTest, StreamReadsWithoutAStreamNameTheDatabase) {
  const auto r = require_change_stream(*db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Stream);
  EXPECT_EQ(r.error().text(), "database 'test' has no change stream; run ALTER DATABASE test SET CHANGE STREAM ON");
  // The fallback is the opposite of the expected answer, so an error fails the check too. Turning
  // off a stream that is not there succeeds and reports false.
  EXPECT_EQ(disable_change_stream(*db_).value_or(true), false);
  // The instance switch is off in these tests.
  const auto on = enable_change_stream(*db_, ChangeStreamOptions{});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "change streams are off for this instance; set QDB_CHANGE_STREAMS=on");
  // The limit is forced into the range 1 to 100000, so a request for 0 events still reads one.
  EXPECT_EQ(clamp_event_limit(0), 1u);
  EXPECT_EQ(clamp_event_limit(1000000), 100000u);
}

TEST_F(CaptureTest, AnExclusiveDumpViewIsBusyUntilReleased) {
  ASSERT_TRUE(db_->create_node({"A"}, {{"k", iv(1)}, {"j", iv(2)}}));
  const LabelId a = *db_->label_id("A");
  const PropKeyId k = *db_->prop_key_id("k"), j = *db_->prop_key_id("j");
  ASSERT_TRUE(db_->record_mutation(Mutation(Mutation::CreateUniqueConstraint{a, k})));
  ASSERT_TRUE(db_->record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{a, {k, j}})));
  // Property k is in both constraints and is listed once. The result is sorted by id, and min and
  // max spare the test from relying on which id was handed out first.
  EXPECT_EQ(db_->stream_seam().constraint_key_props(a), (std::vector<PropKeyId>{std::min(j, k), std::max(j, k)}));

  const auto first = db_->dumps().begin_dump_view(true);
  // The outer result tells whether the call worked and the inner value whether a view was granted.
  // A busy database is a success with an empty inner value, as checked below.
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->stream_position);
  EXPECT_EQ((*first)->schema.size(), 3u);  // backing hash index, unique, node key
  EXPECT_EQ((*first)->node_bound, 1u);
  EXPECT_GT((*first)->last_lsn, 0u);
  const auto busy = db_->dumps().begin_dump_view(true);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  // A shared view is granted while the exclusive one is still held; just a second exclusive
  // request is turned away.
  const auto shared = db_->dumps().begin_dump_view(false);
  ASSERT_TRUE(shared && *shared);
  db_->dumps().end_dump_view(**first);
  db_->dumps().end_dump_view(**shared);
  const auto again = db_->dumps().begin_dump_view(true);
  ASSERT_TRUE(again && *again);
  db_->dumps().end_dump_view(**again);
}

}  // namespace
}  // namespace qdb
