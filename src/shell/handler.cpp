// The central handler: every message the window or a worker report becomes
// is applied here, on the GUI thread, as a plain change of state. Work that
// touches files, the keyring or threads is queued (effects, MCP commands,
// the pending server command) for the end of the frame.

#include <algorithm>
#include <utility>
#include <cmath>

#include <fmt/format.h>

#include "shell/state.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

// A NaN or an infinity gives the fallback, not a bound: std::clamp compares with <, which is false
// for NaN, so NaN would pass straight through into the layout. With bounds 90 and 600 and fallback
// 200, 1000 gives 600, 20 gives 90 and NaN gives 200.
float clamp_or(float v, float lo, float hi, float fallback) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}

// Starting counts as active so that a stop also reaches an MCP server that is still coming up.
// Stopping does not count, which keeps a second Stop from being queued while the first is under
// way.
bool mcp_active(const McpStatus& s) {
  return std::holds_alternative<McpStatus::Running>(s.state) || std::holds_alternative<McpStatus::Starting>(s.state);
}

// The current status decides whether the phase may follow it. A refused phase is logged and
// changes nothing else; an accepted one is held in next until the state that depends on it has
// been adjusted, then stored.
void apply_phase(AppState& st, const ServerPhase& phase) {
  auto next = st.server_status.apply_phase(phase);
  if (!next) {
    st.log_app(LogLevel::Warn, fmt::format("ignored server event: {}", next.error()));
    return;
  }
  // MCP may only be active while the database server runs. Marking it Stopping at once makes
  // mcp_active false, so when a stopping phase is followed by a stopped one, Stop is queued once.
  if (!next->is_running() && mcp_active(st.mcp_status)) {
    st.mcp_status.state = McpStatus::Stopping{};
    st.mcp_commands.push_back(McpCommand::Stop);
  }
  if (next->is_stopped_or_error()) {
    // Addresses and the connection count describe a live server. A count left over here would make
    // request_quit ask about connections that no longer exist.
    st.server_addresses.clear();
    st.server_connections = 0;
    // A failed server also drops the switch that was waiting for it to stop, so a later clean stop
    // does not carry out an old request.
    if (std::holds_alternative<ServerStatus::Error>(next->state)) st.switch_after_stop.reset();
  }
  st.server_status = std::move(*next);
  // Cleared on each accepted phase, so a suggestion lasts only as long as the error it answers.
  st.suggested_port.reset();
  // The port clash is recognised by the wording of the error alone. If that message is reworded,
  // no port is suggested any more.
  if (const auto* e = std::get_if<ServerStatus::Error>(&st.server_status.state);
      e && e->message.find("already in use") != std::string::npos) {
    // The search begins one above the port that was taken: 7687 starts it at 7688. 65535 is kept
    // as it is, because adding one would wrap to 0 in 16 bits.
    const std::uint16_t port = st.current_instance.bolt_port;
    // The port has to be free on the host the instance binds to, so the choice follows its network
    // or loopback access.
    const std::string& host =
        st.current_instance.access == InstanceAccess::Network ? st.bind_hosts.network : st.bind_hosts.loopback;
    st.suggested_port = find_free_port(port == 65535 ? port : static_cast<std::uint16_t>(port + 1), host);
  }
  // Comes last, so that the switch finds the stopped status already stored and the addresses and
  // count cleared.
  if (std::holds_alternative<ServerStatus::Stopped>(st.server_status.state)) Instances::switch_after_stop(st);
}

// Unreadable entries and plain messages go to the log only; a tool call also goes into mcp_audit.
// An unreadable entry is logged under the current time, the other two under the time they carry.
void record_mcp_audit(AppState& st, McpAuditEntry entry) {
  if (entry.unreadable) {
    st.log.push(LogLine{*entry.unreadable, st.now_ms(), LogSource::Mcp, LogLevel::Info});
    return;
  }
  if (entry.message) {
    st.log.push(LogLine{std::move(*entry.message), entry.time_ms, LogSource::Mcp, LogLevel::Info});
    return;
  }
  // A call that reached no database (the documentation tools) names none.
  const std::string on = entry.database.empty() ? std::string() : fmt::format(" on {}", entry.database);
  // A call gives a line such as "query · ok by reader on main · 3 rows · 12 ms". With an empty
  // database name the " on main" part is left out.
  const std::string text = fmt::format("{} \u00b7 {} by {}{} \u00b7 {} rows \u00b7 {} ms", entry.tool, entry.outcome,
                                       entry.user, on, entry.rows, entry.duration_ms);
  st.log.push(LogLine{text, entry.time_ms, LogSource::Mcp, entry.outcome == "ok" ? LogLevel::Info : LogLevel::Warn});
  // The entry is moved away here, so the log line above, which reads its time and outcome, has to
  // come first.
  st.mcp_audit.push_back(std::move(entry));
  // Drops the oldest entries from the front and keeps the newest kMcpAuditLimit. The size test is
  // also needed for the iterator arithmetic: with fewer entries, end() minus the limit would lie
  // before begin().
  if (st.mcp_audit.size() > kMcpAuditLimit) {
    st.mcp_audit.erase(st.mcp_audit.begin(), st.mcp_audit.end() - static_cast<std::ptrdiff_t>(kMcpAuditLimit));
  }
}

