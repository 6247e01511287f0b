// Pattern expansion (pattern_expansion.h): the matcher's search from its
// anchors through fixed, variable-length and quantified steps, the anchoring
// of a pattern for a row, and the entry points. Shortest paths and delivery
// as batches stand in pattern_shortest.cpp and pattern_batches.cpp.
#include "query/exec/pattern_expansion.h"

#include <algorithm>

#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/match.h"
#include "query/exec/pattern_matcher.h"
#include "query/exec/row_callbacks.h"
#include "query/parallel/parallel_map.h"
#include "query/profile/query_profile.h"
#include "util/dense_id_set.h"

namespace qdb::exec {
namespace {

// Repetitions of one quantified group in one match; each nests a call, so
// a longer walk is refused rather than running the stack out (2,048 nested
// repetitions overflowed an 8 MiB stack in the sanitizer build).
constexpr std::size_t kMaxRepetitions = 512;

// Null and values that are not booleans count as not true, so a predicate yielding null drops the
// match.
bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }

// Names beginning with U+0001 are the parser's for unnamed elements.
bool is_group_variable(const std::string& name) { return !name.empty() && name[0] != '\x01'; }

Result<> check_supported(const Pattern& p) {
  if (p.shortest && (p.steps.size() != 1 || p.steps.front().first.quantified)) {
    return Unexpected(EngineError::query("shortestPath/allShortestPaths require a single relationship between two nodes"));
  }
  return {};
}

}  // namespace

namespace matching {

// Names are turned into ids once here, so the search compares ids only. A relationship type the
// store does not know is left out: if all named types are unknown, `any` is false and `ids` empty,
// which the steps read as no match possible. An unknown label clears all_known instead.
Matcher::Matcher(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                 const UsedRels& used, UsedMatchCallback emit)
    : view_(view), pattern_(pattern), params_(params), row_(row), used_(used), emit_(emit) {
  for (const auto& [rel, node] : pattern.steps) {
    StepTypes t;
    t.any = rel.types.empty();
    for (const std::string& name : rel.types) {
      if (auto id = view.rel_type_id(name)) t.ids.push_back(*id);
    }
    types_.push_back(std::move(t));
  }
  rel_lists_.resize(pattern.steps.size());
  var_lists_.resize(pattern.steps.size());
  const auto resolve = [&](const NodePattern& np) {
    NodeLabels l{&np, {}, true};
    for (const std::string& name : np.labels) {
      const auto id = view.label_id(name);
      if (!id) l.all_known = false;
      if (id) l.ids.push_back(*id);
    }
    node_labels_.push_back(std::move(l));
  };
  // The start's labels take index 0, and the far node of step i takes index i + 1.
  resolve(pattern.start);
  for (const auto& step : pattern.steps) resolve(step.second);
}

// The outcome of the search is held back until the partly filled batch is flushed, so matches
// found before an error are still delivered. If the flush fails too, its error is the one
// returned.
Result<> Matcher::run(std::span<const NodeId> anchors) {
  Result<> searched = search(anchors);
  if (batches_) QDB_TRY(flush_batch());
  return searched;
}

Result<> Matcher::search(std::span<const NodeId> anchors) {
  if (batches_ && bulk_possible()) return search_in_bulk(anchors);
  const bool profiling = profiling_active();
  // The lists of the anchors a few ahead start loading while this one is
  // expanded: one anchor's lists are mostly one cache miss.
  constexpr std::size_t kAhead = 8;
  const bool steps = !pattern_.steps.empty();
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    const NodeId n = anchors[a];
    if (steps && a + kAhead < anchors.size()) view_.prefetch_steps(anchors[a + kAhead]);
    QDB_TRY(poll_query_control());
    if (profiling) profile_count_candidate();
    if (!QDB_TRY(node_matches(n, pattern_.start, start_labels_scanned_))) continue;
    const TempBinding bound = bind_start(n);
    if (start_filter_ != nullptr) {
      // Only a value that was computed and is not true skips the anchor. An evaluation error is
      // not raised here: the anchor is expanded as if there were no filter, and the predicate is
      // left to whoever receives the matches.
      auto holds = evaluate_expr(view_, *start_filter_, row_, params_);
      if (holds && !is_true(*holds)) continue;
    }
    // The path starts again with each anchor: first the start node, then a relationship and a node
    // for every hop.
    path_.clear();
    if (pattern_.path_var) path_.push_back(QDB_TRY(node_to_map(view_, n)));
    QDB_TRY(expand(0, n));
    if (stopped_) break;
  }
  return {};
}

