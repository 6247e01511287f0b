/*
 * Runs security administration commands from text to result against a freshly bootstrapped
 * catalog, one per test. run() parses the text, executes it on a copy and stores the copy on
 * success, so each command sees the effects of the successful ones before it. Results are checked
 * as rendered rows, as error strings or by reading catalog_ directly. A Principal obtained from
 * login() goes stale once that user's password or status is set, so tests log in again before
 * going on, whereas admin() reads the current generation at each call.
 */
#include <gtest/gtest.h>

#include "manager/database_names.h"
#include "security/auth.h"
#include "security/command.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The rows of a result as text: strings bare, lists in brackets, null as
// "null", booleans as true/false.
std::string cell(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "true" : "false";
    case Value::Kind::String: return std::string(v.as_string());
    case Value::Kind::List: {
      std::string out = "[";
      // The opening bracket makes the length 1, so a comma is written from the second item on: two
      // roles give [PUBLIC,admin].
      for (const Value& item : v.as_list()) out += (out.size() > 1 ? "," : "") + cell(item);
      return out + "]";
    }
    // Kinds not handled above, integers for instance, show as "?", so an unexpected column type
    // appears as a plain mismatch in the compared rows.
    default: return "?";
  }
}
std::vector<std::string> rows(const StatementResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    std::string line;
    for (const Value& v : row) line += (line.empty() ? "" : " | ") + cell(v);
    out.push_back(line);
  }
  return out;
}

class SecurityCommandTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may rely on the neo4j user
  // being present.
  void SetUp() override {
    auto c = SecurityCatalog::bootstrap("neo4j", "initial-pass");
    ASSERT_TRUE(c) << c.error().to_string();
    catalog_ = std::move(*c);
  }
  // Read at call time on purpose: a command that renews neo4j's generation would leave a stored
  // Principal expired.
  Principal admin() const { return {"neo4j", catalog_.users.at("neo4j").credential_generation}; }
  // Parsing has three outcomes: an error, an empty optional for text that is no security command,
  // or a command. The first two return before the catalog is copied.
  Result<StatementResult> run(std::string_view text, const Principal& who, const Params& params = {}) {
    auto parsed = parse_security_command(text);
    if (!parsed) return Unexpected(parsed.error());
    EXPECT_TRUE(*parsed) << text;
    if (!*parsed) return Unexpected(EngineError::parse("not a security command"));
    // Like the manager: a failed command leaves the catalog as it was.
    SecurityCatalog copy = catalog_;
    // On an error QDB_TRY returns from run() at this point, so the assignment below is skipped and
    // the half-changed copy is dropped. The rule for database names is passed in by the caller.
    StatementResult r = QDB_TRY(execute_security_command(**parsed, copy, who, params, "neo4j", validate_database_name));
    catalog_ = std::move(copy);
    return r;
  }
  Result<StatementResult> run(std::string_view text) { return run(text, admin()); }
  // Unexpected success yields an empty string, so the caller's comparison fails as well and shows
  // which message was due.
  std::string error(std::string_view text, const Principal& who) {
    auto r = run(text, who);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().to_string();
  }
  std::string error(std::string_view text) { return error(text, admin()); }
  // Goes through real authentication, so the Principal has the generation current at that moment,
  // and a suspended user or a wrong password fails the test.
  Principal login(const std::string& user, const std::string& password) {
    auto p = catalog_.authenticate(user, password);
    EXPECT_TRUE(p) << user << ": " << (p ? "" : p.error().to_string());
    return p ? *p : Principal{};
  }

  SecurityCatalog catalog_;
};

