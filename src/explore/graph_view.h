// graph_view.h: the drawn graph of each query tab as far as the window's
// handling of graph edits needs it: the graph model (nodes and
// relationships with their labels, types, properties and positions), the
// elements found in a result's rows, and GraphView, which keeps per tab the
// graph, its selection, its status text and its layout value, plus the
// inline edit form and the property editor. apply_edit and
// apply_property_save bring it up to date when an edit's statement or a
// property save comes back. The layout itself and the drawing come with the
// graph views.
// Plain values; the GUI thread owns them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bolt/packstream.h"
#include "client/bolt.h"
#include "client/requests.h"
#include "files/json.h"
#include "files/prefs.h"

namespace qdb::app {

using ResultRows = std::vector<bolt::BoltValue::List>;

struct GraphNode {
  std::int64_t id = 0;
  std::vector<std::string> labels;
  bolt::BoltValue::Map properties;
  float x = 0, y = 0, z = 0;
  float vx = 0, vy = 0, vz = 0;  // layout velocity
  float fx = 0, fy = 0, fz = 0;  // force gathered in the current layout step
  std::optional<std::array<float, 3>> pin;  // a pinned node does not move
  std::optional<std::int64_t> expanded_from;  // the node whose expansion added it
  bool expanded = false;
  bool operator==(const GraphNode&) const = default;
};

// A node as the graph view builds it, beside its Bolt form: a Struct 'N' of
// the Int id, a List of the labels as Strings and a Map of the properties.
struct NodeRecord {
  std::int64_t id = 0;
  std::vector<std::string> labels;
  bolt::BoltValue::Map properties;
  bolt::BoltValue bolt;
};
NodeRecord node_record(std::int64_t id, std::vector<std::string> labels, bolt::BoltValue::Map properties);

// Most nodes a graph draws; the rest of a result is counted in left_out.
inline constexpr std::size_t MAX_DRAWN_NODES = 500;
// Most relationships a build draws: a dense result must not stall the
// frame that paints it.
inline constexpr std::size_t MAX_DRAWN_RELATIONSHIPS = 5000;

struct ExpandOutcome {
  std::size_t nodes = 0, relationships = 0;
  bool limited = false;  // a new neighbour was left out for the node cap
  bool operator==(const ExpandOutcome&) const = default;
};

struct Projected {
  float px = 0, py = 0, depth = 0, scale = 1;
};

// A relationship from a node to itself, drawn as a loop beside the node: a
// circle that overlaps the node's edge (the node, drawn over it, hides the
// inner part), the arrow where it comes back into the node, the caption
// beyond it. The index-th loop of a node is turned a sixth of a turn
// further round than the one before, so several stay apart.
struct LoopShape {
  float cx = 0, cy = 0, radius = 0;  // the loop's circle
  float tip_x = 0, tip_y = 0;        // the arrow's point, on the node's edge
  float dir_x = 0, dir_y = 0;        // the arrow's direction there (unit)
  float label_x = 0, label_y = 0;    // the caption's centre
};
LoopShape loop_shape(float x, float y, float node_radius, std::size_t index);

struct FitBounds {
  std::pair<float, float> centre, half;
};

struct GraphRel {
  std::int64_t id = 0;
  std::int64_t start = 0, end = 0;
  std::string type;
  bolt::BoltValue::Map properties;
  bool operator==(const GraphRel&) const = default;
};

struct Graph {
  std::vector<GraphNode> nodes;
  std::vector<GraphRel> rels;
  std::uint64_t left_out = 0;       // result nodes beyond the node cap
  std::uint64_t rels_left_out = 0;  // result relationships beyond the relationship cap
  std::pair<float, float> area{200.0f, 200.0f};  // layout area; its centre is the centre of gravity
  float yaw = 0, pitch = 0;  // 3D orbit angles, radians
  float depth = 1.0f;        // 3D depth factor on z
  float camera_distance = 190.0f;
  float alpha = 1.0f;  // layout temperature
  float zoom = 1.0f;   // canvas points per layout unit
  std::pair<float, float> pan{0.0f, 0.0f};
  bool three_d = false;
  bool auto_fit = true;
  // The size of the box the legend covers from the canvas's top-left
  // corner, in points (0 × 0 for none): a fit keeps the graph beside or
  // below it, whichever leaves it larger.
  std::pair<float, float> legend_box{0.0f, 0.0f};

