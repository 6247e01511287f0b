/*
 * Turns query rows into a node-and-relationship graph, arranges it with a force simulation, and
 * answers where things are on screen and what lies under a point. Rows pass through collect_graph
 * into a graph without layout, place_build gives start positions, layout_step moves them, and
 * frame_step continues frame by frame. alpha is the shared heat of the simulation: steps cool it,
 * changes raise it again, and at 0.02 the layout rests. auto_fit says whether the view still
 * follows the graph. GraphView keeps one entry per tab and applies the answers of edits,
 * expansions and property saves to it.
 */
#include "explore/graph_view.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "explore/value_json.h"
#include "explore/value_text.h"

namespace qdb::app {
namespace {

using bolt::BoltValue;

// A value that is not a list gives no texts, and items that are not strings are skipped.
std::vector<std::string> texts_of(const BoltValue& v) {
  std::vector<std::string> out;
  if (!v.is(BoltValue::Kind::List)) return out;
  for (const auto& item : v.as_list()) {
    if (item.is(BoltValue::Kind::String)) out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

// A linear scan. The pointer leads into the vector, so adding or removing nodes may invalidate it;
// look the node up again afterwards.
const GraphNode* Graph::node(std::int64_t id) const {
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.id == id; });
  return it == nodes.end() ? nullptr : &*it;
}

// as_const selects the const overload, without which this would call itself; casting const away is
// allowed because this object is not const.
GraphNode* Graph::node(std::int64_t id) { return const_cast<GraphNode*>(std::as_const(*this).node(id)); }

const GraphRel* Graph::rel(std::int64_t id) const {
  auto it = std::find_if(rels.begin(), rels.end(), [&](const GraphRel& r) { return r.id == id; });
  return it == rels.end() ? nullptr : &*it;
}

GraphRel* Graph::rel(std::int64_t id) { return const_cast<GraphRel*>(std::as_const(*this).rel(id)); }

bool Graph::contains(const ElementRef& e) const {
  return e.kind == ElementKind::Node ? node(e.id) != nullptr : rel(e.id) != nullptr;
}

// FNV-1a over the text "id:index", with the 32-bit wrap-around as part of the hash. Equal
// arguments give equal hashes, so offsets derived from it are the same on every run.
std::uint32_t seed_hash(std::int64_t id, std::size_t index) {
  const std::string t = fmt::format("{}:{}", id, index);
  std::uint32_t h = 2166136261u;
  // The text is ASCII, so its bytes are its UTF-16 code units.
  for (unsigned char c : t) h = (h ^ c) * 16777619u;
  return h;
}

namespace {

// The unit direction of a hash, as seed_offset and the coincidence rule use it.
std::array<float, 3> hashed_direction(std::uint32_t h, bool three_d, float radius) {
  float z = 0, r = radius;
  if (three_d) {
    // Bits 9 to 19 give a height between -radius and radius, and the circle at that height has
    // radius sqrt(radius² - z²), so the point lies on the sphere. All bits set means z = radius
    // and a circle of 0.
    z = ((static_cast<float>((h >> 9) & 2047u) / 2047.0f) * 2.0f - 1.0f) * radius;
    r = std::sqrt(std::max(radius * radius - z * z, 0.0f));
  }
  // Scales the hash to a fraction of a full turn: 0x40000000 is 0.25, a quarter turn.
  const double theta = static_cast<double>(h) * 0x1p-32 * 2.0 * std::numbers::pi;
  const float c = static_cast<float>(std::cos(theta));
  const float s = static_cast<float>(std::sin(theta));
  return {c * r, s * r, z};
}

// Half the side of the square, or cube, that nodes may occupy. It grows with the node count: an
// area 800 wide gives 1440, but 400 nodes need 20 * 95 = 1900.
float bounds_half(const Graph& g) {
  const float n = static_cast<float>(std::max<std::size_t>(g.nodes.size(), 1));
  return std::max(std::max(g.area.first, g.area.second) * 1.8f, std::sqrt(n) * 95.0f);
}

float length3(float x, float y, float z) { return std::sqrt(x * x + y * y + z * z); }

// The all-pairs repulsion, with the flat case free of its z work.
template <bool D3>
void repel(std::vector<GraphNode>& nodes, float k) {
  const std::size_t n = nodes.size();
  // Visits each pair once and applies the force to both nodes with opposite signs. The cost is
  // quadratic in the node count.
  for (std::size_t i = 0; i < n; ++i) {
    GraphNode& a = nodes[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      GraphNode& b = nodes[j];
      float dx = a.x - b.x, dy = a.y - b.y, dz = D3 ? a.z - b.z : 0.0f;
      float dist = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (dist < 0.001f) [[unlikely]] {
        // Coincident nodes part along a direction hashed from the pair.
        const auto u = hashed_direction(seed_hash(a.id, j), D3, 1.0f);
        dx = u[0];
        dy = u[1];
        dz = u[2];
        dist = 1.0f;
      }
      // The force is k / m² along the unit direction, and below a distance of 32 it stops growing.
      // With k 5200 it is 0.52 at distance 100 and about 5.08 at 32 or closer.
      const float m = std::max(dist, 32.0f);
      const float per = k / (m * m) / dist;
      const float ddx = per * dx, ddy = per * dy;
      a.fx += ddx;
      a.fy += ddy;
      b.fx -= ddx;
      b.fy -= ddy;
      if constexpr (D3) {
        const float ddz = per * dz;
        a.fz += ddz;
        b.fz -= ddz;
      }
    }
  }
}

}  // namespace

// Returns an offset of length radius, repeatable for the same id and index; a radius of 0 gives no
// offset.
std::array<float, 3> seed_offset(std::int64_t id, std::size_t index, bool three_d, float radius) {
  return hashed_direction(seed_hash(id, index), three_d, radius);
}

// Spreads the k-th of n nodes around the middle of the area by turning about 2.4 radians, the
// golden angle, each time. k has to be below n, or the acos in the 3D case leaves its range.
std::array<float, 3> initial_position(std::size_t k, std::size_t n, std::pair<float, float> area, bool three_d) {
  const float fk = static_cast<float>(k);
  const float fn = static_cast<float>(std::max<std::size_t>(n, 1));
  const float big_r = std::min(area.first, area.second) * 0.34f;
  const float cx = area.first / 2.0f, cy = area.second / 2.0f;
  const float theta = fk * 3.1415927f * 0.763932f;
  if (!three_d) {
    // The square root gives every node about the same share of the disc: of 4 nodes the first lies
    // at 0.35 and the last at 0.94 of the radius.
    const float r = std::sqrt((fk + 0.5f) / fn) * big_r;
    return {cx + std::cos(theta) * r, cy + std::sin(theta) * r, 0.0f};
  }
  const float l = (fk + 0.5f) / fn;
  const float phi = std::acos(1.0f - 2.0f * l);
  // The cube root does for the ball's volume what the square root does for the disc.
  const float r = std::cbrt(l) * big_r;
  return {cx + std::cos(theta) * std::sin(phi) * r, cy + std::cos(phi) * r, std::sin(phi) * std::sin(theta) * r};
}

// Replaces a position that is not finite, then clamps it. The replacement comes first because a
// NaN would pass through std::clamp unchanged.
void Graph::keep_in_bounds(std::size_t i) {
  GraphNode& n = nodes[i];
  const float l = bounds_half(*this);
  const float cx = area.first / 2.0f, cy = area.second / 2.0f;
  if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z)) {
    // The offset keeps several repaired nodes from landing on one point, at 8 % of the half side
    // but at most 80.
    const auto o = seed_offset(n.id, i, three_d, std::min(0.08f * l, 80.0f));
    n.x = cx + o[0];
    n.y = cy + o[1];
    n.z = three_d ? o[2] : 0.0f;
    n.vx = n.vy = n.vz = 0.0f;
  }
  n.x = std::clamp(n.x, cx - l, cx + l);
  n.y = std::clamp(n.y, cy - l, cy + l);
  n.z = three_d ? std::clamp(n.z, -l, l) : 0.0f;
  // The pin follows the corrected place, since layout_step copies a pin back into the position.
  if (n.pin) n.pin = std::array<float, 3>{n.x, n.y, n.z};
}

