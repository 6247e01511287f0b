// The security catalog in `system`: loading it at start, saving it durably,
// and the security commands as transactions on a working copy.
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "manager/database_names.h"

namespace qdb {

Result<> DatabaseManager::save_system_catalog(std::string_view label, std::span<const std::uint8_t> bytes) {
  const SharedDatabase system = QDB_TRY(lookup(kSystemDatabase));
  DatabaseWriteGuard db(system);
  QDB_TRY(write_catalog_state(*db, label, bytes));
  // A catalog is durable when this returns, whatever the durability mode:
  // the system database always syncs, and this sync makes sure.
  QDB_TRY(sync_database_commit_log(*db));
  QDB_TRY(checkpoint_database_if_due(*db));
  return {};
}

Result<std::vector<Value>> DatabaseManager::read_system_catalog(std::string_view label) {
  const SharedDatabase system = QDB_TRY(lookup(kSystemDatabase));
  const DatabaseReadGuard db(system);
  return read_catalog_states(*db, label);
}

Result<> DatabaseManager::save_security_catalog(const SecurityCatalog& catalog) {
  return save_system_catalog(kSecurityCatalogLabel, catalog.encode());
}

Result<> DatabaseManager::load_security_catalog() {
  const SharedDatabase system = QDB_TRY(lookup(kSystemDatabase));
  std::optional<DatabaseReadGuard> db(std::in_place, system);
  const std::vector<Value> states = QDB_TRY(read_catalog_states(**db, kSecurityCatalogLabel));
  if (states.empty()) {
    const ElementCounts counts = element_counts(**db);
    if (counts.nodes != 0 || counts.relationships != 0) {
      return Unexpected(EngineError::corrupt("system contains legacy graph data; export it before initializing security"));
    }
    db.reset();  // the save takes the system database for writing
    std::unique_lock lock(security_lock_);
    return save_security_catalog(security_);
  }
  if (states.size() > 1) return Unexpected(EngineError::corrupt("duplicate security catalog"));
  if (states[0].kind() != Value::Kind::Bytes) {
    return Unexpected(EngineError::corrupt("missing security catalog state"));
  }
  SecurityCatalog stored = QDB_TRY(SecurityCatalog::decode(states[0].as_bytes()));
  // An administrator bound to change the built-in password still counts: it
  // can log in and change it, and nothing else needs it.
  QDB_TRY(stored.ensure_admin_remains(settings_.default_db, AdminRule::ActiveOrPasswordPending));
  // A security command takes the security lock and then the system database:
  // never the other way round.
  db.reset();
  std::unique_lock lock(security_lock_);
  install_catalog(std::move(stored));
  return {};
}

Result<SecurityCommandOutcome> DatabaseManager::run_security_command(const Principal& principal,
                                                                     const SecurityCommand& command,
                                                                     const Params& params) {
  if (command.is_listing()) {
    std::shared_lock lock(security_lock_);
    SecurityCatalog copy = security_;
    StatementResult table = QDB_TRY(
        execute_security_command(command, copy, principal, params, settings_.default_db, validate_database_name));
    return SecurityCommandOutcome{std::move(table), std::nullopt};
  }
  std::unique_lock lock(security_lock_);
  SecurityCatalog copy = security_;
  StatementResult table = QDB_TRY(
      execute_security_command(command, copy, principal, params, settings_.default_db, validate_database_name));
  if (auto saved = save_security_catalog(copy); !saved) {
    // The stored catalog may hold the change already: until a restart reads
    // it back, nothing may rely on the live one.
    security_.available = false;
    return Unexpected(std::move(saved.error()));
  }
  std::optional<Principal> refreshed;
  if (std::holds_alternative<SecurityCommand::AlterCurrentUserPassword>(command.v)) {
    refreshed = Principal{principal.user, copy.users.find(principal.user)->second.credential_generation};
  }
  install_catalog(std::move(copy));
  return SecurityCommandOutcome{std::move(table), std::move(refreshed)};
}

}  // namespace qdb
