/*
 * Turns an engine error into the status code a client sees, through three mappings chosen by the
 * failure path. status_code_for_error and statement_failure_code first look for a code embedded in
 * the message, then fall back to the error's kind, refining stream and subscription errors by
 * their own kinds. general_failure_code goes by kind alone. One kind can therefore get different
 * codes: Timeout is kSemanticError in status_code_for_error but kTimedOut in
 * statement_failure_code.
 */
#include "session/status_codes.h"

namespace qdb::status {

using Kind = EngineError::Kind;

StatusCode stream_code(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::Disabled:
      return "Quarvel.ClientError.Streams.Disabled";
    case StreamErrorKind::CursorExpired:
      return "Quarvel.ClientError.Streams.CursorExpired";
    case StreamErrorKind::EpochMismatch:
      return "Quarvel.ClientError.Streams.EpochMismatch";
    case StreamErrorKind::InvalidCursor:
      return "Quarvel.ClientError.Streams.InvalidCursor";
  }
  // Reached only by a value that matches no enumerator; with no default label, compilers can warn
  // when a new kind is left out.
  return "Quarvel.ClientError.Streams.InvalidCursor";
}

StatusCode subscription_code(SubscriptionErrorKind kind) {
  switch (kind) {
    case SubscriptionErrorKind::NotFound:
      return "Quarvel.ClientError.Subscriptions.NotFound";
    case SubscriptionErrorKind::AlreadyExists:
      return "Quarvel.ClientError.Subscriptions.AlreadyExists";
    case SubscriptionErrorKind::Expired:
      return "Quarvel.ClientError.Subscriptions.Expired";
    case SubscriptionErrorKind::ResetRequired:
      return "Quarvel.ClientError.Subscriptions.ResetRequired";
    case SubscriptionErrorKind::Paused:
      return "Quarvel.ClientError.Subscriptions.Paused";
    case SubscriptionErrorKind::InvalidSelector:
      return "Quarvel.ClientError.Subscriptions.InvalidSelector";
  }
  return "Quarvel.ClientError.Subscriptions.InvalidSelector";
}

std::optional<StatusCode> embedded_status_code(const EngineError& e) {
  // Errors of other kinds keep the code of their kind even when their text quotes an embedded
  // code.
  if (e.kind() != Kind::Parse && e.kind() != Kind::Query && e.kind() != Kind::Corrupt) return std::nullopt;
  const std::string_view message = e.text();
  // Table order decides, not position in the text: if SqlCastFailed and TypeError both qualify,
  // SqlCastFailed is returned even when it stands later.
  for (StatusCode code : kEmbeddedCodes) {
    // Only the first occurrence counts: "TypeError" named in prose earlier
    // in the text hides a later "TypeError:".
    const auto at = message.find(code);
    if (at == std::string_view::npos) continue;
    const auto after = at + code.size();
    // The bound test covers a message that ends right after the code, where there is no next
    // character to read.
    if (after < message.size() && message[after] == ':') return code;
  }
  return std::nullopt;
}

StatusCode status_code_for_error(const EngineError& e) {
  // Must precede the switch: a Query error with an embedded ArgumentError code would otherwise be
  // answered as kSemanticError.
  if (auto code = embedded_status_code(e)) return *code;
  switch (e.kind()) {
    case Kind::Io:
    case Kind::Corrupt:
    case Kind::Internal:
      return kUnknownError;
    case Kind::DatabaseNotFound:
      return kDatabaseNotFound;
    case Kind::Unauthorized:
      return kUnauthorized;
    case Kind::Forbidden:
      return kForbidden;
    case Kind::Parse:
      return kSyntaxError;
    case Kind::Constraint:
      return kConstraintValidationFailed;
    case Kind::Stream:
      return stream_code(e.stream_kind());
    case Kind::Subscription:
      return subscription_code(e.subscription_kind());
    case Kind::ReadOnly:
      return kReadOnlyReplica;
    case Kind::NodeNotFound:
    case Kind::RelNotFound:
    case Kind::DatabaseExists:
    case Kind::Query:
    case Kind::Timeout:
    case Kind::Terminated:
    case Kind::SnapshotTooOld:
      return kSemanticError;
  }
  return kSemanticError;
}

StatusCode general_failure_code(const EngineError& e) {
  switch (e.kind()) {
    case Kind::Io:
    case Kind::Corrupt:
    case Kind::Internal:
      return kUnknownError;
    case Kind::Unauthorized:
      return kUnauthorized;
    case Kind::Forbidden:
      return kForbidden;
    case Kind::Parse:
      return kSyntaxError;
    // Constraint, Timeout, Stream and the other kinds not listed lose their detail here, and so
    // does a kind added later.
    default:
      return kSemanticError;
  }
}

StatusCode statement_failure_code(const EngineError& e) {
  if (auto code = embedded_status_code(e)) return *code;
  switch (e.kind()) {
    case Kind::Io:
    case Kind::Corrupt:
      // Storage trouble gets its own code here, apart from Internal, while the other two mappings
      // answer all three kinds with kUnknownError.
      return kStorageFailure;
    case Kind::Forbidden:
      return kQuarvelForbidden;
    case Kind::Constraint:
      return kConstraintValidationFailed;
    case Kind::Timeout:
      return kTimedOut;
    case Kind::Terminated:
      return kTerminated;
    case Kind::Stream:
      return stream_code(e.stream_kind());
    case Kind::Subscription:
      return subscription_code(e.subscription_kind());
    case Kind::ReadOnly:
      return kReadOnlyReplica;
    case Kind::SnapshotTooOld:
      return kSnapshotTooOld;
    case Kind::Internal:
      return kUnknownError;
    default:
      // A Query error without an embedded code lands here together with Parse, though
      // status_code_for_error tells the two apart.
      return kSyntaxError;
  }
}

}  // namespace qdb::status
