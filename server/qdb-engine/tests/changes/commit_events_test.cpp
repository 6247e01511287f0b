#include "changes/commit_events.h"

#include <gtest/gtest.h>

namespace qdb {
namespace {

using M = Mutation;

// Each event as "type elementId", in order.
std::vector<std::string> summary(const CommitEvents& ev) {
  std::vector<std::string> out;
  for (const Value& e : ev.events) {
    const ValueMap& m = e.as_map();
    std::string s(m.find("type")->as_string());
    if (const Value* id = m.find("elementId")) s += " " + std::string(id->as_string());
    out.push_back(s);
  }
  return out;
}

CommitCapture::DeletedRel deleted_rel(std::uint64_t rel, std::uint64_t start, std::uint64_t end) {
  return {RelId(rel), NodeId(start), NodeId(end), RelTypeId(0), {{PropKeyId(0), Value::integer(7)}}};
}

TEST(CommitEventsTest, EventsOfACommitFollowItsNetChanges) {
  struct Case {
    std::string name;
    std::vector<Mutation> mutations;
    CommitCapture capture;
    std::vector<std::string> want;
  };
  CommitCapture detach;
  detach.deleted_rel_rows = {deleted_rel(5, 1, 2), deleted_rel(6, 2, 1), deleted_rel(7, 2, 3)};
  detach.deleted_node_rows = {{{LabelId(0)}, NodeId(1), {}}, {{}, NodeId(2), {}}};
  const std::vector<Case> cases = {
      {"created and deleted in one commit: nothing",
       {M(M::CreateNode{NodeId(9)}), M(M::AddLabel{NodeId(9), LabelId(0)}),
        M(M::SetNodeProp{NodeId(9), PropKeyId(0), Value::integer(1)}), M(M::DeleteNode{NodeId(9)})},
       {},
       {}},
      {"a created node carries its labels and properties, no label or property events",
       {M(M::CreateNode{NodeId(1)}), M(M::AddLabel{NodeId(1), LabelId(0)}),
        M(M::SetNodeProp{NodeId(1), PropKeyId(0), Value::integer(1)}), M(M::RemoveLabel{NodeId(1), LabelId(0)})},
       {},
       {"node.created 1"}},
      {"relationships deleted with their nodes come once, before the first node",
       {M(M::DeleteRel{RelId(7)}), M(M::DeleteNode{NodeId(1)}), M(M::DeleteNode{NodeId(2)})},
       detach,
       {"rel.deleted 7", "rel.deleted 5", "rel.deleted 6", "node.deleted 1", "node.deleted 2"}},
      {"a relationship created and deleted: nothing",
       {M(M::CreateRel{RelId(3), RelTypeId(0), NodeId(1), NodeId(2)}), M(M::DeleteRel{RelId(3)})},
       {},
       {}},
      {"tokens and schema",
       {M(M::DefineLabel{"L"}), M(M::CreateIndex{LabelId(0), PropKeyId(0)})},
       {},
       {"schema"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary(build_commit_events(EventNames{}, c.mutations, c.capture)), c.want) << c.name;
  }
}

TEST(CommitEventsTest, RecordedFactsFillTheMapsAndMissingOnesAreNull) {
  TokenTable labels, types, keys;
  ASSERT_TRUE(labels.intern("Person"));
  ASSERT_TRUE(types.intern("KNOWS"));
  ASSERT_TRUE(keys.intern("name"));
  const EventNames names{&labels, &types, &keys};
  CommitCapture cap;
  cap.label_pool = {LabelId(0), LabelId(4)};
  cap.node_labels = {{NodeId(1), 0, 2}};
  cap.before_values = {{OwnerKind::Node, PropKeyId(0), 1, Value::string("Ann")}};
  cap.commit_ms = 0;
  cap.commit_user = "neo";
  const std::vector<Mutation> ms = {M(M::SetNodeProp{NodeId(1), PropKeyId(0), Value::string("Bob")}),
                                    M(M::SetRelProp{RelId(2), PropKeyId(0), Value::integer(3)}),
                                    M(M::DeleteRel{RelId(4)})};
  const CommitEvents ev = build_commit_events(names, ms, cap);
  ASSERT_EQ(ev.events.size(), 3u);
  const ValueMap& set = ev.events[0].as_map();
  EXPECT_EQ(*set.find("labels"), Value::list({Value::string("Person"), Value::string("?")}));
  EXPECT_EQ(*set.find("before"), Value::string("Ann"));
  EXPECT_EQ(*set.find("after"), Value::string("Bob"));
  const ValueMap& rel = ev.events[1].as_map();
  EXPECT_TRUE(rel.find("relType")->is_null());  // no ends recorded
  EXPECT_TRUE(rel.find("before")->is_null());
  EXPECT_EQ(ev.events[2].as_map().size(), 2u);  // "rel.deleted" with its id alone
  const ValueMap& commit = ev.commit.as_map();
  EXPECT_EQ(*commit.find("recovered"), Value::boolean(true));
  EXPECT_TRUE(commit.find("commitTimeMs")->is_null());
  EXPECT_EQ(*commit.find("user"), Value::string("neo"));
}

}  // namespace
}  // namespace qdb
