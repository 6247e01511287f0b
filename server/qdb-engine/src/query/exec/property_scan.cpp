#include "query/exec/property_scan.h"

#include "index/label_index.h"
#include "query/control/query_control.h"
#include "query/parallel/parallel_map.h"

namespace qdb::exec {
namespace {

// Nodes a worker tests between polls of the query control.
constexpr std::uint64_t kSliceNodes = 2048;
// A label carried by more than one node id in this many is scanned by its
// nodes' values: reading a value costs a few times less than stepping
// through the label's bitmap.
constexpr std::uint64_t kDenseLabel = 4;

// The wanted values of one worker's nodes, a reader per key.
class Test {
 public:
  Test(const TxView& view, std::span<const WantedProperty> wanted) : wanted_(wanted) {
    for (const WantedProperty& w : wanted) readers_.push_back(view.resident_node_properties(w.key));
  }
  bool holds(NodeId n) {
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      const Value* have = readers_[i].get(n.value);
      if (have == nullptr || !same(*have, wanted_[i].value)) return false;
    }
    return true;
  }
  // f(id) for each node in [from, to) that holds every wanted value, by
  // ascending id; the first key's values are read as a run.
  template <class F>
  Result<> each_holding(std::uint64_t from, std::uint64_t to, F&& f) {
    Result<> out;
    const Value& first = wanted_.front().value;
    readers_.front().for_each_in(from, to, [&](std::uint64_t id, const Value& have) {
      if (!out || !same(have, first)) return;
      for (std::size_t i = 1; i < wanted_.size(); ++i) {
        const Value* more = readers_[i].get(id);
        if (more == nullptr || !same(*more, wanted_[i].value)) return;
      }
      out = f(NodeId(id));
    });
    return out;
  }

  // Integers, the common inline value, compare without a call.
  static bool same(const Value& have, const Value& want) {
    return have.is(Value::Kind::Int) && want.is(Value::Kind::Int) ? have.as_int() == want.as_int()
                                                                  : Value::identical(have, want);
  }

 private:
  std::span<const WantedProperty> wanted_;
  std::vector<PropTable<Value>::KeyReader> readers_;
};

std::vector<NodeId> joined(std::vector<std::vector<NodeId>> parts) {
  std::vector<NodeId> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

Result<std::optional<std::vector<NodeId>>> label_nodes_with(const TxView& view, LabelId label,
                                                            std::span<const WantedProperty> wanted) {
  const LabelIndex* labels = view.store_view().sources().labels;
  if (labels == nullptr || !QDB_TRY(view.reads_resident_properties())) return std::nullopt;
  const std::uint64_t members = labels->count(label);
  const std::uint64_t bound = view.store_view().sources().graph->slot_count();
  if (members * kDenseLabel < bound) {
    std::vector<NodeId> ids;
    if (const std::unique_ptr<NodeIdIter> it = labels->scan(label)) it->drain(ids);
    return nodes_with(view, ids, wanted);
  }
  // A label most node ids carry: every id's values read in id order (the
  // scan's order), the label tested for the few that hold them.
  std::vector<std::uint64_t> slices;
  for (std::uint64_t first = 0; first < bound; first += kSliceNodes) slices.push_back(first);
  const std::size_t threads = std::max<std::size_t>(1, parallel_chunks_for(bound));
  auto parts = QDB_TRY(balanced_parallel_map(
      std::span<const std::uint64_t>(slices), threads,
      [&](std::span<const std::uint64_t> chunk) -> Result<std::vector<NodeId>> {
        const TxView local = view;  // one view per worker: views cache token names
        Test test(local, wanted);
        std::vector<NodeId> kept;
        for (std::uint64_t first : chunk) {
          QDB_TRY(poll_query_control());
          // A node's values go with it, so one that holds them is shown.
          QDB_TRY(test.each_holding(first, std::min(bound, first + kSliceNodes), [&](NodeId n) -> Result<> {
            if (QDB_TRY(local.node_has_label(label, n))) kept.push_back(n);
            return {};
          }));
        }
        return kept;
      }));
  return std::optional<std::vector<NodeId>>(joined(std::move(parts)));
}

Result<std::optional<std::vector<NodeId>>> nodes_with(const TxView& view, std::span<const NodeId> ids,
                                                      std::span<const WantedProperty> wanted) {
  if (!QDB_TRY(view.reads_resident_properties())) return std::nullopt;
  const std::size_t threads = std::max<std::size_t>(1, parallel_chunks_for(ids.size()));
  auto parts = QDB_TRY(
      balanced_parallel_map(ids, threads, [&](std::span<const NodeId> chunk) -> Result<std::vector<NodeId>> {
        Test test(view, wanted);
        std::vector<NodeId> kept;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          if (i % kSliceNodes == 0) QDB_TRY(poll_query_control());
          if (test.holds(chunk[i])) kept.push_back(chunk[i]);
        }
        return kept;
      }));
  return std::optional<std::vector<NodeId>>(joined(std::move(parts)));
}

}  // namespace qdb::exec
