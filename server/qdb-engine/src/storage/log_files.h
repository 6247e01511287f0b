// log_files.h: the file operations on a commit-log directory that the writer,
// recovery and compaction share: directory syncs, creating a segment file,
// listing sealed segments, and the reset marker's states.
//
// Every creation, rename or removal in the directory is followed by a
// directory sync before anything relies on it. Not thread-safe on one
// directory: the log's writer exclusion (or the opening thread) serialises
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/fs.h"
#include "util/error.h"

namespace qdb {

// Files of the log: 0600 like every data file of the engine.
inline constexpr std::uint32_t kLogFileMode = 0600;

enum class ResetMarkerState : std::uint8_t {
  None,       // no marker
  Intent,     // only "wal.reset.tmp": a reset that never happened
  Published,  // only "wal.reset": a reset that must be completed
};

// A new segment file with the given id: a version 3 header, synced. Only an
// exclusive create: an existing file is EEXIST, never emptied. The directory
// is not synced.
Result<std::unique_ptr<File>> create_segment_file(FileSystem& fs, const std::string& path, std::uint64_t segment_id);
// Empties an existing segment file and writes a fresh header, synced. Only
// for a file whose contents recovery proved worthless: shorter than a
// header, or a stale copy of a sealed segment.
Result<std::unique_ptr<File>> rewrite_segment_file(FileSystem& fs, const std::string& path, std::uint64_t segment_id);

// A temporary opened for writing from its start: created, or emptied when a
// failed earlier attempt left it. Never for a file that holds data.
Result<std::unique_ptr<File>> open_for_rewrite(FileSystem& fs, const std::string& path);

// The sealed segment ids of the directory, ascending. A sealed name that is
// not a regular file fails with "commit-log segment path is not a file: {}".
Result<std::vector<std::uint64_t>> list_sealed_segments(FileSystem& fs, const std::string& dir);
// The ids must run from the floor without a gap: "sealed commit-log segment
// sequence has id {}, expected {}".
Result<> check_sealed_ids(const std::vector<std::uint64_t>& ids, std::uint64_t floor);

Result<ResetMarkerState> reset_marker_state(FileSystem& fs, const std::string& dir);
// Writes "wal.reset" through "wal.reset.tmp"; only from state None.
Result<> publish_reset_intent(FileSystem& fs, const std::string& dir);
// Removes "wal.reset.tmp".
Result<> discard_reset_intent(FileSystem& fs, const std::string& dir);
// Removes every log file but wal.end, creates wal.log with segment id 0,
// removes the published marker; gives the new wal.log. Requires state
// Published.
Result<std::unique_ptr<File>> complete_reset(FileSystem& fs, const std::string& dir);

// The LSN recorded in "wal.end", none without one; a temporary is discarded.
Result<std::optional<std::uint64_t>> read_durable_end(FileSystem& fs, const std::string& dir);
// Records through "wal.end.tmp" that the log is durable through `lsn`.
Result<> write_durable_end(FileSystem& fs, const std::string& dir, std::uint64_t lsn);

// Removes a file, a missing one being no error; true when it was there.
Result<bool> remove_if_present(FileSystem& fs, const std::string& path);
// Whether something is at the path, following links (stat).
Result<bool> path_exists(FileSystem& fs, const std::string& path);

}  // namespace qdb
