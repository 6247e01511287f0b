// The one-time upgrade of a directory whose commit log is still the
// single-file legacy log: its frames are applied over the base state, the
// whole state is saved as snapshot.qdb, and the old file moves aside to
// "wal.legacy-v2" while a segmented log takes its place. The backup is
// removed only once the open has finished; every crash in between leaves a
// directory that the next open either migrates again or finishes.
#include <fmt/format.h>

#include "db/database.h"
#include "db/legacy_migration.h"
#include "db/contents.h"
#include "paged/paged_graph.h"
#include "storage/legacy_wal.h"
#include "storage/snapshot_writer.h"
#include "db/dumps.h"
#include "db/directory_files.h"

namespace qdb {

LegacyMigrator::LegacyMigrator(Database& db) : db_(db), c_(db.c_) {}
LegacyMigrator Database::legacy_migrator() { return LegacyMigrator(*this); }
namespace {

constexpr std::string_view kLegacyBackupName = "wal.legacy-v2";

// A damaged legacy log cannot be repaired here: its frames carry no length
// checksum, so nothing tells a torn write from a damaged commit. The open
// refuses, leaves the file as it was and says what recovers the database.
EngineError refuse_damaged(const std::string& path, const EngineError& e) {
  if (e.kind() != EngineError::Kind::Corrupt) return e;
  return corrupt(
      "legacy WAL {} cannot be migrated: {}; the file was left as it was; restore the database from a dump "
      "(qdb.restore) into an empty directory",
      path, e.text());
}

}  // namespace

std::string LegacyMigrator::legacy_backup_path() const { return path_join(*db_.options_.path, kLegacyBackupName); }

Result<> LegacyMigrator::settle_legacy_backup() {
  const std::string& dir = *db_.options_.path;
  const std::string snapshot = path_join(dir, "snapshot.qdb");
  const std::string wal = path_join(dir, "wal.log");
  const std::string backup = legacy_backup_path();
  const EntryKind snapshot_kind = QDB_TRY(db_.fs_->entry_kind(snapshot));
  const EntryKind backup_kind = QDB_TRY(db_.fs_->entry_kind(backup));
  if (backup_kind == EntryKind::Missing) return {};
  if (backup_kind != EntryKind::Regular) {
    return Unexpected(corrupt("reserved legacy WAL backup is not a regular file: {}", backup));
  }
  const EntryKind wal_kind = QDB_TRY(db_.fs_->entry_kind(wal));
  if (wal_kind == EntryKind::Missing) {
    // The migration stopped before its segmented log existed: undo it, and
    // make the undo durable before anything builds on it.
    QDB_TRY(db_.fs_->rename(backup, wal));
    return db_.fs_->sync_dir(dir);
  }
  if (snapshot_kind == EntryKind::Missing) {
    return Unexpected(
        corrupt("legacy WAL backup exists without a migrated snapshot while wal.log is also present: {}", backup));
  }
  return {};
}

Result<std::uint64_t> LegacyMigrator::replay_legacy_log(const std::string& path, std::uint64_t watermark) {
  auto opened = LegacyWal::open(*db_.fs_, path, db_.options_.durability);
  if (!opened) return Unexpected(refuse_damaged(path, opened.error()));
  const bool hybrid = db_.options_.engine == StorageEngine::Hybrid;
  const bool was_replaying = c_->replaying_;
  c_->replaying_ = true;
  if (c_->paged_ != nullptr) c_->paged_->set_free_ids_on_delete(true);
  std::vector<RelId> detached;
  auto replayed = opened->replay(watermark, [&](const Mutation& m) -> Result<> {
    detached.clear();
    if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op); d != nullptr && hybrid) {
      detached = db_.incident_rel_ids(d->node);
    }
    QDB_TRY(db_.apply_mutation(m));
    if (!hybrid) return {};
    // A hybrid store holds these values without a record until the open
    // seeds them into the segmented log. A node's deletion takes its
    // relationships with it, and their values must not be seeded either.
    for (RelId r : detached) QDB_TRY(c_->property_store_->apply_unlogged(Mutation(Mutation::DeleteRel{r})));
    return c_->property_store_->apply_unlogged(m);
  });
  if (c_->paged_ != nullptr) c_->paged_->set_free_ids_on_delete(false);
  c_->replaying_ = was_replaying;
  if (!replayed) return Unexpected(refuse_damaged(path, replayed.error()));
  return opened->next_lsn() == 0 ? 0 : opened->next_lsn() - 1;
}

Result<LegacyMigration> LegacyMigrator::migrate_legacy_log(std::uint64_t watermark) {
  const std::string& dir = *db_.options_.path;
  const std::string snapshot = path_join(dir, "snapshot.qdb");
  const std::string wal = path_join(dir, "wal.log");
  const std::string backup = legacy_backup_path();
  LegacyMigration out;
  out.watermark = watermark;
  const bool backup_exists = QDB_TRY(db_.fs_->entry_kind(backup)) != EntryKind::Missing;

  if (QDB_TRY(is_legacy_wal_file(*db_.fs_, wal))) {
    if (backup_exists) return Unexpected(corrupt("cannot migrate legacy WAL while reserved backup exists: {}", backup));
    const std::uint64_t last = QDB_TRY(replay_legacy_log(wal, watermark));
    const std::vector<Mutation> all = QDB_TRY(db_.dumps().all_mutations());
    out.watermark = std::max(watermark, last);
    // The snapshot holds the whole state before the old log moves aside, so
    // every crash from here on finds one of the two complete.
    QDB_TRY(write_snapshot_tmp(*db_.fs_, snapshot, all, out.watermark));
    QDB_TRY(db_.fs_->rename(wal, backup));
    QDB_TRY(db_.fs_->sync_dir(dir));
    out.migrated = true;
    out.snapshot_written = true;
    return out;
  }
  if (!backup_exists) return out;

  // A migration that stopped after its segmented log was created: the backup
  // is replayed once more, so whatever the snapshot lacks of it is kept.
  if (!QDB_TRY(is_legacy_wal_file(*db_.fs_, backup))) {
    return Unexpected(corrupt("reserved legacy WAL backup has an invalid header: {}", backup));
  }
  const std::uint64_t last = QDB_TRY(replay_legacy_log(backup, watermark));
  if (watermark < last) {
    const std::vector<Mutation> all = QDB_TRY(db_.dumps().all_mutations());
    QDB_TRY(write_snapshot_tmp(*db_.fs_, snapshot, all, last));
    out.watermark = last;
    out.snapshot_written = true;
  }
  return out;
}

void LegacyMigrator::remove_legacy_backup() {
  const std::string backup = legacy_backup_path();
  if (auto k = db_.fs_->entry_kind(backup); !k || *k == EntryKind::Missing) return;
  if (db_.fs_->remove(backup)) (void)db_.fs_->sync_dir(*db_.options_.path);
}

}  // namespace qdb
