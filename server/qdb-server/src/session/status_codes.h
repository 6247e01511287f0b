// status_codes.h: the status codes of FAILURE messages and the one table that
// maps engine error kinds to them. Every failure path of the server picks its
// code through one of the three mappings below; none builds a code itself.
// Pure functions over constant texts.
#pragma once

#include <optional>
#include <string_view>

#include "util/error.h"

namespace qdb::status {

using StatusCode = std::string_view;  // always one of the constants below

inline constexpr StatusCode kDatabaseNotFound = "Neo.ClientError.Database.DatabaseNotFound";
inline constexpr StatusCode kRequestInvalid = "Neo.ClientError.Request.Invalid";
inline constexpr StatusCode kCredentialsExpired = "Neo.ClientError.Security.CredentialsExpired";
inline constexpr StatusCode kForbidden = "Neo.ClientError.Security.Forbidden";
inline constexpr StatusCode kUnauthorized = "Neo.ClientError.Security.Unauthorized";
inline constexpr StatusCode kSemanticError = "Neo.ClientError.Statement.SemanticError";
inline constexpr StatusCode kSyntaxError = "Neo.ClientError.Statement.SyntaxError";
inline constexpr StatusCode kCommitFailed = "Neo.ClientError.Transaction.TransactionCommitFailed";
inline constexpr StatusCode kTransactionNotFound = "Neo.ClientError.Transaction.TransactionNotFound";
inline constexpr StatusCode kRollbackFailed = "Neo.ClientError.Transaction.TransactionRollbackFailed";
inline constexpr StatusCode kStartFailed = "Neo.ClientError.Transaction.TransactionStartFailed";
inline constexpr StatusCode kUnknownError = "Neo.DatabaseError.General.UnknownError";
inline constexpr StatusCode kExecutionFailed = "Neo.DatabaseError.Statement.ExecutionFailed";
inline constexpr StatusCode kQuarvelRequestInvalid = "Quarvel.ClientError.Request.Invalid";
inline constexpr StatusCode kQuarvelForbidden = "Quarvel.ClientError.Security.Forbidden";
inline constexpr StatusCode kConstraintValidationFailed = "Quarvel.ClientError.Schema.ConstraintValidationFailed";
inline constexpr StatusCode kReadOnlyReplica = "Quarvel.ClientError.Database.ReadOnlyReplica";
inline constexpr StatusCode kTimedOut = "Quarvel.ClientError.Transaction.TimedOut";
inline constexpr StatusCode kTerminated = "Quarvel.ClientError.Transaction.Terminated";
inline constexpr StatusCode kSnapshotTooOld = "Quarvel.TransientError.Transaction.SnapshotTooOld";
inline constexpr StatusCode kStorageFailure = "Quarvel.DatabaseError.Storage.Failure";

// The codes an engine message may carry as "{code}: text", in search order.
inline constexpr StatusCode kEmbeddedCodes[] = {
    "Quarvel.ClientError.Statement.SqlTooManyRows",  "Quarvel.ClientError.Statement.SqlCastFailed",
    "Quarvel.ClientError.Statement.TableTooLarge",   "Quarvel.ClientError.Statement.TypeError",
    "Quarvel.DatabaseError.Storage.UnsupportedFeature", "Quarvel.ClientError.Statement.ArgumentError",
    "Quarvel.ClientError.Procedure.ProcedureNotFound",
};

StatusCode stream_code(StreamErrorKind kind);
StatusCode subscription_code(SubscriptionErrorKind kind);

// For Parse, Query and Corrupt errors only: the first embedded code, in
// search order, whose first occurrence in the message is followed by ':'.
std::optional<StatusCode> embedded_status_code(const EngineError& e);

// Server-level statements and RUN's own steps: embedded code, else by kind.
StatusCode status_code_for_error(const EngineError& e);
// The general failure path of a session: by kind only.
StatusCode general_failure_code(const EngineError& e);
// Statement execution (RUN, PULL, BEGIN and COMMIT): embedded code, else by
// kind with the execution column.
StatusCode statement_failure_code(const EngineError& e);

}  // namespace qdb::status