TEST_F(SecurityCommandTest, CreateUser) {
  ASSERT_TRUE(run("CREATE USER analyst SET PASSWORD 'ñññññññññ'"));  // 9 characters, 18 bytes
  // The columns are name, roles, password change required, suspended and home database. The third
  // is true for analyst because creation without a CHANGE clause demands a new password.
  EXPECT_EQ(rows(*run("SHOW USERS")), (std::vector<std::string>{"analyst | [PUBLIC] | true | false | null",
                                                                 "neo4j | [PUBLIC,admin] | false | false | null"}));
  EXPECT_EQ(error("CREATE USER analyst SET PASSWORD 'long-enough'"), "query error: user already exists");
  // An existing user with IF NOT EXISTS is no error, even with bad options.
  EXPECT_TRUE(run("CREATE USER analyst IF NOT EXISTS"));
  // Existence is settled before the options are looked at, so the five-character password is not
  // measured.
  EXPECT_TRUE(run("CREATE USER analyst IF NOT EXISTS SET PASSWORD 'short'"));
  EXPECT_EQ(error("CREATE USER b"), "query error: password required");
  EXPECT_EQ(error("CREATE USER b SET PASSWORD CHANGE REQUIRED"), "query error: password required");
  EXPECT_EQ(error("CREATE USER b SET PASSWORD '7 chars'"), "query error: password must have at least 8 characters");
  // Seven characters take 14 bytes in UTF-8. A check on bytes would accept them, so the minimum of
  // eight must count characters.
  EXPECT_EQ(error("CREATE USER b SET PASSWORD 'ééééééé'"), "query error: password must have at least 8 characters");
  Params p;
  // The number has eight digits but is not converted to text. A parameter that was not supplied
  // gives the same message.
  p["pw"] = Value::integer(12345678);
  auto bound = run("CREATE USER b SET PASSWORD $pw", admin(), p);
  EXPECT_EQ(bound.error().to_string(), "query error: password parameter must be a string");
  EXPECT_EQ(run("CREATE USER b SET PASSWORD $missing", admin(), {}).error().to_string(),
            "query error: password parameter must be a string");
  p["pw"] = Value::string("from-a-parameter");
  ASSERT_TRUE(run("CREATE USER b SET PASSWORD $pw CHANGE NOT REQUIRED SET STATUS SUSPENDED SET HOME DATABASE films",
                  admin(), p));
  // Users are listed by name, so b stands between analyst and neo4j at index 1.
  EXPECT_EQ(rows(*run("SHOW USERS"))[1], "b | [PUBLIC] | false | true | films");
  EXPECT_FALSE(catalog_.authenticate("b", "from-a-parameter"));  // suspended
}

TEST_F(SecurityCommandTest, AlterUserExpiresSessionsOnlyForPasswordAndStatus) {
  ASSERT_TRUE(run("CREATE USER a SET PASSWORD 'first-pass' CHANGE NOT REQUIRED"));
  Principal s = login("a", "first-pass");
  // A new home database does not touch the credentials, so the open session goes on.
  ASSERT_TRUE(run("ALTER USER a SET HOME DATABASE films"));
  EXPECT_TRUE(catalog_.session_user(s));
  // The user was active already. Setting the status renews the generation whether or not the value
  // changes, so the session ends anyway.
  ASSERT_TRUE(run("ALTER USER a SET STATUS ACTIVE"));
  EXPECT_FALSE(catalog_.session_user(s));
  s = login("a", "first-pass");
  ASSERT_TRUE(run("ALTER USER a SET PASSWORD 'second-pass'"));
  EXPECT_FALSE(catalog_.session_user(s));
  EXPECT_FALSE(catalog_.authenticate("a", "first-pass"));
  login("a", "second-pass");
  EXPECT_FALSE(catalog_.users.at("a").password_change_required);  // a new password alone keeps the flag
  EXPECT_EQ(error("ALTER USER ghost SET STATUS ACTIVE"), "query error: user does not exist");
  EXPECT_EQ(error("ALTER USER neo4j SET STATUS SUSPENDED"), "forbidden: cannot suspend yourself");
  // Setting your own status is allowed as long as it is not SUSPENDED. It renews neo4j's
  // generation too.
  EXPECT_TRUE(run("ALTER USER neo4j SET STATUS ACTIVE"));
}

TEST_F(SecurityCommandTest, AlterCurrentUserPassword) {
  ASSERT_TRUE(run("CREATE USER a SET PASSWORD 'first-pass'"));
  Principal a = login("a", "first-pass");
  // A pending change refuses every privilege, yet the password can change.
  EXPECT_EQ(error("SHOW USERS", a), "forbidden: permission show_user denied");
  // Reusing the old password and giving a wrong one produce the same message, so the caller is not
  // told which check failed.
  EXPECT_EQ(error("ALTER CURRENT USER SET PASSWORD FROM 'first-pass' TO 'first-pass'", a),
            "forbidden: password change rejected");
  EXPECT_EQ(error("ALTER CURRENT USER SET PASSWORD FROM 'wrong-pass' TO 'second-pass'", a),
            "forbidden: password change rejected");
  EXPECT_EQ(error("ALTER CURRENT USER SET PASSWORD FROM 'first-pass' TO 'short'", a),
            "query error: password must have at least 8 characters");
  // No privilege is needed for this command, only a valid session and the right old password. It
  // clears the pending flag and expires the session that issued it, so the user must log in again.
  ASSERT_TRUE(run("ALTER CURRENT USER SET PASSWORD FROM 'first-pass' TO 'second-pass'", a));
  EXPECT_FALSE(catalog_.users.at("a").password_change_required);
  EXPECT_FALSE(catalog_.session_user(a));
  login("a", "second-pass");
}

