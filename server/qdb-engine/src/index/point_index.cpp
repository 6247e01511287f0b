/*
 * Files points in a grid, in memory or in paged trees, and answers distance, nearest and box
 * queries from it. A distance or box query turns its region into a GridPlan, visit_points hands
 * the points filed there to a callback, and the callback applies the exact test; a plan may cover
 * too many cells but must not miss one. Without a plan the whole index is read. Points are filed
 * both by cell and by node, because remove_from starts from a node id and needs the stored point
 * to find its cell. Both sides and the irregular map must change together.
 */
#include "index/point_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qdb {
namespace {

constexpr double kMetresPerDegree = 111320.0;
constexpr double kRadPerDeg = 0.017453292519943295;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Three 8-byte numbers: the node id starts at offset 16 and the point bytes at 24.
constexpr std::size_t kGridPrefix = 24;  // cell x, cell y, node

std::uint64_t flip(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }
std::int64_t unflip(std::uint64_t v) { return static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63)); }

// A double to a signed 64-bit integer with saturation; NaN gives 0.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, the first double too large for the type; converting such a value with a
  // cast is undefined. -2^63 itself fits, hence the strict comparison below.
  if (v >= 9223372036854775808.0) return kMax;
  if (v < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(v);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum overflows only when both terms have the same sign, so the sign of b tells which end was
  // passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // The directions are reversed here: taking away a positive b can only overflow downwards.
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kMin : kMax;
  return r;
}
// One more, the largest integer becoming the smallest (a reach that does not
// fit then reads as negative and sends the query to the full scan).
std::int64_t wrapping_inc(std::int64_t v) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) + 1); }

// The two codes are WGS 84 longitude and latitude, without and with a height.
bool is_geographic(const GeoPoint& p) { return p.srid == 4326 || p.srid == 4979; }

EngineError malformed() { return EngineError::corrupt("a point index key is malformed"); }

// Nearest first, equal distances by node id; a NaN distance after every number.
bool nearer(const PointHit& a, const PointHit& b) {
  // NaN compares false with everything, which would break the strict ordering std::sort relies on.
  // Splitting off NaN first keeps the order consistent; two NaN distances fall through to the node
  // id.
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.node.value < b.node.value;
}

// The cells a distance query visits: whole columns of cell x, each over the
// rows cy - h .. cy + h; or none, when the query must scan every point.
struct GridPlan {
  std::vector<std::int64_t> columns;
  std::int64_t y_low = 0;
  std::int64_t y_high = 0;
};

