#include "query/exec/streamed_run.h"

#include <algorithm>
#include <span>

#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/anchors.h"
#include "query/exec/evaluate.h"
#include "query/exec/match.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/row_batch.h"
#include "query/exec/scan_columns.h"
#include "query/exec/table_values.h"
#include "query/parallel/parallel_map.h"

namespace qdb::exec {
namespace {

bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }

bool is_stage(const Clause& c) {
  if (c.is<Clause::Match>() || c.is<Clause::Unwind>()) return true;
  const auto* w = std::get_if<Clause::With>(&c.v);
  return w != nullptr && PassingProjection::applies(w->projection);
}

const Expr* end_where(const Clause& c) {
  const auto* w = std::get_if<Clause::With>(&c.v);
  return w != nullptr && w->where_ ? &**w->where_ : nullptr;
}

const Expr* match_where(const Clause::Match& m) { return m.where_ ? &**m.where_ : nullptr; }

// What a MATCH that hands its rows straight to the run's projection lets
// the matching leave out: repeated matches, when the projection ignores
// repeated rows; the pattern variables its grouping keys read must keep
// their order. The key variables are kept in `ordered`.
MatchOptions last_stage_options(std::span<const Clause> stages, const Clause& end, std::vector<std::string>& ordered) {
  MatchOptions o;
  if (stages.empty()) return o;
  const auto* m = std::get_if<Clause::Match>(&stages.back().v);
  if (m == nullptr || m->optional || m->patterns.size() != 1) return o;
  const Projection& p = end_projection(end);
  o.distinct_ends = ignores_repeated_rows(p);
  if (o.distinct_ends) ordered = grouping_key_variables(p, pattern_variables(m->patterns.front()));
  return o;
}

// Whether the run ends in a MATCH whose matches the projection only counts:
// one plain pattern (no path variable, no WHERE of its own or inline) and a
// projection of counts of its variables, so a match need not become a row.
// Every match binds the pattern's variables, so each one counts.
bool counted_match(std::span<const Clause> stages, const RowProjector& projector) {
  if (stages.empty()) return false;
  const auto* m = std::get_if<Clause::Match>(&stages.back().v);
  if (m == nullptr || m->optional || m->where_ || m->patterns.size() != 1) return false;
  const Pattern& p = m->patterns.front();
  if (p.path_var || p.shortest || p.start.where_) return false;
  for (const auto& [rel, node] : p.steps) {
    if (rel.where_ || node.where_) return false;
  }
  return projector.counts_only(pattern_variables(p));
}

class StreamedRun {
 public:
  StreamedRun(const TxView& view, const Params& params, std::span<const Clause> stages, const Clause& end,
              bool top_k, StageRows* stage_rows)
      : view_(view),
        params_(params),
        stages_(stages),
        stage_rows_(stage_rows),
        projector_(view_, end_projection(end), end_where(end), params, top_k),
        orders_(stages.size()),
        last_options_(last_stage_options(stages, end, ordered_)) {
    last_options_.ordered = &ordered_;
    counting_ = counted_match(stages, projector_);
    for (const Clause& c : stages) {
      const auto* w = std::get_if<Clause::With>(&c.v);
      passing_.push_back(w ? std::optional<PassingProjection>(std::in_place, w->projection,
                                                              w->where_ ? &**w->where_ : nullptr)
                           : std::nullopt);
      outputs_.push_back(passing_.back() ? std::optional<Row>(passing_.back()->output_row()) : std::nullopt);
    }
    // Batches go on from a stage while every stage after it is a WITH that
    // projects them and the projection at the end takes them as columns.
    batched_.assign(stages.size() + 1, false);
    batched_[stages.size()] = row_batches_enabled() && projector_.takes_batches();
    for (std::size_t i = stages.size(); i-- > 0;) {
      batched_[i] = batched_[i + 1] && passing_[i] && passing_[i]->takes_batches();
    }
    passed_.resize(stages.size());
  }

  // Whether stage i takes batches (feed_batch) as columns.
  bool batched_from(std::size_t i) const { return batched_[i]; }

