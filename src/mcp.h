// mcp.h: the MCP endpoint as the window keeps it: its tool list as the
// controller last reported it, and the audit entries of tool calls. The
// controller and the endpoint come with the MCP integration.
// Plain values; the GUI thread owns them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
  bool operator==(const McpAuditEntry&) const = default;
};

inline constexpr std::size_t kMcpAuditLimit = 200;

}  // namespace qdb::app
