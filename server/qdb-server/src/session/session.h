// session.h: Session, the state of one Bolt connection, and its message loop:
// handshake, greeting and authentication, the connection's state machine,
// RESET, GOODBYE, LOGOFF, TELEMETRY and IGNORED, and the dispatch of every
// other message to its handler.
//
// A session is owned by its connection thread alone: nothing in it is
// locked. Shared with other connections: the manager (thread-safe behind its
// interface), the server state (atomic counters) and the statement runner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bolt/message.h"
#include "listener/transport.h"
#include "query/control/query_control.h"
#include "server/manager_access.h"
#include "server/server_state.h"
#include "session/open_transaction.h"
#include "session/result_memory.h"
#include "session/statement_runner.h"
#include "session/status_codes.h"

namespace qdb {
class DeferredResult;
}

namespace qdb::session {

class UploadState;

// The database and requirements PULL checks again before it releases rows.
using PendingCheck = std::pair<std::string, Requirements>;
// A showing security command with its parameters.
using PendingCommand = std::pair<std::string, ValueMap>;

using bolt::BoltValue;
using bolt::IoResult;
using listener::Transport;
using server::BoltVersion;

// Before authentication the whole greeting (peek, TLS, upgrade, handshake,
// HELLO and LOGON) must end within the server state's greeting time, and a
// message is capped.
inline constexpr std::uint64_t kGreetingMaxMessage = 64 * 1024;
inline constexpr std::uint64_t kUploadIdleNanos = 60ull * 1'000'000'000;

// A result whose rows are produced as they are pulled, with the statement's
// entry in the running-query registry and its control: the statement runs
// until its rows are all pulled or discarded, so until then it is listed, a
// pull evaluates under its control (its time limit included), and stopping
// it makes the next pull fail as terminated. Dropping it ends the statement.
class StreamedResult {
 public:
  StreamedResult() = default;
  StreamedResult(std::shared_ptr<DeferredResult> result, server::QueryGuard registered,
                 std::shared_ptr<QueryControl> control)
      : result_(std::move(result)), registered_(std::move(registered)), control_(std::move(control)) {}

  explicit operator bool() const { return result_ != nullptr; }
  DeferredResult* operator->() const { return result_.get(); }
  const std::shared_ptr<QueryControl>& control() const { return control_; }
  // The statement is over once its last rows are out: its entry goes before
  // the answer that says so, so a client that has read that answer never
  // finds it still listed.
  void finish() { registered_.release(); }
  void reset() { *this = StreamedResult(); }

 private:
  std::shared_ptr<DeferredResult> result_;
  server::QueryGuard registered_;
  std::shared_ptr<QueryControl> control_;
};

// One open result parked under its qid inside an explicit transaction.
struct OpenResult {
  ServerRows result;
  std::uint64_t rows_pulled = 0;
  std::optional<std::uint64_t> result_ready_at;
  std::optional<std::uint64_t> result_started_at;
  std::string statement_database;
  std::string result_type = "r";
  UpdateStats result_stats;
  std::optional<std::pair<std::string, BoltValue>> result_plan;
  std::optional<PendingCheck> pending_check;
  std::optional<PendingCommand> pending_command;
  bool show_databases = false;
};

class Session {
 public:
  Session(std::string conn_id, std::shared_ptr<server::ManagerAccess> manager, std::string bind_address);
  // Abandons open work once more: a session is never dropped holding any.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the connection to its end. Success for an orderly end (GOODBYE,
  // end of stream, a failure answered before authentication, a write
  // transaction's message left unfinished past its limit); the I/O error
  // otherwise. Input that is no readable
  // message (invalid data) is answered with a FAILURE saying why before the
  // connection ends, signed in or not.
  IoResult<> run_loop(Transport& t);

  // The only way a FAILURE is written: ends the statement's timing, logs,
  // sets the failed state, and sends the message without the server's own
  // directories (server_state->redaction).
  IoResult<> send_failure(Transport& t, status::StatusCode code, std::string_view message);
  IoResult<> send_success(Transport& t, std::span<const bolt::MetadataEntry> metadata);
  IoResult<> send_success(Transport& t, std::initializer_list<bolt::MetadataEntry> metadata = {}) {
    return send_success(t, std::span<const bolt::MetadataEntry>(metadata.begin(), metadata.size()));
  }
  IoResult<> send_hello_success(Transport& t);
  // The general failure path: code by kind, the current result dropped.
  IoResult<> fail_with_error(Transport& t, const EngineError& e);
  // The failure path of statement execution: logged and counted by kind.
  IoResult<> fail_statement(Transport& t, const EngineError& e);

