// stream_procedures.h: the procedures that look at the statement's database's
// change stream: qdb.stream.status (always one row; "off" without a
// stream), qdb.stream.current and qdb.stream.earliest (one change id and its
// position) and qdb.stream.read (the events after a change id, oldest
// first). Read only; the status is copied under the stream's own lock.
#pragma once

#include <string_view>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

ProcedureOutput stream_status_output(const TxView& view);
// `earliest`: qdb.stream.earliest, else qdb.stream.current.
Result<ProcedureOutput> stream_position_output(const TxView& view, bool earliest);
Result<ProcedureOutput> stream_read_output(const TxView& view, const std::vector<Value>& args);

// The whole milliseconds of a duration of seconds and nanoseconds,
// saturating, then capped at the largest Int.
Value retention_millis(std::uint64_t seconds, std::uint32_t nanos);

}  // namespace qdb::exec
