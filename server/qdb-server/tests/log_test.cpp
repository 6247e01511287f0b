/*
 * Checks how log settings are read from environment variables, how an event becomes one JSON line
 * and reaches the sink, and how engine errors turn into status codes. The layout tests pass a
 * configuration and a time straight to format_line, so their results do not hang on process-wide
 * state. The sink test does use that state, which can be set only once, and therefore adapts to
 * whatever was installed before it. The status tests put each error through three mappings, which
 * may give three different codes for the same error.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include "session/status_codes.h"

namespace qdb::log {
namespace QDB_FILE_LOCAL {

LogConfig config_of(std::map<std::string, std::string> vars) { return LogConfig::from_env("qdb", MapEnv(std::move(vars))); }

TEST(JsonLog, ThresholdFromTheEnvironment) {
  // The level name is matched without regard to case or surrounding space, so "WARN " counts.
  // "warning" is not a known name and ends at Info, the same as no setting.
  EXPECT_EQ(config_of({{"QDB_LOG", "WARN "}}).threshold, LogLevel::Warn);
  EXPECT_EQ(config_of({{"QDB_LOG", "warning"}}).threshold, LogLevel::Info);
  // An unknown QDB_LOG does not block QDB_TRACE, which then lowers the threshold to Debug.
  EXPECT_EQ(config_of({{"QDB_LOG", "warning"}, {"QDB_TRACE", "1"}}).threshold, LogLevel::Debug);
  // The presence of QDB_TRACE is what counts, so an empty value still turns it on.
  EXPECT_EQ(config_of({{"QDB_TRACE", ""}}).threshold, LogLevel::Debug);
  EXPECT_EQ(config_of({}).threshold, LogLevel::Info);
  // An empty QV_ENV reads as unset, while a filled one is kept exactly, leading space included; it
  // is not trimmed as the level is.
  EXPECT_FALSE(config_of({{"QV_ENV", ""}}).env);
  EXPECT_EQ(config_of({{"QV_ENV", " prod"}}).env, " prod");
}

TEST(JsonLog, LineLayout) {
  LogConfig c = config_of({});
  // 2024-01-02T03:04:05.678Z
  const std::uint64_t t = 1704164645ull * 1'000'000'000 + 678'900'000;
  // The 678.9 ms are cut to .678, not rounded up to .679. With env and tenant_id unset their keys
  // are left out altogether.
  EXPECT_EQ(format_line(c, LogLevel::Info, "hello", {}, t),
            R"({"timestamp":"2024-01-02T03:04:05.678Z","level":"info","service_id":"qdb","message":"hello"})");
  c.env = "prod";
  c.tenant_id = "t1";
  // The extremes of both integer types must appear digit for digit, which a detour through a
  // double would not keep.
  const LogField fields[] = {{"conn_id", "qdb-1"}, {"n", std::int64_t{INT64_MIN}}, {"u", std::uint64_t{UINT64_MAX}}, {"b", true}};
  // Time 0 still prints three millisecond digits, and the caller's fields come in the order given,
  // between the fixed keys and the message.
  EXPECT_EQ(format_line(c, LogLevel::Warn, "m", fields, 0),
            R"({"timestamp":"1970-01-01T00:00:00.000Z","level":"warn","service_id":"qdb","env":"prod","tenant_id":"t1",)"
            R"("conn_id":"qdb-1","n":-9223372036854775808,"u":18446744073709551615,"b":true,"message":"m"})");
}

TEST(JsonLog, Escaping) {
  std::string out;
  // Control characters below 0x20 are escaped, by a short form where there is one and else by four
  // hex digits in lower case. The slash, 0x7F and valid UTF-8 pass through unchanged.
  append_json_string("q\"\t\x01\x1B\\/\x7F\xC3\xA9", out);
  EXPECT_EQ(out, "\"q\\\"\\t\\u0001\\u001b\\\\/\x7F\xC3\xA9\"");
  // append_json_string adds to what the buffer holds, so it is emptied between the two checks.
  out.clear();
  // Invalid UTF-8 becomes U+FFFD, so the line stays valid JSON.
  append_json_string("a\xFF" "b\xC3", out);
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

// The process-wide slots: the first configuration and the first sink stay.
TEST(JsonLog, SinkReceivesLinesAndIsInstalledOnce) {
  init_logging("qdb-test");
  std::vector<std::string> lines;
  // Static, so the sink can reach the local vector without a capture.
  static std::vector<std::string>* target = nullptr;
  target = &lines;
  const bool first = set_log_sink([](const LogRecord& r) {
    if (target != nullptr && r.message.starts_with("sink test")) target->emplace_back(r.line);
  });
  // Must be refused whether or not the call above won the slot, so it is checked before the skip.
  EXPECT_FALSE(set_log_sink([](const LogRecord&) {}));
  if (!first) GTEST_SKIP() << "another test installed the sink first";
  log_event(LogLevel::Error, "sink test", {{"k", "v"}});
  log_event(LogLevel::Debug, "sink test below threshold", {});
  // An earlier test may have fixed the threshold, so the expected count is asked from enabled():
  // two lines if Debug passes, else only the error.
  ASSERT_EQ(lines.size(), enabled(LogLevel::Debug) ? 2u : 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("k":"v","message":"sink test")"), std::string::npos);
  // The sink outlives this test while the vector does not; with the pointer null, later records
  // are ignored.
  target = nullptr;
}

}  // namespace
}  // namespace qdb::log

namespace qdb::status {
namespace QDB_FILE_LOCAL {

TEST(StatusCodes, EmbeddedCodesAndTheThreeMappings) {
  const auto typed = EngineError::query("Quarvel.ClientError.Statement.TypeError: expected a number");
  EXPECT_EQ(status_code_for_error(typed), "Quarvel.ClientError.Statement.TypeError");
  EXPECT_EQ(statement_failure_code(typed), "Quarvel.ClientError.Statement.TypeError");
  // general_failure_code goes by the kind of error alone and ignores a code embedded in the text.
  EXPECT_EQ(general_failure_code(typed), kSemanticError);
  // The same code inside running text, with no colon behind it, is not taken as the error's code.
  const auto prose = EngineError::query("see Quarvel.ClientError.Statement.TypeError later");
  EXPECT_EQ(status_code_for_error(prose), kSemanticError);
  // The earlier code in search order wins, wherever it stands.
  const auto two = EngineError::parse(
      "Quarvel.ClientError.Statement.ArgumentError: a; Quarvel.ClientError.Statement.SqlCastFailed: b");
  EXPECT_EQ(status_code_for_error(two), "Quarvel.ClientError.Statement.SqlCastFailed");
  // Only Parse, Query and Corrupt messages are searched.
  const auto constraint = EngineError::constraint("Quarvel.ClientError.Statement.TypeError: x");
  EXPECT_EQ(status_code_for_error(constraint), kConstraintValidationFailed);

  struct Case {
    EngineError error;
    StatusCode general, statement, server;
  };
  // Columns are general, statement, server. They are kept apart because one error can need three
  // answers: database_not_found gives kSemanticError, kSyntaxError and kDatabaseNotFound. Stream
  // and subscription errors carry their kind into the code's last part, except in the general
  // mapping.
  const Case cases[] = {
      {EngineError::io("disk"), kUnknownError, kStorageFailure, kUnknownError},
      {EngineError::database_not_found("x"), kSemanticError, kSyntaxError, kDatabaseNotFound},
      {EngineError::unauthorized("x"), kUnauthorized, kSyntaxError, kUnauthorized},
      {EngineError::forbidden("x"), kForbidden, kQuarvelForbidden, kForbidden},
      {EngineError::timeout(1, 0), kSemanticError, kTimedOut, kSemanticError},
      {EngineError::terminated(), kSemanticError, kTerminated, kSemanticError},
      {EngineError::read_only("x"), kSemanticError, kReadOnlyReplica, kReadOnlyReplica},
      {EngineError::snapshot_too_old("x"), kSemanticError, kSnapshotTooOld, kSemanticError},
      {EngineError::stream(StreamErrorKind::EpochMismatch, "x"), kSemanticError,
       "Quarvel.ClientError.Streams.EpochMismatch", "Quarvel.ClientError.Streams.EpochMismatch"},
      {EngineError::subscription(SubscriptionErrorKind::Paused, "x"), kSemanticError,
       "Quarvel.ClientError.Subscriptions.Paused", "Quarvel.ClientError.Subscriptions.Paused"},
      {EngineError::corrupt("x"), kUnknownError, kStorageFailure, kUnknownError},
      {EngineError::internal("x"), kUnknownError, kUnknownError, kUnknownError},
      {EngineError::node_not_found(3), kSemanticError, kSyntaxError, kSemanticError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(general_failure_code(c.error), c.general) << c.error.debug_string();
    EXPECT_EQ(statement_failure_code(c.error), c.statement) << c.error.debug_string();
    EXPECT_EQ(status_code_for_error(c.error), c.server) << c.error.debug_string();
  }
}

}  // namespace
}  // namespace qdb::status
