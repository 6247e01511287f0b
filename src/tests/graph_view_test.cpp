/*
 * Checks the graph shown for a query result, from the Bolt values it is read from to what the
 * pointer hits on the canvas. The first tests feed server answers to a view whose tab 7 holds two
 * joined nodes, and look at the drawing, the selection, the status line and any open form. The
 * later ones build plain graphs and check their limits, the force layout, the camera and picking,
 * and expanding and collapsing nodes. Positions come from hashes of ids and indices, not from a
 * random source, so exact numbers can be expected. Each test builds its own graph or view, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <functional>

#include "explore/graph_view.h"
#include "explore/value_json.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;

BoltValue node(std::int64_t id, std::vector<std::string> labels, BoltValue::Map props = {}) {
  return node_record(id, std::move(labels), std::move(props)).bolt;
}

// A relationship with its end points, as a query returns it on its own. The field order is fixed:
// id, start, end, type, properties.
BoltValue rel(std::int64_t id, std::int64_t start, std::int64_t end, std::string type) {
  return BoltValue::structure(0x52, {BoltValue::integer(id), BoltValue::integer(start), BoltValue::integer(end),
                                     BoltValue::string(std::move(type)), BoltValue::map({})});
}

// The form used inside a path: it has no end points, so the path's index list must supply them.
BoltValue unbound(std::int64_t id, std::string type) {
  return BoltValue::structure(0x72, {BoltValue::integer(id), BoltValue::string(std::move(type)), BoltValue::map({})});
}

BoltValue ints(std::vector<std::int64_t> v) {
  BoltValue::List out;
  for (auto i : v) out.push_back(BoltValue::integer(i));
  return BoltValue::list(std::move(out));
}

// A tab (7) drawing the nodes 1 and 2 joined by relationship 9, with 9
// selected.
GraphView drawn() {
  GraphView v;
  GraphEntry e;
  e.graph.nodes.resize(2);
  e.graph.nodes[0].id = 1;
  e.graph.nodes[1].id = 2;
  // Node 1 stays at (0, 0), which the first edit case uses to see that a new node lands somewhere
  // else.
  e.graph.nodes[1].x = 100;
  for (auto& n : e.graph.nodes) n.labels = {"Person"};
  e.graph.rels = {GraphRel{9, 1, 2, "KNOWS", {}}};
  e.selected = ElementRef{ElementKind::Relationship, 9};
  v.tabs[7] = std::move(e);
  return v;
}

Fallible<ResultRows> failed(std::string text) { return std::unexpected(std::move(text)); }

// Elements anywhere in the values, once each; a path binds its
// relationships to the nodes they join, backwards for a negative index.
// The record carries the node's Bolt form, which reads back as the same node.
TEST(NodeRecord, CarriesTheBoltFormOfItsNode) {
  const NodeRecord r = node_record(7, {"A", "B"}, {{"x", BoltValue::integer(1)}, {"name", BoltValue::string("n")}});
  ASSERT_TRUE(r.bolt.is(BoltValue::Kind::Struct));
  const auto& s = r.bolt.as_struct();
  EXPECT_EQ(s.signature, 'N');
  // The lines below index the fields, so the test has to stop here if the count is wrong.
  ASSERT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.fields[0], BoltValue::integer(7));
  EXPECT_EQ(s.fields[1], BoltValue::list({BoltValue::string("A"), BoltValue::string("B")}));
  EXPECT_EQ(s.fields[2], BoltValue::map(r.properties));
  const auto back = graph_node_from_value(r.bolt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7);
  EXPECT_EQ(back->labels, r.labels);
  EXPECT_EQ(back->properties, r.properties);
}

TEST(GraphView, CollectFindsElementsInValuesAndPaths) {
  // The indices come in pairs of relationship, counted from 1, and next node, counted from 0. From
  // node 1, the pair 1, 1 takes relationship 7 to node 2. The pair -2, 2 takes relationship 8
  // against its direction to node 3, so it starts at 3 and ends at 2.
  const BoltValue path = BoltValue::structure(
      0x50, {BoltValue::list({node(1, {"A"}), node(2, {"B"}), node(3, {"C"})}),
             BoltValue::list({unbound(7, "R"), unbound(8, "S")}), ints({1, 1, -2, 2})});
  const ResultRows rows = {{path, BoltValue::list({node(2, {"B"}), BoltValue::map({{"x", rel(10, 1, 3, "T")}})})},
                           {BoltValue::integer(4), BoltValue::string("no element")}};
  // Node 2 occurs in the path and again in the list but is kept once. Relationship 10 sits in a
  // map inside that list, so the search has to go down through both.
  const Graph g = collect_graph(rows);
  ASSERT_EQ(g.nodes.size(), 3u);
  ASSERT_EQ(g.rels.size(), 3u);
  EXPECT_EQ(g.rels[0], (GraphRel{7, 1, 2, "R", {}}));
  EXPECT_EQ(g.rels[1], (GraphRel{8, 3, 2, "S", {}}));
  EXPECT_EQ(g.rels[2], (GraphRel{10, 1, 3, "T", {}}));
  // A malformed path adds what it held up to the fault, never more.
  const BoltValue bad = BoltValue::structure(0x50, {BoltValue::list({node(5, {})}), BoltValue::list({unbound(6, "R")}),
                                                   ints({1, 9})});
  // Index 9 names no node in a list of one, so relationship 6 has no second end and is dropped,
  // while node 5 stays.
  const Graph h = collect_graph({{bad}});
  EXPECT_EQ(h.nodes.size(), 1u);
  EXPECT_TRUE(h.rels.empty());
}

TEST(GraphView, EditsChangeTheDrawingAsTheirKindSays) {
  using K = GraphEdit::Kind;
  struct Case {
    std::string name;
    GraphEdit edit;
    Fallible<ResultRows> result;
    std::function<void(const GraphEntry&)> check;
  };
  // Each case starts from a fresh drawing: nodes 1 and 2, relationship 9 between them and
  // selected. The edit gives its kind, its target and the typed text; the creating cases leave the
  // target empty.
  const Case cases[] = {
      {"a new node is placed, selected and wakes the layout", {K::CreateNode, {}, ""},
       ResultRows{{node(5, {"City"})}},
       [](const GraphEntry& e) {
         ASSERT_EQ(e.graph.nodes.size(), 3u);
         EXPECT_EQ(e.selected, (ElementRef{ElementKind::Node, 5}));
         // The layout is at rest at 0 in this drawing, so the new node must warm it up again to
         // find its place.
         EXPECT_GE(e.layout, 0.5f);
         EXPECT_EQ(e.status, "Created a node");
         const GraphNode& n = e.graph.nodes.back();
         EXPECT_NE(std::make_pair(n.x, n.y), std::make_pair(0.0f, 0.0f));  // not on top of node 1
       }},
      {"a new relationship is selected; blanks and leading colons are dropped", {K::CreateRelationship, {}, " ::LIKES "},
       ResultRows{{rel(11, 2, 1, "LIKES")}},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.rels.size(), 2u);
         EXPECT_EQ(e.selected, (ElementRef{ElementKind::Relationship, 11}));
         EXPECT_EQ(e.status, "Created [:LIKES]");
       }},
      {"deleting a node takes its relationships and the selection", {K::Delete, {ElementKind::Node, 1}, ""},
       ResultRows{},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes.size(), 1u);
         EXPECT_TRUE(e.graph.rels.empty());
         // The selection was relationship 9, not the deleted node. It must still be cleared,
         // because its element went with the node.
         EXPECT_FALSE(e.selected.has_value());
         EXPECT_EQ(e.status, "Deleted node #1 and its relationships");
       }},
      {"deleting a relationship keeps its nodes", {K::Delete, {ElementKind::Relationship, 9}, ""}, ResultRows{},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes.size(), 2u);
         EXPECT_TRUE(e.graph.rels.empty());
         EXPECT_EQ(e.status, "Deleted relationship #9");
       }},
      {"a label edit takes the labels the server answered", {K::AddLabel, {ElementKind::Node, 2}, "Admin"},
       ResultRows{{BoltValue::list({BoltValue::string("Person"), BoltValue::string("Admin")})}},
       [](const GraphEntry& e) {
         // The labels come from the answer's list, not from adding the typed text to the old ones.
         EXPECT_EQ(e.graph.nodes[1].labels, (std::vector<std::string>{"Person", "Admin"}));
         EXPECT_EQ(e.selected, (ElementRef{ElementKind::Relationship, 9}));
         // A label moves nothing, so the layout stays at rest.
         EXPECT_EQ(e.layout, 0.0f);
         EXPECT_EQ(e.status, "Added :Admin");
       }},
      {"an answer that is no list keeps the labels", {K::RemoveLabel, {ElementKind::Node, 2}, "Person"},
       ResultRows{{BoltValue::integer(1)}},
       [](const GraphEntry& e) {
         // With no list to read, the drawing keeps its old labels, though the status still reports
         // the edit because the server did not refuse it.
         EXPECT_EQ(e.graph.nodes[1].labels, (std::vector<std::string>{"Person"}));
         EXPECT_EQ(e.status, "Removed :Person");
       }},
      {"a failure with no form open goes to the status", {K::Delete, {ElementKind::Node, 1}, ""}, failed("denied"),
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes.size(), 2u);
         EXPECT_EQ(e.status, "denied");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphView v = drawn();
    // The return value tells whether the server accepted the edit, whatever the drawing made of
    // the answer.
    EXPECT_EQ(v.apply_edit(7, c.edit, c.result), c.result.has_value());
    // A failed ASSERT inside a check leaves just that function, so the remaining cases still run.
    c.check(v.tabs.at(7));
  }
}

TEST(GraphView, EditFormsTakeTheirErrorsAndCloseOnSuccess) {
  GraphView v = drawn();
  // The form starts busy and without an error, so both effects of a failure can be seen: the text
  // is set and the form can be used again.
  v.graph_form = GraphForm{GraphForm::NewRelationship{1, 2, "R", ""}, true, 7, std::nullopt};
  EXPECT_FALSE(v.apply_edit(7, {GraphEdit::Kind::CreateRelationship, {}, "R"}, failed("no such node")));
  EXPECT_EQ(v.graph_form->error, "no such node");
  EXPECT_FALSE(v.graph_form->busy);
  EXPECT_EQ(v.tabs.at(7).status, "");  // the form shows it, not the graph
  // Success closes the form, also for a tab closed meanwhile, and still
  // reports that the edit went through.
  EXPECT_TRUE(v.apply_edit(99, {GraphEdit::Kind::CreateNode, {}, ""}, ResultRows{{node(5, {})}}));
  // The form belonged to tab 7 and the answer to tab 99, which does not exist. The form closes all
  // the same, and tab 7 keeps its two nodes.
  EXPECT_FALSE(v.graph_form.has_value());
  EXPECT_EQ(v.tabs.at(7).graph.nodes.size(), 2u);
  // With the form closed, a failure goes to the graph's status line.
  EXPECT_FALSE(v.apply_edit(7, {GraphEdit::Kind::CreateNode, {}, ""}, failed("read only")));
  EXPECT_EQ(v.tabs.at(7).status, "read only");
}

TEST(GraphView, PropertySavesReachTheirElementAndEditor) {
  GraphView v = drawn();
  const ElementRef two{ElementKind::Node, 2};
  // The editor is open on node 2 of tab 7 with a save under way. An answer has to match its
  // element to reach it.
  v.property_editor = EditState{two, {}, std::nullopt, 7, true};
  v.apply_property_save(7, ElementRef{ElementKind::Node, 1}, std::unexpected(std::string("other element")));
  EXPECT_FALSE(v.property_editor->error.has_value());  // dropped
  v.apply_property_save(7, two, std::unexpected(std::string("type mismatch")));
  EXPECT_EQ(v.property_editor->error, "type mismatch");
  EXPECT_FALSE(v.property_editor->saving);
  const BoltValue::Map saved = {{"name", BoltValue::string("Bo")}};
  v.apply_property_save(7, two, saved);
  // Success closes the editor and writes the server's properties into the node; the failure above
  // left it open with its error.
  EXPECT_FALSE(v.property_editor.has_value());
  EXPECT_EQ(v.tabs.at(7).graph.nodes[1].properties, saved);
  EXPECT_EQ(v.tabs.at(7).status, "Properties saved");
}

GraphNode bare(std::int64_t id, std::vector<std::string> labels = {}) {
  GraphNode n;
  n.id = id;
  n.labels = std::move(labels);
  return n;
}

GraphRel link(std::int64_t id, std::int64_t start, std::int64_t end) { return GraphRel{id, start, end, "R", {}}; }

TEST(GraphModel, SeedOffsetHashesIdAndIndex) {
  // Pinned because start positions derive from this hash: changing it would move nodes and break
  // the expected numbers of other tests.
  EXPECT_EQ(seed_hash(42, 0), 0x7B7DB751u);
  // The offset has length 55: 54.664 and 6.074 squared add up to about 3025, which is 55 squared.
  const auto flat = seed_offset(42, 0, false, 55.0f);
  EXPECT_NEAR(flat[0], -54.664f, 1e-3);
  EXPECT_NEAR(flat[1], 6.074f, 1e-3);
  EXPECT_EQ(flat[2], 0.0f);
  // In three dimensions the length is still 55. x and y keep their direction but shrink to about
  // 0.7 of the flat values, and z takes the rest.
  const auto deep = seed_offset(42, 0, true, 55.0f);
  EXPECT_NEAR(deep[0], -38.233f, 1e-3);
  EXPECT_NEAR(deep[1], 4.249f, 1e-3);
  EXPECT_NEAR(deep[2], 39.309f, 1e-3);
}

TEST(GraphModel, BuildCapsNodesAndRelationships) {
  struct Case {
    std::size_t nodes, rels;
    std::size_t drawn, left_out, rels_drawn, rels_left_out;
  };
  // The limits are 500 nodes and 5000 relationships. 700 nodes leave out 200, and 20000
  // relationships leave out 15000; exactly 500 nodes leave out none.
  for (const Case& c : {Case{700, 0, 500, 200, 0, 0}, Case{500, 0, 500, 0, 0, 0}, Case{500, 20000, 500, 0, 5000, 15000}}) {
    Graph found;
    for (std::size_t i = 0; i < c.nodes; ++i) found.nodes.push_back(bare(static_cast<std::int64_t>(i)));
    for (std::size_t i = 0; i < c.rels; ++i) {
      // Both ends lie below 500, so they are drawn nodes. They are never equal, because that would
      // need 6i + 1, an odd number, to be a multiple of 500.
      found.rels.push_back(link(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i % 500),
                                static_cast<std::int64_t>((i * 7 + 1) % 500)));
    }
    // A relationship to an undrawn node, and one repeated.
    found.rels.push_back(link(900000, 1, 650));
    // Neither extra counts as left out: in the last case 20002 relationships go in, while drawn
    // and left out add up to 20000.
    if (c.rels > 0) found.rels.push_back(found.rels.front());
    const Graph g = Graph::build(found, false, 1.0f, 800, 600);
    EXPECT_EQ(g.nodes.size(), c.drawn) << c.nodes;
    EXPECT_EQ(g.left_out, c.left_out) << c.nodes;
    EXPECT_EQ(g.rels.size(), c.rels_drawn) << c.nodes;
    EXPECT_EQ(g.rels_left_out, c.rels_left_out) << c.nodes;
    // The nodes found first are kept, in their order, so the last one drawn is 499.
    EXPECT_EQ(g.nodes.back().id, static_cast<std::int64_t>(c.drawn - 1));
    for (const auto& n : g.nodes) {
      ASSERT_TRUE(std::isfinite(n.x) && std::isfinite(n.y));
      ASSERT_EQ(n.z, 0.0f);
    }
  }
}

TEST(GraphModel, BuildSetsAreaCameraAndWarmth) {
  Graph found;
  found.nodes = {bare(1), bare(2), bare(3)};
  found.rels = {link(10, 1, 2), link(11, 2, 3)};
  // The canvas of 120 by 90 is below the smallest area, 200 by 200, and depth 9 is cut to 2.4. The
  // second build raises 0.1 to 0.6.
  const Graph small = Graph::build(found, false, 9.0f, 120, 90);
  EXPECT_EQ(small.area, (std::pair<float, float>{200.0f, 200.0f}));
  EXPECT_EQ(small.depth, 2.4f);
  EXPECT_EQ(small.camera_distance, 190.0f);
  // Building already runs 115 layout steps, each cooling alpha by the factor 0.985, so about 0.176
  // is left for the frames to use up.
  EXPECT_NEAR(small.alpha, std::pow(0.985f, 115), 1e-4);
  EXPECT_TRUE(small.auto_fit);
  const Graph deep = Graph::build(found, true, 0.1f, 800, 600);
  EXPECT_EQ(deep.yaw, -0.48f);
  EXPECT_EQ(deep.pitch, 0.24f);
  EXPECT_EQ(deep.depth, 0.6f);
  // Fitted: the projected bounds sit in the middle of the canvas.
  const auto b = deep.fit_bounds();
  ASSERT_TRUE(b);
  // Zoom and pan turn a projected point into a canvas point: p * zoom + pan. The centre of the
  // bounds must land on half of 800 by 600.
  EXPECT_NEAR(deep.zoom * b->centre.first + deep.pan.first, 400.0f, 1e-2);
  EXPECT_NEAR(deep.zoom * b->centre.second + deep.pan.second, 300.0f, 1e-2);
  EXPECT_GE(deep.zoom, 0.15f);
  EXPECT_LE(deep.zoom, 1.6f);
}

TEST(GraphModel, AddRemoveAndLabelCounts) {
  Graph g;
  EXPECT_TRUE(g.add_node(bare(1, {"Person"}), std::nullopt, 0, 0, 0));
  // A repeated id is refused and the node already there keeps its labels, which the next line
  // checks.
  EXPECT_FALSE(g.add_node(bare(1, {"Movie"}), std::nullopt, 5, 5, 0));
  EXPECT_EQ(g.nodes.front().labels, std::vector<std::string>{"Person"});
  EXPECT_TRUE(g.add_node(bare(2, {"Person", "Actor"}), 1, 0, 0, 0));
  EXPECT_EQ(g.nodes.back().expanded_from, std::optional<std::int64_t>{1});
  EXPECT_TRUE(g.add_node(bare(3, {"Movie"}), std::nullopt, 0, 0, 0));
  EXPECT_TRUE(g.add_node(bare(4), std::nullopt, 0, 0, 0));
  EXPECT_TRUE(g.add_relationship(link(10, 1, 2)));
  // Refused for its id, already taken by 1 to 2. The two after it are refused because node 99 is
  // not drawn, once as the end and once as the start.
  EXPECT_FALSE(g.add_relationship(link(10, 2, 3)));
  EXPECT_FALSE(g.add_relationship(link(11, 1, 99)));
  EXPECT_FALSE(g.add_relationship(link(12, 99, 1)));
  EXPECT_TRUE(g.add_relationship(link(13, 3, 4)));
  // A node counts under its first label alone, so Actor is absent, and a node without labels
  // counts under the empty name. The largest count comes first, and equal counts go by name.
  EXPECT_EQ(g.label_counts(), (std::vector<std::pair<std::string, std::size_t>>{{"Person", 2}, {"", 1}, {"Movie", 1}}));
  g.set_properties(ElementKind::Relationship, 13, {{"w", BoltValue::integer(3)}});
  // An unknown id is ignored; neither this nor the call above adds an element.
  g.set_properties(ElementKind::Node, 77, {{"w", BoltValue::integer(3)}});
  EXPECT_EQ(g.rel(13)->properties.size(), 1u);
  g.set_labels(4, {"Thing"});
  EXPECT_EQ(g.node(4)->labels, std::vector<std::string>{"Thing"});
  g.remove_nodes({1, 3});
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].id, 2);
  EXPECT_EQ(g.nodes[1].id, 4);
  // Relationship 10 lost node 1 and relationship 13 lost node 3, so none may stay, even though
  // nodes 2 and 4 do.
  EXPECT_TRUE(g.rels.empty());
}

TEST(GraphModel, RebuildInOtherDimensionKeepsExpansion) {
  Graph found;
  found.nodes = {bare(1), bare(2)};
  found.rels = {link(10, 1, 2)};
  Graph g = Graph::build(found, false, 1.0f, 400, 300);
  g.nodes[1].expanded = true;
  g.nodes[1].expanded_from = 1;
  g.nodes[1].pin = std::array<float, 3>{1, 2, 0};
  const Graph d = Graph::rebuild_in_dimension(g, true, 400, 300);
  EXPECT_TRUE(d.three_d);
  EXPECT_TRUE(d.nodes[1].expanded);
  EXPECT_EQ(d.nodes[1].expanded_from, std::optional<std::int64_t>{1});
  // A pin is a place in the old layout, so it is dropped with the old positions. What brought a
  // node in has to survive, since collapsing depends on it.
  EXPECT_FALSE(d.nodes[1].pin);
  EXPECT_EQ(d.rels.size(), 1u);
}

// Two nodes side by side in a 2D area centred on (100, 100), cold enough
// that only the first step's forces are read.
Graph pair_at(float gap) {
  Graph g;
  g.area = {200, 200};
  g.add_node(bare(1), std::nullopt, 100 - gap / 2, 100, 0);
  g.add_node(bare(2), std::nullopt, 100 + gap / 2, 100, 0);
  return g;
}

TEST(ForceLayout, RepulsionAndSpringsFollowTheirFloorsAndLimits) {
  struct Case {
    float gap;
    bool linked;
    float force;  // on node 1 along x, before gravity
  };
  // Repulsion is 5200 divided by the squared distance, and distances below 32 count as 32. At a
  // gap of 20 the force is therefore 5200 / 1024, about 5.08, and not 13.
  const float floor_f = 5200.0f / (32.0f * 32.0f);
  const float far_f = 5200.0f / (1135.0f * 1135.0f);
  // Node 1 is on the left, so a negative force pushes it away from node 2. At 135 the spring is at
  // rest and repulsion acts alone; at 1135 its pull has reached its limit of 10.
  for (const Case& c : {Case{20, false, -floor_f}, Case{135, true, -5200.0f / (135.0f * 135.0f)},
                        Case{1135, true, -far_f + 10.0f}}) {
    Graph g = pair_at(c.gap);
    g.area = {2000, 2000};
    // Moving both by 900 puts the middle of the pair on the new centre, 1000, and the larger area
    // leaves room for the widest gap.
    for (auto& n : g.nodes) n.x += 900, n.y += 900;
    if (c.linked) g.add_relationship(link(5, 1, 2));
    g.nodes[0].pin = std::array<float, 3>{g.nodes[0].x, g.nodes[0].y, 0};
    layout_step(g);
    // A pinned node keeps its gathered force and does not move.
    EXPECT_NEAR(g.nodes[0].fx, c.force, 1e-4) << c.gap;
    EXPECT_EQ(g.nodes[0].x, 1000 - c.gap / 2);
  }
}

TEST(ForceLayout, CoincidentNodesPartAlongTheirHashedDirection) {
  Graph g = pair_at(0);
  g.nodes[0].pin = std::array<float, 3>{100, 100, 0};
  layout_step(g);
  // Two nodes on one spot give no direction to push in, so a unit vector hashed from id and index
  // stands in. The force is the one at the distance floor of 32.
  const auto u = seed_offset(1, 1, false, 1.0f);
  const float f = 5200.0f / (32.0f * 32.0f);
  EXPECT_NEAR(g.nodes[0].fx, f * u[0], 1e-4);
  EXPECT_NEAR(g.nodes[0].fy, f * u[1], 1e-4);
}

TEST(ForceLayout, BoundsRepairNaNAndCarryPins) {
  Graph g = pair_at(40);
  g.nodes[0].x = std::nanf("");
  g.nodes[0].vx = 3;
  g.nodes[1].x = 1e9f;
  g.nodes[1].pin = std::array<float, 3>{1e9f, 100, 0};
  g.keep_in_bounds(0);
  g.keep_in_bounds(1);
  // How far a node may be from the centre: the larger of 200 * 1.8 = 360 and 95 times the root of
  // the node count, about 134. So 360 holds here.
  const float l = std::max(200 * 1.8f, std::sqrt(2.0f) * 95);
  // A position that is not a number is replaced by one near the centre: 0.08 * 360 = 28.8 away,
  // below the cap of 80. Its velocity is cleared too.
  EXPECT_NEAR(std::hypot(g.nodes[0].x - 100, g.nodes[0].y - 100), std::min(0.08f * l, 80.0f), 1e-3);
  EXPECT_EQ(g.nodes[0].vx, 0.0f);
  EXPECT_EQ(g.nodes[1].x, 100 + l);
  // The pin is cut back with the node, to 100 + 360 = 460, so that the two still agree.
  EXPECT_EQ((*g.nodes[1].pin)[0], 100 + l);
}

TEST(ForceLayout, SettlesInItsStepCountAndStaysFlat) {
  Graph found;
  found.nodes = {bare(1), bare(2), bare(3)};
  found.rels = {link(10, 1, 2), link(11, 2, 3)};
  // Cooling by 0.985 a step, alpha is 0.0203 after 258 steps and 0.01995 after 259, which fits a
  // stop just below 0.02. From 0.5 it gets there after 213. Changing the factor or the stop
  // changes both counts.
  for (const auto& [start, steps] : {std::pair{1.0f, 259}, std::pair{0.5f, 213}}) {
    Graph g = Graph::build(found, false, 1.0f, 400, 300);
    g.alpha = start;
    int n = 0;
    while (g.frame_step(400, 300)) ++n;
    EXPECT_EQ(n, steps);
    // Settling ends the automatic fit, so the view no longer follows the graph.
    EXPECT_FALSE(g.auto_fit);
    for (const auto& node : g.nodes) EXPECT_EQ(node.z, 0.0f);
  }
}

// The positions come from a separate single-precision model of the same steps.
TEST(ForceLayout, ThreeNodeGoldens) {
  Graph g;
  g.area = {400, 300};
  g.alpha = 1.0f;
  for (std::int64_t id : {1, 2, 3}) {
    const auto p = initial_position(static_cast<std::size_t>(id - 1), 3, g.area, false);
    g.add_node(bare(id), std::nullopt, p[0], p[1], p[2]);
  }
  g.add_relationship(link(10, 1, 2));
  g.add_relationship(link(11, 2, 3));
  // Checking after one step shows an error in the forces themselves, before later steps pile up on
  // it.
  layout_step(g);
  const std::array<std::array<float, 2>, 3> one{{{241.7498f, 150.0073f}, {146.7957f, 198.6421f}, {208.0637f, 57.4450f}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(g.nodes[i].x, one[i][0], 1e-3) << i;
    EXPECT_NEAR(g.nodes[i].y, one[i][1], 1e-3) << i;
  }
  // With the step above this makes 115, the number that building a graph runs.
  for (int i = 1; i < 115; ++i) layout_step(g);
  const std::array<std::array<float, 2>, 3> many{{{255.8984f, 155.1556f}, {143.3231f, 193.3060f}, {198.8321f, 76.3366f}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(g.nodes[i].x, many[i][0], 1e-3) << i;
    EXPECT_NEAR(g.nodes[i].y, many[i][1], 1e-3) << i;
  }
}

TEST(GraphCamera, FitZoomAndDrag) {
  Graph g;
  g.add_node(bare(1), std::nullopt, 100, 100, 0);
  const auto b = g.fit_bounds();
  ASSERT_TRUE(b);
  // The box around a node reaches 24 to each side and above, but 44 below to hold the caption.
  // From 76 to 144 the middle is 110, and half the height is 34.
  EXPECT_EQ(b->half, (std::pair<float, float>{24, 34}));
  EXPECT_EQ(b->centre, (std::pair<float, float>{100, 110}));
  g.fit_to(800, 600);
  // One small node would allow a far larger zoom, so the fit stops at 1.6. The pan follows: 400 -
  // 1.6 * 100 = 240 and 300 - 1.6 * 110 = 124.
  EXPECT_EQ(g.zoom, 1.6f);
  EXPECT_NEAR(g.pan.first, 240, 1e-3);
  EXPECT_NEAR(g.pan.second, 124, 1e-3);
  Graph empty;
  empty.fit_to(800, 600);
  EXPECT_EQ(empty.zoom, 1.0f);

  Graph z;
  z.zoom_at(2, {100, 50});
  EXPECT_EQ(z.zoom, 2.0f);
  // The point under the pointer stays where it is: 100 * 2 - 100 = 100 and 50 * 2 - 50 = 50.
  EXPECT_EQ(z.pan, (std::pair<float, float>{-100, -50}));
  EXPECT_FALSE(z.auto_fit);
  z.zoom_at(100, {0, 0});
  // Zooming by hand stops at 4, above the 1.6 that a fit may reach.
  EXPECT_EQ(z.zoom, 4.0f);

  g.alpha = 0.01f;
  // The drag is in canvas units, so it is divided by the zoom of 1.6: 16 becomes 10 and -8 becomes
  // -5. The node is pinned there, and the cold layout is warmed to 0.5 so that its neighbours can
  // follow.
  g.drag_node(1, 16, -8);
  EXPECT_NEAR(g.nodes[0].x, 110, 1e-4);
  EXPECT_NEAR(g.nodes[0].y, 95, 1e-4);
  ASSERT_TRUE(g.nodes[0].pin);
  EXPECT_EQ(g.alpha, 0.5f);
  EXPECT_FALSE(g.auto_fit);
}

// A fit places the graph beside or below the legend, where it is drawn
// larger, and no node (its circle and caption) lies under the legend.
TEST(GraphCamera, AFitKeepsTheGraphOutOfTheLegendsBox) {
  struct Case {
    const char* shape;
    std::vector<std::pair<float, float>> at;
  };
  // The shapes favour different places. The row, 648 wide with its margins, is larger below the
  // legend, where 800 is free, than beside it in 510. The column is 518 high and does better
  // beside the legend, with the full 400.
  const std::vector<Case> cases = {
      {"a row", {{0, 100}, {150, 100}, {300, 100}, {450, 100}, {600, 100}}},
      {"a column", {{100, 0}, {100, 150}, {100, 300}, {100, 450}}},
      {"a block", {{0, 0}, {300, 0}, {0, 300}, {300, 300}}},
      {"one node", {{50, 50}}},
  };
  const std::pair<float, float> legend{290, 200};
  for (const Case& c : cases) {
    Graph g;
    std::int64_t id = 0;
    for (const auto& [x, y] : c.at) g.add_node(bare(++id), std::nullopt, x, y, 0);
    g.legend_box = legend;
    g.fit_to(800, 400);
    for (const GraphNode& n : g.nodes) {
      const Projected pr = g.project(n);
      const float x = pr.px * g.zoom + g.pan.first, y = pr.py * g.zoom + g.pan.second;
      const float left = x - 24 * g.zoom, top = y - 24 * g.zoom, bottom = y + 44 * g.zoom;
      // The legend fills the top-left corner, so a node clears it by starting right of its width
      // or below its height.
      EXPECT_TRUE(left >= legend.first || top >= legend.second) << c.shape << " node " << n.id << " at " << x << ", " << y;
      EXPECT_GE(left, 0) << c.shape;
      EXPECT_LE(bottom, 400) << c.shape;
    }
  }
  // A canvas with no room beside or below the legend fits the whole of it.
  Graph small;
  small.add_node(bare(1), std::nullopt, 0, 0, 0);
  small.legend_box = {290, 200};
  // Just 10 units are left on either side of the legend, too few to draw in, so the legend is
  // ignored.
  EXPECT_EQ(small.fit_area(300, 210), (std::array<float, 4>{0, 0, 300, 210}));
}

TEST(GraphCamera, ProjectionInTwoAndThreeDimensions) {
  Graph g;
  GraphNode n;
  n.x = 30;
  n.y = 40;
  n.z = 0;
  const Projected flat = g.project(n);
  EXPECT_EQ(flat.px, 30.0f);
  EXPECT_EQ(flat.py, 40.0f);
  EXPECT_EQ(flat.depth, 0.0f);
  EXPECT_EQ(flat.scale, 1.0f);
  g.three_d = true;
  // Yaw, pitch and z at 0: the layout position, depth 0, scale 1.
  const Projected still = g.project(n);
  EXPECT_FLOAT_EQ(still.px, 30.0f);
  EXPECT_FLOAT_EQ(still.py, 40.0f);
  EXPECT_EQ(still.scale, 1.0f);
  // Far behind the centre, and right at the camera.
  n.x = g.area.first / 2;
  n.y = g.area.second / 2;
  n.z = 1e6f;
  EXPECT_EQ(g.project(n).scale, 0.38f);
  // z is multiplied by the depth factor, so dividing by it puts the node at 99.9 % of the way to
  // the camera, where the scale would be huge without its limit of 2.25.
  n.z = -g.camera_distance / g.depth * 0.999f;
  EXPECT_EQ(g.project(n).scale, 2.25f);
  // A depth that is not a number: the nearest distance, so the largest scale.
  n.z = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(g.project(n).scale, 2.25f);
}

TEST(GraphCamera, PickingTakesTheFirstOrNearest) {
  Graph g;
  g.add_node(bare(1), std::nullopt, 100, 100, 0);
  g.add_node(bare(2), std::nullopt, 105, 100, 0);
  g.add_node(bare(3), std::nullopt, 300, 100, 0);
  g.add_relationship(link(10, 1, 3));
  // In the flat view the first match wins: node 1 is 3 away and node 2 just 2, but node 1 was
  // added first.
  EXPECT_EQ(g.node_at({103, 100}), std::optional<std::int64_t>{1});
  EXPECT_EQ(g.node_at({120, 100}), std::optional<std::int64_t>{1});  // the rim counts
  EXPECT_EQ(g.node_at({200, 100}), std::nullopt);
  // The relationship runs along y = 100, and the pointer finds it up to 6 away.
  EXPECT_EQ(g.relationship_at({200, 106}), std::optional<std::int64_t>{10});
  EXPECT_EQ(g.relationship_at({200, 106.01f}), std::nullopt);
  // This point is past the end at (300, 100), and its distance to that end is the root of 32,
  // about 5.7.
  EXPECT_EQ(g.relationship_at({304, 104}), std::optional<std::int64_t>{10});  // measured to the end point
  g.three_d = true;
  g.area = {400, 200};
  g.camera_distance = 380;
  g.nodes[0].z = 50;  // farther from the viewer than node 2
  const auto hit = g.node_at({(g.project(g.nodes[1]).px), g.project(g.nodes[1]).py});
  // In three dimensions the node nearest the viewer wins, so the order of adding no longer
  // decides.
  EXPECT_EQ(hit, std::optional<std::int64_t>{2});
}

// A loop stands beside its node: its arrow's point is on the node's edge
// and points in, its caption is clear of the node, and the loops of one
// node are turned apart. The pointer finds it on its ring outside the node.
TEST(GraphCamera, SelfLoopsStandBesideTheirNode) {
  for (std::size_t i = 0; i < 6; ++i) {
    const LoopShape s = loop_shape(100, 100, 20, i);
    SCOPED_TRACE(i);
    EXPECT_NEAR(std::hypot(s.tip_x - 100, s.tip_y - 100), 20.0f, 1e-3);
    EXPECT_NEAR(std::hypot(s.tip_x - s.cx, s.tip_y - s.cy), s.radius, 1e-3);
    // A positive product means that the arrow's direction leads from its point towards the node's
    // centre.
    EXPECT_GT(s.dir_x * (100 - s.tip_x) + s.dir_y * (100 - s.tip_y), 0.0f);
    EXPECT_NEAR(std::hypot(s.dir_x, s.dir_y), 1.0f, 1e-4);
    // The ring's far side is at most the node's radius plus the ring's diameter away, and the
    // caption lies beyond that.
    EXPECT_GT(std::hypot(s.label_x - 100, s.label_y - 100), 20.0f + 2 * s.radius);
    const LoopShape next = loop_shape(100, 100, 20, i + 1);
    EXPECT_GT(std::hypot(next.cx - s.cx, next.cy - s.cy), s.radius);
  }
  Graph g;
  g.add_node(bare(1), std::nullopt, 100, 100, 0);
  g.add_relationship(link(10, 1, 1));
  g.add_relationship(link(11, 1, 1));
  // Loops on one node are numbered in the order they were added; the number picks the direction
  // each one is turned to.
  EXPECT_EQ(g.loop_indices(), (std::vector<std::size_t>{0, 1}));
  for (std::size_t i = 0; i < 2; ++i) {
    const LoopShape s = loop_shape(100, 100, 20, i);
    // The far side of the ring.
    const float dx = s.cx - 100, dy = s.cy - 100, d = std::hypot(dx, dy);
    // The farthest point of the ring seen from the node, well clear of the node itself. Loop 0
    // must give id 10 and loop 1 id 11.
    EXPECT_EQ(g.relationship_at({s.cx + dx / d * s.radius, s.cy + dy / d * s.radius}),
              std::optional<std::int64_t>{10 + static_cast<std::int64_t>(i)});
  }
  EXPECT_EQ(g.relationship_at({100, 100}), std::nullopt);  // inside the node
}

TEST(GraphLabels, ColoursCaptionsAndKeys) {
  struct Case {
    const char* label;
    Rgba colour;
  };
  for (const Case& c : {Case{"", {0xd8, 0xd9, 0x93, 255}}, Case{"Person", {0xd9, 0xc5, 0x93, 255}},
                        Case{"City", {0xd7, 0x93, 0xd9, 255}}}) {
    EXPECT_EQ(label_colour(c.label), c.colour) << c.label;
  }
  GraphPrefs prefs;
  prefs.colours["City"] = Rgba{1, 2, 3, 0};
  // A chosen colour is made opaque whatever alpha it was stored with.
  EXPECT_EQ(label_fill(prefs, "City"), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(label_fill(prefs, "Person"), label_colour("Person"));

  GraphNode actor = bare(5, {"Actor", "Person"});
  actor.properties = {{"name", BoltValue::string("Keanu")}, {"born", BoltValue::integer(1964)}};
  std::map<std::string, std::string> captions{{"Person", "born"}};
  EXPECT_EQ(node_caption(captions, actor), "Keanu");  // only the first label counts
  captions["Actor"] = "born";
  EXPECT_EQ(node_caption(captions, actor), "1964");
  captions["Actor"] = "missing";
  // A caption property that the node lacks falls back to its name and does not leave the caption
  // empty.
  EXPECT_EQ(node_caption(captions, actor), "Keanu");

  Graph g;
  g.nodes = {actor, bare(6), bare(7, {"Actor"})};
  g.nodes[1].properties = {{"z", BoltValue::integer(1)}, {"a", BoltValue::integer(1)}};
  g.nodes[2].properties = {{"name", BoltValue::string("x")}};
  // The keys of the nodes whose first label matches, each once and sorted: one node has born and
  // name, the other name alone.
  EXPECT_EQ(caption_keys(g, "Actor"), (std::vector<std::string>{"born", "name"}));
  EXPECT_EQ(caption_keys(g, ""), (std::vector<std::string>{"a", "z"}));
}

// A drawn A (1) and E (5), and the answers of expanding A (B 2, C 3) and B
// (D 4).
struct Expanded {
  Graph g;
  Expanded(bool c_tied_to_e) {
    g.add_node(bare(1), std::nullopt, 100, 100, 0);
    g.add_node(bare(5), std::nullopt, 300, 100, 0);
    Graph from_a;
    from_a.nodes = {bare(2), bare(3)};
    from_a.rels = {link(12, 1, 2), link(13, 1, 3)};
    if (c_tied_to_e) from_a.rels.push_back(link(35, 3, 5));
    // The outcome gives the nodes added, the relationships added and whether a limit cut it short.
    EXPECT_EQ(g.expand_from(1, from_a), (ExpandOutcome{2, c_tied_to_e ? 3u : 2u, false}));
    Graph from_b;
    from_b.nodes = {bare(1), bare(4)};
    // Node 1 and relationship 12 are already drawn and are not counted again. That leaves node 4
    // and the relationships 24 and 44, the second being a loop on node 4.
    from_b.rels = {link(12, 1, 2), link(24, 2, 4), link(44, 4, 4)};
    EXPECT_EQ(g.expand_from(2, from_b), (ExpandOutcome{1, 2, false}));
  }
  std::vector<std::int64_t> ids() const {
    std::vector<std::int64_t> out;
    for (const auto& n : g.nodes) out.push_back(n.id);
    return out;
  }
};

TEST(GraphExpansion, ExpandAndCollapseFollowWhatBroughtNodesIn) {
  {
    Expanded e(false);
    // New nodes are set 55 away from the node they came from, in a direction hashed from their id
    // and their index in the answer.
    const auto o = seed_offset(2, 0, false, 55.0f);
    EXPECT_EQ(e.g.node(2)->x, 100 + o[0]);
    EXPECT_EQ(e.g.node(2)->expanded_from, std::optional<std::int64_t>{1});
    EXPECT_TRUE(e.g.node(1)->expanded);
    EXPECT_EQ(e.g.collapse(2), 1u);
    EXPECT_EQ(e.ids(), (std::vector<std::int64_t>{1, 5, 2, 3}));
    EXPECT_FALSE(e.g.node(2)->expanded);
  }
  {
    Expanded e(false);
    // Collapsing goes on through nodes that were expanded in turn: 2 and 3 came from 1, and 4 came
    // from 2.
    EXPECT_EQ(e.g.collapse(1), 3u);
    EXPECT_EQ(e.ids(), (std::vector<std::int64_t>{1, 5}));
    EXPECT_TRUE(e.g.rels.empty());
    EXPECT_FALSE(e.g.node(1)->expanded);
  }
  {
    Expanded e(true);  // C stays: it is tied to E, which the result drew
    EXPECT_EQ(e.g.collapse(1), 2u);
    EXPECT_EQ(e.ids(), (std::vector<std::int64_t>{1, 5, 3}));
  }
  Graph missing;
  EXPECT_EQ(missing.expand_from(9, Graph{}), ExpandOutcome{});
}

TEST(GraphExpansion, FullGraphIsLimited) {
  Graph g;
  for (std::int64_t i = 0; i < 499; ++i) g.add_node(bare(i), std::nullopt, 0, 0, 0);
  Graph found;
  found.nodes = {bare(1000), bare(1001), bare(1002)};
  found.rels = {link(1, 0, 1000), link(2, 0, 1001), link(3, 0, 1002)};
  // There is room for one more node below the limit of 500. The relationships to the two nodes
  // that don't fit have nowhere to end and are left out as well.
  EXPECT_EQ(g.expand_from(0, found), (ExpandOutcome{1, 1, true}));
}

TEST(GraphExpansion, AnswersReachOnlyTheirBuild) {
  GraphView v;
  Graph g;
  g.add_node(bare(1), std::nullopt, 100, 100, 0);
  v.reset_graph(7, g);
  // True means that the neighbours have to be asked for. Once the node is expanded, the same call
  // collapses it on the spot and returns false.
  EXPECT_TRUE(v.toggle_expand(7, 1));
  EXPECT_EQ(v.tabs[7].status, "Expanding\u2026");
  // The id joins the tab with the serial of its current drawing. A reset changes the serial, which
  // is how a late answer is told apart.
  const std::uint64_t asked = expansion_graph_id(7, v.tabs[7].serial);
  ClientResult answer;
  // The relationship comes before the node it ends at, yet both must be added, so the nodes have
  // to be in place before relationships are joined to them.
  answer.rows = {{rel(20, 1, 2, "R"), node(2, {"X"})}};
  // The tab got a new result meanwhile: the answer is for the old drawing.
  v.reset_graph(7, g);
  v.apply_expansion(asked, 1, answer);
  EXPECT_EQ(v.tabs[7].graph.nodes.size(), 1u);
  EXPECT_EQ(v.tabs[7].status, "");
  const std::uint64_t current = expansion_graph_id(7, v.tabs[7].serial);
  v.apply_expansion(current, 1, std::unexpected(std::string("boom")));
  EXPECT_EQ(v.tabs[7].status, "Expand failed: boom");
  answer.truncated = true;
  v.apply_expansion(current, 1, answer);
  // The graph is far from full; the word "limited" comes from the answer having been cut short.
  EXPECT_EQ(v.tabs[7].status, "Expanded +1 nodes \u00b7 +1 rels \u00b7 limited");
  EXPECT_FALSE(v.toggle_expand(7, 1));
  EXPECT_EQ(v.tabs[7].status, "Collapsed \u00b7 \u22121 nodes");
  EXPECT_EQ(v.tabs[7].graph.nodes.size(), 1u);
}

TEST(ForceLayout, NewNodesGoNearTheirNeighbourOrTheCentre) {
  Graph made;
  made.nodes = {bare(7), bare(8), bare(9)};
  made.rels = {link(20, 1, 7)};
  Graph g;
  g.area = {400, 300};
  g.alpha = 0.1f;
  g.add_node(bare(1), std::nullopt, 50, 60, 0);
  EXPECT_EQ(g.place_new_node(made, 1), 3u);
  EXPECT_EQ(g.alpha, 0.5f);
  EXPECT_EQ(g.rels.size(), 1u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The same hashing as for an expansion but at a distance of 70, around node 1 at (50, 60).
    // Nodes 8 and 9 go there too, though no relationship ties them to it.
    const auto o = seed_offset(made.nodes[i].id, i, false, 70.0f);
    EXPECT_EQ(g.nodes[i + 1].x, 50 + o[0]);
    EXPECT_EQ(g.nodes[i + 1].y, 60 + o[1]);
  }
  Graph h;
  h.area = {400, 300};
  EXPECT_EQ(h.place_new_node(made, std::nullopt), 3u);
  // Without a neighbour they share one spot, the middle of 400 by 300. The layout can still part
  // them, as it has a direction for nodes that coincide.
  for (const auto& n : h.nodes) EXPECT_EQ(std::pair(n.x, n.y), std::pair(200.0f, 150.0f));
  // The ids are drawn by now, so placing them again adds nothing.
  EXPECT_EQ(h.place_new_node(made, std::nullopt), 0u);
}

}  // namespace
}  // namespace qdb::app
