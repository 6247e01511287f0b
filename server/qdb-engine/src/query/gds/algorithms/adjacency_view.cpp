#include "query/gds/algorithms/adjacency_view.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

enum class Orientation : std::uint8_t { Natural, Reverse, Undirected };

struct ViewOptions {
  const Value* types = nullptr;  // the "relationshipTypes" list, or none
  std::optional<std::string> weight;
  Orientation orientation = Orientation::Natural;
};

bool wants_natural_view(const ValueMap* config) {
  if (config == nullptr) return true;
  for (const std::string_view k : {"nodeLabels", "relationshipTypes", "relationshipWeightProperty", "orientation"}) {
    if (config->find(k) != nullptr) return false;
  }
  return true;
}

Result<ViewOptions> read_options(const ValueMap* config) {
  ViewOptions o;
  if (config == nullptr) return o;
  if (const Value* t = config->find("relationshipTypes")) {
    QDB_TRY(expect_list_arg(*t));
    o.types = t;
  }
  if (const Value* w = config->find("relationshipWeightProperty")) o.weight = std::string(QDB_TRY(expect_string_arg(*w)));
  const std::string orientation = QDB_TRY(config_string(config, "orientation", "NATURAL"));
  if (orientation == "REVERSE") {
    o.orientation = Orientation::Reverse;
  } else if (orientation == "UNDIRECTED") {
    o.orientation = Orientation::Undirected;
  } else if (orientation != "NATURAL") {
    return Unexpected(EngineError::query("invalid orientation"));
  }
  return o;
}

bool type_kept(const ViewOptions& o, const std::string& type) {
  if (o.types == nullptr) return true;
  for (const Value& item : o.types->as_list()) {
    if (item.is(Value::Kind::String) && (item.as_string() == "*" || item.as_string() == type)) return true;
  }
  return false;
}

Result<double> arc_weight(const ViewOptions& o, const ProjectedArc& arc) {
  if (!o.weight) return 1.0;
  const auto it = arc.properties.find(*o.weight);
  if (it == arc.properties.end()) return Unexpected(query_error("relationship property `{}` is not projected", *o.weight));
  const double w = QDB_TRY(expect_finite_number(it->second));
  if (w < 0) return Unexpected(EngineError::query("negative relationship weights are unsupported"));
  return w;
}

// Every record as it is stored, when the records come grouped by source (as
// a projection lists them): one pass writes the arcs in place. None when a
// source goes backwards; the caller then scatters.
Result<std::shared_ptr<const AdjacencyView>> build_grouped(const ProjectedGraph& graph, BufferReservation& reservation) {
  const std::uint64_t n = graph.node_count();
  reservation = QDB_TRY(reserve_gds_buffer(adjacency_bytes(n, graph.arcs.size())));
  std::vector<std::uint64_t> offsets(n + 1, 0);
  std::vector<Arc> arcs;
  arcs.reserve(graph.arcs.size());
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < graph.arcs.size(); ++i) {
    const ProjectedArc& a = graph.arcs[i];
    // Once per source node, and within a hub every 4096 records: a check
    // costs as much as writing an arc.
    if (a.source != previous || i % 4096 == 0) QDB_TRY(check_run_control(RunCheck::Node));
    if (a.source < previous) {
      reservation = BufferReservation();
      return std::shared_ptr<const AdjacencyView>();
    }
    previous = a.source;
    ++offsets[a.source + 1];
    arcs.push_back(Arc{a.target, 1.0});
  }
  for (std::uint64_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  QDB_TRY(check_run_control(RunCheck::Pass));
  for (std::uint64_t i = 0; i < n; ++i) {
    QDB_TRY(check_run_control(RunCheck::Node));
    sort_arcs(std::span(arcs.data() + offsets[i], offsets[i + 1] - offsets[i]));
  }
  return std::make_shared<const AdjacencyView>(std::move(offsets), std::move(arcs));
}