// Either lets the window close through allow_close or asks through confirm_quit. The cases are
// tested in order, so a running archive or restore asks even when the server is stopped. Once
// allow_close is set, a further request asks nothing.
void request_quit(AppState& st) {
  // Quitting in the middle of an archive or restore is asked first.
  if (st.instance_task_running() && !st.allow_close) {
    st.confirm_quit = true;
  } else if (!st.server_status.is_starting_or_running()) {
    st.allow_close = true;
  } else if (st.server_connections == 0 || st.allow_close) {
    // Nobody is connected, or closing has already been agreed, so the server is stopped without a
    // question. With open connections the last branch asks instead.
    st.allow_close = true;
    st.pending_server_command = ServerCommandKind::Stop;
  } else {
    st.confirm_quit = true;
  }
}

}  // namespace

// Counts each message as a change, even one its branch then ignores. The message is taken by value
// and visited through a non-const reference, so branches can move the payload out; anything needed
// after such a move must be read before it.
void AppState::handle_message(Message message) {
  ++changes;
  LayoutPrefs& layout = prefs.layout;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::SetView>) {
          prefs.view = m.view;
        } else if constexpr (std::is_same_v<M, msg::TogglePanel>) {
          // Asking for the panel already on show closes the sidebar; any other request opens it on
          // that panel. Closing leaves prefs.panel alone, so ToggleSidebar brings the same panel
          // back.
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
        } else if constexpr (std::is_same_v<M, msg::Zoom>) {
          // Tenths, so that steps in and out come back to the same size.
          const float tenths = m.step == 0 ? 10.0f : std::round(zoom * 10.0f) + static_cast<float>(m.step);
          zoom = std::clamp(tenths, 5.0f, 20.0f) / 10.0f;
        } else if constexpr (std::is_same_v<M, msg::SetLogFilter>) {
          log_filter.text = std::move(m.text);
        } else if constexpr (std::is_same_v<M, msg::SetLogSource>) {
          // The source is used as an index into show, so a value outside the array is ignored
          // instead of writing past its end.
          if (static_cast<std::size_t>(m.source) < log_filter.show.size()) {
            log_filter.show[static_cast<std::size_t>(m.source)] = m.shown;
          }
        } else if constexpr (std::is_same_v<M, msg::SetLogLevel>) {
          log_filter.min_level = m.level;
        } else if constexpr (std::is_same_v<M, msg::ClearLog>) {
          log.clear();
        } else if constexpr (std::is_same_v<M, msg::Log>) {
          log.push(std::move(m.line));
        } else if constexpr (std::is_same_v<M, msg::ServerPhaseMsg>) {
          apply_phase(*this, m.phase);
        } else if constexpr (std::is_same_v<M, msg::ServerAddresses>) {
          server_addresses = std::move(m.addresses);
        } else if constexpr (std::is_same_v<M, msg::ServerConnections>) {
          server_connections = m.count;
        } else if constexpr (std::is_same_v<M, msg::StartServer>) {
          // An archive or restore refuses the start with a notice. Otherwise a start is dropped
          // quietly unless the server is stopped or failed and the application is not already
          // closing.
          if (instance_task_running()) {
            notify(LogLevel::Warn, std::string(kInstanceTaskRunning));
          } else if (server_status.is_stopped_or_error() && !allow_close) {
            pending_server_command = ServerCommandKind::Start;
          }
        } else if constexpr (std::is_same_v<M, msg::StopServer>) {
          // Only the command is queued. server_status moves on when the matching phase message
          // reaches apply_phase.
          if (server_status.is_starting_or_running()) pending_server_command = ServerCommandKind::Stop;
        } else if constexpr (std::is_same_v<M, msg::UsePort>) {
          // The port changes only while the server is down. If MCP already had that port it moves
          // up by one: choosing 7688 when mcp_port is 7688 leaves the server on 7688 and MCP on
          // 7689.
          if (server_status.is_stopped_or_error()) {
            current_instance.bolt_port = m.port;
            if (current_instance.mcp_port == m.port) {
              current_instance.mcp_port = m.port == 65535 ? m.port : static_cast<std::uint16_t>(m.port + 1);
            }
          }
        } else if constexpr (std::is_same_v<M, msg::RequestQuit>) {
          request_quit(*this);
        } else if constexpr (std::is_same_v<M, msg::StopAndQuit>) {
          // Setting allow_close also blocks StartServer, so no new start can be queued between
          // this answer and the close.
          allow_close = true;
          confirm_quit = false;
          if (server_status.is_starting_or_running()) pending_server_command = ServerCommandKind::Stop;
        } else if constexpr (std::is_same_v<M, msg::CancelQuit>) {
          confirm_quit = false;
        } else if constexpr (std::is_same_v<M, msg::CopyInstancePassword> || std::is_same_v<M, msg::OpenWithSystem>) {
          // carried out by the frame
        } else if constexpr (std::is_same_v<M, msg::CopyToClipboard>) {
          push_toast("Copied to the clipboard", ToastKind::Info);
        } else if constexpr (std::is_same_v<M, msg::Explore>) {
          apply_explore(std::move(m.message));
        } else if constexpr (std::is_same_v<M, msg::ScheduleBuilderChanged>) {
          // A change that arrives after the builder was closed is dropped; storing it would open
          // the builder again.
          if (schedule_builder_edit) schedule_builder_edit = std::move(m.model);
        } else if constexpr (std::is_same_v<M, msg::KeepScheduleBuilder>) {
          keep_schedule_builder();
        } else if constexpr (std::is_same_v<M, msg::WriteScheduleCall>) {
          write_schedule_call(m.run);
        } else if constexpr (std::is_same_v<M, msg::SetSpatialView>) {
          // State is kept only for a tab that still exists, so a message arriving after its tab
          // was closed leaves no entry behind.
          if (std::ranges::any_of(explore.tabs, [&](const QueryTab& t) { return t.id == m.tab_id; })) {
            spatial_views[m.tab_id] = std::move(m.state);
          }
        } else if constexpr (std::is_same_v<M, msg::SetScheduleView>) {
          if (std::ranges::any_of(explore.tabs, [&](const QueryTab& t) { return t.id == m.tab_id; })) {
            schedule_views[m.tab_id] = m.state;
          }
        } else if constexpr (std::is_same_v<M, msg::SetGraphDimension>) {
          prefs.graph.dimension = m.dimension;
        } else if constexpr (std::is_same_v<M, msg::SetGraphDepth>) {
          prefs.graph.depth = clamp_or(m.depth, 0.6f, 2.4f, 1.0f);
        } else if constexpr (std::is_same_v<M, msg::SetLabelColour>) {
          prefs.graph.colours[m.label] = m.colour;
        } else if constexpr (std::is_same_v<M, msg::SetLabelCaption>) {
          // Without a key the label's own choice is removed from the map, rather than stored as an
          // empty caption.
          if (m.key) {
            prefs.graph.captions[m.label] = *m.key;
          } else {
            prefs.graph.captions.erase(m.label);
          }
        } else if constexpr (std::is_same_v<M, msg::Graph>) {
          // Some graph messages lead to an exploration message. It goes through apply_explore, so
          // it gets the same toasts and clean-up as one sent directly.
          if (auto next = apply_graph_msg(explore, prefs.graph, std::move(m.message))) apply_explore(std::move(*next));
        } else if constexpr (std::is_same_v<M, msg::ChooseTransferFile>) {
          pending_file_dialog = std::move(m.request);
        } else if constexpr (std::is_same_v<M, msg::StartTransfer>) {
          if (m.request.replaces_data()) {
            // A request that replaces data waits in pending_replace until the database name has
            // been typed. The name is worked out before the request is moved into the pending
            // record.
            std::string database = transfer_database(m.request);
            pending_replace = PendingReplace{std::move(m.request), std::move(database), ""};
          } else {
            start_transfer(std::move(m.request));
          }
        } else if constexpr (std::is_same_v<M, msg::SetReplaceConfirmation>) {
          if (pending_replace) pending_replace->typed = std::move(m.text);
        } else if constexpr (std::is_same_v<M, msg::ConfirmReplace>) {
          // The typed name is checked again here: the button's state is only
          // what the frame drew.
          if (pending_replace && transfers.can_start() && confirmation_matches(pending_replace->typed, pending_replace->database)) {
            // The pending request is taken out before the transfer starts, so a second
            // confirmation finds nothing and cannot start it twice.
            start_transfer(std::exchange(pending_replace, std::nullopt)->request);
          }
        } else if constexpr (std::is_same_v<M, msg::CancelReplace>) {
          pending_replace.reset();
        } else if constexpr (std::is_same_v<M, msg::CollectionFile>) {
          finish_collection_file(std::move(m));
        } else if constexpr (std::is_same_v<M, msg::TransferProgress>) {
          transfers.progress(m.id, m.done, m.total);
        } else if constexpr (std::is_same_v<M, msg::TransferDone>) {
          // The text is copied to the log and the toast first and moved into the transfer's final
          // state last. Moving it earlier would leave those two with an emptied string.
          if (m.result) {
            log_app(LogLevel::Info, *m.result);
            push_toast(*m.result, ToastKind::Info);
            transfers.finish(m.id, Transfer::Done{std::move(*m.result), std::move(m.details)});
          } else {
            log_app(LogLevel::Error, m.result.error());
            push_toast(m.result.error(), ToastKind::Error);
            transfers.finish(m.id, Transfer::Failed{std::move(m.result.error())});
          }
        } else if constexpr (std::is_same_v<M, msg::StartMcp>) {
          // A start is accepted only from Off or Failed, so one sent during Stopping is ignored.
          // The status becomes Starting right away, which makes a repeated click queue nothing
          // more.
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
          // A running MCP server has to restart to take up the new setting. It passes through
          // Stopping, and the McpStopped branch queues the new start if mcp_restart_pending is set
          // by then.
          if (std::holds_alternative<McpStatus::Running>(mcp_status.state)) {
            mcp_status.state = McpStatus::Stopping{};
            mcp_commands.push_back(McpCommand::Restart);
          }
        } else if constexpr (std::is_same_v<M, msg::SetMcpIncludePassword>) {
          include_password = m.on;
          // The password is fetched only when asked for and forgotten when the option goes off. A
          // fetch may still be under way at that moment, which is why the McpPassword branch
          // checks include_password before it keeps the answer.
          if (m.on) {
            mcp_commands.push_back(McpCommand::FetchPassword);
          } else {
            mcp_password.reset();
          }
        } else if constexpr (std::is_same_v<M, msg::RefreshMcpTools>) {
          if (std::holds_alternative<McpStatus::Running>(mcp_status.state)) mcp_commands.push_back(McpCommand::RefreshTools);
        } else if constexpr (std::is_same_v<M, msg::McpStarted>) {
          if (m.error) {
            log.push(LogLine{*m.error, now_ms(), LogSource::Mcp, LogLevel::Error});
            mcp_status.state = McpStatus::Failed{*m.error};
          } else {
            mcp_status.state = McpStatus::Running{m.address};
            // A stop empties the tool list, so each successful start asks for it again.
            mcp_commands.push_back(McpCommand::RefreshTools);
            log.push(LogLine{fmt::format("MCP listening on http://{}/mcp", m.address), now_ms(), LogSource::Mcp,
                             LogLevel::Info});
          }
        } else if constexpr (std::is_same_v<M, msg::McpStopped>) {
          // A restart goes ahead only if the database server still runs. Without one, the status
          // becomes Off unless it is Starting: a start already begun must not be overwritten by
          // the report of an earlier stop.
          if (mcp_restart_pending && server_status.is_running()) {
            mcp_status.state = McpStatus::Starting{};
            mcp_commands.push_back(McpCommand::Start);
          } else if (!std::holds_alternative<McpStatus::Starting>(mcp_status.state)) {
            mcp_status.state = McpStatus::Off{};
          }
          // Cleared whichever way it went, so one restart request leads to at most one start.
          mcp_restart_pending = false;
          mcp_tools = McpTools{};
        } else if constexpr (std::is_same_v<M, msg::McpToolList>) {
          mcp_tools = std::move(m.tools);
        } else if constexpr (std::is_same_v<M, msg::McpAudit>) {
          record_mcp_audit(*this, std::move(m.entry));
        } else if constexpr (std::is_same_v<M, msg::McpPassword>) {
          if (include_password) {
            mcp_password = std::move(m.password);
          }
        } else if constexpr (std::is_same_v<M, msg::Admin>) {
          // A batch that ran may have made or dropped a database: the
          // sidebar's list of the same server is read again.
          const auto* finished = std::get_if<admin_msg::Finished>(&m.message);
          // finished points into the message, which is moved away on the next line, so the outcome
          // is noted first.
          const bool changed = finished && finished->result.has_value();
          admin_apply(admin, std::move(m.message), effects);
          if (changed) explore.update(explore_msg::RefreshDatabases{}, effects, now_ms());
        } else if constexpr (std::is_same_v<M, msg::EditorFocused>) {
          focus_editor = false;
        } else if constexpr (std::is_same_v<M, msg::SetSidebarFilter>) {
          sidebar_filters[m.panel] = std::move(m.text);
        } else if constexpr (std::is_same_v<M, msg::BeginRename>) {
          // A target that no longer exists has no name, and then no edit is opened. Otherwise the
          // edit starts with the present name, and a pending request to focus the editor is
          // dropped so that it does not take the keyboard from the name field.
          if (auto name = rename_target_name(m.target)) {
            rename = RenameEdit{std::move(*name), std::move(m.target)};
            focus_editor = false;
          }
        } else if constexpr (std::is_same_v<M, msg::SetRenameText>) {
          if (rename) rename->text = std::move(m.text);
        } else if constexpr (std::is_same_v<M, msg::CommitRename>) {
          if (!rename) return;
          // The edit is taken out before rename_row runs, because a refused name puts a new edit
          // into rename. Focus goes back to the editor only for a tab whose rename was not
          // reopened.
          RenameEdit edit = *std::exchange(rename, std::nullopt);
          const bool tab = std::holds_alternative<RenameTarget::Tab>(edit.target.target);
          rename_row(std::move(edit));
          if (tab && !rename) focus_editor = true;
        } else if constexpr (std::is_same_v<M, msg::CancelRename>) {
          if (!rename) return;
          if (std::holds_alternative<RenameTarget::Tab>(rename->target.target)) focus_editor = true;
          rename.reset();
        } else if constexpr (std::is_same_v<M, msg::OpenPanel>) {
          prefs.panel = m.panel;
          layout.sidebar_open = true;
        } else if constexpr (std::is_same_v<M, msg::ToastMsg>) {
          push_toast(std::move(m.text), m.kind);
        } else if constexpr (std::is_same_v<M, msg::DismissToast>) {
          // Once the toast is gone its undo can no longer be reached, so the deletion behind it is
          // completed. UndoToast takes the toast in the same way, and since it is then off the
          // list, neither expiry nor a second click can act on it again.
          if (auto t = toasts.take(m.id)) finalize_deletion({std::move(*t)});
        } else if constexpr (std::is_same_v<M, msg::UndoToast>) {
          if (auto t = toasts.take(m.id); t && t->undo) undo_deletion(std::move(*t->undo));
        } else if constexpr (std::is_same_v<M, msg::ExpireToasts>) {
          finalize_deletion(toasts.take_expired(m.now_mono_ms));
        } else if constexpr (std::is_same_v<M, msg::FinalizeAllToasts>) {
          finalize_deletion(toasts.take_all());
        } else if constexpr (std::is_same_v<M, msg::EditorCursorServed>) {
          editor_cursor_request = false;
        } else if constexpr (std::is_same_v<M, msg::SaveGraphImage>) {
          pending_graph_image = m.format;
        } else if constexpr (std::is_same_v<M, msg::Chooser>) {
          // Messages that come after the chooser has closed are ignored. The chooser is finished
          // only when apply_chooser returns an answer.
          if (file_chooser) {
            if (auto answer = apply_chooser(*file_chooser, std::move(m.message))) finish_file_chooser(std::move(*answer));
          }
        } else if constexpr (std::is_same_v<M, msg::ConnectionChecked>) {
          connection_tested(std::move(m.result));
        } else if constexpr (std::is_same_v<M, msg::InstanceMessage>) {
          Instances::apply(*this, std::move(m.message));
        } else if constexpr (std::is_same_v<M, msg::Worker>) {
          apply_worker_event(std::move(m.event));
        }
      },
      message);
}

}  // namespace qdb::app

