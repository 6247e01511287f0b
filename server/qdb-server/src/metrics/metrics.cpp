/*
 * Counts finished statements and writes the server's counters as Prometheus text. Threads add to
 * the shared atomics in Metrics without a lock; render_metrics only reads them, so a scrape taken
 * under load is not one consistent moment across counters. Database counts come from
 * collect_database_counts beforehand and are passed in as plain values, along with the number of
 * running statements and the current time. record_statement and render_metrics depend on each
 * other for the histogram: one stores separate buckets, the other adds them up.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "value/float_text.h"

namespace qdb::metrics {

namespace {

// Matched to kBucketBoundsMs by index, the same bound in seconds: index 3 is 25 ms and "0.025".
// The length comes from the initializer, so nothing checks it against the bounds; change both
// together.
constexpr const char* kBucketLabels[] = {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1",
                                         "0.25",  "0.5",   "1",    "2.5",   "5",    "10"};

// Must come before the samples of its metric. The help text is written unescaped, so it must hold
// no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The name may already carry its label set, as in qdb_statements_total{outcome="ok"}; it is
// written as given.
void sample(std::string& out, std::string_view name, std::uint64_t v) {
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, v);
}

// Relaxed is enough because each counter stands alone and guards no other data.
std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// Escapes the three characters the text format reserves in a quoted label value: the name a"b
// becomes a\"b. Going byte by byte is fine for UTF-8, whose multibyte sequences contain none of
// them.
void append_label_value(std::string_view v, std::string& out) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Metrics::record_statement(Outcome outcome, std::uint64_t elapsed_nanos) {
  switch (outcome) {
    case Outcome::Ok:
      statements_ok.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Error:
      statements_error.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Timeout:
      statements_timeout.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Terminated:
      statements_terminated.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  const std::uint64_t ms = elapsed_nanos / 1'000'000;
  // One bucket per statement, the first that holds it; the export sums them.
  const auto at = std::lower_bound(kBucketBoundsMs.begin(), kBucketBoundsMs.end(), ms);
  // The search finds the first bound not below ms: 5 lands in index 1, 7 in index 2 (bound 10).
  // Above 10000 no bucket matches, and the statement shows only in the count, hence under +Inf.
  if (at != kBucketBoundsMs.end()) {
    duration_buckets[static_cast<std::size_t>(at - kBucketBoundsMs.begin())].fetch_add(1, std::memory_order_relaxed);
  }
  duration_count.fetch_add(1, std::memory_order_relaxed);
  // Summed in microseconds from the nanoseconds, not from ms, so short statements still add up:
  // 400,000 ns adds 400.
  duration_sum_us.fetch_add(elapsed_nanos / 1000, std::memory_order_relaxed);
}

std::vector<DatabaseCounts> collect_database_counts(server::ManagerAccess& manager) {
  std::vector<DatabaseCounts> out;
  for (const auto& name : manager.list_databases()) {
    // A database that yields no counts is left out rather than reported as zero.
    if (auto c = manager.try_database_counts(name)) out.push_back(std::move(*c));
  }
  // Keeps the order of the samples steady between scrapes, whatever order the manager lists them
  // in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string render_metrics(const Metrics& m, std::span<const DatabaseCounts> databases, std::uint64_t running,
                           std::uint64_t now_mono_nanos) {
  std::string out;
  out.reserve(4096);
  family(out, "qdb_build_info", "gauge", "Quarvel DB build information.");
  out += "qdb_build_info{version=\"2.1.5\"} 1\n";
  family(out, "qdb_uptime_seconds", "gauge", "Seconds since the server started.");
  // The comparison keeps the unsigned subtraction from wrapping when the given time is not past
  // the start. Whole seconds only: 2.9 s prints 2.
  sample(out, "qdb_uptime_seconds", now_mono_nanos > m.started ? (now_mono_nanos - m.started) / 1'000'000'000 : 0);
  family(out, "qdb_connections_active", "gauge", "Connections currently open.");
  sample(out, "qdb_connections_active", load(m.connections_active));
  family(out, "qdb_connections_accepted_total", "counter", "Connections accepted since start.");
  sample(out, "qdb_connections_accepted_total", load(m.connections_accepted));
  family(out, "qdb_connections_rejected_total", "counter",
         "Connections closed on accept because the connection limit was reached.");
  sample(out, "qdb_connections_rejected_total", load(m.connections_rejected));
  family(out, "qdb_tls_handshake_failures_total", "counter", "TLS handshakes that failed.");
  sample(out, "qdb_tls_handshake_failures_total", load(m.tls_handshake_failures));
  family(out, "qdb_auth_failures_total", "counter", "Rejected authentication attempts.");
  sample(out, "qdb_auth_failures_total", load(m.auth_failures));
  family(out, "qdb_statements_total", "counter", "Statements finished, by outcome.");
  sample(out, "qdb_statements_total{outcome=\"ok\"}", load(m.statements_ok));
  sample(out, "qdb_statements_total{outcome=\"error\"}", load(m.statements_error));
  sample(out, "qdb_statements_total{outcome=\"timeout\"}", load(m.statements_timeout));
  sample(out, "qdb_statements_total{outcome=\"terminated\"}", load(m.statements_terminated));
  family(out, "qdb_statements_running", "gauge", "Statements currently executing or waiting on a lock.");
  sample(out, "qdb_statements_running", running);
  family(out, "qdb_statement_duration_seconds", "histogram", "Statement execution time, from RUN to result available.");
  // Turns separate buckets into the cumulative ones the format wants: stored 3, 2, 0 print as 3,
  // 5, 5.
  std::uint64_t at_most = 0;
  for (std::size_t i = 0; i < kBucketBoundsMs.size(); ++i) {
    at_most += load(m.duration_buckets[i]);
    fmt::format_to(std::back_inserter(out), "qdb_statement_duration_seconds_bucket{{le=\"{}\"}} {}\n", kBucketLabels[i],
                   at_most);
  }
  // Loaded once so that the +Inf bucket and _count print the same number even while statements
  // finish.
  const std::uint64_t count = load(m.duration_count);
  sample(out, "qdb_statement_duration_seconds_bucket{le=\"+Inf\"}", count);
  out += "qdb_statement_duration_seconds_sum ";
  append_float_text(static_cast<double>(load(m.duration_sum_us)) / 1e6, out);
  out += '\n';
  sample(out, "qdb_statement_duration_seconds_count", count);
  family(out, "qdb_rows_streamed_total", "counter", "Result rows sent to clients.");
  sample(out, "qdb_rows_streamed_total", load(m.rows_streamed));
  family(out, "qdb_results_deferred_total", "counter",
         "Large results read from the database as they were pulled, not held whole.");
  sample(out, "qdb_results_deferred_total", load(m.results_deferred));
  family(out, "qdb_transactions_active", "gauge", "Explicit transactions currently open.");
  sample(out, "qdb_transactions_active", load(m.transactions_active));
  family(out, "qdb_transactions_committed_total", "counter", "Explicit transactions committed.");
  sample(out, "qdb_transactions_committed_total", load(m.transactions_committed));
  family(out, "qdb_transactions_rolled_back_total", "counter", "Explicit transactions rolled back or aborted.");
  sample(out, "qdb_transactions_rolled_back_total", load(m.transactions_rolled_back));
  family(out, "qdb_database_nodes", "gauge",
         "Live nodes per database (omitted while the database is locked for writing).");
  // Nodes and relationships take a loop each because the format keeps all samples of one metric
  // together.
  for (const auto& d : databases) {
    out += "qdb_database_nodes{database=\"";
    // Names go through the escaping, since a raw quote or line feed would break the sample line.
    append_label_value(d.name, out);
    fmt::format_to(std::back_inserter(out), "\"}} {}\n", d.nodes);
  }
  family(out, "qdb_database_relationships", "gauge",
         "Live relationships per database (omitted while the database is locked for writing).");
  for (const auto& d : databases) {
    out += "qdb_database_relationships{database=\"";
    append_label_value(d.name, out);
    fmt::format_to(std::back_inserter(out), "\"}} {}\n", d.relationships);
  }
  return out;
}

}  // namespace qdb::metrics
