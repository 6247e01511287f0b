// The handlers of statements and results: RUN from intake to answer, PULL
// and DISCARD over the open result, ROLLBACK, ROUTE, and the messages whose
// handlers live elsewhere.
#include <fmt/format.h>

#include "bolt/values.h"
#include "log/log.h"
#include "manager/deferred_result.h"
#include "session/result_memory.h"
#include "session/result_metadata.h"
#include "session/runners.h"
#include "session/session.h"
#include "session/statement_text.h"
#include "text/unicode.h"
#include "util/heap.h"

namespace qdb::session {

using log::LogLevel;

namespace {

// Carries a statement from RUN through its result to the end of its transaction. handle_run leaves
// the answer either as finished rows in current_result or as a deferred_result evaluated page by
// page, and handle_pull looks for the deferred one first. Inside a transaction each result has a
// qid, and the results not being read wait in parked_results. Rights are checked at RUN and again
// through execute_security_command before rows leave, and the transaction's collected requirements
// once more at commit. The tx_ members describe the open transaction; tx_database being set is
// what marks it open.
constexpr std::size_t kFlushBytes = 65536;
// The most rows one deferred page evaluates.
constexpr std::uint64_t kDeferredBatch = 16384;

// Rounds down: 1,999,999 nanoseconds give 1, and anything under a millisecond gives 0.
std::int64_t whole_millis(std::uint64_t nanos) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(nanos / 1'000'000, INT64_MAX));
}

// A missing field and one of the wrong kind both give null, so callers treat them alike; a RUN
// whose parameters are not a map runs with none. The pointer refers into the message's list and
// must not outlive it.
const BoltValue* field(const BoltValue::List& fields, std::size_t i, BoltValue::Kind kind) {
  return i < fields.size() && fields[i].is(kind) ? &fields[i] : nullptr;
}

// A non-empty "db" text of an extra map.
std::optional<std::string> extra_database(const BoltValue* extra) {
  if (extra == nullptr) return std::nullopt;
  const BoltValue* db = extra->map_get("db");
  // A db that is null, of another kind or empty counts as not given, so the caller's default
  // applies.
  if (db == nullptr || !db->is(BoltValue::Kind::String) || db->as_string().empty()) return std::nullopt;
  return db->as_string();
}

// The server's limit, or a shorter positive "tx_timeout" in milliseconds.
std::optional<QueryTimeout> statement_timeout(const std::optional<DurationSetting>& server_limit,
                                              const BoltValue* extra) {
  std::optional<QueryTimeout> limit;
  if (server_limit) limit = QueryTimeout{server_limit->seconds, server_limit->nanos};
  if (extra == nullptr) return limit;
  const BoltValue* t = extra->map_get("tx_timeout");
  if (t == nullptr || !t->is(BoltValue::Kind::Int) || t->as_int() <= 0) return limit;
  // With a server limit of 30 s, a tx_timeout of 1500 becomes 1 s and 500,000,000 ns and wins;
  // 45000 becomes 45 s and the 30 s stay. Zero, negative or non-integer values were dropped above,
  // so a client cannot lift the limit.
  const auto ms = static_cast<std::uint64_t>(t->as_int());
  const QueryTimeout asked{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  if (!limit || asked.seconds < limit->seconds || (asked.seconds == limit->seconds && asked.nanos < limit->nanos)) {
    return asked;
  }
  return limit;
}

// Running as another user is not offered; a request for it is refused
// rather than ignored, which would run the statement as the caller.
bool asks_impersonation(const BoltValue* extra) {
  if (extra == nullptr) return false;
  const BoltValue* imp = extra->map_get("imp_user");
  // An explicit null counts as no request.
  return imp != nullptr && !imp->is(BoltValue::Kind::Null);
}

constexpr std::string_view kNoImpersonation = "impersonation (imp_user) is not supported; sign in as that user";

bool is_replication_procedure(std::string_view lower) {
  return lower == "qdb.replication.followers" || lower == "qdb.replication.release" || lower == "qdb.replication.read";
}

// Only a CALL that names the replication procedures near its start is parsed
// ahead of its runner: any other statement, however long, is parsed once.
bool may_call_replication(std::string_view query) {
  // A cheap filter that may let other calls through: a match only costs a parse, and the
  // procedure's name is compared exactly afterwards.
  const StatementPrefix prefix(query);
  return prefix.starts_with("call") && prefix.view().find("replication") != std::string_view::npos;
}

}  // namespace

