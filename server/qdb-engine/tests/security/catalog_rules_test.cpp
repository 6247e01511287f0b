/*
 * Asks a security catalog held in memory for its decisions on privileges, sessions and statements,
 * with no command text in between. Tests start either from Fixture, whose r1 and r2 hold nothing
 * until a test fills them, or from SecurityCatalog::bootstrap, which supplies the default roles
 * and one administrator. They then edit the catalog's maps directly and ask again, so later
 * expectations in a test depend on the edits above them. A Principal pairs a user name with a
 * credential generation, and it counts as a live session while that number equals the one stored
 * for the user. Refusals are compared as complete message strings, so rewording an error breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include "query/parser/statement.h"
#include "security/requirements.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

PrivilegeScope dbms() { return {PrivilegeScope::Dbms{}}; }
PrivilegeScope all_dbs() { return {PrivilegeScope::AllDatabases{}}; }
PrivilegeScope named(std::string n) { return {PrivilegeScope::Database{std::move(n)}}; }

// A catalog without password hashing: users are added with placeholder
// credentials, so the rules can be exercised fast.
struct Fixture {
  SecurityCatalog c;
  // r1 and r2 start empty, so whatever their members may do beyond PUBLIC's two grants comes from
  // the test itself.
  Fixture() {
    for (const char* r : {"PUBLIC", "r1", "r2"}) c.roles[r] = {};
    c.roles["PUBLIC"].insert(Grant{Privilege::Access, {PrivilegeScope::HomeDatabase{}}, false, "*"});
    c.roles["PUBLIC"].insert(Grant{Privilege::Execute, dbms(), false, "*"});
  }
  // The returned Principal carries the generation just stored, so it is valid at once. Each call
  // takes a new number, so adding the same name again replaces the record and makes the earlier
  // Principal stale.
  Principal add(const std::string& name, RoleSet roles = {}) {
    c.credentials[name] = Credential{name, "unused", {}};
    c.users[name] = UserRecord{std::nullopt, c.next_generation++, std::move(roles), false, false};
    return Principal{name, c.users[name].credential_generation};
  }
  // An unknown name makes at() throw, so a misspelt user fails the test instead of passing as a
  // refusal. "main" plays the default database, which serves as home for a user who has none set.
  bool allows(const std::string& user, Privilege p, std::string_view db, std::string_view segment = "*") const {
    return c.allows(c.users.at(user), p, db, "main", segment);
  }
};

// The statement is parsed and turned into the privileges it requires, and the catalog judges those
// for this session and database. EXPECT is used because the ASSERT macros return without a value
// and so fit only void functions.
Result<> check(const Fixture& f, const Principal& who, std::string_view text, std::string_view db) {
  auto q = parse_query(text);
  EXPECT_TRUE(q) << text;
  return f.c.check_requirements(procedure_requirements(*q), who, db, "main");
}

TEST(SecurityCatalogRulesTest, BootstrapCatalog) {
  auto c = SecurityCatalog::bootstrap("neo4j", "initial-pass");
  ASSERT_TRUE(c) << c.error().to_string();
  // Comparing the whole map pins the role names as well as the sizes: an added role, or a default
  // role that gains or loses a grant, fails here.
  std::map<std::string, std::size_t> counts;
  for (const auto& [role, grants] : c->roles) counts[role] = grants.size();
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{
                        {"PUBLIC", 2}, {"admin", 30}, {"architect", 11}, {"editor", 6}, {"publisher", 6}, {"reader", 5}}));
  EXPECT_EQ(c->roles.at("editor"), c->roles.at("publisher"));
  ASSERT_EQ(c->users.size(), 1u);
  // The first user gets generation 1 and the counter moves on to 2. Other tests rely on this when
  // they write the session as {"neo4j", 1}.
  EXPECT_EQ(c->users.at("neo4j"), (UserRecord{std::nullopt, 1, {"admin"}, false, false}));
  EXPECT_EQ(c->next_generation, 2u);
  EXPECT_TRUE(c->ensure_admin_remains("neo4j"));
  // Nobody holds name_management.
  for (const auto& [role, grants] : c->roles) {
    for (const Grant& g : grants) EXPECT_NE(g.privilege, Privilege::NameManagement) << role;
  }
  // The bootstrap applies create_user's rules to the configured credentials.
  EXPECT_EQ(SecurityCatalog::bootstrap("", "pw").error().to_string(), "query error: invalid user name");
  EXPECT_EQ(SecurityCatalog::bootstrap("neo4j", "").error().to_string(), "query error: password must not be empty");
  auto pending = SecurityCatalog::bootstrap("neo4j", "password", true);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->users.at("neo4j").password_change_required);
}

TEST(SecurityCatalogRulesTest, LastAdministrator) {
  auto c = SecurityCatalog::bootstrap("neo4j", "initial-pass");
  ASSERT_TRUE(c);
  const std::string last = "forbidden: cannot remove the last active security administrator";
  // Each variant is a fresh copy of the healthy catalog, so a single changed field explains each
  // refusal.
  SecurityCatalog suspended = *c;
  suspended.users["neo4j"].suspended = true;
  EXPECT_EQ(suspended.ensure_admin_remains("neo4j").error().to_string(), last);
  SecurityCatalog pending = *c;
  pending.users["neo4j"].password_change_required = true;
  EXPECT_EQ(pending.ensure_admin_remains("neo4j").error().to_string(), last);
  // A stored catalog is loaded under the rule that lets the pending
  // administrator in to change the password.
  EXPECT_TRUE(pending.ensure_admin_remains("neo4j", AdminRule::ActiveOrPasswordPending));
  // The looser rule forgives a pending password but not suspension, since a suspended
  // administrator cannot log in to repair anything.
  EXPECT_FALSE(suspended.ensure_admin_remains("neo4j", AdminRule::ActiveOrPasswordPending));
  SecurityCatalog denied = *c;
  // The user keeps the admin role here. A denial in PUBLIC reaches each user, and losing this one
  // privilege is enough to stop counting as an administrator.
  denied.roles["PUBLIC"].insert(Grant{Privilege::ShowPrivilege, dbms(), true, "*"});
  EXPECT_EQ(denied.ensure_admin_remains("neo4j").error().to_string(), last);
}

TEST(SecurityCatalogRulesTest, ScopesAndDenials) {
  Fixture f;
  f.add("pub");
  // PUBLIC alone reaches the home database (the default without one).
  EXPECT_TRUE(f.allows("pub", Privilege::Access, "main"));
  EXPECT_FALSE(f.allows("pub", Privilege::Access, "films"));
  EXPECT_FALSE(f.allows("pub", Privilege::Read, "main"));
  // A home database replaces the default instead of adding to it: films opens and main closes.
  f.c.users["pub"].home_database = "films";
  EXPECT_TRUE(f.allows("pub", Privilege::Access, "films"));
  EXPECT_FALSE(f.allows("pub", Privilege::Access, "main"));

  f.add("a", {"r1"});
  f.c.roles["r1"].insert(Grant{Privilege::Read, all_dbs(), false, "*"});
  EXPECT_TRUE(f.allows("a", Privilege::Read, "films"));
  // AllDatabases stops short of system, which takes a grant of Dbms scope, as the next insert
  // shows.
  EXPECT_FALSE(f.allows("a", Privilege::Read, "system"));
  f.c.roles["r1"].insert(Grant{Privilege::Read, dbms(), false, "*"});
  EXPECT_TRUE(f.allows("a", Privilege::Read, "system"));

  f.add("w", {"r1", "r2"});
  f.c.roles["r1"].insert(Grant{Privilege::Write, all_dbs(), false, "*"});
  // The same user now has a grant through r1 and a denial through r2. The denial wins in sales,
  // where both apply, and leaves films to the grant.
  f.c.roles["r2"].insert(Grant{Privilege::Write, named("sales"), true, "*"});
  EXPECT_TRUE(f.allows("w", Privilege::Write, "films"));
  EXPECT_FALSE(f.allows("w", Privilege::Write, "sales"));
  // A named scope never reaches system, so the denial does not either.
  f.c.roles["r1"].insert(Grant{Privilege::Write, dbms(), false, "*"});
  EXPECT_TRUE(f.allows("w", Privilege::Write, "system"));
  // A denial held through PUBLIC overrides every other role's grant.
  f.c.roles["PUBLIC"].insert(Grant{Privilege::Write, all_dbs(), true, "*"});
  EXPECT_FALSE(f.allows("w", Privilege::Write, "films"));
  EXPECT_TRUE(f.allows("w", Privilege::Write, "system"));

  // Two identical grants are one.
  const std::size_t before = f.c.roles["r1"].size();
  f.c.roles["r1"].insert(Grant{Privilege::Write, all_dbs(), false, "*"});
  EXPECT_EQ(f.c.roles["r1"].size(), before);
}

TEST(SecurityCatalogRulesTest, SessionsExpireAndPendingPasswordsRefuseEverything) {
  auto c = SecurityCatalog::bootstrap("neo4j", "initial-pass");
  ASSERT_TRUE(c);
  const Principal p{"neo4j", 1};
  ASSERT_TRUE(c->check_privilege(p, Privilege::CreateUser, "system", "neo4j", "*"));
  c->users["neo4j"].password_change_required = true;
  // The session itself stays valid while a password change is pending, although privileges are
  // refused. Without that the user could not issue the command that changes the password.
  EXPECT_TRUE(c->session_user(p));
  EXPECT_EQ(c->check_privilege(p, Privilege::CreateUser, "system", "neo4j", "*").error().to_string(),
            "forbidden: permission create_user denied");
  // Even access to the home database, which PUBLIC grants, is withheld.
  EXPECT_FALSE(c->allows(c->users["neo4j"], Privilege::Access, "neo4j", "neo4j", "*"));
  // The stored generation moves away from 1 while p still carries 1, and that mismatch alone
  // expires the session.
  c->users["neo4j"].credential_generation = *c->take_generation();
  EXPECT_EQ(c->session_user(p).error().to_string(), "unauthorized: session credentials expired; reconnect");
  // At the top of the range the counter refuses instead of wrapping to 0. A reused number could
  // match an old Principal and bring an expired session back to life.
  c->next_generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(c->take_generation().error().to_string(), "query error: credential generation exhausted");
}

TEST(SecurityCatalogRulesTest, CreateUserChecks) {
  auto c = SecurityCatalog::bootstrap("neo4j", "initial-pass");
  ASSERT_TRUE(c);
  // The longest accepted name has 256 characters, and one more is refused. The two-character
  // password passes because this call asks only that it is not empty; the minimum of eight applies
  // to the commands.
  EXPECT_TRUE(c->create_user(std::string(256, 'u'), "pw", false, {}));
  EXPECT_EQ(c->create_user(std::string(257, 'u'), "pw", false, {}).error().to_string(),
            "query error: invalid user name");
  EXPECT_EQ(c->create_user("x", "", false, {}).error().to_string(), "query error: password must not be empty");
  EXPECT_EQ(c->create_user("x", "pw", false, {"ghost"}).error().to_string(),
            "query error: legacy admin role is absent; provision with security Cypher");
  // A refused creation must leave neither half behind, because a user is a record and a credential
  // under the same name.
  EXPECT_FALSE(c->users.contains("x"));
  EXPECT_FALSE(c->credentials.contains("x"));
}

TEST(SecurityCatalogRulesTest, SegmentPatterns) {
  struct Case {
    const char* pattern;
    const char* segment;
    bool matches;
  };
  // A star takes any run of characters, even none, and a question mark takes exactly one. For
  // a*c*e against abcxdxe the stars take "b" and "xdx"; without the final e nothing is left for
  // the last letter. The dot in apoc.* is literal, so plain "apoc" fails. A star in the segment is
  // ordinary text: "?" matches it as one character, while "apoc.*" does not.
  const Case cases[] = {
      {"apoc.*", "apoc.meta.schema", true}, {"apoc.*", "apoc", false},     {"*", "", true},
      {"*", "anything", true},              {"?", "a", true},              {"?", "", false},
      {"?", "ab", false},                   {"a?c", "abc", true},          {"a*c*e", "abcxdxe", true},
      {"a*c*e", "abcxdx", false},           {"db.labels", "db.labels", true}, {"db.labels", "db.label", false},
      {"**", "*", true},                    {"?", "*", true},              {"apoc.*", "*", false},
      {"??", "*", false},
  };
  for (const Case& c : cases) EXPECT_EQ(segment_matches(c.pattern, c.segment), c.matches) << c.pattern << " " << c.segment;
}

TEST(SecurityCatalogRulesTest, StatementChecks) {
  Fixture f;
  const Principal pub = f.add("pub");
  EXPECT_TRUE(check(f, pub, "RETURN 1", "main"));
  EXPECT_EQ(check(f, pub, "RETURN 1", "films").error().to_string(), "forbidden: permission access denied");

  auto admin = SecurityCatalog::bootstrap("neo4j", "initial-pass");
  ASSERT_TRUE(admin);
  auto q = parse_query("RETURN 1");
  // The administrator's privileges do not help here: an ordinary query is refused in system
  // because of what it is.
  EXPECT_EQ(admin->check_requirements(procedure_requirements(*q), {"neo4j", 1}, "system", "neo4j").error().to_string(),
            "forbidden: system accepts administration commands only");

  const Principal reader = f.add("reader", {"r1"});
  for (Privilege p : {Privilege::Access, Privilege::Traverse, Privilege::Read}) {
    f.c.roles["r1"].insert(Grant{p, named("system_streams"), false, "*"});
  }
  // The role has no write grant here, yet the message speaks of read-only. So the rule for this
  // database is applied before the missing privilege is reported.
  EXPECT_EQ(check(f, reader, "CREATE (n)", "system_streams").error().to_string(),
            "forbidden: system_streams is maintained by the server and is read-only");
  EXPECT_TRUE(check(f, reader, "MATCH (n) RETURN n", "system_streams"));

  // The lowest missing privilege is named: read (2) before write (3).
  f.c.roles["r1"].insert(Grant{Privilege::Access, all_dbs(), false, "*"});
  // Erasing finds a grant by its full value, so privilege, scope, denial flag and segment must
  // repeat those inserted above.
  f.c.roles["r1"].erase(Grant{Privilege::Traverse, named("system_streams"), false, "*"});
  f.c.roles["r1"].insert(Grant{Privilege::Traverse, all_dbs(), false, "*"});
  EXPECT_EQ(check(f, reader, "MATCH (n) SET n.a = 1", "films").error().to_string(),
            "forbidden: permission read denied");

  // Procedures one by one against the execute grants that match their names.
  f.c.roles["r1"].insert(Grant{Privilege::Read, all_dbs(), false, "*"});
  // The stored pattern is in lower case and the query writes db.propertyKeys, so names are matched
  // without regard to case. PUBLIC's execute grant on "*" allows db.labels, but one denied
  // procedure refuses the whole statement.
  f.c.roles["r1"].insert(Grant{Privilege::Execute, dbms(), true, "db.propertykeys"});
  const char* two = "CALL db.labels() YIELD label CALL db.propertyKeys() YIELD propertyKey RETURN label";
  EXPECT_EQ(check(f, reader, two, "films").error().to_string(), "forbidden: procedure execution denied");
  f.c.roles["r1"].erase(Grant{Privilege::Execute, dbms(), true, "db.propertykeys"});
  EXPECT_TRUE(check(f, reader, two, "films"));

  // The generation is untouched, so this shows that suspension alone ends a session, and with the
  // session error instead of a denied privilege.
  f.c.users["reader"].suspended = true;
  EXPECT_EQ(check(f, reader, "RETURN 1", "main").error().to_string(),
            "unauthorized: session credentials expired; reconnect");
}

}  // namespace
}  // namespace qdb