// One step of the simulation: bounds and cleared forces, repulsion between all pairs, springs
// along relationships, then movement and cooling. The forces must be complete before any node
// moves, so movement has a loop of its own.
void layout_step(Graph& g) {
  const std::size_t n = g.nodes.size();
  // Larger graphs repel less, so that the sum over many pairs does not blow them apart.
  const float k = n <= 250 ? 5200.0f : 3000.0f;
  const bool d3 = g.three_d;
  for (std::size_t i = 0; i < n; ++i) {
    g.keep_in_bounds(i);
    g.nodes[i].fx = g.nodes[i].fy = g.nodes[i].fz = 0.0f;
  }
  if (d3) {
    repel<true>(g.nodes, k);
  } else {
    repel<false>(g.nodes, k);
  }
  std::unordered_map<std::int64_t, std::size_t> index;
  index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) index.emplace(g.nodes[i].id, i);
  for (const GraphRel& r : g.rels) {
    const auto ia = index.find(r.start), ib = index.find(r.end);
    // Leaves out relationships with an end that is not drawn, and loops, whose spring would have
    // no length.
    if (ia == index.end() || ib == index.end() || ia->second == ib->second) continue;
    GraphNode& a = g.nodes[ia->second];
    GraphNode& b = g.nodes[ib->second];
    const float dx = b.x - a.x, dy = b.y - a.y, dz = d3 ? b.z - a.z : 0.0f;
    const float dist = std::max(length3(dx, dy, dz), 0.01f);
    // A spring with rest length 135: at distance 235 it pulls with 2, at 35 it pushes with 2, and
    // from 635 on it stays at 10.
    const float j = std::clamp((dist - 135.0f) * 0.02f, -10.0f, 10.0f);
    const float ddx = j * dx / dist, ddy = j * dy / dist, ddz = d3 ? j * dz / dist : 0.0f;
    a.fx += ddx;
    a.fy += ddy;
    a.fz += ddz;
    b.fx -= ddx;
    b.fy -= ddy;
    b.fz -= ddz;
  }
  const float alpha = g.alpha;
  const float cx = g.area.first / 2.0f, cy = g.area.second / 2.0f;
  for (std::size_t i = 0; i < n; ++i) {
    GraphNode& a = g.nodes[i];
    if (a.pin) {
      // A pinned node still pushes and pulls others but ignores the forces on itself; the cleared
      // velocity keeps it from darting off once unpinned.
      a.x = (*a.pin)[0];
      a.y = (*a.pin)[1];
      a.z = d3 ? (*a.pin)[2] : 0.0f;
      a.vx = a.vy = a.vz = 0.0f;
    } else {
      // A weak pull to the middle keeps unconnected parts from drifting away under the repulsion.
      a.fx += (cx - a.x) * 0.014f;
      a.fy += (cy - a.y) * 0.014f;
      if (d3) a.fz += a.z * -0.014f;
      const float fl = length3(a.fx, a.fy, a.fz);
      // Shortens the force to length 28 and keeps its direction. An infinite length is left alone,
      // as scaling by zero would only make NaN; keep_in_bounds repairs the position at the end.
      if (fl > 28.0f && std::isfinite(fl)) {
        const float s = 28.0f / fl;
        a.fx *= s;
        a.fy *= s;
        a.fz *= s;
      }
      // alpha blends damping with force: at 1 the velocity becomes 0.85 * (f + v), at 0.5 it is
      // 0.225 * v + 0.425 * (f + v), and near 0 the old velocity dies away quickly.
      a.vx = a.vx * (1.0f - alpha) * 0.45f + (a.fx + a.vx) * 0.85f * alpha;
      a.vy = a.vy * (1.0f - alpha) * 0.45f + (a.fy + a.vy) * 0.85f * alpha;
      a.vz = d3 ? a.vz * (1.0f - alpha) * 0.45f + (a.fz + a.vz) * 0.85f * alpha : 0.0f;
      const float vl = length3(a.vx, a.vy, a.vz);
      // With this cap and the factor 0.25 below, a node moves at most 13.75 units in one step.
      if (vl > 55.0f && std::isfinite(vl)) {
        const float s = 55.0f / vl;
        a.vx *= s;
        a.vy *= s;
        a.vz *= s;
      }
      a.x += a.vx * 0.25f;
      a.y += a.vy * 0.25f;
      a.z = d3 ? a.z + a.vz * 0.25f : 0.0f;
    }
    g.keep_in_bounds(i);
  }
  // Starting from 1, alpha drops to the rest limit of 0.02 used by frame_step after about 259
  // steps.
  g.alpha = alpha * 0.985f;
}

