// mcp.h: the MCP endpoint as the window keeps it: its tool list as the
// controller last reported it, the audit entries of tool calls and the
// process-wide list of audit subscribers, and McpController, which carries
// out the window's MCP commands and reports on a channel that the frame
// drains.
// The values are plain and owned by the GUI thread; the audit list is
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/json.h"
#include "platform/channel.h"

namespace qdb::app {

struct McpTool {
  std::string name;
  std::string description;
  bool operator==(const McpTool&) const = default;
};

struct McpTools {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Off, std::vector<McpTool>, Failed> tools;
  bool operator==(const McpTools&) const = default;
};

// One tool call, or a line of the audit feed that could not be read.
struct McpAuditEntry {
  std::int64_t time_ms = 0;  // Unix milliseconds
  std::string tool;
  std::string outcome;  // "ok" or the failure
  std::string user;
  std::string database;
  std::uint64_t rows = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> unreadable;  // the line's text, when it could not be read
  // A record other than a tool call: its "msg", logged at time_ms and kept
  // out of the audit list.
  std::optional<std::string> message;
  bool operator==(const McpAuditEntry&) const = default;
};

inline constexpr std::size_t kMcpAuditLimit = 200;

enum class McpCommand : std::uint8_t { Start = 0, Stop = 1, Restart = 2, RefreshTools = 3, FetchPassword = 4 };

// What the controller reports, one result per command (none for a Restart's
// second half, which the handler asks for as a Start).
struct McpResult {
  // Each start has its serial: a report of an earlier start is not the
  // current one's.
  struct Started {
    std::uint64_t serial = 0;
    std::string address;  // the bound socket address
    std::unique_ptr<class McpEndpoint> endpoint;  // the running endpoint, now the GUI's
  };
  struct StartFailed {
    std::uint64_t serial = 0;
    std::string text;
  };
  struct Stopped {};
  struct ToolList {
    McpTools tools;
  };
  struct Password {
    Fallible<std::string> password;  // the mcp user's, or the keyring's error
  };
  std::variant<Started, StartFailed, Stopped, ToolList, Password> result;
};

// A new receiver of every tool call's audit entry; `wake` asks the GUI for a
// frame after each entry sent to it. A subscriber whose receiver is gone is
// removed by the next entry.
Channel<McpAuditEntry>::Receiver subscribe_mcp_audit(std::function<void()> wake);
// Hands one entry to every subscriber (the endpoint's audit sink calls it).
void publish_mcp_audit(const McpAuditEntry& entry);

// One log record of the endpoint as an entry: a "tool call" record's
// fields, or the record's "msg". Mistyped fields read as empty or 0; a
// record without a numeric "ts" takes `now_ms`.
McpAuditEntry mcp_audit_entry(const nlohmann::ordered_json& record, std::int64_t now_ms);
// The endpoint's log hook: each record becomes an entry for every
// subscriber. Runs on the endpoint's worker threads.
void mcp_audit_sink(const nlohmann::ordered_json& record);
// Makes sure the endpoint's log goes to mcp_audit_sink; the first call
// (subscribing, or starting an endpoint) installs it.
void ensure_mcp_audit_hook();

// The running endpoint as the application holds it. stop unblocks its HTTP
// server and joins its workers, so it lasts as long as their requests: it
// runs on a task thread, never on the GUI thread.
class McpEndpoint {
 public:
  virtual ~McpEndpoint() = default;
  virtual void stop() = 0;
};

// A task thread's body: stops the endpoint when one runs, then reports
// Stopped on the MCP channel and asks for a frame.
void mcp_stop_task(std::unique_ptr<McpEndpoint> endpoint, Channel<McpResult>::Sender& results,
                   const std::function<void()>& wake);

class SecretCache;
class WorkerThreads;
struct McpStartRequest;

// Carries out MCP commands on the GUI thread's behalf; nothing here waits.
// Starting, stopping and probing each run on an owned task thread and
// report on the channel. FetchPassword reads the instance's
// "instance:{}:mcp" password (made on first use) on the credential store's
// thread, in order with the other keyring calls.
class McpController {
 public:
  McpController(Channel<McpResult>::Sender results, std::function<void()> wake);
  // FetchPassword only; the shell carries the others out through the
  // three calls below, each made on the GUI thread.
  void run(McpCommand command, std::string_view instance_name, SecretCache& secrets);
  // Sets up the mcp user and starts the endpoint; reports Started or
  // StartFailed.
  void start(McpStartRequest request, WorkerThreads& threads);
  // Stops the endpoint (which may be none); reports Stopped.
  void stop(std::unique_ptr<McpEndpoint> endpoint, WorkerThreads& threads);
  // Asks the endpoint at `address` for its tools; reports the ToolList.
  void probe(std::string address, std::string password, WorkerThreads& threads);

 private:
  void report(McpResult result);
  Channel<McpResult>::Sender results_;
  std::function<void()> wake_;
};

}  // namespace qdb::app
