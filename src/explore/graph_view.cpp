#include "explore/graph_view.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace qdb::app {
namespace {

using bolt::BoltValue;

constexpr std::uint8_t kNodeSig = 0x4E, kRelSig = 0x52, kUnboundRelSig = 0x72, kPathSig = 0x50;

std::vector<std::string> texts_of(const BoltValue& v) {
  std::vector<std::string> out;
  if (!v.is(BoltValue::Kind::List)) return out;
  for (const auto& item : v.as_list()) {
    if (item.is(BoltValue::Kind::String)) out.push_back(item.as_string());
  }
  return out;
}

std::optional<GraphNode> node_of(const bolt::BoltStruct& s) {
  if (s.signature != kNodeSig || s.fields.size() < 3 || !s.fields[0].is(BoltValue::Kind::Int)) return std::nullopt;
  GraphNode n;
  n.id = s.fields[0].as_int();
  n.labels = texts_of(s.fields[1]);
  if (s.fields[2].is(BoltValue::Kind::Map)) n.properties = s.fields[2].as_map();
  return n;
}

std::optional<GraphRel> rel_of(const bolt::BoltStruct& s) {
  if (s.signature != kRelSig || s.fields.size() < 5) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (!s.fields[static_cast<std::size_t>(i)].is(BoltValue::Kind::Int)) return std::nullopt;
  }
  GraphRel r;
  r.id = s.fields[0].as_int();
  r.start = s.fields[1].as_int();
  r.end = s.fields[2].as_int();
  if (s.fields[3].is(BoltValue::Kind::String)) r.type = s.fields[3].as_string();
  if (s.fields[4].is(BoltValue::Kind::Map)) r.properties = s.fields[4].as_map();
  return r;
}

struct Collector {
  Graph graph;

  void add(GraphNode n) {
    if (!graph.node(n.id)) graph.nodes.push_back(std::move(n));
  }
  void add(GraphRel r) {
    if (!graph.rel(r.id)) graph.rels.push_back(std::move(r));
  }

  // A path: its nodes, and its unbound relationships bound to the nodes
  // they join by the index sequence (rel index, signed for direction, then
  // node index, per step).
  void path(const bolt::BoltStruct& s) {
    if (s.fields.size() < 3 || !s.fields[0].is(BoltValue::Kind::List) || !s.fields[1].is(BoltValue::Kind::List) ||
        !s.fields[2].is(BoltValue::Kind::List)) {
      return;
    }
    std::vector<std::int64_t> nodes;
    for (const auto& v : s.fields[0].as_list()) {
      if (!v.is(BoltValue::Kind::Struct)) return;
      auto n = node_of(v.as_struct());
      if (!n) return;
      nodes.push_back(n->id);
      add(std::move(*n));
    }
    const auto& rels = s.fields[1].as_list();
    const auto& seq = s.fields[2].as_list();
    if (nodes.empty()) return;
    std::size_t at = 0;  // index into nodes of the current node
    for (std::size_t i = 0; i + 1 < seq.size(); i += 2) {
      if (!seq[i].is(BoltValue::Kind::Int) || !seq[i + 1].is(BoltValue::Kind::Int)) return;
      const std::int64_t r = seq[i].as_int(), next = seq[i + 1].as_int();
      if (r == 0 || next < 0 || static_cast<std::uint64_t>(next) >= nodes.size()) return;
      const std::uint64_t ri = static_cast<std::uint64_t>(r > 0 ? r : -r) - 1;
      if (ri >= rels.size() || !rels[ri].is(BoltValue::Kind::Struct)) return;
      const bolt::BoltStruct& u = rels[ri].as_struct();
      if (u.signature != kUnboundRelSig || u.fields.size() < 3 || !u.fields[0].is(BoltValue::Kind::Int)) return;
      GraphRel rel;
      rel.id = u.fields[0].as_int();
      if (u.fields[1].is(BoltValue::Kind::String)) rel.type = u.fields[1].as_string();
      if (u.fields[2].is(BoltValue::Kind::Map)) rel.properties = u.fields[2].as_map();
      rel.start = r > 0 ? nodes[at] : nodes[static_cast<std::size_t>(next)];
      rel.end = r > 0 ? nodes[static_cast<std::size_t>(next)] : nodes[at];
      add(std::move(rel));
      at = static_cast<std::size_t>(next);
    }
  }

  // Values nest at most as deep as PackStream allows, so the walk is
  // bounded by the reader's depth limit.
  void walk(const BoltValue& v) {
    switch (v.kind()) {
      case BoltValue::Kind::List:
        for (const auto& item : v.as_list()) walk(item);
        break;
      case BoltValue::Kind::Map:
        for (const auto& e : v.as_map()) walk(e.value);
        break;
      case BoltValue::Kind::Struct: {
        const auto& s = v.as_struct();
        if (auto n = node_of(s)) {
          add(std::move(*n));
        } else if (auto r = rel_of(s)) {
          add(std::move(*r));
        } else if (s.signature == kPathSig) {
          path(s);
        }
        break;
      }
      default: break;
    }
  }
};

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
  Collector c;
  for (const auto& row : rows) {
    for (const auto& v : row) c.walk(v);
  }
  return std::move(c.graph);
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
