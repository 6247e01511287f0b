/*
 * Passes audit records from the endpoint's log to subscribers, and runs the endpoint's slow work
 * away from the calling thread. A logged record goes through mcp_audit_sink, is turned into an
 * entry and is sent to each subscriber in one process-wide list behind a mutex. McpController
 * hands its jobs to worker threads or the secret cache; each job sends one result into the shared
 * channel and then calls wake. Jobs hold copies of the sender and of wake instead of the
 * controller, so they may outlive it.
 */
#include "admin/mcp.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "admin/mcp_tasks.h"
#include "client/threads.h"
#include "platform/secret_cache.h"
#include "platform/secrets.h"
#include "util/mutex.h"
#include "log.h"

namespace qdb::app {
namespace {

// The wake runs while the list is locked and being walked, so it must be short and must not
// subscribe or publish: a new subscriber would grow the vector in the middle of the walk.
struct Subscriber {
  Channel<McpAuditEntry>::Sender sender;
  std::function<void()> wake;
};

Mutex<std::vector<Subscriber>>& subscribers() {
  // Never destroyed: an endpoint thread may still publish while the process
  // ends. Made before the hook, so a record logged meanwhile finds it.
  static auto* list = [] {
    auto* made = new Mutex<std::vector<Subscriber>>();
    // Set once for the process; a hook already there keeps its place.
    (void)mcp::set_log_sink([](const mcp::Json& record) { mcp_audit_sink(record); });
    return made;
  }();
  return *list;
}

std::string text_field(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number of zero or more; anything else (a fraction, an exponent,
// a negative number, another type) counts as 0.
std::uint64_t count_field(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return 0;
  // Tested first because is_number_integer is true for unsigned values too, and those above the
  // signed range would not fit the int64 below. The signed branch is still needed for numbers put
  // into the record as signed integers.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// Seconds with a fraction to milliseconds, truncated and saturated.
std::int64_t seconds_to_ms(double seconds) {
  // For example, 12.3456 seconds give 12345. An infinity passes through and is saturated below;
  // only NaN becomes 0.
  const double ms = std::trunc(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  constexpr double top = 9223372036854775807.0;  // rounds to 2^63
  // The bound itself must be caught as well: 2^63 is one more than the largest int64, and
  // converting it would be undefined.
  if (ms >= top) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

// The receiver gets only entries published from now on. Dropping it is how to unsubscribe.
Channel<McpAuditEntry>::Receiver subscribe_mcp_audit(std::function<void()> wake) {
  auto [tx, rx] = Channel<McpAuditEntry>::make();
  subscribers().with([&](std::vector<Subscriber>& list) { list.push_back(Subscriber{std::move(tx), std::move(wake)}); });
  return std::move(rx);
}

void publish_mcp_audit(const McpAuditEntry& entry) {
  subscribers().with([&](std::vector<Subscriber>& list) {
    std::erase_if(list, [&](Subscriber& s) {
      // A failed send means the receiver is gone, so returning true erases the subscriber.
      // Cleaning up thus happens at the next entry, not when the receiver goes.
      if (!s.sender.send(entry)) return true;
      if (s.wake) s.wake();
      return false;
    });
  });
}

// Takes now_ms as the time unless the record has a numeric "ts", which counts in seconds. Only a
// record whose "msg" is exactly "tool call" fills the call's fields; for others just the time and
// the message are set. Missing or mistyped fields become empty or 0 rather than an error.
McpAuditEntry mcp_audit_entry(const nlohmann::ordered_json& record, std::int64_t now_ms) {
  McpAuditEntry e;
  e.time_ms = now_ms;
  if (!record.is_object()) {
    e.message = std::string();
    return e;
  }
  if (auto ts = record.find("ts"); ts != record.end() && ts->is_number()) e.time_ms = seconds_to_ms(ts->get<double>());
  std::string msg = text_field(record, "msg");
  if (msg != "tool call") {
    e.message = std::move(msg);
    return e;
  }
  e.user = text_field(record, "user");
  e.tool = text_field(record, "tool");
  e.database = text_field(record, "database");
  e.outcome = text_field(record, "outcome");
  e.rows = count_field(record, "rows");
  e.duration_ms = count_field(record, "duration_ms");
  return e;
}

void mcp_audit_sink(const nlohmann::ordered_json& record) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  publish_mcp_audit(mcp_audit_entry(record, now));
}

// The first use of the list installs the hook, so calling this is enough to have records captured
// before anyone subscribes; further calls change nothing.
void ensure_mcp_audit_hook() { (void)subscribers(); }

McpController::McpController(Channel<McpResult>::Sender results, std::function<void()> wake)
    : results_(std::move(results)), wake_(std::move(wake)) {}

// Wakes the receiver only after the result is in the channel, so it finds something to read; with
// the receiver gone, nothing is woken.
void McpController::report(McpResult result) {
  if (results_.send(std::move(result)) && wake_) wake_();
}

void McpController::start(McpStartRequest request, WorkerThreads& threads) {
  threads.spawn(kTaskThreadName, [request = std::move(request), results = results_, wake = wake_]() mutable {
    // Success and failure both carry the request's serial, so the receiver can tell which start an
    // answer belongs to.
    auto started = run_mcp_start(request);
    McpResult r = started ? McpResult{McpResult::Started{request.serial, std::move(started->address),
                                                         std::move(started->endpoint)}}
                          : McpResult{McpResult::StartFailed{request.serial, std::move(started.error())}};
    // A GUI gone meanwhile drops the result, and the endpoint stops with it.
    if (results.send(std::move(r)) && wake) wake();
  });
}

void McpController::stop(std::unique_ptr<McpEndpoint> endpoint, WorkerThreads& threads) {
  // A thread body is copyable; the endpoint goes with whichever copy runs.
  auto held = std::make_shared<std::unique_ptr<McpEndpoint>>(std::move(endpoint));
  threads.spawn(kTaskThreadName, [held, results = results_, wake = wake_]() mutable {
    mcp_stop_task(std::move(*held), results, wake);
  });
}

// Lists the tools of the endpoint at the address, logging in as kMcpUser. A failure is sent as a
// result too, so the receiver always gets an answer while it exists.
void McpController::probe(std::string address, std::string password, WorkerThreads& threads) {
  threads.spawn(kTaskThreadName, [address = std::move(address), password = std::move(password), results = results_,
                                  wake = wake_]() mutable {
    auto tools = list_mcp_tools(address, kMcpUser, password);
    McpTools t = tools ? McpTools{std::move(*tools)} : McpTools{McpTools::Failed{std::move(tools.error())}};
    if (results.send(McpResult{McpResult::ToolList{std::move(t)}}) && wake) wake();
  });
}

// Only FetchPassword is carried out here; the other commands return at once, as they need the
// request, endpoint or address that start, stop and probe take.
void McpController::run(McpCommand command, std::string_view instance_name, SecretCache& secrets) {
  switch (command) {
    case McpCommand::Start:
    case McpCommand::Stop:
    case McpCommand::Restart:
    case McpCommand::RefreshTools: return;
    case McpCommand::FetchPassword: {
      const std::string entry = instance_mcp_entry(instance_name);
      secrets.run_task({entry}, [entry, results = results_, wake = wake_](SecretStore& store) mutable {
        auto password = read_password(store, entry);
        if (results.send(McpResult{McpResult::Password{std::move(password)}}) && wake) wake();
      });
      return;
    }
  }
}

// Takes ownership and destroys the endpoint before reporting, so whoever receives Stopped knows it
// is gone. A null endpoint is allowed and still reports Stopped.
void mcp_stop_task(std::unique_ptr<McpEndpoint> endpoint, Channel<McpResult>::Sender& results,
                   const std::function<void()>& wake) {
  if (endpoint) endpoint->stop();
  endpoint.reset();
  // Quitting may have closed the GUI's side; then nobody waits for it.
  if (results.send(McpResult{McpResult::Stopped{}}) && wake) wake();
}

}  // namespace qdb::app
