/*
 * Checks how text becomes a SecurityCommand, with no catalog involved, so roles, users and
 * databases named here need not exist. The parser answers in three ways: an error, success with an
 * empty optional for text that belongs to another parser, or success with a command. Accepted
 * commands are compared as whole values, so the alternative chosen, the order of lists and the
 * options left unset all count. The last tests cover keeping passwords out of error messages and
 * out of redacted text.
 */
#include <gtest/gtest.h>

#include "security/command.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using S = SecurityCommand;

// One fixed message serves for the syntax errors of security commands. It quotes nothing from the
// input, so a password in the text cannot leak through it.
const std::string kSyntax = "parse error: unsupported or invalid security administration syntax";

PasswordValue lit(std::string s) { return {PasswordValue::Kind::Literal, std::move(s)}; }
// Holds the parameter's name without the dollar sign; the value is looked up when the command is
// executed.
PasswordValue param(std::string s) { return {PasswordValue::Kind::Parameter, std::move(s)}; }
PrivilegeScope dbms() { return {PrivilegeScope::Dbms{}}; }
PrivilegeScope home() { return {PrivilegeScope::HomeDatabase{}}; }
PrivilegeScope all_dbs() { return {PrivilegeScope::AllDatabases{}}; }
PrivilegeScope named(std::string n) { return {PrivilegeScope::Database{std::move(n)}}; }

// One entry per privilege, in the order given, all sharing scope, denial flag and segment. The
// comparison is between vectors, so the order must be the one the parser produces.
std::vector<Grant> grants(std::initializer_list<Privilege> ps, PrivilegeScope scope, bool denied = false,
                          std::string segment = "*") {
  std::vector<Grant> out;
  for (Privilege p : ps) out.push_back(Grant{p, scope, denied, segment});
  return out;
}