  // The rows of a batch entering stage i, as feed would take them one by
  // one; false once the projection wants no more.
  Result<bool> feed_batch(std::size_t i, const RowBatch& batch) {
    if (i == stages_.size()) {
      count_rows(i, batch.size());
      return projector_.push_batch(batch);
    }
    if (batched_[i]) {
      PassingProjection::Batch& out = passed_[i];
      if (passing_[i]->project_batch(view_, params_, batch, out)) {
        count_rows(i, batch.size());
        return feed_batch(i + 1, *out.rows);
      }
    }
    for (std::size_t r = 0; r < batch.size(); ++r) {
      if (!QDB_TRY(feed(i, batch.row(r)))) return false;
    }
    return true;
  }

  // The row entering stage i; false once the projection wants no more.
  Result<bool> feed(std::size_t i, const Row& row) {
    count_rows(i, 1);
    if (i == stages_.size()) return projector_.push(row);
    const Clause& c = stages_[i];
    if (const auto* m = std::get_if<Clause::Match>(&c.v)) {
      if (!orders_[i]) orders_[i] = match_pattern_order(view_, m->patterns, match_where(*m), params_, row);
      auto next = [&](const Row& r) { return feed(i + 1, r); };
      MatchOptions options = i + 1 == stages_.size() ? last_options_ : MatchOptions{};
      std::uint64_t counted = 0;
      if (i + 1 == stages_.size() && counting_) options.count_matches = &counted;
      const bool go = QDB_TRY(for_each_match_row(view_, m->patterns, match_where(*m), m->optional, params_, row,
                                                 *orders_[i], next, options));
      projector_.push_count(row, counted);
      count_rows(i + 1, counted);
      return go;
    }
    if (const auto* u = std::get_if<Clause::Unwind>(&c.v)) {
      // A list built for each row (on every worker at once) is charged
      // while its rows go on.
      const Value v = QDB_TRY(evaluate_expr(view_, u->expr, row, params_));
      const ByteCharge held = QDB_TRY(hold_value_memory(v));
      return unwind_value(i, row, v);
    }
    Row& out = *outputs_[i];
    if (!QDB_TRY(passing_[i]->project(view_, params_, row, out))) return true;
    return feed(i + 1, out);
  }

  // The rows that UNWIND stage i makes of the row for the value of its
  // expression.
  Result<bool> unwind_value(std::size_t i, const Row& row, const Value& v) {
    if (v.is(Value::Kind::Null)) return true;
    if (v.is(Value::Kind::List)) return unwind_elements(i, row, v.as_list());
    if (v.is(Value::Kind::Table)) {
      // A table's rows stream one at a time, with no list limit.
      bool go = true;
      QDB_TRY(resolve_table_value(view_, v.as_table(), [&](Value element) -> Result<bool> {
        go = QDB_TRY(unwind_elements(i, row, std::span<const Value>(&element, 1), false));
        return go;
      }));
      return go;
    }
    return unwind_elements(i, row, std::span<const Value>(&v, 1), false);
  }

  // The rows that UNWIND stage i makes of the row for the elements, in
  // order; false once the projection wants no more. `selectable`: the
  // elements are a list's, which a projection selecting by the variable may
  // pass over without a row.
  Result<bool> unwind_elements(std::size_t i, const Row& row, std::span<const Value> elements,
                               bool selectable = true) {
    const auto& u = stages_[i].as<Clause::Unwind>();
    // Straight into a projection, an element the projection would not keep
    // needs no row of its own.
    const bool selected = selectable && i + 1 == stages_.size() && projector_.selects_by(u.var);
    if (!selected && batched_[i + 1]) return unwind_batches(i, row, elements);
    return unwind_rows(i, row, elements, selected);
  }

  Result<bool> unwind_rows(std::size_t i, const Row& row, std::span<const Value> elements, bool selected) {
    const auto& u = stages_[i].as<Clause::Unwind>();
    Row work = row;
    // The variable's column, once the first element bound it: the work
    // row's layout stays the same from element to element.
    std::optional<std::size_t> column;
    for (const Value& element : elements) {
      QDB_TRY(poll_query_control());
      if (selected && projector_.passes_over(element)) {
        count_rows(i + 1, 1);
        continue;
      }
      RowValue cell = QDB_TRY(unwind_element_cell(view_, element));
      if (column) {
        work.set_cell(*column, std::move(cell));
      } else {
        work.bind_str(u.var, std::move(cell));
        column = work.layout()->find(u.var);
      }
      if (!QDB_TRY(feed(i + 1, work))) return false;
    }
    return true;
  }

