// manager_settings.h: ManagerSettings, what the server hands the database
// manager at start (read-only afterwards), and ManagerServices, the log,
// clock, environment and file layer it works through. Plain values.
//
// The manager reads no environment of its own beyond QDB_STORAGE_ENGINE
// (through the Env of the services), which decides the engine of new user
// databases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "storage/durability.h"
#include "storage/fs.h"
#include "util/clock.h"
#include "util/env.h"

namespace qdb {

// The initial administrator's password when none is configured. A bootstrap
// user given it must change it before anything else is allowed.
inline constexpr std::string_view kDefaultInitialPassword = "password";

struct ManagerSettings {
  // None: an in-memory instance whose databases vanish with the process.
  std::optional<std::string> data_root;
  // The dump root of every database; none: each takes QDB_DUMP_ROOT.
  std::optional<std::string> dump_root;
  // Opened first; the home database of users without one; never dropped.
  std::string default_db = "neo4j";
  std::string initial_user = "neo4j";
  std::string initial_password{kDefaultInitialPassword};
  std::optional<std::uint64_t> checkpoint_threshold = std::uint64_t{64} << 20;
  // Defaults of SET CHANGE STREAM ON, merged in by the session layer.
  std::optional<std::uint64_t> stream_max_bytes;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> stream_retention;  // seconds, nanoseconds
  bool stream_before_values = false;
  std::optional<std::uint64_t> snapshot_max_bytes = std::uint64_t{64} << 20;
  std::chrono::milliseconds replication_hold{86400000};
  std::uint64_t stream_segment_bytes = std::uint64_t{64} << 20;
  std::uint64_t stream_max_lag_bytes = std::uint64_t{64} << 20;
  std::chrono::milliseconds stream_sync_interval{1000};
  std::uint64_t property_cache_bytes = std::uint64_t{16} << 20;
  bool intern_values = true;
  bool property_shapes = true;
  bool read_after_durable = true;
  bool change_streams_enabled = false;
  bool replication_enabled = false;
  bool snapshot_reads = true;
  bool auto_upgrade = false;
  bool auto_upgrade_backup = true;
  // Of every durable database but `system`, which always syncs.
  Durability durability = Durability::Buffered;
};

// One JSON log line of the server, as the manager reports its background
// failures (the server installs the sink).
struct ManagerLog {
  enum class Level : std::uint8_t { Debug, Info, Warn, Error, Critical };
  struct Field {
    std::string key;
    std::string value;
  };
  using Sink = std::function<void(Level, std::string_view message, std::span<const Field> fields)>;

  Sink sink;
  void operator()(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    if (sink) sink(level, message, std::span<const Field>(fields.begin(), fields.size()));
  }
};

struct ManagerServices {
  ManagerLog log;
  // Where the auto-upgrade lines go; standard error unless a test catches them.
  std::function<void(std::string_view line)> console;
  const Clock* clock = &Clock::system();
  const Env* env = &Env::process();
  std::shared_ptr<FileSystem> fs = posix_file_system();
};

}  // namespace qdb