// Works out a reach of c columns and h rows around q's cell. For a Cartesian q at (2.5, 3.5) with
// r = 1.5 and cells of 1, the cell is (2, 3) and the reach is ceil(1.5) + 1 = 3, giving columns -1
// to 5 and rows 0 to 6, 49 cells.
std::optional<GridPlan> plan_grid(const GeoPoint& q, double r, double cell_size) {
  const GridCell qc = point_grid_cell(q, cell_size);
  const bool geographic = is_geographic(q);
  // The grid around a latitude beyond a pole is not the grid around the place.
  if (geographic && q.coords.size() >= 2 && !(std::fabs(q.coords[1]) <= 90.0)) return std::nullopt;
  std::int64_t c, h;
  bool all_longitudes = false;
  if (geographic) {
    // The longitude reach is widest at the band's poleward edge, not at q;
    // a band that reaches a pole takes in every longitude.
    double mx = kMetresPerDegree;
    if (q.coords.size() >= 2) {
      const double edge = std::fabs(q.coords[1]) + r / kMetresPerDegree;
      if (!(edge < 90.0)) all_longitudes = true;
      // At latitude 60 with r = 111320 the edge is 61, where a degree of longitude is about 53969
      // m, so the reach is 2.06 degrees, rounded up to 3 cells of 1, while the latitude reach is
      // 1. The lower bound 1e-9 keeps the divisor away from zero when the edge is clamped to 90.
      mx = kMetresPerDegree * std::max(std::fabs(std::cos(std::min(edge, 90.0) * kRadPerDeg)), 1e-9);
    }
    c = saturate(std::ceil(r / mx / cell_size));
    h = saturate(std::ceil(r / kMetresPerDegree / cell_size));
  } else {
    c = h = saturate(std::ceil(r / cell_size));
  }
  // One cell of margin beyond the rounded-up reach. An infinite radius saturates to the largest
  // integer, turns negative here and so ends in the full scan.
  c = wrapping_inc(c);
  h = wrapping_inc(h);
  if (c < 0 || h < 0) return std::nullopt;

  GridPlan plan;
  plan.y_low = sat_sub(qc.y, h);
  plan.y_high = sat_add(qc.y, h);
  // Both factors can come near 2^64, so the cell count is formed in 128 bits, where their product
  // still fits.
  const unsigned __int128 rows = static_cast<unsigned __int128>(h) * 2 + 1;
  if (geographic) {
    // Longitudes wrap: the columns of one turn are [-180, 180) / cell_size,
    // and a point at exactly 180 lies in the column past them.
    const std::int64_t low = saturate(std::floor(-180.0 / cell_size));
    const std::int64_t turn = saturate(std::round(360.0 / cell_size));
    const std::int64_t high = sat_add(low, turn);
    const unsigned __int128 width = static_cast<unsigned __int128>(c) * 2 + 1;
    // A reach as wide as a turn would wrap onto columns already listed, so the whole turn is taken
    // once instead. A turn that rounds to 0 also ends up here, which keeps the remainder below
    // from dividing by zero.
    if (all_longitudes || width >= static_cast<unsigned __int128>(turn)) {
      if (static_cast<unsigned __int128>(turn + 1) * rows > kMaxGridCells) return std::nullopt;
      for (std::int64_t x = low; x <= high; ++x) plan.columns.push_back(x);
      return plan;
    }
    if (width * rows > kMaxGridCells) return std::nullopt;
    for (std::int64_t i = -c; i <= c; ++i) {
      // width < turn here, so c is small and qc.x is the only large term.
      const std::int64_t x = sat_add(qc.x, i);
      // Brings a column back into the turn. With cells of 1, column 182 has offset 362 % 360 = 2
      // and becomes -178; column -182 has offset -2, raised to 358, and becomes 178.
      std::int64_t off = sat_sub(x, low) % turn;
      if (off < 0) off += turn;
      const std::int64_t col = low + off;
      plan.columns.push_back(col);
      // Longitudes -180 and 180 are the same meridian but are filed in different columns, so a
      // query that reaches the first must visit the last as well.
      if (col == low) plan.columns.push_back(high);
    }
    // A column listed twice would hand its nodes to the callback twice. Sums saturated near the
    // integer limits can repeat a column.
    std::sort(plan.columns.begin(), plan.columns.end());
    plan.columns.erase(std::unique(plan.columns.begin(), plan.columns.end()), plan.columns.end());
    return plan;
  }
  const unsigned __int128 width = static_cast<unsigned __int128>(c) * 2 + 1;
  if (width * rows > kMaxGridCells) return std::nullopt;
  const std::int64_t x_low = sat_sub(qc.x, c), x_high = sat_add(qc.x, c);
  for (std::int64_t x = x_low;; ++x) {
    plan.columns.push_back(x);
    if (x == x_high) break;  // never step past the largest integer
  }
  return plan;
}

}  // namespace

// The bounds are strict, so longitude 180 and latitude 90 count as regular and must be found
// through the grid. A third coordinate plays no part.
bool is_irregular_geo(const GeoPoint& p) {
  if (!is_geographic(p) || p.coords.size() < 2) return false;
  const double lon = p.coords[0], lat = p.coords[1];
  if (!std::isfinite(lon) || !std::isfinite(lat)) return false;  // never within any distance
  return std::fabs(lon) > 180.0 || std::fabs(lat) > 90.0;
}

GridCell point_grid_cell(const GeoPoint& p, double cell_size) {
  const double x = p.coords.empty() ? 0.0 : p.coords[0];
  const double y = p.coords.size() < 2 ? 0.0 : p.coords[1];
  // Floor rather than truncation: -0.5 goes to cell -1, not 0, so the cells beside zero are no
  // wider than the others.
  return {saturate(std::floor(x / cell_size)), saturate(std::floor(y / cell_size))};
}