  // The elements as batches of rows for stage i + 1. Only a map may stand
  // for a node or relationship, so a run of elements holding one goes on
  // row by row.
  Result<bool> unwind_batches(std::size_t i, const Row& row, std::span<const Value> elements) {
    const auto& u = stages_[i].as<Clause::Unwind>();
    for (std::size_t at = 0; at < elements.size(); at += kBatchRows) {
      QDB_TRY(poll_query_control());
      const std::span<const Value> run = elements.subspan(at, std::min(kBatchRows, elements.size() - at));
      if (std::ranges::any_of(run, [](const Value& v) { return v.is(Value::Kind::Map); })) {
        if (!QDB_TRY(unwind_rows(i, row, run, false))) return false;
        continue;
      }
      RowBatch batch(row, run.size());
      BatchColumn column;
      column.name = u.var;
      column.values = run;
      batch.add(column);
      if (!QDB_TRY(feed_batch(i + 1, batch))) return false;
    }
    return true;
  }

  // Whether the last stage's matches are only counted (see counted_match).
  bool counting() const { return counting_; }

  // The pattern order of stage i, as the whole run's first row gave it.
  void set_order(std::size_t i, std::optional<std::vector<std::size_t>> order) { orders_[i] = std::move(order); }

  RowProjector& projector() { return projector_; }
  RowProjector take_projector() { return std::move(projector_); }
  MatchOptions last_options() const { return last_options_; }

  // Rows entering stage i (the projection at i == stages.size()): stage
  // i - 1 handed them on. The rows the first stage takes are the input's.
  void count_rows(std::size_t i, std::uint64_t n) {
    if (stage_rows_ != nullptr && i > 0 && n != 0) (*stage_rows_)[i - 1].fetch_add(n, std::memory_order_relaxed);
  }

 private:
  TxView view_;  // one per worker: views cache token names
  const Params& params_;
  std::span<const Clause> stages_;
  StageRows* stage_rows_;
  RowProjector projector_;
  std::vector<std::optional<std::optional<std::vector<std::size_t>>>> orders_;
  std::vector<std::optional<PassingProjection>> passing_;
  // Per pass-through WITH, the row it projects into, reused for each row.
  std::vector<std::optional<Row>> outputs_;
  // The grouping key variables the last stage's matching keeps in order.
  std::vector<std::string> ordered_;
  MatchOptions last_options_;
  bool counting_ = false;
  std::vector<bool> batched_;
  // Per pass-through WITH, the batch it projects into, reused for each batch.
  std::vector<PassingProjection::Batch> passed_;
};

}  // namespace

std::optional<std::size_t> streamed_run_end(const Query& part, std::size_t first) {
  const auto& cs = part.clauses;
  if (first >= cs.size() || !(cs[first].is<Clause::Match>() || cs[first].is<Clause::Unwind>())) return std::nullopt;
  std::size_t j = first;
  while (j < cs.size() && is_stage(cs[j])) ++j;
  if (j == cs.size() || !(cs[j].is<Clause::With>() || cs[j].is<Clause::Return>())) return std::nullopt;
  return j;
}


const Projection& end_projection(const Clause& c) {
  if (const auto* w = std::get_if<Clause::With>(&c.v)) return w->projection;
  return c.as<Clause::Return>().projection;
}

Result<RowValue> unwind_element_cell(const TxView& view, const Value& element) {
  if (!element.is(Value::Kind::Map)) return RowValue(element);
  return resolve_element_map(view, RowValue(element));
}