  // A fresh drawing of `collected` (nodes and relationships in ascending id
  // order, as collect_graph gives them) for a canvas of width × height:
  // placed, warmed up and fitted.
  static Graph build(const Graph& collected, bool three_d, float depth, float width, float height);
  // The build's elements and camera, placed but neither warmed up nor fitted.
  static Graph place_build(const Graph& collected, bool three_d, float depth, float width, float height);
  // The same elements drawn again in the other dimension, keeping the
  // expansion state of each node.
  static Graph rebuild_in_dimension(const Graph& graph, bool three_d, float width, float height);
  // False (and nothing changes) when the id is drawn.
  bool add_node(const GraphNode& collected, std::optional<std::int64_t> expanded_from, float x, float y, float z);
  // False when the id is drawn or an end node is not.
  bool add_relationship(const GraphRel& collected);
  void set_properties(ElementKind kind, std::int64_t id, const bolt::BoltValue::Map& properties);
  void set_labels(std::int64_t id, std::vector<std::string> labels);
  // Each node's first label (empty for none), by count descending then
  // label ascending.
  std::vector<std::pair<std::string, std::size_t>> label_counts() const;
  void remove_relationships_at(std::int64_t node_id);
  void remove_nodes(const std::set<std::int64_t>& ids);
  // Adds the neighbours an expansion of `node_id` found around it.
  ExpandOutcome expand_from(std::int64_t node_id, const Graph& collected);
  // Removes what expanding `node_id` brought in, directly or through the
  // nodes it brought in, unless another drawn node ties it in; returns
  // how many nodes went.
  std::size_t collapse(std::int64_t node_id);
  // Repairs a non-finite position and clamps node `index` into the bounds
  // around the layout area.
  void keep_in_bounds(std::size_t index);
  // Adds the nodes and relationships of a created element near the drawn
  // node `near` (or at the area centre); returns the nodes added.
  std::size_t place_new_node(const Graph& collected, std::optional<std::int64_t> near);

  Projected project(const GraphNode& n) const;
  std::optional<FitBounds> fit_bounds() const;
  // The part of a width × height canvas a fit fills (left, top, right,
  // bottom): the whole canvas, or beside or below the legend box.
  std::array<float, 4> fit_area(float width, float height) const;
  void fit_to(float width, float height);
  void recentre(float width, float height);
  // Zooms about a canvas point, which keeps the layout point under it.
  void zoom_at(float factor, std::pair<float, float> point);
  // Moves and pins a node by a pointer movement in canvas units.
  void drag_node(std::int64_t id, float dx, float dy);
  // The element under a canvas point.
  std::optional<std::int64_t> node_at(std::pair<float, float> point) const;
  std::optional<std::int64_t> relationship_at(std::pair<float, float> point) const;
  // For each relationship in `rels` order: how many loops (relationships
  // whose ends are one node) on its node come before it; 0 for the others.
  std::vector<std::size_t> loop_indices() const;
  // Once per frame for the shown tab: steps a warm layout (true: ask for
  // another frame) or fits a settled one.
  bool frame_step(float width, float height);

