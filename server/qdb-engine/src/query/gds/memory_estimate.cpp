/*
 * Predicts a run's memory from node and arc counts, property sizes and a few options, without
 * running the algorithm. estimate_algorithm_memory adds a base, a term chosen by the algorithm's
 * name and the property bytes; check_memory_estimate compares the result with the configured
 * limit, while estimate_rows only reports it. Arithmetic failures are collected in flags and have
 * to be tested before a number is used. Long scans poll the statement's control through Counter.
 */
#include "query/gds/memory_estimate.h"

#include <algorithm>

#include <fmt/format.h>

#include "query/control/query_control.h"
#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/algorithms/fastrp_config.h"
#include "query/gds/control/run_control.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

constexpr std::uint64_t kControlStride = 1024;
// Totals must stay below this bit, which leaves room to double one in 128 bits without wrapping.
constexpr U128 kTopBit = U128{1} << 127;

EngineError overflow_error() { return EngineError::query("GDS memory estimate overflow"); }

// A 128-bit sum whose every step is checked.
class Sum {
 public:
  explicit Sum(U128 start = 0) : v_(start) {}
  Sum& add(U128 x) {
    // Failure is sticky: after one overflow nothing more is added, and value() reports it, so
    // calls can be chained untested.
    ok_ = ok_ && !__builtin_add_overflow(v_, x, &v_);
    return *this;
  }
  // Reports through the caller's flag, not through a Sum. After a failure the returned number is
  // meaningless, so `ok` must be tested before the result counts.
  static U128 mul(U128 a, U128 b, bool& ok) {
    U128 out = 0;
    ok = ok && !__builtin_mul_overflow(a, b, &out);
    return out;
  }
  Result<U128> value() const {
    if (!ok_ || (v_ & kTopBit) != 0) return Unexpected(overflow_error());
    return v_;
  }

 private:
  U128 v_;
  bool ok_ = true;
};

// Counts the values only, not the keys: {name: "Ada", age: 36} gives 67 + 64 = 131.
U128 property_map_bytes(const std::map<std::string, Value, std::less<>>& props) {
  U128 sum = 0;
  for (const auto& [k, v] : props) sum += estimate_value_bytes(v);
  return sum;
}

struct Counter {
  std::uint64_t steps = 0;
  // Polls on every 1024th call, so a scan of a large projection can still be stopped at little
  // cost per element.
  Result<> tick() {
    if (++steps % kControlStride == 0) return check_query_control();
    return {};
  }
};

}  // namespace

U128 estimate_value_bytes(const Value& value) {
  // Bounded by the bytes the value itself holds, so no 128-bit sum can wrap.
  U128 bytes = 64;
  // Any kind not named here costs the flat 64. The list [1, "ab"] costs 64 + 64 + 66 = 194, and
  // the map {a: 1} costs 64 + (1 + 64 + 64) = 193.
  if (value.is(Value::Kind::String)) {
    bytes += value.as_string().size();
  } else if (value.is(Value::Kind::List)) {
    for (const Value& v : value.as_list()) bytes += estimate_value_bytes(v);
  } else if (value.is(Value::Kind::Map)) {
    for (const MapEntry& e : value.as_map()) bytes += e.key.size() + 64 + estimate_value_bytes(e.value);
  }
  return bytes;
}

