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

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bolt/packstream.h"
#include "client/requests.h"
#include "files/json.h"

namespace qdb::app {

using ResultRows = std::vector<bolt::BoltValue::List>;

struct GraphNode {
  std::int64_t id = 0;
  std::vector<std::string> labels;
  bolt::BoltValue::Map properties;
  float x = 0, y = 0, z = 0;
  bool operator==(const GraphNode&) const = default;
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

// The nodes and relationships in the rows' values: node and relationship
// structures, and paths, also inside lists, maps and other structures. Each
// element once (the first met), nodes and relationships each in ascending id
// order.
Graph collect_graph(const ResultRows& rows);

// "Created a node", "Created [:{}]", "Deleted relationship #{}", "Deleted
// node #{} and its relationships", "Added :{}", "Removed :{}".
std::string edit_log_text(const GraphEdit& edit);

struct GraphEntry {
  Graph graph;
  std::optional<ElementRef> selected;
  std::string status;
  float layout = 0.0f;  // what the force layout reads; raised to wake it
};

struct GraphView {
  // The inline edit form: kind 0 (new node), 1 (new relationship) or 2
  // (delete), with kind 1's error apart from the other two.
  std::optional<std::uint8_t> edit_form;
  std::optional<std::string> edit_error;
  std::optional<std::string> relationship_error;
  bool edit_busy = false;

  struct PropertyEditor {
    ElementRef element;
    std::optional<std::string> error;
    bool busy = false;
  };
  std::optional<PropertyEditor> property_editor;

  std::map<std::uint64_t, GraphEntry> tabs;  // by query tab id

  // A finished edit: true when it went through (also for a tab closed
  // meanwhile, so the schema is read again).
  bool apply_edit(std::uint64_t tab_id, const GraphEdit& edit, const Fallible<ResultRows>& result);
  // A finished property save: the saved properties, or why it failed.
  void apply_property_save(std::uint64_t tab_id, ElementRef element, const Fallible<bolt::BoltValue::Map>& result);
};

}  // namespace qdb::app
