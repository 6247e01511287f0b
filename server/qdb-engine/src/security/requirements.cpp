/*
 * Works out which privileges and procedures a parsed statement needs, then decides whether a
 * session may run it. The first function collects the needs from the syntax tree alone; the second
 * applies the system database rules, looks up the session's user, and compares two bit masks
 * before checking procedures by name. Both sides number privileges alike, bit n standing for
 * privilege n, and the assertions stop the build if the two numberings drift apart.
 */
#include "security/requirements.h"

#include <bit>

namespace qdb {
namespace {

// The walk sets the catalog's stored privilege numbers.
static_assert(privilege_bit::kAccess == static_cast<std::uint8_t>(Privilege::Access));
static_assert(privilege_bit::kTraverse == static_cast<std::uint8_t>(Privilege::Traverse));
static_assert(privilege_bit::kRead == static_cast<std::uint8_t>(Privilege::Read));
static_assert(privilege_bit::kWrite == static_cast<std::uint8_t>(Privilege::Write));
static_assert(privilege_bit::kCreateIndex == static_cast<std::uint8_t>(Privilege::CreateIndex));
static_assert(privilege_bit::kDropIndex == static_cast<std::uint8_t>(Privilege::DropIndex));
static_assert(privilege_bit::kShowIndex == static_cast<std::uint8_t>(Privilege::ShowIndex));
static_assert(privilege_bit::kCreateConstraint == static_cast<std::uint8_t>(Privilege::CreateConstraint));
static_assert(privilege_bit::kDropConstraint == static_cast<std::uint8_t>(Privilege::DropConstraint));
static_assert(privilege_bit::kShowConstraint == static_cast<std::uint8_t>(Privilege::ShowConstraint));
static_assert(privilege_bit::kExecuteAdmin == static_cast<std::uint8_t>(Privilege::ExecuteAdmin));
static_assert(privilege_bit::kLoad == static_cast<std::uint8_t>(Privilege::Load));
static_assert(privilege_bit::kTableTypeManagement == static_cast<std::uint8_t>(Privilege::TableTypeManagement));

// What a statement on system_streams may need: that database is kept by the
// server and only read by users.
constexpr std::uint32_t kSystemStreamsAllowed =
    1u << static_cast<int>(Privilege::Access) | 1u << static_cast<int>(Privilege::Traverse) |
    1u << static_cast<int>(Privilege::Read) | 1u << static_cast<int>(Privilege::ShowIndex) |
    1u << static_cast<int>(Privilege::ShowConstraint) | 1u << static_cast<int>(Privilege::Execute);

}  // namespace

Requirements procedure_requirements(const Query& statement) {
  Requirements r;
  // Added before the walk, so a statement whose clauses ask for nothing still needs access to its
  // database.
  r.add(privilege_bit::kAccess);
  for (const Query* part = &statement; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    for (const Clause& c : part->clauses) statement_procedure_requirements(r, c);
  }
  return r;
}

Result<> SecurityCatalog::check_requirements(const Requirements& requirements, const Principal& principal,
                                             std::string_view database, std::string_view default_db) const {
  if (database == "system_streams") {
    // Tested before the user is looked up, so no grant can lift it. Write is privilege 3, bit
    // value 8, which is not in the allowed mask, so a writing statement stops here even for an
    // administrator.
    if ((requirements.privileges & ~kSystemStreamsAllowed) != 0) {
      return Unexpected(EngineError::forbidden("system_streams is maintained by the server and is read-only"));
    }
  } else if (database == "system") {
    return Unexpected(EngineError::forbidden("system accepts administration commands only"));
  }
  const UserRecord* user = QDB_TRY(session_user(principal));
  // One walk of the roles decides every privilege; the lowest refused one
  // is named.
  const std::uint32_t wanted = requirements.privileges;
  // A user who must change the password first is treated as holding nothing, whatever the roles
  // grant.
  const std::uint32_t allowed =
      user->password_change_required ? 0 : roles_allow_mask(*user, wanted, database, default_db, "*");
  // With wanted 1101 (access, read, write) and allowed 0101, refused is 1000; three trailing zeros
  // select privilege 3, and the message names write.
  if (const std::uint32_t refused = wanted & ~allowed; refused != 0) {
    const auto p = static_cast<Privilege>(std::countr_zero(refused));
    return Unexpected(EngineError::forbidden(fmt::format("permission {} denied", privilege_name(p))));
  }
  // Procedures are not part of the mask: each name is the segment of its own Execute check, so a
  // grant can cover some procedures and not others.
  for (const std::string& procedure : requirements.procedures) {
    if (!allows(*user, Privilege::Execute, database, default_db, procedure)) {
      return Unexpected(EngineError::forbidden("procedure execution denied"));
    }
  }
  return {};
}

}  // namespace qdb