// The intake runs in a fixed order: read the fields, put away the previous result, then offer the
// text to the handlers that answer it themselves (security, query listing, dbms, subscriptions,
// administration) before the runner gets it. Those handlers are reached before the access check on
// the target database, which therefore does not cover them.
IoResult<> Session::handle_run(Transport& t, const BoltValue::List& fields) {
  statement_started = listener::mono_now();
  // Read again for each statement, so a home database changed while the connection is open takes
  // effect at the next RUN.
  if (auto home = manager->home_database(*principal)) {
    home_database = std::move(*home);
  } else {
    return fail_with_error(t, home.error());
  }
  const BoltValue* query_field = field(fields, 0, BoltValue::Kind::String);
  if (query_field == nullptr) return send_failure(t, status::kSyntaxError, "missing query");
  const std::string query = query_field->as_string();
  ValueMap params;
  if (const BoltValue* p = field(fields, 1, BoltValue::Kind::Map)) {
    // The engine's form of the parameters is part of the message's memory.
    ByteCharge unbudgeted;
    std::optional<Value> converted = bolt_to_value(*p, message_charge != nullptr ? *message_charge : unbudgeted);
    if (!converted) return send_failure(t, status::kRequestInvalid, bolt::over_budget_text(*message_charge->budget()));
    params = converted->as_map();
  }
  const BoltValue* extra = field(fields, 2, BoltValue::Kind::Map);
  if (asks_impersonation(extra)) return send_failure(t, status::kForbidden, kNoImpersonation);

  // A new statement: the previous result is parked inside a transaction,
  // dropped outside one.
  deferred_result.reset();
  // Parking has to come before the resets below: it moves the plan, the pending check and the
  // pending command into the parked entry, which would otherwise reopen without its rights check.
  if (tx_database) {
    park_current_result();
  } else {
    current_result.reset();
    parked_results.clear();
  }
  rows_pulled = 0;
  result_plan.reset();
  pending_check.reset();
  pending_command.reset();
  show_databases = false;

  // No value means the text is no security command; an error ends the statement; the flag inside
  // is true for a command that changes the catalog and false for one that only shows it.
  if (auto security = manager->classify_security_command(query)) {
    if (!*security) return fail_with_error(t, security->error());
    if (**security && tx_database) {
      return send_failure(t, status::kSemanticError, "security administration requires auto-commit");
    }
    auto answer = manager->run_security_command(*principal, query, params);
    if (!answer) return fail_with_error(t, answer.error());
    // A command may return a new principal for this session; later checks must use it, not the one
    // the command started with.
    if (answer->refreshed) principal = std::move(*answer->refreshed);
    // A showing command runs again at PULL; one that changed the catalog ran
    // here, once.
    if (!**security) pending_command = PendingCommand{query, params};
    statement_database = "system";
    result_type = "s";
    result_stats = {};
    return send_run_success(t, ServerRows{std::move(answer->columns), std::move(answer->rows)});
  }
  if (auto listed = list_queries(query, params)) {
    result_stats = {};
    statement_database = "system";
    result_type = "r";
    return send_run_success(t, std::move(*listed));
  }
  if (auto answered = run_dbms_procedure(query)) {
    // Marks the rows as replaceable: the first PULL builds the listing anew.
    show_databases = istarts_with(trim_white_space(query), "show database");
    if (auto checked = manager->session_user(*principal); checked && checked->password_change_required) {
      return send_failure(t, status::kCredentialsExpired, "change your password first");
    }
    result_stats = {};
    statement_database = "system";
    result_type = "r";
    return send_run_success(t, std::move(*answered));
  }

  const std::optional<std::string> asked = extra_database(extra);
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "RUN received",
                   {{"conn_id", conn_id}, {"db", asked.value_or("")},
                    {"query_length", static_cast<std::uint64_t>(query.size())}});
  }
  if (auto [taken, answer] = run_subscription_statement(t, query, params); taken) return answer;
  if (auto [taken, answer] = run_admin_statement(t, query); taken) return answer;
  // The open transaction's database comes first, then the one asked for, then the home database.
  // Inside a transaction, naming the same database again is accepted.
  std::string database = tx_database ? *tx_database : asked.value_or(home_database);
  if (asked && tx_database && *asked != *tx_database) {
    return send_failure(t, status::kSemanticError, "cannot switch database inside a transaction");
  }
  if (auto access = manager->require_privilege(*principal, server::kPrivilegeAccess, database, "*"); !access) {
    return fail_with_error(t, access.error());
  }
  // Statements of a transaction share its control, so its time limit runs across all of them and a
  // tx_timeout sent with a RUN there is ignored.
  const std::shared_ptr<QueryControl> control =
      tx_database && tx_control ? tx_control
                                : server_state->statement_control(statement_timeout(server_state->query_timeout, extra));
  // The shared control may have run out between two statements; the transaction is then rolled
  // back before the failure is sent.
  if (auto live = check_deadline(*control); !live) {
    rollback_open_work();
    return fail_statement(t, live.error());
  }
  // Released when RUN is done with the statement, or, for a result read as
  // it is pulled, once its rows are all pulled or discarded.
  server::QueryGuard registered = server_state->queries->register_query(conn_id, user, database, query, control);

  // The import that finishes an upload runs only on the database the upload
  // found empty.
  if (const server::DatabaseIdentity pinned = std::exchange(upload_database, nullptr)) {
    auto now = manager->lookup_database(database);
    // Identities are compared by pointer, not by name, so an equal name alone does not pass. The
    // exchange above cleared the member, so the comparison guards just this one statement.
    if (!now || now->get() != pinned.get()) {
      return send_failure(t, status::kRequestInvalid, "target database changed during upload; upload again");
    }
  }
  // The replication procedures a follower calls: the server notes who reads.
  if (!tx_database && may_call_replication(query)) {
    auto call = manager->single_procedure_call(query, params);
    // A call with YIELD, one of another procedure or one that fails to parse here falls through to
    // the runner like other statements.
    if (call && *call && !(*call)->yields && is_replication_procedure((*call)->name)) {
      if (auto allowed = manager->check_statement_privileges(*principal, database, query); !allowed) {
        return fail_with_error(t, allowed.error());
      }
      result_stats = {};
      result_type = "r";
      statement_database = database;
      auto rows = run_replication_procedure(database, (*call)->name, (*call)->args);
      if (!rows) return send_failure(t, status::status_code_for_error(rows.error()), rows.error().to_string());
      return send_run_success(t, std::move(*rows));
    }
  }

  statement_database = database;
  if (!runner) return fail_statement(t, EngineError::query("no statement runner is configured"));
  StatementRequest request{conn_id, user, *principal, database, query, params, control};
  request.transaction = tx_read_only ? tx_snapshot.get() : tx_database_handle.get();
  request.read_transaction = tx_database.has_value() && tx_read_only;
  // Only an auto-commit read outside "system" may be read as it is pulled.
  request.stream_min_rows = tx_database || database == "system" ? 0 : server_state->stream_min_rows;
  request.peer = peer;
  request.results_memory = server_state->results_memory;
  // The lambda bounds the watch's lifetime: it is gone before the outcome is examined or anything
  // is written to the client.
  StatementOutcome outcome = [&] {
    // Nothing else is read while the statement runs: the watch stops it if
    // the client hangs up or sends RESET meanwhile.
    const bool plain = t.kind() == listener::TransportKind::Bolt;
    const server::StatementWatch::Watch watched =
        server_state->watch->watch(t.fd(), control, plain, plain ? t.buffered_input() : std::string_view());
    return runner->run(request);
  }();
  if (give_back_memory_after(*control)) give_back_pending = true;
  if (deferred_result && deferred_result->held_bytes() >= kReturnMemoryAfterBytes) give_back_pending = true;
  if (!outcome) {
    StatementFailure& f = outcome.error();
    const auto kind = f.error.kind();
    // The path tells how far the failure reaches. Statement failures end an open transaction only
    // on a timeout or termination, general ones end any write transaction, and coded ones carry
    // their own status and roll nothing back here.
    switch (f.path) {
      case StatementFailure::Path::Statement:
        if (tx_database && (kind == EngineError::Kind::Timeout || kind == EngineError::Kind::Terminated)) {
          rollback_open_work();
        }
        return fail_statement(t, f.error);
      case StatementFailure::Path::General:
        // A statement refused its rights ends the write transaction: its
        // unit may already hold what earlier statements wrote.
        if (tx_database && !tx_read_only) rollback_open_work();
        return fail_with_error(t, f.error);
      case StatementFailure::Path::Coded:
        current_result.reset();
        return send_failure(t, f.code, f.error.to_string());
    }
  }
  // The size limits apply after the statement has run, so for an auto-commit write the refusal
  // cannot undo anything.
  if (auto held = hold_result(outcome->result, outcome->stats.has_updates()); !held) {
    return send_failure(t, status::kExecutionFailed, held.error());
  }
  result_type = std::string(statement_type(query));
  result_stats = outcome->stats;
  result_plan = outcome->profile ? profile_metadata(*outcome->profile) : plan_metadata(outcome->explain, outcome->result);
  // Merged before the move on the next line empties it. The sum is checked again at commit;
  // pending_check covers this result alone while its rows are pulled.
  if (tx_database) tx_requirements.merge(outcome->requirements);
  pending_check = PendingCheck{database, std::move(outcome->requirements)};
  if (outcome->deferred) {
    server_state->metrics.results_deferred.fetch_add(1, std::memory_order_relaxed);
    // The registration goes with the deferred result, so the query stays registered while its rows
    // are still being evaluated, and the control keeps its deadline in force between pages.
    deferred_result = StreamedResult(std::move(outcome->deferred), std::move(registered), control);
  }
  // A statement whose rows are all made is over before RUN answers.
  registered.release();
  return send_run_success(t, std::move(outcome->result));
}

