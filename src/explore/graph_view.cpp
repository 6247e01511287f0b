#include "explore/graph_view.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "explore/value_json.h"

namespace qdb::app {
namespace {

using bolt::BoltValue;

std::vector<std::string> texts_of(const BoltValue& v) {
  std::vector<std::string> out;
  if (!v.is(BoltValue::Kind::List)) return out;
  for (const auto& item : v.as_list()) {
    if (item.is(BoltValue::Kind::String)) out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

const GraphNode* Graph::node(std::int64_t id) const {
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.id == id; });
  return it == nodes.end() ? nullptr : &*it;
}

GraphNode* Graph::node(std::int64_t id) { return const_cast<GraphNode*>(std::as_const(*this).node(id)); }

const GraphRel* Graph::rel(std::int64_t id) const {
  auto it = std::find_if(rels.begin(), rels.end(), [&](const GraphRel& r) { return r.id == id; });
  return it == rels.end() ? nullptr : &*it;
}

GraphRel* Graph::rel(std::int64_t id) { return const_cast<GraphRel*>(std::as_const(*this).rel(id)); }

bool Graph::contains(const ElementRef& e) const {
  return e.kind == ElementKind::Node ? node(e.id) != nullptr : rel(e.id) != nullptr;
}

void Graph::place_new_node(GraphNode& n, const GraphNode* neighbour) const {
  float cx = 0, cy = 0, cz = 0;
  if (neighbour) {
    cx = neighbour->x;
    cy = neighbour->y;
    cz = neighbour->z;
  } else if (!nodes.empty()) {
    for (const auto& m : nodes) {
      cx += m.x;
      cy += m.y;
      cz += m.z;
    }
    const float count = static_cast<float>(nodes.size());
    cx /= count;
    cy /= count;
    cz /= count;
  }
  // Around the centre at a golden-angle step, so new nodes do not land on
  // one another.
  const float angle = 2.3999632f * static_cast<float>(nodes.size());
  n.x = cx + 60.0f * std::cos(angle);
  n.y = cy + 60.0f * std::sin(angle);
  n.z = cz;
}

std::vector<ElementRef> Graph::merge(const Graph& found) {
  std::vector<ElementRef> added;
  for (const auto& f : found.nodes) {
    if (GraphNode* n = node(f.id)) {
      n->labels = f.labels;
      n->properties = f.properties;
      continue;
    }
    GraphNode fresh = f;
    // A drawn neighbour: the other end of a found relationship that is drawn.
    const GraphNode* neighbour = nullptr;
    for (const auto& r : found.rels) {
      const std::int64_t other = r.start == f.id ? r.end : r.end == f.id ? r.start : f.id;
      if (other != f.id) {
        if (const GraphNode* m = std::as_const(*this).node(other)) neighbour = m;
      }
      if (neighbour) break;
    }
    place_new_node(fresh, neighbour);
    nodes.push_back(std::move(fresh));
    added.push_back(ElementRef{ElementKind::Node, f.id});
  }
  for (const auto& f : found.rels) {
    if (GraphRel* r = rel(f.id)) {
      *r = f;
      continue;
    }
    // A relationship is drawn only between drawn nodes.
    if (!node(f.start) || !node(f.end)) continue;
    rels.push_back(f);
    added.push_back(ElementRef{ElementKind::Relationship, f.id});
  }
  return added;
}

void Graph::remove_relationship(std::int64_t id) {
  std::erase_if(rels, [&](const GraphRel& r) { return r.id == id; });
}

void Graph::remove_node(std::int64_t id) {
  std::erase_if(rels, [&](const GraphRel& r) { return r.start == id || r.end == id; });
  std::erase_if(nodes, [&](const GraphNode& n) { return n.id == id; });
}

Graph collect_graph(const ResultRows& rows) {
  const ResultElements found = collect_result_elements(rows);
  Graph g;
  g.nodes.reserve(found.nodes.size());
  for (const auto& [id, v] : found.nodes) {
    if (auto n = graph_node_from_value(v)) g.nodes.push_back(std::move(*n));
  }
  g.rels.reserve(found.relationships.size());
  for (const auto& [id, v] : found.relationships) {
    if (auto r = graph_relationship_from_value(v)) g.rels.push_back(std::move(*r));
  }
  return g;
}

std::string edit_log_text(const GraphEdit& e) {
  using K = GraphEdit::Kind;
  switch (e.kind) {
    case K::CreateNode: return "Created a node";
    case K::CreateRelationship: {
      std::string_view type = e.text;
      while (type.starts_with(':')) type.remove_prefix(1);
      return fmt::format("Created [:{}]", type);
    }
    case K::Delete:
      return e.target.kind == ElementKind::Relationship ? fmt::format("Deleted relationship #{}", e.target.id)
                                                       : fmt::format("Deleted node #{} and its relationships", e.target.id);
    case K::AddLabel: return fmt::format("Added :{}", e.text);
    case K::RemoveLabel: return fmt::format("Removed :{}", e.text);
  }
  return {};
}

bool GraphView::apply_edit(std::uint64_t tab_id, const GraphEdit& edit, const Fallible<ResultRows>& result) {
  using K = GraphEdit::Kind;
  if (!result) {
    if (edit_form) {
      (*edit_form == 1 ? relationship_error : edit_error) = result.error();
      edit_busy = false;
    } else if (auto it = tabs.find(tab_id); it != tabs.end()) {
      it->second.status = result.error();
    }
    return false;
  }
  edit_form.reset();
  edit_busy = false;
  auto it = tabs.find(tab_id);
  if (it == tabs.end()) return true;
  GraphEntry& entry = it->second;
  switch (edit.kind) {
    case K::CreateNode:
    case K::CreateRelationship: {
      const auto added = entry.graph.merge(collect_graph(*result));
      // The element the edit made is selected: the first new one of its kind.
      const ElementKind made = edit.kind == K::CreateNode ? ElementKind::Node : ElementKind::Relationship;
      for (const auto& a : added) {
        if (a.kind == made) {
          entry.selected = a;
          break;
        }
      }
      break;
    }
    case K::Delete:
      if (edit.target.kind == ElementKind::Relationship) {
        entry.graph.remove_relationship(edit.target.id);
      } else {
        entry.graph.remove_node(edit.target.id);
      }
      break;
    case K::AddLabel:
    case K::RemoveLabel:
      if (!result->empty() && !result->front().empty() && result->front().front().is(bolt::BoltValue::Kind::List)) {
        if (GraphNode* n = entry.graph.node(edit.target.id)) n->labels = texts_of(result->front().front());
      }
      break;
  }
  if (edit.kind == K::CreateNode || edit.kind == K::CreateRelationship || edit.kind == K::Delete) {
    if (entry.selected && !entry.graph.contains(*entry.selected)) entry.selected.reset();
    entry.layout = std::max(entry.layout, 0.5f);
  }
  entry.status = edit_log_text(edit);
  return true;
}

void GraphView::apply_property_save(std::uint64_t tab_id, ElementRef element, const Fallible<bolt::BoltValue::Map>& result) {
  const bool editing = property_editor && property_editor->element == element;
  if (!result) {
    if (editing) {
      property_editor->error = result.error();
      property_editor->busy = false;
    }
    return;
  }
  if (auto it = tabs.find(tab_id); it != tabs.end()) {
    Graph& g = it->second.graph;
    if (element.kind == ElementKind::Node) {
      if (GraphNode* n = g.node(element.id)) n->properties = *result;
    } else if (GraphRel* r = g.rel(element.id)) {
      r->properties = *result;
    }
    it->second.status = "Properties saved";
  }
  if (editing) property_editor.reset();
}

}  // namespace qdb::app
