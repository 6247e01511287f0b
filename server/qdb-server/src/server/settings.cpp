/*
 * Turns setting texts into fields of a ServerSettings record and derives the memory budgets from
 * the finished record. apply() looks its key up in one static table, whose entries pair a
 * description of the accepted text with a store function; the store parses the text with the small
 * helpers of the unnamed namespace and writes its field only once the text is accepted. A refusal
 * is built from the caller's label and that description, so the text itself never enters the
 * message. memory_budgets() comes after the settings are applied, with the limit that
 * process_memory_limit() gives, and fills in whatever budget was left unset.
 */
#include "server/settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "query/exec/import_settings.h"

namespace qdb::server {

// Gives the main spelling of each mode, which QDB_DURABILITY accepts back; a mode set through a
// synonym such as "fsync" is named "sync".
const char* durability_name(Durability d) {
  switch (d) {
    case Durability::Sync:
      return "sync";
    case Durability::Group:
      return "group";
    case Durability::Buffered:
      return "buffered";
  }
  // Reached only by a value outside the three enumerators; the switch has no default label, so a
  // compiler can warn when a new mode is left out.
  return "buffered";
}

// With engine version 2.1.5 the result is "Neo4j/4.4.0-QDB-2.1.5" when the flag is set and
// "QDB/2.1.5" otherwise. The 4.4.0 is fixed text and does not follow bolt_max_version.
std::string agent_text(bool neo4j_agent) {
  return neo4j_agent ? fmt::format("Neo4j/4.4.0-QDB-{}", kEngineVersion) : fmt::format("QDB/{}", kEngineVersion);
}

namespace {

// A fixed ASCII set rather than isspace(), whose answer depends on the locale and which is
// undefined for negative char values.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, not a copy, so it must not outlive that text. A text of
// blanks alone becomes empty, which several stores use to detect a missing value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, whatever the locale; other bytes, including those of UTF-8 letters, pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An optional single "+", then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  // Only one sign is removed: "+5" gives 5, while "++5" fails at the second sign and a lone "+"
  // fails the empty check below. Blanks are not skipped, so callers that allow them must trim
  // first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked because either can overflow: 18446744073709551616 survives the
    // multiplication as 18446744073709551610 and fails only when its last digit, 6, is added.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Three outcomes: true, false, or none for anything else, the empty text included. Case and
// surrounding blanks do not matter, so " Yes " is true.
std::optional<bool> boolean(std::string_view text) {
  const auto t = lower(trim(text));
  if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  return std::nullopt;
}

bool listen_address(std::string_view text) {
  // The last colon separates the port, so the colons of a bracketed IPv6 host stay with the host:
  // "[::1]:7687" splits into "[::1]" and "7687". The host is checked only for not being blank; it
  // is not resolved here.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (trim(text.substr(0, colon)).empty()) return false;
  const auto port = unsigned_number(text.substr(colon + 1));
  // Tests that a number was read before comparing it. Port 0 passes, and 65536 is refused.
  return port && *port <= 65535;
}

// Compares exactly, so the caller must pass text already trimmed and lowercased.
bool is_off_word(const std::string& t) { return t == "0" || t == "off" || t == "none" || t == "disabled"; }

// Splits into whole seconds and a nanosecond rest: 1500 gives 1 s and 500,000,000 ns. The rest is
// at most 999,000,000, so it fits the 32-bit field.
DurationSetting millis(std::uint64_t n) {
  return {n / 1000, static_cast<std::uint32_t>((n % 1000) * 1'000'000)};
}

// "https://a.example, http://localhost:3000" gives both, blanks around
// entries removed, empty entries dropped; none when an entry holds a blank,
// a control character or a byte outside ASCII, which no Origin carries.
std::optional<std::vector<std::string>> origin_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last comma is visited too, even when it is
  // empty. With no comma left, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    for (const char c : entry) {
      // char may be signed; without the cast, bytes from 0x80 up could compare as negative and be
      // refused by the wrong half of the test.
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F) return std::nullopt;
    }
    out.emplace_back(entry);
  }
  return out;
}

constexpr const char* kBoolean = "a boolean (true/false, yes/no, on/off, 1/0)";

// One key: what it expects and how it stores an accepted text. A store
// returns false to refuse the text; it changes the record only on success.
struct Key {
  std::string_view key;
  const char* expected;
  std::function<bool(ServerSettings&, std::string_view)> store;
};