// Charges a result against three limits in turn: its own size, the total of the connection's open
// results, and the server-wide budget. With limits of 100 and 150 bytes and 80 bytes parked, a
// result of 90 passes the first check but fails the second, as 170 exceeds 150. On success the
// charge moves into the result and stays with it; a refusal leaves the result uncharged.
std::expected<void, std::string> Session::hold_result(ServerRows& result, bool committed_changes) {
  const std::uint64_t bytes = result_bytes(result);
  std::uint64_t open = 0;
  for (const auto& [qid, parked] : parked_results) open += parked.result.held.bytes();
  std::string refusal;
  ByteCharge held(server_state->results_memory);
  if (bytes > max_result_bytes) {
    refusal = fmt::format("the result holds {} bytes, more than the {} one result may hold; return fewer or smaller rows",
                          bytes, max_result_bytes);
  } else if (bytes + open > max_session_result_bytes) {
    refusal = fmt::format("the open results of this connection would hold {} bytes, more than {}; pull or discard them "
                          "first",
                          bytes + open, max_session_result_bytes);
  } else if (!held.add(bytes)) {
    const ByteBudget& budget = *server_state->results_memory;
    refusal = fmt::format("the result holds {} bytes, and the results held open on this server would pass {} ({} "
                          "bytes); pull or discard open results first, or return fewer or smaller rows",
                          bytes, budget.setting(), budget.limit());
  } else {
    result.held = std::move(held);
    return {};
  }
  // A write's changes stand though its rows are refused: the client must
  // not take the failure for a rollback and write again.
  if (committed_changes && !tx_database) refusal += "; the statement's changes are committed";
  return std::unexpected(std::move(refusal));
}