TEST_F(SecurityCommandTest, DropUserAndRoles) {
  // IF EXISTS softens only a missing user; it does not lift the ban on deleting yourself.
  EXPECT_EQ(error("DROP USER neo4j IF EXISTS"), "forbidden: cannot delete yourself");
  EXPECT_TRUE(run("DROP USER ghost IF EXISTS"));
  EXPECT_EQ(error("DROP USER ghost"), "query error: user does not exist");
  ASSERT_TRUE(run("CREATE USER a SET PASSWORD 'first-pass'"));
  ASSERT_TRUE(run("CREATE ROLE analysts"));
  EXPECT_EQ(error("CREATE ROLE analysts"), "query error: role already exists");
  EXPECT_TRUE(run("CREATE ROLE analysts IF NOT EXISTS"));
  EXPECT_EQ(error(fmt::format("CREATE ROLE `{}`", std::string(257, 'r'))), "query error: invalid role name");
  EXPECT_EQ(error("GRANT ROLE analysts TO a, ghost"), "query error: user does not exist");
  // One bad name fails the whole command. The user a stays unchanged in any case, since run()
  // discards the copy.
  EXPECT_FALSE(catalog_.users.at("a").roles.contains("analysts"));
  EXPECT_EQ(error("GRANT ROLE PUBLIC TO a"), "query error: PUBLIC membership is automatic");
  EXPECT_EQ(error("GRANT ROLE nope TO a"), "query error: role does not exist");
  ASSERT_TRUE(run("GRANT ROLES analysts, reader TO a"));
  // There is one row for each pair of role and user, and a role without users keeps a row with
  // null. PUBLIC lists both users although its membership is automatic and cannot be granted.
  EXPECT_EQ(rows(*run("SHOW ROLES WITH USERS")),
            (std::vector<std::string>{"PUBLIC | a", "PUBLIC | neo4j", "admin | neo4j", "analysts | a",
                                      "architect | null", "editor | null", "publisher | null", "reader | a"}));
  ASSERT_TRUE(run("DROP ROLE analysts"));
  // Dropping a role also takes it out of the users who held it, so no user refers to a role that
  // is gone.
  EXPECT_EQ(catalog_.users.at("a").roles, (RoleSet{"reader"}));
  EXPECT_EQ(error("DROP ROLE PUBLIC"), "forbidden: cannot drop PUBLIC");
  // Role names are case-sensitive: "public" is just an unknown role and does not reach the rule
  // that protects PUBLIC.
  EXPECT_EQ(error("DROP ROLE public"), "query error: role does not exist");
  // The role that makes the last administrator cannot go.
  EXPECT_EQ(error("DROP ROLE admin"), "forbidden: cannot remove the last active security administrator");
  EXPECT_TRUE(catalog_.roles.contains("admin"));
  ASSERT_TRUE(run("DROP USER a"));
  // The credential must go together with the user record.
  EXPECT_FALSE(catalog_.credentials.contains("a"));
}

