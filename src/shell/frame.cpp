// The frame update's steps that draw nothing: draining the supervisor's
// events, the close request, applying the frame's queue and the end of the
// frame. None of them waits: channels are taken whole without blocking and
// keyring reads answer from the cache or later.

#include <fmt/format.h>

#include <algorithm>

#include "shell/state.h"

namespace qdb::app {

void AppState::drain_server_events() {
  if (!supervisor) return;
  auto batch = supervisor->events().take_all();
  log.dropped += batch.dropped;
  for (auto& event : batch.items) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ServerPhase>) {
            const bool ready = std::holds_alternative<ServerPhase::Ready>(e.phase);
            handle_message(msg::ServerPhaseMsg{e});
            if (ready) {
              if (!explore.selected_server) {
                effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ListDatabases{})}});
              }
              if (current_instance.mcp_with_server) handle_message(msg::StartMcp{});
            }
          } else if constexpr (std::is_same_v<E, LogLine>) {
            handle_message(msg::Log{std::move(e)});
          } else if constexpr (std::is_same_v<E, ServerEvent::Listening>) {
            handle_message(msg::ServerAddresses{std::move(e.addresses)});
          } else if constexpr (std::is_same_v<E, ServerEvent::Connections>) {
            handle_message(msg::ServerConnections{e.count});
          }
        },
        event.event);
  }
}

void AppState::drain_mcp() {
  for (auto& entry : mcp_audit_feed.take_all().items) handle_message(msg::McpAudit{std::move(entry)});
  for (auto& r : mcp_results.take_all().items) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, McpResult::Started>) {
            // An endpoint that came up after the user stopped it leaves the
            // status as the user set it.
            if (std::holds_alternative<McpStatus::Starting>(mcp_status.state)) {
              handle_message(msg::McpStarted{std::move(v.address), std::nullopt});
            }
          } else if constexpr (std::is_same_v<V, McpResult::StartFailed>) {
            handle_message(msg::McpStarted{"", std::move(v.text)});
          } else if constexpr (std::is_same_v<V, McpResult::Stopped>) {
            handle_message(msg::McpStopped{});
          } else if constexpr (std::is_same_v<V, McpResult::ToolList>) {
            handle_message(msg::McpToolList{std::move(v.tools)});
          } else if constexpr (std::is_same_v<V, McpResult::Password>) {
            if (!v.password) {
              log_app(LogLevel::Error, fmt::format("Could not read the password from the keyring: {}", v.password.error()));
              handle_message(msg::McpPassword{std::nullopt});
            } else {
              handle_message(msg::McpPassword{std::move(*v.password)});
            }
          }
        },
        r.result);
  }
}

void AppState::open_file_dialog(FileRequest request) {
  auto spec = file_dialog_spec(*this, request);
  if (!spec) return;
  if (spec->folder && fs) (void)fs->create_dirs(*spec->folder, 0777);
  if (!file_dialogs) return push_toast("There is no file chooser.", ToastKind::Error);
  file_dialogs->open(std::move(*spec), [tx = file_answer_sender, wake = repaint, request](FileDialogAnswer a) mutable {
    if (tx.send(FileAnswer{request, std::move(a)}) && wake) wake();
  });
}

void AppState::drain_file_answers() {
  for (auto& a : file_answers.take_all().items) {
    if (a.answer.error) {
      log_app(LogLevel::Error, *a.answer.error);
      push_toast(std::move(*a.answer.error), ToastKind::Error);
      continue;
    }
    if (!a.answer.path) continue;  // cancelled
    if (a.request.kind == FileRequestKind::ExportCollection || a.request.kind == FileRequestKind::ImportCollection) {
      start_collection_file(a.request, std::move(*a.answer.path));
      continue;
    }
    if (auto transfer = transfer_for(*this, a.request, std::move(*a.answer.path))) {
      handle_message(msg::StartTransfer{std::move(*transfer)});
    }
  }
}

bool AppState::close_requested() {
  if (allow_close && server_status.is_stopped_or_error()) return true;
  handle_message(msg::RequestQuit{});
  return false;
}

