/*
 * Turns server log records into log pane lines with log_line_from_record and compares each line's
 * text, time, source and level.
 */
#include <gtest/gtest.h>

#include "local/log_sinks.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// The texts the log pane shows for the server's records.
TEST(LogLines, FieldsFollowTheMessage) {
  struct Case {
    std::vector<log::LogField> fields;
    std::string text;
  };
  // Two spaces precede each field, and strings appear raw, with their quotes and line breaks
  // unescaped.
  const Case cases[] = {
      {{}, "accepted"},
      {{{"conn_id", std::int64_t{7}}, {"tls", true}}, "accepted  conn_id=7  tls=true"},
      {{{"peer", ""}}, "accepted  peer="},
      {{{"who", "a \"b\"\n"}, {"n", std::uint64_t{18446744073709551615u}}, {"d", std::int64_t{-9}}},
       "accepted  who=a \"b\"\n  n=18446744073709551615  d=-9"},
  };
  for (const auto& c : cases) {
    // Every record is Critical, which must come out as the pane's Error.
    log::LogRecord rec{"qdb", "accepted", c.fields, "", log::LogLevel::Critical};
    const LogLine line = log_line_from_record(rec, 1700000000123);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.time_ms, 1700000000123);
    EXPECT_EQ(line.source, LogSource::Server);
    EXPECT_EQ(line.level, LogLevel::Error);
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
