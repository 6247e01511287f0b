// security_catalog.h: the instance's users, roles, grants and credentials
// (SecurityCatalog) and its stored byte form.
//
// The catalog is stored as one byte string, the `state` property of the
// single __QdbSecurityCatalog node of the system database. encode() always
// writes format version 2; decode() reads versions 1 and 2, checks every
// cross-reference and brings a version 1 catalog up to date. A catalog that
// does not decode yields no catalog at all.
//
// Plain data: copy it to make a working copy; the owner guards it (the
// manager's catalog lock). The operations below are pure apart from the
// Argon2 work of hashing and verifying passwords (auth.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storage/codec.h"
#include "util/error.h"
#include "util/fifo_semaphore.h"

namespace qdb {

// The 31 privileges; the numbers are stored.
enum class Privilege : std::uint8_t {
  Access,
  Traverse,
  Read,
  Write,
  CreateIndex,
  DropIndex,
  ShowIndex,
  CreateConstraint,
  DropConstraint,
  ShowConstraint,
  NameManagement,
  CreateDatabase,
  DropDatabase,
  AlterDatabase,
  ShowDatabase,
  CreateUser,
  DropUser,
  AlterUser,
  ShowUser,
  CreateRole,
  DropRole,
  ShowRole,
  AssignRole,
  RemoveRole,
  AssignPrivilege,
  RemovePrivilege,
  ShowPrivilege,
  Execute,
  ExecuteAdmin,
  Load,
  TableTypeManagement,
};
inline constexpr std::uint8_t kPrivilegeCount = 31;
// "access", "table_type_management".
const char* privilege_name(Privilege p);

// Where a grant applies, in grant order: Dbms, one Database, AllDatabases, HomeDatabase.
struct PrivilegeScope {
  struct Dbms {
    auto operator<=>(const Dbms&) const = default;
  };
  struct Database {
    std::string name;
    auto operator<=>(const Database&) const = default;
  };
  struct AllDatabases {
    auto operator<=>(const AllDatabases&) const = default;
  };
  struct HomeDatabase {
    auto operator<=>(const HomeDatabase&) const = default;
  };
  std::variant<Dbms, Database, AllDatabases, HomeDatabase> where;

  auto operator<=>(const PrivilegeScope&) const = default;
  bool operator==(const PrivilegeScope&) const = default;
};

// One grant or denial of a role; a role's grants are ordered by privilege,
// scope, denied (grants first), then segment.
struct Grant {
  Privilege privilege = Privilege::Access;
  PrivilegeScope scope;
  bool denied = false;
  std::string segment = "*";

  auto operator<=>(const Grant&) const = default;
  bool operator==(const Grant&) const = default;
};

// Names compared as byte strings; ordered collections sort by unsigned bytes
// (std::string's order), looked up without building a string.
using RoleSet = std::set<std::string, std::less<>>;
using GrantSet = std::set<Grant>;

struct UserRecord {
  std::optional<std::string> home_database;
  std::uint64_t credential_generation = 0;
  RoleSet roles;
  bool suspended = false;
  bool password_change_required = false;

  bool operator==(const UserRecord&) const = default;
};

struct Credential {
  std::string user;
  std::string password_hash;          // PHC string, opaque here
  std::vector<std::uint8_t> legacy_roles;  // codes 0 to 3 kept from an earlier form

  bool operator==(const Credential&) const = default;
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CredentialMap = std::unordered_map<std::string, Credential, NameHash, std::equal_to<>>;

// Bounds the password verifications that run at once in the instance: as
// many as there are processors, at most kMaxVerifications, so simultaneous
// logins take a bounded number of Argon2 working areas (19 MiB each) while
// one client's guessing does not queue everyone else behind it. Waiters are
// served in arrival order. Copies of a catalog share it; it takes no part in
// a catalog's value.
class VerifyLock {
 public:
  static constexpr std::size_t kMaxVerifications = 8;
  // The processors, 1 to kMaxVerifications.
  static std::size_t default_slots();

  VerifyLock() : slots_(std::make_shared<FifoSemaphore>(default_slots())) {}
  explicit VerifyLock(std::size_t slots) : slots_(std::make_shared<FifoSemaphore>(slots)) {}
  // Held for one verification.
  FifoSemaphore::Permit enter() const { return slots_->acquire(); }
  std::size_t slots() const { return slots_->capacity(); }
  bool operator==(const VerifyLock&) const { return true; }

