// The central handler: every message the window or a worker report becomes
// is applied here, on the GUI thread, as a plain change of state. Work that
// touches files, the keyring or threads is queued (effects, MCP commands,
// the pending server command) for the end of the frame.

#include <cmath>

#include <fmt/format.h>

#include "state.h"

namespace qdb::app {
namespace {

// A value that is not finite gives the fallback, since std::clamp would pass NaN through and turn
// infinity into a bound. For the log height, with 90, 600 and 200: 20 becomes 90, 700 becomes 600,
// and NaN and infinity both become 200.
float clamp_or(float v, float lo, float hi, float fallback) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}

// Starting counts as active, so an MCP server still coming up can be stopped too. Stopping does
// not, which keeps a stop already queued from being queued again.
bool mcp_active(const McpStatus& s) {
  return std::holds_alternative<McpStatus::Running>(s.state) || std::holds_alternative<McpStatus::Starting>(s.state);
}

// Takes a phase report through the server status and brings what depends on it into line: the MCP
// server, the addresses, the connection count and a switch waiting for the stop. A phase that the
// status refuses is logged and changes nothing else.
void apply_phase(AppState& st, const ServerPhase& phase) {
  auto next = st.server_status.apply_phase(phase);
  if (!next) {
    st.log_app(LogLevel::Warn, fmt::format("ignored server event: {}", next.error()));
    return;
  }
  // MCP needs a running server, so leaving that state queues its stop. Marking it Stopping at once
  // means that the next phase, say Stopped after Stopping, finds it inactive and queues no second
  // Stop.
  if (!next->is_running() && mcp_active(st.mcp_status)) {
    st.mcp_status.state = McpStatus::Stopping{};
    st.mcp_commands.push_back(McpCommand::Stop);
  }
  if (next->is_stopped_or_error()) {
    // Left in place, the old count could carry into the next start and make request_quit ask about
    // connections that are gone.
    st.server_addresses.clear();
    st.server_connections = 0;
    // An error drops the waiting switch, so only a server that ends in Stopped is followed by the
    // start of another instance.
    if (std::holds_alternative<ServerStatus::Error>(next->state)) st.switch_after_stop.reset();
  }
  st.server_status = std::move(*next);
  // This reads the status just stored, so it must come after the assignment. The exchange empties
  // the wish before acting on it, so one stop leads to at most one start; a name no longer in the
  // list uses up the wish and starts nothing.
  if (std::holds_alternative<ServerStatus::Stopped>(st.server_status.state) && st.switch_after_stop) {
    const std::string name = *std::exchange(st.switch_after_stop, std::nullopt);
    if (const Instance* in = st.instances.find(name)) {
      st.instances.selected = in->name;
      st.current_instance = *in;
      st.pending_server_command = ServerCommandKind::Start;
    }
  }
}

// With nothing starting or running the window may close at once. With no connections, or once
// closing was already agreed, the server is asked to stop without a question. Otherwise
// confirm_quit is raised, and StopAndQuit or CancelQuit settles it.
void request_quit(AppState& st) {
  if (!st.server_status.is_starting_or_running()) {
    st.allow_close = true;
  } else if (st.server_connections == 0 || st.allow_close) {
    st.allow_close = true;
    st.pending_server_command = ServerCommandKind::Stop;
  } else {
    st.confirm_quit = true;
  }
}

}  // namespace

