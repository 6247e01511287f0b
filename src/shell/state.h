// state.h: AppState, the application's one record, owned by the GUI thread:
// the preferences, the workspace's records and files, the log, the local
// instance and server status, and the handles to the data folder and the
// credential store. This holds what the files, passwords and targets need;
// the message handler, frame update and worker handles build on it.
//
// Files: each of the three JSON files is read once at start-up; one that
// could not be read, or whose content its reader refused, joins
// untouched_files and is never written during the run, so nothing the user
// had is overwritten by defaults. Every save rewrites a whole file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "admin/mcp.h"
#include "admin/transfers.h"
#include "client/effects.h"
#include "client/query.h"
#include "client/threads.h"
#include "explore/explore.h"
#include "explore/graph_export.h"
#include "files/files.h"
#include "files/prefs.h"
#include "local/instance_ops.h"
#include "local/instances.h"
#include "local/local.h"
#include "local/log_buffer.h"
#include "platform/channel.h"
#include "platform/file_dialog.h"
#include "platform/secret_cache.h"
#include "platform/secrets.h"
#include "schedule/builder.h"
#include "schedule/view_state.h"
#include "shell/file_chooser.h"
#include "shell/file_requests.h"
#include "shell/message.h"
#include "shell/snippet_writer.h"
#include "shell/toast.h"
#include "storage/fs.h"
#include "util/clock.h"

namespace qdb::app {

// Why no target could be made for a job.
struct TargetRefusal {
  std::string text;
  // The password is being read from the credential store; the job should
  // wait for the answer (a frame is requested when it lands) and ask again.
  bool pending = false;
  // The connection whose form should open so the user can type its password.
  std::optional<std::string> ask_password_for;

  static TargetRefusal because(std::string text) { return TargetRefusal{std::move(text), false, std::nullopt}; }
  bool operator==(const TargetRefusal&) const = default;
};

inline constexpr std::string_view kPendingPasswordText = "Reading the password from the keyring…";

// What building the state takes from its surroundings.
struct StartupContext {
  std::optional<std::string> stored_prefs;  // the record under "qdbcorvane.prefs", when the shell has one
  Notifier repaint;                          // asks the GUI for a frame
  std::shared_ptr<FileSystem> fs;
  std::string data_folder;
  std::shared_ptr<SecretStore> secret_store;
  ServerLauncher launcher;
  BindHosts bind_hosts;
  const Clock* clock = &Clock::system();
  // The desktop's file chooser; none: the portal's.
  std::unique_ptr<FileDialogs> file_dialogs;
};

// A file chooser's answer to one file request, as the frame takes it.
struct FileAnswer {
  FileRequest request;
  FileDialogAnswer answer;
  // What was asked: the window's own chooser asks it again when the
  // desktop's could not be reached.
  FileDialogSpec spec;
  // A graph image waiting for its path: its extension and its bytes.
  std::optional<std::pair<std::string, std::string>> image;
};

inline constexpr std::string_view kInstanceTaskRunning = "Wait for the instance's archive or restore to finish.";

struct AppState {
  Prefs prefs;
  ExploreState explore;
  // The schedule view's state per query tab, dropped when the tab closes.
  ScheduleViewStates schedule_views;
  // The spatial view's state per query tab, dropped when the tab closes.
  SpatialViewStates spatial_views;
  // The schedule builder's kept model (the next opening starts from it) and
  // the working copy its window edits while open.
  BuilderModel schedule_builder = BuilderModel::defaults();
  std::optional<BuilderModel> schedule_builder_edit;
  LogBuffer log;
  LogFilter log_filter;
  Instances instances = Instances::with_default();
  // The working copy of the selected instance that the pages edit and the
  // server starts from; it reaches the list through ensure_default.
  Instance current_instance;
  ServerStatus server_status;
  // The local server's listening addresses while it runs ("127.0.0.1:7687",
  // "[::1]:7687").
  std::vector<std::string> server_addresses;
  std::uint64_t server_connections = 0;
  // The free port the port-conflict help offers, probed once when a start
  // failed on a taken port (on the instance's own bind host).
  std::optional<std::uint16_t> suggested_port;
  BindHosts bind_hosts;
  std::optional<ServerCommandKind> pending_server_command;  // carried out by the end of the frame
  bool allow_close = false;   // the window may close once the server is down
  bool confirm_quit = false;  // the quit confirmation is shown
  // An instance chosen while the server was busy, awaiting the
  // switch-instance confirmation; and one to select and start once the
  // server has stopped.
  std::optional<std::string> pending_switch;
  std::optional<std::string> switch_after_stop;
  std::optional<InstanceForm> instance_form;
  std::optional<DeleteDialog> delete_dialog;
  // Taken and carried out at the end of the frame; answered by a Done.
  std::optional<InstanceRequest> instance_request;
  // The instance whose folder a rename or delete being carried out may move;
  // no server starts on it until the Done has come back.
  std::optional<std::string> instance_work_on;

