// The end of the frame's MCP actions: what each needs is gathered on the GUI
// thread (the local target, the mcp password as the keyring cache knows
// it), and the work goes to a task thread.

#include <fmt/format.h>

#include "admin/mcp_tasks.h"
#include "shell/state.h"

namespace qdb::app {

void AppState::run_mcp_commands() {
  std::vector<McpCommand> later;
  using K = SecretCache::Lookup::Kind;
  for (McpCommand c : std::exchange(mcp_commands, {})) {
    if (!mcp_controller) continue;
    switch (c) {
      case McpCommand::Start: {
        auto target = connect_target_for(*this);
        if (!target && target.error().pending) {
          later.push_back(c);
          break;
        }
        if (!target) {
          handle_message(msg::McpStarted{"", target.error().text});
          break;
        }
        auto password = secret_cache->read_password(instance_mcp_entry(current_instance.name));
        if (password.kind == K::Pending || password.kind == K::Missing) {
          later.push_back(c);
          break;
        }
        if (password.kind == K::Failed) {
          handle_message(msg::McpStarted{"", std::move(password.text)});
          break;
        }
        const Instance& in = current_instance;
        McpStartRequest request;
        request.admin_target = *target;
        request.password = std::move(password.text);
        request.bind = fmt::format("{}:{}", in.access == InstanceAccess::Network ? bind_hosts.network : bind_hosts.loopback,
                                   in.mcp_port);
        request.bolt_uri = target->endpoint;
        request.read_only = !in.mcp_writes;
        request.writes = in.mcp_writes;
        request.serial = ++mcp_start_serial;
        mcp_controller->start(std::move(request), workers);
        break;
      }
      case McpCommand::Stop:
      case McpCommand::Restart:
        mcp_restart_pending = c == McpCommand::Restart;
        mcp_controller->stop(std::move(mcp_endpoint), workers);
        break;
      case McpCommand::RefreshTools: {
        const auto* running = std::get_if<McpStatus::Running>(&mcp_status.state);
        if (!running) break;
        auto password = secret_cache->read_password(instance_mcp_entry(current_instance.name));
        if (password.kind == K::Pending) {
          later.push_back(c);
          break;
        }
        if (password.kind != K::Found) break;  // a check without the password does nothing
        mcp_controller->probe(running->address, std::move(password.text), workers);
        break;
      }
      case McpCommand::FetchPassword: mcp_controller->run(c, current_instance.name, *secret_cache); break;
    }
  }
  // Waiting entries go before what this frame's messages queued meanwhile.
  mcp_commands.insert(mcp_commands.begin(), later.begin(), later.end());
}

}  // namespace qdb::app