TEST(SecurityCommandParseTest, NotSecurityCommands) {
  // Several of these share their first word with security commands, so SHOW, CREATE, DROP or ALTER
  // alone must not claim the text. SHOWUSERS is a single word and no keyword pair. Empty text and
  // a lone comment are no error either.
  for (const char* text : {"MATCH (n) RETURN n", "SHOW DATABASES", "CREATE DATABASE x", "DROP INDEX FOR (n:A) ON (n.p)",
                           "ALTER DATABASE x SET ENGINE PAGED", "CREATE SUBSCRIPTION s ON DATABASE d",
                           "// only a comment", "  ", "", "SHOWUSERS", "CREATE (n:User)"}) {
    auto r = parse_security_command(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    // Success holding an empty optional, which a caller must tell apart from a failed parse.
    EXPECT_FALSE(*r) << text;
  }
}

TEST(SecurityCommandParseTest, Commands) {
  struct Case {
    const char* text;
    SecurityCommand command;
  };
  UserOptions all_four;
  all_four.password = lit("s3cret-pw");
  all_four.change_required = false;
  all_four.suspended = true;
  all_four.home_database = "sales";
  // Only the flag is set and the password stays absent, so the parser must not take CHANGE
  // REQUIRED for a password value.
  UserOptions change_only;
  change_only.change_required = true;
  UserOptions pw_param;
  pw_param.password = param("pw");
  // The text sets SUSPENDED and then ACTIVE; the later clause overwrites the earlier, which leaves
  // false.
  UserOptions last_wins;
  last_wins.suspended = false;
  // Keywords ignore case, while names keep theirs: Reader and Sales stay capitalised. Procedure
  // patterns are the exception, apoc.Coll.* becoming apoc.coll.*. Group privileges are expanded
  // while parsing, so MATCH turns into traverse and read. Repeated names are kept as written. For
  // REVOKE the last field holds the mode and the grants stay undenied, even with REVOKE DENY; for
  // GRANT and DENY it is empty, and DENY marks the grants themselves.
  const Case cases[] = {
      {"  // a note\n  SHOW USERS", S{S::ShowUsers{false}}},
      {"Show Users;", S{S::ShowUsers{false}}},
      {"SHOW CURRENT USER", S{S::ShowUsers{true}}},
      {"SHOW ROLES", S{S::ShowRoles{false}}},
      {"show roles with users", S{S::ShowRoles{true}}},
      {"SHOW PRIVILEGES", S{S::ShowPrivileges{}}},
      {"SHOW PRIVILEGE", S{S::ShowPrivileges{}}},
      {"SHOW USER PRIVILEGES", S{S::ShowPrivileges{}}},
      {"SHOW ROLE PRIVILEGES", S{S::ShowPrivileges{}}},
      {"SHOW USER analyst PRIVILEGES", S{S::ShowPrivileges{"analyst", std::nullopt}}},
      {"SHOW ROLE Reader PRIVILEGES", S{S::ShowPrivileges{std::nullopt, "Reader"}}},
      {"CREATE USER analyst IF NOT EXISTS SET PASSWORD 's3cret-pw' CHANGE NOT REQUIRED SET STATUS SUSPENDED "
       "SET HOME DATABASE sales",
       S{S::CreateUser{"analyst", true, all_four}}},
      {"CREATE USER analyst", S{S::CreateUser{"analyst", false, {}}}},
      {"CREATE USER `Data Team` SET PASSWORD $pw", S{S::CreateUser{"Data Team", false, pw_param}}},
      {"ALTER USER analyst SET PASSWORD CHANGE REQUIRED", S{S::AlterUser{"analyst", change_only}}},
      {"ALTER USER analyst SET STATUS SUSPENDED SET STATUS ACTIVE", S{S::AlterUser{"analyst", last_wins}}},
      {"ALTER CURRENT USER SET PASSWORD FROM 'old-words' TO $new",
       S{S::AlterCurrentUserPassword{lit("old-words"), param("new")}}},
      {"DROP USER analyst IF EXISTS", S{S::DropUser{"analyst", true}}},
      {"DROP ROLE r", S{S::DropRole{"r", false}}},
      {"CREATE ROLE r IF NOT EXISTS", S{S::CreateRole{"r", true}}},
      {"GRANT ROLES reader, editor TO analyst, auditor",
       S{S::GrantRoles{{"reader", "editor"}, {"analyst", "auditor"}, false}}},
      {"REVOKE ROLE reader, reader FROM analyst", S{S::GrantRoles{{"reader", "reader"}, {"analyst"}, true}}},
      {"GRANT READ {*} ON GRAPH * TO r", S{S::ChangePrivileges{grants({Privilege::Read}, all_dbs()), {"r"}, std::nullopt}}},
      {"GRANT ALL GRAPH PRIVILEGES ON HOME GRAPH ELEMENTS * TO r",
       S{S::ChangePrivileges{grants({Privilege::Traverse, Privilege::Read, Privilege::Write}, home()), {"r"}, std::nullopt}}},
      {"GRANT EXECUTE PROCEDURE apoc.Coll.* ON DBMS TO r",
       S{S::ChangePrivileges{grants({Privilege::Execute}, dbms(), false, "apoc.coll.*"), {"r"}, std::nullopt}}},
      {"GRANT LOAD ON ALL DATA TO r", S{S::ChangePrivileges{grants({Privilege::Load}, dbms()), {"r"}, std::nullopt}}},
      {"REVOKE DENY WRITE ON GRAPH sales FROM r",
       S{S::ChangePrivileges{grants({Privilege::Write}, named("sales")), {"r"}, RevokeMode::DeniesOnly}}},
      {"REVOKE GRANT MATCH {*} ON GRAPHS Sales FROM r1, r2",
       S{S::ChangePrivileges{grants({Privilege::Traverse, Privilege::Read}, named("Sales")), {"r1", "r2"},
                             RevokeMode::GrantsOnly}}},
      {"REVOKE TRAVERSE ON HOME GRAPH FROM r",
       S{S::ChangePrivileges{grants({Privilege::Traverse}, home()), {"r"}, RevokeMode::Both}}},
      {"DENY INDEX MANAGEMENT ON DATABASE * TO r",
       S{S::ChangePrivileges{grants({Privilege::CreateIndex, Privilege::DropIndex, Privilege::ShowIndex}, all_dbs(), true),
                             {"r"},
                             std::nullopt}}},
      {"GRANT DATABASE MANAGEMENT ON DBMS TO r",
       S{S::ChangePrivileges{grants({Privilege::CreateDatabase, Privilege::DropDatabase, Privilege::AlterDatabase,
                                     Privilege::ShowDatabase},
                                    dbms()),
                             {"r"},
                             std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto r = parse_security_command(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    // Both layers must be checked before the double dereference below, the first star for the
    // Result and the second for the optional.
    ASSERT_TRUE(*r) << c.text;
    EXPECT_EQ(**r, c.command) << c.text;
  }
}

TEST(SecurityCommandParseTest, AllDbmsPrivilegesAreAllThirtyOne) {
  auto r = parse_security_command("GRANT ALL DBMS PRIVILEGES ON DBMS TO r");
  ASSERT_TRUE(r && *r);
  const auto& p = std::get<S::ChangePrivileges>((*r)->v);
  // The size is asserted before the loop indexes up to kPrivilegeCount.
  ASSERT_EQ(p.grants.size(), kPrivilegeCount);
  // The expansion follows the numeric order of the enumeration from 0 up. It includes
  // name_management, which the bootstrapped roles do not hold.
  for (std::uint8_t i = 0; i < kPrivilegeCount; ++i) EXPECT_EQ(p.grants[i].privilege, static_cast<Privilege>(i));
}

TEST(SecurityCommandParseTest, SyntaxErrors) {
  // These texts begin like security commands, so they must fail instead of being passed on as
  // foreign text. Clauses have a fixed order, so IF NOT EXISTS cannot follow the password. READ
  // and MATCH need {*}, EXECUTE PROCEDURE needs a pattern, and each privilege accepts only its own
  // kind of target: ACCESS a DATABASE, WRITE a GRAPH. GRANT pairs with TO and REVOKE with FROM, a
  // role membership cannot be denied, and a second semicolon is already too much.
  for (const char* text : {
           "Show Users;;",
           "SHOW ALL ROLES",
           "SHOW POPULATED ROLES",
           "SHOW USER analyst",
           "SHOW ROLES WITH",
           "CREATE USER analyst SET PASSWORD 's3cret-pw' IF NOT EXISTS",
           "CREATE USER IF NOT EXISTS analyst",
           "CREATE USER analyst IF EXISTS",
           "DROP USER analyst IF NOT EXISTS",
           "CREATE ROLES r",
           "ALTER USER analyst",
           "ALTER CURRENT SET PASSWORD FROM 'a' TO 'b'",
           "ALTER USER analyst SET PASSWORD secret",
           "ALTER USER analyst SET PASSWORD 'x' CHANGE",
           "ALTER USER analyst SET COLOUR red",
           "CREATE USER 'analyst' SET PASSWORD 'x'",
           "DENY ROLE reader TO analyst",
           "DENY ROLES reader TO analyst",
           "GRANT ROLE reader FROM analyst",
           "GRANT READ ON GRAPH * TO r",
           "GRANT MATCH ON GRAPH * TO r",
           "GRANT EXECUTE PROCEDURE ON DBMS TO r",
           "GRANT LOAD ON DBMS TO r",
           "GRANT ACCESS ON DATABASE a, b TO r",
           "GRANT ACCESS ON GRAPH a TO r",
           "GRANT WRITE ON DATABASE a TO r",
           "GRANT CREATE USER ON GRAPH * TO r",
           "GRANT ACCESS ON HOME DBMS TO r",
           "GRANT ACCESS ON DATABASE a ELEMENTS TO r",
           "GRANT ACCESS ON DATABASE a FROM r",
           "REVOKE ACCESS ON DATABASE a TO r",
           "GRANT READ { } ON GRAPH * TO r",
           "GRANT WRITE ON GRAPH * TO r WHERE",
           "GRANT WRITE",
           "REVOKE TRAVERSE ON HOME DATABASE FROM r",
       }) {
    auto r = parse_security_command(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), kSyntax) << text;
  }
}

TEST(SecurityCommandParseTest, LexerErrorsDoNotEchoPasswords) {
  // The bad escape fails in the lexer, inside a password. The parser must replace that error with
  // the general message, since the lexer's own could describe the literal.
  auto r = parse_security_command("ALTER CURRENT USER SET PASSWORD FROM 'ab\\uZZZZcd' TO 'x'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kSyntax);
  // An ordinary query keeps the lexer's specific message, because the replacement is meant for
  // security commands alone.
  auto plain = parse_security_command("CREATE (n {name: 'unterminated})");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "parse error: unterminated string literal");
}

TEST(SecurityCommandParseTest, RedactsPasswordLiterals) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  // Each password literal becomes six stars in single quotes, whatever its length or quoting, so
  // the eight characters of hunter22 do not show. The escaped quote in the first case must not end
  // the literal early, or the rest of the password would remain. Parameters stay, as they reveal
  // only a name. The SET FOO text is no valid command and is still redacted, so redaction cannot
  // depend on a successful parse. Strings in ordinary queries are left alone.
  const Case cases[] = {
      {"ALTER CURRENT USER SET PASSWORD FROM 'old secret' TO \"new \\\" secret\"",
       "ALTER CURRENT USER SET PASSWORD FROM '******' TO '******'"},
      {"CREATE USER a SET PASSWORD 'hunter22' CHANGE NOT REQUIRED",
       "CREATE USER a SET PASSWORD '******' CHANGE NOT REQUIRED"},
      {"CREATE USER a SET PASSWORD $pw", "CREATE USER a SET PASSWORD $pw"},
      {"ALTER USER a SET PASSWORD 'hunter22' SET FOO", "ALTER USER a SET PASSWORD '******' SET FOO"},
      {"MATCH (n {name: 'kept'}) RETURN n", "MATCH (n {name: 'kept'}) RETURN n"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_security_passwords(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace qdb