// Installs the rows as current_result, starts the timing of the result and sends the column names.
// An elapsed time of 2,500,000 ns is reported as t_first 2 and logged as 2500 microseconds.
IoResult<> Session::send_run_success(Transport& t, ServerRows result) {
  BoltValue::List names;
  names.reserve(result.columns.size());
  for (const auto& c : result.columns) names.push_back(BoltValue::string(c));
  std::int64_t t_first = 0;
  result_started_at.reset();
  if (statement_started) {
    // The answer ends the statement's timing, so a later failure of the
    // same result is not counted twice; t_last still measures from RUN.
    const auto start = *statement_started;
    statement_started.reset();
    const auto elapsed = elapsed_since(start);
    t_first = whole_millis(elapsed);
    if (log::enabled(LogLevel::Debug)) {
      log::log_event(LogLevel::Debug, "query produced result",
                     {{"conn_id", conn_id}, {"db", statement_database}, {"duration_us", elapsed / 1000},
                      {"rows", static_cast<std::uint64_t>(result.rows.size())},
                      {"cols", static_cast<std::uint64_t>(result.columns.size())}});
    }
    server_state->metrics.record_statement(metrics::Outcome::Ok, elapsed);
    result_started_at = start;
  }
  result_ready_at = listener::mono_now();
  current_result = std::move(result);
  rows_pulled = 0;
  std::vector<bolt::MetadataEntry> meta = {{"fields", BoltValue::list(std::move(names))},
                                           {"t_first", BoltValue::integer(t_first)}};
  if (tx_database) {
    // The first result of a transaction gets qid 0. Outside one there is a single open result,
    // marked -1 and not addressable by number.
    current_qid = static_cast<std::int64_t>(next_qid++);
    meta.push_back({"qid", BoltValue::integer(current_qid)});
  } else {
    current_qid = -1;
  }
  return send_success(t, meta);
}

// Moves the current result, with everything its later PULL needs, into parked_results under its
// qid. Members are exchanged for empty values so that nothing leaks into the next statement; the
// database and type are copied, as each new statement that succeeds sets them.
void Session::park_current_result() {
  if (!current_result) return;
  ServerRows taken = std::move(*current_result);
  current_result.reset();
  // A result made outside a transaction has no qid to be found by, so it is dropped.
  if (current_qid < 0) return;
  OpenResult parked;
  parked.result = std::move(taken);
  parked.rows_pulled = std::exchange(rows_pulled, 0);
  parked.result_ready_at = std::exchange(result_ready_at, std::nullopt);
  parked.result_started_at = std::exchange(result_started_at, std::nullopt);
  parked.result_stats = std::exchange(result_stats, UpdateStats{});
  parked.statement_database = statement_database;
  parked.result_type = result_type;
  parked.result_plan = std::exchange(result_plan, std::nullopt);
  parked.pending_check = std::exchange(pending_check, std::nullopt);
  parked.pending_command = std::exchange(pending_command, std::nullopt);
  parked.show_databases = std::exchange(show_databases, false);
  parked_results.insert_or_assign(current_qid, std::move(parked));
}

