// qdb.replication.read, .release and .followers answered by the server on
// the source: it knows which connection reads for which follower.
#include "query/exec/replication_frames.h"
#include "session/listing_rows.h"
#include "session/session.h"

namespace qdb::session {

namespace {

// Succeeds with an empty result when replication is on, so callers can pass the refusal on through
// QDB_TRY.
Result<> require_replication(server::ManagerAccess& manager) {
  if (manager.replication_enabled()) return {};
  return Unexpected(
      EngineError::forbidden("replication to other instances is off on this instance; set QDB_REPLICATION=on"));
}

}  // namespace

// The read is handled first, with checks of its own; release and followers share the lookup and
// the switch check below it. A failed step returns its error at once.
Result<ServerRows> Session::run_replication_procedure(std::string_view database, std::string_view procedure,
                                                      std::span<const Value> args) {
  if (procedure == "qdb.replication.read") {
    const exec::ReplicationReadRequest request = QDB_TRY(exec::parse_replication_read_options(args));
    // Options are parsed before the switch is checked, so malformed ones are reported as such even
    // while replication is off.
    QDB_TRY(require_replication(*manager));
    server::ManagerRows answer = QDB_TRY(manager->replication_read(database, request.from, request.max, request.wait));
    // Noted after the read, so the note carries the time of the answer.
    if (request.follower) (void)manager->note_follower(database, *request.follower, peer, request.from);
    return ServerRows{std::move(answer.columns), std::move(answer.rows)};
  }
  // The lookup's value is not used; it is made for its error, which comes before the one about the
  // switch.
  QDB_TRY(manager->lookup_database(database));
  QDB_TRY(require_replication(*manager));
  if (procedure == "qdb.replication.release") {
    // The argument's presence is tested first, because args[0] may not be read from an empty span.
    if (args.empty() || !args[0].is(Value::Kind::String)) {
      return Unexpected(EngineError::query("qdb.replication.release(follower) needs the follower id"));
    }
    const bool released = QDB_TRY(manager->release_follower(database, args[0].as_string()));
    return ServerRows{{"released"}, {{Value::boolean(released)}}};
  }
  // Reached for every name other than read and release, so the caller has to pass no foreign
  // procedure here. Without followers the answer has its columns and no rows.
  ServerRows out{{"follower", "address", "lsn", "idleMs"}, {}};
  for (const server::FollowerStatus& f : QDB_TRY(manager->replication_followers(database))) {
    out.rows.push_back({Value::string(f.follower), Value::string(f.address), saturating_integer(f.lsn),
                        duration_millis(f.idle)});
  }
  return out;
}

}  // namespace qdb::session