std::string point_grid_tree_name(std::string_view index) { return fmt::format("pt:{}", index); }
std::string point_node_tree_name(std::string_view index) { return fmt::format("ptnode:{}", index); }

EngineError no_point_index(std::string_view name) {
  return EngineError::query(fmt::format("no point index named `{}`", name));
}

// Two coordinates give 4 + 1 + 16 = 21 bytes. Coordinates are stored as bit patterns, so decoding
// returns exactly the same doubles, including -0.0 and NaN, and the same point always gives the
// same key.
Result<std::string> point_bytes(const GeoPoint& p) {
  if (p.coords.size() > 255) {
    return Unexpected(EngineError::query(fmt::format("a point of {} coordinates cannot be indexed", p.coords.size())));
  }
  std::string out;
  const auto srid = static_cast<std::uint32_t>(p.srid);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((srid >> shift) & 0xFF);
  out += static_cast<char>(p.coords.size());
  for (double c : p.coords) put_u64(out, std::bit_cast<std::uint64_t>(c));
  return out;
}

Result<GeoPoint> decode_point_bytes(std::string_view bytes) {
  if (bytes.size() <= 4) return Unexpected(malformed());
  // Read as unsigned, since a count above 127 would come out negative from a signed char.
  const auto n = static_cast<unsigned char>(bytes[4]);
  if (bytes.size() != 5 + std::size_t{8} * n) return Unexpected(malformed());
  GeoPoint p;
  std::uint32_t srid = 0;
  for (std::size_t i = 0; i < 4; ++i) srid = srid << 8 | static_cast<unsigned char>(bytes[i]);
  p.srid = static_cast<std::int32_t>(srid);
  p.coords.reserve(n);
  for (std::size_t i = 0; i < n; ++i) p.coords.push_back(std::bit_cast<double>(get_u64(bytes, 5 + 8 * i)));
  return p;
}

// The node id keeps points that share a cell apart. remove_from has to rebuild this key byte for
// byte, so the layout must not change for existing trees.
std::string point_grid_key(GridCell cell, std::uint64_t node, std::string_view point) {
  std::string out;
  put_u64(out, flip(cell.x));
  put_u64(out, flip(cell.y));
  put_u64(out, node);
  out += point;
  return out;
}

std::string point_node_key(std::uint64_t node, std::string_view point) {
  std::string out;
  put_u64(out, node);
  out += point;
  return out;
}

Result<bool> PointIndexSet::create_point_index(std::string_view name, LabelId label, PropKeyId key) {
  // For a name already present, the caller is told to fill a memory index but not a paged one; the
  // entry itself is left as it is.
  if (has(name)) return !is_paged();
  if (!is_paged()) {
    PointMemoryIndex mem;
    mem.label = label;
    mem.key = key;
    add_entry(std::string(name), Entry(std::in_place_index<0>, std::move(mem)));
    return true;
  }
  auto grid = QDB_TRY(open_index_tree(point_grid_tree_name(name)));
  auto nodes = QDB_TRY(open_index_tree(point_node_tree_name(name)));
  const bool fill = !grid.existed;
  // The cell size is not stored in the records. A reopened tree must be read with the size it was
  // filed with, or queries and removals would compute the wrong cells.
  PointPagedIndex paged{std::move(grid.tree), std::move(nodes.tree), label, key, 1.0, {}};
  // The irregular points have no tree of their own and must be gathered again before the entry is
  // added; a failure here leaves the set without the entry.
  if (grid.existed) {
    if (auto found = collect_irregular(paged); !found) return Unexpected(note(std::move(found.error())));
  }
  add_entry(std::string(name), Entry(std::in_place_index<1>, std::move(paged)));
  return fill;
}