// True when the last step's matches are simply the node's relationships of the given types, so
// that a count can stand in for reading them. Anything decided relationship by relationship rules
// it out: the self-loop test of an undirected step, properties or labels, a relationship already
// used, or a variable bound beforehand that the match would have to equal.
bool Matcher::counts_by_type(std::size_t step) {
  const auto& [rp, np] = pattern_.steps[step];
  if (rp.dir == Direction::Undirected || !rp.props.empty() || used_.size() != 0) return false;
  if (!np.labels.empty() || !np.props.empty()) return false;
  if (rp.var && bound(*rp.var) != nullptr) return false;
  return !np.var || bound(*np.var) == nullptr;
}

// Depth-first over the steps: each call takes one step from `at` and calls itself for the next,
// and a call past the last step reports a match. Quantified and variable-length steps have to
// branch off before the direct and counting shortcuts, which hold only for a step of exactly one
// relationship.
Result<> Matcher::expand(std::size_t step, NodeId at) {
  if (step == pattern_.steps.size()) return complete();
  const auto& [rp, np] = pattern_.steps[step];
  if (rp.quantified) return expand_group(step, at);
  if (rp.length) return expand_variable_length(step, at);
  if (batches_ && batches_->direct && step + 1 == pattern_.steps.size()) return expand_into_batch(step, at);
  // Only counted, a match of the last step needs none of its bindings.
  const bool count_here = options_.count_matches != nullptr && step + 1 == pattern_.steps.size();
  if (count_here && counts_by_type(step)) {
    const StepTypes& types = types_[step];
    // When none of the named types exists, nothing is added to the count.
    if (types.any || !types.ids.empty()) {
      *options_.count_matches += QDB_TRY(view_.count_node_steps(at, rp.dir, types.ids));
    }
    return {};
  }
  // One list per step, kept across the nodes the step is taken from.
  std::vector<RelStep>& rels = rel_lists_[step];
  // The deeper calls fill the lists of later steps, so this one stays intact while the loop walks
  // it.
  QDB_TRY(view_.node_steps_into(at, rp.dir, rels));
  for (std::size_t i = 0; i < rels.size(); ++i) {
    const RelId r = rels[i].rel;
    const RelRecord& rec = rels[i].rec;
    QDB_TRY(poll_query_control());
    if (used_.contains(r)) continue;
    if (repeated_self_loop(rp.dir, rels, i)) continue;
    if (!QDB_TRY(rel_matches(step, r, rec, true))) continue;
    const NodeId other = other_end(rec, rp.dir, at);
    if (!QDB_TRY(node_matches(other, np))) continue;
    // No later step follows, so the relationship need not be marked as used nor anything bound.
    if (count_here) {
      ++*options_.count_matches;
      continue;
    }
    const TempBinding rel_bound = bind(rp.var, RowValue::rel(r));
    const TempBinding node_bound = bind(np.var, RowValue::node(other));
    used_.push(r);
    if (pattern_.path_var) {
      path_.push_back(QDB_TRY(rel_to_map(view_, r)));
      path_.push_back(QDB_TRY(node_to_map(view_, other)));
    }
    // The result is kept aside until used_ and path_ are back as they were before this
    // relationship, and only then is an error passed up.
    auto r_expand = expand(step + 1, other);
    used_.pop();
    if (pattern_.path_var) path_.resize(path_.size() - 2);
    QDB_TRY(std::move(r_expand));
    if (stopped_) break;
  }
  return {};
}

// Goes on from a finished walk of a variable-length step. `hops` and `nodes` run in parallel,
// nodes[i] being where hops[i] arrives; both are empty for a walk of length zero, and also when
// reach_var_length calls, which keeps no walks.
Result<> Matcher::continue_after_walk(std::size_t step, NodeId end, const std::vector<RelId>& hops,
                             const std::vector<NodeId>& nodes) {
  const auto& [rp, np] = pattern_.steps[step];
  if (!QDB_TRY(node_matches(end, np))) return {};
  std::optional<TempBinding> rel_bound;
  if (rp.var) {
    std::vector<Value> rels;
    rels.reserve(hops.size());
    for (RelId r : hops) rels.push_back(QDB_TRY(rel_to_map(view_, r)));
    // A relationship variable bound before this step admits only the walk whose relationships
    // equal the list it holds.
    if (const RowValue* cell = bound(*rp.var); cell != nullptr && !element_lists_equal(*cell, rels)) {
      return {};
    }
    rel_bound.emplace(row_, rp.var, RowValue(Value::list(std::move(rels))));
  }
  const TempBinding node_bound = bind(np.var, RowValue::node(end));
  const std::size_t path_len = path_.size();
  if (pattern_.path_var) {
    for (std::size_t i = 0; i < hops.size(); ++i) {
      path_.push_back(QDB_TRY(rel_to_map(view_, hops[i])));
      path_.push_back(QDB_TRY(node_to_map(view_, nodes[i])));
    }
  }
  auto r = expand(step + 1, end);
  // Cutting back to the remembered length removes however many entries the walk added, so the next
  // walk starts from the same path.
  path_.resize(path_len);
  return r;
}

