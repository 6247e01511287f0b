#include "admin/mcp.h"

#include <utility>

#include "admin/mcp_tasks.h"
#include "client/threads.h"
#include "platform/secret_cache.h"
#include "platform/secrets.h"
#include "util/mutex.h"

namespace qdb::app {
namespace {

struct Subscriber {
  Channel<McpAuditEntry>::Sender sender;
  std::function<void()> wake;
};

Mutex<std::vector<Subscriber>>& subscribers() {
  // Never destroyed: an endpoint thread may still publish while the process
  // ends.
  static auto* list = new Mutex<std::vector<Subscriber>>();
  return *list;
}

}  // namespace

Channel<McpAuditEntry>::Receiver subscribe_mcp_audit(std::function<void()> wake) {
  auto [tx, rx] = Channel<McpAuditEntry>::make();
  subscribers().with([&](std::vector<Subscriber>& list) { list.push_back(Subscriber{std::move(tx), std::move(wake)}); });
  return std::move(rx);
}

void publish_mcp_audit(const McpAuditEntry& entry) {
  subscribers().with([&](std::vector<Subscriber>& list) {
    std::erase_if(list, [&](Subscriber& s) {
      if (!s.sender.send(entry)) return true;
      if (s.wake) s.wake();
      return false;
    });
  });
}

McpController::McpController(Channel<McpResult>::Sender results, std::function<void()> wake)
    : results_(std::move(results)), wake_(std::move(wake)) {}

void McpController::report(McpResult result) {
  if (results_.send(std::move(result)) && wake_) wake_();
}

void McpController::start(McpStartRequest request, WorkerThreads& threads) {
  threads.spawn(kTaskThreadName, [request = std::move(request), results = results_, wake = wake_]() mutable {
    auto started = run_mcp_start(request);
    McpResult r = started ? McpResult{McpResult::Started{std::move(started->address), std::move(started->endpoint)}}
                          : McpResult{McpResult::StartFailed{std::move(started.error())}};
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

void McpController::probe(std::string address, std::string password, WorkerThreads& threads) {
  threads.spawn(kTaskThreadName, [address = std::move(address), password = std::move(password), results = results_,
                                  wake = wake_]() mutable {
    auto tools = list_mcp_tools(address, kMcpUser, password);
    McpTools t = tools ? McpTools{std::move(*tools)} : McpTools{McpTools::Failed{std::move(tools.error())}};
    if (results.send(McpResult{McpResult::ToolList{std::move(t)}}) && wake) wake();
  });
}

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

void mcp_stop_task(std::unique_ptr<McpEndpoint> endpoint, Channel<McpResult>::Sender& results,
                   const std::function<void()>& wake) {
  if (endpoint) endpoint->stop();
  endpoint.reset();
  // Quitting may have closed the GUI's side; then nobody waits for it.
  if (results.send(McpResult{McpResult::Stopped{}}) && wake) wake();
}

}  // namespace qdb::app