bool Session::select_result(std::int64_t qid) {
  // In a transaction -1 means the latest statement: with next_qid at 3 it is qid 2. Before any
  // statement it works out as -1, which selects nothing and succeeds.
  const std::int64_t target = qid == -1 && tx_database ? static_cast<std::int64_t>(next_qid) - 1 : qid;
  if (target == -1) return true;
  // The current result may be used up already. Asking for it by number then fails, while -1
  // succeeds and gives an empty answer.
  if (target == current_qid) return current_result.has_value() || qid == -1;
  auto it = parked_results.find(target);
  if (it == parked_results.end()) return false;
  // The entry leaves the map before the current result is parked into it, and current_qid changes
  // only afterwards, because parking files under the old number.
  OpenResult entry = std::move(it->second);
  parked_results.erase(it);
  park_current_result();
  current_result = std::move(entry.result);
  current_qid = target;
  rows_pulled = entry.rows_pulled;
  result_ready_at = entry.result_ready_at;
  result_started_at = entry.result_started_at;
  result_stats = entry.result_stats;
  statement_database = std::move(entry.statement_database);
  result_type = std::move(entry.result_type);
  result_plan = std::move(entry.result_plan);
  pending_check = std::move(entry.pending_check);
  pending_command = std::move(entry.pending_command);
  show_databases = entry.show_databases;
  return true;
}

// Checks again, right before rows are sent, that the user can still be looked up and still holds
// what the statement needed. A showing command is run again for its success or failure alone; the
// new rows are discarded and those made at RUN are sent. Commands that change the catalog must
// never be left in pending_command, since this can run several times for one result.
Result<> Session::execute_security_command() {
  if (!principal) return Unexpected(EngineError::unauthorized("session credentials expired; reconnect"));
  QDB_TRY(manager->session_user(*principal));
  if (pending_check) QDB_TRY(manager->check_requirements(*principal, pending_check->first, pending_check->second));
  if (pending_command) QDB_TRY(manager->run_security_command(*principal, pending_command->first, pending_command->second));
  return {};
}

// Three results: an error means the connection failed, false means the refusal has already been
// sent and the caller must stop without another answer, true means the bytes went out and the
// buffer is empty again.
IoResult<bool> Session::flush_checked(Transport& t, std::string& out) {
  if (auto allowed = execute_security_command(); !allowed) {
    if (auto w = fail_with_error(t, allowed.error()); !w) return std::unexpected(std::move(w.error()));
    return false;
  }
  if (auto w = t.send_bytes(out); !w) return std::unexpected(std::move(w.error()));
  out.clear();
  return true;
}

// Ends a result that has no rows left to give. The last rows are still in out: they join the
// output only after the final rights check, so a refusal here sends none of them, though earlier
// flushes may have gone out.
IoResult<> Session::close_result(Transport& t, std::string& out, std::uint64_t sent) {
  server_state->metrics.rows_streamed.fetch_add(sent, std::memory_order_relaxed);
  rows_pulled = 0;
  std::int64_t t_last = 0;
  if (result_started_at) {
    t_last = whole_millis(elapsed_since(*result_started_at));
    result_started_at.reset();
  }
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "query streamed", {{"conn_id", conn_id}, {"rows", sent}, {"duration_ms", t_last}});
  }
  ++bookmark_counter;
  std::vector<bolt::MetadataEntry> meta = {{"has_more", BoltValue::boolean(false)},
                                           {"type", BoltValue::string(result_type)},
                                           {"bookmark", BoltValue::string(fmt::format("qdb:{}", bookmark_counter))},
                                           {"db", BoltValue::string(statement_database)},
                                           {"t_last", BoltValue::integer(t_last)}};
  if (auto stats = query_stats_metadata(result_stats)) meta.push_back({"stats", std::move(*stats)});
  // Moved into the metadata, so the plan goes out once, with the last page.
  if (result_plan) meta.push_back({result_plan->first, std::move(result_plan->second)});
  result_plan.reset();
  if (auto allowed = execute_security_command(); !allowed) return fail_with_error(t, allowed.error());
  t.buffer_output(out);
  return send_success(t, meta);
}