// With cells of 1 this reads the columns up to -181, those from 181 on, and in each column from
// -180 to 180 the rows up to -91 and from 90 on. The regular rows in between are skipped by
// seeking.
Result<> PointIndexSet::collect_irregular(PointPagedIndex& paged) const {
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  // Irregular points lie in the columns below and above a turn, and within
  // it in the rows beyond the poles; row 90 also holds latitude 90 itself.
  const std::int64_t low = saturate(std::floor(-180.0 / paged.cell_size));
  const std::int64_t high = saturate(std::floor(180.0 / paged.cell_size));
  const std::int64_t pole = saturate(std::floor(90.0 / paged.cell_size));
  Result<> failure;
  // The range callback can only answer whether to go on, so a decoding error is left in failure
  // and the read stopped; each scan is followed by a check of it.
  auto take = [&](std::string_view s) {
    auto p = decode_point_bytes(s.substr(kGridPrefix));
    if (!p) {
      failure = Unexpected(std::move(p.error()));
      return false;
    }
    // The test is still needed: Cartesian points share these cells, and row 90 may hold regular
    // points at the pole.
    if (is_irregular_geo(*p)) paged.irregular.emplace(get_u64(s, 16), std::move(*p));
    return true;
  };
  // Reads from (x, y) on while the column is x and the row at most y_high.
  auto scan = [&](std::optional<std::pair<std::int64_t, std::int64_t>> from, std::int64_t x_high,
                  std::int64_t y_high) -> Result<> {
    std::string start;
    if (from) {
      put_u64(start, flip(from->first));
      put_u64(start, flip(from->second));
    }
    return paged.grid_tree.range(*v, from ? std::optional<KeyBytes>(key_bytes(start)) : std::nullopt, [&](KeyBytes k) {
      const std::string_view s = key_text(k);
      if (s.size() < kGridPrefix + 1) return false;
      const std::int64_t x = unflip(get_u64(s, 0));
      // The row limit applies to the starting column alone; later columns are limited by x_high.
      if (x > x_high || (from && x == from->first && unflip(get_u64(s, 8)) > y_high)) return false;
      return take(s);
    });
  };
  QDB_TRY(scan(std::nullopt, sat_sub(low, 1), kMax));
  if (!failure) return failure;
  QDB_TRY(scan(std::pair{sat_add(high, 1), kMin}, kMax, kMax));
  if (!failure) return failure;
  for (std::int64_t x = low; x <= high; ++x) {
    QDB_TRY(scan(std::pair{x, kMin}, x, -pole - 1));
    if (!failure) return failure;
    QDB_TRY(scan(std::pair{x, pole}, x, kMax));
    if (!failure) return failure;
  }
  return {};
}

std::vector<PointIndexDef> PointIndexSet::point_index_defs() const {
  std::vector<PointIndexDef> out;
  for_each_entry([&](const std::string& name, const Entry& e) {
    std::visit([&](const auto& x) { out.push_back({name, x.label, x.key}); }, e);
  });
  return out;
}

Result<> PointIndexSet::remove_from(Entry& entry, std::uint64_t node) {
  if (auto* mem = std::get_if<PointMemoryIndex>(&entry)) {
    auto it = mem->nodes.find(node);
    if (it == mem->nodes.end()) return {};
    // Computed before the erase, which invalidates the iterator that holds the point.
    const GridCell cell = point_grid_cell(it->second, mem->cell_size);
    mem->nodes.erase(it);
    mem->irregular.erase(node);
    if (auto c = mem->cells.find(cell); c != mem->cells.end()) {
      c->second.erase(node);
      // Dropping emptied cells keeps the hash map from growing as points move about.
      if (c->second.empty()) mem->cells.erase(c);
    }
    return {};
  }
  auto& paged = std::get<PointPagedIndex>(entry);
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  // The node key ends in the point bytes, which the caller does not know, so the record is looked
  // up by node id. Finding none means there is nothing to remove and is not an error.
  auto record = node_record(paged.node_tree, *v, node);
  if (!record) return Unexpected(note(std::move(record.error())));
  if (!*record) return {};
  const std::string& found = **record;
  const std::string_view stored = std::string_view(found).substr(8);
  auto p = decode_point_bytes(stored);
  if (!p) return Unexpected(note(std::move(p.error())));
  // The cell comes from the stored point, not from any new one, since that is where the grid
  // record was filed.
  paged.grid_tree.remove(key_bytes(point_grid_key(point_grid_cell(*p, paged.cell_size), node, stored)));
  paged.node_tree.remove(key_bytes(found));
  paged.irregular.erase(node);
  return {};
}

