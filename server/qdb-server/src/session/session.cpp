#include "session/session.h"

#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "bolt/handshake.h"
#include "log/log.h"
#include "manager/deferred_result.h"
#include "query/control/query_memory.h"
#include "util/heap.h"
#include "session/upload.h"

namespace qdb::session {

using log::LogLevel;

namespace {

std::string signature_text(std::uint8_t s) { return fmt::format("0x{:02X}", s); }

bool is_struct(const BoltValue& v) { return v.is(BoltValue::Kind::Struct); }

}  // namespace

Session::Session(std::string id, std::shared_ptr<server::ManagerAccess> mgr, std::string bind)
    : conn_id(std::move(id)), bind_address(std::move(bind)), manager(std::move(mgr)) {
  home_database = manager->default_database_name();
  statement_database = home_database;
  // A session built outside a server gets counters of its own.
  server_state = std::make_shared<server::ServerState>(listener::mono_now());
}

Session::~Session() { rollback_open_work(); }

std::uint64_t Session::elapsed_since(std::uint64_t start) const {
  const auto now = listener::mono_now();
  return now > start ? now - start : 0;
}

std::optional<std::uint64_t> Session::receive_deadline() const {
  if (!authenticated) return greeting_deadline;
  // An upload holds a temporary file and one of the four upload places.
  if (upload) return listener::mono_now() + kUploadIdleNanos;
  if (tx_database_handle && tx_database_handle->holds_admission()) {
    // An idle client must not hold a write transaction's exclusive
    // admission past the transaction's deadline, nor, without one, for
    // longer than the idle limit: every other writer of the database waits.
    std::uint64_t d = listener::mono_now() + server_state->write_tx_idle_nanos.load(std::memory_order_relaxed);
    if (tx_control) {
      if (auto limit = tx_control->deadline_nanos()) d = std::min(d, *limit);
    }
    return d;
  }
  // A signed-in connection outside a transaction holds a slot of its user's
  // and of the server's: idle past the limit, it gives them back.
  const std::uint64_t idle = server_state->idle_nanos.load(std::memory_order_relaxed);
  if (idle != 0 && !tx_database) return listener::mono_now() + idle;
  return std::nullopt;
}

void Session::apply_limits(Transport& t) {
  t.set_deadline(receive_deadline());
  t.set_max_frame(authenticated ? max_input_bytes : std::min(max_input_bytes, kGreetingMaxMessage));
}

IoResult<> Session::run_loop(Transport& t) {
  IoResult<> served = serve_messages(t);
  // An answer held for a pipelined message the session never read, such
  // as a failure it ended on, still goes out.
  IoResult<> flushed = t.flush_held();
  return served ? flushed : served;
}

IoResult<> Session::serve_messages(Transport& t) {
  if (!greeting_deadline) greeting_deadline = listener::mono_now() + server_state->greeting_nanos.load(std::memory_order_relaxed);
  apply_limits(t);
  auto version = bolt::server_handshake(t, server_state->bolt_max_version);
  if (!version) return std::unexpected(std::move(version.error()));
  bolt_version = *version;

  for (;;) {
    apply_limits(t);
    if (authenticated && tx_database_handle && tx_database_handle->holds_admission()) {
      // The silence is waited out apart from the message: when it passes the
      // limit no byte of the next message has been taken, so the transaction
      // goes at once, the writers waiting behind it get in, and the
      // connection stays in step to hear why.
      if (auto input = t.await_input(); !input && input.error().kind == bolt::IoErrorKind::TimedOut) {
        expire_write_transaction();
        continue;
      }
    }
    const std::uint64_t cap = authenticated ? max_input_bytes : std::min(max_input_bytes, kGreetingMaxMessage);
    // Declared before the message, so the message's memory stays charged
    // until it is dropped. A message as small as a greeting's is never
    // refused: RESET and sign-ins get through a budget large ones took.
    ByteCharge charge(server_state->messages_memory, kGreetingMaxMessage);
    auto message = bolt::read_bolt_message(t, cap, &charge);
    if (!message) {
      const auto& err = message.error();
      if (err.kind == bolt::IoErrorKind::Refused) {
        // Read whole and dropped: the connection is in step and may go on.
        if (auto w = send_failure(t, status::kRequestInvalid, err.message); !w) return w;
        if (!authenticated) return {};
        continue;
      }
      if (err.kind == bolt::IoErrorKind::UnexpectedEof) {
        rollback_open_work();
        return {};
      }
      if (err.kind == bolt::IoErrorKind::TimedOut && authenticated && tx_database_handle &&
          tx_database_handle->holds_admission()) {
        log::log_event(LogLevel::Warn, "idle transaction exceeded its time limit; rolled back and closed",
                       {{"conn_id", conn_id}});
        rollback_open_work();
        return {};
      }
      if (err.kind == bolt::IoErrorKind::TimedOut && authenticated && !tx_database && !upload) {
        if (log::enabled(LogLevel::Debug)) log::log_event(LogLevel::Debug, "idle connection closed", {{"conn_id", conn_id}});
        rollback_open_work();
        return {};
      }
      rollback_open_work();
      if (err.kind == bolt::IoErrorKind::InvalidData) {
        // Input that is no readable message (undecodable, over the cap, a
        // broken frame): the peer is told why before the connection ends,
        // since nothing after it can be read as messages any more. The read
        // error, not a failed write of the answer, is what ends the session.
        const std::string why = err.context.empty() ? err.message : fmt::format("{} ({})", err.message, err.context);
        (void)send_failure(t, status::kRequestInvalid, why);
      }
      return std::unexpected(std::move(message.error()));
    }
    if (!is_struct(*message)) {
      if (log::enabled(LogLevel::Debug)) log::log_event(LogLevel::Debug, "received non-struct message", {{"conn_id", conn_id}});
      if (auto w = send_failure(t, status::kRequestInvalid, "expected a message struct"); !w) return w;
      if (!authenticated) return {};
      continue;
    }
    message_charge = &charge;
    auto step = authenticated ? authenticated_message(t, *message) : greeting(t, *message);
    message_charge = nullptr;
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::End) return {};
  }
}

