/*
 * Pins down the text and identity of engine errors and the way Result carries them up a call
 * chain. A table fixes the exact message of each listed error, and a second test shows that
 * equality and the debug form also see the kind, which the message can leave out. Small helper
 * functions then pass errors through QDB_TRY.
 */
#include "util/error.h"

#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(EngineError, DisplayForms) {
  struct Case {
    EngineError error;
    std::string_view text;
  };
  // The timeout rows take seconds and nanoseconds and print whole milliseconds: 1 s and 500000000
  // ns give 1500, and 999999 ns rounds down to 0. The largest second count times 1000 no longer
  // fits in 64 bits, so the sum must not wrap.
  const Case cases[] = {
      {EngineError::node_not_found(42), "node 42 not found"},
      {EngineError::rel_not_found(std::numeric_limits<std::uint64_t>::max()),
       "relationship 18446744073709551615 not found"},
      {EngineError::database_exists("sales"), "database 'sales' already exists"},
      {EngineError::database_not_found("films"), "database 'films' not found"},
      {EngineError::timeout(1, 500000000), "the statement exceeded its time limit of 1500 ms and was stopped"},
      {EngineError::timeout(0, 999999), "the statement exceeded its time limit of 0 ms and was stopped"},
      {EngineError::timeout(std::numeric_limits<std::uint64_t>::max(), 0),
       "the statement exceeded its time limit of 18446744073709551615000 ms and was stopped"},
      {EngineError::stream(StreamErrorKind::CursorExpired, "cursor is gone"), "change stream: cursor is gone"},
      {EngineError::stream(StreamErrorKind::Disabled, "cursor is gone"), "change stream: cursor is gone"},
      {EngineError::subscription(SubscriptionErrorKind::Paused, "s1 is paused"), "subscription: s1 is paused"},
      {EngineError::terminated(), "the statement was terminated"},
      {EngineError::parse("unexpected end"), "parse error: unexpected end"},
      {EngineError::query("bad"), "query error: bad"},
      {EngineError::corrupt("page 3 fails its checksum"), "corrupt data: page 3 fails its checksum"},
      {EngineError::constraint("dup"), "constraint violation: dup"},
      {EngineError::unauthorized("no"), "unauthorized: no"},
      {EngineError::forbidden("no"), "forbidden: no"},
      {EngineError::read_only("r"), "read-only replica: r"},
      {EngineError::snapshot_too_old("s"), "snapshot too old: s"},
      {internal_error("tree {} has no reader", 3), "internal error: tree 3 has no reader"},
      {EngineError::io("short read of CURRENT"), "io error: short read of CURRENT"},
      {EngineError::io_errno(ENOENT), "io error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << c.error.debug_string();
}

// Two stream errors with the same message print alike but compare unequal, so callers must tell
// them apart by kind and not by text.
TEST(EngineError, KindsTravelBesideTheMessage) {
  const auto a = EngineError::stream(StreamErrorKind::CursorExpired, "m");
  const auto b = EngineError::stream(StreamErrorKind::Disabled, "m");
  EXPECT_EQ(a.to_string(), b.to_string());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.stream_kind(), StreamErrorKind::CursorExpired);
  EXPECT_EQ(a.debug_string(), "Stream(CursorExpired, \"m\")");
  EXPECT_EQ(EngineError::terminated().debug_string(), "Terminated");
  EXPECT_EQ(EngineError::node_not_found(7).debug_string(), "NodeNotFound(7)");
  EXPECT_EQ(EngineError::internal("m").debug_string(), "Internal(\"m\")");
  EXPECT_EQ(EngineError::io_errno(EACCES).os_error(), EACCES);
}

Result<int> half(int x) {
  if (x % 2 != 0) return Unexpected(query_error("{} is odd", x));
  return x / 2;
}

// QDB_TRY yields the value of a success and returns from this function on an error, so the second
// step runs only if the first one worked.
Result<int> quarter(int x) {
  const int h = QDB_TRY(half(x));
  return QDB_TRY(half(h));
}

// Uses QDB_TRY as a statement: the halved value is dropped and only a failure matters.
Result<> check_even(int x) {
  QDB_TRY(half(x));
  return {};
}

// 8 goes to 4 and then 2. 6 passes the first step as 3 and fails the second, hence "3 is odd" in
// the message.
TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().to_string(), "query error: 3 is odd");
  EXPECT_TRUE(check_even(2));
  EXPECT_EQ(check_even(3).error().kind(), EngineError::Kind::Query);
}

}  // namespace
}  // namespace qdb