// Walks depth-first with a stack of its own instead of recursion, so a long walk does not nest
// calls within this step. Without bounds the range is 1 to unlimited. No relationship occurs twice
// in a walk, which also ends walks round a cycle.
Result<> Matcher::expand_variable_length(std::size_t step, NodeId at) {
  const RelPattern& rp = pattern_.steps[step].first;
  const std::uint64_t min = rp.length->min.value_or(1);
  const std::uint64_t max = rp.length->max ? *rp.length->max : UINT64_MAX;
  // An empty range (*2..1, *..0) matches no walk.
  if (min > max) return {};
  // Visiting each end once is enough only if nothing in the result tells walks apart. The minimum
  // must be at most 1 because the breadth-first search meets a node at its shortest distance: with
  // *2..3, a node one hop away might also end a valid walk of two hops, which would be missed.
  // Undirected steps are excluded since stepping back over the same relationship would wrongly
  // reach the start.
  if (options_.distinct_ends && pattern_.steps.size() == 1 && !rp.var && !pattern_.path_var && !rp.where_ &&
      rp.dir != Direction::Undirected && min <= 1 && used_.size() == 0 && !end_is_ordered()) {
    return reach_var_length(step, at, min, max);
  }
  std::vector<RelId> hops;
  std::vector<NodeId> nodes;
  if (min == 0) {
    // The walk of length zero ends on the node it starts from, so that node must itself match the
    // step's far node.
    QDB_TRY(continue_after_walk(step, at, hops, nodes));
    if (stopped_ || max == 0) return {};
  }
  // A frame per depth, its relationship list kept for the next walk that
  // reaches the depth; the lists of this step are the step's own.
  struct Frame {
    NodeId node;
    std::size_t next = 0;
  };
  std::vector<std::vector<RelStep>>& lists = var_lists_[step];
  std::vector<Frame> stack;
  // The new frame's list is the one at the current stack height, filled before the frame is
  // pushed. If the read fails, no frame has been added.
  const auto enter = [&](NodeId n) -> Result<> {
    if (lists.size() <= stack.size()) lists.emplace_back();
    QDB_TRY(view_.node_steps_into(n, rp.dir, lists[stack.size()]));
    stack.push_back(Frame{n, 0});
    return {};
  };
  QDB_TRY(enter(at));
  while (!stack.empty() && !stopped_) {
    QDB_TRY(poll_query_control());
    // Both references hold only until `enter` is called, which may grow the two vectors and move
    // their contents; nothing below reads them after that call.
    Frame& f = stack.back();
    const std::vector<RelStep>& frame_rels = lists[stack.size() - 1];
    if (f.next == frame_rels.size()) {
      stack.pop_back();
      // A finished frame takes back the hop that led to it. There is one hop fewer than there are
      // frames, so the first frame has none to undo.
      if (!hops.empty()) {
        used_.pop();
        hops.pop_back();
        nodes.pop_back();
      }
      continue;
    }
    const std::size_t i = f.next++;
    const RelId r = frame_rels[i].rel;
    if (used_.contains(r)) continue;
    if (repeated_self_loop(rp.dir, frame_rels, i)) continue;
    if (!QDB_TRY(rel_matches(step, r, frame_rels[i].rec, false))) continue;
    const NodeId other = other_end(frame_rels[i].rec, rp.dir, f.node);
    used_.push(r);
    hops.push_back(r);
    nodes.push_back(other);
    if (hops.size() >= min) QDB_TRY(continue_after_walk(step, other, hops, nodes));
    // Below the maximum the hop stays in place and a frame is opened for it; otherwise it is
    // undone at once, having no frame to do so later. With *1..2 over a->b->c: b is reported and
    // entered, then c is reported, and as 2 < 2 is false its hop is dropped. The frame of b then
    // runs out and drops the first hop.
    if (hops.size() < max && !stopped_) {
      QDB_TRY(enter(other));
    } else {
      used_.pop();
      hops.pop_back();
      nodes.pop_back();
    }
  }
  return {};
}

