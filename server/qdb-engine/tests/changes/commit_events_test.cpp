/*
 * Checks how the mutations and annotations of one commit turn into change events. Names answers
 * the lookups of names, keys and table rows with fixed values, and build_commit_events combines
 * them with the mutation list. One test compares a short text of the events for many small
 * commits; the other looks inside the maps of a single commit.
 */
#include "changes/events/commit_events.h"

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

Value sv(std::string_view s) { return Value::string(s); }
Value iv(std::int64_t i) { return Value::integer(i); }
// Wraps an annotation as a mutation, because annotations travel in the same list as the changes
// they describe.
Mutation ann(Annotation a) { return Mutation(Mutation::Annotation{std::move(a)}); }

// Names label 0 "Person", type 0 "KNOWS", keys 0 "name", 1 "age"; Person
// is keyed by name.
class Names final : public EventContext {
 public:
  // Ids other than 0 come out as "?", which lets a test see that a lookup was made for an id
  // without a name.
  std::string label_name(LabelId id) const override { return id.value == 0 ? "Person" : "?"; }
  std::string rel_type_name(RelTypeId id) const override { return id.value == 0 ? "KNOWS" : "?"; }
  std::string prop_key_name(PropKeyId id) const override {
    return id.value == 0 ? "name" : id.value == 1 ? "age" : "?";
  }
  std::vector<PropKeyId> label_key_properties(LabelId l) const override {
    return l.value == 0 ? std::vector<PropKeyId>{PropKeyId(0)} : std::vector<PropKeyId>{};
  }
  std::optional<TableOwner> table_owner(std::uint64_t) const override { return std::nullopt; }
  // The row's first byte becomes column "v", so {10} reads as v = 10 and an empty row as -1. The
  // table and the key are ignored.
  std::optional<std::vector<std::pair<std::string, Value>>> table_row(std::uint64_t, std::span<const std::uint8_t>,
                                                                      std::span<const std::uint8_t> row) const override {
    return std::vector<std::pair<std::string, Value>>{{"v", iv(row.empty() ? -1 : row[0])}};
  }
};

// Joins the events in order as "type id;". Row events have no elementId and show their type alone,
// so the expected texts check order and count as well as type.
std::string summary(const std::vector<ChangeEvent>& events) {
  std::string out;
  for (const ChangeEvent& e : events) {
    const ValueMap& m = e.event.as_map();
    out += std::string(m.find("type")->as_string());
    if (const Value* id = m.find("elementId")) out += " " + std::string(id->as_string());
    out += ";";
  }
  return out;
}