Result<> PointIndexSet::point_index_remove(LabelId label, PropKeyId key, NodeId node) {
  Result<> out;
  for_each_entry([&](const std::string&, Entry& e) {
    // The callback cannot end the iteration, so after a failure the remaining entries are passed
    // over. Entries already changed stay changed, and the first error is returned.
    if (!out) return;
    const bool match = std::visit([&](const auto& x) { return x.label == label && x.key == key; }, e);
    if (match) out = remove_from(e, node.value);
  });
  return out;
}

Result<> PointIndexSet::point_index_remove(NodeId node) {
  Result<> out;
  for_each_entry([&](const std::string&, Entry& e) {
    if (out) out = remove_from(e, node.value);
  });
  return out;
}

Result<> PointIndexSet::point_index_insert(LabelId label, PropKeyId key, NodeId node, const GeoPoint& point) {
  // Encoded before any entry is touched, so a point with too many coordinates is refused with the
  // indexes unchanged, those in memory included.
  const std::string bytes = QDB_TRY(point_bytes(point));
  Result<> out;
  for_each_entry([&](const std::string&, Entry& e) {
    if (!out) return;
    const bool match = std::visit([&](const auto& x) { return x.label == label && x.key == key; }, e);
    if (!match) return;
    // The old point must go first: a moved point has different keys, so inserting would leave the
    // old records beside the new ones, and emplace would keep an old irregular point.
    out = remove_from(e, node.value);
    if (!out) return;
    if (auto* mem = std::get_if<PointMemoryIndex>(&e)) {
      mem->cells[point_grid_cell(point, mem->cell_size)].emplace(node.value, point);
      mem->nodes[node.value] = point;
      if (is_irregular_geo(point)) mem->irregular.emplace(node.value, point);
      return;
    }
    auto& paged = std::get<PointPagedIndex>(e);
    const GridCell cell = point_grid_cell(point, paged.cell_size);
    out = paged.grid_tree.insert(key_bytes(point_grid_key(cell, node.value, bytes)));
    if (out) out = paged.node_tree.insert(key_bytes(point_node_key(node.value, bytes)));
    if (out && is_irregular_geo(point)) paged.irregular.emplace(node.value, point);
  });
  return out;
}