void AppState::handle_message(Message message) {
  LayoutPrefs& layout = prefs.layout;
  // The message is held by value, so a branch may move strings out of it. The chain has no closing
  // else: a message type without a branch compiles and changes nothing.
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::SetView>) {
          prefs.view = m.view;
        } else if constexpr (std::is_same_v<M, msg::TogglePanel>) {
          // Asking for the panel already on view closes the sidebar; in every other case the
          // sidebar opens on the panel asked for.
          if (layout.sidebar_open && prefs.panel == m.panel) {
            layout.sidebar_open = false;
          } else {
            layout.sidebar_open = true;
            prefs.panel = m.panel;
          }
        } else if constexpr (std::is_same_v<M, msg::SetTheme>) {
          prefs.theme = m.theme;
        } else if constexpr (std::is_same_v<M, msg::SetLook>) {
          prefs.look = m.look;
        } else if constexpr (std::is_same_v<M, msg::ToggleSidebar>) {
          layout.sidebar_open = !layout.sidebar_open;
        } else if constexpr (std::is_same_v<M, msg::ToggleInfo>) {
          layout.info_open = !layout.info_open;
        } else if constexpr (std::is_same_v<M, msg::ShowInfo>) {
          layout.info_open = true;
        } else if constexpr (std::is_same_v<M, msg::ToggleLog>) {
          layout.log_open = !layout.log_open;
        } else if constexpr (std::is_same_v<M, msg::SetLogHeight>) {
          layout.log_height = clamp_or(m.height, 90.0f, 600.0f, 200.0f);
        } else if constexpr (std::is_same_v<M, msg::SetEditorHeight>) {
          layout.editor_height = clamp_or(m.height, 60.0f, 700.0f, 140.0f);
        } else if constexpr (std::is_same_v<M, msg::SetLogFilter>) {
          log_filter.text = std::move(m.text);
        } else if constexpr (std::is_same_v<M, msg::SetLogSource>) {
          // The source serves as an index, so one outside the array is ignored.
          if (static_cast<std::size_t>(m.source) < log_filter.show.size()) {
            log_filter.show[static_cast<std::size_t>(m.source)] = m.shown;
          }
        } else if constexpr (std::is_same_v<M, msg::SetLogLevel>) {
          log_filter.min_level = m.level;
        } else if constexpr (std::is_same_v<M, msg::ClearLog>) {
          log.lines.clear();
        } else if constexpr (std::is_same_v<M, msg::Log>) {
          log.push(std::move(m.line));
        } else if constexpr (std::is_same_v<M, msg::ServerPhaseMsg>) {
          apply_phase(*this, m.phase);
        } else if constexpr (std::is_same_v<M, msg::ServerAddresses>) {
          server_addresses = std::move(m.addresses);
        } else if constexpr (std::is_same_v<M, msg::ServerConnections>) {
          server_connections = m.count;
        } else if constexpr (std::is_same_v<M, msg::StartServer>) {
          // Once closing is agreed no start is accepted here, or a server could come up while the
          // window is on its way out.
          if (server_status.is_stopped_or_error() && !allow_close) pending_server_command = ServerCommandKind::Start;
        } else if constexpr (std::is_same_v<M, msg::StopServer>) {
          if (server_status.is_starting_or_running()) pending_server_command = ServerCommandKind::Stop;
        } else if constexpr (std::is_same_v<M, msg::UsePort>) {
          if (server_status.is_stopped_or_error()) {
            current_instance.bolt_port = m.port;
            // The MCP port gives way only when it equals the new Bolt port: with MCP on 7688,
            // choosing 7688 moves it to 7689, while choosing 7690 leaves it alone.
            if (current_instance.mcp_port == m.port) {
              current_instance.mcp_port = m.port == 65535 ? m.port : static_cast<std::uint16_t>(m.port + 1);
            }
          }
        } else if constexpr (std::is_same_v<M, msg::RequestQuit>) {
          request_quit(*this);
        } else if constexpr (std::is_same_v<M, msg::StopAndQuit>) {
          allow_close = true;
          confirm_quit = false;
          if (server_status.is_starting_or_running()) pending_server_command = ServerCommandKind::Stop;
        } else if constexpr (std::is_same_v<M, msg::CancelQuit>) {
          confirm_quit = false;
        } else if constexpr (std::is_same_v<M, msg::CopyInstancePassword> || std::is_same_v<M, msg::OpenWithSystem>) {
          // carried out by the frame
        } else if constexpr (std::is_same_v<M, msg::CopyToClipboard>) {
          push_toast("Copied to the clipboard", ToastKind::Info);
        } else if constexpr (std::is_same_v<M, msg::SetGraphDimension>) {
          prefs.graph.dimension = m.dimension;
        } else if constexpr (std::is_same_v<M, msg::SetGraphDepth>) {
          prefs.graph.depth = clamp_or(m.depth, 0.6f, 2.4f, 1.0f);
        } else if constexpr (std::is_same_v<M, msg::SetLabelColour>) {
          prefs.graph.colours[m.label] = m.colour;
        } else if constexpr (std::is_same_v<M, msg::SetLabelCaption>) {
          if (m.key) {
            prefs.graph.captions[m.label] = *m.key;
          } else {
            prefs.graph.captions.erase(m.label);
          }
        } else if constexpr (std::is_same_v<M, msg::StartMcp>) {
          // A start is taken only from Off or Failed. As the state turns to Starting before the
          // queued command runs, a second StartMcp in the same frame queues nothing.
          const bool idle = std::holds_alternative<McpStatus::Off>(mcp_status.state) ||
                            std::holds_alternative<McpStatus::Failed>(mcp_status.state);
          if (server_status.is_running() && idle) {
            mcp_status.state = McpStatus::Starting{};
            mcp_commands.push_back(McpCommand::Start);
          }
        } else if constexpr (std::is_same_v<M, msg::StopMcp>) {
          if (mcp_active(mcp_status)) {
            mcp_status.state = McpStatus::Stopping{};
            mcp_commands.push_back(McpCommand::Stop);
          }
        } else if constexpr (std::is_same_v<M, msg::SetMcpWithServer>) {
          current_instance.mcp_with_server = m.on;
        } else if constexpr (std::is_same_v<M, msg::SetMcpWrites>) {
          current_instance.mcp_writes = m.on;
          if (std::holds_alternative<McpStatus::Running>(mcp_status.state)) {
            mcp_status.state = McpStatus::Stopping{};
            mcp_commands.push_back(McpCommand::Restart);
          }
        } else if constexpr (std::is_same_v<M, msg::RefreshMcpTools>) {
          if (std::holds_alternative<McpStatus::Running>(mcp_status.state)) mcp_commands.push_back(McpCommand::RefreshTools);
        } else if constexpr (std::is_same_v<M, msg::McpStarted>) {
          if (m.error) {
            log.push(LogLine{*m.error, now_ms(), LogSource::Mcp, LogLevel::Error});
            mcp_status.state = McpStatus::Failed{*m.error};
          } else {
            mcp_status.state = McpStatus::Running{m.address};
            mcp_commands.push_back(McpCommand::RefreshTools);
            log.push(LogLine{fmt::format("MCP listening on http://{}/mcp", m.address), now_ms(), LogSource::Mcp,
                             LogLevel::Info});
          }
        } else if constexpr (std::is_same_v<M, msg::McpStopped>) {
          // The stop report of a restart leads on to a new start only if the server still runs.
          // Otherwise the state becomes Off, unless it is already Starting: a late report must not
          // hide a start under way. The pending mark is cleared on every path, so a later plain
          // stop does not start MCP again.
          if (mcp_restart_pending && server_status.is_running()) {
            mcp_status.state = McpStatus::Starting{};
            mcp_commands.push_back(McpCommand::Start);
          } else if (!std::holds_alternative<McpStatus::Starting>(mcp_status.state)) {
            mcp_status.state = McpStatus::Off{};
          }
          mcp_restart_pending = false;
        } else if constexpr (std::is_same_v<M, msg::EditorFocused>) {
          focus_editor = false;
        } else if constexpr (std::is_same_v<M, msg::SetSidebarFilter>) {
          sidebar_filters[m.panel] = std::move(m.text);
        } else if constexpr (std::is_same_v<M, msg::OpenPanel>) {
          prefs.panel = m.panel;
          layout.sidebar_open = true;
        } else if constexpr (std::is_same_v<M, msg::ToastMsg>) {
          push_toast(std::move(m.text), m.kind);
        } else if constexpr (std::is_same_v<M, msg::DismissToast>) {
          std::erase_if(toasts, [&](const Toast& t) { return t.id == m.id; });
        } else if constexpr (std::is_same_v<M, msg::EditorCursorServed>) {
          editor_cursor_request = false;
        }
      },
      message);
}

}  // namespace qdb::app