namespace qdb::app {
namespace {

namespace em = explore_msg;

std::string trimmed_text(std::string_view s) { return std::string(trim_white_space(s)); }

// An index beyond the end appends, since the list may have shrunk since the item was removed:
// index 5 in a list of two inserts at 2.
template <class T>
void insert_at(std::vector<T>& list, std::size_t index, T item) {
  index = std::min(index, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

}  // namespace

std::int64_t AppState::mono_ms() const { return static_cast<std::int64_t>(clock->mono_nanos() / 1'000'000); }

// Beyond kMaxToasts the oldest toasts are pushed out, and with them the chance to undo, so their
// deletions are completed just as if they had been dismissed. The rising counter gives each toast
// its own id for the dismiss and undo messages.
void AppState::push_toast(std::string text, ToastKind kind, std::optional<UndoAction> undo) {
  ++changes;
  toasts.list.push_back(Toast{++toast_counter, std::move(text), kind, now_ms(), mono_ms(), std::move(undo)});
  std::vector<Toast> pushed_out;
  while (toasts.list.size() > kMaxToasts) {
    pushed_out.push_back(std::move(toasts.list.front()));
    toasts.list.erase(toasts.list.begin());
  }
  finalize_deletion(std::move(pushed_out));
}

// The log takes its text first, because the toast then moves it. Error and anything above it
// becomes an error toast, Warn a warning, and lower levels plain information.
void AppState::notify(LogLevel level, std::string text) {
  log_app(level, text);
  const ToastKind kind = level >= LogLevel::Error ? ToastKind::Error
                         : level == LogLevel::Warn ? ToastKind::Warning
                                                   : ToastKind::Info;
  push_toast(std::move(text), kind);
}

// Of the undoable deletions only a removed connection has something left to clear: its stored
// password. Deleting it is put off until the undo is gone, so a connection brought back still
// finds its password.
void AppState::finalize_deletion(std::vector<Toast> gone) {
  for (auto& t : gone) {
    if (!t.undo) continue;
    const auto* removed = std::get_if<UndoAction::RemovedConnection>(&t.undo->action);
    if (!removed) continue;
    // Undo of an earlier removal may have brought the same id back: its
    // password belongs to a live connection now.
    const std::string& id = removed->connection.id;
    const bool live = std::any_of(explore.connections.begin(), explore.connections.end(),
                                  [&](const SavedConnection& c) { return c.id == id; });
    // Built in place: GCC 12 warns (wrongly) of an uninitialised variant
    // when the temporary is moved in here.
    if (!live) effects.emplace_back().effect.emplace<Effect::DeleteSecret>(Effect::DeleteSecret{connection_entry(id)});
  }
}

// Puts the deleted row back near its old position and queues a save of the file that holds it. The
// action is taken by value, so the row can be moved into its list.
void AppState::undo_deletion(UndoAction action) {
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, UndoAction::RemovedHistoryEntry>) {
          explore.history.put_back(a.index, std::move(a.entry));
          effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
        } else if constexpr (std::is_same_v<A, UndoAction::RemovedConnection>) {
          auto& list = explore.connections;
          // If the id is already in the list, inserting it again would give two connections the
          // same id and make lookups by id ambiguous.
          const bool back = std::any_of(list.begin(), list.end(),
                                        [&](const SavedConnection& c) { return c.id == a.connection.id; });
          if (!back) insert_at(list, a.index, std::move(a.connection));
          effects.push_back(Effect{Effect::SaveFile{StoredFile::ConnectionsFile}});
        } else if constexpr (std::is_same_v<A, UndoAction::DeletedSnippet>) {
          // Tabs still linked to the snippet take its name again. This reads a.snippet, so it has
          // to happen before put_back moves it away.
          for (auto& tab : explore.tabs) {
            if (tab.link && tab.link->collection_id == a.collection_id && tab.link->snippet_id == a.snippet.id) {
              tab.title = a.snippet.name;
            }
          }
          // put_back fails when the collection is no longer there. Then nothing is saved and the
          // library keeps its generation number.
          if (explore.library.put_back(a.collection_id, a.position, std::move(a.snippet))) {
            explore.library_generation = next_library_generation();
            effects.push_back(Effect{Effect::SaveFile{StoredFile::SnippetsFile}});
          } else {
            push_toast("Its collection has been deleted too.", ToastKind::Warning);
          }
        }
      },
      action.action);
}

