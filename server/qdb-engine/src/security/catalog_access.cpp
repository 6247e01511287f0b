// The catalog's rules: the built-in roles, user creation, the session check,
// the grant and denial evaluation and the last-administrator rule.
#include <bit>
#include <limits>

#include "security/auth.h"
#include "security/security_catalog.h"

namespace qdb {
namespace {

// Counted in bytes of the name as stored, so a name in a multi-byte encoding reaches the limit
// with fewer than 256 characters.
constexpr std::size_t kMaxUserNameBytes = 256;
// Evaluated for each user even though it need not appear in the user's role set: both role walks
// below visit it last.
constexpr std::string_view kPublic = "PUBLIC";

PrivilegeScope dbms() { return {PrivilegeScope::Dbms{}}; }
PrivilegeScope all_databases() { return {PrivilegeScope::AllDatabases{}}; }

// Whether a grant of this scope reaches the database. "system" is reached by Dbms scope alone: a
// grant on all databases, on a named database or on the home database does not apply there, even
// if the user's home is "system".
bool scope_applies(const PrivilegeScope& scope, std::string_view database, std::string_view home) {
  const bool system = database == "system";
  return std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, PrivilegeScope::Dbms>) {
          return true;
        } else if constexpr (std::is_same_v<S, PrivilegeScope::Database>) {
          return !system && s.name == database;
        } else if constexpr (std::is_same_v<S, PrivilegeScope::AllDatabases>) {
          return !system;
        } else {
          return !system && database == home;
        }
      },
      scope.where);
}

}  // namespace

