// metrics_endpoint.h: the HTTP endpoint of the metrics: GET /metrics with
// the Prometheus text, GET /health with "ok". One thread serves every
// connection side by side, one request per connection, each within its own
// deadline and a small read limit, so no client can hold it: a silent socket
// delays no scrape. At most kMetricsMaxConnections are open at once,
// kMetricsMaxPerAddress from one address; past either the oldest such one
// is closed for the newcomer.
//
// Thread-safe to stop from another thread: stop raises the wake signal the
// serving thread polls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/manager_access.h"
#include "server/server_state.h"

namespace qdb::metrics {

inline constexpr std::uint64_t kMetricsRequestNanos = 5'000'000'000;
inline constexpr std::size_t kMetricsMaxRequestBytes = 8192;
inline constexpr std::size_t kMetricsMaxConnections = 256;
inline constexpr std::size_t kMetricsMaxPerAddress = 128;

// The answer (head and body) for a request's head as read: the method and
// the path of its first line decide.
std::string metrics_answer(std::string_view request_head, server::ManagerAccess& manager,
                           const server::ServerState& state);

// Accepts until the wake descriptor becomes readable; answers each
// connection in turn.
void serve_metrics(int listener_fd, int wake_fd, const std::shared_ptr<server::ManagerAccess>& manager,
                   const std::shared_ptr<server::ServerState>& state);

}  // namespace qdb::metrics
