// The transaction view of execution: live reads, reads beside an open unit
// through its pending view, reads pinned to a commit; and element maps.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/element_map.h"
#include "query/exec/tx_view.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::ExecDb;
using testing::iv;
using testing::sv;

// Names come in the order of the ids. An id without a name is not handled, so pass only ids that a
// view returned.
std::vector<std::string> label_names(const TxView& v, const std::vector<LabelId>& ids) {
  std::vector<std::string> out;
  for (LabelId l : ids) out.push_back(*v.label_name(l));
  return out;
}

TEST(ExecTxViewTest, ANodeOfAnotherClientsUnitIsInvisible) {
  ExecDb t;
  const NodeId a = t.node({"A"}, {{"k", iv(1)}});
  // Node `a` exists before the unit opens; the creation of `b` and the new value on `a` belong to
  // the unit.
  t.begin();
  const NodeId b = t.node({"B"}, {{"k", iv(2)}});
  t.set(a, "k", iv(5));
  // The context stays in a local because the view is given its address. A view made without a
  // context reads as the unit itself does.
  const ReadContext ctx = t.outside_unit();
  const TxView outside = t.view(&ctx);
  const TxView inside = t.view();
  // Asking whether the node exists is answered with false, while reading its labels or properties
  // is an error.
  EXPECT_FALSE(*outside.node_exists(b));
  EXPECT_EQ(outside.node_labels(b).error().kind(), EngineError::Kind::NodeNotFound);
  EXPECT_EQ(outside.node_property(b, *t.db().prop_key_id("k")).error().kind(), EngineError::Kind::NodeNotFound);
  EXPECT_TRUE(*inside.node_exists(b));
  // The first dereference unwraps the result, the second the optional property. Outside, the value
  // is still 1; inside, it is already 5.
  EXPECT_EQ(**outside.node_property(a, *t.db().prop_key_id("k")), iv(1));
  EXPECT_EQ(**inside.node_property(a, *t.db().prop_key_id("k")), iv(5));
  t.commit();
}

TEST(ExecTxViewTest, ANodeDeletedByTheUnitStaysVisibleWithItsRelationships) {
  ExecDb t;
  const NodeId a = t.node({"A"}, {{"name", sv("a")}});
  const NodeId b = t.node({"B"});
  const RelId r = t.rel("R", a, b, {{"w", iv(3)}});
  const RelId loop = t.rel("L", b, b);
  t.begin();
  // Deleting `b` takes both of its relationships along, so the outside view has to bring back the
  // node as well as `r` and the loop.
  t.delete_node(b);
  const ReadContext ctx = t.outside_unit();
  const TxView outside = t.view(&ctx);
  EXPECT_TRUE(*outside.node_exists(b));
  EXPECT_EQ(label_names(outside, *outside.node_labels(b)), std::vector<std::string>{"B"});
  EXPECT_EQ(*outside.node_rels(a, Direction::Right), std::vector<RelId>{r});
  // The deleted relationships come back after the store's, a self-loop twice
  // when either direction is asked for.
  EXPECT_EQ(*outside.node_rels(b, Direction::Undirected), (std::vector<RelId>{r, loop, loop}));
  // Incoming only, the loop counts once, beside `r`, which ends in `b`.
  EXPECT_EQ(*outside.node_rels(b, Direction::Left), (std::vector<RelId>{r, loop}));
  EXPECT_EQ(**outside.rel_property(r, *t.db().prop_key_id("w")), iv(3));
  EXPECT_FALSE(*t.view().node_exists(b));
  // Within the unit `a` has lost its relationship, although `a` itself was not touched.
  EXPECT_TRUE(t.view().node_rels(a, Direction::Right)->empty());
  t.rollback();
}

TEST(ExecTxViewTest, APinnedReaderSeesLabelsAndPropertiesAsTheyWere) {
  ExecDb t;
  // Property `b` is named before `a`, so its key id is the smaller one. The key check below relies
  // on that.
  const NodeId n = t.node({"Old"}, {{"b", iv(1)}, {"a", iv(2)}});
  const ReadContext pin = t.pin();
  // Everything from here on happens after the pin and must not reach the pinned view.
  t.remove_label(n, "Old");
  t.add_label(n, "New");
  t.set(n, "b", iv(10));
  t.set(n, "c", iv(3));
  const ReadContext ctx = t.pinned();
  const TxView pinned = t.view(&ctx);
  EXPECT_EQ(label_names(pinned, *pinned.node_labels(n)), std::vector<std::string>{"Old"});
  EXPECT_FALSE(*pinned.node_has_label(*t.db().label_id("New"), n));
  EXPECT_EQ(**pinned.node_property(n, *t.db().prop_key_id("b")), iv(1));
  // A property the node did not have at the pin is an empty optional, not an error.
  EXPECT_FALSE(*pinned.node_property(n, *t.db().prop_key_id("c")));
  // With a context the keys come ascending; the one set later is missing.
  const auto keys = *node_property_keys(pinned, n);
  // Ascending means by key id, not by name, hence `b` before `a`.
  EXPECT_EQ(keys, (std::vector<PropKeyId>{*t.db().prop_key_id("b"), *t.db().prop_key_id("a")}));
  EXPECT_EQ(label_names(t.view(), *t.view().node_labels(n)), std::vector<std::string>{"New"});
  (void)pin;
}

