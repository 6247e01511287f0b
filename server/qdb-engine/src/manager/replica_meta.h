// replica_meta.h: the settings of one read replica (ReplicaMeta) and their
// file `replica.meta` in the replica's database directory, the mode words,
// the options CREATE DATABASE ... AS REPLICA OF passes in, and the follower
// ids a replica presents to a source on another instance.
//
// The file is UTF-8 text, one "key=value" line each, in a fixed order;
// readers accept any order, extra keys and carriage returns, the first of
// repeated keys winning. It is replaced whole (temporary file, sync,
// rename, directory sync) and readable by its owner only.
//
// Plain values and pure functions, except fresh_random_id (thread-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/fs.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::string_view kReplicaMetaFile = "replica.meta";

enum class ReplicaMode : std::uint8_t { ReadOnly, Backup };

// "readonly" or "backup".
std::string_view replica_mode_word(ReplicaMode mode);
// Trims white space and folds ASCII case; none for any other word.
std::optional<ReplicaMode> parse_replica_mode(std::string_view word);

// A source on another instance is a URL; a plain name is a database of this one.
inline bool is_remote_source(std::string_view source) { return source.find("://") != std::string_view::npos; }

struct ReplicaOptions {
  std::chrono::nanoseconds apply_delay{0};
  ReplicaMode mode = ReplicaMode::ReadOnly;
};

struct ReplicaMeta {
  std::string source;
  std::string follower;  // empty for a local source
  std::chrono::nanoseconds apply_delay{0};
  ReplicaMode mode = ReplicaMode::ReadOnly;
  std::uint64_t epoch = 0;          // the source stream's epoch at bootstrap
  std::uint64_t bootstrap_lsn = 0;  // the source position the bootstrap holds
  bool paused = false;
  bool diverged = false;
  bool operator==(const ReplicaMeta&) const = default;

  // None when the directory has no replica.meta; Corrupt "replica.meta is
  // invalid" without a source, a hexadecimal epoch or a mode; Io otherwise.
  static Result<std::optional<ReplicaMeta>> read(FileSystem& fs, const std::string& dir);
  // Replaces replica.meta; a failure leaves the previous file in place.
  Result<> write(FileSystem& fs, const std::string& dir) const;
  // The eight lines of the file.
  std::string render() const;
};

// The value of the key's first line, "" when there is none.
std::string_view replica_meta_value(std::string_view text, std::string_view key);

// The apply delay in whole milliseconds, saturating.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// 16 lower-case hexadecimal digits: a keyed hash of the wall clock whose
// per-thread random key moves on after every draw, so two ids drawn in the
// same nanosecond differ.
std::string fresh_random_id();

// Writes the text as the file `name` of the directory, durably: a temporary
// beside it, synced, renamed over the old file, the directory synced. The
// file is readable by its owner only.
Result<> replace_small_file(FileSystem& fs, const std::string& dir, std::string_view name, std::string_view text);

}  // namespace qdb
