// The dbms procedures and SHOW statements drivers and graphical clients
// call right after connecting, answered by the server itself: components,
// the current user, configuration, server information, procedures and
// functions (empty), and SHOW DATABASES.
#include "session/listing_rows.h"
#include "session/session.h"
#include "session/statement_text.h"

namespace qdb::session {

namespace {

// Matches the start of a statement against a fixed table and builds the answer's columns and rows
// in memory, so these statements do not reach the statement runner. A statement that matches
// nothing yields no value, and handle_run then carries on with it. The database list is the one
// answer filtered by the caller's rights; it has its own method because handle_pull builds it a
// second time.
enum class DbmsAnswer : std::uint8_t { Components, CurrentUser, Configuration, Info, Routines, Databases };

struct DbmsPrefix {
  std::string_view prefix;
  DbmsAnswer answer;
};

// In the order they are tried; the first match decides.
constexpr DbmsPrefix kDbmsPrefixes[] = {
    {"call dbms.components", DbmsAnswer::Components},   {"call dbms.showcurrentuser", DbmsAnswer::CurrentUser},
    {"show current user", DbmsAnswer::CurrentUser},      {"call dbms.clientconfig", DbmsAnswer::Configuration},
    {"call dbms.listconfig", DbmsAnswer::Configuration}, {"call dbms.info", DbmsAnswer::Info},
    {"call dbms.procedures", DbmsAnswer::Routines},      {"show procedures", DbmsAnswer::Routines},
    {"call dbms.functions", DbmsAnswer::Routines},       {"show functions", DbmsAnswer::Routines},
    {"show database", DbmsAnswer::Databases},
};
// This is the longest prefix in the table, 25 bytes, and it must fit in what StatementPrefix keeps
// of a statement. Move the check to any longer entry added later.
static_assert(std::string_view("call dbms.showcurrentuser").size() <= StatementPrefix::kBytes);

Value texts(std::initializer_list<std::string_view> items) {
  std::vector<Value> out;
  for (std::string_view s : items) out.push_back(Value::string(s));
  return Value::list(std::move(out));
}

}  // namespace

std::optional<ServerRows> Session::run_dbms_procedure(std::string_view query) {
  const StatementPrefix prefix(query);
  const DbmsPrefix* match = nullptr;
  for (const DbmsPrefix& p : kDbmsPrefixes) {
    // A prefix match leaves the rest of the statement unread: "show database" also takes "show
    // databases", and arguments or a YIELD after a procedure name change nothing in the answer.
    if (prefix.starts_with(p.prefix)) {
      match = &p;
      break;
    }
  }
  if (match == nullptr) return std::nullopt;
  switch (match->answer) {
    case DbmsAnswer::Components:
      return ServerRows{{"name", "versions", "edition"},
                        {{Value::string("Neo4j Kernel"), texts({"4.4.0"}), Value::string("community")}}};
    case DbmsAnswer::CurrentUser: {
      std::vector<Value> roles;
      // A failed lookup shows no roles; the statement still answers.
      if (auto found = manager->session_user(*principal)) {
        for (const std::string& r : found->roles) roles.push_back(Value::string(r));
        roles.push_back(Value::string("PUBLIC"));
      }
      return ServerRows{{"username", "roles", "flags"},
                        {{Value::string(user), Value::list(std::move(roles)), Value::list({})}}};
    }
    case DbmsAnswer::Configuration:
      // The columns come back with no rows, which a client reads as an empty configuration rather
      // than an unknown procedure.
      return ServerRows{{"name", "value"}, {}};
    case DbmsAnswer::Info:
      return ServerRows{{"id", "name", "edition", "version"},
                        {{Value::string("qdb"), Value::string(home_database), Value::string("community"),
                          Value::string("4.4.0")}}};
    case DbmsAnswer::Routines:
      return ServerRows{{"name", "description", "signature"}, {}};
    case DbmsAnswer::Databases:
      return show_databases_rows();
  }
  return std::nullopt;
}

// A name is listed when it is "system" or the caller holds either the access or the show-database
// privilege on it.
ServerRows Session::show_databases_rows() {
  ServerRows out{kShowDatabasesColumns, {}};
  for (std::string& name : manager->list_databases()) {
    // A refused check only hides the database.
    const bool visible = name == "system" ||
                         manager->require_privilege(*principal, server::kPrivilegeAccess, name, "*").has_value() ||
                         manager->require_privilege(*principal, server::kPrivilegeShowDatabase, name, "*").has_value();
    if (!visible) continue;
    // A lookup that fails leaves that field at its default, so a database dropped meanwhile does
    // not fail the whole listing.
    DatabaseListing db;
    if (auto engine = manager->database_status(name)) db.engine = *engine;
    if (auto storage = manager->storage_description(name)) db.storage = std::move(*storage);
    db.read_replica = manager->is_read_replica(name);
    // Moved last, since the lookups above still read the name.
    db.name = std::move(name);
    out.rows.push_back(database_row(db, bind_address, home_database));
  }
  return out;
}

}  // namespace qdb::session
