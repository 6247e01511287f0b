// message.h: Message, every change the window makes to the application
// state, in its 77 kinds. Views and dialogs append messages to the frame's
// queue while they draw; AppState::handle_message applies the queue in order
// after all drawing, and the frame update turns worker reports into
// messages too. Explore, administration and instance messages travel inside
// one kind each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "admin/admin.h"
#include "admin/mcp.h"
#include "admin/transfers.h"
#include "explore/explore.h"
#include "explore/graph_canvas.h"
#include "files/prefs.h"
#include "local/instance_ops.h"
#include "local/local.h"
#include "local/log_buffer.h"
#include "schedule/builder.h"
#include "schedule/view_state.h"
#include "shapes/spatial_view.h"
#include "shell/file_chooser.h"
#include "shell/toast.h"
#include "shell/workers.h"

namespace qdb::app {

// What an inline rename edits.
struct RenameTarget {
  struct Instance {
    std::string name;
    bool operator==(const Instance&) const = default;
  };
  struct Connection {
    std::string id;
    bool operator==(const Connection&) const = default;
  };
  struct Collection {
    std::string id;
    bool operator==(const Collection&) const = default;
  };
  struct Snippet {
    std::string collection_id;
    std::string snippet_id;
    bool operator==(const Snippet&) const = default;
  };
  struct Tab {
    std::uint64_t tab_id = 0;
    bool operator==(const Tab&) const = default;
  };
  std::variant<Instance, Connection, Collection, Snippet, Tab> target;
  bool operator==(const RenameTarget&) const = default;
};

struct RenameEdit {
  std::string text;
  RenameTarget target;
};

enum class ImageFormat : std::uint8_t { Png, Svg };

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
// Ctrl+Plus (1), Ctrl+Minus (-1), Ctrl+0 (0: back to normal).
struct Zoom { int step; };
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
struct Explore { ExploreMsg message; };
struct SetGraphDimension { Dimension dimension; };
struct SetGraphDepth { float depth; };
struct SetLabelColour { std::string label; Rgba colour; };
struct SetLabelCaption { std::string label; std::optional<std::string> key; };
// A change the graph view asks of the drawn graphs and their forms.
struct Graph { GraphMsg message; };
struct ChooseTransferFile { FileRequest request; };
struct OpenWithSystem { std::string path; };
struct StartTransfer { TransferRequest request; };
struct SetReplaceConfirmation { std::string text; };
struct ConfirmReplace {};
struct CancelReplace {};
struct TransferProgress { std::uint64_t id; std::uint64_t done; std::uint64_t total; };
struct TransferDone { std::uint64_t id; Fallible<std::string> result; std::vector<std::string> details = {}; };
struct StartMcp {};
struct StopMcp {};
struct SetMcpWithServer { bool on; };
struct SetMcpWrites { bool on; };
struct SetMcpIncludePassword { bool on; };
struct RefreshMcpTools {};
struct McpStarted { std::string address; std::optional<std::string> error; };
struct McpStopped {};
struct McpToolList { McpTools tools; };
struct McpAudit { McpAuditEntry entry; };
struct McpPassword { std::optional<std::string> password; };
struct Admin { AdminMessage message; };
struct EditorFocused {};
struct SetSidebarFilter { Panel panel; std::string text; };
struct BeginRename { RenameTarget target; };
struct SetRenameText { std::string text; };
struct CommitRename {};
struct CancelRename {};
struct OpenPanel { Panel panel; };
struct ToastMsg { std::string text; ToastKind kind; };
struct DismissToast { std::uint64_t id; };
struct UndoToast { std::uint64_t id; };
// The steady clock's milliseconds (toast lifetimes run on it).
struct ExpireToasts { std::int64_t now_mono_ms; };
struct FinalizeAllToasts {};
struct EditorCursorServed {};
struct SaveGraphImage { ImageFormat format; };
struct InstanceMessage { InstanceMsg message; };
// The connection form's test: the server's agent, or why it failed.
struct ConnectionChecked { Fallible<std::string> result; };
// A query thread's answer, applied by AppState::apply_worker_event.
struct Worker { WorkerEvent event; };
// A task thread's end of a collection file: the export written (the
// collection's name), or the import's bytes read; or why not.
struct CollectionFile { FileRequestKind kind; std::string name; std::string path; Fallible<std::string> result; };
// The schedule view's state for a tab's result after a frame changed it.
struct SetScheduleView { std::uint64_t tab_id; ScheduleViewState state; };
// The schedule builder's working copy after a frame of edits; dropped while
// the builder is closed.
struct ScheduleBuilderChanged { BuilderModel model; };
// The working copy becomes the kept model and the builder closes.
struct KeepScheduleBuilder {};
// Keeps the working copy like KeepScheduleBuilder and puts its call into the
// current tab; with `run`, runs it there (in the Schedule view unless it
// writes bookings).
struct WriteScheduleCall { bool run = false; };
// The spatial view's state for a tab after a frame changed it.
struct SetSpatialView { std::uint64_t tab_id; SpatialViewState state; };
// A step of the window's own file chooser.
struct Chooser { ChooserMsg message; };
}  // namespace msg

using Message = std::variant<
    msg::SetView, msg::TogglePanel, msg::SetTheme, msg::SetLook, msg::ToggleSidebar, msg::ToggleInfo, msg::ShowInfo,
    msg::ToggleLog, msg::SetLogHeight, msg::SetEditorHeight, msg::SetLogFilter, msg::SetLogSource, msg::SetLogLevel,
    msg::ClearLog, msg::Log, msg::ServerPhaseMsg, msg::ServerAddresses, msg::ServerConnections, msg::StartServer,
    msg::StopServer, msg::UsePort, msg::RequestQuit, msg::StopAndQuit, msg::CancelQuit, msg::CopyInstancePassword,
    msg::CopyToClipboard, msg::Explore, msg::SetGraphDimension, msg::SetGraphDepth, msg::SetLabelColour,
    msg::SetLabelCaption, msg::ChooseTransferFile, msg::OpenWithSystem, msg::StartTransfer,
    msg::SetReplaceConfirmation, msg::ConfirmReplace, msg::CancelReplace, msg::TransferProgress, msg::TransferDone,
    msg::StartMcp, msg::StopMcp, msg::SetMcpWithServer, msg::SetMcpWrites, msg::SetMcpIncludePassword,
    msg::RefreshMcpTools, msg::McpStarted, msg::McpStopped, msg::McpToolList, msg::McpAudit, msg::McpPassword,
    msg::Admin, msg::EditorFocused, msg::SetSidebarFilter, msg::BeginRename, msg::SetRenameText, msg::CommitRename,
    msg::CancelRename, msg::OpenPanel, msg::ToastMsg, msg::DismissToast, msg::UndoToast, msg::ExpireToasts,
    msg::FinalizeAllToasts, msg::EditorCursorServed, msg::SaveGraphImage, msg::InstanceMessage, msg::ConnectionChecked,
    msg::Worker, msg::CollectionFile, msg::SetScheduleView, msg::Zoom, msg::Graph, msg::ScheduleBuilderChanged,
    msg::KeepScheduleBuilder, msg::WriteScheduleCall, msg::SetSpatialView, msg::Chooser>;
static_assert(std::variant_size_v<Message> == 77);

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

enum class ServerCommandKind : std::uint8_t { Start, Stop };

}  // namespace qdb::app
