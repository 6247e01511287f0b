// result_metadata.h: what describes a result beyond its rows: the statement
// type ("r", "w", "s"), the "stats" map of update counters and the "plan"
// map of an EXPLAIN. Pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bolt/packstream.h"
#include "db/options.h"
#include "session/statement_runner.h"

namespace qdb::session {

// "s" for SHOW and schema texts, "w" for texts that look like writes, else
// "r"; plain substring tests over the ASCII upper-cased text.
std::string_view statement_type(std::string_view query);

// The non-zero counters in their fixed order; none when all are 0.
std::optional<bolt::BoltValue> query_stats_metadata(const UpdateStats& stats);

// One operator of a plan: its text and detail lines (no profile figures).
struct PlanOperator {
  std::string text;
  std::vector<std::string> details;
};
// Nested maps, the last operator the root; none for no operators.
std::optional<bolt::BoltValue> plan_tree(const std::vector<PlanOperator>& operators);
// ("plan", tree) of an EXPLAIN's rows: a row whose first value is text
// beginning with a space details the operator before it.
std::optional<std::pair<std::string, bolt::BoltValue>> plan_metadata(bool explain, const ServerRows& result);
// ("profile", tree) of a PROFILE: one operator per top-level clause, the last
// the root, each with its rows, dbHits (candidates examined) and time in
// nanoseconds; none for no entries.
std::optional<std::pair<std::string, bolt::BoltValue>> profile_metadata(const std::vector<ProfileEntry>& entries);

}  // namespace qdb::session
