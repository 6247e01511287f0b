// seek_choice.h: plan_node_seek, which turns one node pattern and one
// optional predicate into a NodeAccess: an id seek, the index seek that the
// index sets say returns the fewest nodes, a label scan, a scan of all nodes,
// or the empty result. Sizes are known only for literal seek values; callers
// that have a row fold its values in first (pattern_access.h).
//
// Planning never fails and never changes its inputs. It can run for every
// input row of a pattern, so it estimates a first candidate only when a
// second one competes, caps counts at the size to beat, and settles at once
// on an equality seek of unknown size or of size 0 or 1.
// Reads the view only; thread-safe for concurrent readers of one database.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "query/plan/node_access.h"
#include "query/plan/plan_view.h"
#include "query/plan/seek_predicates.h"

namespace qdb {

inline constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
// Composite equality seeks probe at most this many key tuples.
inline constexpr std::size_t kMaxCompositeSeekTuples = 64;

// `seekable` tells which of the predicate's values it may seek on (see
// SeekValueTest); inline values are judged by expr_is_seek_value.
NodeAccess plan_node_seek(const PlanView& view, const NodePattern& pattern, const Expr* predicate,
                          SeekValueTest seekable = kConstantSeekValue);

// The running best candidate of a plan and what is known of its size.
struct BestSeek {
  enum class State : std::uint8_t { NotEstimated, Unknown, Known };
  std::optional<NodeAccess> access;
  State state = State::NotEstimated;
  std::uint64_t size = 0;
};

// Offers a candidate: the first becomes the best unestimated; a later one
// replaces it only with a known size strictly below the best's known size.
void consider_seek_candidate(const PlanView& view, BestSeek& best, NodeAccess candidate);

// The number of nodes the seek would return, or none when it cannot be told
// before running it. Counts that stop early at the cap may answer any value
// at or above it.
std::optional<std::uint64_t> estimate_seek_size(const PlanView& view, const NodeAccess& access, std::uint64_t cap);
// For NodeIndexSeek and NodeCompositeIndexSeek with literal values.
std::optional<std::uint64_t> estimate_equality_seek(const PlanView& view, const NodeAccess& access);

// The cartesian product of the values' numeric key forms; none when a value
// has none or the product passes kMaxCompositeSeekTuples.
std::optional<std::vector<std::vector<Value>>> composite_seek_keys(std::span<const Value> values);

}  // namespace qdb