// Must be called before explore.update, while the row still exists: it copies the row, its index
// and the toast text. Other messages, and ids or indexes that match nothing, give nullopt, so no
// toast offers an undo for a deletion that did not happen.
std::optional<std::pair<UndoAction, std::string>> AppState::delete_with_undo(const ExploreMsg& message) const {
  if (const auto* m = std::get_if<em::DeleteConnection>(&message)) {
    const auto& list = explore.connections;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id != m->connection_id) continue;
      return std::pair{UndoAction{UndoAction::RemovedConnection{list[i], i}}, fmt::format("Removed {}", list[i].name)};
    }
  } else if (const auto* m = std::get_if<em::RemoveHistoryEntry>(&message)) {
    if (m->index < explore.history.entries.size()) {
      return std::pair{UndoAction{UndoAction::RemovedHistoryEntry{explore.history.entries[m->index], m->index}},
                       std::string("Removed from history")};
    }
  } else if (const auto* m = std::get_if<em::RemoveSnippet>(&message)) {
    if (const Collection* c = explore.library.find_collection(m->snippet.collection_id)) {
      for (std::size_t i = 0; i < c->snippets.size(); ++i) {
        if (c->snippets[i].id != m->snippet.snippet_id) continue;
        return std::pair{UndoAction{UndoAction::DeletedSnippet{c->id, c->snippets[i], i}},
                         fmt::format("Deleted {} from {}", c->snippets[i].name, c->name)};
      }
    }
  }
  return std::nullopt;
}