TEST(ExecTxViewTest, NodeIdSeeksCollectVisibleIdsOnce) {
  ExecDb t;
  std::vector<NodeId> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(t.node({}));
  // The nodes have the ids 0 to 5. 3 is taken, -1 is skipped, the second 3 is a repeat, the nested
  // list adds 5 but not 3 again, the string is ignored and 99 is no node. The result keeps the
  // order of first sight: 3, 5.
  const Value ids = Value::list({iv(3), iv(-1), iv(3), Value::list({iv(5), iv(3)}), sv("x"), iv(99)});
  std::unordered_set<std::uint64_t> seen;
  std::vector<NodeId> out;
  ASSERT_TRUE(collect_visible_node_ids(t.view(), ids, seen, out));
  EXPECT_EQ(out, (std::vector<NodeId>{NodeId(3), NodeId(5)}));
}

TEST(ElementMapTest, NodesAndRelationshipsBecomeMaps) {
  ExecDb t;
  // Takes id 0, so the nodes below get 1 and 2 and cannot be mistaken for the relationship, whose
  // id is 0.
  const NodeId first = t.node({});
  (void)first;
  const NodeId n = t.node({"Person", "Admin"}, {{"name", sv("Ada")}, {"Zeta", iv(1)}, {"alpha", iv(2)}});
  const NodeId m = t.node({});
  const RelId r = t.rel("KNOWS", n, m, {{"since", iv(2020)}});
  const TxView v = t.view();
  const Value node = *element_to_map(v, RowValue::node(n));
  // Keys are in byte order, where capitals precede the underscore and the underscore precedes
  // small letters: Zeta, _id, _labels, alpha, name. Labels keep the order they were given in.
  EXPECT_EQ(node.to_text(), "{Zeta: 1, _id: 1, _labels: [\"Person\", \"Admin\"], alpha: 2, name: \"Ada\"}");
  EXPECT_EQ(element_to_map(v, RowValue::node(m))->to_text(), "{_id: 2, _labels: []}");
  EXPECT_EQ(element_to_map(v, RowValue::rel(r))->to_text(),
            "{_end: 2, _id: 0, _start: 1, _type: \"KNOWS\", since: 2020}");
  // Values pass unchanged.
  EXPECT_EQ(*element_to_map(v, RowValue(iv(4))), iv(4));
}

TEST(ElementMapTest, APropertyNamedLikeAReservedKeyCannotForgeTheIdentity) {
  ExecDb t;
  const NodeId n = t.node({"A"}, {{"_id", sv("x")}, {"_labels", sv("y")}});
  const NodeId a = t.node({});
  const NodeId b = t.node({}, {{"_type", sv("T")}, {"_start", iv(0)}, {"_end", iv(1)}, {"k", iv(1)}});
  // The relationship runs from node 0 to node 1, so a `_start` of 77 in the map could only come
  // from the property.
  const RelId r = t.rel("R", n, a, {{"_start", iv(77)}, {"_type", sv("FAKE")}, {"_labels", Value::list({})}});
  const TxView v = t.view();
  const Value node = *element_to_map(v, RowValue::node(n));
  EXPECT_EQ(*node.as_map().find("_id"), iv(0));
  EXPECT_EQ(node.as_map().find("_labels")->to_text(), "[\"A\"]");
  const Value rel = *element_to_map(v, RowValue::rel(r));
  EXPECT_EQ(*rel.as_map().find("_start"), iv(0));
  EXPECT_EQ(*rel.as_map().find("_type"), sv("R"));
  // Nor can it make a relationship pass for a node, or a node for one.
  EXPECT_EQ(rel.as_map().find("_labels"), nullptr);
  // The three relationship keys are dropped from the node's map, while the ordinary property `k`
  // stays.
  EXPECT_EQ(element_to_map(v, RowValue::node(b))->to_text(), "{_id: 2, _labels: [], k: 1}");
  // A property access still reads the property.
  Row row;
  // The row binds the node itself, not its map, so `n._id` finds the stored property "x" and not
  // the id 0.
  row.bind_str("n", RowValue::node(n));
  EXPECT_EQ(*testing::eval_text(v, "n._id", row), sv("x"));
}

TEST(ElementMapTest, ADeletedNodeHasNoMap) {
  ExecDb t;
  const NodeId n = t.node({});
  t.delete_node(n);
  // The result is an error, not an empty map or null.
  EXPECT_EQ(element_to_map(t.view(), RowValue::node(n)).error().kind(), EngineError::Kind::NodeNotFound);
}

}  // namespace
}  // namespace qdb::exec
