// The upload of a Neo4j dump over the connection: begin, chunks, finish
// (which imports the spooled file through an ordinary RUN) and abort.
#include "bolt/values.h"
#include "session/session.h"
#include "session/upload.h"

namespace qdb::session {

namespace {

// Drives an upload as a sequence of messages: begin checks rights and the target and creates the
// UploadState, chunks write into it, and finish turns it into the statement below, run through
// handle_run. The session holds the state in upload between messages. During finish alone,
// upload_database carries the identity of the database found at begin, which handle_run compares
// with the current one before it imports.
constexpr std::string_view kImportStatement = "CALL qdb.neo4j.import($path)";

bool field_is(const BoltValue::List& fields, std::size_t i, BoltValue::Kind kind) {
  return i < fields.size() && fields[i].is(kind);
}

const std::shared_ptr<FileSystem>& upload_file_system() {
  static const std::shared_ptr<FileSystem> fs = posix_file_system();
  return fs;
}

}  // namespace

void Session::discard_upload() {
  upload.reset();
  upload_database.reset();
}

IoResult<> Session::handle_upload(Transport& t, std::uint8_t signature, const BoltValue::List& fields) {
  const auto invalid = [&](std::string_view message) { return send_failure(t, status::kRequestInvalid, message); };
  // Applies to every signature, so even an abort is refused inside a transaction or while a result
  // is held.
  if (tx_database || current_result) return invalid("Neo4j uploads require an idle auto-commit connection");
  switch (signature) {
    case bolt::kUploadBegin: {
      if (fields.size() != 2 || !field_is(fields, 0, BoltValue::Kind::String) ||
          !field_is(fields, 1, BoltValue::Kind::Int)) {
        return invalid("expected target database and total upload bytes");
      }
      if (auto home = manager->home_database(*principal)) {
        home_database = std::move(*home);
      } else {
        return fail_with_error(t, home.error());
      }
      // An empty name means the home database, which was just read again so that a changed setting
      // counts.
      const std::string database = fields[0].as_string().empty() ? home_database : fields[0].as_string();
      // All four rights are needed before any state is created; the first one missing is the
      // failure reported.
      for (const std::uint8_t p : {server::kPrivilegeAccess, server::kPrivilegeWrite, server::kPrivilegeExecuteAdmin,
                                   server::kPrivilegeLoad}) {
        if (auto allowed = manager->require_privilege(*principal, p, database, "*"); !allowed) {
          return fail_with_error(t, allowed.error());
        }
      }
      auto identity = manager->lookup_database(database);
      if (!identity) return invalid(identity.error().to_string());
      auto counts = manager->database_counts(database);
      if (!counts) return invalid(counts.error().to_string());
      if (counts->nodes != 0 || counts->relationships != 0) {
        return invalid("Neo4j dump import requires an empty target database");
      }
      const std::string directory = upload_directory(manager->data_directory());
      auto state = UploadState::create(upload_file_system(), directory, database, std::move(*identity),
                                       fields[1].as_int(), free_space_bytes(directory));
      if (!state) return invalid(state.error().text());
      // Assigned only after creation succeeded: a refused begin leaves an earlier upload in place,
      // an accepted one replaces it.
      upload = std::move(*state);
      return send_success(t, {{"chunk_bytes", BoltValue::integer(static_cast<std::int64_t>(kUploadChunkBytes))}});
    }
    case bolt::kUploadChunk: {
      if (fields.size() != 2 || !field_is(fields, 0, BoltValue::Kind::Int) ||
          !field_is(fields, 1, BoltValue::Kind::Bytes)) {
        return invalid("expected upload offset and bytes");
      }
      if (!upload) return invalid("no active Neo4j upload");
      auto received = upload->write_chunk(fields[0].as_int(), fields[1].as_bytes());
      if (!received) return invalid(received.error().text());
      return send_success(t, {{"received", BoltValue::integer(static_cast<std::int64_t>(*received))}});
    }
    case bolt::kUploadFinish: {
      if (!fields.empty()) return invalid("finish takes no arguments");
      // Taken out of the session first, so every return below ends the upload; a finish sent too
      // early cannot be followed by more chunks.
      std::unique_ptr<UploadState> state = std::move(upload);
      if (!state) return invalid("no active Neo4j upload");
      if (auto complete = state->check_complete(); !complete) return invalid("incomplete Neo4j upload");
      upload_database = state->handle();
      // The three fields in the order handle_run reads them: query, parameters, extra map.
      const BoltValue::List run = {
          BoltValue::string(std::string(kImportStatement)),
          BoltValue::map({{"path", BoltValue::string(state->path())}}),
          BoltValue::map({{"db", BoltValue::string(state->database())}}),
      };
      IoResult<> answered = handle_run(t, run);
      // handle_run can return before it consumes this identity; left set, it would be compared
      // with the database of a later, unrelated RUN.
      upload_database.reset();
      return answered;  // the state goes here, and its file with it
    }
    case bolt::kUploadAbort:
      discard_upload();
      return send_success(t);
    default:
      break;
  }
  return invalid("unsupported message signature");
}

}  // namespace qdb::session