NodeRecord node_record(std::int64_t id, std::vector<std::string> labels, bolt::BoltValue::Map properties) {
  bolt::BoltValue::List label_values;
  label_values.reserve(labels.size());
  for (const std::string& l : labels) label_values.push_back(bolt::BoltValue::string(l));
  // Built before the return statement, which moves labels and properties away; the fields stand in
  // the order of a Bolt node structure: id, labels, properties.
  bolt::BoltValue form = bolt::BoltValue::structure(
      'N', {bolt::BoltValue::integer(id), bolt::BoltValue::list(std::move(label_values)), bolt::BoltValue::map(properties)});
  return NodeRecord{id, std::move(labels), std::move(properties), std::move(form)};
}

// Takes only id, labels and properties from c; velocity, pin and expansion state start fresh.
// Returns false and changes nothing when the id is already drawn.
bool Graph::add_node(const GraphNode& c, std::optional<std::int64_t> from, float x, float y, float z) {
  if (node(c.id)) return false;
  GraphNode n;
  n.id = c.id;
  n.labels = c.labels;
  n.properties = c.properties;
  n.x = x;
  n.y = y;
  n.z = z;
  n.expanded_from = from;
  nodes.push_back(std::move(n));
  return true;
}

// Refuses an id already drawn and a relationship with an end that is not, so nodes have to be
// added before their relationships.
bool Graph::add_relationship(const GraphRel& c) {
  if (rel(c.id) || !node(c.start) || !node(c.end)) return false;
  rels.push_back(c);
  return true;
}

Graph Graph::place_build(const Graph& collected, bool three_d, float depth, float width, float height) {
  Graph g;
  // A tiny or not yet measured canvas still gets a workable area of 200 by 200.
  const float w = std::max(width, 200.0f), h = std::max(height, 200.0f);
  const std::size_t total = collected.nodes.size();
  g.left_out = total >= MAX_DRAWN_NODES ? total - MAX_DRAWN_NODES : 0;
  g.area = {w, h};
  g.yaw = three_d ? -0.48f : 0.0f;
  g.pitch = three_d ? 0.24f : 0.0f;
  g.depth = std::clamp(depth, 0.6f, 2.4f);
  g.camera_distance = std::max(w, h) * 0.95f;
  g.alpha = 1.0f;
  g.zoom = 1.0f;
  g.pan = {0.0f, 0.0f};
  g.three_d = three_d;
  g.auto_fit = true;
  const std::size_t drawn = std::min(total, MAX_DRAWN_NODES);
  // Id sets instead of add_node's scans: a dense result has tens of
  // thousands of relationships.
  std::unordered_set<std::int64_t> node_ids, rel_ids;
  node_ids.reserve(drawn);
  g.nodes.reserve(drawn);
  for (std::size_t k = 0; k < drawn; ++k) {
    const GraphNode& c = collected.nodes[k];
    // A repeated id is dropped but its k is used up, which leaves a gap in the spiral and does not
    // shift the later nodes.
    if (!node_ids.insert(c.id).second) continue;
    const auto p = initial_position(k, drawn, g.area, three_d);
    GraphNode n;
    n.id = c.id;
    n.labels = c.labels;
    n.properties = c.properties;
    n.x = p[0];
    n.y = p[1];
    n.z = p[2];
    g.nodes.push_back(std::move(n));
  }
  for (const GraphRel& r : collected.rels) {
    if (!node_ids.contains(r.start) || !node_ids.contains(r.end) || rel_ids.contains(r.id)) continue;
    // Tested after the checks above, so rels_left_out does not count relationships that had no
    // drawn ends anyway.
    if (g.rels.size() >= MAX_DRAWN_RELATIONSHIPS) {
      ++g.rels_left_out;
      continue;
    }
    rel_ids.insert(r.id);
    g.rels.push_back(r);
  }
  return g;
}

Graph Graph::build(const Graph& collected, bool three_d, float depth, float width, float height) {
  Graph g = place_build(collected, three_d, depth, width, height);
  // Bounds the work done before the first picture. alpha is still about 0.18 after 115 steps and
  // 0.51 after 45, so frame_step goes on with the settling on screen.
  const int steps = g.nodes.size() >= 241 ? 45 : 115;
  for (int s = 0; s < steps && g.alpha > 0.05f; ++s) layout_step(g);
  g.fit_to(width, height);
  return g;
}

// Lays the same elements out afresh in the other dimension. Positions, pins and camera are not
// carried over; depth is, and the expansion marks are copied back by id so that collapse keeps
// working.
Graph Graph::rebuild_in_dimension(const Graph& old, bool three_d, float width, float height) {
  Graph collected;
  collected.nodes.reserve(old.nodes.size());
  for (const GraphNode& n : old.nodes) {
    GraphNode c;
    c.id = n.id;
    c.labels = n.labels;
    c.properties = n.properties;
    collected.nodes.push_back(std::move(c));
  }
  collected.rels = old.rels;
  Graph g = build(collected, three_d, old.depth, width, height);
  for (GraphNode& n : g.nodes) {
    if (const GraphNode* o = old.node(n.id)) {
      n.expanded_from = o->expanded_from;
      n.expanded = o->expanded;
    }
  }
  return g;
}