TEST(CommitEventsTest, EventsOfACommit) {
  const Names names;
  struct Case {
    std::string what;
    std::vector<Mutation> mutations;
    std::string events;
  };
  // In the detach case relationship 7 joins nodes 1 and 2: it comes out before node 1, the first
  // of its ends to go, and is not repeated for node 2. In the rows case key {1} has no before
  // annotation, so its first write is a plain "put", and the second is an update because the
  // commit itself wrote the row. Key {2} is annotated as absent before, which makes it "inserted".
  const std::vector<Case> cases = {
      {"created and deleted leaves nothing",
       {Mutation(Mutation::CreateNode{NodeId(1)}), Mutation(Mutation::AddLabel{NodeId(1), LabelId(0)}),
        Mutation(Mutation::SetNodeProp{NodeId(1), PropKeyId(0), sv("a")}), Mutation(Mutation::DeleteNode{NodeId(1)})},
       ""},
      {"a created node folds its labels and writes",
       {Mutation(Mutation::CreateNode{NodeId(1)}), Mutation(Mutation::AddLabel{NodeId(1), LabelId(0)}),
        Mutation(Mutation::SetNodeProp{NodeId(1), PropKeyId(0), sv("a")}),
        Mutation(Mutation::RemoveNodeProp{NodeId(1), PropKeyId(0)})},
       "node.created 1;"},
      {"a relationship created and deleted leaves nothing",
       {Mutation(Mutation::CreateRel{RelId(4), RelTypeId(0), NodeId(1), NodeId(2)}), Mutation(Mutation::DeleteRel{RelId(4)})},
       ""},
      {"detach: the node's relationships just before it, once",
       {Mutation(Mutation::DeleteNode{NodeId(1)}), Mutation(Mutation::DeleteNode{NodeId(2)}),
        ann(Annotation::DeletedRel{RelId(7), RelTypeId(0), NodeId(1), NodeId(2), {}}),
        ann(Annotation::DeletedRel{RelId(8), RelTypeId(0), NodeId(2), NodeId(2), {}})},
       "rel.deleted 7;node.deleted 1;rel.deleted 8;node.deleted 2;"},
      {"an unrecorded relationship deletion names the id alone",
       {Mutation(Mutation::DeleteRel{RelId(9)})}, "rel.deleted 9;"},
      {"only annotations and tokens give nothing",
       {Mutation(Mutation::DefineLabel{"X"}), ann(Annotation::Tx{5, {}, {}})}, ""},
      {"rows: put, then updated, then deleted",
       {Mutation(Mutation::PutRow{3, {1}, {10}}), Mutation(Mutation::PutRow{3, {1}, {11}}),
        Mutation(Mutation::DeleteRow{3, {1}}), Mutation(Mutation::PutRow{3, {2}, {5}}),
        ann(Annotation::BeforeRow{3, {2}, std::nullopt})},
       "table.row.put;table.row.updated;table.row.deleted;table.row.inserted;"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(build_commit_events(names, 1, 2, c.mutations)), c.events) << c.what;
}

TEST(CommitEventsTest, MapsCommitAndPayloadParts) {
  const Names names;
  // Three changes are followed by four annotations; the annotations add detail to the events but
  // make none themselves.
  const std::vector<Mutation> ms = {
      Mutation(Mutation::SetNodeProp{NodeId(5), PropKeyId(1), iv(2)}),
      Mutation(Mutation::AddLabel{NodeId(5), LabelId(0)}),
      Mutation(Mutation::RemoveLabel{NodeId(5), LabelId(9)}),
      ann(Annotation::Tx{~std::uint64_t{0}, "ann", std::nullopt}),
      ann(Annotation::NodeLabels{NodeId(5), {LabelId(0)}}),
      ann(Annotation::BeforeNodeProp{NodeId(5), PropKeyId(1), iv(1)}),
      ann(Annotation::NodeRow{NodeId(5), {LabelId(0)}, {{PropKeyId(0), sv("n")}, {PropKeyId(1), iv(2)}}}),
  };
  const auto events = build_commit_events(names, 0xab, 5, ms);
  ASSERT_EQ(events.size(), 3u);
  // The id is fixed-width hex: 16 digits of epoch (0xab), 16 of position (5) and 8 of event index
  // (0).
  EXPECT_EQ(events[0].change_id, "00000000000000ab000000000000000500000000");
  EXPECT_TRUE(events[2].last_in_commit);
  EXPECT_FALSE(events[0].last_in_commit);
  const ValueMap& set = events[0].event.as_map();
  EXPECT_EQ(*set.find("before"), iv(1));
  EXPECT_EQ(*set.find("after"), iv(2));
  EXPECT_EQ(*set.find("key"), sv("age"));
  EXPECT_EQ(*events[2].event.as_map().find("label"), sv("?"));
  const ValueMap& commit = events[0].commit.as_map();
  // The largest unsigned time does not fit a signed integer value, so it is held at the signed
  // maximum instead of wrapping to -1.
  EXPECT_EQ(*commit.find("commitTimeMs"), iv(9223372036854775807));
  EXPECT_EQ(*commit.find("user"), sv("ann"));
  EXPECT_EQ(*commit.find("recovered"), Value::boolean(false));
  // The state before: the old value back, the added label gone, the
  // removed one at the end.
  const ValueMap& parts = events[0].payload_parts.as_map();
  const ValueMap& before = parts.find("before")->as_map();
  // The row annotation gives the state after the commit, labels {0}. Going back takes out added
  // label 0 and puts back removed label 9, whose name is "?".
  EXPECT_EQ(*before.find("labels"), Value::list({sv("?")}));
  EXPECT_EQ(*before.find("properties")->as_map().find("age"), iv(1));
  EXPECT_EQ(*parts.find("after")->as_map().find("labels"), Value::list({sv("Person")}));
  // Key values are grouped by label: Person is keyed by "name", and the row holds "n" for it.
  EXPECT_EQ(*parts.find("keys"), map_from_entries({{"Person", map_from_entries({{"name", sv("n")}})}}));
  // Without a Tx the commit map is empty; without a row the parts are Null.
  const auto bare = build_commit_events(names, 1, 1, std::vector<Mutation>{Mutation(Mutation::SetNodeProp{NodeId(1), PropKeyId(0), iv(1)})});
  EXPECT_TRUE(bare[0].commit.as_map().empty());
  EXPECT_EQ(bare[0].payload_parts.kind(), Value::Kind::Null);
  EXPECT_EQ(id_text(0), sv("0"));
  // Ids are written as unsigned text, so the highest one keeps its value where a signed integer
  // would turn negative.
  EXPECT_EQ(id_text(~std::uint64_t{0}), sv("18446744073709551615"));
}

}  // namespace
}  // namespace qdb