Result<MemoryEstimate> estimate_algorithm_memory(const ProjectedGraph& graph, std::string_view algorithm,
                                                 const ValueMap* config) {
  QDB_TRY(gds_common_config(algorithm, config));
  Counter counter;
  Sum pn;
  for (const auto& props : graph.node_properties) {
    QDB_TRY(counter.tick());
    pn.add(property_map_bytes(props));
  }
  Sum pa;
  for (const ProjectedArc& arc : graph.arcs) {
    QDB_TRY(counter.tick());
    pa.add(property_map_bytes(arc.properties));
  }
  const U128 PN = QDB_TRY(pn.value());
  const U128 PA = QDB_TRY(pa.value());
  const U128 n = graph.node_count();
  const U128 a = graph.arcs.size();
  bool ok = true;
  Sum b;
  // 10 nodes and 20 arcs give 5120 + 2560 = 7680.
  b.add(Sum::mul(512, n, ok)).add(Sum::mul(128, a, ok));
  if (!ok) return Unexpected(overflow_error());
  const U128 base = QDB_TRY(b.value());

  Sum term;
  if (algorithm == "gds.knn" || algorithm == "gds.nodesimilarity") {
    const std::int64_t top_k = QDB_TRY(config_integer(config, "topK", 10));
    if (top_k <= 0) return Unexpected(EngineError::query("topK must be positive"));
    // A node has at most n - 1 neighbours to keep: topK 10 on 5 nodes counts as 4. The zero case
    // is split off because n - 1 would wrap.
    const U128 k = n == 0 ? 0 : std::min<U128>(static_cast<U128>(top_k), n - 1);
    term.add(Sum::mul(Sum::mul(k, 512, ok), n, ok)).add(Sum::mul(3, PN, ok));
  } else if (algorithm == "gds.leiden") {
    term.add(Sum::mul(2048, n, ok)).add(Sum::mul(256, a, ok));
  } else if (algorithm == "gds.fastrp") {
    const FastRpConfig fastrp = QDB_TRY(fastrp_config(config));
    const U128 d = fastrp.embedding_dimension;
    // Allows 128 bytes per embedding cell, where the run itself reserves 24.
    term.add(Sum::mul(Sum::mul(d, 128, ok), n, ok)).add(Sum::mul(d + 1, PN, ok));
  } else if (algorithm == "gds.labelpropagation") {
    // Matched by substring, so any name containing it that no earlier branch took is estimated
    // here.
    term.add(Sum::mul(256, n, ok)).add(Sum::mul(64, a, ok));
  } else if (algorithm.find("shortestpath") != std::string_view::npos) {
    const std::int64_t k = QDB_TRY(config_integer(config, "k", 1));
    if (k <= 0) return Unexpected(EngineError::query("k must be positive"));
    Sum pv;
    for (const Value& m : graph.node_maps) {
      QDB_TRY(counter.tick());
      pv.add(estimate_value_bytes(m));
    }
    const U128 PV = QDB_TRY(pv.value());
    const U128 per_source = QDB_TRY(Sum(Sum::mul(512, n, ok)).add(PV).value());
    // Each of k * n results is taken to need 512 bytes per node plus all node maps: n = 10, k = 2
    // and PV = 1000 give 20 * 6120 = 122400.
    term.add(Sum::mul(Sum::mul(static_cast<U128>(k), n, ok), per_source, ok));
  } else if (algorithm == "gds.schedule") {
    // Quadratic in the nodes: 100 nodes make a row of 7296 bytes and 729600 for all rows, before
    // the arcs.
    const U128 row = QDB_TRY(Sum(Sum::mul(32, n, ok)).add(4096).value());
    term.add(Sum::mul(n, row, ok)).add(Sum::mul(256, a, ok));
  } else {
    // Other algorithms count the base a second time. With 10 nodes, 20 arcs and no properties the
    // lower bound is 4096 + 7680 + 7680 = 19456.
    term.add(base);
  }
  // One test covers the products of whichever branch ran; their sums are tested by value().
  if (!ok) return Unexpected(overflow_error());
  const U128 e = QDB_TRY(term.value());
  const U128 props = QDB_TRY(Sum(PN).add(PA).value());
  Sum total(4096);
  total.add(base).add(Sum::mul(2, props, ok)).add(e);
  if (!ok) return Unexpected(overflow_error());
  const U128 min = QDB_TRY(total.value());
  constexpr U128 kAddressable = U128{1} << 63;
  // Keeps both bounds below 2^63, which the casts to signed integers in estimate_rows rely on.
  if (min >= kAddressable || 2 * min >= kAddressable) {
    return Unexpected(EngineError::query("GDS memory estimate exceeds addressable size"));
  }
  return MemoryEstimate{static_cast<std::uint64_t>(min), static_cast<std::uint64_t>(2 * min)};
}

Result<> check_memory_estimate(const ProjectedGraph& graph, std::string_view algorithm, const ValueMap* config) {
  const MemoryEstimate estimate = QDB_TRY(estimate_algorithm_memory(graph, algorithm, config));
  const std::int64_t limit = QDB_TRY(config_integer(config, "memoryLimitBytes", 0));
  if (limit < 0) return Unexpected(EngineError::query("memoryLimitBytes must be non-negative"));
  // Compares the upper bound: a lower bound of 19456 is refused under a limit of 30000, because
  // 38912 exceeds it. A limit equal to the upper bound passes. The sign is tested first, as the
  // cast would turn a negative limit into a huge one.
  if (limit != 0 && estimate.bytes_max > static_cast<std::uint64_t>(limit)) {
    return Unexpected(
        query_error("GDS estimated workspace {} exceeds memoryLimitBytes {}", estimate.bytes_max, limit));
  }
  return check_run_control(RunCheck::Pass);
}

std::string required_memory_text(std::uint64_t bytes_min, std::uint64_t bytes_max) {
  return fmt::format("[{} ... {}] Bytes", bytes_min, bytes_max);
}

Result<ProcedureOutput> estimate_rows(const ProjectedGraph& graph, std::string_view algorithm, const ValueMap* config) {
  const MemoryEstimate estimate = QDB_TRY(estimate_algorithm_memory(graph, algorithm, config));
  // The selection affects the reported node count alone; the byte figures above do not use it.
  const SelectedNodes selected = QDB_TRY(node_label_filter(graph, config));
  ProcedureOutput out;
  out.columns = {"nodeCount", "relationshipCount", "bytesMin", "bytesMax", "requiredMemory", "heapPercentageMin",
                 "heapPercentageMax"};
  out.rows.push_back({Value::integer(static_cast<std::int64_t>(selected.size())),
                      Value::integer(static_cast<std::int64_t>(graph.arcs.size())),
                      Value::integer(static_cast<std::int64_t>(estimate.bytes_min)),
                      Value::integer(static_cast<std::int64_t>(estimate.bytes_max)),
                      Value::string(required_memory_text(estimate.bytes_min, estimate.bytes_max)), Value::null(),
                      Value::null()});
  return out;
}

}  // namespace qdb