namespace {

// Calls keep(node, point) for every point in the plan's cells, or for every
// point of the index without a plan.
template <class F>
Result<> visit_points(const PointIndexSet::Entry& e, const PageView* v, const GridPlan* plan, F&& keep) {
  if (const auto* mem = std::get_if<PointMemoryIndex>(&e)) {
    if (!plan) {
      for (const auto& [node, p] : mem->nodes) keep(node, p);
      return {};
    }
    // Looks up every planned cell, occupied or not, so the work grows with the plan's area;
    // kMaxGridCells bounds it.
    for (std::int64_t x : plan->columns) {
      for (std::int64_t y = plan->y_low;; ++y) {
        if (auto c = mem->cells.find(GridCell{x, y}); c != mem->cells.end()) {
          for (const auto& [node, p] : c->second) keep(node, p);
        }
        if (y == plan->y_high) break;  // never step past the largest integer
      }
    }
    return {};
  }
  const auto& paged = std::get<PointPagedIndex>(e);
  if (v == nullptr) return Unexpected(EngineError::internal("a paged index has a reader"));
  Result<> failure;
  if (!plan) {
    QDB_TRY(paged.node_tree.range(*v, std::nullopt, [&](KeyBytes k) {
      // The comma expression records the error and then answers false, which ends the read.
      if (k.size() < 8) return (failure = Unexpected(malformed()), false);
      auto p = decode_point_bytes(key_text(k).substr(8));
      if (!p) return (failure = Unexpected(std::move(p.error())), false);
      keep(get_u64(key_text(k), 0), *p);
      return true;
    }));
    return failure;
  }
  // One seek per column: its rows are contiguous, and a 16-byte prefix sorts before all records of
  // its cell, so reading starts at y_low and stops at the first record of another column or above
  // y_high.
  for (std::int64_t x : plan->columns) {
    std::string from;
    put_u64(from, flip(x));
    put_u64(from, flip(plan->y_low));
    QDB_TRY(paged.grid_tree.range(*v, key_bytes(from), [&](KeyBytes k) {
      const std::string_view s = key_text(k);
      if (s.size() < kGridPrefix + 1) return false;
      if (unflip(get_u64(s, 0)) != x || unflip(get_u64(s, 8)) > plan->y_high) return false;
      auto p = decode_point_bytes(s.substr(kGridPrefix));
      if (!p) return (failure = Unexpected(std::move(p.error())), false);
      keep(get_u64(s, 16), *p);
      return true;
    }));
    // Checked after each column, or the next read would carry on past a malformed record and the
    // answer would be incomplete without an error.
    if (!failure) return failure;
  }
  return {};
}

// The cells of a box: every column of each x span, over the rows of the y span.
std::optional<GridPlan> plan_box(std::span<const std::pair<double, double>> x_spans, double y_low, double y_high,
                                 double cell_size) {
  // Expects each span and the row bounds in ascending order, which point_index_within_box checks.
  // A box from (0.5, 0.5) to (2.5, 1.5) with cells of 1 covers columns 0 to 2 and rows 0 to 1, 6
  // cells.
  GridPlan plan;
  plan.y_low = saturate(std::floor(y_low / cell_size));
  plan.y_high = saturate(std::floor(y_high / cell_size));
  const unsigned __int128 rows = static_cast<unsigned __int128>(
                                     static_cast<__int128>(plan.y_high) - static_cast<__int128>(plan.y_low)) + 1;
  unsigned __int128 cells = 0;
  for (const auto& [a, b] : x_spans) {
    const std::int64_t lo = saturate(std::floor(a / cell_size)), hi = saturate(std::floor(b / cell_size));
    cells += (static_cast<unsigned __int128>(static_cast<__int128>(hi) - static_cast<__int128>(lo)) + 1) * rows;
    if (cells > kMaxGridCells) return std::nullopt;
    for (std::int64_t x = lo;; ++x) {
      plan.columns.push_back(x);
      if (x == hi) break;
    }
  }
  // The two spans of a box across the antimeridian can share a column: from 10.7 east round to
  // 10.2, both include column 10. Visited twice, it would list its nodes twice.
  std::sort(plan.columns.begin(), plan.columns.end());
  plan.columns.erase(std::unique(plan.columns.begin(), plan.columns.end()), plan.columns.end());
  return plan;
}

}  // namespace

Result<std::optional<std::vector<PointHit>>> PointIndexSet::point_index_within_distance(std::string_view name,
                                                                                        const GeoPoint& q,
                                                                                        double r) const {
  const Entry* e = find(name);
  // An absent index gives no value, which callers can tell from an index that found nothing and
  // gives an empty list.
  if (e == nullptr) return std::nullopt;
  std::vector<PointHit> hits;
  // A negative or NaN distance keeps nothing.
  if (!(r >= 0)) return std::optional<std::vector<PointHit>>(std::move(hits));
  auto keep = [&](std::uint64_t node, const GeoPoint& p) {
    const auto d = point_distance(q, p);
    // A pair without a distance is dropped, and so is a NaN distance, since it fails the
    // comparison.
    if (d && *d <= r) hits.push_back({NodeId(node), *d});
  };
  const double cell_size = std::visit([](const auto& x) { return x.cell_size; }, *e);
  const std::optional<GridPlan> plan = plan_grid(q, r, cell_size);
  // The grid finds irregular points only by chance: they are tested apart.
  const auto& irregular =
      std::visit([](const auto& x) -> const std::map<std::uint64_t, GeoPoint>& { return x.irregular; }, *e);
  // Without a plan the scan meets the irregular points anyway, so they are tested apart only
  // beside a grid visit.
  const bool apart = plan && is_geographic(q) && !irregular.empty();
  if (apart) {
    for (const auto& [node, p] : irregular) keep(node, p);
  }
  auto visited = visit_points(*e, view(), plan ? &*plan : nullptr, [&](std::uint64_t node, const GeoPoint& p) {
    // Already tested above; a second test would put the node in the answer twice.
    if (!apart || !irregular.contains(node)) keep(node, p);
  });
  if (!visited) return Unexpected(note(std::move(visited.error())));
  std::sort(hits.begin(), hits.end(), nearer);
  return std::optional<std::vector<PointHit>>(std::move(hits));
}