// Wildcard match without recursion, keeping one point to return to: the latest '*' and where its
// run began. For "a*c" against "abcc", the star first takes nothing, then "b"; 'c' matches, but
// one character is left over, so the star grows to "bc" and the last 'c' ends both texts.
bool segment_matches(std::string_view pattern, std::string_view segment) {
  std::size_t p = 0, s = 0;
  std::size_t star = std::string_view::npos, star_s = 0;
  while (s < segment.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == segment[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_s = s;
    } else if (star != std::string_view::npos) {
      // The star takes one more character and the pattern resumes right behind it. Earlier stars
      // need no second try, since the latest one can absorb whatever they would have.
      p = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may stand for nothing, but other pattern text left over is a mismatch: "ab?"
  // does not match "ab".
  return p == pattern.size();
}

Result<SecurityCatalog> SecurityCatalog::bootstrap(std::string_view user, std::string_view password,
                                                   bool password_change_required) {
  SecurityCatalog c;
  // The roles must exist before create_user runs below, which refuses a role the catalog does not
  // hold.
  for (std::string_view role : {"PUBLIC", "reader", "editor", "publisher", "architect", "admin"}) {
    c.roles.emplace(std::string(role), GrantSet{});
  }
  c.add_builtin_role(kPublic, Privilege::Access, {PrivilegeScope::HomeDatabase{}});
  c.add_builtin_role(kPublic, Privilege::Execute, dbms());
  for (std::string_view role : {"reader", "editor", "publisher", "architect", "admin"}) {
    for (Privilege p : {Privilege::Access, Privilege::Traverse, Privilege::Read, Privilege::ShowIndex,
                        Privilege::ShowConstraint}) {
      c.add_builtin_role(role, p, all_databases());
    }
  }
  for (std::string_view role : {"editor", "publisher", "architect", "admin"}) {
    c.add_builtin_role(role, Privilege::Write, all_databases());
  }
  for (std::string_view role : {"architect", "admin"}) {
    for (Privilege p : {Privilege::CreateIndex, Privilege::DropIndex, Privilege::CreateConstraint,
                        Privilege::DropConstraint, Privilege::TableTypeManagement}) {
      c.add_builtin_role(role, p, all_databases());
    }
  }
  // Relies on the enum's order: a privilege declared between CreateDatabase and Load goes to admin
  // without a change here.
  for (auto p = static_cast<std::uint8_t>(Privilege::CreateDatabase); p <= static_cast<std::uint8_t>(Privilege::Load);
       ++p) {
    c.add_builtin_role("admin", static_cast<Privilege>(p), dbms());
  }
  QDB_TRY(c.create_user(user, password, password_change_required, RoleSet{"admin"}));
  return c;
}

// Stops at the maximum instead of wrapping to 0, since a number handed out twice could make an
// expired session match again.
Result<std::uint64_t> SecurityCatalog::take_generation() {
  if (next_generation == std::numeric_limits<std::uint64_t>::max()) {
    return Unexpected(EngineError::query("credential generation exhausted"));
  }
  return next_generation++;
}

Result<> SecurityCatalog::create_user(std::string_view name, std::string_view password, bool password_change_required,
                                      RoleSet user_roles) {
  // Roles, name and password are checked first, so refused input costs no Argon2 run and changes
  // nothing.
  for (const std::string& r : user_roles) {
    if (!roles.contains(r)) {
      return Unexpected(EngineError::query("legacy admin role is absent; provision with security Cypher"));
    }
  }
  if (name.empty() || name.size() > kMaxUserNameBytes) return Unexpected(EngineError::query("invalid user name"));
  if (password.empty()) return Unexpected(EngineError::query("password must not be empty"));
  QDB_TRY(hash_password(*this, name, password, {}));
  const std::uint64_t generation = QDB_TRY(take_generation());
  // An existing record of that name is replaced. Its new generation ends the old sessions: a
  // principal holding 3 fails session_user once the record says 7.
  users.insert_or_assign(std::string(name),
                         UserRecord{std::nullopt, generation, std::move(user_roles), false, password_change_required});
  return {};
}

// The pointer leads into the catalog's own map, so it must not outlive the entry; prepare_login
// copies the hash out for that reason.
const Credential* SecurityCatalog::find_credential(std::string_view user) const {
  const auto it = credentials.find(user);
  return it == credentials.end() ? nullptr : &it->second;
}

// Touches the credential only. A user record of that name stays, and since session_user does not
// look at credentials, open sessions go on while new logins are refused.
bool SecurityCatalog::remove_credential(std::string_view user) {
  const auto it = credentials.find(user);
  if (it == credentials.end()) return false;
  credentials.erase(it);
  return true;
}

// Checks the principal against the record as it is now, so suspending, dropping or re-creating a
// user takes effect at the session's next check. The result points into users and is valid only
// while that entry stays.
Result<const UserRecord*> SecurityCatalog::session_user(const Principal& principal) const {
  if (!available) {
    return Unexpected(EngineError::unauthorized("security catalog unavailable; restart after repairing storage"));
  }
  const auto it = users.find(principal.user);
  if (it == users.end() || it->second.suspended ||
      it->second.credential_generation != principal.credential_generation) {
    return Unexpected(EngineError::unauthorized("session credentials expired; reconnect"));
  }
  return &it->second;
}

// One matching denial in a role or in PUBLIC refuses at once, whatever was granted before it; with
// neither grant nor denial the answer is also no. A pending password change is not looked at here.
bool SecurityCatalog::roles_allow(const UserRecord& user, Privilege privilege, std::string_view database,
                                  std::string_view default_db, std::string_view segment) const {
  const std::string_view home = user.home_database ? std::string_view(*user.home_database) : default_db;
  // The smallest grant of the privilege: grants are ordered by privilege
  // first, so the walk of one role stops at the first grant of the next.
  const Grant first{privilege, dbms(), false, std::string()};
  bool granted = false;
  const auto walk = [&](std::string_view role) {
    const auto r = roles.find(role);
    // True means "no denial found", so a role name the catalog lacks is skipped and grants
    // nothing.
    if (r == roles.end()) return true;
    for (auto g = r->second.lower_bound(first); g != r->second.end() && g->privilege == privilege; ++g) {
      if (!segment_matches(g->segment, segment) || !scope_applies(g->scope, database, home)) continue;
      if (g->denied) return false;
      granted = true;
    }
    return true;
  };
  for (const std::string& role : user.roles) {
    if (!walk(role)) return false;
  }
  // The walk must stand left of granted, because it may be what sets it.
  return walk(kPublic) && granted;
}

// roles_allow for several privileges at once: bit n stands for the privilege of value n, in wanted
// and in the result. It therefore works only for privileges numbered below 32.
std::uint32_t SecurityCatalog::roles_allow_mask(const UserRecord& user, std::uint32_t wanted,
                                                std::string_view database, std::string_view default_db,
                                                std::string_view segment) const {
  const std::string_view home = user.home_database ? std::string_view(*user.home_database) : default_db;
  std::uint32_t granted = 0, denied = 0;
  const auto walk = [&](std::string_view role) {
    const auto r = roles.find(role);
    if (r == roles.end()) return;
    const GrantSet& grants = r->second;
    // Grants are ordered by privilege first: jump to each wanted privilege's
    // run instead of walking the grants of the others.
    for (std::uint32_t left = wanted; left != 0; left &= left - 1) {
      const auto privilege = static_cast<Privilege>(std::countr_zero(left));
      // The lowest set bit. With left at 0b10100 the privilege is 2 and the bit 0b100; the loop
      // step then clears it, leaving 0b10000.
      const std::uint32_t bit = left & -left;
      for (auto g = grants.lower_bound(Grant{privilege, dbms(), false, std::string()});
           g != grants.end() && g->privilege == privilege; ++g) {
        if (segment_matches(g->segment, segment) && scope_applies(g->scope, database, home)) {
          (g->denied ? denied : granted) |= bit;
        }
      }
    }
  };
  for (const std::string& role : user.roles) walk(role);
  walk(kPublic);
  // Denials are subtracted after the last role, so role order does not matter: granted 0b0110 with
  // denied 0b0010 leaves 0b0100.
  return granted & ~denied;
}

// A user who still has to change the password is refused here whatever the roles say; callers of
// roles_allow or roles_allow_mask must look at that flag themselves.
bool SecurityCatalog::allows(const UserRecord& user, Privilege privilege, std::string_view database,
                             std::string_view default_db, std::string_view segment) const {
  return !user.password_change_required && roles_allow(user, privilege, database, default_db, segment);
}

Result<> SecurityCatalog::check_privilege(const Principal& principal, Privilege privilege, std::string_view database,
                                          std::string_view default_db, std::string_view segment) const {
  // The session comes first, so a stale one is reported as unauthorized, not as a missing
  // privilege.
  const UserRecord* user = QDB_TRY(session_user(principal));
  if (!allows(*user, privilege, database, default_db, segment)) {
    return Unexpected(EngineError::forbidden(fmt::format("permission {} denied", privilege_name(privilege))));
  }
  return {};
}

bool SecurityCatalog::is_security_admin(const UserRecord& user, std::string_view default_db) const {
  // The twelve security administration privileges, create_user to show_privilege.
  constexpr std::uint32_t admin = ((std::uint32_t{1} << (static_cast<int>(Privilege::ShowPrivilege) + 1)) - 1) &
                                  ~((std::uint32_t{1} << static_cast<int>(Privilege::CreateUser)) - 1);
  // Breaks the build when a privilege is added to or taken from the range, so the mask cannot
  // change unnoticed.
  static_assert(std::popcount(admin) == 12);
  // Asking about "system" makes only Dbms-scoped grants count. All twelve are needed: one denial,
  // even through PUBLIC, disqualifies the user.
  return roles_allow_mask(user, admin, "system", default_db, "*") == admin;
}

// Passes as soon as one user qualifies; an empty user list fails. It judges the catalog as it
// stands, so it belongs after the change, on a copy that can be discarded.
Result<> SecurityCatalog::ensure_admin_remains(std::string_view default_db, AdminRule rule) const {
  for (const auto& [name, record] : users) {
    // The record's own generation always matches, so this filters out suspended users, and
    // everybody when the catalog is unavailable.
    if (!session_user(Principal{name, record.credential_generation})) continue;
    if (record.password_change_required && rule == AdminRule::Active) continue;
    if (is_security_admin(record, default_db)) return {};
  }
  return Unexpected(EngineError::forbidden("cannot remove the last active security administrator"));
}

// Both login halves in one call: a caller holding the catalog lock would keep it through the
// Argon2 run, which calling the halves separately avoids.
Result<Principal> SecurityCatalog::authenticate(std::string_view user, std::string_view password) const {
  return finish_login(prepare_login(*this, user), password);
}

}  // namespace qdb