TEST_F(SecurityCommandTest, GrantDenyRevokeAndShowPrivileges) {
  ASSERT_TRUE(run("CREATE ROLE r"));
  ASSERT_TRUE(run("GRANT WRITE ON GRAPH films TO r"));
  ASSERT_TRUE(run("DENY WRITE ON GRAPH films TO r"));
  ASSERT_TRUE(run("GRANT READ {*} ON GRAPH films TO r"));
  ASSERT_TRUE(run("GRANT EXECUTE PROCEDURE apoc.* ON DBMS TO r"));
  // Rows follow the order of the privileges, not of the commands: read was granted third and comes
  // first. A grant and a denial of the same privilege on the same scope are separate entries,
  // which makes four.
  EXPECT_EQ(rows(*run("SHOW ROLE r PRIVILEGES")),
            (std::vector<std::string>{
                "GRANTED | read | all_properties | films | database | r | false",
                "GRANTED | write | database | films | database | r | false",
                "DENIED | write | database | films | database | r | false",
                "GRANTED | execute | database | * | PROCEDURE(apoc.*) | r | false",
            }));
  // REVOKE GRANT removes the granted write and keeps the denial, so four entries become three.
  ASSERT_TRUE(run("REVOKE GRANT WRITE ON GRAPH films FROM r"));
  EXPECT_EQ(catalog_.roles.at("r").size(), 3u);
  ASSERT_TRUE(run("GRANT WRITE ON GRAPH films TO r"));
  // Granting write again brings the count back to four. A plain REVOKE then removes the grant and
  // the denial together, leaving read and execute.
  ASSERT_TRUE(run("REVOKE WRITE ON GRAPH films FROM r"));
  EXPECT_EQ(catalog_.roles.at("r").size(), 2u);
  EXPECT_TRUE(run("REVOKE WRITE ON GRAPH films FROM r"));  // matches nothing: no error
  EXPECT_EQ(error("GRANT WRITE ON GRAPH films TO r, nope"), "query error: role does not exist");

  ASSERT_TRUE(run("CREATE USER p SET PASSWORD 'first-pass' CHANGE NOT REQUIRED"));
  const Principal p = login("p", "first-pass");
  // Your own privileges need no right to see. Naming another user requires show_privilege, which p
  // lacks.
  EXPECT_EQ(rows(*run("SHOW PRIVILEGES", p)),
            (std::vector<std::string>{"GRANTED | access | database | HOME | database | PUBLIC | false",
                                      "GRANTED | execute | database | * | PROCEDURE(*) | PUBLIC | false"}));
  EXPECT_EQ(error("SHOW USER neo4j PRIVILEGES", p), "forbidden: permission show_privilege denied");
  EXPECT_EQ(rows(*run("SHOW CURRENT USER", p)), (std::vector<std::string>{"p | [PUBLIC] | false | false | null"}));
  EXPECT_EQ(error("SHOW USER ghost PRIVILEGES"), "query error: user does not exist");
  EXPECT_EQ(error("SHOW ROLE ghost PRIVILEGES"), "query error: role does not exist");
}

// A database name no database could have is refused, not stored: a denial
// of GRAPH Sales would otherwise deny nothing. The privilege check comes
// first, so a caller without the right learns nothing of the name.
TEST_F(SecurityCommandTest, DatabaseNamesPassTheNameRule) {
  ASSERT_TRUE(run("CREATE USER p SET PASSWORD 'first-pass' CHANGE NOT REQUIRED"));
  const std::string invalid = "query error: invalid database name 'Sales'";
  // The five texts put the name in each place where these commands accept one: a denial, a grant,
  // a revocation, and the home database of an altered and of a new user.
  for (const char* text : {"DENY WRITE ON GRAPH Sales TO reader", "GRANT ACCESS ON DATABASE Sales TO reader",
                           "REVOKE WRITE ON GRAPH Sales FROM reader", "ALTER USER p SET HOME DATABASE Sales",
                           "CREATE USER q SET PASSWORD 'second-pass' SET HOME DATABASE Sales"}) {
    const SecurityCatalog before = catalog_;
    // Only the start is compared, because the message goes on with the reason, as the reserved
    // name below shows.
    EXPECT_TRUE(error(text).starts_with(invalid)) << text;
    EXPECT_EQ(catalog_, before) << text;
  }
  EXPECT_TRUE(error("ALTER USER p SET HOME DATABASE nul").ends_with("reserved operating-system device name"));
  // This is the first command of the loop, sent by a caller without assign_privilege; the bad name
  // is not mentioned.
  EXPECT_EQ(error("DENY WRITE ON GRAPH Sales TO reader", login("p", "first-pass")),
            "forbidden: permission assign_privilege denied");
  // Nothing here has created a database called sales. The name has to be well formed, not in use.
  EXPECT_TRUE(run("DENY WRITE ON GRAPH sales TO reader"));
}

TEST_F(SecurityCommandTest, ExpiredSessionsStopBeforeAnything) {
  // The bootstrap gives neo4j generation 1, so 99 cannot match. Both commands below need no
  // privilege, and the second even has the right old password, so the session check is what stops
  // them.
  const Principal stale{"neo4j", 99};
  EXPECT_EQ(error("SHOW CURRENT USER", stale), "unauthorized: session credentials expired; reconnect");
  EXPECT_EQ(error("ALTER CURRENT USER SET PASSWORD FROM 'initial-pass' TO 'other-pass'", stale),
            "unauthorized: session credentials expired; reconnect");
}

}  // namespace
}  // namespace qdb
