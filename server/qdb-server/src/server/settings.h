// settings.h: ServerSettings, everything one Bolt server instance starts with,
// and the reading of each setting from the text of its QDB_* key.
//
// The server reads none of these keys from the environment: the embedding
// application fills the record (fields directly, or apply() by key). A
// refused text is reported by the setting's label and what was expected,
// never by the text itself, which may be a secret.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/settings.h"

namespace qdb::server {

enum class Durability : std::uint8_t { Sync, Group, Buffered };
// "sync", "group", "buffered".
const char* durability_name(Durability d);

struct BoltVersion {
  std::uint8_t major = 5;
  std::uint8_t minor = 4;
  bool operator==(const BoltVersion&) const = default;
};

// Engine release that the agent texts and the metrics report.
inline constexpr std::string_view kEngineVersion = "2.1.5";
inline constexpr std::string_view kDefaultInitialUser = "neo4j";
inline constexpr std::string_view kDefaultInitialPassword = "password";

struct ServerSettings {
  std::string bind = "127.0.0.1:7687";
  std::vector<std::string> extra_binds;
  std::optional<std::string> data_dir;
  // Where dumps and restores may name files (none: QDB_DUMP_ROOT, else only
  // each database's own backup folder); no environment key: the application
  // sets it for a local instance so its server stays inside the instance's
  // folder.
  std::optional<std::string> dump_root;
  // QDB_IMPORT_ROOT: where LOAD CSV and script import may read files; none:
  // file sources are refused. QDB_LOAD_ALLOWED_HOSTS: the hosts http://
  // sources may reach, comma-separated host names, addresses or CIDR ranges
  // (empty: any host at a public address; loopback, private and link-local
  // ones are refused). QDB_LOAD_MAX_BYTES and QDB_LOAD_TIMEOUT_MS bound one
  // source.
  std::optional<std::string> import_root;
  std::vector<std::string> load_allowed_hosts;
  std::uint64_t load_max_bytes = 4ull << 30;
  DurationSetting load_timeout{3600, 0};
  std::string initial_user{kDefaultInitialUser};
  std::string initial_password{kDefaultInitialPassword};
  bool require_password = false;
  std::optional<std::string> initial_database;
  Durability durability = Durability::Buffered;
  std::uint64_t sync_interval_ms = 50;
  bool read_after_durable = true;
  std::optional<std::uint64_t> checkpoint_threshold = 64ull << 20;
  std::uint64_t property_cache_bytes = 16ull << 20;
  bool intern_values = true;
  std::optional<std::uint64_t> query_threads;  // none = auto
  std::uint64_t max_input_bytes = 64ull << 20;
  std::uint64_t max_connections = 1024;
  // Connection slots and sign-in. QDB_MAX_CONNECTIONS_PER_USER: signed-in
  // connections one user may hold (none: a quarter of max_connections, at
  // least 1; 0: no cap). QDB_ADMIN_RESERVED_CONNECTIONS: the last slots,
  // which only an administrator's sign-in takes (held to at most half of
  // max_connections). QDB_GREETING_TIMEOUT_MS: from accept to sign-in.
  // QDB_IDLE_TIMEOUT_MS: how long a signed-in connection outside a
  // transaction may stay silent (none: no limit).
  // QDB_WRITE_TX_IDLE_TIMEOUT_MS: how long a write transaction that holds
  // its database's writers off may wait for its client's next message
  // before it is rolled back.
  std::optional<std::uint64_t> max_connections_per_user;
  std::uint64_t admin_reserved_connections = 4;
  DurationSetting greeting_timeout{10, 0};
  std::optional<DurationSetting> idle_timeout;
  DurationSetting write_tx_idle_timeout{30, 0};
  std::optional<DurationSetting> query_timeout;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  bool tls_required = true;
  std::optional<std::string> metrics_bind;
  BoltVersion bolt_max_version{5, 4};
  bool neo4j_agent = false;
  std::uint64_t stream_min_rows = 4096;
  bool snapshot_reads = true;
  std::optional<std::uint64_t> snapshot_max_bytes = 64ull << 20;
  bool change_streams = false;
  std::optional<DurationSetting> stream_retention;
  std::optional<std::uint64_t> stream_max_bytes;
  std::uint64_t stream_segment_bytes = 64ull << 20;
  std::uint64_t stream_max_lag_bytes = 64ull << 20;
  DurationSetting stream_sync{1, 0};
  bool replication = false;
  DurationSetting replication_hold{24 * 3600, 0};
  // Replicas may follow a source on another machine over plain bolt://,
  // which sends the replication password and every frame in the clear.
  bool replica_source_allow_plaintext = false;
  // QDB_WEBSOCKET_ALLOWED_ORIGINS: the browser origins ("https://app.example",
  // compared byte for byte with the Origin header; "*" for any) whose pages
  // may open a WebSocket. Empty: an upgrade carrying an Origin is refused
  // with 403; one without (a native client) is not affected.
  std::vector<std::string> websocket_allowed_origins;
  // QDB_FORWARDED_SIGN_IN_KEY: a secret the server shares with a front that
  // signs its own callers in (the desktop application's MCP endpoint). A
  // sign-in that presents it may name its caller's address, and the sign-in
  // back-off counts that caller there rather than at the front's address.
  // None: such names are ignored.
  std::optional<std::string> forwarded_sign_in_key;
  bool auto_upgrade = false;
  bool auto_upgrade_backup = true;
  bool property_shapes = true;
  bool manager_flag = true;
  // QDB_MESSAGES_MAX_MEMORY: what the Bolt messages being read and handled
  // may hold together (input buffers, decoded values, converted parameters);
  // QDB_RESULTS_MAX_MEMORY: what the results sessions hold open may hold
  // together; QDB_QUERY_MAX_MEMORY: what one statement's values, states and
  // rows may hold; QDB_QUERIES_MAX_MEMORY: what every running statement's
  // may hold together. None: a share of the detected memory limit
  // (memory_budgets).
  std::optional<std::uint64_t> messages_max_memory;
  std::optional<std::uint64_t> results_max_memory;
  std::optional<std::uint64_t> query_max_memory;
  std::optional<std::uint64_t> queries_max_memory;

  // The desktop defaults.
  static ServerSettings defaults() { return {}; }
  bool operator==(const ServerSettings&) const = default;

  // Sets the setting of `key` (one of the QDB_* keys, case-sensitive) from
  // text. Failure: "{label}: unrecognized setting" or "{label}: expected
  // {what}"; the record is then unchanged.
  std::expected<void, std::string> apply(std::string_view key, std::string_view label, std::string_view text);
};

// The memory budgets in bytes: the settings, or else shares of the memory
// limit the engine detects for its page cache (half the machine's or the
// cgroup's memory): a quarter of it for messages, half of it (a quarter of
// the machine) for held results and as much for each statement, and all of
// it for the running statements together; 1 GiB, 4 GiB, 4 GiB and 8 GiB
// when no limit is known.
struct MemoryBudgets {
  std::uint64_t messages = 0;
  std::uint64_t results = 0;
  std::uint64_t query = 0;
  std::uint64_t queries = 0;
};
MemoryBudgets memory_budgets(const ServerSettings& s, std::optional<std::uint64_t> memory_limit);
// The engine's memory limit, lowered to half the process's address-space
// limit when one is set (ulimit -v, prlimit --as): past it every allocation
// fails, whatever the machine has.
std::optional<std::uint64_t> process_memory_limit(std::optional<std::uint64_t> engine_limit);

// The agent text of HELLO answers and of the start log.
std::string agent_text(bool neo4j_agent);

}  // namespace qdb::server