// Turns the working copy into the kept one. The reset is needed because moving out of an optional
// leaves it holding a moved-from value, and the builder would still count as open.
void AppState::keep_schedule_builder() {
  if (!schedule_builder_edit) return;
  schedule_builder = std::move(*schedule_builder_edit);
  schedule_builder_edit.reset();
}

void AppState::write_schedule_call(bool run) {
  if (!schedule_builder_edit) return;
  // The call and the output kind are read before keep_schedule_builder empties the edit.
  std::string call = build_solve_call(*schedule_builder_edit);
  const bool writes = schedule_builder_edit->output == BuilderOutput::WriteBookings;
  keep_schedule_builder();
  // The query is set before the run, so Run finds the new call in the editor. A call that writes
  // bookings leaves the result view as it was; any other switches it to the schedule.
  apply_explore(em::SetQuery{std::move(call)});
  if (!run) return;
  if (!writes) apply_explore(em::SetResultView{ResultView::Schedule});
  apply_explore(em::Run{});
}

// Wraps explore.update. Whatever depends on the message or on the state before it is gathered
// first, because update takes the message away and may delete the rows it names; resets, toasts
// and clean-up follow.
void AppState::apply_explore(ExploreMsg message) {
  // The builder opens on a copy, so changes stay apart from the kept version until
  // keep_schedule_builder runs.
  if (std::holds_alternative<em::OpenScheduleBuilder>(message)) schedule_builder_edit = schedule_builder;
  if (std::holds_alternative<em::CloseScheduleBuilder>(message)) keep_schedule_builder();
  const auto* chooses = std::get_if<em::ChooseServer>(&message);
  // Compared before the update changes selected_server. Choosing the server already selected
  // leaves the admin page as it is.
  const bool reset_admin = chooses && chooses->server != explore.selected_server;
  if (std::holds_alternative<em::OpenHistoryEntry>(message) || std::holds_alternative<em::OpenSnippet>(message) ||
      std::holds_alternative<em::NewSnippetIn>(message)) {
    prefs.view = View::Explore;
    focus_editor = true;
    editor_cursor_request = true;
  }
  if (std::holds_alternative<em::SaveSnippet>(message) || std::holds_alternative<em::SubmitSnippetForm>(message)) {
    prefs.layout.sidebar_open = true;
    prefs.panel = Panel::Snippets;
  }
  auto undo = delete_with_undo(message);
  std::optional<std::string> deleted_collection;
  // The confirmation itself names no collection; the pending delete does. Its name is copied now
  // because the toast is shown after the collection has gone.
  if (std::holds_alternative<em::ConfirmDeleteCollection>(message) && explore.pending_collection_delete) {
    if (const Collection* c = explore.library.find_collection(*explore.pending_collection_delete)) {
      deleted_collection = c->name;
    }
  }
  const bool new_snippet = std::holds_alternative<em::NewSnippetIn>(message);
  explore.update(std::move(message), effects, now_ms());
  // Closed tabs lose their kept view state: with views for tabs 1 and 2 and only tab 2 open, the
  // entry for 1 is erased. The spatial views are treated the same way below.
  std::erase_if(schedule_views, [&](const auto& kept) {
    return std::ranges::none_of(explore.tabs, [&](const QueryTab& t) { return t.id == kept.first; });
  });
  std::erase_if(spatial_views, [&](const auto& kept) {
    return std::ranges::none_of(explore.tabs, [&](const QueryTab& t) { return t.id == kept.first; });
  });
  if (reset_admin) admin_apply(admin, admin_msg::Reset{}, effects);
  if (undo) push_toast(std::move(undo->second), ToastKind::Info, std::move(undo->first));
  if (deleted_collection) push_toast(fmt::format("Deleted the collection {}", *deleted_collection), ToastKind::Info);
  // Taking the notice out as it is shown keeps it from appearing again after the next message.
  if (explore.info_notice) push_toast(*std::exchange(explore.info_notice, std::nullopt), ToastKind::Info);
  if (explore.error_notice) push_toast(*std::exchange(explore.error_notice, std::nullopt), ToastKind::Warning);
  // A new snippet goes straight into renaming its tab. This waits for the update, which is what
  // sets save_into, and uses the normal rename message so the edit is set up in one place.
  if (new_snippet && explore.tab().save_into) handle_message(msg::BeginRename{RenameTarget{RenameTarget::Tab{explore.tab().id}}});
}