// Field is a pointer to a member of ServerSettings. The lambda captures that pointer and no
// record, so one table entry serves every ServerSettings instance.
template <class Field>
Key boolean_key(std::string_view key, Field field) {
  return {key, kBoolean, [field](ServerSettings& s, std::string_view t) {
            const auto b = boolean(t);
            if (!b) return false;
            s.*field = *b;
            return true;
          }};
}

// Refuses a text of blanks alone but stores an accepted one exactly as given, outer blanks
// included, which matters for a password. The field's type is a template parameter because both
// plain and optional strings are stored through it.
template <class Field>
Key text_key(std::string_view key, Field field) {
  return {key, "a non-empty value", [field](ServerSettings& s, std::string_view t) {
            if (trim(t).empty()) return false;
            s.*field = std::string(t);
            return true;
          }};
}

// Serves plain and optional byte counts alike. Setting an optional budget gives it a value, which
// makes memory_budgets() use that value instead of a share of the memory limit.
template <class Field>
Key size_key(std::string_view key, const char* expected, Field field) {
  return {key, expected, [field](ServerSettings& s, std::string_view t) {
            const auto n = parse_byte_size(t);
            if (!n) return false;
            s.*field = *n;
            return true;
          }};
}

// For limits that cannot be switched off: zero and words such as "off" are refused. Settings that
// may be unlimited have their own stores below, which clear an optional field.
template <class Field>
Key positive_ms_duration_key(std::string_view key, Field field) {
  return {key, "a positive integer of milliseconds", [field](ServerSettings& s, std::string_view t) {
            const auto n = unsigned_number(t);
            if (!n || *n == 0) return false;
            s.*field = millis(*n);
            return true;
          }};
}