  DashboardState admin;
  Transfers transfers;
  std::vector<std::uint64_t> pending_transfers;  // their threads start at the end of the frame
  struct PendingReplace {
    TransferRequest request;
    std::string database;
    std::string typed;
  };
  std::optional<PendingReplace> pending_replace;
  std::optional<FileRequest> pending_file_dialog;
  // The file chooser, and its answers (drained by the frame).
  std::unique_ptr<FileDialogs> file_dialogs;
  Channel<FileAnswer>::Sender file_answer_sender;
  Channel<FileAnswer>::Receiver file_answers;
  // The window's own chooser while it is shown, and the request it answers.
  std::optional<FileChooser> file_chooser;
  FileAnswer file_chooser_for;
  std::optional<ImageFormat> pending_graph_image;
  // A PNG of a tab's graph waiting for the window to draw it: the graph
  // alone, off screen, at the canvas's size in points, whatever the window
  // shows around or over the canvas (the legend, a status bar, a canvas
  // reaching past the window's edge). The window hands the pixels over in
  // `graph_image`, which the next end of frame encodes and saves.
  struct GraphImageWait {
    std::uint64_t tab_id = 0;
    float width = 0, height = 0;
  };
  std::optional<GraphImageWait> graph_image_wait;
  struct GraphImage {
    RgbaImage image;  // premultiplied alpha, rows from the top
    float pixels_per_point = 1.0f;
  };
  std::optional<GraphImage> graph_image;
  std::optional<RenameEdit> rename;

  McpStatus mcp_status;
  std::vector<McpCommand> mcp_commands;  // carried out in order by the end of the frame
  bool mcp_restart_pending = false;
  std::uint64_t mcp_start_serial = 0;  // the current start's; earlier starts' reports are stale
  // The running endpoint, handed over by its start task; a stop moves it to
  // a task thread.
  std::unique_ptr<McpEndpoint> mcp_endpoint;
  McpTools mcp_tools;
  bool include_password = false;
  std::optional<std::string> mcp_password;
  std::vector<McpAuditEntry> mcp_audit;  // the newest kMcpAuditLimit, oldest first

  std::map<Panel, std::string> sidebar_filters;
  bool focus_editor = false;
  // The window's text zoom (Ctrl+Plus, Ctrl+Minus, Ctrl+0); not kept.
  float zoom = 1.0f;
  bool editor_cursor_request = false;

  // The supervisor of the local server; absent only in tests of the handler.
  std::optional<ServerHandle> supervisor;
  // Asks the GUI for a frame; never blocks.
  Notifier repaint;
  // The clipboard and the desktop's opener; unset without a window.
  std::function<void(const std::string&)> set_clipboard;
  std::function<Fallible<>(const std::string&)> open_with_system;
  // Carries out the MCP commands; its reports and the audit entries of tool
  // calls come back on the two receivers. Absent in tests of the handler.
  std::unique_ptr<McpController> mcp_controller;
  Channel<McpResult>::Receiver mcp_results;
  Channel<McpAuditEntry>::Receiver mcp_audit_feed;
  // Frame-level messages waiting for the keyring's answer, applied first
  // by the next frame's queue.
  std::vector<Message> deferred_messages;

  std::string data_folder;
  std::vector<StoredFile> untouched_files;
  std::shared_ptr<SecretStore> secret_store;
  std::unique_ptr<SecretCache> secret_cache;
  // Passwords of connections not kept in the credential store, by id.
  std::map<std::string, std::string> transient_passwords;

  // instances.json was read without error; otherwise it is never written
  // during the run.
  bool instances_writable = false;
  // The instances as last saved (or read): the per-frame check compares
  // against it.
  Instances saved_instances = Instances::with_default();

  // Work queued by messages, run in order by run_effects.
  std::vector<Effect> effects;
  Toasts toasts;  // at most kMaxToasts
  std::uint64_t toast_counter = 0;