// Gives nullopt when the target has gone. BeginRename uses the name as its starting text, and
// rename_row compares against it to notice that nothing changed.
std::optional<std::string> AppState::rename_target_name(const RenameTarget& target) const {
  return std::visit(
      [&](const auto& t) -> std::optional<std::string> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, RenameTarget::Instance>) {
          if (const Instance* in = instances.find(t.name)) return in->name;
        } else if constexpr (std::is_same_v<T, RenameTarget::Connection>) {
          for (const auto& c : explore.connections) {
            if (c.id == t.id) return c.name;
          }
        } else if constexpr (std::is_same_v<T, RenameTarget::Collection>) {
          if (const Collection* c = explore.library.find_collection(t.id)) return c->name;
        } else if constexpr (std::is_same_v<T, RenameTarget::Snippet>) {
          if (const Snippet* s = explore.library.find_snippet(SnippetLink{t.collection_id, t.snippet_id})) return s->name;
        } else if constexpr (std::is_same_v<T, RenameTarget::Tab>) {
          for (const auto& tab : explore.tabs) {
            if (tab.id != t.tab_id) continue;
            // A tab linked to a snippet shows the snippet's name. If the link leads nowhere, the
            // tab's own title is used.
            if (tab.link) {
              if (const Snippet* s = explore.library.find_snippet(*tab.link)) return s->name;
            }
            return query_tab_title(tab);
          }
        }
        return std::nullopt;
      },
      target.target);
}