// Tells whether the far node of the last step is among the names whose order matters to the
// caller; in that case the breadth-first shortcut, which reports ends in another order than the
// walks, is not taken.
bool Matcher::end_is_ordered() const {
  const std::optional<std::string>& end = pattern_.steps.back().second.var;
  return end && options_.ordered != nullptr && std::ranges::find(*options_.ordered, *end) != options_.ordered->end();
}

// Breadth-first search that reports every reachable end once, at its smallest depth. It relies on
// the conditions its caller tests: a single step, directed, without a relationship or path
// variable, and a minimum of 0 or 1.
Result<> Matcher::reach_var_length(std::size_t step, NodeId at, std::uint64_t min, std::uint64_t max) {
  const RelPattern& rp = pattern_.steps[step].first;
  const std::vector<RelId> no_hops;
  const std::vector<NodeId> no_nodes;
  DenseIdSet seen;
  // With a minimum of 0 the start is reported here and marked as seen. With 1 it is not marked, so
  // a cycle a->b->a still reports a, once, at depth 2.
  if (min == 0) {
    seen.insert(at.value);
    QDB_TRY(continue_after_walk(step, at, no_hops, no_nodes));
  }
  std::vector<NodeId> level{at};
  std::vector<NodeId> next;
  // The list can be reused for every node, since the step is the pattern's only one and reporting
  // an end reads no further relationships.
  std::vector<RelStep>& rels = rel_lists_[step];
  for (std::uint64_t depth = 1; depth <= max && !level.empty() && !stopped_; ++depth) {
    QDB_TRY(check_query_control());
    next.clear();
    for (NodeId u : level) {
      QDB_TRY(view_.node_steps_into(u, rp.dir, rels));
      for (const RelStep& st : rels) {
        QDB_TRY(poll_query_control());
        if (!QDB_TRY(rel_matches(step, st.rel, st.rec, false))) continue;
        const NodeId v = other_end(st.rec, rp.dir, u);
        // The node is marked before its labels and properties are tested in continue_after_walk.
        // One that fails them is not an end but still joins the next level, as walks may pass
        // through it.
        if (!seen.insert(v.value)) continue;
        next.push_back(v);
        QDB_TRY(continue_after_walk(step, v, no_hops, no_nodes));
        if (stopped_) return {};
      }
    }
    std::swap(level, next);
  }
  return {};
}

Result<> Matcher::expand_group(std::size_t step, NodeId at) {
  const QuantifiedPath& group = **pattern_.steps[step].first.quantified;
  // One name per element of the group in pattern order; `lists` and the elements of every
  // repetition are indexed by the same positions.
  const std::vector<std::string> names = quantified_group_slots(group);
  for (const std::string& n : names) {
    if (is_group_variable(n) && row_.bound_cell(n) != nullptr) {
      return Unexpected(
          query_error("variable `{}` is already bound outside the quantified path pattern that declares it", n));
    }
  }
  // Per element position, the element maps of the repetitions so far: the
  // lists the group variables are bound to, grown and cut as the walk goes.
  std::vector<std::vector<Value>> lists(names.size());
  return expand_quantified(step, group, names, at, 0, lists);
}

