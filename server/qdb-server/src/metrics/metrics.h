// metrics.h: the server's counters (atomic additions only, read without a
// lock) and their Prometheus text, format 0.0.4. Every metric is qdb_*.
// Thread-safe: accept loops, sessions and the metrics endpoint share one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/manager_access.h"

namespace qdb::metrics {

using server::DatabaseCounts;

enum class Outcome : std::uint8_t { Ok, Error, Timeout, Terminated };

// Histogram bounds in milliseconds, and their `le` labels in seconds.
inline constexpr std::array<std::uint64_t, 12> kBucketBoundsMs = {1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};

struct Metrics {
  explicit Metrics(std::uint64_t started_mono_nanos) : started(started_mono_nanos) {}

  // Statements by the first bound that holds their time (not cumulative).
  std::array<std::atomic<std::uint64_t>, 12> duration_buckets{};
  std::atomic<std::uint64_t> duration_count{0};
  std::atomic<std::uint64_t> duration_sum_us{0};
  std::atomic<std::uint64_t> connections_accepted{0};
  std::atomic<std::uint64_t> connections_rejected{0};
  std::atomic<std::uint64_t> connections_active{0};
  std::atomic<std::uint64_t> tls_handshake_failures{0};
  std::atomic<std::uint64_t> auth_failures{0};
  std::atomic<std::uint64_t> statements_ok{0};
  std::atomic<std::uint64_t> statements_error{0};
  std::atomic<std::uint64_t> statements_timeout{0};
  std::atomic<std::uint64_t> statements_terminated{0};
  std::atomic<std::uint64_t> rows_streamed{0};
  std::atomic<std::uint64_t> results_deferred{0};
  std::atomic<std::uint64_t> transactions_active{0};
  std::atomic<std::uint64_t> transactions_committed{0};
  std::atomic<std::uint64_t> transactions_rolled_back{0};
  const std::uint64_t started;  // monotonic nanoseconds

  // Counts the outcome and observes the duration in the histogram.
  void record_statement(Outcome outcome, std::uint64_t elapsed_nanos);
};

// The counts of every database whose lock can be had at once, by name.
std::vector<DatabaseCounts> collect_database_counts(server::ManagerAccess& manager);

// The complete text. running is the number of registered statements.
std::string render_metrics(const Metrics& m, std::span<const DatabaseCounts> databases, std::uint64_t running,
                           std::uint64_t now_mono_nanos);

}  // namespace qdb::metrics