// Names are compared after trimming, so typing " Sales " for "Sales" ends the edit without an
// update. A refused name reopens the edit with its warning.
void AppState::rename_row(RenameEdit edit) {
  const std::string name = trimmed_text(edit.text);
  if (rename_target_name(edit.target) == name) return;
  auto reopen = [&](std::string text) {
    push_toast(std::move(text), ToastKind::Warning);
    // The text goes back as typed, untrimmed, so it can be corrected instead of entered again.
    rename = RenameEdit{edit.text, edit.target};
  };
  std::optional<ExploreMsg> message;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, RenameTarget::Instance>) {
          // There are three outcomes: an error reopens the edit, an empty success needs no work,
          // and a value becomes a request that is carried out later.
          auto checked = Instances::check_rename(*this, t.name, name);
          if (!checked) return reopen(checked.error());
          if (*checked) instance_request = InstanceRequest{InstanceRequest::Rename{std::move(**checked), name}};
        } else if constexpr (std::is_same_v<T, RenameTarget::Connection>) {
          message = em::RenameConnection{t.id, name};
        } else if constexpr (std::is_same_v<T, RenameTarget::Collection>) {
          message = em::RenameCollection{t.id, name};
        } else if constexpr (std::is_same_v<T, RenameTarget::Snippet>) {
          message = em::RenameSnippet{SnippetLink{t.collection_id, t.snippet_id}, name};
        } else if constexpr (std::is_same_v<T, RenameTarget::Tab>) {
          for (const auto& tab : explore.tabs) {
            if (tab.id != t.tab_id) continue;
            // Renaming a linked tab renames the snippet itself; without a snippet to be found only
            // the tab's title changes.
            if (tab.link && explore.library.find_snippet(*tab.link)) {
              message = em::RenameSnippet{SnippetLink{tab.link->collection_id, tab.link->snippet_id}, name};
            } else {
              message = em::RenameTab{t.tab_id, name};
            }
          }
        }
      },
      edit.target.target);
  // Empty for an instance, which has its own request, and for a tab closed in the meantime.
  if (!message) return;
  // Calls update directly instead of apply_explore, which would turn the error notice into a plain
  // toast. Here the notice has to be taken so that the edit can reopen.
  explore.update(std::move(*message), effects, now_ms());
  if (explore.error_notice) reopen(*std::exchange(explore.error_notice, std::nullopt));
}

