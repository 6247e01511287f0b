// result_views.h: a finished run's result with every view's data made from
// it once: prepare_result's texts and counts, then the schedules. Pure and
// possibly slow on a large result, so the query thread calls it and the GUI
// thread only reads the record.
#pragma once

#include "client/query.h"
#include "explore/outcome.h"

namespace qdb::app {

PreparedResult build_result_views(ScriptOutcome outcome);

}  // namespace qdb::app