void Session::expire_write_transaction() {
  std::string why;
  if (tx_control) {
    if (auto live = tx_control->check(); !live) why = live.error().to_string();
  }
  if (why.empty()) {
    why = fmt::format(
        "the write transaction waited longer than QDB_WRITE_TX_IDLE_TIMEOUT_MS ({} ms) for its next message, holding "
        "the other writers of its database off, and was rolled back; nothing it wrote was committed",
        server_state->write_tx_idle_nanos.load(std::memory_order_relaxed) / 1'000'000);
  }
  log::log_event(LogLevel::Warn, "idle write transaction rolled back",
                 {{"conn_id", conn_id}, {"db", tx_database.value_or("")}, {"error.message", why}});
  rollback_open_work();
  current_result.reset();
  deferred_result.reset();
  expired_transaction = std::move(why);
}

IoResult<Session::Step> Session::greeting(Transport& t, const BoltValue& message) {
  const auto& s = message.as_struct();
  const bool v51 = at_least(5, 1);
  const auto refuse = [&]() -> IoResult<Step> {
    if (auto w = send_failure(t, status::kUnauthorized, "authenticate before sending other messages"); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return Step::End;
  };
  const auto signed_in = [&](IoResult<AuthOutcome> outcome, bool hello) -> IoResult<Step> {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome == AuthOutcome::Refused) return Step::End;
    auto w = hello ? send_hello_success(t) : send_success(t);
    if (!w) return std::unexpected(std::move(w.error()));
    return Step::Continue;
  };
  switch (s.signature) {
    case bolt::kHello:
      if (hello_seen) return refuse();
      hello_seen = true;
      if (v51) {
        if (auto w = send_hello_success(t); !w) return std::unexpected(std::move(w.error()));
        return Step::Continue;
      }
      return signed_in(authenticate(t, s.fields), true);
    case bolt::kLogon:
      if (!hello_seen || !v51) return refuse();
      return signed_in(authenticate(t, s.fields), false);
    case bolt::kGoodbye:
      return Step::End;
    default:
      return refuse();
  }
}