// The prefix keeps a connection id and an instance name apart even when the two strings are equal.
std::string AppState::page_place() const {
  if (explore.selected_server) return "connection:" + *explore.selected_server;
  return "instance:" + current_instance.name;
}

// Archives, restores and database jobs that name no database belong to the current instance,
// whichever server is selected. Other requests belong to the server the page shows.
std::string AppState::transfer_place(const TransferRequest& request) const {
  const auto* job = std::get_if<TransferRequest::DatabaseJob>(&request.request);
  if ((job && !job->database) || std::holds_alternative<TransferRequest::ArchiveInstance>(request.request) ||
      std::holds_alternative<TransferRequest::RestoreArchive>(request.request)) {
    return "instance:" + current_instance.name;
  }
  return page_place();
}

void AppState::start_transfer(TransferRequest request) {
  // Worked out before the request is moved into the list.
  std::string place = transfer_place(request);
  pending_transfers.push_back(transfers.add(std::move(request), std::move(place)));
}

// The list can also hold transfers that have ended, so running() is checked as well as the kind.
// The answer holds back StartServer and makes quitting ask first.
bool AppState::instance_task_running() const {
  return std::any_of(transfers.list.begin(), transfers.list.end(), [](const Transfer& t) {
    return t.running() && (std::holds_alternative<TransferRequest::ArchiveInstance>(t.request.request) ||
                           std::holds_alternative<TransferRequest::RestoreArchive>(t.request.request));
  });
}

// Gives the name that has to be typed before data is replaced. A request that names no database
// falls back to the current instance's own.
std::string AppState::transfer_database(const TransferRequest& request) const {
  if (const auto* job = std::get_if<TransferRequest::DatabaseJob>(&request.request)) {
    if (job->database) return *job->database;
  }
  return current_instance.database;
}

}  // namespace qdb::app