Result<RowProjector> run_streamed(const TxView& view, const Query& part, std::size_t first, std::size_t end,
                                  const Params& params, const std::vector<Row>& rows, bool top_k,
                                  StageRows* stage_rows) {
  const std::span<const Clause> all(part.clauses);
  const std::span<const Clause> stages = all.subspan(first, end - first);
  const Clause& last = part.clauses[end];
  StreamedRun whole(view, params, stages, last, top_k, stage_rows);
  // Chunks see different first rows: a later MATCH of several patterns
  // would order them by its own and list the rows otherwise.
  const bool mergeable =
      whole.projector().mergeable() && std::ranges::none_of(stages.subspan(1), [](const Clause& c) {
        const auto* m = std::get_if<Clause::Match>(&c.v);
        return m != nullptr && m->patterns.size() > 1;
      });
  const auto* m = std::get_if<Clause::Match>(&stages.front().v);
  std::optional<std::vector<std::size_t>> first_order;
  if (m != nullptr && !rows.empty()) {
    first_order = match_pattern_order(view, m->patterns, match_where(*m), params, rows.front());
    whole.set_order(0, first_order);
  }
  // Parts merge pairwise, round by round, the pairs of a round side by side:
  // merging is associative, so the order of the rows is that of merging them
  // one after another, and no thread merges (and frees) every part alone.
  // The best rows of a top-k selection are a few per part: joining them
  // costs less than waking the workers for each round.
  const bool small_parts = whole.projector().selection_keys() != nullptr;
  const auto join_with = [small_parts](std::vector<RowProjector> parts, auto merge) -> Result<RowProjector> {
    if (small_parts) {
      for (std::size_t i = 1; i < parts.size(); ++i) QDB_TRY((parts.front().*merge)(std::move(parts[i])));
      if (!parts.empty()) return std::move(parts.front());
    }
    for (std::size_t step = 1; step < parts.size(); step *= 2) {
      const std::size_t pairs = (parts.size() - step + 2 * step - 1) / (2 * step);
      const auto merge_pair = [&](std::size_t i) -> Result<> {
        RowProjector later = std::move(parts[2 * step * i + step]);
        return (parts[2 * step * i].*merge)(std::move(later));
      };
      if (auto err = run_scoped_workers(std::min(parallel_thread_count(), pairs), pairs, merge_pair)) {
        return Unexpected(std::move(*err));
      }
    }
    return std::move(parts.front());
  };
  const auto join = [&](std::vector<RowProjector> parts) { return join_with(std::move(parts), &RowProjector::merge_later); };
  // A sum that took a float or a decimal depends on the order of its
  // additions: the rows then run again on one thread, in order.
  // The rows counted for the profile start again with the run.
  const auto exact = [stage_rows](const std::vector<RowProjector>& parts) -> Result<bool> {
    bool all = true;
    for (const RowProjector& p : parts) {
      if (!QDB_TRY(p.merges_exactly())) {
        all = false;
        break;
      }
    }
    if (!all && stage_rows != nullptr) {
      for (std::atomic<std::uint64_t>& n : *stage_rows) n.store(0, std::memory_order_relaxed);
    }
    return all;
  };
  // Projections whose parts join in any order take, on each thread, every
  // chunk the thread runs into one part: as many parts as threads, not
  // chunks, each holding its groups once. feed_chunk(run, local view,
  // chunk) feeds the rows of a chunk. None when a part's sums are inexact.
  const bool folds = mergeable && whole.projector().folds_in_any_order();
  // fold_on(threads, cut): cut(chunk) runs every chunk, chunk(t, c, feed)
  // having feed(run, local view) feed chunk c on thread t.
  const auto fold_on = [&](std::size_t threads, auto&& cut) -> Result<std::optional<RowProjector>> {
    std::vector<std::optional<StreamedRun>> runs(threads);
    std::vector<std::optional<TxView>> views(threads);  // views cache token names: one per thread
    QDB_TRY(cut([&](std::size_t t, std::size_t c, auto&& feed) -> Result<> {
      if (!runs[t]) {
        runs[t].emplace(view, params, stages, last, top_k, stage_rows);
        if (m != nullptr) runs[t]->set_order(0, first_order);
        views[t].emplace(view);
      }
      runs[t]->projector().begin_chunk(c);
      return feed(*runs[t], *views[t]);
    }));
    std::vector<RowProjector> parts;
    for (std::optional<StreamedRun>& run : runs) {
      if (run) parts.push_back(run->take_projector());
    }
    if (!QDB_TRY(exact(parts))) return std::optional<RowProjector>();
    RowProjector joined = QDB_TRY(join_with(std::move(parts), &RowProjector::merge_any));
    QDB_TRY(joined.order_by_first_seen());
    return std::optional<RowProjector>(std::move(joined));
  };
  const auto fold = [&](auto items, auto&& feed_chunk) -> Result<std::optional<RowProjector>> {
    const std::size_t threads = parallel_chunks_for(items.size());
    return fold_on(threads, [&](auto&& chunk) -> Result<> {
      return balanced_parallel_fold(items, threads, [&](std::size_t t, std::size_t c, auto part) -> Result<> {
        return chunk(t, c, [&](StreamedRun& run, const TxView& local) { return feed_chunk(run, local, part); });
      });
    });
  };
  if (folds && parallel_chunks_for(rows.size()) >= 2) {
    auto joined = QDB_TRY(fold(std::span<const Row>(rows), [&](StreamedRun& run, const TxView&, auto chunk) -> Result<> {
      for (const Row& r : chunk) {
        if (!QDB_TRY(run.feed(0, r))) break;
      }
      return {};
    }));
    if (joined) return std::move(*joined);
  } else if (mergeable && parallel_chunks_for(rows.size()) >= 2) {
    auto parts = QDB_TRY(balanced_parallel_map(std::span<const Row>(rows), parallel_chunks_for(rows.size()),
                                      [&](std::span<const Row> chunk) -> Result<RowProjector> {
                                        StreamedRun run(view, params, stages, last, top_k, stage_rows);
                                        if (m != nullptr) run.set_order(0, first_order);
                                        for (const Row& r : chunk) {
                                          if (!QDB_TRY(run.feed(0, r))) break;
                                        }
                                        return run.take_projector();
                                      }));
    if (QDB_TRY(exact(parts))) return join(std::move(parts));
  }
  // The matches of a MATCH taken as batches go on as batches from the first
  // stage after it.
  const bool batch_matches = m != nullptr && whole.batched_from(1) && match_where(*m) == nullptr;
  if ((mergeable || batch_matches) && rows.size() == 1 && m != nullptr && m->patterns.size() == 1 && !m->optional) {
    const Pattern& pattern = m->patterns.front();
    const Expr* where = match_where(*m);
    // A label scan read on many threads comes as ranges each thread reads
    // itself; any run on one thread takes its nodes whole.
    PatternAnchors anchors = QDB_TRY(anchor_pattern_for_row(view, pattern, params, rows[0], where, mergeable));
    const std::uint64_t anchor_count = anchors.ranges ? anchors.ranges->count : anchors.nodes.size();
    const std::size_t chunks = anchors.sliceable && mergeable ? parallel_chunks_for(anchor_count) : 1;
    const auto whole_nodes = [&anchors] {
      if (anchors.ranges) anchors.nodes = std::exchange(anchors.ranges, nullptr)->all();
    };
    if (chunks < 2) whole_nodes();
    const std::optional<ScanColumns> scan =
        stages.size() == 1 && !whole.counting()
            ? plan_scan_columns(view, pattern, anchors, where, end_projection(last), end_where(last), rows[0],
                                whole.projector())
            : std::nullopt;
    // The matches of a slice of the anchors, fed to the stage after the MATCH.
    const auto match_slice = [&](StreamedRun& run, const TxView& local, std::span<const NodeId> slice) -> Result<> {
      auto each = [&](const Row& match, const UsedRels&) -> Result<bool> {
        if (where != nullptr && !is_true(QDB_TRY(evaluate_expr(local, *where, match, params)))) return true;
        return run.feed(1, match);
      };
      MatchOptions options = stages.size() == 1 ? run.last_options() : MatchOptions{};
      std::uint64_t counted = 0;
      if (stages.size() == 1 && run.counting()) options.count_matches = &counted;
      auto take = [&](const RowBatch& batch) { return run.feed_batch(1, batch); };
      const MatchBatchSink batches(take);
      const bool batched = batch_matches && options.count_matches == nullptr;
      const auto match = [&](std::span<const NodeId> part) -> Result<> {
        return match_anchor_slice(local, pattern, anchors, params, rows[0], where, part, each, options,
                                  batched ? &batches : nullptr);
      };
      if (scan) {
        const auto feed = [&](const Row& r) { return run.feed(1, r); };
        run.count_rows(1, QDB_TRY(scan_slice(*scan, local, run.projector(), rows[0], slice, feed, match)));
      } else {
        QDB_TRY(match(slice));
      }
      run.projector().push_count(rows[0], counted);
      run.count_rows(1, counted);
      return {};
    };
    const LabelScanRanges* ranges = anchors.ranges.get();
    if (chunks >= 2 && folds && ranges != nullptr) {
      // Each thread reads the ids of the ranges it matches.
      const std::size_t threads = std::min(chunks, ranges->size());
      std::vector<std::vector<NodeId>> ids(threads);
      auto joined = QDB_TRY(fold_on(threads, [&](auto&& chunk) -> Result<> {
        const auto run_range = [&](std::size_t t, std::size_t c) -> Result<> {
          QDB_TRY(poll_query_control());
          ids[t].clear();
          ranges->drain(c, ids[t]);
          return chunk(t, c, [&](StreamedRun& run, const TxView& local) { return match_slice(run, local, ids[t]); });
        };
        if (auto err = run_scoped_workers_on(threads, ranges->size(), run_range)) return Unexpected(std::move(*err));
        return {};
      }));
      if (joined) return std::move(*joined);
    } else if (chunks >= 2 && folds) {
      auto joined = QDB_TRY(fold(std::span<const NodeId>(anchors.nodes), match_slice));
      if (joined) return std::move(*joined);
    } else if (chunks >= 2 && ranges != nullptr) {
      std::vector<std::optional<RowProjector>> found(ranges->size());
      const auto run_range = [&](std::size_t c) -> Result<> {
        QDB_TRY(poll_query_control());
        std::vector<NodeId> ids;
        ranges->drain(c, ids);
        StreamedRun run(view, params, stages, last, top_k, stage_rows);
        const TxView local = view;
        QDB_TRY(match_slice(run, local, ids));
        found[c].emplace(run.take_projector());
        return {};
      };
      if (auto err = run_scoped_workers(std::min(chunks, ranges->size()), ranges->size(), run_range)) {
        return Unexpected(std::move(*err));
      }
      std::vector<RowProjector> parts;
      for (std::optional<RowProjector>& p : found) parts.push_back(std::move(*p));
      if (QDB_TRY(exact(parts))) return join(std::move(parts));
    } else if (chunks >= 2) {
      auto parts = QDB_TRY(balanced_parallel_map(
          std::span<const NodeId>(anchors.nodes), chunks, [&](std::span<const NodeId> slice) -> Result<RowProjector> {
            StreamedRun run(view, params, stages, last, top_k, stage_rows);
            const TxView local = view;
            QDB_TRY(match_slice(run, local, slice));
            return run.take_projector();
          }));
      if (QDB_TRY(exact(parts))) return join(std::move(parts));
    }
    whole_nodes();
    if ((batch_matches || scan) && anchors.sliceable) {
      // On one thread, the anchors as one slice (read ahead in columns when
      // the projection reads their properties).
      QDB_TRY(match_slice(whole, view, anchors.nodes));
      return whole.take_projector();
    }
  }
  const auto* unwind = std::get_if<Clause::Unwind>(&stages.front().v);
  if (mergeable && rows.size() == 1 && unwind != nullptr && !whole.projector().may_stop()) {
    // One row unwinding a long list: the list's elements in chunks, each
    // run into a projector of its own and joined in order, as the rows of
    // a long input are. Not for a page that may fill early: the serial run
    // would stop there, before elements whose evaluation might fail.
    const Value v = QDB_TRY(evaluate_expr(view, unwind->expr, rows[0], params));
    const ByteCharge held = QDB_TRY(hold_value_memory(v));
    if (v.is(Value::Kind::List) && parallel_chunks_for(v.as_list().size()) >= 2 && folds) {
      auto joined = QDB_TRY(fold(v.as_list(), [&](StreamedRun& run, const TxView&, std::span<const Value> slice) -> Result<> {
        QDB_TRY(run.unwind_elements(0, rows[0], slice));
        return {};
      }));
      if (joined) return std::move(*joined);
    } else if (v.is(Value::Kind::List) && parallel_chunks_for(v.as_list().size()) >= 2) {
      auto parts = QDB_TRY(balanced_parallel_map(v.as_list(), parallel_chunks_for(v.as_list().size()),
                                        [&](std::span<const Value> slice) -> Result<RowProjector> {
                                          StreamedRun run(view, params, stages, last, top_k, stage_rows);
                                          QDB_TRY(run.unwind_elements(0, rows[0], slice));
                                          return run.take_projector();
                                        }));
      if (QDB_TRY(exact(parts))) return join(std::move(parts));
    }
    QDB_TRY(whole.unwind_value(0, rows[0], v));
    return whole.take_projector();
  }
  for (const Row& r : rows) {
    if (!QDB_TRY(whole.feed(0, r))) break;
  }
  return whole.take_projector();
}

}  // namespace qdb::exec