// One PULL or DISCARD handles at most n rows and reports through has_more whether others remain;
// the last one closes the result with its full metadata. With no open result it still closes, with
// zero rows.
IoResult<> Session::handle_pull(Transport& t, const BoltValue::List& fields, bool discard) {
  // Missing or non-integer values leave -1: all remaining rows, of the latest result.
  std::int64_t n = -1;
  std::int64_t qid = -1;
  if (const BoltValue* extra = field(fields, 0, BoltValue::Kind::Map)) {
    if (const BoltValue* v = extra->map_get("n"); v != nullptr && v->is(BoltValue::Kind::Int)) n = v->as_int();
    if (const BoltValue* v = extra->map_get("qid"); v != nullptr && v->is(BoltValue::Kind::Int)) qid = v->as_int();
  }
  if (n == 0 || n < -1) {
    return send_failure(t, status::kQuarvelRequestInvalid, "n must be a positive row count, or -1 for all remaining rows");
  }
  if (!select_result(qid)) return send_failure(t, status::kQuarvelRequestInvalid, "no open result has that qid");
  // A database created or dropped between RUN and PULL shows as it is now.
  if (show_databases && current_result && rows_pulled == 0) current_result = show_databases_rows();
  show_databases = false;
  // A user dropped, suspended or stripped of a right since RUN gets no rows.
  if (auto allowed = execute_security_command(); !allowed) return fail_with_error(t, allowed.error());

  std::string out;
  const bool v5 = bolt5();
  const std::uint64_t wanted = n < 0 ? UINT64_MAX : static_cast<std::uint64_t>(n);
  // The deferred result is taken out of the session, so any return below that does not put it back
  // ends it, as happens when a flush is refused or the connection breaks.
  if (StreamedResult deferred = std::move(deferred_result)) {
    current_result.reset();
    if (discard) {
      // An error met while dropping rows is not the client's to hear: it
      // asked for none of them.
      (void)deferred->pull(wanted, true);
      if (deferred->remaining() != 0) {
        deferred_result = std::move(deferred);
        return send_success(t, {{"has_more", BoltValue::boolean(true)}});
      }
      if (auto entries = deferred->profile()) result_plan = profile_metadata(*entries);
      deferred.finish();
      return close_result(t, out, 0);
    }
    // A statement stopped (or out of time) since its last page ends here,
    // whatever is queued; the pages are evaluated under its control.
    if (auto live = check_deadline(*deferred.control()); !live) {
      deferred.finish();
      return fail_statement(t, live.error());
    }
    const ControlInstall installed(deferred.control());
    std::uint64_t sent = 0;
    std::uint64_t left = wanted;
    while (left > 0 && deferred->remaining() != 0) {
      // Evaluated in pages to bound what is held at once: with enough rows, an n of 20,000 takes
      // one page of 16,384 and one of 3,616.
      Result<std::vector<DeferredResult::Record>> batch = deferred->pull(std::min<std::uint64_t>(left, kDeferredBatch), false);
      if (!batch) {
        deferred.finish();
        t.buffer_output(out);
        return fail_statement(t, batch.error());
      }
      for (const auto& record : *batch) {
        bolt::write_record(v5, record, out);
        // Sent in pieces of about 64 KiB so that out does not grow with the result. Each flush
        // repeats the rights check, so a user who loses a right in the middle of a result stops
        // receiving rows.
        if (out.size() >= kFlushBytes) {
          auto flushed = flush_checked(t, out);
          if (!flushed) return std::unexpected(std::move(flushed.error()));
          if (!*flushed) return {};
        }
      }
      sent += batch->size();
      if (n > 0) left -= std::min<std::uint64_t>(left, batch->size());
      // An empty page while rows are still said to remain would otherwise loop forever.
      if (batch->empty()) break;
    }
    if (deferred->remaining() != 0) {
      deferred_result = std::move(deferred);
      server_state->metrics.rows_streamed.fetch_add(sent, std::memory_order_relaxed);
      if (auto allowed = execute_security_command(); !allowed) return fail_with_error(t, allowed.error());
      t.buffer_output(out);
      return send_success(t, {{"has_more", BoltValue::boolean(true)}});
    }
    if (auto entries = deferred->profile()) result_plan = profile_metadata(*entries);
    deferred.finish();
    return close_result(t, out, sent);
  }

  std::uint64_t sent = 0;
  if (current_result) {
    auto& rows = current_result->rows;
    const std::uint64_t total = rows.size();
    // Of 10 rows with 4 pulled, an n of 3 gives the range 4 to 7; an n of 100 exceeds the 6 left
    // and gives 4 to 10. Comparing with what is left, instead of adding first, avoids overflow.
    const std::uint64_t start = std::min<std::uint64_t>(rows_pulled, total);
    // Saturating: n may be as large as 2^63 - 1.
    const std::uint64_t end = total - start > wanted ? start + wanted : total;
    if (!discard) {
      for (std::uint64_t i = start; i < end; ++i) {
        bolt::write_record(v5, rows[i], out);
        if (out.size() >= kFlushBytes) {
          auto flushed = flush_checked(t, out);
          if (!flushed) return std::unexpected(std::move(flushed.error()));
          if (!*flushed) return {};
        }
      }
      // Discarded rows move the position but do not count as streamed.
      sent = end - start;
    }
    if (end < total) {
      rows_pulled = end;
      server_state->metrics.rows_streamed.fetch_add(sent, std::memory_order_relaxed);
      if (auto allowed = execute_security_command(); !allowed) return fail_with_error(t, allowed.error());
      t.buffer_output(out);
      return send_success(t, {{"has_more", BoltValue::boolean(true)}});
    }
    current_result.reset();
  }
  return close_result(t, out, sent);
}

