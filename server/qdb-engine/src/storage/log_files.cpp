/*
 * Creates, lists, checks and deletes the files of a commit-log directory. Small records are
 * published in one pattern: write a temporary file, sync it, rename it to its final name, sync the
 * directory. A reset is driven by such a marker: publish_reset_intent puts it in place, and
 * complete_reset then deletes the old files, creates an empty active log and removes the marker
 * last. As long as the marker stands, an interrupted reset can be run again from the start;
 * discard_reset_intent drops one that was not yet published.
 */
#include "storage/log_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "storage/log_format.h"

namespace qdb {

namespace {

Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

}  // namespace

Result<std::unique_ptr<File>> open_for_rewrite(FileSystem& fs, const std::string& path) {
  auto created = fs.open(path, OpenMode::CreateExclusive, kLogFileMode);
  if (created) return created;
  // Only "already exists" leads on to emptying the file; other errors go back to the caller.
  if (!is_os_error(created.error(), EEXIST)) return created;
  auto file = QDB_TRY(fs.open(path, OpenMode::Write));
  QDB_TRY(file->truncate(0));
  return file;
}

Result<std::unique_ptr<File>> create_segment_file(FileSystem& fs, const std::string& path, std::uint64_t segment_id) {
  auto file = QDB_TRY(fs.open(path, OpenMode::CreateExclusive, kLogFileMode));
  QDB_TRY(file->write_at(0, encode_segment_header(kNewSegmentVersion, segment_id)));
  // Syncs the file but not the directory entry; complete_reset syncs the directory itself after
  // calling this.
  QDB_TRY(file->sync());
  return file;
}

Result<std::unique_ptr<File>> rewrite_segment_file(FileSystem& fs, const std::string& path, std::uint64_t segment_id) {
  auto file = QDB_TRY(fs.open(path, OpenMode::Write));
  // Emptied first, so no old frame survives behind the new header.
  QDB_TRY(file->truncate(0));
  QDB_TRY(file->write_at(0, encode_segment_header(kNewSegmentVersion, segment_id)));
  QDB_TRY(file->sync());
  return file;
}

Result<std::vector<std::uint64_t>> list_sealed_segments(FileSystem& fs, const std::string& dir) {
  std::vector<std::uint64_t> ids;
  for (const std::string& name : QDB_TRY(fs.list(dir))) {
    auto id = parse_sealed_segment_name(name);
    // Other names are passed over, but an entry named like a sealed segment has to be a regular
    // file.
    if (!id) continue;
    const std::string path = path_join(dir, name);
    if (QDB_TRY(fs.entry_kind(path)) != EntryKind::Regular) {
      return fail(fmt::format("commit-log segment path is not a file: {}", path));
    }
    ids.push_back(*id);
  }
  // Callers depend on ascending order: check_sealed_ids compares by position, and compact_one
  // takes the last id as the newest.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<> check_sealed_ids(const std::vector<std::uint64_t>& ids, std::uint64_t floor) {
  // Ids must run from the floor without gaps or duplicates: with floor 5, the ids 5, 6, 7 pass,
  // while 5, 7 fail at the second place, where 6 is expected. An empty list passes.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    std::uint64_t expected;
    // An expected id past 2^64 - 1 cannot be matched by any id.
    if (__builtin_add_overflow(floor, k, &expected) || ids[k] != expected) {
      return fail(fmt::format("sealed commit-log segment sequence has id {}, expected {}", ids[k], floor + k));
    }
  }
  return {};
}

