/*
 * Checks parse_admin_statement against tables of statement texts, with no server or database
 * behind it. The result has two layers, and the tests depend on keeping them apart: an empty outer
 * value means the text is not an administration command, while a present one holds either a parsed
 * command or an error message. Accepted rows compare the whole command, refused rows the exact
 * message, and the last test expects the outer value to be empty. The tests share no state, so
 * their order does not matter.
 */
#include "session/database_admin_parser.h"

#include <gtest/gtest.h>

namespace qdb::session {
namespace QDB_FILE_LOCAL {

// The shift is done in 64 bits because multiples of this go past 32: 10 * kGiB is 10737418240.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// One accepted statement and the command it must produce. The view does not own its text, so rows
// should use string literals, which outlive the table.
struct Case {
  std::string_view text;
  AdminCommand command;
};

// Keywords match in any letter case, but names keep theirs: Sales and Src come back as written. A
// no-break space or a tab separates words as a space does, and a doubled backtick inside a quoted
// name stands for one, so `a``b` yields a`b.
TEST(DatabaseAdminParser, AcceptedForms) {
  ChangeStreamOptions week_unlimited;
  // The two fields are seconds and nanoseconds, so '7d' becomes 7 * 86400 = 604800 seconds and 0.
  week_unlimited.retention = OptionLimit<DurationSetting>::of(DurationSetting{7 * 86400, 0});
  // The word 'none' must yield an explicit unlimited value, not an error or a zero limit.
  week_unlimited.max_bytes = OptionLimit<std::uint64_t>::unlimited();
  // Retention stays at its default here, so the row using this also proves that an option left out
  // of the map is not touched.
  ChangeStreamOptions before;
  before.before_values = true;
  before.max_bytes = OptionLimit<std::uint64_t>::of(10 * kGiB);
  // Some rows pin equivalences: nimbrel selects the same engine as paged, an empty OPTIONS map
  // equals no OPTIONS at all, and ' READONLY ' with its padding and capitals equals the default
  // replica options.
  const Case cases[] = {
      {"create database Sales", CreateDatabase{"Sales", false}},
      {"CREATE DATABASE sales IF NOT EXISTS;", CreateDatabase{"sales", true}},
      {"CREATE\u00a0DATABASE\tx", CreateDatabase{"x", false}},
      {"CREATE DATABASE `my db`", CreateDatabase{"my db", false}},
      {"CREATE DATABASE `a``b`", CreateDatabase{"a`b", false}},
      {"CREATE DATABASE `x`;", CreateDatabase{"x", false}},
      // A quoted keyword still counts as the keyword.
      {"CREATE DATABASE x `IF` NOT EXISTS", CreateDatabase{"x", true}},
      {"DROP DATABASE x", DropDatabase{"x", false}},
      {"drop database x if exists", DropDatabase{"x", true}},
      {"ALTER DATABASE x SET ENGINE paged", SetEngine{"x", StorageEngine::Paged}},
      {"ALTER DATABASE x SET ENGINE nimbrel", SetEngine{"x", StorageEngine::Paged}},
      {"ALTER DATABASE x SET ENGINE Hybrid", SetEngine{"x", StorageEngine::Hybrid}},
      {"ALTER DATABASE x SET ENGINE RESIDENT", SetEngine{"x", StorageEngine::Resident}},
      {"ALTER DATABASE x SET CHANGE STREAM ON", SetChangeStream{"x", true, {}}},
      {"ALTER DATABASE x SET CHANGE STREAM OFF", SetChangeStream{"x", false, {}}},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {retention: '7d', maxBytes: 'none'}",
       SetChangeStream{"x", true, week_unlimited}},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {beforeValues: TRUE, maxBytes: \"10GiB\"}",
       SetChangeStream{"x", true, before}},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {}", SetChangeStream{"x", true, {}}},
      {"CREATE DATABASE r AS REPLICA OF 'bolt://h:7687/db' OPTIONS {mode: backup, applyDelay: 1h}",
       CreateReplica{"r", "bolt://h:7687/db", {ReplicaMode::Backup, DurationSetting{3600, 0}}}},
      {"CREATE DATABASE r AS REPLICA OF \"neo4j+s://h/db\"", CreateReplica{"r", "neo4j+s://h/db", {}}},
      {"CREATE DATABASE r AS REPLICA OF DATABASE src", CreateReplica{"r", "src", {}}},
      {"CREATE DATABASE r AS REPLICA OF DATABASE `Src` OPTIONS {mode: ' READONLY '}",
       CreateReplica{"r", "Src", {}}},
      {"ALTER DATABASE r pause replication", AlterReplica{"r", ReplicaAction::Pause}},
      {"ALTER DATABASE r RESUME REPLICATION", AlterReplica{"r", ReplicaAction::Resume}},
      {"ALTER DATABASE r RESYNC", AlterReplica{"r", ReplicaAction::Resync}},
      {"ALTER DATABASE r PROMOTE;", AlterReplica{"r", ReplicaAction::Promote}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_admin_statement(c.text);
    // ASSERT leaves the test at the first bad row, so neither layer is dereferenced while empty;
    // the rows after it then do not run.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    ASSERT_TRUE(parsed->has_value()) << c.text << ": " << parsed->error();
    // The first star opens the outer layer, the second the command. A failed boolean check shows
    // neither command, so the statement text is what identifies the row.
    EXPECT_TRUE(**parsed == c.command) << c.text;
  }
}

// Where a statement has several faults, the message shows which check runs first, so reordering
// checks in the parser can break rows here. Word count matters too: REPLICA OF with nothing after
// it gets the usage line, while a seventh word, even DATABASE, is read as an address and refused
// for lacking quotes.
TEST(DatabaseAdminParser, RefusedForms) {
  struct Refusal {
    std::string_view text;
    // The complete error text, compared character for character; rewording a message in the parser
    // means changing its rows here.
    std::string_view message;
  };
  const Refusal cases[] = {
      {"DROP DATABASE x;;", "database administration command accepts only one optional trailing semicolon"},
      {"DROP DATABASE x ; y", "database administration command accepts only one optional trailing semicolon"},
      {"DROP DATABASE ;", "expected DROP DATABASE <name> [IF EXISTS]"},
      {"DROP DATABASE x IF", "expected DROP DATABASE <name> [IF EXISTS]"},
      {"CREATE DATABASE ``", "database name must not be empty"},
      {"CREATE DATABASE `ab`c", "expected whitespace after backtick-quoted database name"},
      {"CREATE DATABASE `ab", "unterminated backtick-quoted database name"},
      {"CREATE DATABASE", "expected CREATE DATABASE <name> [IF NOT EXISTS]"},
      {"CREATE DATABASE x IF EXISTS", "expected CREATE DATABASE <name> [IF NOT EXISTS]"},
      {"ALTER DATABASE x SET ENGINE fast", "unknown database engine 'fast'; expected RESIDENT, HYBRID or PAGED"},
      // The engine word is checked before the name.
      {"ALTER DATABASE `` SET ENGINE fast", "unknown database engine 'fast'; expected RESIDENT, HYBRID or PAGED"},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS", "OPTIONS must be a map such as {retention: '7d'}"},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {retention: '0s'}",
       "retention must be a duration such as '24h' or '7d', or 'none'"},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {maxBytes: 0}",
       "maxBytes must be a size such as '10GiB', or 'none'"},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {beforeValues: yes}", "beforeValues must be true or false"},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {Retention: '7d'}",
       "unknown change stream option 'Retention'; expected retention, maxBytes or beforeValues"},
      {"ALTER DATABASE x SET CHANGE STREAM ON OPTIONS {retention 7d}",
       "expected key: value in OPTIONS, got 'retention 7d'"},
      {"ALTER DATABASE x SET CHANGE STREAM OFF OPTIONS {}",
       "expected SET CHANGE STREAM ON [OPTIONS {...}] or SET CHANGE STREAM OFF"},
      {"ALTER DATABASE x SET CHANGE STREAM ON NOW",
       "expected SET CHANGE STREAM ON [OPTIONS {...}] or SET CHANGE STREAM OFF"},
      {"ALTER DATABASE x SET CHANGE STREAM MAYBE", "expected SET CHANGE STREAM ON or OFF"},
      {"ALTER DATABASE x SET CHANGE STREAM",
       "expected ALTER DATABASE <name> SET ENGINE RESIDENT|HYBRID|PAGED or SET CHANGE STREAM ON|OFF"},
      {"ALTER DATABASE r PAUSE",
       "expected ALTER DATABASE <name> SET ENGINE RESIDENT|HYBRID|PAGED or SET CHANGE STREAM ON|OFF"},
      {"CREATE DATABASE r AS REPLICA OF bolt://h:7687/db",
       "expected a quoted source address such as 'bolt+s://host:7687/<database>'"},
      {"CREATE DATABASE r AS REPLICA OF 'h:7687'",
       "expected a quoted source address such as 'bolt+s://host:7687/<database>'"},
      {"CREATE DATABASE r AS REPLICA OF 'bolt://h\"",
       "expected a quoted source address such as 'bolt+s://host:7687/<database>'"},
      // With seven words the word after OF is always an address.
      {"CREATE DATABASE r AS REPLICA OF DATABASE",
       "expected a quoted source address such as 'bolt+s://host:7687/<database>'"},
      {"CREATE DATABASE r AS REPLICA OF",
       "expected CREATE DATABASE <name> AS REPLICA OF DATABASE <source> [OPTIONS {...}]"},
      {"CREATE DATABASE r AS REPLICA OF ``",
       "expected CREATE DATABASE <name> AS REPLICA OF DATABASE <source> [OPTIONS {...}]"},
      {"CREATE DATABASE r AS REPLICA OF DATABASE s WITH {}", "expected OPTIONS {...} after the source database"},
      {"CREATE DATABASE r AS REPLICA OF 'bolt://h/db' WITH {}", "expected OPTIONS {...} after the source address"},
      {"CREATE DATABASE r AS REPLICA OF DATABASE s OPTIONS {applyDelay: 0s}",
       "applyDelay must be a duration such as '1h'"},
      {"CREATE DATABASE r AS REPLICA OF DATABASE s OPTIONS {mode: mirror}", "mode must be 'readonly' or 'backup'"},
      {"CREATE DATABASE r AS REPLICA OF DATABASE s OPTIONS {lag: 1}",
       "unknown replica option 'lag'; expected mode or applyDelay"},
      {"CREATE DATABASE r AS REPLICA OF DATABASE s OPTIONS [mode: backup]",
       "OPTIONS must be a map such as {mode: 'readonly'}"},
      // Options are parsed before the names are checked.
      {"CREATE DATABASE `` AS REPLICA OF DATABASE s OPTIONS {mode: mirror}", "mode must be 'readonly' or 'backup'"},
  };
  for (const Refusal& c : cases) {
    const auto parsed = parse_admin_statement(c.text);
    // A malformed command must still be recognised as one. An empty outer value here would mean
    // the parser had passed it over as some other statement.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // Must come before the error is read, since a successful parse holds none.
    ASSERT_FALSE(parsed->has_value()) << c.text;
    EXPECT_EQ(parsed->error(), c.message) << c.text;
  }
}

// These near misses mark where recognition begins. "DROP DATABASE;" has the semicolon joined to
// the keyword and is not recognised, while "DROP DATABASE ;" above is recognised and refused. A
// quoted DATABASE does not count as the keyword, though a quoted IF later in the statement does.
TEST(DatabaseAdminParser, OtherStatementsAreNotRecognised) {
  for (std::string_view text : {"DROP DATABASE;", "CREATE DATABASES x", "CREATE `DATABASE` x", "MATCH (n) RETURN n",
                                "CREATE (d:DATABASE)", "SHOW DATABASES", "CREATE DATABASE`x`", "ALTER", ""}) {
    // Looks at the outer layer alone, as there is no error to read. EXPECT lets the remaining
    // texts run after a failure.
    EXPECT_FALSE(parse_admin_statement(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qdb::session
