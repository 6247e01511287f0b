/*
 * Works out what a caller may do from the listings the server returns on that caller's connection,
 * and turns driver errors into ToolError. load_access asks for the current user, then the
 * privileges, then the databases; the privilege rows are cut down to PrivilegeRow, and allowed
 * decides each right from them, with a denial beating a grant. The first listing that fails closes
 * the connection and ends the load. The functions share no state beyond what is passed in.
 */
#include "access.h"

#include <cstring>

namespace qdb::mcp {
namespace {

using driver::ClientMap;
using driver::ClientValue;

struct PrivilegeRow {
  std::string action, graph;
  bool granted = false;
};

// A missing column and a value that isn't a string both read as empty text, so a changed listing
// leads to fewer rights and not to a crash.
std::string text_of(const ClientMap& row, const char* column) {
  const auto it = row.find(column);
  const auto* s = it == row.end() ? nullptr : it->second.get_if<std::string>();
  return s != nullptr ? *s : std::string();
}

bool is_true(const ClientMap& row, const char* column) {
  const auto it = row.find(column);
  return it != row.end() && it->second == ClientValue::boolean(true);
}

// "HOME" applies to the home database alone and "*" to every name, "system" included.
bool graph_matches(const std::string& graph, const std::string& name, bool home) {
  if (graph == "HOME") return home;
  return graph == "*" || graph == name;
}

// At least one matching row, and no matching denial.
bool allowed(const std::vector<PrivilegeRow>& rows, std::string_view action, const std::string& name, bool home) {
  bool any = false;
  for (const auto& r : rows) {
    if (r.action != action || !graph_matches(r.graph, name, home)) continue;
    if (!r.granted) return false;
    any = true;
  }
  return any;
}

// Each action is judged by itself: a denied "read" doesn't cancel a granted "traverse".
bool any_allowed(const std::vector<PrivilegeRow>& rows, std::initializer_list<std::string_view> actions,
                 const std::string& name, bool home) {
  for (std::string_view a : actions) {
    if (allowed(rows, a, name, home)) return true;
  }
  return false;
}

std::expected<driver::QueryResult, ToolError> listing(driver::DriverConnection& conn, std::string_view statement,
                                                      std::uint64_t rows) {
  auto r = conn.run(statement, {}, rows);
  if (!r) {
    conn.close();
    return std::unexpected(tool_error_from_driver(r.error()));
  }
  return std::move(*r);
}

// A statement expression, a GNU extension: its value is the listing, and on failure the return
// leaves the function that uses the macro. That function must therefore return a std::expected
// with ToolError.
#define QDB_MCP_TRY_LISTING(conn, statement, rows)           \
  ({                                                         \
    auto r_ = listing(conn, statement, rows);                \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    std::move(*r_);                                          \
  })

}  // namespace

std::string ToolError::text() const {
  switch (kind) {
    case Kind::Unauthorized: return "authentication failed: " + message;
    case Kind::Database: return code + ": " + message;
    case Kind::Unavailable: break;
  }
  return "Quarvel DB is unavailable: " + message;
}

ToolError tool_error_from_driver(const driver::DriverError& e) {
  using driver::DriverError;
  // Tested first, so that a timeout gets this text and not the one of the alternative that holds
  // it.
  if (e.is_timeout()) {
    return {ToolError::Kind::Unavailable, {},
            "no answer within the time limit; the statement may still be running on the server (see list-queries)"};
  }
  if (const auto* io = std::get_if<DriverError::Io>(&e.error)) return {ToolError::Kind::Unavailable, {}, io->text};
  if (const auto* p = std::get_if<DriverError::Protocol>(&e.error)) return {ToolError::Kind::Unavailable, {}, p->text};
  // Database is the one alternative expected by now; std::get throws on another.
  const auto& db = std::get<DriverError::Database>(e.error);
  // The suffix is compared, so the part of the code before it may vary. The code itself is
  // dropped, as text() doesn't print it for this kind.
  if (db.code.size() > 20 && db.code.ends_with("Security.Unauthorized")) {
    return {ToolError::Kind::Unauthorized, {}, db.message};
  }
  return {ToolError::Kind::Database, db.code, db.message};
}

std::expected<AccessRights, ToolError> load_access(driver::DriverConnection& conn) {
  AccessRights rights;
  const auto user = QDB_MCP_TRY_LISTING(conn, "SHOW CURRENT USER", 1);
  if (!user.records.empty()) {
    const ClientMap& row = user.records.front();
    rights.user = text_of(row, "user");
    if (const auto it = row.find("roles"); it != row.end()) {
      if (const auto* roles = it->second.get_if<driver::ClientList>()) {
        for (const auto& r : *roles) {
          if (const auto* s = r.get_if<std::string>()) rights.roles.push_back(*s);
        }
      }
    }
    rights.must_change_password = is_true(row, "passwordChangeRequired");
  }
  // With a password change due, the other two listings are not run: databases stays empty and
  // admin false.
  if (rights.must_change_password) return rights;

  const auto privileges = QDB_MCP_TRY_LISTING(conn, "SHOW PRIVILEGES", kListingRowCap);
  std::vector<PrivilegeRow> rows;
  rows.reserve(privileges.records.size());
  for (const auto& row : privileges.records) {
    // Any access text other than "GRANTED" counts as a denial, which is the stricter reading.
    rows.push_back({text_of(row, "action"), text_of(row, "graph"), text_of(row, "access") == "GRANTED"});
  }
  const auto databases = QDB_MCP_TRY_LISTING(conn, "SHOW DATABASES", kListingRowCap);
  for (const auto& row : databases.records) {
    DatabaseAccess db;
    db.name = text_of(row, "name");
    // "system" is left out of the databases; rights on it show up as admin below.
    if (db.name == "system") continue;
    db.home = is_true(row, "home");
    // Without "access" the database is not listed at all, even where read or write is granted.
    if (!allowed(rows, "access", db.name, db.home)) continue;
    db.read = any_allowed(rows, {"read", "traverse"}, db.name, db.home);
    db.write = allowed(rows, "write", db.name, db.home);
    db.schema = any_allowed(rows, {"create_index", "drop_index", "create_constraint", "drop_constraint"}, db.name,
                            db.home);
    rights.databases.push_back(std::move(db));
  }
  // One of these actions on "system" is enough. Passing false for home keeps "HOME" rows out of
  // the decision, while "*" rows count.
  rights.admin = any_allowed(rows,
                             {"create_database", "drop_database", "alter_database", "show_database", "create_user",
                              "drop_user", "alter_user", "show_user", "create_role", "drop_role", "show_role",
                              "assign_role", "remove_role", "assign_privilege", "remove_privilege", "show_privilege"},
                             "system", false);
  return rights;
}

// Json keeps insertion order, so the keys come out as name, home, access. A database with none of
// the three rights gets an empty array.
Json database_access_json(const DatabaseAccess& db) {
  Json access = Json::array();
  if (db.read) access.push_back("read");
  if (db.write) access.push_back("write");
  if (db.schema) access.push_back("schema");
  Json out = Json::object();
  out["name"] = db.name;
  out["home"] = db.home;
  out["access"] = std::move(access);
  return out;
}

std::vector<std::string> home_marked_names(const std::vector<std::string>& names,
                                           const std::optional<std::string>& home) {
  std::vector<std::string> out;
  out.reserve(names.size());
  // With home "a", the names "a" and "b" become "a (home)" and "b"; without a home they pass
  // unchanged.
  for (const auto& n : names) out.push_back(home && n == *home ? n + " (home)" : n);
  return out;
}

}  // namespace qdb::mcp