// Each call stands at the end of `count` repetitions. It first reports that state, if the minimum
// is reached and the node fits what follows, then tries every further repetition from `at`. For
// ((x)-[r]->(y)) walked over a->b->c, two repetitions leave x as [a, b] and y as [b, c].
Result<> Matcher::expand_quantified(std::size_t step, const QuantifiedPath& group, const std::vector<std::string>& names,
                           NodeId at, std::size_t count, std::vector<std::vector<Value>>& lists) {
  QDB_TRY(poll_query_control());
  const NodePattern& after = pattern_.steps[step].second;
  if (count >= group.min && QDB_TRY(node_matches(at, after))) {
    std::vector<std::unique_ptr<TempBinding>> bound;
    for (std::size_t pos = 0; pos < names.size(); ++pos) {
      const std::string& n = names[pos];
      // A name that stands at two places in the group is bound from the first; expand_group has
      // made sure that no name was bound before the walk.
      if (!is_group_variable(n) || row_.bound_cell(n) != nullptr) continue;
      bound.push_back(std::make_unique<TempBinding>(row_, &n, RowValue(Value::list(lists[pos]))));
    }
    const TempBinding node_bound(row_, after.var, RowValue::node(at));
    QDB_TRY(expand(step + 1, at));
    while (!bound.empty()) bound.pop_back();
    if (stopped_) return {};
  }
  // A group without a maximum goes on until no repetition is found or the limit below is reached.
  if (group.max && count >= *group.max) return {};
  if (count >= kMaxRepetitions) {
    return Unexpected(query_error("a quantified path pattern repeated more than {} times; give it an upper bound",
                                  kMaxRepetitions));
  }
  struct Repetition {
    Row row;
    std::vector<RelId> rels;
  };
  std::vector<Repetition> found;
  const std::size_t used_before = used_.size();
  auto collect = [&](const Row& m, const UsedRels& u) -> Result<bool> {
    // The nested matcher starts out with the relationships used so far and adds its own behind
    // them, so those from used_before on belong to this repetition. With 3 used before and 5 now,
    // the last 2 are its own.
    found.push_back(Repetition{m, std::vector<RelId>(u.ids().begin() + used_before, u.ids().end())});
    return true;
  };
  const NodeId anchor[] = {at};
  // The group's pattern is matched from this one node by a matcher of its own. Its callback only
  // collects, so the inline predicates and the group's WHERE are tested in the loop that follows.
  QDB_TRY(Matcher(view_, group.pattern, params_, row_, used_, collect).run(anchor));
  for (const Repetition& r : found) {
    if (!QDB_TRY(check_pattern_predicates(view_, group.pattern, r.row, params_))) continue;
    if (group.where_ && !is_true(QDB_TRY(evaluate_expr(view_, **group.where_, r.row, params_)))) continue;
    std::vector<RowValue> elements;
    for (const std::string& n : names) {
      const RowValue* c = n.empty() ? nullptr : r.row.bound_cell(n);
      if (c == nullptr) return Unexpected(EngineError::query("a quantified path element was not bound"));
      elements.push_back(*c);
    }
    if (elements.empty() || !elements.back().is_node()) {
      return Unexpected(EngineError::query("a quantified path must end on a node"));
    }
    const std::size_t path_len = path_.size();
    // Marking the repetition's relationships as used keeps later repetitions and the steps after
    // the group from taking them again.
    for (RelId rel : r.rels) used_.push(rel);
    if (pattern_.path_var) {
      // Element 0 is the node the path already ends on, so adding begins with the first
      // relationship.
      for (std::size_t i = 1; i < elements.size(); ++i) path_.push_back(QDB_TRY(element_to_map(view_, elements[i])));
    }
    for (std::size_t pos = 0; pos < names.size(); ++pos) {
      if (!is_group_variable(names[pos])) continue;
      lists[pos].push_back(QDB_TRY(element_to_map(view_, elements[pos])));
    }
    // The next repetition starts from this one's last node. Lists, path and used relationships are
    // all restored before its outcome is looked at, so the next candidate finds the state this one
    // found.
    auto next = expand_quantified(step, group, names, elements.back().node_id(), count + 1, lists);
    for (std::size_t pos = 0; pos < names.size(); ++pos) {
      if (is_group_variable(names[pos])) lists[pos].pop_back();
    }
    path_.resize(path_len);
    for (std::size_t i = 0; i < r.rels.size(); ++i) used_.pop();
    QDB_TRY(std::move(next));
    if (stopped_) return {};
  }
  return {};
}

// Reports one match. A counted match goes no further, so neither the callback nor the predicates
// wrapped round it see it. A captured one goes into the batch columns.
Result<> Matcher::complete() {
  if (options_.count_matches != nullptr) {
    ++*options_.count_matches;
    return {};
  }
  if (batches_) return capture_match();
  if (!pattern_.path_var) return emit_match(row_);
  // The path variable is bound in a copy, so the row the search goes on using never holds it.
  Row with_path = row_;
  with_path.bind_str(*pattern_.path_var, Value::list(path_));
  return emit_match(with_path);
}

}  // namespace matching