Result<std::optional<std::vector<PointHit>>> PointIndexSet::point_index_nearest(std::string_view name,
                                                                                const GeoPoint& q,
                                                                                std::uint64_t k) const {
  const Entry* e = find(name);
  if (e == nullptr) return std::nullopt;
  std::vector<PointHit> hits;
  auto visited = visit_points(*e, view(), nullptr, [&](std::uint64_t node, const GeoPoint& p) {
    // No radius filters here, so NaN distances are kept and sort last; they appear only when k
    // reaches past the numbered ones.
    if (const auto d = point_distance(q, p)) hits.push_back({NodeId(node), *d});
  });
  if (!visited) return Unexpected(note(std::move(visited.error())));
  // Only the first k hits need to be in order, which costs less than sorting them all; k = 0
  // leaves an empty list.
  if (k < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), nearer);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), nearer);
  }
  return std::optional<std::vector<PointHit>>(std::move(hits));
}

Result<std::optional<std::vector<NodeId>>> PointIndexSet::point_index_within_box(std::string_view name,
                                                                                 const GeoPoint& lower_left,
                                                                                 const GeoPoint& upper_right) const {
  const Entry* e = find(name);
  if (e == nullptr) return std::nullopt;
  std::vector<NodeId> out;
  const bool geographic = is_geographic(lower_left);
  // Corners of different kinds, or with fewer than two coordinates, give an empty list rather than
  // an error.
  if (geographic != is_geographic(upper_right) || lower_left.coords.size() < 2 || upper_right.coords.size() < 2) {
    return std::optional<std::vector<NodeId>>(std::move(out));
  }
  const double x0 = lower_left.coords[0], y0 = lower_left.coords[1];
  const double x1 = upper_right.coords[0], y1 = upper_right.coords[1];
  std::vector<std::pair<double, double>> spans;
  if (x0 <= x1) {
    spans.emplace_back(x0, x1);
  } else if (geographic) {
    // West edge east of the east edge: the box crosses the antimeridian.
    if (x0 <= 180.0) spans.emplace_back(x0, 180.0);
    if (x1 >= -180.0) spans.emplace_back(-180.0, x1);
  }
  // Written as a negation so that a NaN latitude also gives the empty answer. A Cartesian box with
  // its corners reversed in x has no spans and ends here too.
  if (spans.empty() || !(y0 <= y1)) return std::optional<std::vector<NodeId>>(std::move(out));
  const double cell_size = std::visit([](const auto& x) { return x.cell_size; }, *e);
  const std::optional<GridPlan> plan = plan_box(spans, y0, y1, cell_size);
  // Irregular points need no separate test here: the columns come from the corners without
  // wrapping, so a box from 175 to 185 visits column 181 directly.
  auto visited = visit_points(*e, view(), plan ? &*plan : nullptr, [&](std::uint64_t node, const GeoPoint& p) {
    if (is_geographic(p) != geographic || p.coords.size() < 2) return;
    const double x = p.coords[0], y = p.coords[1];
    if (!(y >= y0 && y <= y1)) return;
    for (const auto& [a, b] : spans) {
      if (x >= a && x <= b) {
        out.push_back(NodeId(node));
        return;
      }
    }
  });
  if (!visited) return Unexpected(note(std::move(visited.error())));
  // Grid visits go cell by cell, so the ids arrive out of order.
  std::sort(out.begin(), out.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
  return std::optional<std::vector<NodeId>>(std::move(out));
}

}  // namespace qdb
