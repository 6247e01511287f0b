/*
 * Turns the security catalog into one byte string and back, refusing bytes whose parts do not
 * agree. The order is magic, next generation, credential table, users with their role names, then
 * roles with their grants. Fields carry no tags, so the writing and reading halves must change
 * together, step for step. Decoding fills a local catalog and returns it only after the final
 * checks across users, credentials and roles.
 */
#include "security/security_catalog.h"

#include <algorithm>

namespace qdb {
namespace {

// Both magics introduce the same layout; which one was read matters only at the end of decoding,
// where version 1 gains extra grants.
constexpr std::string_view kMagicV2 = "QDB-SECURITY-2";
constexpr std::string_view kMagicV1 = "QDB-SECURITY-1";
// The credential table carries its own format number, checked apart from the catalog's magic.
constexpr std::uint8_t kCredentialFormat = 1;

// Indexed by the stored privilege number, so the order must follow the enum: entry 27 is
// "execute", as Privilege::Execute is 27. A forgotten last entry would still compile and leave a
// null pointer.
constexpr const char* kPrivilegeNames[kPrivilegeCount] = {
    "access",           "traverse",        "read",           "write",          "create_index",
    "drop_index",       "show_index",      "create_constraint", "drop_constraint", "show_constraint",
    "name_management",  "create_database", "drop_database",  "alter_database", "show_database",
    "create_user",      "drop_user",       "alter_user",     "show_user",      "create_role",
    "drop_role",        "show_role",       "assign_role",    "remove_role",    "assign_privilege",
    "remove_privilege", "show_privilege",  "execute",        "execute_admin",  "load",
    "table_type_management",
};

// Stored scope codes; fixed, whatever the in-memory order.
enum ScopeCode : std::uint8_t { kDbms = 0, kAllDatabases = 1, kHomeDatabase = 2, kNamedDatabase = 3 };

Unexpected invalid() { return Unexpected(EngineError::corrupt("invalid security catalog")); }

// A varint count that must not exceed the bytes left.
Result<std::uint64_t> read_count(Reader& in, const char* message) {
  // An entry takes at least one byte, so a larger count must be damage. A count of 1000000 with 40
  // bytes left fails here, before it can size an allocation or drive a loop.
  const std::uint64_t n = QDB_TRY(in.read_varint());
  if (n > in.remaining()) return Unexpected(EngineError::corrupt(message));
  return n;
}

Result<bool> read_flag(Reader& in) {
  const std::uint8_t b = QDB_TRY(in.read_u8());
  // Only 0 and 1 are accepted, so a damaged byte is reported instead of being read as true.
  if (b > 1) return invalid();
  return b == 1;
}

// Writes a code byte, followed by a name for a named database only. The code is not the variant's
// index: Database is alternative 1 in memory but is stored as 3.
void write_scope(ByteBuf& out, const PrivilegeScope& scope) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, PrivilegeScope::Dbms>) {
          write_u8(out, kDbms);
        } else if constexpr (std::is_same_v<S, PrivilegeScope::AllDatabases>) {
          write_u8(out, kAllDatabases);
        } else if constexpr (std::is_same_v<S, PrivilegeScope::HomeDatabase>) {
          write_u8(out, kHomeDatabase);
        } else {
          write_u8(out, kNamedDatabase);
          write_string(out, s.name);
        }
      },
      scope.where);
}

Result<PrivilegeScope> read_scope(Reader& in) {
  switch (QDB_TRY(in.read_u8())) {
    case kDbms: return PrivilegeScope{PrivilegeScope::Dbms{}};
    case kAllDatabases: return PrivilegeScope{PrivilegeScope::AllDatabases{}};
    case kHomeDatabase: return PrivilegeScope{PrivilegeScope::HomeDatabase{}};
    case kNamedDatabase: return PrivilegeScope{PrivilegeScope::Database{QDB_TRY(in.read_string())}};
    default: return invalid();
  }
}

}  // namespace

const char* privilege_name(Privilege p) {
  const auto i = static_cast<std::uint8_t>(p);
  // The bound check covers a number cast to Privilege from outside the enum, which would otherwise
  // read past the table.
  return i < kPrivilegeCount ? kPrivilegeNames[i] : "?";
}

void SecurityCatalog::add_builtin_role(std::string_view role, Privilege privilege, PrivilegeScope scope) {
  auto it = roles.find(std::string(role));
  // A missing role is left missing, not created. Grants form a set, so adding one the role already
  // holds changes nothing.
  if (it == roles.end()) return;
  it->second.insert(Grant{privilege, std::move(scope), false, "*"});
}

void CredentialTable::encode(const CredentialMap& credentials, ByteBuf& out) {
  write_u8(out, kCredentialFormat);
  write_varint(out, credentials.size());
  // The map's iteration order is unspecified, so entries are sorted by name to give equal tables
  // equal bytes. Pointers are sorted to avoid copying credentials. Users and roles need no such
  // step, being kept in ordered maps.
  std::vector<const std::pair<const std::string, Credential>*> sorted;
  sorted.reserve(credentials.size());
  for (const auto& e : credentials) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* e : sorted) {
    write_string(out, e->first);
    write_string(out, e->second.password_hash);
    write_varint(out, e->second.legacy_roles.size());
    for (std::uint8_t code : e->second.legacy_roles) write_u8(out, code);
  }
}

