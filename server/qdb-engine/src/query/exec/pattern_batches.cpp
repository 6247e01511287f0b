// Matches delivered as batches of rows (match_anchor_slice with a batch
// sink): per variable the search binds, a column of its elements, filled
// match by match, straight from the last step's relationships, or from a
// block of anchors' steps read at once.
#include "query/exec/pattern_matcher.h"

#include "query/control/query_control.h"
#include "query/profile/query_profile.h"

namespace qdb::exec::matching {

// Judges the pattern alone, before a matcher has any anchor. A column holds one node or
// relationship id per match, so whatever needs a list (a path, a quantified group, a
// variable-length relationship with a name) rules batches out, and so does an inline predicate,
// which is tested on a whole row that batches never hand over. `-[*1..3]->` passes, `-[r*1..3]->`
// does not.
bool Matcher::batches_possible(const Pattern& p) {
  if (p.path_var || p.shortest || p.start.where_) return false;
  return std::ranges::none_of(p.steps, [](const auto& step) {
    const auto& [rel, node] = step;
    return rel.quantified || rel.where_ || node.where_ || (rel.length && rel.var);
  });
}

void Matcher::deliver_batches(const MatchBatchSink& sink) {
  Batches b{sink, row_, {}, 0, std::nullopt, std::nullopt, 0, {}, false, {}};
  const auto capture = [&](const std::optional<std::string>& var, ColumnKind kind) {
    // A name the row binds already has the same value in every match and gets no column. A name
    // the pattern repeats gets one column, at its first place.
    if (!var || row_.bound_cell(*var) != nullptr) return;
    if (std::ranges::any_of(b.columns, [&](const Capture& c) { return *c.name == *var; })) return;
    b.columns.push_back(Capture{&*var, kind, std::nullopt, std::vector<std::uint64_t>(kBatchRows)});
  };
  capture(pattern_.start.var, ColumnKind::Nodes);
  for (std::size_t i = 0; i < pattern_.steps.size(); ++i) {
    const auto& [rel, node] = pattern_.steps[i];
    const std::size_t before = b.columns.size();
    capture(rel.var, ColumnKind::Rels);
    if (b.columns.size() > before) b.rel_column = b.columns.size() - 1;
    capture(node.var, ColumnKind::Nodes);
    // The size to compare with includes the relationship's column if this step has just added one.
    // For (a)-[r]->(b) with nothing bound, the columns are a, r, b: rel_column is 1, node_column 2
    // and the prefix 1. In (a)-[r]->(a) the far node adds no column, so node_column stays empty
    // and the step cannot be direct.
    if (b.columns.size() > before + (b.rel_column ? 1 : 0)) b.node_column = b.columns.size() - 1;
    if (i + 1 < pattern_.steps.size()) {
      b.rel_column.reset();
      b.node_column.reset();
    }
  }
  // The last step goes straight into the columns when its matches are its
  // relationships of the types: nothing to test on the relationship or the
  // far node, whose variables (if any) the step binds afresh.
  if (!pattern_.steps.empty() && options_.count_matches == nullptr) {
    const auto& [rel, node] = pattern_.steps.back();
    b.direct = !rel.length && !rel.quantified && rel.props.empty() && node.labels.empty() && node.props.empty() &&
               (!rel.var || b.rel_column) && (!node.var || b.node_column);
  }
  b.prefix = b.columns.size() - (b.rel_column ? 1 : 0) - (b.node_column ? 1 : 0);
  b.prefix_ids.resize(b.prefix);
  batches_.emplace(std::move(b));
}

// The block read tests nothing per anchor or relationship, so each test must be void beforehand:
// no start filter, no relationship used already, no start properties, and start labels only if the
// scan has vouched for them. A start variable bound by the row has no column and is left to the
// ordinary search, which checks it.
bool Matcher::bulk_possible() const {
  const Batches& b = *batches_;
  const NodePattern& start = pattern_.start;
  if (pattern_.steps.size() != 1 || !b.direct || start_filter_ != nullptr || used_.size() != 0) return false;
  if (!start.props.empty() || (!start.labels.empty() && !start_labels_scanned_)) return false;
  return !start.var || (b.prefix == 1 && *b.columns.front().name == *start.var);
}

Result<> Matcher::search_in_bulk(std::span<const NodeId> anchors) {
  const RelPattern& rp = pattern_.steps.front().first;
  const StepTypes& types = types_.front();
  // Types were named but none exists, so nothing can match. The empty id list must not be passed
  // on, as an untyped step passes the same empty list.
  if (!types.any && types.ids.empty()) return {};
  const bool profiling = profiling_active();
  Batches& b = *batches_;
  b.steps.want_starts = b.prefix == 1;
  b.steps.want_rels = b.rel_column.has_value();
  constexpr std::size_t kBlock = 256;
  for (std::size_t first = 0; first < anchors.size() && !stopped_; first += kBlock) {
    QDB_TRY(poll_query_control());
    const std::span<const NodeId> block = anchors.subspan(first, std::min(kBlock, anchors.size() - first));
    if (profiling) {
      for (std::size_t i = 0; i < block.size(); ++i) profile_count_candidate();
    }
    b.steps.clear();
    // The steps read before a failure go on first, as one anchor at a
    // time would have delivered them.
    const Result<> read = view_.typed_steps_of(block, rp.dir, types.ids, b.steps);
    for (std::size_t at = 0; at < b.steps.size() && !stopped_; at += kBatchRows) {
      const std::size_t n = std::min(kBatchRows, b.steps.size() - at);
      RowBatch batch(b.base, n);
      const auto add = [&](const Capture& c, const std::vector<std::uint64_t>& ids) {
        BatchColumn column;
        column.name = *c.name;
        column.kind = c.kind;
        column.ids = std::span<const std::uint64_t>(ids).subspan(at, n);
        batch.add(column);
      };
      if (b.prefix == 1) add(b.columns.front(), b.steps.starts);
      if (b.rel_column) add(b.columns[*b.rel_column], b.steps.rels);
      if (b.node_column) add(b.columns[*b.node_column], b.steps.ends);
      if (!QDB_TRY(b.sink(batch))) stopped_ = true;
    }
    // Only now is a failed read reported, after the steps it did deliver have gone to the sink.
    QDB_TRY(read);
  }
  return {};
}

Result<> Matcher::expand_into_batch(std::size_t step, NodeId at) {
  const RelPattern& rp = pattern_.steps[step].first;
  const StepTypes& types = types_[step];
  if (!types.any && types.ids.empty()) return {};
  std::vector<RelStep>& rels = rel_lists_[step];
  QDB_TRY(view_.node_steps_into(at, rp.dir, rels));
  Batches& b = *batches_;
  for (std::size_t c = 0; c < b.prefix; ++c) {
    Capture& cap = b.columns[c];
    // The position is looked up once, when the search has bound the name, and kept for later
    // matches.
    if (!cap.at) cap.at = row_.layout()->find(*cap.name);
    const RowValue& cell = *row_.cell(*cap.at);
    b.prefix_ids[c] = cap.kind == ColumnKind::Nodes ? cell.node_id().value : cell.rel_id().value;
  }
  std::uint64_t* rel_ids = b.rel_column ? b.columns[*b.rel_column].ids.data() : nullptr;
  std::uint64_t* node_ids = b.node_column ? b.columns[*b.node_column].ids.data() : nullptr;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    if (i % kBatchRows == 0) QDB_TRY(poll_query_control());
    const RelStep& st = rels[i];
    if (!types.allows(st.rec.type)) continue;
    if (used_.size() != 0 && used_.contains(st.rel)) continue;
    if (repeated_self_loop(rp.dir, rels, i)) continue;
    // The prefix is the same for all relationships of this node, so its ids were read from the row
    // once, ahead of the loop.
    for (std::size_t c = 0; c < b.prefix; ++c) b.columns[c].ids[b.rows] = b.prefix_ids[c];
    if (rel_ids != nullptr) rel_ids[b.rows] = st.rel.value;
    if (node_ids != nullptr) node_ids[b.rows] = other_end(st.rec, rp.dir, at).value;
    // Flushing as soon as the batch is full keeps the row index below kBatchRows whenever a match
    // is written.
    if (++b.rows == kBatchRows) {
      QDB_TRY(flush_batch());
      if (stopped_) return {};
    }
  }
  return {};
}

// The slower way into the columns, reached from complete when the last step is not direct: every
// id is read back from the row the search has bound.
Result<> Matcher::capture_match() {
  Batches& b = *batches_;
  for (Capture& c : b.columns) {
    if (!c.at) c.at = row_.layout()->find(*c.name);
    const RowValue& cell = *row_.cell(*c.at);
    c.ids[b.rows] = c.kind == ColumnKind::Nodes ? cell.node_id().value : cell.rel_id().value;
  }
  if (++b.rows == kBatchRows) return flush_batch();
  return {};
}

Result<> Matcher::flush_batch() {
  Batches& b = *batches_;
  if (b.rows == 0) return {};
  RowBatch batch(b.base, b.rows);
  for (const Capture& c : b.columns) {
    BatchColumn column;
    column.name = *c.name;
    column.kind = c.kind;
    // The span views the column's own buffer, which the next matches overwrite once the row count
    // is back at zero.
    column.ids = std::span<const std::uint64_t>(c.ids).first(b.rows);
    batch.add(column);
  }
  const bool go = QDB_TRY(b.sink(batch));
  b.rows = 0;
  if (!go) stopped_ = true;
  return {};
}

}  // namespace qdb::exec::matching
