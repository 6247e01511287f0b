// search.h: schedule_search, the solver: seeded randomized greedy
// constructions, then destroy-and-repair improvement with simulated-annealing
// acceptance, then verification of the best plan against the hard rules.
// Single-threaded; polls the thread's statement and run controls per task
// placed and per iteration. The same seed and model give the same plan
// unless a time budget or cancellation cuts the search short.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/gds/schedule/plan.h"
#include "query/gds/schedule/score.h"
#include "util/clock.h"

namespace qdb {

struct SearchOutcome {
  PlanScore score;
  std::uint64_t iterations = 0;
};

// On success the state's plan is the best plan found and has passed
// verification. The clock times the improvement phase's budget.
Result<SearchOutcome> schedule_search(SearchState& s, const Clock& clock = Clock::system());

// The construction phase alone: the seeded runs, each placing the tasks in
// construction order; the best run's plan is left in the state (not yet
// verified) and its score returned.
Result<PlanScore> construct_plan(SearchState& s);

// The tasks in construction order: shuffled, then stably sorted by priority,
// fewest candidates, largest total need and most participants.
std::vector<std::uint32_t> priority_order(SearchState& s, std::vector<std::uint32_t> tasks);

// Whether a change from `current` to `next` is taken without the annealing
// test: +1 accept, -1 go to the test, 0 no tier decided (also the test).
int score_compare_tolerant(const ScheduleModel& m, const PlanScore& current, const PlanScore& next);
double score_energy(const ScheduleModel& m, const PlanScore& s);

// The hard-rule check of a finished plan: empty when it passes, else the
// failed check's message.
std::string verify_plan(const SearchState& s);

}  // namespace qdb