Result<std::shared_ptr<const AdjacencyView>> build(const ProjectedGraph& graph, const SelectedNodes& selected,
                                                   const ViewOptions& o, BufferReservation& reservation) {
  const std::uint64_t n = graph.node_count();
  const bool plain = selected.is_all() && o.types == nullptr && !o.weight;
  const bool doubled = o.orientation == Orientation::Undirected && !graph.undirected;
  if (plain && !doubled && o.orientation == Orientation::Natural) {
    if (auto view = QDB_TRY(build_grouped(graph, reservation))) return view;
  }
  // First pass: which records stay, their weights' faults, and the arcs per
  // node. Offsets are counted in place and turned into starts afterwards.
  std::vector<std::uint64_t> offsets(n + 1, 0);
  std::uint64_t total = 0;
  for (const ProjectedArc& arc : graph.arcs) {
    QDB_TRY(check_run_control(RunCheck::Node));
    if (!plain) {
      if (!selected.contains(arc.source) || !selected.contains(arc.target) || !type_kept(o, arc.type)) continue;
      QDB_TRY(arc_weight(o, arc));
    }
    const bool reverse = o.orientation == Orientation::Reverse;
    ++offsets[(reverse ? arc.target : arc.source) + 1];
    ++total;
    if (doubled) {
      ++offsets[(reverse ? arc.source : arc.target) + 1];
      ++total;
    }
  }
  reservation = QDB_TRY(reserve_gds_buffer(adjacency_bytes(n, total)));
  for (std::uint64_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<Arc> arcs(total);
  // offsets[i] serves as node i's fill cursor, ending at the start of i + 1;
  // shifting them back by one afterwards restores the starts, without a
  // second array of cursors.
  for (const ProjectedArc& arc : graph.arcs) {
    QDB_TRY(check_run_control(RunCheck::Node));
    double w = 1.0;
    if (!plain) {
      if (!selected.contains(arc.source) || !selected.contains(arc.target) || !type_kept(o, arc.type)) continue;
      w = *arc_weight(o, arc);
    }
    std::uint64_t s = arc.source;
    std::uint64_t t = arc.target;
    if (o.orientation == Orientation::Reverse) std::swap(s, t);
    arcs[offsets[s]++] = Arc{t, w};
    if (doubled) arcs[offsets[t]++] = Arc{s, w};
  }
  for (std::uint64_t i = n; i > 0; --i) offsets[i] = offsets[i - 1];
  offsets[0] = 0;
  QDB_TRY(check_run_control(RunCheck::Pass));
  for (std::uint64_t i = 0; i < n; ++i) {
    QDB_TRY(check_run_control(RunCheck::Node));
    sort_arcs(std::span(arcs.data() + offsets[i], offsets[i + 1] - offsets[i]));
  }
  return std::make_shared<const AdjacencyView>(std::move(offsets), std::move(arcs));
}

}  // namespace

void sort_arcs(std::span<Arc> arcs) {
  const auto before = [](const Arc& a, const Arc& b) {
    if (a.target != b.target) return a.target < b.target;
    return std::strong_order(a.weight, b.weight) < 0;
  };
  // Stored order is often sorted already (a projection lists arcs by source
  // and target); checking costs one read of the list.
  if (std::ranges::is_sorted(arcs, before)) return;
  std::ranges::stable_sort(arcs, before);
}

Result<RunAdjacency> build_adjacency_view(const ProjectedGraph& graph, const SelectedNodes& selected,
                                          const ValueMap* config) {
  try {
    RunAdjacency out;
    if (wants_natural_view(config)) {
      if (auto cached = graph.natural_adjacency->get()) {
        out.reservation = QDB_TRY(reserve_gds_buffer(cached->bytes()));
        out.view = std::move(cached);
        return out;
      }
      auto built = QDB_TRY(build(graph, SelectedNodes::all(graph.node_count()), ViewOptions{}, out.reservation));
      out.view = graph.natural_adjacency->offer(std::move(built));
      return out;
    }
    const ViewOptions o = QDB_TRY(read_options(config));
    out.view = QDB_TRY(build(graph, selected, o, out.reservation));
    return out;
  } catch (const std::bad_alloc&) {
    return Unexpected(EngineError::query("GDS computation ran out of memory"));
  }
}

}  // namespace qdb
