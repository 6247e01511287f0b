// The frame update's steps that draw nothing: draining the supervisor's
// events, the close request, applying the frame's queue and the end of the
// frame. None of them waits: channels are taken whole without blocking and
// keyring reads answer from the cache or later.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "files/files.h"
#include "platform/png_writer.h"
#include "platform/theme.h"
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
            // An endpoint of an earlier start, or one that came up after the
            // user stopped it, leaves the status as it is and is stopped
            // again at once.
            if (v.serial == mcp_start_serial && std::holds_alternative<McpStatus::Starting>(mcp_status.state)) {
              mcp_endpoint = std::move(v.endpoint);
              handle_message(msg::McpStarted{std::move(v.address), std::nullopt});
            } else if (v.endpoint && mcp_controller) {
              mcp_controller->stop(std::move(v.endpoint), workers);
            }
          } else if constexpr (std::is_same_v<V, McpResult::StartFailed>) {
            if (v.serial == mcp_start_serial && std::holds_alternative<McpStatus::Starting>(mcp_status.state)) {
              handle_message(msg::McpStarted{"", std::move(v.text)});
            }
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

namespace {

// A request shown in the window's chooser replaces one it showed before,
// which ends as cancelled, as a second portal dialog would leave the first.
void open_window_chooser(AppState& st, FileAnswer pending) {
  const char* home = std::getenv("HOME");
  st.file_chooser = open_chooser(pending.spec, home ? home : "");
  st.file_chooser_for = std::move(pending);
}

}  // namespace

void AppState::open_file_dialog(FileRequest request) {
  auto spec = file_dialog_spec(*this, request);
  if (!spec) return;
  // 0700: backups hold whole databases.
  if (spec->folder && fs) (void)fs->create_dirs(*spec->folder, 0700);
  FileAnswer pending{request, {}, *spec, std::nullopt};
  if (!file_dialogs) return open_window_chooser(*this, std::move(pending));
  file_dialogs->open(std::move(*spec), [tx = file_answer_sender, wake = repaint,
                                        pending = std::move(pending)](FileDialogAnswer a) mutable {
    pending.answer = std::move(a);
    if (tx.send(std::move(pending)) && wake) wake();
  });
}

namespace {

// Written off the GUI thread like the collection files: to a temporary file
// beside the target, synced and renamed, so a failed write leaves the old
// file whole. The outcome comes back as a log line.
void write_graph_image(AppState& st, std::string path, std::string bytes) {
  auto body = [path = std::move(path), bytes = std::move(bytes), fs = st.fs, sender = st.task_sender,
               wake = st.repaint, now = st.now_ms()]() mutable {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : parent_path(path);
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    auto written = write_text_atomically(*fs, folder, name, bytes);
    LogLine line{written ? fmt::format("Saved the graph to {}", path)
                         : fmt::format("Could not save the graph: {}", written.error()),
                 now, LogSource::App, written ? LogLevel::Info : LogLevel::Error};
    if (sender.send(msg::Log{std::move(line)}) && wake) wake();
  };
  st.workers.spawn(kTaskThreadName, std::move(body));
}

Rgba rgba_of(ImU32 c) {
  return Rgba{static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
              static_cast<std::uint8_t>((c >> 16) & 0xFF), static_cast<std::uint8_t>((c >> 24) & 0xFF)};
}

}  // namespace

void AppState::open_image_dialog(std::string extension, std::string bytes) {
  FileDialogSpec spec;
  spec.save = true;
  spec.file_name = timestamped_file_name(current_instance.name, "graph", extension, now_ms());
  spec.filter_name = extension == "svg" ? "SVG" : "PNG";
  spec.extensions = {extension};
  FileAnswer pending{FileRequest{}, {}, spec, std::pair{std::move(extension), std::move(bytes)}};
  if (!file_dialogs) return open_window_chooser(*this, std::move(pending));
  file_dialogs->open(std::move(spec), [tx = file_answer_sender, wake = repaint,
                                       pending = std::move(pending)](FileDialogAnswer a) mutable {
    pending.answer = std::move(a);
    if (tx.send(std::move(pending)) && wake) wake();
  });
}

void AppState::save_graph_image(ImageFormat format) {
  const QueryTab& tab = explore.tab();
  auto it = explore.graphs.tabs.find(tab.id);
  if (it == explore.graphs.tabs.end()) return log_app(LogLevel::Warn, "Run a query with nodes to export its graph.");
  const GraphEntry& entry = it->second;
  if (format == ImageFormat::Png) {
    // A later request replaces an earlier one, and pixels drawn for that
    // one are not used.
    const auto& r = entry.canvas_rect;
    graph_image_wait = GraphImageWait{tab.id, r[2] - r[0], r[3] - r[1]};
    graph_image.reset();
    return;
  }
  const GraphPrefs graph_prefs = prefs.graph;
  const Palette& p = current_palette();
  const SvgColours colours{rgba_of(p.background), rgba_of(p.border_strong), rgba_of(p.text), rgba_of(p.text_muted)};
  std::string svg = graph_to_svg(
      entry.graph, [&](std::string_view label) { return label_fill(graph_prefs, label); },
      [&](const GraphNode& n) { return node_caption(graph_prefs.captions, n); }, colours,
      entry.canvas_rect[2] - entry.canvas_rect[0], entry.canvas_rect[3] - entry.canvas_rect[1]);
  open_image_dialog("svg", std::move(svg));
}

void AppState::finish_graph_image() {
  if (!graph_image_wait || !graph_image) return;
  const GraphImageWait wait = *std::exchange(graph_image_wait, std::nullopt);
  const GraphImage drawn = std::move(*std::exchange(graph_image, std::nullopt));
  const RgbaImage cut = crop_canvas_image(drawn.image, {0.0f, 0.0f, wait.width, wait.height}, drawn.pixels_per_point);
  auto png = encode_png(cut.width, cut.height, cut.pixels);
  if (!png) return log_app(LogLevel::Error, fmt::format("Could not make the PNG: {}", png.error()));
  open_image_dialog("png", std::string(png->begin(), png->end()));
}

void AppState::drain_file_answers() {
  for (auto& a : file_answers.take_all().items) {
    if (a.answer.error) {
      // No portal on the bus (a plain X session, many remote desktops):
      // the window asks with its own chooser instead.
      log_app(LogLevel::Info, fmt::format("{}; using the window's own.", *a.answer.error));
      a.answer.error.reset();
      open_window_chooser(*this, std::move(a));
      continue;
    }
    if (!a.answer.path) continue;  // cancelled
    take_chosen_path(std::move(a));
  }
}

void AppState::take_chosen_path(FileAnswer a) {
  if (a.image) return write_graph_image(*this, std::move(*a.answer.path), std::move(a.image->second));
  if (a.request.kind == FileRequestKind::ExportCollection || a.request.kind == FileRequestKind::ImportCollection) {
    return start_collection_file(a.request, std::move(*a.answer.path));
  }
  if (auto transfer = transfer_for(*this, a.request, std::move(*a.answer.path))) {
    handle_message(msg::StartTransfer{std::move(*transfer)});
  }
}

void AppState::run_file_chooser() {
  if (!file_chooser || file_chooser->work == FileChooser::Work::None || !fs) return;
  if (auto answer = run_chooser_work(*file_chooser, *fs)) finish_file_chooser(std::move(*answer));
}

void AppState::finish_file_chooser(FileDialogAnswer answer) {
  file_chooser.reset();
  FileAnswer a = std::exchange(file_chooser_for, FileAnswer{});
  if (!answer.path) return;  // cancelled
  a.answer = std::move(answer);
  // Taken by the next frame's drain, as the desktop chooser's answers are:
  // what a path starts (a thread, a file) is no work for a message.
  if (file_answer_sender.send(std::move(a)) && repaint) repaint();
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
// True when the start was sent.
bool start_local_server(AppState& st) {
  if (!st.server_status.is_stopped_or_error() || st.allow_close) {
    st.pending_server_command.reset();
    return false;
  }
  const Instance& in = st.current_instance;
  // Its folder may be moving: started once the rename or delete has answered.
  if (st.instance_work_on == in.name) return false;
  auto found = st.secret_cache->read_password(instance_entry(in.name, in.user));
  using K = SecretCache::Lookup::Kind;
  if (found.kind == K::Pending || found.kind == K::Missing) return false;  // asked again next frame
  st.pending_server_command.reset();
  if (found.kind == K::Failed) {
    st.log_app(LogLevel::Error, fmt::format("Could not read the password from the keyring: {}", found.text));
    return false;
  }
  if (!st.supervisor) return false;
  st.supervisor->start(StartRequest{in, in.data_folder(st.data_folder), std::move(found.text)});
  return true;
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
  // 1-3: the file request, the graph image request, the drawn graph image.
  if (pending_file_dialog) open_file_dialog(*std::exchange(pending_file_dialog, std::nullopt));
  if (auto image = std::exchange(pending_graph_image, std::nullopt)) save_graph_image(*image);
  if (graph_image_wait && graph_image) finish_graph_image();
  run_file_chooser();
  // 4-5: transfers, then the MCP actions, each queue taken whole.
  start_tasks();
  run_mcp_commands();
  // 6: what the earlier steps queued.
  run_effects();
  // 7: the server action.
  bool start_sent = false;
  if (pending_server_command == ServerCommandKind::Start) {
    start_sent = start_local_server(*this);
  } else if (pending_server_command == ServerCommandKind::Stop) {
    pending_server_command.reset();
    if (supervisor) supervisor->stop();
  }
  // 8: the instance operation; a start sent just now counts as running.
  run_instance_request(start_sent);
  // 9-10: the list keeps an instance and instances.json follows it.
  save_instances_if_changed();
  // 11: quitting once the server is down.
  if (allow_close && server_status.is_stopped_or_error()) {
    if (!toasts.empty()) handle_message(msg::FinalizeAllToasts{});
    run_effects();
    return true;
  }
  return false;
}

}  // namespace qdb::app