Result<std::optional<std::uint64_t>> read_durable_end(FileSystem& fs, const std::string& dir) {
  // A temporary file found here comes from a write that never reached its rename, so it does not
  // count. The directory is synced only if there was one to remove.
  if (QDB_TRY(remove_if_present(fs, path_join(dir, kEndTempName)))) QDB_TRY(fs.sync_dir(dir));
  const std::string path = path_join(dir, kEndName);
  switch (QDB_TRY(fs.entry_kind(path))) {
    // No record is an empty optional, which a caller can tell from a recorded LSN of 0.
    case EntryKind::Missing: return std::optional<std::uint64_t>{};
    case EntryKind::Regular: break;
    default: return fail(fmt::format("commit-log end record is not a regular file: {}", path));
  }
  auto opened = fs.open(path, OpenMode::Read);
  if (!opened && is_os_error(opened.error(), ENOENT)) {
    // Listed, then not found: gone meanwhile, or a fault that passes.
    QDB_TRY(confirm_missing(fs, path));
    return std::optional<std::uint64_t>{};
  }
  auto file = QDB_TRY(std::move(opened));
  // One byte more than a record tells a longer file.
  std::array<std::uint8_t, kEndFileSize + 1> bytes{};
  const std::size_t got = QDB_TRY(file->read_at(0, bytes));
  // Only the bytes actually read are passed on, so the parser sees a short or overlong file by its
  // size.
  return std::optional<std::uint64_t>{QDB_TRY(parse_durable_end(std::span(bytes.data(), got), path))};
}

Result<> write_durable_end(FileSystem& fs, const std::string& dir, std::uint64_t lsn) {
  const std::string tmp = path_join(dir, kEndTempName);
  {
    // An interrupted earlier write may have left the temporary file, so it is reused instead of
    // being refused.
    auto file = QDB_TRY(open_for_rewrite(fs, tmp));
    QDB_TRY(file->write_at(0, encode_durable_end(lsn)));
    QDB_TRY(file->sync());
  }
  // The contents are synced before the rename, so the final name does not come to stand for
  // unwritten bytes. The directory sync then makes the rename itself last.
  QDB_TRY(fs.rename(tmp, path_join(dir, kEndName)));
  return fs.sync_dir(dir);
}

Result<bool> remove_if_present(FileSystem& fs, const std::string& path) {
  auto removed = fs.remove(path);
  if (removed) return true;
  // A file already gone is an answer, not an error, which lets a deletion be repeated after an
  // interruption.
  if (is_os_error(removed.error(), ENOENT)) return false;
  return Unexpected(std::move(removed.error()));
}

Result<bool> path_exists(FileSystem& fs, const std::string& path) {
  auto size = fs.file_size(path);
  if (size) return true;
  // Other errors are passed on, so a failed look is not mistaken for absence.
  if (is_os_error(size.error(), ENOENT)) return false;
  return Unexpected(std::move(size.error()));
}

namespace {

// Whether a marker is there: a regular file counts, nothing does not, and
// anything else (a link is not followed) is refused.
Result<bool> marker_exists(FileSystem& fs, const std::string& path) {
  switch (QDB_TRY(fs.entry_kind(path))) {
    case EntryKind::Missing: return false;
    case EntryKind::Regular: return true;
    default: return fail(fmt::format("commit-log reset marker is not a regular file: {}", path));
  }
}

}  // namespace

Result<ResetMarkerState> reset_marker_state(FileSystem& fs, const std::string& dir) {
  const std::string tmp = path_join(dir, kResetTempName);
  const std::string marker = path_join(dir, kResetName);
  const bool has_tmp = QDB_TRY(marker_exists(fs, tmp));
  const bool has_marker = QDB_TRY(marker_exists(fs, marker));
  if (has_tmp && has_marker) {
    return fail(fmt::format("ambiguous commit-log reset markers: both {} and {} exist", kResetTempName, kResetName));
  }
  // The temporary marker's contents are not read, since a crash may have cut its writing short;
  // its presence alone means Intent.
  if (has_tmp) return ResetMarkerState::Intent;
  if (!has_marker) return ResetMarkerState::None;
  auto file = QDB_TRY(fs.open(marker, OpenMode::Read));
  // One byte more than a marker is enough to tell a longer file.
  std::array<std::uint8_t, kResetMarkerSize + 1> bytes{};
  const std::size_t got = QDB_TRY(file->read_at(0, bytes));
  if (got != kResetMarkerSize || std::memcmp(bytes.data(), kResetMarker.data(), kResetMarkerSize) != 0) {
    return fail(fmt::format("invalid commit-log reset marker: {}", marker));
  }
  return ResetMarkerState::Published;
}