 private:
  std::shared_ptr<FifoSemaphore> slots_;
};

// What a logged-in session carries: the user name used at login and the
// user's credential generation then. The session stays valid while the
// user's generation is unchanged.
struct Principal {
  std::string user;
  std::uint64_t credential_generation = 0;
  bool operator==(const Principal&) const = default;
};

// Which administrators ensure_admin_remains counts.
enum class AdminRule : std::uint8_t {
  // Active ones: neither suspended nor bound to change their password.
  Active,
  // Also those bound to change their password, who can still log in and do
  // so: the rule a stored catalog is loaded under.
  ActiveOrPasswordPending,
};

struct Requirements;

class SecurityCatalog {
 public:
  CredentialMap credentials;
  VerifyLock verify_lock;
  std::map<std::string, UserRecord, std::less<>> users;
  std::map<std::string, GrantSet, std::less<>> roles;
  std::uint64_t next_generation = 1;
  bool available = true;

  // The built-in roles PUBLIC, reader, editor, publisher, architect and admin
  // with their grants, and the initial user holding admin; the errors of
  // create_user for unusable initial credentials.
  static Result<SecurityCatalog> bootstrap(std::string_view user, std::string_view password,
                                           bool password_change_required = false);

  // The version 2 byte string.
  std::vector<std::uint8_t> encode() const;
  // A stored catalog of version 1 or 2; every failure is Corrupt.
  static Result<SecurityCatalog> decode(std::span<const std::uint8_t> bytes);

  // Adds {privilege, scope, granted, "*"} to an existing role.
  void add_builtin_role(std::string_view role, Privilege privilege, PrivilegeScope scope);

  // Hands out the next credential generation ("credential generation
  // exhausted" at the top of the range).
  Result<std::uint64_t> take_generation();
  // Hashes the password and stores the user with a new generation, replacing
  // a user of the same name; the roles must exist.
  Result<> create_user(std::string_view name, std::string_view password, bool password_change_required,
                       RoleSet roles);
  const Credential* find_credential(std::string_view user) const;
  // Whether the user had a credential.
  bool remove_credential(std::string_view user);

  // The user record a session's principal still stands for: Unauthorized
  // when the catalog is unavailable, or the user is gone, suspended or has
  // changed credentials. The pointer lives as long as the catalog is
  // unchanged.
  Result<const UserRecord*> session_user(const Principal& principal) const;
  // Whether the user's roles (and PUBLIC) grant the privilege on the
  // database for the segment with no matching denial. Walks only what the
  // user holds; allocates nothing.
  bool allows(const UserRecord& user, Privilege privilege, std::string_view database, std::string_view default_db,
              std::string_view segment) const;
  // session_user, then allows; Forbidden "permission {} denied".
  Result<> check_privilege(const Principal& principal, Privilege privilege, std::string_view database,
                           std::string_view default_db, std::string_view segment) const;
  // The statement check: see requirements.h.
  Result<> check_requirements(const Requirements& requirements, const Principal& principal,
                              std::string_view database, std::string_view default_db) const;
  // Whether the user's roles grant the twelve security administration
  // privileges on `system` (create_user to show_privilege): whoever holds
  // them can give itself every other right. A pending password change is not
  // looked at here.
  bool is_security_admin(const UserRecord& user, std::string_view default_db) const;
  // Some user holds the twelve security administration privileges on
  // `system`; Forbidden "cannot remove the last active security
  // administrator" otherwise.
  Result<> ensure_admin_remains(std::string_view default_db, AdminRule rule = AdminRule::Active) const;

  // A login: Unauthorized "invalid credentials" for an unknown or suspended
  // user and a wrong password alike, with the same Argon2 cost for each.
  Result<Principal> authenticate(std::string_view user, std::string_view password) const;

  bool operator==(const SecurityCatalog&) const = default;

 private:
  bool roles_allow(const UserRecord& user, Privilege privilege, std::string_view database,
                   std::string_view default_db, std::string_view segment) const;
  // The privileges among `wanted` (bit n: privilege n) that the user's roles
  // grant for the segment without a matching denial: allows() for many
  // privileges in one walk of the roles.
  std::uint32_t roles_allow_mask(const UserRecord& user, std::uint32_t wanted, std::string_view database,
                                 std::string_view default_db, std::string_view segment) const;
};

// Wildcard match of a grant's segment pattern: '*' matches any run of bytes,
// '?' exactly one byte.
bool segment_matches(std::string_view pattern, std::string_view segment);

// The credential table inside the catalog's byte string.
struct CredentialTable {
  static void encode(const CredentialMap& credentials, ByteBuf& out);
  static Result<CredentialMap> decode(Reader& in);
};

}  // namespace qdb