namespace {

using matching::Matcher;

// The name an unnamed anchoring relationship is bound under while matching.
const std::string kAnchorRelName = "\x01anchor";

// Where the search begins: from `rels` when set, otherwise from `anchors`. `reversed`, when set,
// is the pattern to run in place of the caller's. A relationship anchor sets it even without
// turning the pattern round, because its first relationship may have been given a name.
struct Anchored {
  std::optional<Pattern> reversed;
  std::vector<NodeId> anchors;
  // With a relationship index anchor: one run per relationship, its first
  // step's relationship bound to it under `rel_var`.
  std::optional<std::vector<RelId>> rels;
  std::string rel_var;
  std::optional<LabelId> scanned_label;  // as in PatternAnchors
  std::shared_ptr<const LabelScanRanges> ranges;  // as in PatternAnchors
};

// Tries a relationship index first and otherwise chooses between the two ends of the pattern by
// node. Label scan ranges are requested only when the pattern keeps its direction, so `by_range`
// has no effect on a reversed one.
Result<Anchored> anchor_pattern(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                                const Expr* planning, bool by_range = false) {
  Anchored a;
  if (std::optional<RelAnchor> ra = plan_rel_index_anchor(view, pattern, &params, row, planning)) {
    Pattern p = ra->reverse ? reverse_pattern(pattern) : pattern;
    RelPattern& first = p.steps.front().first;
    // The relationship needs a name so that run_anchored can bind it in the row and hold the first
    // step to it.
    if (!first.var) first.var = kAnchorRelName;
    a.rel_var = *first.var;
    a.reversed = std::move(p);
    a.rels = std::move(ra->rels);
    return a;
  }
  AnchorChoice choice = choose_pattern_anchor(view, pattern, row, planning, &params);
  if (choice.reverse) {
    a.reversed = reverse_pattern(pattern);
    a.anchors = QDB_TRY(seek_anchor_nodes(view, a.reversed->start, params, row, planning,
                                          choice.plan ? &*choice.plan : nullptr, &a.scanned_label));
  } else {
    a.anchors = QDB_TRY(seek_anchor_nodes(view, pattern.start, params, row, planning,
                                          choice.plan ? &*choice.plan : nullptr, &a.scanned_label,
                                          by_range ? &a.ranges : nullptr));
  }
  return a;
}

}  // namespace

namespace {

// The planning predicate when it reads nothing of a match but its start
// node and what the row binds already: it then has one value for every
// match from an anchor, and the callers keep only matches for which it is
// true. None for an expression holding what the analysis does not look
// into (subqueries, pattern expressions).
const Expr* start_filter(const Expr* planning, const Pattern& p, const Row& row) {
  // Without a named start there is nothing for the predicate to read at the anchor.
  if (planning == nullptr || !p.start.var || expr_mentions_variable(*planning, "\x01")) return nullptr;
  std::vector<std::string> scope{*p.start.var};
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Only cells that hold a value count as bound; a name the layout merely has room for does not.
    if (row.cell(i)) scope.emplace_back(row.layout()->name(i));
  }
  return first_unbound_variable(*planning, scope) ? nullptr : planning;
}

// Runs the matcher over the anchors; for a relationship anchor once per
// relationship, from its end on the pattern's first node.
Result<> run_anchored(const TxView& view, const Anchored& a, const Pattern& p, const Params& params, const Row& row,
                      const Expr* planning, const UsedRels& used, UsedMatchCallback sink, MatchOptions options) {
  if (!a.rels) {
    Matcher m(view, p, params, row, used, sink);
    m.set_options(options);
    m.filter_starts(start_filter(planning, p, row));
    m.starts_scanned(a.scanned_label);
    return m.run(a.anchors);
  }
  const Direction dir = p.steps.front().first.dir;
  for (RelId r : *a.rels) {
    QDB_TRY(poll_query_control());
    // A relationship taken by an earlier part of the match cannot be matched again, so it is
    // skipped before its record is read.
    if (used.contains(r)) continue;
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
    if (!rec) continue;
    Row bound = row;
    bound.bind_str(a.rel_var, RowValue::rel(r));
    std::vector<NodeId> ends;
    // The first node is the source for a right-pointing step and the target for a left-pointing
    // one. An undirected step tries both ends, but a self-loop only once, as the same node twice
    // would give every match twice.
    if (dir != Direction::Left) ends.push_back(rec->source);
    if (dir != Direction::Right && (dir == Direction::Left || rec->target != rec->source)) ends.push_back(rec->target);
    bool stop = false;
    // Each relationship gets a new matcher, so a sink that wants no more would stop only the
    // current one. The flag carries its answer to the loop over the relationships.
    auto forward = [&](const Row& m, const UsedRels& u) -> Result<bool> {
      const bool go = QDB_TRY(sink(m, u));
      if (!go) stop = true;
      return go;
    };
    QDB_TRY(Matcher(view, p, params, bound, used, forward).run(ends));
    if (stop) break;
  }
  return {};
}

