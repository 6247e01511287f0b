// message.h: Message, every change the window makes to the application
// state. Views and dialogs append messages to the frame's queue while they
// draw; AppState::handle_message applies the queue in order after all
// drawing, and the frame update turns worker reports into messages too. The
// kinds of the views still to come (explore, administration, transfers,
// renames, instance operations) join this union with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local.h"
#include "log_buffer.h"
#include "prefs.h"
#include "toast.h"

namespace qdb::app {

namespace msg {
struct SetView { View view; };
struct TogglePanel { Panel panel; };
struct SetTheme { ThemeChoice theme; };
struct SetLook { Look look; };
struct ToggleSidebar {};
struct ToggleInfo {};
struct ShowInfo {};
struct ToggleLog {};
struct SetLogHeight { float height; };
struct SetEditorHeight { float height; };
struct SetLogFilter { std::string text; };
struct SetLogSource { LogSource source; bool shown; };
struct SetLogLevel { LogLevel level; };
struct ClearLog {};
struct Log { LogLine line; };
struct ServerPhaseMsg { ServerPhase phase; };
struct ServerAddresses { std::vector<std::string> addresses; };
struct ServerConnections { std::uint64_t count; };
struct StartServer {};
struct StopServer {};
struct UsePort { std::uint16_t port; };
struct RequestQuit {};
struct StopAndQuit {};
struct CancelQuit {};
struct CopyInstancePassword {};
struct CopyToClipboard { std::string text; };
struct SetGraphDimension { Dimension dimension; };
struct SetGraphDepth { float depth; };
struct SetLabelColour { std::string label; Rgba colour; };
struct SetLabelCaption { std::string label; std::optional<std::string> key; };
struct OpenWithSystem { std::string path; };
struct StartMcp {};
struct StopMcp {};
struct SetMcpWithServer { bool on; };
struct SetMcpWrites { bool on; };
struct RefreshMcpTools {};
struct McpStarted { std::string address; std::optional<std::string> error; };
struct McpStopped {};
struct EditorFocused {};
struct SetSidebarFilter { Panel panel; std::string text; };
struct OpenPanel { Panel panel; };
struct ToastMsg { std::string text; ToastKind kind; };
struct DismissToast { std::uint64_t id; };
struct EditorCursorServed {};
}  // namespace msg

using Message =
    std::variant<msg::SetView, msg::TogglePanel, msg::SetTheme, msg::SetLook, msg::ToggleSidebar, msg::ToggleInfo,
                 msg::ShowInfo, msg::ToggleLog, msg::SetLogHeight, msg::SetEditorHeight, msg::SetLogFilter,
                 msg::SetLogSource, msg::SetLogLevel, msg::ClearLog, msg::Log, msg::ServerPhaseMsg,
                 msg::ServerAddresses, msg::ServerConnections, msg::StartServer, msg::StopServer, msg::UsePort,
                 msg::RequestQuit, msg::StopAndQuit, msg::CancelQuit, msg::CopyInstancePassword, msg::CopyToClipboard,
                 msg::SetGraphDimension, msg::SetGraphDepth, msg::SetLabelColour, msg::SetLabelCaption,
                 msg::OpenWithSystem, msg::StartMcp, msg::StopMcp, msg::SetMcpWithServer, msg::SetMcpWrites,
                 msg::RefreshMcpTools, msg::McpStarted, msg::McpStopped, msg::EditorFocused, msg::SetSidebarFilter,
                 msg::OpenPanel, msg::ToastMsg, msg::DismissToast, msg::EditorCursorServed>;

// The MCP endpoint as the application keeps it.
struct McpStatus {
  struct Off {};
  struct Starting {};
  struct Running {
    std::string address;
  };
  struct Stopping {};
  struct Failed {
    std::string text;
  };
  std::variant<Off, Starting, Running, Stopping, Failed> state;
};

enum class McpCommand : std::uint8_t { Start = 0, Stop = 1, Restart = 2, RefreshTools = 3, FetchPassword = 4 };

enum class ServerCommandKind : std::uint8_t { Start, Stop };

}  // namespace qdb::app