  // Where jobs run: a new query thread each, whose outcome comes back over
  // task_sender. Unset, nothing starts.
  std::function<void(QueryJob, ServerTarget)> spawn_query_thread;
  // The threads it starts; quitting stops them (stop_workers).
  WorkerThreads workers;
  // Points the spawner at real query threads that answer over task_sender
  // and wake the frame through repaint.
  void start_query_threads();
  // Where a transfer's task runs: a new task thread each, answering over
  // task_sender with the work of task_work.
  std::function<void(TaskJob, std::uint64_t)> spawn_task_thread;
  TaskWork task_work;
  // Starts the pending transfers' tasks; one whose password is still being
  // read waits for the next frame.
  void start_tasks();
  // Applies a query thread's answer to its requester (a tab, the graph, a
  // panel, the dashboard, the connection form).
  void apply_worker_event(WorkerEvent event);
  // Cuts the workers' connections and joins them, waiting at most `wait`.
  void stop_workers(std::chrono::milliseconds wait);

  // Messages from work done off the GUI thread (instance requests), applied
  // by the next frame.
  Channel<Message>::Sender task_sender;
  Channel<Message>::Receiver task_messages;

  std::shared_ptr<FileSystem> fs;
  const Clock* clock = &Clock::system();
  // Counts the changes the window shows: every message applied, every toast
  // and log line. The frame loop draws again while it moved after drawing.
  std::uint64_t changes = 0;

  // Appends a log line of source app, stamped now.
  void log_app(LogLevel level, std::string text);
  std::int64_t now_ms() const;
  std::int64_t mono_ms() const;  // the steady clock, for toast lifetimes

  // Reads one file of the data folder: its document re-serialised compactly,
  // "null" when it does not exist, or nothing when it could not be read or
  // parsed (logged, and the file joins untouched_files).
  std::optional<std::string> load_json_file(StoredFile file);
  // The record's reader refused the text: log "Could not read {}: {}. It is
  // left as it is." and protect the file.
  void refuse_file(StoredFile file, std::string_view reason);
  bool is_untouched(StoredFile file) const;
  // connections.json and history.json into the workspace; a refused or
  // unreadable file leaves the empty default and is protected. The history
  // is deduplicated after loading.
  void load_connections();
  void load_history();
  // snippets.json through Library::load; a refused text is protected and
  // the workspace's library stays as it was.
  void load_snippets();

  // instances.json: on success the file becomes writable; otherwise
  // "{error}. Using a default instance; the file is left as it is." and the
  // default instance alone. The current instance becomes the selected one.
  void load_instances_file();
  // The per-frame save check: brings the list in line with the current
  // instance and, when the list or the selection changed since the last
  // check, writes instances.json (only while it is writable).
  void save_instances_if_changed();

  // Rewrites one file from the in-memory records, unless it is untouched.
  // A failure is logged as "Could not save {display}: {error}".
  void save_files(StoredFile file);

  // The Bolt target of the server selected in the workspace: a saved
  // connection with its password (typed this run, or from the credential
  // store), or the running local instance.
  std::expected<ServerTarget, TargetRefusal> current_target();
  // The DeleteSecret effect: removes the entry from the store (a failure is
  // logged once the store answers) and, for "connection:{}", forgets the
  // connection's transient password.
  void delete_secret(const std::string& entry);
  // Takes the credential store's answers: failed writes become log lines.
  void poll_secrets();

  // Builds the state before the first frame: preferences, the supervisor,
  // the data folder's files (a file that cannot be read is logged and left
  // as it is), then "Corvane {version} ready". Fails only when the
  // supervisor thread cannot be made.
  static Fallible<std::unique_ptr<AppState>> create(StartupContext ctx);

  // Applies one message; never blocks, never does input or output itself.
  void handle_message(Message message);
  void log_info(std::string text) { log_app(LogLevel::Info, std::move(text)); }