// Shortest paths start from the pattern's first node, never reversed; the
// search runs on the calling thread.
Result<> run_shortest_pattern(const TxView& view, const Pattern& p, const Params& params, const Row& row,
                              const Expr* planning, const UsedRels& used, UsedMatchCallback sink) {
  const std::vector<NodeId> starts = QDB_TRY(seek_anchor_nodes(view, p.start, params, row, planning, nullptr));
  return Matcher(view, p, params, row, used, sink).run_shortest(starts, planning);
}

}  // namespace

// Lists the start, then a relationship and a node per step, so a group of n steps gives 2n + 1
// entries, with nodes at the even positions. An element without a name yields an empty string,
// which keeps the positions aligned.
std::vector<std::string> quantified_group_slots(const QuantifiedPath& group) {
  std::vector<std::string> out;
  out.push_back(group.pattern.start.var.value_or(""));
  for (const auto& [rel, node] : group.pattern.steps) {
    out.push_back(rel.var.value_or(""));
    out.push_back(node.var.value_or(""));
  }
  return out;
}

// The names a query can refer to, each once and in order of first appearance; names made up for
// unnamed elements are left out.
std::vector<std::string> quantified_group_variables(const QuantifiedPath& group) {
  std::vector<std::string> out;
  for (std::string& n : quantified_group_slots(group)) {
    if (is_group_variable(n) && std::ranges::find(out, n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

// Describes the same matches read from the other end: (a)-[r]->(b)<-[s]-(c) becomes
// (c)-[s]->(b)<-[r]-(a). Undirected relationships stay as they are. The pattern must have at least
// one step, since the new start is the last step's node.
Pattern reverse_pattern(const Pattern& p) {
  Pattern out;
  out.start = p.steps.back().second;
  for (std::size_t i = p.steps.size(); i-- > 0;) {
    RelPattern rel = p.steps[i].first;
    if (rel.dir == Direction::Right) {
      rel.dir = Direction::Left;
    } else if (rel.dir == Direction::Left) {
      rel.dir = Direction::Right;
    }
    out.steps.emplace_back(std::move(rel), i == 0 ? p.start : p.steps[i - 1].second);
  }
  return out;
}

// Evaluates the predicates on the complete match, so each may refer to any variable of the
// pattern. The first that is not true ends the check, and an absent one counts as true. Predicates
// inside a quantified group are not covered here; expand_quantified applies them per repetition.
Result<bool> check_pattern_predicates(const TxView& view, const Pattern& pattern, const Row& row,
                                      const Params& params) {
  const auto holds = [&](const OptExpr& where) -> Result<bool> {
    if (!where) return true;
    return is_true(QDB_TRY(evaluate_expr(view, **where, row, params)));
  };
  if (!QDB_TRY(holds(pattern.start.where_))) return false;
  for (const auto& [rel, node] : pattern.steps) {
    if (!QDB_TRY(holds(rel.where_)) || !QDB_TRY(holds(node.where_))) return false;
  }
  return true;
}

namespace {

// A match passed on to `inner` when the pattern's inline predicates hold on
// it, its error passed up; skipped otherwise.
template <class Inner>
auto pattern_predicate_filter(const TxView& view, const Pattern& pattern, const Params& params, Inner& inner) {
  return [&view, &pattern, &params, &inner](const Row& match, const UsedRels& u) -> Result<bool> {
    // Returning true skips this match and keeps the search going; false would end it.
    if (!QDB_TRY(check_pattern_predicates(view, pattern, match, params))) return true;
    return inner(match, u);
  };
}

// A copy of each match on which the inline predicates and then the WHERE
// (when given) hold, appended to `out`; their errors passed up.
auto match_row_callback(const TxView& view, const Pattern& pattern, const Params& params, const Expr* where,
                        std::vector<Row>& out) {
  return [&view, &pattern, &params, where, &out](const Row& match, const UsedRels&) -> Result<bool> {
    if (!QDB_TRY(check_pattern_predicates(view, pattern, match, params))) return true;
    if (!QDB_TRY(match_where_holds(view, where, match, params))) return true;
    out.push_back(match);
    return true;
  };
}

}  // namespace

// Matches with the relationships in `used` already taken, so several patterns of one clause can
// share them without repeating any. The filter refers to the callback by reference and is used
// only within this call.
Result<> match_pattern_used(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                            const Expr* planning, const UsedRels& used, UsedMatchCallback callback,
                            MatchOptions options) {
  QDB_TRY(check_supported(pattern));
  auto filtered = pattern_predicate_filter(view, pattern, params, callback);
  if (pattern.shortest) return run_shortest_pattern(view, pattern, params, row, planning, used, filtered);
  const Anchored a = QDB_TRY(anchor_pattern(view, pattern, params, row, planning));
  return run_anchored(view, a, a.reversed ? *a.reversed : pattern, params, row, planning, used, filtered, options);
}

// Finds the anchors without matching, so that a caller can divide them and pass the parts to
// match_anchor_slice. Shortest paths and relationship anchors return before `sliceable` is set,
// because neither runs from a plain list of nodes.
Result<PatternAnchors> anchor_pattern_for_row(const TxView& view, const Pattern& pattern, const Params& params,
                                              const Row& row, const Expr* planning, bool by_range) {
  QDB_TRY(check_supported(pattern));
  PatternAnchors out;
  if (pattern.shortest) return out;
  Anchored a = QDB_TRY(anchor_pattern(view, pattern, params, row, planning, by_range));
  if (a.rels) return out;
  out.reversed = std::move(a.reversed);
  out.nodes = std::move(a.anchors);
  out.sliceable = true;
  out.scanned_label = a.scanned_label;
  out.ranges = std::move(a.ranges);
  return out;
}

Result<> match_anchor_slice(const TxView& view, const Pattern& pattern, const PatternAnchors& anchors,
                            const Params& params, const Row& row, const Expr* planning,
                            std::span<const NodeId> slice, UsedMatchCallback callback, MatchOptions options,
                            const MatchBatchSink* batches) {
  auto filtered = pattern_predicate_filter(view, pattern, params, callback);
  const Pattern& p = anchors.reversed ? *anchors.reversed : pattern;
  Matcher m(view, p, params, row, UsedRels{}, filtered);
  // The options must be set before deliver_batches, which reads count_matches when it decides
  // whether the last step may write straight into the columns.
  m.set_options(options);
  // Batches bypass the filtered callback. That loses nothing here, as batches_possible refuses
  // patterns with inline predicates and a planning predicate rules batches out; in those cases
  // matches go row by row to the callback.
  if (batches != nullptr && planning == nullptr && Matcher::batches_possible(p)) m.deliver_batches(*batches);
  m.filter_starts(start_filter(planning, p, row));
  m.starts_scanned(anchors.scanned_label);
  return m.run(slice);
}

Result<> for_each_pattern_match(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                                MatchCallback callback) {
  auto plain = [&](const Row& match, const UsedRels&) { return callback(match); };
  return match_pattern_used(view, pattern, params, row, nullptr, UsedRels{}, plain);
}

// Appends the matches to `out`, dividing the anchors among workers when there are enough of them.
// If the divided search fails, `out` is left as it was; on the calling thread, rows found before
// the error remain in it.
Result<> expand_pattern(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                        const Expr* planning, const Expr* filter, std::vector<Row>& out) {
  QDB_TRY(check_supported(pattern));
  if (pattern.shortest) {
    auto sink = match_row_callback(view, pattern, params, filter, out);
    return run_shortest_pattern(view, pattern, params, row, planning, UsedRels{}, sink);
  }
  const Anchored a = QDB_TRY(anchor_pattern(view, pattern, params, row, planning));
  const Pattern& p = a.reversed ? *a.reversed : pattern;
  // A relationship anchor has no list of nodes to divide, so it counts as one chunk.
  const std::size_t chunks = a.rels ? 1 : parallel_chunks_for(a.anchors.size());
  if (chunks < 2) {
    auto sink = match_row_callback(view, pattern, params, filter, out);
    return run_anchored(view, a, p, params, row, planning, UsedRels{}, sink, {});
  }
  using Part = std::vector<Row>;
  auto parts = QDB_TRY(balanced_parallel_map(a.anchors, chunks, [&](std::span<const NodeId> chunk) -> Result<Part> {
    // Each worker reads through a view of its own (views cache token names).
    const TxView local = view;
    std::vector<Row> rows;
    auto sink = match_row_callback(local, pattern, params, filter, rows);
    // Every chunk has its own matcher and row list, so workers share no search state. The pattern,
    // the parameters and the starting row are only read.
    Matcher m(local, p, params, row, UsedRels{}, sink);
    m.filter_starts(start_filter(planning, p, row));
    QDB_TRY(m.run(chunk));
    return rows;
  }));
  // Starting from the present size keeps rows already in `out` and reserves room for all parts at
  // once, so moving them in does not regrow it.
  std::size_t total = out.size();
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return {};
}

}  // namespace qdb::exec
