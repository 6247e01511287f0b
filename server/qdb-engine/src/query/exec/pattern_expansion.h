// pattern_expansion.h: laying one path pattern onto the graph for one input
// row. Each match is the input row with the pattern's variables bound: node
// and relationship variables to Node and Rel cells, a path variable to the
// list of element maps. Matching is relationship-isomorphic and
// node-homomorphic within one match.
//
// A pattern is anchored at its cheaper end (anchors.h; reversed when the last
// node is the cheaper one) and expanded depth first: fixed steps,
// variable-length steps (an explicit stack, so path length never deepens the
// call stack) and quantified groups. An undirected step takes a self-loop
// once. shortestPath and allShortestPaths search breadth first from the
// first node. Reads go through the view; the loops poll the thread's query
// control.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/row_batch.h"
#include "query/exec/tx_view.h"
#include "query/exec/used_rels.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb::exec {

// Answers whether the enumeration goes on.
using MatchCallback = FunctionRef<Result<bool>(const Row& match)>;

// A complete match and the relationships it used (those given in, first).
using UsedMatchCallback = FunctionRef<Result<bool>(const Row& match, const UsedRels& used)>;

// What the caller lets the matching leave out.
struct MatchOptions {
  // The caller treats matches binding the same variables alike: a single
  // directed variable-length step with no variable, path or WHERE of its
  // own, from *0 or *1, may then give each end node reached once per start
  // (a breadth-first search) instead of once per walk. Walks and trails of
  // such a step reach the same end nodes.
  bool distinct_ends = false;
  // Variables whose values must keep coming in the order the walks give
  // (the caller groups by them): a search from a start whose far end is one
  // of them walks. Null for none.
  const std::vector<std::string>* ordered = nullptr;
  // The caller only counts the matches: each complete match adds one here
  // instead of being delivered, so no row is built for it. Only for a
  // pattern without a path variable or inline WHERE, whose matches would
  // all be delivered as they are. Null to deliver them.
  std::uint64_t* count_matches = nullptr;
};

// The matching of one pattern for one row, with the relationships earlier
// patterns of the same clause bound excluded; `planning` steers the anchor,
// the inline predicates are checked, `filter` is not (the caller's).
Result<> match_pattern_used(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                            const Expr* planning, const UsedRels& used, UsedMatchCallback callback,
                            MatchOptions options = {});

// A pattern anchored for one row, for callers that match it slice by slice
// of its anchor nodes (on several threads). Not sliceable: shortest paths
// and relationship index anchors, which run whole.
struct LabelScanRanges;
struct PatternAnchors {
  std::optional<Pattern> reversed;  // the form matched, when it was reversed
  std::vector<NodeId> nodes;
  bool sliceable = false;
  // Set when `nodes` are every node the view shows with this label.
  std::optional<LabelId> scanned_label;
  // Set, with `nodes` empty, when the anchors are a label scan's ranges
  // (anchors.h), read range by range by whoever matches them.
  std::shared_ptr<const LabelScanRanges> ranges;
};
// `by_range`: a plain label scan may answer its ranges instead of its nodes.
Result<PatternAnchors> anchor_pattern_for_row(const TxView& view, const Pattern& pattern, const Params& params,
                                              const Row& row, const Expr* planning, bool by_range = false);
// The matches from a slice of the anchors with the inline predicates
// holding, as match_pattern_used gives them for the same planning
// predicate (which the caller applies to every match).
//
// With `batches`, matches go there as batches of rows (row_batch.h) instead,
// in the same order, when the pattern's matches are its variables alone: no
// path variable, no inline WHERE, no planning predicate, no quantified group
// and no variable-length step with a variable. Each batch holds the rows of
// up to kBatchRows matches as the row, with a node or relationship column
// per variable the matching binds; a sink answering false stops it.
using MatchBatchSink = FunctionRef<Result<bool>(const RowBatch& batch)>;
Result<> match_anchor_slice(const TxView& view, const Pattern& pattern, const PatternAnchors& anchors,
                            const Params& params, const Row& row, const Expr* planning,
                            std::span<const NodeId> slice, UsedMatchCallback callback,
                            MatchOptions options = {}, const MatchBatchSink* batches = nullptr);

// A quantified group's element variables in path order: its start node,
// then per step its relationship and node ("" for an unnamed one).
std::vector<std::string> quantified_group_slots(const QuantifiedPath& group);
// The named ones, each once, without the executor's hidden names.
std::vector<std::string> quantified_group_variables(const QuantifiedPath& group);

// The pattern read from its last node to its first.
Pattern reverse_pattern(const Pattern& pattern);

// Every match, with its inline predicates holding and, when given, the
// filter predicate the boolean true, appended to `out`. The planning
// predicate may only steer how anchors are found.
Result<> expand_pattern(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                        const Expr* planning, const Expr* filter, std::vector<Row>& out);

// Every match whose inline predicates hold, one at a time, until the
// callback answers stop or fails.
Result<> for_each_pattern_match(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                                MatchCallback callback);

// Whether every inline WHERE of the pattern is the boolean true for a row in
// which its variables are bound: the start node's, then each step's
// relationship and node, stopping at the first that is not.
Result<bool> check_pattern_predicates(const TxView& view, const Pattern& pattern, const Row& row,
                                      const Params& params);

}  // namespace qdb::exec