// An id that is not drawn is ignored, as in set_labels.
void Graph::set_properties(ElementKind kind, std::int64_t id, const bolt::BoltValue::Map& properties) {
  if (kind == ElementKind::Node) {
    if (GraphNode* n = node(id)) n->properties = properties;
  } else if (GraphRel* r = rel(id)) {
    r->properties = properties;
  }
}

void Graph::set_labels(std::int64_t id, std::vector<std::string> labels) {
  if (GraphNode* n = node(id)) n->labels = std::move(labels);
}

std::vector<std::pair<std::string, std::size_t>> Graph::label_counts() const {
  std::map<std::string, std::size_t> counts;
  // Only the first label of a node counts, and nodes without one are gathered under the empty
  // string.
  for (const GraphNode& n : nodes) ++counts[n.labels.empty() ? std::string() : n.labels.front()];
  std::vector<std::pair<std::string, std::size_t>> out(counts.begin(), counts.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Largest count first, equal counts by name: A 2, B 5, C 2 comes out as B, A, C.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

void Graph::remove_relationships_at(std::int64_t id) {
  std::erase_if(rels, [&](const GraphRel& r) { return r.start == id || r.end == id; });
}

void Graph::remove_nodes(const std::set<std::int64_t>& ids) {
  // The relationships of the nodes go as well, so none is left pointing at a missing end.
  std::erase_if(rels, [&](const GraphRel& r) { return ids.contains(r.start) || ids.contains(r.end); });
  std::erase_if(nodes, [&](const GraphNode& n) { return ids.contains(n.id); });
}

// Adds the nodes and relationships not drawn yet, around the near node if it is drawn and
// otherwise at the middle of the area. There the radius is 0, so the nodes coincide until repel
// parts them.
std::size_t Graph::place_new_node(const Graph& collected, std::optional<std::int64_t> near) {
  float cx = area.first / 2.0f, cy = area.second / 2.0f, cz = 0.0f, radius = 0.0f;
  if (const GraphNode* m = near ? node(*near) : nullptr) {
    cx = m->x;
    cy = m->y;
    cz = m->z;
    radius = 70.0f;
  }
  std::size_t added = 0;
  for (const GraphNode& c : collected.nodes) {
    if (nodes.size() >= MAX_DRAWN_NODES) break;
    if (node(c.id)) continue;
    const auto o = seed_offset(c.id, added, three_d, radius);
    if (add_node(c, std::nullopt, cx + o[0], cy + o[1], three_d ? cz + o[2] : 0.0f)) ++added;
  }
  // After the nodes, because add_relationship needs both ends drawn; one whose node did not fit
  // under the cap is dropped here.
  for (const GraphRel& r : collected.rels) add_relationship(r);
  // Warms the layout up again so that the new nodes find a place, without cooling one that is
  // hotter.
  alpha = std::max(alpha, 0.5f);
  return added;
}

// Turns the node about the vertical axis by yaw, then by pitch, and applies perspective. Positive
// depth is farther away: at camera distance 760 a depth of 0 gives scale 1 and a depth of 760
// gives 0.5. Zoom and pan are left to the caller.
Projected Graph::project(const GraphNode& n) const {
  if (!three_d) return {n.x, n.y, 0.0f, 1.0f};
  const float cx = area.first / 2.0f, cy = area.second / 2.0f, d = camera_distance;
  const float dx = n.x - cx, dy = n.y - cy, z = n.z * depth;
  const float x = dx * std::cos(yaw) - z * std::sin(yaw);
  const float zr = dx * std::sin(yaw) + z * std::cos(yaw);
  const float y = dy * std::cos(pitch) - zr * std::sin(pitch);
  const float dep = dy * std::sin(pitch) + zr * std::cos(pitch);
  // A distance that is not a number takes the nearest allowed one (std::max
  // would hand the NaN on); a scale that is not a number stays so.
  const float near = d + dep;
  // The floor of 0.28 * d keeps the divisor positive for a node at or behind the camera, and the
  // outer clamp limits how large or small a node can get.
  const float scale = std::clamp(d / (std::isnan(near) ? 0.28f * d : std::max(near, 0.28f * d)), 0.38f, 2.25f);
  return {x * scale + cx, y * scale + cy, dep, scale};
}

std::optional<FitBounds> Graph::fit_bounds() const {
  float sum = 0, top = 0, bottom = 0;
  std::size_t count = 0;
  std::vector<Projected> ps;
  ps.reserve(nodes.size());
  for (const GraphNode& n : nodes) {
    const Projected p = project(n);
    if (!std::isfinite(p.px) || !std::isfinite(p.py)) continue;
    // Room for the circle above and for circle and caption below, shrinking with perspective as
    // the node does.
    const float t = p.py - 24.0f * p.scale, b = p.py + 44.0f * p.scale;
    top = count == 0 ? t : std::min(top, t);
    bottom = count == 0 ? b : std::max(bottom, b);
    sum += p.px;
    ++count;
    ps.push_back(p);
  }
  if (count == 0) return std::nullopt;
  // Horizontally the centre is the mean of the nodes, not the middle between the outermost ones,
  // so the half width needs a second pass. Nodes at 0, 0 and 300 have centre 100 and half width
  // 200 + 24 = 224.
  const float cx = sum / static_cast<float>(count), cy = (top + bottom) / 2.0f;
  float half_w = 0;
  for (const Projected& p : ps) half_w = std::max(half_w, std::fabs(p.px - cx) + 24.0f * p.scale);
  return FitBounds{{cx, cy}, {half_w, (bottom - top) / 2.0f}};
}

namespace {

// The zoom that fits the bounds into the area, with a margin.
float fit_zoom(const FitBounds& b, const std::array<float, 4>& area) {
  // Leaves 43 points free on each side: 800 wide with half width 224 gives 714 / 448, about 1.59.
  // The floor of 1 avoids dividing by zero.
  const float zx = (area[2] - area[0] - 86.0f) / std::max(2.0f * b.half.first, 1.0f);
  const float zy = (area[3] - area[1] - 86.0f) / std::max(2.0f * b.half.second, 1.0f);
  const float z = std::isnan(zy) ? zx : std::min(zx, zy);
  // The upper limit keeps a lone node, which would fit at about 15 times its size, from filling
  // the canvas.
  return std::clamp(z, 0.15f, 1.6f);
}

// The part of a width x height canvas the bounds are fitted into: beside or
// below a legend box of size `legend`, whichever draws them larger.
std::array<float, 4> area_for(const FitBounds& b, std::pair<float, float> legend, float width, float height) {
  const std::array<float, 4> whole{0.0f, 0.0f, width, height};
  const auto [lw, lh] = legend;
  if (lw <= 0.0f || lh <= 0.0f) return whole;
  // Keeps the full height and gives up the legend's width on the left; the other candidate gives
  // up its height at the top.
  const std::array<float, 4> beside{std::min(lw, width), 0.0f, width, height};
  const std::array<float, 4> below{0.0f, std::min(lh, height), width, height};
  // A canvas too small for either keeps the whole of it.
  const bool beside_fits = beside[2] - beside[0] > 86.0f, below_fits = below[3] - below[1] > 86.0f;
  if (!beside_fits && !below_fits) return whole;
  if (!below_fits) return beside;
  if (!beside_fits) return below;
  // On a tie the graph goes beside the legend.
  return fit_zoom(b, below) > fit_zoom(b, beside) ? below : beside;
}

// The pan that puts the bounds' centre in the middle of the area.
std::pair<float, float> centred_pan(const FitBounds& b, const std::array<float, 4>& a, float zoom) {
  // Solves centre * zoom + pan = middle for the pan: with centre 100, zoom 1.5 and an area from 0
  // to 800 the pan is 250.
  return {(a[0] + a[2]) / 2.0f - zoom * b.centre.first, (a[1] + a[3]) / 2.0f - zoom * b.centre.second};
}

}  // namespace

std::array<float, 4> Graph::fit_area(float width, float height) const {
  const auto b = fit_bounds();
  if (!b) return {0.0f, 0.0f, width, height};
  return area_for(*b, legend_box, width, height);
}

// Sets zoom and pan together; a graph with no finite node keeps the view it has.
void Graph::fit_to(float width, float height) {
  const auto b = fit_bounds();
  if (!b) return;
  const std::array<float, 4> a = area_for(*b, legend_box, width, height);
  zoom = fit_zoom(*b, a);
  pan = centred_pan(*b, a, zoom);
}

// Moves the view but keeps the zoom, so the drawing does not change size while the layout is in
// motion.
void Graph::recentre(float width, float height) {
  const auto b = fit_bounds();
  if (!b) return;
  pan = centred_pan(*b, area_for(*b, legend_box, width, height), zoom);
}

// Keeps the graph point under the given screen point in place: zooming from 1 to 2 at 100 with pan
// 0 gives pan -100, and 100 * 2 - 100 is 100 again. The ratio comes from the clamped zoom, so at a
// limit the pan does not creep.
void Graph::zoom_at(float factor, std::pair<float, float> point) {
  const float z = std::clamp(zoom * factor, 0.15f, 4.0f);
  const float ratio = z / zoom;
  pan = {point.first - (point.first - pan.first) * ratio, point.second - (point.second - pan.second) * ratio};
  zoom = z;
  auto_fit = false;
}

void Graph::drag_node(std::int64_t id, float dx, float dy) {
  GraphNode* n = node(id);
  if (!n) return;
  if (!three_d) {
    // Converts the screen distance to graph units: at zoom 2 a drag of 10 moves the node by 5.
    const float g = 1.0f / std::max(zoom, 0.01f);
    n->x += dx * g;
    n->y += dy * g;
  } else {
    const float g = 1.0f / std::max(project(*n).scale * zoom, 0.01f);
    // Moves along the screen's horizontal by undoing the yaw of project. The shares in x and z
    // cancel in the rotated depth, so a sideways drag does not bring the node nearer; dividing by
    // depth undoes the stretching of z.
    n->x += dx * g * std::cos(yaw);
    n->z -= dx * g * std::sin(yaw) / std::max(depth, 0.1f);
    n->y += dy * g;
  }
  // Holds the node where it was dropped while the warmed-up layout moves its neighbours.
  n->pin = std::array<float, 3>{n->x, n->y, n->z};
  auto_fit = false;
  alpha = std::max(alpha, 0.5f);
}

std::optional<std::int64_t> Graph::node_at(std::pair<float, float> point) const {
  if (!three_d) {
    // Flat: every circle has one radius and the first hit wins.
    const float r2 = (20.0f * zoom) * (20.0f * zoom);
    for (const GraphNode& n : nodes) {
      const float ddx = n.x * zoom + pan.first - point.first, ddy = n.y * zoom + pan.second - point.second;
      if (ddx * ddx + ddy * ddy <= r2) return n.id;
    }
    return std::nullopt;
  }
  std::optional<std::int64_t> hit;
  float nearest = 0;
  for (const GraphNode& n : nodes) {
    const Projected p = project(n);
    const float x = p.px * zoom + pan.first, y = p.py * zoom + pan.second;
    const float r = 20.0f * p.scale * zoom;
    const float ddx = x - point.first, ddy = y - point.second;
    if (ddx * ddx + ddy * ddy > r * r) continue;
    if (!three_d) return n.id;
    // Where circles overlap in 3D the one nearest to the viewer is hit, matching the far-to-near
    // drawing order.
    if (!hit || p.depth < nearest) {
      hit = n.id;
      nearest = p.depth;
    }
  }
  return hit;
}

// The geometry of a self-relationship, shared by drawing and hit testing so that both agree. For a
// node radius of 20 the loop has radius 12 with its centre 26 away, and since 26 < 20 + 12 the
// circles cross.
LoopShape loop_shape(float x, float y, float node_radius, std::size_t index) {
  const float big = std::max(node_radius, 1.0f);
  const float r = 0.6f * big, d = 1.3f * big;  // d < big + r: the circles cross
  // The first loop points up and to the right, as y grows downwards, and each further one turns by
  // 60 degrees; the seventh lands on the first again.
  const float turn = -std::numbers::pi_v<float> / 4 + static_cast<float>(index % 6) * std::numbers::pi_v<float> / 3;
  const float ux = std::cos(turn), uy = std::sin(turn);
  LoopShape s;
  s.cx = x + ux * d;
  s.cy = y + uy * d;
  s.radius = r;
  // Where the two circles cross: along the direction at a, off it by h.
  const float a = (d * d + big * big - r * r) / (2 * d);
  // By Pythagoras in the triangle of centre and crossing point: for radius 20, a is about 17.9 and
  // h about 8.9. The max guards the root against a slightly negative rounding result.
  const float h = std::sqrt(std::max(big * big - a * a, 0.0f));
  const float px = -uy, py = ux;
  s.tip_x = x + ux * a - px * h;
  s.tip_y = y + uy * a - py * h;
  // The loop's tangent there, turned to point into the node.
  float tx = -(s.tip_y - s.cy) / r, ty = (s.tip_x - s.cx) / r;
  // A tangent has two directions; a negative product with the vector to the node's centre means
  // this one leads away.
  if (tx * (x - s.tip_x) + ty * (y - s.tip_y) < 0) tx = -tx, ty = -ty;
  s.dir_x = tx;
  s.dir_y = ty;
  s.label_x = x + ux * (d + r + 9.0f);
  s.label_y = y + uy * (d + r + 9.0f);
  return s;
}

// Numbers the loops of each node in relationship order, so that loop_shape can fan them out. Loops
// on nodes 7, 7 and 3 give 0, 1, 0; other relationships keep 0.
std::vector<std::size_t> Graph::loop_indices() const {
  std::vector<std::size_t> out(rels.size(), 0);
  std::unordered_map<std::int64_t, std::size_t> seen;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    if (rels[i].start == rels[i].end) out[i] = seen[rels[i].start]++;
  }
  return out;
}

std::optional<std::int64_t> Graph::relationship_at(std::pair<float, float> point) const {
  struct At {
    float x, y, r;
  };
  std::unordered_map<std::int64_t, At> at;
  at.reserve(nodes.size());
  for (const GraphNode& n : nodes) {
    const Projected p = project(n);
    // Screen coordinates, so the tolerance of 6 below means the same distance at every zoom.
    at.emplace(n.id, At{p.px * zoom + pan.first, p.py * zoom + pan.second, 20.0f * p.scale * zoom});
  }
  const std::vector<std::size_t> loops = loop_indices();
  std::optional<std::int64_t> hit;
  float best = 0;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    const GraphRel& r = rels[i];
    const auto ia = at.find(r.start), ib = at.find(r.end);
    if (ia == at.end() || ib == at.end()) continue;
    if (r.start == r.end) {
      const At& c = ia->second;
      const LoopShape s = loop_shape(c.x, c.y, c.r, loops[i]);
      // The distance to the ring itself, so a point in the loop's open middle does not count as a
      // hit unless the ring is near.
      const float d = std::abs(std::hypot(point.first - s.cx, point.second - s.cy) - s.radius);
      // The part inside the node is the node's.
      if (d <= 6.0f && std::hypot(point.first - c.x, point.second - c.y) > c.r && (!hit || d < best)) {
        hit = r.id;
        best = d;
      }
      continue;
    }
    const auto [ax, ay, ar] = ia->second;
    (void)ar;
    const auto [bx, by, br] = ib->second;
    (void)br;
    const float ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
    // The foot of the perpendicular, held within the segment; two nodes at the same place would
    // divide by zero and use the start. From (0, 0) to (100, 0), the point (50, 4) has t 0.5 and
    // distance 4, a hit.
    const float t = len2 == 0.0f ? 0.0f : std::clamp(((point.first - ax) * ex + (point.second - ay) * ey) / len2, 0.0f, 1.0f);
    const float d = std::hypot(point.first - (ax + t * ex), point.second - (ay + t * ey));
    if (d <= 6.0f && (!hit || d < best)) {
      hit = r.id;
      best = d;
    }
  }
  return hit;
}