  enum class AuthOutcome { Authenticated, Refused };
  // The basic scheme in the message's single map field.
  IoResult<AuthOutcome> authenticate(Transport& t, const BoltValue::List& fields);

  // Abandons everything the connection has open; never fails.
  void rollback_open_work();
  // Drops the transaction's results and counts it rolled back; true when it
  // was read-only, so nothing is left to undo (it leaves the running list).
  bool forget_rolled_back_transaction();
  void unregister_transaction();
  // Stores a newly begun transaction's control and counts it active.
  void attach_transaction(std::shared_ptr<QueryControl> control);

  // Handlers of the dispatched messages.
  IoResult<> handle_run(Transport& t, const BoltValue::List& fields);
  IoResult<> handle_pull(Transport& t, const BoltValue::List& fields, bool discard);
  IoResult<> handle_begin(Transport& t, const BoltValue::List& fields);
  IoResult<> handle_commit(Transport& t);
  IoResult<> handle_rollback(Transport& t);
  IoResult<> handle_route(Transport& t, const BoltValue::List& fields);
  IoResult<> handle_upload(Transport& t, std::uint8_t signature, const BoltValue::List& fields);

  // Counts a statement's result and charges it to the server's budget of
  // held results (result.held), within the caps of one result and of this
  // connection's open results; the refusal's text otherwise.
  std::expected<void, std::string> hold_result(ServerRows& result, bool committed_changes);
  // RUN's answer: ends the statement's timing, installs the result as the
  // current one (with a qid inside a transaction) and answers its fields.
  IoResult<> send_run_success(Transport& t, ServerRows result);
  // Moves the current result into parked_results under its qid (a result
  // outside a transaction, qid -1, is dropped).
  void park_current_result();
  // Makes the result of the qid current; false when there is none.
  bool select_result(std::int64_t qid);
  // What PULL checks before it releases rows: the session's user again, the
  // privileges RUN recorded, and a showing security command run again (its
  // rows dropped). Changes nothing.
  Result<> execute_security_command();
  // CALL dbms.listQueries, SHOW TRANSACTIONS, dbms.killQuery(ies) and
  // TERMINATE TRANSACTIONS; none for any other statement.
  std::optional<ServerRows> list_queries(std::string_view query, const ValueMap& params);
  // The dbms procedures drivers call on connecting, and SHOW DATABASES;
  // none for any other statement.
  std::optional<ServerRows> run_dbms_procedure(std::string_view query);
  // The databases this session's user may see, one row each.
  ServerRows show_databases_rows();
  // Subscription statements, SHOW REPLICAS and the qdb.subscription.*
  // procedures; false (nothing sent, nothing changed) for any other text.
  // When true, exactly one answer was written: its write result is given.
  std::pair<bool, IoResult<>> run_subscription_statement(Transport& t, std::string_view query,
                                                         const ValueMap& params);
  // Database administration statements; false (nothing sent) for others.
  std::pair<bool, IoResult<>> run_admin_statement(Transport& t, std::string_view query);
  // qdb.replication.read, .release and .followers, answered on the
  // statement's database (any other name reads as followers).
  Result<ServerRows> run_replication_procedure(std::string_view database, std::string_view procedure,
                                               std::span<const Value> args);
  // execute_admin on "system" for the procedure, then traverse and read on
  // the subscription's database.
  Result<> check_subscription_privileges(std::string_view procedure, std::string_view database);

  bool bolt5() const { return bolt_version.major > 4; }
  bool at_least(std::uint8_t major, std::uint8_t minor) const {
    return bolt_version.major > major || (bolt_version.major == major && bolt_version.minor >= minor);
  }

  // ---- Connection and protocol ----
  std::string conn_id;
  std::string peer;
  std::string bind_address;
  BoltVersion bolt_version{4, 4};
  std::uint64_t max_input_bytes = 64ull << 20;
  // What one held result, and all the open results of this connection, may
  // hold; tests lower them.
  std::uint64_t max_result_bytes = kMaxResultBytes;
  std::uint64_t max_session_result_bytes = kMaxSessionResultBytes;
  std::shared_ptr<server::ManagerAccess> manager;
  std::shared_ptr<server::ServerState> server_state;
  std::shared_ptr<StatementRunner> runner;
  // The end of the greeting (monotonic); set by the connection entry when
  // the connection was accepted, else when the loop starts, and again by
  // LOGOFF.
  std::optional<std::uint64_t> greeting_deadline;
  // The connection's id in server_state->slots; none outside an accept loop.
  std::optional<std::uint64_t> slot_id;
  // The charge of the message being handled (its buffer and decoded value);
  // RUN adds its converted parameters. Null between messages.
  ByteCharge* message_charge = nullptr;