const std::vector<Key>& keys() {
  // Built once, on the first call, and constant afterwards; initialization of a local static is
  // thread-safe. An entry whose expected text is empty has a store that never refuses, so that
  // text never reaches a message. A new setting needs an entry here to be reachable through
  // apply().
  static const std::vector<Key> table = {
      {"QDB_BIND", "host:port with a port from 0 to 65535",
       [](ServerSettings& s, std::string_view t) {
         if (!listen_address(t)) return false;
         s.bind = std::string(t);
         return true;
       }},
      {"QDB_DATA", "",
       [](ServerSettings& s, std::string_view t) {
         // The empty text clears the field, so applying it takes back a directory set earlier.
         s.data_dir = t.empty() ? std::nullopt : std::optional<std::string>(t);
         return true;
       }},
      {"QDB_IMPORT_ROOT", "",
       [](ServerSettings& s, std::string_view t) {
         s.import_root = t.empty() ? std::nullopt : std::optional<std::string>(t);
         return true;
       }},
      {"QDB_LOAD_ALLOWED_HOSTS", "host names, addresses or CIDR ranges separated by commas",
       [](ServerSettings& s, std::string_view t) {
         auto hosts = exec::parse_host_list(t);
         if (!hosts) return false;
         // Replaces the whole list instead of adding to it, so the last accepted text wins.
         s.load_allowed_hosts = std::move(*hosts);
         return true;
       }},
      {"QDB_LOAD_MAX_BYTES", "a positive size such as 4GiB",
       [](ServerSettings& s, std::string_view t) {
         const auto n = parse_byte_size(t);
         if (!n || *n == 0) return false;
         s.load_max_bytes = *n;
         return true;
       }},
      positive_ms_duration_key("QDB_LOAD_TIMEOUT_MS", &ServerSettings::load_timeout),
      text_key("QDB_INITIAL_USER", &ServerSettings::initial_user),
      text_key("QDB_INITIAL_PASSWORD", &ServerSettings::initial_password),
      boolean_key("QDB_REQUIRE_PASSWORD", &ServerSettings::require_password),
      text_key("QDB_INITIAL_DATABASE", &ServerSettings::initial_database),
      {"QDB_DURABILITY", "group, sync, or buffered",
       [](ServerSettings& s, std::string_view t) {
         const auto w = lower(trim(t));
         // The synonyms collapse into three modes here; nothing later can tell which word was
         // used.
         if (w == "sync" || w == "full" || w == "fsync") {
           s.durability = Durability::Sync;
         } else if (w == "group" || w == "batch" || w == "grouped") {
           s.durability = Durability::Group;
         } else if (w == "buffered" || w == "periodic" || w == "relaxed") {
           s.durability = Durability::Buffered;
         } else {
           return false;
         }
         return true;
       }},
      {"QDB_SYNC_INTERVAL_MS", "a positive integer of milliseconds",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n || *n == 0) return false;
         s.sync_interval_ms = *n;
         return true;
       }},
      boolean_key("QDB_READ_AFTER_DURABLE", &ServerSettings::read_after_durable),
      {"QDB_CHECKPOINT_THRESHOLD", "a byte count, or 0/off/none/disabled",
       [](ServerSettings& s, std::string_view t) {
         const auto w = lower(trim(t));
         // "Off" is kept as no value rather than as zero. It must be recognised before the number
         // is parsed, since unsigned_number() knows no words.
         if (is_off_word(w)) {
           s.checkpoint_threshold.reset();
           return true;
         }
         const auto n = unsigned_number(t);
         if (!n) return false;
         s.checkpoint_threshold = *n;
         return true;
       }},
      {"QDB_PROPERTY_CACHE_BYTES", "a non-negative byte count",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n) return false;
         s.property_cache_bytes = *n;
         return true;
       }},
      boolean_key("QDB_INTERN_VALUES", &ServerSettings::intern_values),
      {"QDB_QUERY_THREADS", "auto, 0, or a positive thread count",
       [](ServerSettings& s, std::string_view t) {
         const auto w = lower(trim(t));
         // Both spellings clear the field, and an empty query_threads means the automatic choice.
         if (w == "auto" || w == "0") {
           s.query_threads.reset();
           return true;
         }
         const auto n = unsigned_number(t);
         if (!n) return false;
         s.query_threads = *n;
         return true;
       }},
      {"QDB_MAX_INPUT_BYTES", "a positive byte count",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n || *n == 0) return false;
         s.max_input_bytes = *n;
         return true;
       }},
      {"QDB_MAX_CONNECTIONS", "a connection count, or 0 for unlimited",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n) return false;
         s.max_connections = *n;
         return true;
       }},
      {"QDB_MAX_CONNECTIONS_PER_USER", "a connection count, or 0 for unlimited",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n) return false;
         // Zero is stored as a value here, not as none: 0 means no cap, while none means the
         // default of a quarter of max_connections, 256 of 1024.
         s.max_connections_per_user = *n;
         return true;
       }},
      {"QDB_ADMIN_RESERVED_CONNECTIONS", "a connection count",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n) return false;
         // Stored as given. The bound of half of max_connections cannot be applied here, because
         // that setting may still change in a later apply() call.
         s.admin_reserved_connections = *n;
         return true;
       }},
      positive_ms_duration_key("QDB_GREETING_TIMEOUT_MS", &ServerSettings::greeting_timeout),
      {"QDB_IDLE_TIMEOUT_MS", "milliseconds, or 0/off/none/disabled",
       [](ServerSettings& s, std::string_view t) {
         if (is_off_word(lower(trim(t)))) {
           s.idle_timeout.reset();
           return true;
         }
         const auto n = unsigned_number(t);
         if (!n) return false;
         // A zero spelled "00" is not an off word but parses to 0, and it must also end up as no
         // limit. ServerState::from_settings later turns none into 0 nanoseconds, its own mark for
         // no limit.
         s.idle_timeout = *n == 0 ? std::nullopt : std::optional(millis(*n));
         return true;
       }},
      positive_ms_duration_key("QDB_WRITE_TX_IDLE_TIMEOUT_MS", &ServerSettings::write_tx_idle_timeout),
      {"QDB_QUERY_TIMEOUT_MS", "milliseconds, or 0/off/none/disabled",
       [](ServerSettings& s, std::string_view t) {
         const auto w = lower(trim(t));
         if (is_off_word(w)) {
           s.query_timeout.reset();
           return true;
         }
         const auto n = unsigned_number(t);
         if (!n) return false;
         // Other spellings of zero ("00") mean no limit as well: a zero
         // duration would time every statement out at once.
         s.query_timeout = *n == 0 ? std::nullopt : std::optional(millis(*n));
         return true;
       }},
      {"QDB_TLS_CERT", "",
       [](ServerSettings& s, std::string_view t) {
         // Blank text counts as unset here, so a variable left blank does not become a file name;
         // any other text is kept untrimmed.
         s.tls_cert = trim(t).empty() ? std::nullopt : std::optional<std::string>(t);
         return true;
       }},
      {"QDB_TLS_KEY", "",
       [](ServerSettings& s, std::string_view t) {
         s.tls_key = trim(t).empty() ? std::nullopt : std::optional<std::string>(t);
         return true;
       }},
      boolean_key("QDB_TLS_REQUIRED", &ServerSettings::tls_required),
      {"QDB_METRICS_BIND", "host:port, or off",
       [](ServerSettings& s, std::string_view t) {
         const auto trimmed = trim(t);
         const auto w = lower(trimmed);
         // The accepted words differ from is_off_word(): blank text also turns the endpoint off,
         // while "0" does not and is then refused as an address without a port.
         if (w.empty() || w == "off" || w == "none" || w == "disabled") {
           s.metrics_bind.reset();
           return true;
         }
         if (!listen_address(t)) return false;
         s.metrics_bind = std::string(trimmed);
         return true;
       }},
      {"QDB_BOLT_MAX_VERSION", "a Bolt version from 4.4 to 5.4, such as 4.4 or 5.4",
       [](ServerSettings& s, std::string_view t) {
         const auto v = trim(t);
         // Splits at the first dot, so "5.4.1" leaves "4.1" as the minor part, which is refused
         // because a dot is no digit. A text without a dot, such as "5", is refused too.
         const auto dot = v.find('.');
         if (dot == std::string_view::npos) return false;
         const auto major = unsigned_number(v.substr(0, dot));
         const auto minor = unsigned_number(v.substr(dot + 1));
         if (!major || !minor || *major > 255 || *minor > 255) return false;
         // Allows exactly 4.4 and 5.0 to 5.4; 4.3 and 5.5 are refused. These bounds also keep the
         // casts to 8 bits below from losing anything.
         if (!((*major == 4 && *minor == 4) || (*major == 5 && *minor <= 4))) return false;
         s.bolt_max_version = {static_cast<std::uint8_t>(*major), static_cast<std::uint8_t>(*minor)};
         return true;
       }},
      boolean_key("QDB_NEO4J_AGENT", &ServerSettings::neo4j_agent),
      {"QDB_STREAM_MIN_ROWS", "a row count, or 0 to hold every result whole",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n) return false;
         s.stream_min_rows = *n;
         return true;
       }},
      boolean_key("QDB_SNAPSHOT_READS", &ServerSettings::snapshot_reads),
      {"QDB_SNAPSHOT_MAX_BYTES", "a non-negative byte count (0 = no cap)",
       [](ServerSettings& s, std::string_view t) {
         const auto n = unsigned_number(t);
         if (!n) return false;
         // Zero must become none explicitly, since the field starts at 64 MiB and a stored 0 would
         // read as a cap of no bytes.
         s.snapshot_max_bytes = *n == 0 ? std::nullopt : std::optional(*n);
         return true;
       }},
      boolean_key("QDB_CHANGE_STREAMS", &ServerSettings::change_streams),
      {"QDB_STREAM_RETENTION", "a duration such as 24h or 7d",
       [](ServerSettings& s, std::string_view t) {
         const auto d = parse_duration_setting(t);
         if (!d) return false;
         s.stream_retention = *d;
         return true;
       }},
      size_key("QDB_STREAM_MAX_BYTES", "a size such as 10GiB", &ServerSettings::stream_max_bytes),
      size_key("QDB_STREAM_SEGMENT_BYTES", "a size such as 64MiB", &ServerSettings::stream_segment_bytes),
      size_key("QDB_STREAM_MAX_LAG_BYTES", "a size such as 64MiB", &ServerSettings::stream_max_lag_bytes),
      positive_ms_duration_key("QDB_STREAM_SYNC_MS", &ServerSettings::stream_sync),
      boolean_key("QDB_REPLICATION", &ServerSettings::replication),
      positive_ms_duration_key("QDB_REPLICATION_HOLD_MS", &ServerSettings::replication_hold),
      boolean_key("QDB_REPLICA_SOURCE_ALLOW_PLAINTEXT", &ServerSettings::replica_source_allow_plaintext),
      {"QDB_WEBSOCKET_ALLOWED_ORIGINS", "origins such as https://app.example separated by commas, or *",
       [](ServerSettings& s, std::string_view t) {
         auto origins = origin_list(t);
         if (!origins) return false;
         // The new list replaces the old one. Empty text, or commas alone, gives an empty list,
         // which refuses every WebSocket upgrade that carries an Origin.
         s.websocket_allowed_origins = std::move(*origins);
         return true;
       }},
      {"QDB_FORWARDED_SIGN_IN_KEY", "a secret of 16 to 256 characters, or off",
       [](ServerSettings& s, std::string_view t) {
         const auto trimmed = trim(t);
         // Switching off is tested before the length, because the off words are all shorter than
         // 16 and would otherwise be refused.
         if (trimmed.empty() || is_off_word(lower(trimmed))) {
           s.forwarded_sign_in_key.reset();
           return true;
         }
         // Counts bytes after trimming, so a character outside ASCII counts more than once in
         // UTF-8.
         if (trimmed.size() < 16 || trimmed.size() > 256) return false;
         s.forwarded_sign_in_key = std::string(trimmed);
         return true;
       }},
      {"QDB_AUTO_UPGRADE", "a boolean (true/false, yes/no, on/off, 1/0) or `paged`",
       [](ServerSettings& s, std::string_view t) {
         const auto w = lower(trim(t));
         // These words set the same flag as "true"; the record does not keep which one was given.
         if (w == "paged" || w == "nimbrel") {
           s.auto_upgrade = true;
           return true;
         }
         const auto b = boolean(t);
         if (!b) return false;
         s.auto_upgrade = *b;
         return true;
       }},
      boolean_key("QDB_AUTO_UPGRADE_BACKUP", &ServerSettings::auto_upgrade_backup),
      boolean_key("QDB_PROPERTY_SHAPES", &ServerSettings::property_shapes),
      size_key("QDB_MESSAGES_MAX_MEMORY", "a size such as 512MiB", &ServerSettings::messages_max_memory),
      size_key("QDB_RESULTS_MAX_MEMORY", "a size such as 4GiB", &ServerSettings::results_max_memory),
      size_key("QDB_QUERY_MAX_MEMORY", "a size such as 4GiB", &ServerSettings::query_max_memory),
      size_key("QDB_QUERIES_MAX_MEMORY", "a size such as 8GiB", &ServerSettings::queries_max_memory),
  };
  return table;
}

}  // namespace

