// server_state.h: what every connection of one running server shares: the
// counters, the running-query registry and the server-wide values copied
// from the settings at start, which never change while the server runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "metrics/metrics.h"
#include "server/connection_slots.h"
#include "server/path_redaction.h"
#include "paged/page_settings.h"
#include "query/control/query_control.h"
#include "server/query_registry.h"
#include "server/settings.h"
#include "server/statement_watch.h"
#include "util/byte_budget.h"

namespace qdb::server {

struct ServerState {
  // Held to about 30 years, so a deadline "now + it" cannot wrap.
  static std::uint64_t duration_nanos(const DurationSetting& d) {
    constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
    return std::min(d.seconds, kMaxSeconds) * 1'000'000'000 + d.nanos;
  }

  explicit ServerState(std::uint64_t started_mono_nanos) : metrics(started_mono_nanos) {}

  metrics::Metrics metrics;
  std::shared_ptr<QueryRegistry> queries = std::make_shared<QueryRegistry>();
  // Stops running statements whose clients hung up or sent RESET.
  std::shared_ptr<StatementWatch> watch = std::make_shared<StatementWatch>();
  std::optional<DurationSetting> query_timeout;
  std::uint64_t max_connections = 1024;  // 0 = no limit
  std::uint64_t stream_min_rows = 4096;
  BoltVersion bolt_max_version{5, 4};
  bool neo4j_agent = false;
  // Who holds the connection slots (the gauge connections_active follows).
  ConnectionSlots slots{metrics.connections_active};
  // How long an accepted connection may take from its first byte to its
  // sign-in (QDB_GREETING_TIMEOUT_MS; tests shorten it).
  std::atomic<std::uint64_t> greeting_nanos{10ull * 1'000'000'000};
  // How long a signed-in connection outside a transaction may stay silent
  // (QDB_IDLE_TIMEOUT_MS); 0: no limit.
  std::atomic<std::uint64_t> idle_nanos{0};
  // How long a write transaction holding its admission may wait for its
  // client's next message (QDB_WRITE_TX_IDLE_TIMEOUT_MS).
  std::atomic<std::uint64_t> write_tx_idle_nanos{30ull * 1'000'000'000};
  // QDB_FORWARDED_SIGN_IN_KEY: lets a trusted front name its caller's
  // address for the sign-in back-off.
  std::optional<std::string> forwarded_sign_in_key;
  // The server's directories, kept out of what clients are told.
  PathRedaction redaction;
  // What the messages being read and handled, and the results held open,
  // may hold across all connections; unbounded in a session built alone.
  std::shared_ptr<ByteBudget> messages_memory = std::make_shared<ByteBudget>(UINT64_MAX, "QDB_MESSAGES_MAX_MEMORY");
  std::shared_ptr<ByteBudget> results_memory = std::make_shared<ByteBudget>(UINT64_MAX, "QDB_RESULTS_MAX_MEMORY");
  // What one statement may hold (QDB_QUERY_MAX_MEMORY); each statement gets
  // a budget of this size on its control, taking from the one over every
  // running statement (QDB_QUERIES_MAX_MEMORY).
  std::uint64_t query_memory = UINT64_MAX;
  std::shared_ptr<ByteBudget> queries_memory = std::make_shared<ByteBudget>(UINT64_MAX, "QDB_QUERIES_MAX_MEMORY");
  std::shared_ptr<QueryControl> statement_control(std::optional<QueryTimeout> timeout) const {
    return QueryControl::create(timeout,
                                std::make_shared<ByteBudget>(query_memory, "QDB_QUERY_MAX_MEMORY", queries_memory));
  }

  // Zeroed counters started now, with the values of the settings.
  static std::shared_ptr<ServerState> from_settings(const ServerSettings& s, std::uint64_t now_mono_nanos) {
    auto state = std::make_shared<ServerState>(now_mono_nanos);
    state->query_timeout = s.query_timeout;
    state->max_connections = s.max_connections;
    state->stream_min_rows = s.stream_min_rows;
    state->bolt_max_version = s.bolt_max_version;
    state->neo4j_agent = s.neo4j_agent;
    state->slots.configure(SlotLimits::from_settings(s));
    state->greeting_nanos = duration_nanos(s.greeting_timeout);
    state->idle_nanos = s.idle_timeout ? duration_nanos(*s.idle_timeout) : 0;
    state->write_tx_idle_nanos = duration_nanos(s.write_tx_idle_timeout);
    state->forwarded_sign_in_key = s.forwarded_sign_in_key;
    state->redaction = PathRedaction::from_settings(s);
    auto page = PageSettings::process();
    const MemoryBudgets budgets =
        memory_budgets(s, process_memory_limit(page ? page->memory_limit_bytes : std::nullopt));
    state->messages_memory = std::make_shared<ByteBudget>(budgets.messages, "QDB_MESSAGES_MAX_MEMORY");
    state->results_memory = std::make_shared<ByteBudget>(budgets.results, "QDB_RESULTS_MAX_MEMORY");
    state->query_memory = budgets.query;
    state->queries_memory = std::make_shared<ByteBudget>(budgets.queries, "QDB_QUERIES_MAX_MEMORY");
    return state;
  }
};

}  // namespace qdb::server