Result<> publish_reset_intent(FileSystem& fs, const std::string& dir) {
  // A leftover intent is refused as well, and has to be discarded before a new one can be
  // published.
  if (QDB_TRY(reset_marker_state(fs, dir)) != ResetMarkerState::None) {
    return fail("refusing to publish reset intent over a reserved marker");
  }
  const std::string tmp = path_join(dir, kResetTempName);
  {
    auto file = QDB_TRY(fs.open(tmp, OpenMode::CreateExclusive, kLogFileMode));
    QDB_TRY(file->write_at(0, kResetMarker));
    QDB_TRY(file->sync());
  }
  // The turning point: before this rename reset_marker_state reports Intent and the reset can be
  // dropped, after it Published, and the reset is to be completed.
  QDB_TRY(fs.rename(tmp, path_join(dir, kResetName)));
  return fs.sync_dir(dir);
}

Result<> discard_reset_intent(FileSystem& fs, const std::string& dir) {
  // Expects an intent to be there; unlike remove_if_present, this passes on the error for a
  // missing file.
  QDB_TRY(fs.remove(path_join(dir, kResetTempName)));
  return fs.sync_dir(dir);
}

Result<std::unique_ptr<File>> complete_reset(FileSystem& fs, const std::string& dir) {
  if (QDB_TRY(reset_marker_state(fs, dir)) != ResetMarkerState::Published) {
    return fail("commit-log reset completion requires a published intent");
  }
  // Paths are gathered and checked before the first deletion, so a refusal on the way leaves the
  // directory as it was.
  std::vector<std::string> doomed;
  const std::string active = path_join(dir, kActiveLogName);
  switch (QDB_TRY(fs.entry_kind(active))) {
    case EntryKind::Missing: break;
    case EntryKind::Regular: doomed.push_back(active); break;
    default: return fail(fmt::format("active commit-log path is not a regular file: {}", active));
  }
  for (std::uint64_t id : QDB_TRY(list_sealed_segments(fs, dir))) doomed.push_back(path_join(dir, sealed_segment_name(id)));
  // wal.end stays: it counts LSNs, which go on across the reset, and it
  // records the base the emptied log continues (CommitLog::reset).
  for (std::string_view name : {kFloorName, kFloorTempName, kEndTempName}) {
    // A floor that stayed would outlive the segments it counts from: a
    // failed look is an error (the published marker retries the reset at
    // the next open), never a reason to leave it.
    const std::string path = path_join(dir, name);
    if (QDB_TRY(fs.entry_kind(path)) == EntryKind::Regular) doomed.push_back(path);
  }
  for (const std::string& name : QDB_TRY(fs.list(dir))) {
    if (!parse_compaction_artifact(name)) continue;
    const std::string path = path_join(dir, name);
    if (QDB_TRY(fs.entry_kind(path)) != EntryKind::Regular) {
      return fail(fmt::format("commit-log compaction artifact is not a regular file: {}", path));
    }
    doomed.push_back(path);
  }
  // Tolerates files that are already gone.
  for (const std::string& path : doomed) QDB_TRY(remove_if_present(fs, path));
  // The deletions are made durable before the new log appears, and the new log before the marker
  // goes. A crash in between leaves the marker, and the next run deletes even the fresh active
  // file and creates it again.
  QDB_TRY(fs.sync_dir(dir));
  auto file = QDB_TRY(create_segment_file(fs, active, 0));
  QDB_TRY(fs.sync_dir(dir));
  QDB_TRY(fs.remove(path_join(dir, kResetName)));
  QDB_TRY(fs.sync_dir(dir));
  return file;
}

}  // namespace qdb