ExpandOutcome Graph::expand_from(std::int64_t node_id, const Graph& collected) {
  ExpandOutcome out;
  const GraphNode* centre_node = node(node_id);
  if (!centre_node) return out;
  // Copied out because add_node can reallocate the vector and leave centre_node dangling.
  const float cx = centre_node->x, cy = centre_node->y, cz = centre_node->z;
  for (const GraphNode& c : collected.nodes) {
    if (node(c.id)) continue;
    if (nodes.size() >= MAX_DRAWN_NODES) {
      // Set only when a node not drawn yet is turned away; known nodes do not count against the
      // limit.
      out.limited = true;
      continue;
    }
    const auto o = seed_offset(c.id, out.nodes, three_d, 55.0f);
    if (add_node(c, node_id, cx + o[0], cy + o[1], three_d ? cz + o[2] : 0.0f)) ++out.nodes;
  }
  // Also brings in relationships between nodes that were drawn before; those with an end turned
  // away are refused by add_relationship.
  for (const GraphRel& r : collected.rels) {
    if (add_relationship(r)) ++out.relationships;
  }
  // Looked up again, since the earlier pointer may no longer be valid.
  node(node_id)->expanded = true;
  auto_fit = true;
  alpha = std::max(alpha, 0.5f);
  return out;
}