Result<CredentialMap> CredentialTable::decode(Reader& in) {
  if (QDB_TRY(in.read_u8()) != kCredentialFormat) {
    return Unexpected(EngineError::corrupt("security catalog password format differs from this build"));
  }
  const std::uint64_t n = QDB_TRY(read_count(in, "invalid user count"));
  CredentialMap out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    Credential c;
    c.user = QDB_TRY(in.read_string());
    c.password_hash = QDB_TRY(in.read_string());
    const std::uint64_t codes = QDB_TRY(in.read_varint());
    const auto bytes = QDB_TRY(in.read_slice(codes));
    for (std::uint8_t code : bytes) {
      if (code > 3) return Unexpected(EngineError::corrupt("invalid legacy role"));
    }
    c.legacy_roles.assign(bytes.begin(), bytes.end());
    // The name serves as key and also stays in the record, so it is copied before the record is
    // moved.
    std::string name = c.user;
    if (!out.emplace(std::move(name), std::move(c)).second) return Unexpected(EngineError::corrupt("duplicate user"));
  }
  return out;
}

std::vector<std::uint8_t> SecurityCatalog::encode() const {
  ByteBuf out;
  write_string(out, kMagicV2);
  write_u64(out, next_generation);
  CredentialTable::encode(credentials, out);
  write_varint(out, users.size());
  for (const auto& [name, u] : users) {
    write_string(out, name);
    write_u64(out, u.credential_generation);
    write_u8(out, u.suspended ? 1 : 0);
    write_u8(out, u.password_change_required ? 1 : 0);
    write_string(out, u.home_database.value_or(""));
    write_varint(out, u.roles.size());
    for (const std::string& r : u.roles) write_string(out, r);
  }
  write_varint(out, roles.size());
  for (const auto& [name, grants] : roles) {
    write_string(out, name);
    write_varint(out, grants.size());
    for (const Grant& g : grants) {
      write_u8(out, static_cast<std::uint8_t>(g.privilege));
      write_u8(out, g.denied ? 1 : 0);
      write_string(out, g.segment);
      write_scope(out, g.scope);
    }
  }
  return out.to_vector();
}

Result<SecurityCatalog> SecurityCatalog::decode(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  const std::string magic = QDB_TRY(in.read_string());
  if (magic != kMagicV2 && magic != kMagicV1) return invalid();
  SecurityCatalog c;
  c.next_generation = QDB_TRY(in.read_u64());
  c.credentials = QDB_TRY(CredentialTable::decode(in));

  const std::uint64_t user_count = QDB_TRY(read_count(in, "invalid security catalog"));
  for (std::uint64_t i = 0; i < user_count; ++i) {
    std::string name = QDB_TRY(in.read_string());
    UserRecord u;
    u.credential_generation = QDB_TRY(in.read_u64());
    u.suspended = QDB_TRY(read_flag(in));
    u.password_change_required = QDB_TRY(read_flag(in));
    std::string home = QDB_TRY(in.read_string());
    // An empty stored name is read as no home database.
    if (!home.empty()) u.home_database = std::move(home);
    const std::uint64_t role_count = QDB_TRY(read_count(in, "invalid security catalog"));
    for (std::uint64_t r = 0; r < role_count; ++r) u.roles.insert(QDB_TRY(in.read_string()));
    // A user needs a credential and a generation from 1 to next_generation - 1; with
    // next_generation 5, that is 1 to 4. A higher one could be handed out a second time, and a
    // session's principal is told apart from later credentials by this number.
    if (!c.credentials.contains(name) || u.credential_generation == 0 ||
        u.credential_generation >= c.next_generation) {
      return invalid();
    }
    if (!c.users.emplace(std::move(name), std::move(u)).second) return invalid();
  }

  const std::uint64_t role_count = QDB_TRY(read_count(in, "invalid security catalog"));
  for (std::uint64_t i = 0; i < role_count; ++i) {
    std::string name = QDB_TRY(in.read_string());
    const std::uint64_t entries = QDB_TRY(read_count(in, "invalid security catalog"));
    std::set<Grant> grants;
    for (std::uint64_t e = 0; e < entries; ++e) {
      Grant g;
      const std::uint8_t action = QDB_TRY(in.read_u8());
      // Checked before the cast, so that no number beyond the enum gets into a grant.
      if (action >= kPrivilegeCount) return Unexpected(EngineError::corrupt("invalid privilege"));
      g.privilege = static_cast<Privilege>(action);
      g.denied = QDB_TRY(read_flag(in));
      g.segment = QDB_TRY(in.read_string());
      g.scope = QDB_TRY(read_scope(in));
      // A repeated grant merges silently into the set, while a repeated user or role name makes
      // the whole catalog invalid.
      grants.insert(std::move(g));
    }
    if (!c.roles.emplace(std::move(name), std::move(grants)).second) return invalid();
  }

  // Each user is already known to have a credential and names are unique, so equal sizes prove
  // that no credential lacks a user: 3 users with 4 credentials would leave one over. Bytes after
  // the last role also count as damage. PUBLIC must exist because its grants apply to every user.
  if (!in.at_end() || c.users.size() != c.credentials.size() || !c.roles.contains("PUBLIC")) return invalid();
  // Users come before roles in the bytes, so their role names can be checked only once all roles
  // are read.
  for (const auto& [name, u] : c.users) {
    for (const std::string& r : u.roles) {
      if (!c.roles.contains(r)) return invalid();
    }
  }
  // Changes only the decoded copy. Encoding that copy writes the version 2 magic, so the step does
  // not run again on the new bytes.
  if (magic == kMagicV1) {
    // Version 1 predates table types: the roles that manage schema gain them.
    for (std::string_view role : {"architect", "admin"}) {
      c.add_builtin_role(role, Privilege::TableTypeManagement, PrivilegeScope{PrivilegeScope::AllDatabases{}});
    }
  }
  return c;
}

}  // namespace qdb
