// The handlers of statements and results: RUN answered through the
// statement runner with its rows held whole, PULL and DISCARD over the held
// result, and the transaction, routing and upload messages.
#include <fmt/format.h>

#include "bolt/values.h"
#include "log/log.h"
#include "session/session.h"

namespace qdb::session {

using log::LogLevel;

namespace {

constexpr std::size_t kFlushBytes = 65536;

std::int64_t whole_millis(std::uint64_t nanos) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(nanos / 1'000'000, INT64_MAX));
}

const BoltValue* field(const BoltValue::List& fields, std::size_t i, BoltValue::Kind kind) {
  return i < fields.size() && fields[i].is(kind) ? &fields[i] : nullptr;
}

}  // namespace

IoResult<> Session::handle_run(Transport& t, const BoltValue::List& fields) {
  statement_started = listener::mono_now();
  if (auto home = manager->home_database(*principal)) {
    home_database = std::move(*home);
  } else {
    return fail_with_error(t, home.error());
  }
  const BoltValue* query = field(fields, 0, BoltValue::Kind::String);
  if (query == nullptr) return send_failure(t, status::kSyntaxError, "missing query");
  ValueMap params;
  if (const BoltValue* p = field(fields, 1, BoltValue::Kind::Map)) params = bolt_to_value(*p).as_map();
  std::string database = home_database;
  if (const BoltValue* extra = field(fields, 2, BoltValue::Kind::Map)) {
    if (const BoltValue* db = extra->map_get("db"); db != nullptr && db->is(BoltValue::Kind::String) &&
                                                    !db->as_string().empty()) {
      database = db->as_string();
    }
  }
  current_result.reset();
  parked_results.clear();
  rows_pulled = 0;
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "RUN received",
                   {{"conn_id", conn_id}, {"db", database}, {"query_length", static_cast<std::uint64_t>(query->as_string().size())}});
  }
  statement_database = database;
  if (!runner) return fail_statement(t, EngineError::query("no statement runner is configured"));
  auto rows = runner->run(StatementRequest{user, database, query->as_string(), params});
  if (!rows) return fail_statement(t, rows.error());
  result_type = "r";

  BoltValue::List names;
  names.reserve(rows->columns.size());
  for (const auto& c : rows->columns) names.push_back(BoltValue::string(c));
  std::int64_t t_first = 0;
  result_started_at.reset();
  if (statement_started) {
    // The answer ends the statement's timing, so a later failure of the
    // same result is not counted twice; t_last still measures from RUN.
    const auto start = *statement_started;
    statement_started.reset();
    const auto elapsed = elapsed_since(start);
    t_first = whole_millis(elapsed);
    server_state->metrics.record_statement(metrics::Outcome::Ok, elapsed);
    result_started_at = start;
  }
  current_result = std::move(*rows);
  result_ready_at = listener::mono_now();
  std::vector<bolt::MetadataEntry> meta = {{"fields", BoltValue::list(std::move(names))},
                                           {"t_first", BoltValue::integer(t_first)}};
  if (tx_database) {
    current_qid = static_cast<std::int64_t>(next_qid++);
    meta.push_back({"qid", BoltValue::integer(current_qid)});
  } else {
    current_qid = -1;
  }
  return send_success(t, meta);
}

IoResult<> Session::handle_pull(Transport& t, const BoltValue::List& fields, bool discard) {
  std::int64_t n = -1;
  std::int64_t qid = -1;
  if (const BoltValue* extra = field(fields, 0, BoltValue::Kind::Map)) {
    if (const BoltValue* v = extra->map_get("n"); v != nullptr && v->is(BoltValue::Kind::Int)) n = v->as_int();
    if (const BoltValue* v = extra->map_get("qid"); v != nullptr && v->is(BoltValue::Kind::Int)) qid = v->as_int();
  }
  if (n == 0 || n < -1) {
    return send_failure(t, status::kQuarvelRequestInvalid, "n must be a positive row count, or -1 for all remaining rows");
  }
  if (qid != -1 && qid != current_qid) return send_failure(t, status::kQuarvelRequestInvalid, "no open result has that qid");

  std::string out;
  std::uint64_t sent = 0;
  if (current_result) {
    auto& rows = current_result->rows;
    const std::uint64_t total = rows.size();
    const std::uint64_t start = std::min<std::uint64_t>(rows_pulled, total);
    std::uint64_t end = total;
    // Saturating: n may be as large as 2^63 - 1.
    if (n > 0 && total - start > static_cast<std::uint64_t>(n)) end = start + static_cast<std::uint64_t>(n);
    if (!discard) {
      const bool v5 = bolt5();
      for (std::uint64_t i = start; i < end; ++i) {
        bolt::write_record(v5, rows[i], out);
        if (out.size() >= kFlushBytes) {
          if (auto w = t.send_bytes(out); !w) return w;
          out.clear();
        }
      }
      sent = end - start;
    }
    if (end < total) {
      rows_pulled = end;
      server_state->metrics.rows_streamed.fetch_add(sent, std::memory_order_relaxed);
      t.buffer_output(out);
      return send_success(t, {{"has_more", BoltValue::boolean(true)}});
    }
    current_result.reset();
  }
  server_state->metrics.rows_streamed.fetch_add(sent, std::memory_order_relaxed);
  rows_pulled = 0;
  std::int64_t t_last = 0;
  if (result_started_at) {
    t_last = whole_millis(elapsed_since(*result_started_at));
    result_started_at.reset();
  }
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "query streamed",
                   {{"conn_id", conn_id}, {"rows", sent}, {"duration_ms", t_last}});
  }
  ++bookmark_counter;
  t.buffer_output(out);
  return send_success(t, {{"has_more", BoltValue::boolean(false)},
                          {"type", BoltValue::string(result_type)},
                          {"bookmark", BoltValue::string(fmt::format("qdb:{}", bookmark_counter))},
                          {"db", BoltValue::string(statement_database)},
                          {"t_last", BoltValue::integer(t_last)}});
}

IoResult<> Session::handle_begin(Transport& t, const BoltValue::List&) {
  return send_failure(t, status::kStartFailed, "explicit transactions are not available on this server");
}

IoResult<> Session::handle_commit(Transport& t) {
  return send_failure(t, status::kTransactionNotFound, "no open transaction to commit");
}

IoResult<> Session::handle_rollback(Transport& t) {
  return send_failure(t, status::kTransactionNotFound, "no open transaction to roll back");
}

IoResult<> Session::handle_route(Transport& t, const BoltValue::List&) {
  return send_failure(t, status::kRequestInvalid, "routing is not available on this server");
}

IoResult<> Session::handle_upload(Transport& t, std::uint8_t, const BoltValue::List&) {
  return send_failure(t, status::kRequestInvalid, "Neo4j dump upload is not available on this server");
}

}  // namespace qdb::session
