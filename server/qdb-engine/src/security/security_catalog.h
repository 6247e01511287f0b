// security_catalog.h: the instance's users, roles, grants and credentials
// (SecurityCatalog) and its stored byte form.
//
// The catalog is stored as one byte string, the `state` property of the
// single __QdbSecurityCatalog node of the system database. encode() always
// writes format version 2; decode() reads versions 1 and 2, checks every
// cross-reference and brings a version 1 catalog up to date. A catalog that
// does not decode yields no catalog at all.
//
// Plain data: copy it to make a working copy; the owner guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storage/codec.h"
#include "util/error.h"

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

struct UserRecord {
  std::optional<std::string> home_database;
  std::uint64_t credential_generation = 0;
  std::set<std::string> roles;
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

class SecurityCatalog {
 public:
  std::unordered_map<std::string, Credential> credentials;
  std::map<std::string, UserRecord> users;
  std::map<std::string, std::set<Grant>> roles;
  std::uint64_t next_generation = 1;
  bool available = true;

  // The version 2 byte string.
  std::vector<std::uint8_t> encode() const;
  // A stored catalog of version 1 or 2; every failure is Corrupt.
  static Result<SecurityCatalog> decode(std::span<const std::uint8_t> bytes);

  // Adds {privilege, scope, granted, "*"} to an existing role.
  void add_builtin_role(std::string_view role, Privilege privilege, PrivilegeScope scope);

  bool operator==(const SecurityCatalog&) const = default;
};

// The credential table inside the catalog's byte string.
struct CredentialTable {
  static void encode(const std::unordered_map<std::string, Credential>& credentials, ByteBuf& out);
  static Result<std::unordered_map<std::string, Credential>> decode(Reader& in);
};

}  // namespace qdb