// Takes back an expansion: gathers the nodes it brought, directly or through further expansions,
// spares those tied to the rest of the graph and removes the others. Returns how many went.
std::size_t Graph::collapse(std::int64_t node_id) {
  std::set<std::int64_t> brought;
  std::vector<std::int64_t> stack;
  const auto push_children = [&](std::int64_t parent) {
    for (const GraphNode& n : nodes) {
      if (n.expanded_from == parent) stack.push_back(n.id);
    }
  };
  push_children(node_id);
  while (!stack.empty()) {
    const std::int64_t id = stack.back();
    stack.pop_back();
    // Children are followed only on the first visit, so the walk ends even if the expansion marks
    // form a circle.
    if (brought.insert(id).second) push_children(id);
  }
  // A node with a relationship to anything outside the expansion stays, and
  // may tie others in on the next pass.
  for (;;) {
    std::set<std::int64_t> kept;
    for (const GraphRel& r : rels) {
      const auto tie = [&](std::int64_t member, std::int64_t other) {
        // If 1 brought 2 and 3, and 2 is tied to an outside node, the first pass keeps 2; a
        // relationship between 3 and 2 then keeps 3 in the second. Ties to node_id do not count,
        // or nothing would ever collapse.
        if (brought.contains(member) && other != node_id && !brought.contains(other)) kept.insert(member);
      };
      tie(r.start, r.end);
      tie(r.end, r.start);
    }
    // Every other pass removes at least one id from brought, so the loop comes to an end.
    if (kept.empty()) break;
    for (std::int64_t id : kept) brought.erase(id);
  }
  remove_nodes(brought);
  if (GraphNode* n = node(node_id)) n->expanded = false;
  auto_fit = true;
  alpha = std::max(alpha, 0.5f);
  return brought.size();
}

