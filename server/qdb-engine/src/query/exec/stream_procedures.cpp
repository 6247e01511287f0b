/*
 * Builds the result rows of the change stream procedures from the stream of the view's database.
 * Status and position each take one status snapshot and fill their row from it. Reading checks its
 * arguments first, then turns each returned event into one row. Without a stream, status still
 * answers with a row, while position returns a Disabled error. Byte counts, positions and
 * durations pass through capped, since a query integer is signed.
 */
#include "query/exec/stream_procedures.h"

#include <fmt/format.h>

#include <limits>

#include "changes/stream_access.h"
#include "db/database.h"

namespace qdb::exec {
namespace {

constexpr auto kMaxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Clamping comes before the cast, so a count above the largest signed 64-bit value does not turn
// negative.
Value capped(std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(std::min(n, kMaxInt))); }

constexpr std::uint64_t kDefaultReadLimit = 1000;

}  // namespace

Value retention_millis(std::uint64_t seconds, std::uint32_t nanos) {
  std::uint64_t ms = 0;
  // Nanoseconds short of a whole millisecond are dropped: 2 seconds and 1,999,999 nanoseconds give
  // 2000 + 1 = 2001. An overflow in either step replaces the partial result with the largest
  // unsigned value, which capped then lowers.
  if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(ms, nanos / 1'000'000, &ms)) {
    ms = std::numeric_limits<std::uint64_t>::max();
  }
  return capped(ms);
}

ProcedureOutput stream_status_output(const TxView& view) {
  const Database& db = view.database();
  ProcedureOutput out;
  out.columns = {"enabled", "state",       "epoch",    "earliest",     "current",
                 "bytes",   "retentionMs", "maxBytes", "beforeValues", "failure"};
  const auto stream = change_stream_of(db);
  if (!stream) {
    const auto& failure = db.change_stream_error();
    std::vector<Value> row = {Value::boolean(false), Value::string("off")};
    // Fills the seven columns from epoch to beforeValues with default values, so that failure
    // lands in the tenth column and the row matches the header.
    row.resize(9);
    row.push_back(failure ? Value::string(*failure) : Value::null());
    out.rows.push_back(std::move(row));
    return out;
  }
  const StreamStatus s = stream->status();
  // The epoch goes out as hexadecimal text padded with zeros to 16 digits, so 255 reads
  // 00000000000000ff. The order of the values must follow out.columns.
  out.rows.push_back({Value::boolean(true), Value::string(s.state), Value::string(fmt::format("{:016x}", s.epoch)),
                      Value::string(s.earliest.text()), Value::string(s.current.text()), capped(s.bytes),
                      s.retention ? retention_millis(s.retention->first, s.retention->second) : Value::null(),
                      s.max_bytes ? capped(*s.max_bytes) : Value::null(), Value::boolean(s.before_values),
                      s.error ? Value::string(*s.error) : Value::null()});
  return out;
}

Result<ProcedureOutput> stream_position_output(const TxView& view, bool earliest) {
  const Database& db = view.database();
  const auto stream = change_stream_of(db);
  if (!stream) {
    return Unexpected(EngineError::stream(StreamErrorKind::Disabled,
                                          fmt::format("database '{}' has no change stream", db.name())));
  }
  const StreamStatus s = stream->status();
  const ChangeId& id = earliest ? s.earliest : s.current;
  ProcedureOutput out;
  out.columns = {"id", "txId"};
  out.rows.push_back({Value::string(id.text()), capped(id.position)});
  return out;
}

Result<ProcedureOutput> stream_read_output(const TxView& view, const std::vector<Value>& args) {
  if (args.empty() || !args[0].is(Value::Kind::String)) {
    return Unexpected(EngineError::query("qdb.stream.read(from [, limit]) needs a change id string"));
  }
  std::uint64_t limit = kDefaultReadLimit;
  // A missing or null limit keeps the default of 1000. The sign is checked before the cast to
  // unsigned, where -1 would become a huge limit.
  if (args.size() > 1 && !args[1].is(Value::Kind::Null)) {
    if (!args[1].is(Value::Kind::Int) || args[1].as_int() <= 0) {
      return Unexpected(EngineError::query("qdb.stream.read limit must be a positive integer"));
    }
    limit = static_cast<std::uint64_t>(args[1].as_int());
  }
  const std::vector<ChangeEvent> events =
      QDB_TRY(stream_read_from_change_id(view.database(), args[0].as_string(), limit));
  ProcedureOutput out;
  out.columns = {"id", "txId", "seq", "lastInTx", "metadata", "event"};
  out.rows.reserve(events.size());
  for (const ChangeEvent& e : events) {
    out.rows.push_back({Value::string(e.change_id), capped(e.position), Value::integer(e.index),
                        Value::boolean(e.last_in_commit), e.commit, e.event});
  }
  return out;
}

}  // namespace qdb::exec