IoResult<Session::Step> Session::authenticated_message(Transport& t, const BoltValue& message) {
  const auto& s = message.as_struct();
  const std::uint8_t sig = s.signature;
  const auto answered = [](IoResult<> w) -> IoResult<Step> {
    if (!w) return std::unexpected(std::move(w.error()));
    return Step::Continue;
  };
  if (sig == bolt::kReset) {
    expired_transaction.reset();
    rollback_open_work();
    current_result.reset();
    deferred_result.reset();
    parked_results.clear();
    failed = false;
    give_back_when_released();
    return answered(send_success(t));
  }
  const bool v51 = at_least(5, 1);
  if (sig == bolt::kLogoff && v51) {
    expired_transaction.reset();
    rollback_open_work();
    current_result.reset();
    deferred_result.reset();
    authenticated = false;
    principal.reset();
    user.clear();
    failed = false;
    if (slot_id) server_state->slots.signed_out(*slot_id);
    // The next LOGON has a greeting's time from now, not from the accept.
    greeting_deadline = listener::mono_now() + server_state->greeting_nanos.load(std::memory_order_relaxed);
    // hello_seen and home_database stay: the connection now waits for LOGON.
    return answered(send_success(t));
  }
  if (sig == bolt::kLogoff || sig == bolt::kHello || sig == bolt::kLogon) {
    rollback_open_work();
    if (auto w = send_failure(t, status::kRequestInvalid, "authentication message is invalid in this connection state"); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return Step::End;
  }
  if (sig == bolt::kGoodbye) {
    rollback_open_work();
    return Step::End;
  }
  if (failed) return answered(t.send_message(bolt::ignored_message()));
  if (expired_transaction) {
    // Whatever the client meant for the transaction, it is told first that
    // the transaction is gone; RESET then clears the failure as usual.
    const std::string why = std::move(*expired_transaction);
    expired_transaction.reset();
    return answered(send_failure(t, status::kTimedOut, why));
  }
  if (upload && sig != bolt::kUploadChunk && sig != bolt::kUploadFinish && sig != bolt::kUploadAbort) {
    return answered(send_failure(t, status::kRequestInvalid, "finish or abort the active Neo4j upload first"));
  }

  // Re-validate the principal, so a password change, suspension or deletion
  // takes effect at the next message; giving work up stays possible.
  if (sig != bolt::kRollback && sig != bolt::kDiscard && sig != bolt::kUploadAbort) {
    auto checked = manager->session_user(*principal);
    if (!checked) {
      rollback_open_work();
      return answered(fail_with_error(t, checked.error()));
    }
  }
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "message received", {{"conn_id", conn_id}, {"signature", signature_text(sig)}});
  }
  IoResult<> w = dispatch_contained(t, sig, s.fields);
  give_back_when_released();
  return answered(std::move(w));
}