  GraphNode* node(std::int64_t id);
  const GraphNode* node(std::int64_t id) const;
  GraphRel* rel(std::int64_t id);
  const GraphRel* rel(std::int64_t id) const;
  bool contains(const ElementRef& e) const;
  // Adds the elements of `found` not drawn yet (placing each new node near
  // a drawn neighbour) and refreshes the labels, types and properties of
  // those that are; returns the elements added, nodes first, in the order
  // found.
  std::vector<ElementRef> merge(const Graph& found);
  // Puts a new node near the drawn neighbour it was reached from, or near
  // the middle of the drawing when it has none.
  void place_new_node(GraphNode& node, const GraphNode* neighbour) const;
  void remove_relationship(std::int64_t id);
  // The node and every relationship that touches it.
  void remove_node(std::int64_t id);
};

// A direction of length `radius` hashed from a node id and an index.
std::array<float, 3> seed_offset(std::int64_t id, std::size_t index, bool three_d, float radius);
// 32-bit FNV-1a of "id:index".
std::uint32_t seed_hash(std::int64_t id, std::size_t index);
// Where the k-th of n nodes of a build starts.
std::array<float, 3> initial_position(std::size_t k, std::size_t n, std::pair<float, float> area, bool three_d);
// One step of the force simulation.
void layout_step(Graph& graph);

// The automatic colour of a label: a hue hashed from its bytes at one
// fixed saturation and brightness.
Rgba label_colour(std::string_view label);
// The stored colour of the label, else its automatic one; always opaque.
Rgba label_fill(const GraphPrefs& prefs, std::string_view label);
// A node's caption: its first label's chosen property, else the automatic one.
std::string node_caption(const std::map<std::string, std::string>& captions, const GraphNode& node);
// The property keys of the drawn nodes whose first label is `label` (the
// empty label: nodes without labels), sorted and without repeats.
std::vector<std::string> caption_keys(const Graph& graph, std::string_view label);

// The nodes and relationships in the rows' values: node and relationship
// structures, and paths, also inside lists, maps and other structures. Each
// element once (the first met), nodes and relationships each in ascending id
// order.
Graph collect_graph(const ResultRows& rows);

// "Created a node", "Created [:{}]", "Deleted relationship #{}", "Deleted
// node #{} and its relationships", "Added :{}", "Removed :{}".
std::string edit_log_text(const GraphEdit& edit);

enum class EditKind : std::uint8_t { String, Integer, Float, Boolean, Json, Bytes, Null, Keep };
// "String", "Integer", "Float", "Boolean", "List/map (JSON)", "Bytes (hex)",
// "Null (remove)"; Keep has none.
std::string_view edit_kind_label(EditKind kind);

struct PropertyEditRow {
  std::string key;
  std::string text;
  EditKind kind = EditKind::String;
  std::optional<bolt::BoltValue> stored_value;  // for Keep only
  bool operator==(const PropertyEditRow&) const = default;
};

// What the pointer drag in progress on a canvas does.
struct DragGesture {
  enum class Kind : std::uint8_t { None, MoveNode, Pan, Orbit, Link };
  Kind kind = Kind::None;
  std::int64_t node = 0;  // MoveNode's node, Link's start node
  bool operator==(const DragGesture&) const = default;
};

// A relationship waiting for its end node: the next click on a node of the
// tab's canvas ends it.
struct LinkMode {
  std::uint64_t tab_id = 0;
  std::int64_t start = 0;
  bool operator==(const LinkMode&) const = default;
};

// The one create-or-delete dialog of the graph view.
struct GraphForm {
  struct NewNode {
    std::string labels;
    std::string properties;
    std::optional<std::int64_t> near;  // the node selected when it opened
    bool operator==(const NewNode&) const = default;
  };
  struct NewRelationship {
    std::int64_t from = 0, to = 0;
    std::string rel_type;
    std::string properties;
    bool operator==(const NewRelationship&) const = default;
  };
  struct Delete {
    std::string name;
    ElementRef element;
    bool operator==(const Delete&) const = default;
  };
  std::variant<NewNode, NewRelationship, Delete> body;
  bool busy = false;  // the edit was sent; its outcome is awaited
  std::uint64_t tab = 0;
  std::optional<std::string> error;
  bool operator==(const GraphForm&) const = default;
};

// What the "big-value" window shows: nothing, a property of the inspector
// (read only) or a copy of a property editor row's text.
struct ValueWindow {
  struct Property {
    std::string key, text;
    bool operator==(const Property&) const = default;
  };
  struct EditorRow {
    std::size_t row = 0;
    std::string key, text;
    bool operator==(const EditorRow&) const = default;
  };
  std::variant<std::monostate, Property, EditorRow> shown;
  bool none() const { return std::holds_alternative<std::monostate>(shown); }
  bool operator==(const ValueWindow&) const = default;
};

// The single property editor: the rows typed for one element of one tab.
struct EditState {
  ElementRef element;
  std::vector<PropertyEditRow> rows;
  std::optional<std::string> error;
  std::uint64_t tab_id = 0;
  bool saving = false;  // from a checked Save until its outcome
  bool operator==(const EditState&) const = default;
};

struct GraphEntry {
  Graph graph;
  std::optional<ElementRef> selected;
  std::string status;
  float layout = 0.0f;  // what the force layout reads; raised to wake it
  // Which build of the tab's graph this is: an expansion answer for an
  // earlier build is stale.
  std::uint32_t serial = 0;
  // The canvas's part: the drag in progress, the tab's run the graph was
  // built from, and the canvas of the last frame (left, top, right, bottom).
  DragGesture gesture;
  std::uint64_t run_id = 0;
  std::pair<float, float> canvas_size{0.0f, 0.0f};
  std::array<float, 4> canvas_rect{0.0f, 0.0f, 0.0f, 0.0f};
};

// The graph-id word of an expansion request: the tab id and the serial of
// the build it was asked for.
std::uint64_t expansion_graph_id(std::uint64_t tab_id, std::uint32_t serial);

struct GraphView {
  std::optional<GraphForm> graph_form;
  using PropertyEditor = EditState;
  std::optional<EditState> property_editor;
  std::optional<LinkMode> link_mode;
  ValueWindow value_window;
  std::string new_label;  // the inspector's "+ label" text, kept across selections

  std::map<std::uint64_t, GraphEntry> tabs;  // by query tab id
  std::uint32_t last_serial = 0;  // of the builds of every tab, never reused

  // A finished edit: true when it went through (also for a tab closed
  // meanwhile, so the schema is read again).
  bool apply_edit(std::uint64_t tab_id, const GraphEdit& edit, const Fallible<ResultRows>& result);
  // Sets the tab's graph to a fresh build, under a new serial.
  GraphEntry& reset_graph(std::uint64_t tab_id, Graph graph);
  // Expands or collapses a drawn node; true when the neighbours must be
  // asked for (the status then says so).
  bool toggle_expand(std::uint64_t tab_id, std::int64_t node_id);
  // An expansion answer, addressed by expansion_graph_id; dropped when the
  // tab is gone or has been built again since.
  void apply_expansion(std::uint64_t graph_id, std::int64_t node_id, const Fallible<ClientResult>& answer);
  // A finished property save: the saved properties, or why it failed.
  void apply_property_save(std::uint64_t tab_id, ElementRef element, const Fallible<bolt::BoltValue::Map>& result);
};

}  // namespace qdb::app
