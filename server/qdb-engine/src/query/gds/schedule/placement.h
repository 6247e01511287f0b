// placement.h: place_task, the search's only way of choosing a placement for
// one task (its start and the timelines of its needs), and the free start
// intervals of a task on one timeline, which carry the capacity, changeover,
// travel, set-up and maxWork logic. Greedy and local: at most 64 candidate
// starts per call. A failed placement leaves the plan as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/gds/schedule/plan.h"

namespace qdb {

struct StartInterval {
  double first = 0;
  double last = 0;
};

struct PlaceOutcome {
  enum class Tag : std::uint8_t {
    Reason = 0,  // the task's precheck code
    ParticipantsBusy = 1,
    ResourcesBusy = 2,
    RuleLimit = 3,  // with the rule type name
    NoCommonTime = 4,
    Placed = 0xFF,
  };
  Tag tag = Tag::NoCommonTime;
  std::uint8_t reason = 0;
  std::string_view rule;  // a static type name

  bool placed() const { return tag == Tag::Placed; }
};

struct PlaceRequest {
  std::optional<std::span<const std::uint32_t>> allowed;  // none: every candidate
  bool pin = false;
  double pin_start = 0;
  double hint_start = 0;
  bool offer_hint = false;
  bool diagnose = false;
};

// Placement keeps its working buffers on the thread from call to call, and
// gives large ones back when the call ends; while a scope lives, calls on
// the thread keep them until the outermost scope ends (a search holds one
// around its many placements).
class PlacementScope {
 public:
  PlacementScope();
  PlacementScope(const PlacementScope&) = delete;
  PlacementScope& operator=(const PlacementScope&) = delete;
  ~PlacementScope();
};

// The task is unplaced when a placing call is made. Without `diagnose`, a
// Placed outcome has recorded the task's old placement and applied the new.
PlaceOutcome place_task(SearchState& s, std::uint32_t task, const PlaceRequest& req);

// The part of `intervals` (sorted, disjoint) in which the task may start on
// the timeline as the plan stands.
std::vector<StartInterval> free_start_windows(const SearchState& s, std::uint32_t timeline, std::uint32_t task,
                                              std::vector<StartInterval> intervals);

// Removes every start strictly between the busy bounds a and b.
void cut_start_window(std::vector<StartInterval>& intervals, double a, double b);

// The reason shown for a task the final plan leaves unplaced: "NotChosen"
// when it could be placed now, else the outcome's name ("RuleLimit:{type}").
std::string explain_unassigned(SearchState& s, std::uint32_t task);

}  // namespace qdb