  // ---- Identity ----
  bool hello_seen = false;
  bool authenticated = false;
  std::optional<server::Principal> principal;
  std::string user;  // empty before authentication
  std::string home_database;
  bool failed = false;

  // ---- The current statement and its result ----
  std::optional<std::uint64_t> statement_started;
  std::string statement_database;
  std::optional<ServerRows> current_result;
  std::int64_t current_qid = -1;
  std::uint64_t rows_pulled = 0;
  std::optional<std::uint64_t> result_ready_at;
  // When the RUN of the current result began; the closing summary's t_last.
  std::optional<std::uint64_t> result_started_at;
  std::string result_type = "r";
  UpdateStats result_stats;
  std::optional<std::pair<std::string, BoltValue>> result_plan;
  std::uint64_t bookmark_counter = 0;
  // The current result when its rows are produced as they are pulled (only
  // outside explicit transactions); current_result then holds no rows.
  StreamedResult deferred_result;
  // A statement peaked large and left something held (rows, a transaction):
  // its memory goes back to the system once they are dropped.
  bool give_back_pending = false;
  std::optional<PendingCheck> pending_check;
  // A showing security command (SHOW USERS, ROLES, PRIVILEGES): run again
  // before rows are released, so a right lost since RUN stops them.
  std::optional<PendingCommand> pending_command;

  // ---- Explicit transaction ----
  std::optional<std::string> tx_database;  // present exactly while one is open
  std::optional<std::uint64_t> tx_started;
  bool tx_read_only = false;
  std::unique_ptr<OpenTransaction> tx_snapshot;         // read transaction
  // A write transaction, holding its admission from its first write on.
  std::unique_ptr<OpenTransaction> tx_database_handle;
  std::shared_ptr<QueryControl> tx_control;
  // What the transaction's statements needed, checked again at COMMIT.
  Requirements tx_requirements;
  std::uint64_t next_qid = 0;
  std::map<std::int64_t, OpenResult> parked_results;
  // Why the server rolled back a write transaction its client left silent;
  // the answer to the client's next message.
  std::optional<std::string> expired_transaction;

  // ---- Upload ----
  std::unique_ptr<UploadState> upload;  // a Neo4j dump upload in progress
  // The upload's target, pinned for the RUN that imports it.
  server::DatabaseIdentity upload_database;
  // The current result is a SHOW DATABASES not pulled yet: the first PULL
  // lists the databases afresh.
  bool show_databases = false;

 private:
  enum class Step { Continue, End };
  // The deadline the connection's state calls for before a read.
  std::optional<std::uint64_t> receive_deadline() const;
  void apply_limits(Transport& t);
  // A write transaction silent past its idle limit or its deadline: rolled
  // back now, its reason kept for the next message.
  void expire_write_transaction();
  // The handshake, then messages until the connection ends.
  IoResult<> serve_messages(Transport& t);
  IoResult<Step> greeting(Transport& t, const BoltValue& message);
  IoResult<Step> authenticated_message(Transport& t, const BoltValue& message);
  IoResult<> dispatch(Transport& t, std::uint8_t signature, const BoltValue::List& fields);
  // dispatch, with an allocation the heap refuses while the message is
  // answered (a result's records being encoded) failing that message, not
  // the process: the open results are dropped and the client hears FAILURE.
  IoResult<> dispatch_contained(Transport& t, std::uint8_t signature, const BoltValue::List& fields);
  // Hands free heap pages back to the system once a large statement's rows
  // and transaction are gone (give_back_pending).
  void give_back_when_released();
  // Ends the upload in progress, if any, removing its file.
  void discard_upload();
  IoResult<> answer_subscription_call(Transport& t, std::string_view query, const ValueMap& params);
  // The closing summary of the current result, after the records in `out`.
  IoResult<> close_result(Transport& t, std::string& out, std::uint64_t sent);
  // Hands `out` to the connection and flushes it, after the pull check.
  IoResult<bool> flush_checked(Transport& t, std::string& out);
  // Ends the open transaction's bookkeeping once COMMIT has taken it.
  void count_committed();
  std::uint64_t elapsed_since(std::uint64_t start) const;
};


}  // namespace qdb::session