std::uint64_t expansion_graph_id(std::uint64_t tab_id, std::uint32_t serial) {
  // Serial in the upper half, tab in the lower: serial 3 and tab 5 give 0x300000005.
  // apply_expansion takes it apart again.
  return (static_cast<std::uint64_t>(serial) << 32) | (tab_id & 0xFFFFFFFFu);
}

// Advances the animation by one frame and returns true while the layout is still moving.
bool Graph::frame_step(float width, float height) {
  if (nodes.empty()) return false;
  if (alpha <= 0.02f) {
    // The full fit, zoom included, happens once when the layout comes to rest; clearing the flag
    // then leaves the view to the user.
    if (auto_fit) {
      auto_fit = false;
      fit_to(width, height);
    }
    return false;
  }
  layout_step(*this);
  if (auto_fit) recentre(width, height);
  return true;
}

// Chooses a place beside the drawn neighbour or, without one, around the mean of all nodes. It
// only sets coordinates; the caller adds the node.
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
  // The angle depends on the number of nodes, so each node has to be added before the next one is
  // placed.
  n.x = cx + 60.0f * std::cos(angle);
  n.y = cy + 60.0f * std::sin(angle);
  n.z = cz;
}

// Brings a found graph into the drawn one. Known elements take the new content, and nodes keep
// their position; the result lists only what was added.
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
      // Gives the other end of a relationship touching f; a loop, or a relationship elsewhere,
      // gives f.id itself and is passed over.
      const std::int64_t other = r.start == f.id ? r.end : r.end == f.id ? r.start : f.id;
      if (other != f.id) {
        if (const GraphNode* m = std::as_const(*this).node(other)) neighbour = m;
      }
      if (neighbour) break;
    }
    // Has to come before the push_back, which may invalidate the neighbour pointer.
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

// Derives a fixed colour from the label's hash: the hash picks one of 360 hues at constant
// saturation and brightness, so a label looks the same in every graph.
Rgba label_colour(std::string_view label) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : label) hash = (hash ^ c) * 16777619u;
  float h = static_cast<float>(hash % 360u) / 360.0f;
  h = h - std::floor(h) + 1.0f;
  h = (h - std::floor(h)) * 6.0f;
  // Each sixth of the colour circle has its own order of channels in the table below; hash % 360 =
  // 120 gives h about 2, where green is strongest.
  const int sector = static_cast<int>(std::floor(h)) % 6;
  const float f = h - std::floor(h);
  const float s = 0.58f, v = 0.6920712f;
  const float p = v * (1.0f - s), q = v * (1.0f - f * s), t = v * (1.0f - (1.0f - f) * s);
  const std::array<std::array<float, 3>, 6> rgb{{{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}}};
  // The sRGB curve from linear light to a byte. With the fixed s and v the strongest channel comes
  // out as 217 and the weakest as 147. The negated test also sends NaN to 0.
  const auto byte = [](float c) -> std::uint8_t {
    if (!(c > 0.0f)) return 0;
    if (c <= 0.0031308f) return static_cast<std::uint8_t>(std::lround(3294.6f * c));
    if (c <= 1.0f) return static_cast<std::uint8_t>(std::lround(269.025f * std::pow(c, 1.0f / 2.4f) - 14.025f));
    return 255;
  };
  const auto& c = rgb[static_cast<std::size_t>(sector)];
  return Rgba{byte(c[0]), byte(c[1]), byte(c[2]), 255};
}

Rgba label_fill(const GraphPrefs& prefs, std::string_view label) {
  if (auto it = prefs.colours.find(std::string(label)); it != prefs.colours.end()) {
    Rgba c = it->second;
    // A colour chosen in the preferences is always drawn opaque.
    c.a = 255;
    return c;
  }
  return label_colour(label);
}

// Only the first label decides which property is the caption; without a setting for it,
// caption_property gets no key.
std::string node_caption(const std::map<std::string, std::string>& captions, const GraphNode& n) {
  std::optional<std::string_view> key;
  if (!n.labels.empty()) {
    if (auto it = captions.find(n.labels.front()); it != captions.end()) key = it->second;
  }
  return caption_property(n, key);
}