  // The frame's non-drawing steps. Server events: every event queued when
  // the call began, each applied as its message at once.
  void drain_server_events();
  // The MCP audit entries, then the controller's reports, each applied as
  // its message.
  void drain_mcp();
  // The file chooser's answers: a chosen path starts its transfer; a
  // desktop chooser that could not be reached is logged and the window's
  // own asks instead.
  void drain_file_answers();
  // A path chosen for the request: its transfer, file or image.
  void take_chosen_path(FileAnswer answer);
  // The window's chooser's work at the end of the frame, and its end.
  void run_file_chooser();
  void finish_file_chooser(FileDialogAnswer answer);
  // Opens the file chooser for the request (the starting folder is made
  // first; a failure there only leaves the chooser where it opens).
  void open_file_dialog(FileRequest request);
  // The graph image request for the current tab: an SVG is made now, a PNG
  // waits for the window to draw the graph; each then asks for a path.
  void save_graph_image(ImageFormat format);
  // The graph's pixels have come: they are encoded and a path asked for.
  void finish_graph_image();
  // Asks for a path for the image's bytes; written off the GUI thread.
  void open_image_dialog(std::string extension, std::string bytes);
  // A chosen collection file: the export's bytes are made here and written
  // on a task thread; an import's file is read on one (a regular file of at
  // most kLibraryFileLimit bytes). Each ends as msg::CollectionFile.
  void start_collection_file(const FileRequest& request, std::string path);
  void finish_collection_file(msg::CollectionFile done);
  // Applies ExpireToasts with the steady clock's now while any toast is
  // left; next_toast_wait_ms is when the frame must come back (16..10000).
  void expire_toasts();
  std::optional<std::int64_t> next_toast_wait_ms() const;
  // While the Server view is shown: the dashboard of the selected server is
  // refreshed at most every 3 seconds of the GUI clock; with no server to
  // show it is cleared.
  void server_view_upkeep(double now_seconds);
  std::optional<double> last_admin_refresh;

  // The user asked the window to close: false (and RequestQuit applied)
  // unless closing is allowed and the server is down.
  bool close_requested();
  // Applies the frame's queue in order; the three frame-level kinds are
  // carried out here.
  void apply_queue(std::vector<Message> queue);
  // The end of the frame: MCP commands, effects, the server command, the
  // instances save check; true when the window should close now.
  bool process_requests();

  // Appends a toast, the oldest going when there are more than three (their
  // deletions become final).
  void push_toast(std::string text, ToastKind kind, std::optional<UndoAction> undo = std::nullopt);
  // Toasts that left without Undo: a removed connection's password goes.
  void finalize_deletion(std::vector<Toast> gone);
  void undo_deletion(UndoAction action);
  // The undo copy and toast text of a deleting explore message, taken before
  // it is applied; none when it deletes nothing.
  std::optional<std::pair<UndoAction, std::string>> delete_with_undo(const ExploreMsg& message) const;
  // A text toast and a log line of source app at the level.
  void notify(LogLevel level, std::string text);

  void rename_row(RenameEdit edit);
  std::optional<std::string> rename_target_name(const RenameTarget& target) const;
  void start_transfer(TransferRequest request);
  // The server page shown now ("instance:{name}", or "connection:{id}" while
  // a saved connection is selected), and the page a transfer belongs to:
  // the instance's for its own jobs and archives, else the page it was
  // asked from. Each page lists only its own transfers.
  std::string page_place() const;
  std::string transfer_place(const TransferRequest& request) const;
  std::string transfer_database(const TransferRequest& request) const;
  // An archive or restore of the selected instance's data folder runs: its
  // server may not start, nor the instance be switched, renamed or deleted.
  bool instance_task_running() const;

  // Takes the MCP commands and carries each out; one that waits for a
  // keyring answer is tried again by the next frame.
  void run_mcp_commands();

  // The builder's working copy kept (KeepScheduleBuilder), or kept and its
  // call written into the current tab (WriteScheduleCall); nothing while
  // the builder is closed.
  void keep_schedule_builder();
  void write_schedule_call(bool run);
  // Applies the explore message with what the shell does around it.
  void apply_explore(ExploreMsg message);
  // Takes the pending instance request and starts carrying it out;
  // `start_sent`: a start of the local server went out this frame.
  void run_instance_request(bool start_sent = false);
  void drain_task_messages();

  // Takes the queue and carries each effect out in order; effects queued
  // meanwhile wait for the next call (SaveConnection runs the queue again
  // itself, so the new connection's listing starts at once). A failing
  // effect reports itself and the pass goes on.
  void run_effects();
  // The outcome of a connection test of the open form: a failure shows in
  // the form; success queues SaveConnection.
  void connection_tested(Fallible<std::string> outcome);

  // Saves snippets.json off the GUI thread; without one (a state built by
  // hand in a test) save_files writes it in place. Last, so that it is
  // stopped, after writing what is pending, before the rest goes.
  std::unique_ptr<SnippetWriter> snippet_writer;
};

// The target of the running local instance: its first listening address
// unless that is unspecified (0.0.0.0, ::), else 127.0.0.1 and its Bolt
// port; its user; the password of "instance:{name}:{user}", generated on
// first use.
std::expected<ServerTarget, TargetRefusal> connect_target_for(AppState& state);

}  // namespace qdb::app
