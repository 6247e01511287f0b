// legacy_migration.h: LegacyMigrator, the one-time upgrade at open of a
// directory whose commit log is still the single-file legacy log. Used by the
// open only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace qdb {

class Database;
struct DatabaseContents;

struct LegacyMigration {
  std::uint64_t watermark = 0;    // the base watermark from now on
  bool migrated = false;          // wal.log was a legacy log, now moved aside
  bool snapshot_written = false;  // snapshot.qdb was written afresh
};

class LegacyMigrator {
 public:
  explicit LegacyMigrator(Database& db);

  // Before the base state: undoes a migration that stopped before its new log
  // existed, and refuses a backup that cannot be one.
  Result<> settle_legacy_backup();
  // After the base state: migrates a legacy wal.log, or replays the backup of
  // an interrupted migration once more.
  Result<LegacyMigration> migrate_legacy_log(std::uint64_t watermark);
  // Once the open has finished (errors ignored).
  void remove_legacy_backup();

 private:
  std::string legacy_backup_path() const;
  // Applies the legacy log's frames above the watermark; gives its last LSN.
  Result<std::uint64_t> replay_legacy_log(const std::string& path, std::uint64_t watermark);

  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