// The property names found on nodes with this first label, sorted and without repeats; an empty
// label selects the nodes that have none.
std::vector<std::string> caption_keys(const Graph& g, std::string_view label) {
  std::set<std::string> keys;
  for (const GraphNode& n : g.nodes) {
    const std::string_view first = n.labels.empty() ? std::string_view() : std::string_view(n.labels.front());
    if (first != label) continue;
    for (const auto& [k, v] : n.properties) keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

// The result has no layout yet, and a value that does not convert to a node or relationship is
// left out.
Graph collect_graph(const ResultRows& rows) {
  const ResultElements found = collect_result_elements(rows);
  Graph g;
  g.nodes.reserve(found.nodes.size());
  for (const auto& [id, v] : found.nodes) {
    if (auto n = graph_node_from_value(*v)) g.nodes.push_back(std::move(*n));
  }
  g.rels.reserve(found.relationships.size());
  for (const auto& [id, v] : found.relationships) {
    if (auto r = graph_relationship_from_value(*v)) g.rels.push_back(std::move(*r));
  }
  return g;
}

std::string edit_log_text(const GraphEdit& e) {
  using K = GraphEdit::Kind;
  switch (e.kind) {
    case K::CreateNode: return "Created a node";
    case K::CreateRelationship: {
      std::string_view type = e.text;
      const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
      while (!type.empty() && blank(type.front())) type.remove_prefix(1);
      while (!type.empty() && blank(type.back())) type.remove_suffix(1);
      while (type.starts_with(':')) type.remove_prefix(1);
      // Blanks go first, then leading colons, so " :KNOWS " is logged as "Created [:KNOWS]" with a
      // single colon.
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
  // A failed edit leaves the graph alone. The message goes to the open form, which becomes usable
  // again, or else to the tab's status.
  if (!result) {
    if (graph_form) {
      graph_form->error = result.error();
      graph_form->busy = false;
    } else if (auto it = tabs.find(tab_id); it != tabs.end()) {
      it->second.status = result.error();
    }
    return false;
  }
  graph_form.reset();
  auto it = tabs.find(tab_id);
  // The edit itself succeeded even if its tab has been closed since, hence true.
  if (it == tabs.end()) return true;
  GraphEntry& entry = it->second;
  switch (edit.kind) {
    case K::CreateNode:
    case K::CreateRelationship: {
      const Graph made = collect_graph(*result);
      // Only a new node has a neighbour to be placed by; a relationship's answer may bring nodes
      // that go to the middle.
      entry.graph.place_new_node(made, edit.kind == K::CreateNode ? edit.near : std::nullopt);
      // The element the edit made is selected: the answer's first of its kind.
      entry.selected.reset();
      if (edit.kind == K::CreateNode && !made.nodes.empty()) {
        entry.selected = ElementRef{ElementKind::Node, made.nodes.front().id};
      } else if (edit.kind == K::CreateRelationship && !made.rels.empty()) {
        entry.selected = ElementRef{ElementKind::Relationship, made.rels.front().id};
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
      // The labels are expected as a list in the first cell of the first row; any other answer
      // leaves the drawn labels as they are.
      if (!result->empty() && !result->front().empty() && result->front().front().is(bolt::BoltValue::Kind::List)) {
        entry.graph.set_labels(edit.target.id, texts_of(result->front().front()));
      }
      break;
  }
  if (edit.kind == K::CreateNode || edit.kind == K::CreateRelationship || edit.kind == K::Delete) {
    // A deleted node takes its relationships along, and a created element may not have fitted
    // under the cap, so the selection is checked against the graph.
    if (entry.selected && !entry.graph.contains(*entry.selected)) entry.selected.reset();
    entry.layout = std::max(entry.layout, 0.5f);
    entry.graph.alpha = std::max(entry.graph.alpha, 0.5f);
  }
  entry.status = edit_log_text(edit);
  return true;
}

// Gives the tab a new graph and a new serial, which makes apply_expansion ignore answers meant for
// the earlier graph.
GraphEntry& GraphView::reset_graph(std::uint64_t tab_id, Graph graph) {
  GraphEntry& e = tabs[tab_id];
  e.graph = std::move(graph);
  e.selected.reset();
  e.status.clear();
  e.serial = ++last_serial;
  return e;
}

// Collapses an expanded node at once and returns false. Otherwise it only sets the status and
// returns true; the graph grows later, in apply_expansion.
bool GraphView::toggle_expand(std::uint64_t tab_id, std::int64_t node_id) {
  auto it = tabs.find(tab_id);
  if (it == tabs.end()) return false;
  GraphEntry& e = it->second;
  if (const GraphNode* n = e.graph.node(node_id); n && n->expanded) {
    const std::size_t removed = e.graph.collapse(node_id);
    if (e.selected && !e.graph.contains(*e.selected)) e.selected.reset();
    e.layout = std::max(e.layout, 0.5f);
    e.status = fmt::format("Collapsed \u00b7 \u2212{} nodes", removed);
    return false;
  }
  e.status = "Expanding\u2026";
  return true;
}

void GraphView::apply_expansion(std::uint64_t graph_id, std::int64_t node_id, const Fallible<ClientResult>& answer) {
  auto it = tabs.find(graph_id & 0xFFFFFFFFu);
  // Drops an answer whose tab is gone or has received another graph in the meantime.
  if (it == tabs.end() || it->second.serial != static_cast<std::uint32_t>(graph_id >> 32)) return;
  GraphEntry& e = it->second;
  if (!answer) {
    e.status = fmt::format("Expand failed: {}", answer.error());
    return;
  }
  const ExpandOutcome out = e.graph.expand_from(node_id, collect_graph(answer->rows));
  e.layout = std::max(e.layout, 0.5f);
  // Limited means that the drawing cap turned nodes away or that the answer itself was cut short.
  e.status = fmt::format("Expanded +{} nodes \u00b7 +{} rels{}", out.nodes, out.relationships,
                         out.limited || answer->truncated ? " \u00b7 limited" : "");
}

void GraphView::apply_property_save(std::uint64_t tab_id, ElementRef element, const Fallible<bolt::BoltValue::Map>& result) {
  // The editor may have moved on to another element while the save ran; then neither the error nor
  // the closing below may touch it.
  const bool editing = property_editor && property_editor->element == element;
  if (!result) {
    if (editing) {
      property_editor->error = result.error();
      property_editor->saving = false;
    }
    return;
  }
  if (auto it = tabs.find(tab_id); it != tabs.end()) {
    Graph& g = it->second.graph;
    if (element.kind == ElementKind::Node) {
      // The answer's map replaces the old properties entirely, so keys missing from it disappear
      // from the drawn element.
      if (GraphNode* n = g.node(element.id)) n->properties = *result;
    } else if (GraphRel* r = g.rel(element.id)) {
      r->properties = *result;
    }
    it->second.status = "Properties saved";
  }
  if (editing) property_editor.reset();
}

}  // namespace qdb::app