// The tx_ members that mark a transaction open are set only after the runner's begin has
// succeeded, so a refused BEGIN leaves the connection in auto-commit. A deferred result is dropped
// at once, even if the BEGIN then fails.
IoResult<> Session::handle_begin(Transport& t, const BoltValue::List& fields) {
  deferred_result.reset();
  if (auto home = manager->home_database(*principal)) {
    home_database = std::move(*home);
  } else {
    return fail_with_error(t, home.error());
  }
  const std::uint64_t start = listener::mono_now();
  if (tx_database) return send_failure(t, status::kStartFailed, "a transaction is already open on this session");
  const BoltValue* extra = field(fields, 0, BoltValue::Kind::Map);
  if (asks_impersonation(extra)) return send_failure(t, status::kForbidden, kNoImpersonation);
  const std::string database = extra_database(extra).value_or(home_database);
  std::string mode = "w";
  if (extra != nullptr) {
    if (const BoltValue* m = extra->map_get("mode"); m != nullptr && m->is(BoltValue::Kind::String)) mode = m->as_string();
  }
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "BEGIN received", {{"conn_id", conn_id}, {"db", database}, {"mode", mode}});
  }
  const bool system = database == "system";
  if (!system) {
    if (auto access = manager->require_privilege(*principal, server::kPrivilegeAccess, database, "*"); !access) {
      return fail_with_error(t, access.error());
    }
  }
  tx_requirements = {};
  const std::shared_ptr<QueryControl> control =
      server_state->statement_control(statement_timeout(server_state->query_timeout, extra));
  // A transaction on "system" is opened read-only whatever mode was asked; the runner also learns
  // whether the client itself asked for reading. Any mode other than "r" means writing.
  const bool read = mode == "r" || system;
  if (!runner) return send_failure(t, status::kStartFailed, "no statement runner is configured");
  BeginOutcome begun = runner->begin(BeginRequest{conn_id, *principal, database, read, mode == "r", control});
  if (!begun) return send_failure(t, begun.error().code, begun.error().error.to_string());
  tx_database = database;
  tx_read_only = read;
  tx_started = start;
  if (read) {
    tx_snapshot = std::move(*begun);
  } else {
    tx_database_handle = std::move(*begun);
  }
  attach_transaction(control);
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, read ? "read transaction opened" : "write transaction opened",
                   {{"conn_id", conn_id}, {"duration_us", elapsed_since(start) / 1000}});
  }
  return send_success(t);
}

// Clears what belongs to the ended transaction: its control, the parked results and the qid
// counter, so numbering starts at 0 again. Results still parked are lost at commit.
void Session::count_committed() {
  tx_control.reset();
  parked_results.clear();
  next_qid = 0;
  server_state->metrics.transactions_active.fetch_sub(1, std::memory_order_relaxed);
  server_state->metrics.transactions_committed.fetch_add(1, std::memory_order_relaxed);
}