// Each budget is settled on its own, and a set value wins over the share even when it exceeds the
// limit. With nothing set and a limit of 8 GiB, messages get 2 GiB, results 4 GiB, one statement 4
// GiB and all statements together 8 GiB.
MemoryBudgets memory_budgets(const ServerSettings& s, std::optional<std::uint64_t> memory_limit) {
  MemoryBudgets b;
  b.messages = s.messages_max_memory.value_or(memory_limit ? *memory_limit / 4 : 1ull << 30);
  b.results = s.results_max_memory.value_or(memory_limit ? *memory_limit / 2 : 4ull << 30);
  b.query = s.query_max_memory.value_or(memory_limit ? *memory_limit / 2 : 4ull << 30);
  b.queries = s.queries_max_memory.value_or(memory_limit ? *memory_limit : 8ull << 30);
  return b;
}

std::optional<std::uint64_t> process_memory_limit(std::optional<std::uint64_t> engine_limit) {
  rlimit as{};
  // A failed call is treated like an unlimited address space: the engine's limit is returned
  // unchanged, which may itself be none. The soft limit is read, since that is the one the kernel
  // enforces.
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return engine_limit;
  const std::uint64_t half = static_cast<std::uint64_t>(as.rlim_cur) / 2;
  // Takes the smaller of the two: an engine limit of 16 GiB under an address-space limit of 20 GiB
  // gives 10 GiB. Without an engine limit, the half stands alone.
  return engine_limit ? std::min(*engine_limit, half) : half;
}

std::expected<void, std::string> ServerSettings::apply(std::string_view key, std::string_view label,
                                                       std::string_view text) {
  // A linear search by exact, case-sensitive key. The label is used only in messages, so a caller
  // can name the setting as its user knows it.
  for (const auto& k : keys()) {
    if (k.key != key) continue;
    // Stores change one field only after the whole text was accepted.
    if (!k.store(*this, text)) return std::unexpected(fmt::format("{}: expected {}", label, k.expected));
    return {};
  }
  return std::unexpected(fmt::format("{}: unrecognized setting", label));
}

}  // namespace qdb::server
