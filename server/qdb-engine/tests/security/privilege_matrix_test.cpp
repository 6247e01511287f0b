// Each of the 31 privileges granted, denied and absent, against one read,
// write or administration statement per privilege: a statement runs exactly
// when every privilege it needs is granted and none of them is denied.
#include <gtest/gtest.h>

#include "manager/database_names.h"
#include "query/parser/statement.h"
#include "security/command.h"
#include "security/requirements.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

enum class State { Granted, Denied, Absent };
const char* state_name(State s) { return s == State::Granted ? "granted" : s == State::Denied ? "denied" : "absent"; }

constexpr std::string_view kDb = "films";

PrivilegeScope dbms() { return {PrivilegeScope::Dbms{}}; }

// The user "u" holds the role "probe", granted every privilege at DBMS scope
// but `p`, which is in `state`; "root" keeps the catalog administered.
SecurityCatalog catalog_for(Privilege p, State state) {
  SecurityCatalog c;
  c.roles["PUBLIC"] = {};
  c.roles["reader"] = {};
  GrantSet probe, all;
  for (std::uint8_t i = 0; i < kPrivilegeCount; ++i) {
    const auto q = static_cast<Privilege>(i);
    all.insert(Grant{q, dbms(), false, "*"});
    if (q != p || state != State::Absent) probe.insert(Grant{q, dbms(), false, "*"});
    if (q == p && state == State::Denied) probe.insert(Grant{q, dbms(), true, "*"});
  }
  c.roles["probe"] = probe;
  c.roles["all"] = all;
  for (const char* name : {"u", "root", "other"}) {
    c.credentials[name] = Credential{name, "unused", {}};
    c.users[name] = UserRecord{std::nullopt, c.next_generation++, {}, false, false};
  }
  c.users["u"].roles = {"probe"};
  c.users["root"].roles = {"all"};
  return c;
}

struct Probe {
  const char* kind;  // read, write or admin
  const char* text;
  // The privileges the statement needs, all granted in every other case.
  std::vector<Privilege> needs;
  bool security_command = false;
};

using P = Privilege;
const Probe kProbes[] = {
    {"read", "MATCH (n) RETURN n", {P::Access, P::Traverse, P::Read}},
    {"read", "RETURN 1", {P::Access}},
    {"write", "CREATE (n)", {P::Access, P::Write}},
    {"write", "MERGE (n)", {P::Access, P::Traverse, P::Read, P::Write}},
    {"admin", "CREATE INDEX FOR (n:A) ON (n.p)", {P::Access, P::CreateIndex}},
    {"admin", "DROP INDEX FOR (n:A) ON (n.p)", {P::Access, P::DropIndex}},
    {"read", "SHOW INDEXES", {P::Access, P::ShowIndex}},
    {"admin", "CREATE CONSTRAINT FOR (n:A) REQUIRE n.p IS UNIQUE", {P::Access, P::CreateConstraint}},
    {"admin", "DROP CONSTRAINT FOR (n:A) REQUIRE n.p IS UNIQUE", {P::Access, P::DropConstraint}},
    {"read", "SHOW CONSTRAINTS", {P::Access, P::ShowConstraint}},
    {"admin", "CREATE TABLE TYPE T (a INTEGER)", {P::Access, P::TableTypeManagement}},
    {"read", "LOAD CSV FROM 'f' AS r RETURN r", {P::Access, P::Load}},
    {"read", "CALL db.labels()", {P::Access, P::Traverse, P::Read, P::Execute}},
    {"admin", "CALL qdb.checkpoint()", {P::Access, P::ExecuteAdmin, P::Execute}},
    {"admin", "CREATE USER other IF NOT EXISTS", {P::CreateUser}, true},
    {"admin", "ALTER USER other SET HOME DATABASE films", {P::AlterUser}, true},
    {"admin", "DROP USER ghost IF EXISTS", {P::DropUser}, true},
    {"admin", "SHOW USERS", {P::ShowUser}, true},
    {"admin", "CREATE ROLE extra", {P::CreateRole}, true},
    {"admin", "DROP ROLE extra IF EXISTS", {P::DropRole}, true},
    {"admin", "SHOW ROLES", {P::ShowRole}, true},
    {"admin", "GRANT ROLE reader TO other", {P::AssignRole}, true},
    {"admin", "REVOKE ROLE reader FROM other", {P::RemoveRole}, true},
    {"admin", "GRANT TRAVERSE ON GRAPH * TO reader", {P::AssignPrivilege}, true},
    {"admin", "REVOKE TRAVERSE ON GRAPH * FROM reader", {P::RemovePrivilege}, true},
    {"admin", "SHOW ROLE reader PRIVILEGES", {P::ShowPrivilege}, true},
};

// The privileges no statement of its own needs are checked as the
// administration statements of the server check them: one privilege each.
const Privilege kSingleChecks[] = {P::NameManagement, P::CreateDatabase, P::DropDatabase, P::AlterDatabase,
                                   P::ShowDatabase};

Result<> run_probe(const Probe& probe, SecurityCatalog& catalog) {
  const Principal u{"u", catalog.users.at("u").credential_generation};
  if (probe.security_command) {
    auto parsed = parse_security_command(probe.text);
    if (!parsed || !*parsed) return Unexpected(EngineError::parse(probe.text));
    QDB_TRY(execute_security_command(**parsed, catalog, u, {}, kDb, validate_database_name));
    return {};
  }
  auto q = parse_query(probe.text);
  if (!q) return Unexpected(q.error());
  return catalog.check_requirements(procedure_requirements(*q), u, kDb, kDb);
}

TEST(PrivilegeMatrixTest, EveryPrivilegeGrantedDeniedAndAbsent) {
  // Every privilege is needed by some statement or single check.
  std::set<Privilege> covered(std::begin(kSingleChecks), std::end(kSingleChecks));
  for (const Probe& probe : kProbes) covered.insert(probe.needs.begin(), probe.needs.end());
  ASSERT_EQ(covered.size(), kPrivilegeCount);

  for (std::uint8_t i = 0; i < kPrivilegeCount; ++i) {
    const auto p = static_cast<Privilege>(i);
    for (State state : {State::Granted, State::Denied, State::Absent}) {
      const std::string where = fmt::format("{} {}", privilege_name(p), state_name(state));
      for (const Probe& probe : kProbes) {
        SecurityCatalog catalog = catalog_for(p, state);
        const bool needed = std::find(probe.needs.begin(), probe.needs.end(), p) != probe.needs.end();
        const Result<> r = run_probe(probe, catalog);
        if (!needed || state == State::Granted) {
          EXPECT_TRUE(r) << where << ", " << probe.kind << " " << probe.text << ": " << r.error().to_string();
          continue;
        }
        ASSERT_FALSE(r) << where << ", " << probe.kind << " " << probe.text;
        // Execute of a named procedure is refused by its own message.
        const std::string expected = p == P::Execute ? "forbidden: procedure execution denied"
                                                     : fmt::format("forbidden: permission {} denied", privilege_name(p));
        EXPECT_EQ(r.error().to_string(), expected) << where << ", " << probe.kind << " " << probe.text;
      }
      const SecurityCatalog catalog = catalog_for(p, state);
      const Principal u{"u", catalog.users.at("u").credential_generation};
      for (Privilege single : kSingleChecks) {
        const bool allowed = single != p || state == State::Granted;
        EXPECT_EQ(catalog.check_privilege(u, single, "system", kDb, "*").has_value(), allowed)
            << where << ", admin check " << privilege_name(single);
      }
    }
  }
}

}  // namespace
}  // namespace qdb