void AppState::apply_queue(std::vector<Message> queue) {
  std::vector<Message> all;
  all.swap(deferred_messages);
  all.insert(all.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  for (auto& m : all) {
    if (std::holds_alternative<msg::CopyInstancePassword>(m)) {
      auto found = secret_cache->read_password(instance_entry(current_instance.name, current_instance.user));
      using K = SecretCache::Lookup::Kind;
      if (found.kind == K::Found) {
        if (set_clipboard) set_clipboard(found.text);
        log_info("Password copied to the clipboard.");
        handle_message(msg::ToastMsg{"Password copied", ToastKind::Info});
      } else if (found.kind == K::Failed) {
        log_app(LogLevel::Error, fmt::format("Could not read the password from the keyring: {}", found.text));
      } else {
        deferred_messages.push_back(std::move(m));
      }
    } else if (auto* copy = std::get_if<msg::CopyToClipboard>(&m)) {
      if (set_clipboard) set_clipboard(copy->text);
      handle_message(std::move(m));
    } else if (auto* open = std::get_if<msg::OpenWithSystem>(&m)) {
      Fallible<> opened = open_with_system ? open_with_system(open->path)
                                           : Fallible<>(std::unexpected(std::string("no desktop opener")));
      if (!opened) {
        handle_message(msg::ToastMsg{fmt::format("Could not open {}: {}", open->path, opened.error()), ToastKind::Error});
      }
    } else {
      handle_message(std::move(m));
    }
  }
}

namespace {

// Carries out the pending Start: the password is the stored one or a new
// one stored first; a keyring failure starts nothing. Checked again here, so
// nothing queued earlier in the frame starts a server it should not.
void start_local_server(AppState& st) {
  if (!st.server_status.is_stopped_or_error() || st.allow_close) {
    st.pending_server_command.reset();
    return;
  }
  const Instance& in = st.current_instance;
  // Its folder may be moving: started once the rename or delete has answered.
  if (st.instance_work_on == in.name) return;
  auto found = st.secret_cache->read_password(instance_entry(in.name, in.user));
  using K = SecretCache::Lookup::Kind;
  if (found.kind == K::Pending || found.kind == K::Missing) return;  // asked again next frame
  st.pending_server_command.reset();
  if (found.kind == K::Failed) {
    st.log_app(LogLevel::Error, fmt::format("Could not read the password from the keyring: {}", found.text));
    return;
  }
  if (st.supervisor) st.supervisor->start(StartRequest{in, in.data_folder(st.data_folder), std::move(found.text)});
}

}  // namespace

void AppState::expire_toasts() {
  if (toasts.empty()) return;
  handle_message(msg::ExpireToasts{mono_ms()});
}

std::optional<std::int64_t> AppState::next_toast_wait_ms() const {
  auto deadline = toasts.next_deadline();
  if (!deadline) return std::nullopt;
  return std::clamp<std::int64_t>(*deadline - mono_ms(), 16, 10000);
}

void AppState::server_view_upkeep(double now_seconds) {
  if (prefs.view != View::Server) return;
  const bool selected_exists =
      explore.selected_server &&
      std::any_of(explore.connections.begin(), explore.connections.end(),
                  [&](const SavedConnection& c) { return c.id == *explore.selected_server; });
  if (selected_exists || (!explore.selected_server && server_status.is_running())) {
    const bool recent = last_admin_refresh && now_seconds - *last_admin_refresh < 3.0;
    if (!recent && !admin.refreshing) {
      last_admin_refresh = now_seconds;
      handle_message(msg::Admin{admin_msg::Refresh{}});
      run_effects();
    }
  } else if (admin.holds_server()) {
    handle_message(msg::Admin{admin_msg::Reset{}});
  }
}

bool AppState::process_requests() {
  poll_secrets();
  if (pending_file_dialog) open_file_dialog(*std::exchange(pending_file_dialog, std::nullopt));
  // No tab has a drawn graph in this build (the graph views come with the
  // result pane), so there is nothing to export.
  if (std::exchange(pending_graph_image, std::nullopt)) log_app(LogLevel::Warn, "Run a query with nodes to export its graph.");
  start_tasks();
  run_instance_request();
  for (McpCommand c : std::exchange(mcp_commands, {})) {
    if (mcp_controller) mcp_controller->run(c, current_instance.name, *secret_cache);
    mcp_restart_pending = c == McpCommand::Restart;
  }
  run_effects();
  if (pending_server_command == ServerCommandKind::Start) {
    start_local_server(*this);
  } else if (pending_server_command == ServerCommandKind::Stop) {
    pending_server_command.reset();
    if (supervisor) supervisor->stop();
  }
  save_instances_if_changed();
  if (allow_close && server_status.is_stopped_or_error()) {
    if (!toasts.empty()) handle_message(msg::FinalizeAllToasts{});
    run_effects();
    return true;
  }
  return false;
}

}  // namespace qdb::app
