/*
 * Drives ServerSettings::apply with key and text pairs and compares either the field it wrote or
 * the exact message it returned. The large table holds one input per row, and its loop starts each
 * row from fresh defaults, so rows do not depend on their order. A second group of checks derives
 * memory budgets from a limit and from explicit settings, where the applied values build up on a
 * single object. The last group fixes the default values and the texts that durability and the
 * agent name are shown as.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using Check = std::function<bool(const ServerSettings&)>;

// One input to apply() and what must come of it. The views point at string literals, which live
// for the whole program, so the table owns no text.
struct Case {
  std::string_view key;
  std::string_view text;
  // For a rejected row, the exact wording after "label: expected ", which the loop puts in front.
  std::string_view expected;  // empty: accepted
  // Called for accepted rows alone. Rejected rows leave it as {}, and calling an empty
  // std::function throws std::bad_function_call, so a row with an empty expected must supply a
  // check.
  Check check;
};

// Text that means "no value" and text that means zero are kept apart. For
// QDB_CHECKPOINT_THRESHOLD, "0" and "DisAbled" leave the optional empty, but "00" is read as a
// number and stores 0. For QDB_MAX_CONNECTIONS, "0" is itself a stored 0, meaning unlimited.
TEST(ServerSettings, ApplyReadsEachKind) {
  // Seconds and nanoseconds: 1500 ms is 1 s plus 500 ms, and 500 ms is 500'000'000 ns. In the same
  // way "250" becomes {0, 250'000'000} and "7d" becomes {604800, 0}.
  const DurationSetting ms1500{1, 500'000'000};
  // Size suffixes are binary with an i and decimal without: "64 MiB" is 64 * 1048576 = 67108864,
  // while "2 GB" is 2'000'000'000, and the bare "64M" is refused. The connection count
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold, and must be refused
  // rather than wrap to 0, which would mean unlimited.
  const Case cases[] = {
      {"QDB_BIND", "[::1]:7687", "", [](auto& s) { return s.bind == "[::1]:7687"; }},
      {"QDB_BIND", ":7687", "host:port with a port from 0 to 65535", {}},
      {"QDB_BIND", "localhost:", "host:port with a port from 0 to 65535", {}},
      {"QDB_BIND", "localhost:65536", "host:port with a port from 0 to 65535", {}},
      {"QDB_BIND", "localhost:0", "", [](auto& s) { return s.bind == "localhost:0"; }},
      {"QDB_BIND", "localhost:+7", "", [](auto& s) { return s.bind == "localhost:+7"; }},
      {"QDB_BIND", " 127.0.0.1:7687", "", [](auto& s) { return s.bind == " 127.0.0.1:7687"; }},
      {"QDB_BIND", "127.0.0.1:7687 ", "host:port with a port from 0 to 65535", {}},
      {"QDB_METRICS_BIND", "  OFF ", "", [](auto& s) { return !s.metrics_bind; }},
      {"QDB_METRICS_BIND", "0", "host:port, or off", {}},
      {"QDB_METRICS_BIND", " 0.0.0.0:9187", "", [](auto& s) { return s.metrics_bind == "0.0.0.0:9187"; }},
      {"QDB_DATA", "", "", [](auto& s) { return !s.data_dir; }},
      {"QDB_DATA", " ", "", [](auto& s) { return s.data_dir == " "; }},
      {"QDB_TLS_CERT", "   ", "", [](auto& s) { return !s.tls_cert; }},
      {"QDB_TLS_KEY", "/k.pem", "", [](auto& s) { return s.tls_key == "/k.pem"; }},
      {"QDB_INITIAL_DATABASE", "", "a non-empty value", {}},
      {"QDB_INITIAL_DATABASE", "  ", "a non-empty value", {}},
      {"QDB_INITIAL_DATABASE", "films", "", [](auto& s) { return s.initial_database == "films"; }},
      {"QDB_INITIAL_PASSWORD", " ", "a non-empty value", {}},
      {"QDB_CHECKPOINT_THRESHOLD", "DisAbled", "", [](auto& s) { return !s.checkpoint_threshold; }},
      {"QDB_CHECKPOINT_THRESHOLD", "0", "", [](auto& s) { return !s.checkpoint_threshold; }},
      {"QDB_CHECKPOINT_THRESHOLD", "00", "", [](auto& s) { return s.checkpoint_threshold == 0u; }},
      {"QDB_CHECKPOINT_THRESHOLD", "x", "a byte count, or 0/off/none/disabled", {}},
      {"QDB_QUERY_TIMEOUT_MS", "0", "", [](auto& s) { return !s.query_timeout; }},
      {"QDB_QUERY_TIMEOUT_MS", "1500", "", [=](auto& s) { return s.query_timeout == ms1500; }},
      {"QDB_QUERY_THREADS", "AUTO", "", [](auto& s) { return !s.query_threads; }},
      {"QDB_QUERY_THREADS", "0", "", [](auto& s) { return !s.query_threads; }},
      {"QDB_QUERY_THREADS", "4", "", [](auto& s) { return s.query_threads == 4u; }},
      {"QDB_QUERY_THREADS", "-1", "auto, 0, or a positive thread count", {}},
      {"QDB_MAX_INPUT_BYTES", "0", "a positive byte count", {}},
      {"QDB_MAX_CONNECTIONS", "0", "", [](auto& s) { return s.max_connections == 0u; }},
      {"QDB_MAX_CONNECTIONS", "18446744073709551616", "a connection count, or 0 for unlimited", {}},
      {"QDB_MAX_CONNECTIONS_PER_USER", "0", "", [](auto& s) { return s.max_connections_per_user == 0u; }},
      {"QDB_MAX_CONNECTIONS_PER_USER", "-1", "a connection count, or 0 for unlimited", {}},
      {"QDB_ADMIN_RESERVED_CONNECTIONS", "+2", "", [](auto& s) { return s.admin_reserved_connections == 2u; }},
      {"QDB_ADMIN_RESERVED_CONNECTIONS", "four", "a connection count", {}},
      {"QDB_GREETING_TIMEOUT_MS", "1500", "", [=](auto& s) { return s.greeting_timeout == ms1500; }},
      {"QDB_GREETING_TIMEOUT_MS", "0", "a positive integer of milliseconds", {}},
      {"QDB_WRITE_TX_IDLE_TIMEOUT_MS", "1500", "", [=](auto& s) { return s.write_tx_idle_timeout == ms1500; }},
      {"QDB_WRITE_TX_IDLE_TIMEOUT_MS", "off", "a positive integer of milliseconds", {}},
      {"QDB_IDLE_TIMEOUT_MS", "off", "", [](auto& s) { return !s.idle_timeout; }},
      {"QDB_IDLE_TIMEOUT_MS", "1500", "", [=](auto& s) { return s.idle_timeout == ms1500; }},
      {"QDB_IDLE_TIMEOUT_MS", "1.5s", "milliseconds, or 0/off/none/disabled", {}},
      {"QDB_BOLT_MAX_VERSION", "5.0", "", [](auto& s) { return s.bolt_max_version == BoltVersion{5, 0}; }},
      {"QDB_BOLT_MAX_VERSION", " 4.4 ", "", [](auto& s) { return s.bolt_max_version == BoltVersion{4, 4}; }},
      {"QDB_BOLT_MAX_VERSION", "4.3", "a Bolt version from 4.4 to 5.4, such as 4.4 or 5.4", {}},
      {"QDB_BOLT_MAX_VERSION", "5.5", "a Bolt version from 4.4 to 5.4, such as 4.4 or 5.4", {}},
      {"QDB_BOLT_MAX_VERSION", "5", "a Bolt version from 4.4 to 5.4, such as 4.4 or 5.4", {}},
      {"QDB_BOLT_MAX_VERSION", "5.4.1", "a Bolt version from 4.4 to 5.4, such as 4.4 or 5.4", {}},
      {"QDB_DURABILITY", "ReLaXeD", "", [](auto& s) { return s.durability == Durability::Buffered; }},
      {"QDB_DURABILITY", "fsync", "", [](auto& s) { return s.durability == Durability::Sync; }},
      {"QDB_DURABILITY", "batch", "", [](auto& s) { return s.durability == Durability::Group; }},
      {"QDB_DURABILITY", "async", "group, sync, or buffered", {}},
      {"QDB_AUTO_UPGRADE", "paged", "", [](auto& s) { return s.auto_upgrade; }},
      {"QDB_AUTO_UPGRADE", "2", "a boolean (true/false, yes/no, on/off, 1/0) or `paged`", {}},
      {"QDB_TLS_REQUIRED", " No ", "", [](auto& s) { return !s.tls_required; }},
      {"QDB_NEO4J_AGENT", "maybe", "a boolean (true/false, yes/no, on/off, 1/0)", {}},
      {"QDB_STREAM_SEGMENT_BYTES", "64 MiB", "", [](auto& s) { return s.stream_segment_bytes == 67108864u; }},
      {"QDB_STREAM_SEGMENT_BYTES", "0", "a size such as 64MiB", {}},
      {"QDB_STREAM_SEGMENT_BYTES", "64M", "a size such as 64MiB", {}},
      {"QDB_STREAM_MAX_BYTES", "10GiB", "", [](auto& s) { return s.stream_max_bytes == 10ull << 30; }},
      {"QDB_STREAM_RETENTION", "7d", "", [](auto& s) { return s.stream_retention == DurationSetting{7 * 86400, 0}; }},
      {"QDB_STREAM_RETENTION", "0h", "a duration such as 24h or 7d", {}},
      {"QDB_STREAM_SYNC_MS", "250", "", [](auto& s) { return s.stream_sync == DurationSetting{0, 250'000'000}; }},
      {"QDB_SYNC_INTERVAL_MS", "0", "a positive integer of milliseconds", {}},
      {"QDB_SNAPSHOT_MAX_BYTES", "0", "", [](auto& s) { return !s.snapshot_max_bytes; }},
      {"QDB_STREAM_MIN_ROWS", "+0", "", [](auto& s) { return s.stream_min_rows == 0u; }},
      {"QDB_STREAM_MIN_ROWS", "+", "a row count, or 0 to hold every result whole", {}},
      {"QDB_IMPORT_ROOT", "", "", [](auto& s) { return !s.import_root; }},
      {"QDB_IMPORT_ROOT", "/srv/import", "", [](auto& s) { return s.import_root == "/srv/import"; }},
      {"QDB_LOAD_ALLOWED_HOSTS", " Data.Example ,,10.0.0.7", "",
       [](auto& s) { return s.load_allowed_hosts == std::vector<std::string>{"data.example", "10.0.0.7"}; }},
      {"QDB_LOAD_ALLOWED_HOSTS", "10.0.0.0/8, [::1],FD00::/8", "",
       [](auto& s) { return s.load_allowed_hosts == std::vector<std::string>{"10.0.0.0/8", "[::1]", "fd00::/8"}; }},
      {"QDB_LOAD_ALLOWED_HOSTS", "10.0.0.0/33", "host names, addresses or CIDR ranges separated by commas", {}},
      {"QDB_LOAD_ALLOWED_HOSTS", "a b", "host names, addresses or CIDR ranges separated by commas", {}},
      {"QDB_LOAD_ALLOWED_HOSTS", "http://a.example", "host names, addresses or CIDR ranges separated by commas", {}},
      {"QDB_WEBSOCKET_ALLOWED_ORIGINS", "", "", [](auto& s) { return s.websocket_allowed_origins.empty(); }},
      {"QDB_WEBSOCKET_ALLOWED_ORIGINS", " https://app.example , http://localhost:3000,", "",
       [](auto& s) {
         // The vector is compared as a whole, so order and count matter. The trailing comma in the
         // input must add no empty entry, and the spaces around each origin must be gone.
         return s.websocket_allowed_origins == std::vector<std::string>{"https://app.example", "http://localhost:3000"};
       }},
      {"QDB_WEBSOCKET_ALLOWED_ORIGINS", "*", "",
       [](auto& s) { return s.websocket_allowed_origins == std::vector<std::string>{"*"}; }},
      {"QDB_WEBSOCKET_ALLOWED_ORIGINS", "https://a b", "origins such as https://app.example separated by commas, or *",
       {}},
      {"QDB_WEBSOCKET_ALLOWED_ORIGINS", "https://\xC3\xA9.example",
       "origins such as https://app.example separated by commas, or *", {}},
      {"QDB_FORWARDED_SIGN_IN_KEY", " 0123456789abcdef ", "",
       [](auto& s) { return s.forwarded_sign_in_key == "0123456789abcdef"; }},
      {"QDB_FORWARDED_SIGN_IN_KEY", "off", "", [](auto& s) { return !s.forwarded_sign_in_key; }},
      {"QDB_FORWARDED_SIGN_IN_KEY", "short", "a secret of 16 to 256 characters, or off", {}},
      {"QDB_LOAD_MAX_BYTES", "2GiB", "", [](auto& s) { return s.load_max_bytes == 2ull << 30; }},
      {"QDB_LOAD_MAX_BYTES", "0", "a positive size such as 4GiB", {}},
      {"QDB_LOAD_TIMEOUT_MS", "1500", "", [=](auto& s) { return s.load_timeout == ms1500; }},
      {"QDB_LOAD_TIMEOUT_MS", "0", "a positive integer of milliseconds", {}},
      {"QDB_MESSAGES_MAX_MEMORY", "512MiB", "", [](auto& s) { return s.messages_max_memory == 512ull << 20; }},
      {"QDB_MESSAGES_MAX_MEMORY", "0", "a size such as 512MiB", {}},
      {"QDB_RESULTS_MAX_MEMORY", "2 GB", "", [](auto& s) { return s.results_max_memory == 2'000'000'000ull; }},
      {"QDB_RESULTS_MAX_MEMORY", "lots", "a size such as 4GiB", {}},
      {"QDB_QUERY_MAX_MEMORY", "64MiB", "", [](auto& s) { return s.query_max_memory == 64ull << 20; }},
      {"QDB_QUERY_MAX_MEMORY", "0", "a size such as 4GiB", {}},
      {"QDB_QUERIES_MAX_MEMORY", "6GiB", "", [](auto& s) { return s.queries_max_memory == 6ull << 30; }},
      {"QDB_QUERIES_MAX_MEMORY", "-1", "a size such as 8GiB", {}},
  };
  for (const auto& c : cases) {
    // A new object for each row, so a value stored by an earlier row cannot make a later check
    // pass.
    auto s = ServerSettings::defaults();
    // Taken before apply() so that the rejected branch can tell whether bind was changed.
    const auto before = s.bind;
    // The key picks the setting, while the label only names it in messages. Passing a label unlike
    // the key shows which of the two the message uses.
    auto r = s.apply(c.key, "label", c.text);
    if (c.expected.empty()) {
      // The message after << is evaluated only when the assertion fails, so r.error() is not
      // touched on success. A failure here ends the whole test, and the rows after it do not run.
      ASSERT_TRUE(r) << c.key << " " << c.text << ": " << r.error();
      EXPECT_TRUE(c.check(s)) << c.key << " '" << c.text << "'";
    } else {
      // Must come before r.error() is read, because a successful result holds no error.
      ASSERT_FALSE(r) << c.key << " '" << c.text << "'";
      // Compares the full text. An empty QDB_INITIAL_DATABASE, for example, gives "label: expected
      // a non-empty value".
      EXPECT_EQ(r.error(), fmt::format("label: expected {}", c.expected)) << c.key;
      // For the rejected QDB_BIND rows, such as "localhost:65536", this shows that the bad text
      // was not stored.
      EXPECT_EQ(s.bind, before);
    }
  }
}

// The budgets of messages, held results, each statement and all running
// statements: a quarter, a half, a half and the whole of the detected memory
// limit unless set; fixed sizes when no limit is known.
TEST(ServerSettings, MemoryBudgets) {
  auto s = ServerSettings::defaults();
  // With 8 GiB detected and nothing set, the shares are 8 / 4 = 2 GiB for messages, 8 / 2 = 4 GiB
  // each for results and a single statement, and 8 GiB for all statements together.
  const MemoryBudgets of_limit = memory_budgets(s, 8ull << 30);
  EXPECT_EQ(of_limit.messages, 2ull << 30);
  EXPECT_EQ(of_limit.results, 4ull << 30);
  EXPECT_EQ(of_limit.query, 4ull << 30);
  EXPECT_EQ(of_limit.queries, 8ull << 30);
  // nullopt stands for an unknown limit. The fixed sizes match the 8 GiB shares except for
  // messages, which gets 1 GiB instead of 2, so that line is the one that tells the two cases
  // apart.
  const MemoryBudgets unknown = memory_budgets(s, std::nullopt);
  EXPECT_EQ(unknown.messages, 1ull << 30);
  EXPECT_EQ(unknown.results, 4ull << 30);
  EXPECT_EQ(unknown.query, 4ull << 30);
  EXPECT_EQ(unknown.queries, 8ull << 30);
  // These four calls add to the same settings object, so it must have been used for the default
  // cases above before this point.
  ASSERT_TRUE(s.apply("QDB_MESSAGES_MAX_MEMORY", "m", "100MiB"));
  ASSERT_TRUE(s.apply("QDB_RESULTS_MAX_MEMORY", "r", "300MiB"));
  ASSERT_TRUE(s.apply("QDB_QUERY_MAX_MEMORY", "q", "200MiB"));
  ASSERT_TRUE(s.apply("QDB_QUERIES_MAX_MEMORY", "q", "1GiB"));
  // The same 8 GiB limit is passed again, yet each explicit size wins: messages is 100 MiB rather
  // than the 2 GiB quarter.
  const MemoryBudgets set = memory_budgets(s, 8ull << 30);
  EXPECT_EQ(set.messages, 100ull << 20);
  EXPECT_EQ(set.results, 300ull << 20);
  EXPECT_EQ(set.query, 200ull << 20);
  EXPECT_EQ(set.queries, 1ull << 30);
}

TEST(ServerSettings, UnknownKeysAndDefaults) {
  auto s = ServerSettings::defaults();
  // Keys are matched with their case. "x:1" has the host:port form that QDB_BIND accepts, so it is
  // the lower-case key that is refused, with a message that has no "expected" part.
  EXPECT_EQ(s.apply("qdb_bind", "bind", "x:1").error(), "bind: unrecognized setting");
  // Also shows that the refused call above left the default in place.
  EXPECT_EQ(s.bind, "127.0.0.1:7687");
  EXPECT_EQ(s.durability, Durability::Buffered);
  EXPECT_EQ(s.max_input_bytes, 64ull << 20);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces. 5.4 is also the highest version the table above
  // accepts.
  EXPECT_EQ(s.bolt_max_version, (BoltVersion{5, 4}));
  EXPECT_TRUE(s.tls_required);
  EXPECT_TRUE(s.websocket_allowed_origins.empty());
  EXPECT_TRUE(s.load_allowed_hosts.empty());
  // Empty is not the same as 0 here: an explicit "0" is stored as 0 and means unlimited.
  EXPECT_FALSE(s.max_connections_per_user);  // a quarter of max_connections
  EXPECT_EQ(s.admin_reserved_connections, 4u);
  EXPECT_FALSE(s.idle_timeout);
  EXPECT_EQ(s.initial_password.size(), 8u);  // meets the password rule
  ASSERT_TRUE(s.apply("QDB_DURABILITY", "durability", "sync"));
  // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare their
  // addresses. The name is one fixed spelling per value, so a setting given as "fsync" would also
  // read back as "sync".
  EXPECT_STREQ(durability_name(s.durability), "sync");
  EXPECT_EQ(agent_text(false), "QDB/2.1.5");
  // With true the text starts with another product name and version and keeps this server's own at
  // the end, so a change of 2.1.5 affects both expectations.
  EXPECT_EQ(agent_text(true), "Neo4j/4.4.0-QDB-2.1.5");
}

}  // namespace
}  // namespace qdb::server