IoResult<> Session::dispatch_contained(Transport& t, std::uint8_t signature, const BoltValue::List& fields) {
  try {
    return dispatch(t, signature, fields);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  current_result.reset();
  deferred_result.reset();
  parked_results.clear();
  return_free_memory();
  return fail_statement(t, allocation_failure_error());
}

void Session::give_back_when_released() {
  if (!give_back_pending || current_result || deferred_result || !parked_results.empty() || tx_database) return;
  give_back_pending = false;
  return_free_memory();
}

IoResult<> Session::dispatch(Transport& t, std::uint8_t signature, const BoltValue::List& fields) {
  switch (signature) {
    case bolt::kRun:
      return handle_run(t, fields);
    case bolt::kBegin:
      return handle_begin(t, fields);
    case bolt::kCommit:
      return handle_commit(t);
    case bolt::kRollback:
      return handle_rollback(t);
    case bolt::kDiscard:
      return handle_pull(t, fields, true);
    case bolt::kPull:
      return handle_pull(t, fields, false);
    case bolt::kTelemetry:
      // The metrics a driver reports are not kept.
      if (at_least(5, 4)) return send_success(t);
      break;
    case bolt::kUploadBegin:
    case bolt::kUploadChunk:
    case bolt::kUploadFinish:
    case bolt::kUploadAbort:
      return handle_upload(t, signature, fields);
    case bolt::kRoute:
      return handle_route(t, fields);
    default:
      break;
  }
  return send_failure(t, status::kRequestInvalid,
                      fmt::format("unsupported message signature 0x{:02X}", signature));
}

// ---- Answers ----

IoResult<> Session::send_success(Transport& t, std::span<const bolt::MetadataEntry> metadata) {
  std::string out;
  bolt::write_success(metadata, out);
  return t.send_bytes(out);
}

IoResult<> Session::send_hello_success(Transport& t) {
  return send_success(t, {{"server", BoltValue::string(server::agent_text(server_state->neo4j_agent))},
                          {"connection_id", BoltValue::string(conn_id)}});
}

IoResult<> Session::send_failure(Transport& t, status::StatusCode code, std::string_view message) {
  if (statement_started) {
    const auto start = *statement_started;
    statement_started.reset();
    server_state->metrics.record_statement(metrics::Outcome::Error, elapsed_since(start));
  }
  // Every failure abandons an upload in progress.
  discard_upload();
  if (log::enabled(LogLevel::Debug)) {
    log::log_event(LogLevel::Debug, "FAILURE sent",
                   {{"conn_id", conn_id}, {"code", code}, {"error.message", bolt::truncate_chars(message, 200)}});
  }
  failed = true;
  // The log keeps the server's directories; the client is not told them.
  return t.send_message(bolt::failure_message(code, server_state->redaction.redact(message)));
}

IoResult<> Session::fail_with_error(Transport& t, const EngineError& e) {
  current_result.reset();
  deferred_result.reset();
  return send_failure(t, status::general_failure_code(e), e.to_string());
}

IoResult<> Session::fail_statement(Transport& t, const EngineError& e) {
  using Kind = EngineError::Kind;
  const std::string text = e.to_string();
  if (e.kind() == Kind::Io || e.kind() == Kind::Corrupt) {
    log::log_event(LogLevel::Error, "statement failed on storage", {{"conn_id", conn_id}, {"error.message", text}});
  }
  if (e.kind() == Kind::Timeout) {
    log::log_event(LogLevel::Warn, "statement exceeded its time limit", {{"conn_id", conn_id}, {"db", statement_database}});
  }
  if ((e.kind() == Kind::Timeout || e.kind() == Kind::Terminated) && statement_started) {
    const auto start = *statement_started;
    statement_started.reset();
    server_state->metrics.record_statement(
        e.kind() == Kind::Timeout ? metrics::Outcome::Timeout : metrics::Outcome::Terminated, elapsed_since(start));
  }
  return send_failure(t, status::statement_failure_code(e), text);
}

// ---- Open work ----

void Session::unregister_transaction() {
  auto snapshot = std::move(tx_snapshot);
  if (!snapshot) return;
  if (auto r = snapshot->rollback(); !r) {
    log::log_event(LogLevel::Error, "rollback failed", {{"conn_id", conn_id}, {"error.message", r.error().to_string()}});
  }
}

void Session::attach_transaction(std::shared_ptr<QueryControl> control) {
  tx_control = std::move(control);
  server_state->metrics.transactions_active.fetch_add(1, std::memory_order_relaxed);
}

bool Session::forget_rolled_back_transaction() {
  tx_control.reset();
  parked_results.clear();
  next_qid = 0;
  server_state->metrics.transactions_active.fetch_sub(1, std::memory_order_relaxed);
  server_state->metrics.transactions_rolled_back.fetch_add(1, std::memory_order_relaxed);
  if (!tx_read_only) return false;
  tx_read_only = false;
  unregister_transaction();
  return true;
}

void Session::rollback_open_work() {
  tx_requirements = {};
  pending_check.reset();
  pending_command.reset();
  show_databases = false;
  discard_upload();
  tx_started.reset();
  auto handle = std::move(tx_database_handle);
  auto database = std::move(tx_database);
  tx_database.reset();
  if (!database) return;  // the handle, if any, is released here
  if (forget_rolled_back_transaction()) return;
  if (handle) {
    if (auto r = handle->rollback(); !r) {
      log::log_event(LogLevel::Error, "rollback failed",
                     {{"conn_id", conn_id}, {"db", *database}, {"error.message", r.error().to_string()}});
    }
  }
  // Dropping the handle ends the exclusive admission.
}

}  // namespace qdb::session
