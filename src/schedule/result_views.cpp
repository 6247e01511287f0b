/*
 * Runs prepare_result first, then derives the schedule and spatial data from the rows it leaves in
 * the record.
 */
#include "schedule/result_views.h"

#include <memory>

#include "schedule/schedule.h"
#include "shapes/spatial.h"

namespace qdb::app {

PreparedResult build_result_views(ScriptOutcome outcome) {
  PreparedResult p = prepare_result(std::move(outcome));
  auto set = std::make_shared<ScheduleSet>(schedule_rows(p.result.columns, p.result.rows));
  // Read before the move below empties the pointer.
  p.has_schedule = !set->schedules.empty();
  p.schedule = std::move(set);
  p.spatial_values = std::make_shared<const SpatialRows>(spatial_rows(p.result.columns, p.result.rows));
  return p;
}

}  // namespace qdb::app