IoResult<> Session::handle_commit(Transport& t) {
  if (!tx_database) return send_failure(t, status::kTransactionNotFound, "no open transaction to commit");
  const std::string database = *tx_database;
  const QueryControl no_limit;
  // This may refer into tx_control, which count_committed resets, so it must not be used after
  // that call.
  const QueryControl& control = tx_control ? *tx_control : no_limit;
  const auto expired = [&](const EngineError& e) {
    rollback_open_work();
    return send_failure(t, status::statement_failure_code(e), e.to_string());
  };

  if (tx_read_only) {
    if (database != "system") {
      // Rights are checked once more for all statements of the transaction together, so one
      // revoked midway makes even a read transaction's commit fail.
      if (auto allowed = manager->check_requirements(*principal, database, tx_requirements); !allowed) {
        rollback_open_work();
        return fail_with_error(t, allowed.error());
      }
    }
    if (auto live = control.check(); !live) return expired(live.error());
    tx_database.reset();
    const std::optional<std::uint64_t> started = std::exchange(tx_started, std::nullopt);
    count_committed();
    tx_read_only = false;
    tx_requirements = {};
    unregister_transaction();
    ++bookmark_counter;
    if (started && log::enabled(LogLevel::Debug)) {
      log::log_event(LogLevel::Debug, "read transaction committed",
                     {{"conn_id", conn_id}, {"duration_us", elapsed_since(*started) / 1000}});
    }
    return send_success(t, {{"bookmark", BoltValue::string(fmt::format("qdb:{}", bookmark_counter))}});
  }

  const std::uint64_t commit_start = listener::mono_now();
  CommitResult committed;
  // The requirements and the time limit travel with the request, and the handle reports a failure
  // of either as Refused or Expired. Both leave the session's transaction open, hence the rollback
  // in those branches.
  if (tx_database_handle) {
    committed = tx_database_handle->commit(
        CommitRequest{conn_id, *principal, database, tx_requirements, control});
  } else {
    committed = {CommitResult::Kind::NotFound, EngineError::database_not_found(database)};
  }
  using Kind = CommitResult::Kind;
  if (committed.kind == Kind::Refused) {
    rollback_open_work();
    return fail_with_error(t, *committed.error);
  }
  if (committed.kind == Kind::Expired) return expired(*committed.error);
  // The transaction is over from here, whatever the outcome.
  tx_database.reset();
  const std::optional<std::uint64_t> started = std::exchange(tx_started, std::nullopt);
  std::unique_ptr<OpenTransaction> ended = std::move(tx_database_handle);
  tx_requirements = {};
  count_committed();
  ended.reset();
  switch (committed.kind) {
    case Kind::NotFound:
      return send_failure(t, status::kDatabaseNotFound, committed.error->to_string());
    case Kind::CommitFailed:
    case Kind::SyncFailed:
      return send_failure(t, status::kCommitFailed, committed.error->to_string());
    default:
      break;
  }
  ++bookmark_counter;
  if (started && log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "write transaction committed",
                   {{"conn_id", conn_id}, {"duration_us", elapsed_since(*started) / 1000},
                    {"commit_us", elapsed_since(commit_start) / 1000}});
  }
  return send_success(t, {{"bookmark", BoltValue::string(fmt::format("qdb:{}", bookmark_counter))}});
}

IoResult<> Session::handle_rollback(Transport& t) {
  // The session's transaction markers are cleared first, so the transaction is over for the client
  // even when undoing it fails.
  const std::optional<std::uint64_t> started = std::exchange(tx_started, std::nullopt);
  const std::optional<std::string> database = std::exchange(tx_database, std::nullopt);
  if (!database) return send_failure(t, status::kTransactionNotFound, "no open transaction to roll back");
  // On true the rollback succeeds without the handle being asked.
  if (forget_rolled_back_transaction()) return send_success(t);
  // The write transaction's unit is undone under the database's write lock;
  // dropping the handle then ends its exclusive admission, so writers
  // waiting on another connection go on.
  std::unique_ptr<OpenTransaction> handle = std::move(tx_database_handle);
  // With no handle, as in a read transaction, there is nothing to undo.
  Result<> undone = handle ? handle->rollback() : Result<>{};
  handle.reset();
  if (!undone) return send_failure(t, status::kRollbackFailed, undone.error().to_string());
  if (started && log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "transaction rolled back",
                   {{"conn_id", conn_id}, {"duration_us", elapsed_since(*started) / 1000}});
  }
  return send_success(t);
}

// Answers with a table that names this one server for all three roles, so a routing client sends
// reads, writes and further routing requests to the same address.
IoResult<> Session::handle_route(Transport& t, const BoltValue::List& fields) {
  auto home = manager->home_database(*principal);
  if (!home) return fail_with_error(t, home.error());
  home_database = std::move(*home);
  std::string database = home_database;
  // The third field may be a map with db or a plain string; an empty or missing name leaves the
  // home database. In a map, a request for impersonation is refused before the name is read.
  if (fields.size() >= 3) {
    const BoltValue& f = fields[2];
    if (f.is(BoltValue::Kind::Map) && asks_impersonation(&f)) {
      return send_failure(t, status::kForbidden, kNoImpersonation);
    }
    if (f.is(BoltValue::Kind::String)) {
      if (!f.as_string().empty()) database = f.as_string();
    } else if (auto db = extra_database(f.is(BoltValue::Kind::Map) ? &f : nullptr)) {
      database = std::move(*db);
    }
  }
  if (database != "system") {
    if (auto access = manager->require_privilege(*principal, server::kPrivilegeAccess, database, "*"); !access) {
      return fail_with_error(t, access.error());
    }
  }
  const auto server_entry = [&](const char* role) {
    return BoltValue::map({{"addresses", BoltValue::list({BoltValue::string(bind_address)})},
                           {"role", BoltValue::string(role)}});
  };
  BoltValue table = BoltValue::map({{"ttl", BoltValue::integer(300)},
                                    {"db", BoltValue::string(database)},
                                    {"servers", BoltValue::list({server_entry("WRITE"), server_entry("READ"),
                                                                 server_entry("ROUTE")})}});
  return send_success(t, {{"rt", std::move(table)}});
}

}  // namespace qdb::session
