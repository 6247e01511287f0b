#include "query/exec/scan_columns.h"

#include <algorithm>
#include <atomic>

#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/expr_analysis.h"
#include "query/profile/query_profile.h"

namespace qdb::exec {
namespace {

std::atomic<bool> g_enabled{true};

}  // namespace

void set_scan_columns_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

std::optional<ScanColumns> plan_scan_columns(const TxView& view, const Pattern& matched, const PatternAnchors& anchors,
                                             const Expr* where, const Projection& projection,
                                             const Expr* projection_where, const Row& input,
                                             const RowProjector& projector) {
  const Pattern& p = anchors.reversed ? *anchors.reversed : matched;
  if (!g_enabled.load(std::memory_order_relaxed)) return std::nullopt;
  if (!anchors.scanned_label || view.has_read_context() || !p.start.var) return std::nullopt;
  ScanColumns scan;
  scan.var = *p.start.var;
  std::vector<std::string> names;
  for (const ReturnItem& item : projection.items) variable_property_keys(item.expr, scan.var, names);
  for (const OrderKey& key : projection.order_by) variable_property_keys(key.expr, scan.var, names);
  if (projection_where != nullptr) variable_property_keys(*projection_where, scan.var, names);
  if (where != nullptr) variable_property_keys(*where, scan.var, names);
  std::vector<std::string> known;
  for (const std::string& name : names) {
    if (auto id = view.prop_key_id(name)) {
      scan.keys.push_back(*id);
      known.push_back(name);
    }
  }
  if (scan.keys.empty()) return std::nullopt;
  scan.bare = p.steps.empty() && !p.path_var && !p.shortest && p.start.props.empty() && !p.start.where_ &&
              where == nullptr && p.start.labels.size() == 1 &&
              view.label_id(p.start.labels.front()) == anchors.scanned_label && !row_binds_name(input, scan.var);
  scan.direct = scan.bare && projector.takes_columns(scan.var);
  const std::vector<Expr>* order = projector.selection_keys();
  if (order == nullptr || !scan.bare) return scan;
  std::vector<std::optional<std::size_t>> at;
  for (const Expr& k : *order) {
    const auto* prop = std::get_if<Expr::Property>(&k.v);
    const auto* base = prop != nullptr ? std::get_if<Expr::Variable>(&prop->base->v) : nullptr;
    if (base == nullptr || base->name != scan.var) return scan;
    const auto pos = std::ranges::find(known, prop->key);
    at.push_back(pos == known.end() ? std::nullopt
                                    : std::optional<std::size_t>(static_cast<std::size_t>(pos - known.begin())));
  }
  // Only the survivors are projected, after the scan: the keys alone are
  // read for every anchor.
  std::vector<PropKeyId> keys;
  for (std::optional<std::size_t>& pos : at) {
    if (!pos) continue;
    const PropKeyId id = scan.keys[*pos];
    auto found = std::ranges::find(keys, id);
    if (found == keys.end()) found = keys.insert(keys.end(), id);
    pos = static_cast<std::size_t>(found - keys.begin());
  }
  if (keys.empty()) return scan;
  scan.keys = std::move(keys);
  scan.selection = std::move(at);
  scan.first_desc = projection.order_by.front().desc;
  return scan;
}

Result<std::uint64_t> scan_slice(const ScanColumns& scan, const TxView& view, RowProjector& projector,
                                 const Row& input, std::span<const NodeId> slice,
                                 FunctionRef<Result<bool>(const Row&)> feed,
                                 FunctionRef<Result<>(std::span<const NodeId>)> match) {
  static const Value kNull;
  Row work = input;
  std::optional<std::size_t> column;
  std::vector<Value> keys;
  const bool one_key = scan.selection && scan.selection->size() == 1;
  // Rows passed over by the bound below and not yet counted: counted
  // before the next row is taken, so each row keeps its position.
  std::uint64_t passed = 0;
  std::uint64_t passed_over = 0;  // the matches given no row, for the profile
  const auto pass_over = [&](std::uint64_t n) {
    projector.pass_over(n);
    passed_over += n;
  };
  std::span<const Value> bound = projector.selection_bound();
  // The pre-pass over kept values (below), its buffers reused batch by batch.
  std::vector<std::uint32_t> at_rest;
  std::vector<NodeId> rest;
  std::vector<std::uint64_t> gaps;
  for (std::size_t begin = 0, end = 0; begin < slice.size(); begin = end) {
    end = std::min(slice.size(), begin + kScanColumnBatch);
    const std::size_t most = std::min(slice.size(), begin + 4 * kScanColumnBatch);
    while (end < most && slice[end].value / kScanColumnIds == slice[end - 1].value / kScanColumnIds) ++end;
    std::span<const NodeId> batch = slice.subspan(begin, end - begin);
    // Each anchor is examined as the matcher would, which counts a block of
    // anchors at a time.
    if (scan.bare) profile_count_candidates(batch.size());
    // Once a top-k selection of one integer key is full, most anchors sort
    // after its bound: those whose kept value says so are counted here,
    // without columns for them, and only the rest are read and taken below,
    // each with the count of the anchors passed over before it. The bound
    // only tightens, so the rest are tested again against the bound then.
    gaps.clear();
    if (one_key && scan.bare && !bound.empty() && bound[0].is(Value::Kind::Int) && scan.selection->front()) {
      QDB_TRY(poll_query_control());
      const PropKeyId key = scan.keys[*scan.selection->front()];
      if (QDB_TRY(read_kept_node_ints_past(view, batch, key, bound[0].as_int(), scan.first_desc, at_rest))) {
        rest.clear();
        std::uint64_t next = 0;  // the position after the last of the rest
        for (const std::uint32_t at : at_rest) {
          rest.push_back(batch[at]);
          gaps.push_back(at - next);
          next = at + 1;
        }
        gaps.push_back(batch.size() - next);  // after the last of the rest
        batch = rest;
      }
    }
    if (!gaps.empty() && batch.empty()) {
      passed += gaps.back();
      continue;
    }
    const NodeColumns columns = QDB_TRY(NodeColumns::read(view, batch, scan.keys));
    const NodeColumnScope scope(columns);
    if (!scan.bare) {
      QDB_TRY(match(batch));
      continue;
    }
    if (scan.direct) {
      bool go = true;
      const auto row_path = [&](std::size_t i) -> Result<bool> {
        if (column) {
          work.set_cell(*column, RowValue::node(batch[i]));
        } else {
          work.bind_str(scan.var, RowValue::node(batch[i]));
          column = work.layout()->find(scan.var);
        }
        go = QDB_TRY(feed(work));
        return go;
      };
      passed_over += QDB_TRY(projector.push_columns(columns, batch.size(), scan.keys, row_path));
      if (!go) return passed_over;
      continue;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i % 64 == 0) QDB_TRY(poll_query_control());
      if (!gaps.empty()) passed += gaps[i];
      if (scan.selection) {
        // A key the columns do not cover leaves the row to the projection.
        bool covered = true;
        std::span<const Value> values;
        if (one_key) {
          const std::optional<std::size_t>& at = scan.selection->front();
          const std::optional<Value>* v = at ? columns.at(i, *at) : nullptr;
          covered = !at || v != nullptr;
          // The one key is compared where the column holds it; integers
          // with the bound without a call: a later row equal to it sorts
          // after it, and so is passed over too.
          values = std::span<const Value>(v != nullptr && *v ? &**v : &kNull, 1);
          if (covered && !bound.empty() && bound[0].is(Value::Kind::Int) && values[0].is(Value::Kind::Int) &&
              (scan.first_desc ? values[0].as_int() <= bound[0].as_int() : values[0].as_int() >= bound[0].as_int())) {
            ++passed;
            continue;
          }
        } else {
          keys.clear();
          for (const std::optional<std::size_t>& at : *scan.selection) {
            const std::optional<Value>* v = at ? columns.at(i, *at) : nullptr;
            if (at && v == nullptr) covered = false;
            keys.push_back(v != nullptr && *v ? **v : Value());
          }
          values = keys;
        }
        if (passed != 0) {
          pass_over(passed);
          passed = 0;
        }
        if (covered && projector.passes_over_keys(values)) {
          ++passed_over;
          continue;
        }
      }
      if (column) {
        work.set_cell(*column, RowValue::node(batch[i]));
      } else {
        work.bind_str(scan.var, RowValue::node(batch[i]));
        column = work.layout()->find(scan.var);
      }
      if (!QDB_TRY(feed(work))) return passed_over;
      bound = projector.selection_bound();
    }
    if (!gaps.empty()) passed += gaps.back();
  }
  pass_over(passed);
  return passed_over;
}

}  // namespace qdb::exec
