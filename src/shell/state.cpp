#include "shell/state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qdb::app {
namespace {

std::expected<std::string, TargetRefusal> from_lookup(SecretCache::Lookup found) {
  using K = SecretCache::Lookup::Kind;
  switch (found.kind) {
    case K::Found: return std::move(found.text);
    case K::Failed: return std::unexpected(TargetRefusal::because(std::move(found.text)));
    case K::Pending:
    case K::Missing: break;
  }
  return std::unexpected(TargetRefusal{std::string(kPendingPasswordText), true, std::nullopt});
}

// "127.0.0.1:7687" or "[::1]:7687": the host part, without brackets.
std::string_view address_host(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  const auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

bool unspecified(std::string_view host) {
  return host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0";
}

}  // namespace

std::int64_t AppState::now_ms() const { return static_cast<std::int64_t>(clock->wall_nanos() / 1'000'000); }

void AppState::log_app(LogLevel level, std::string text) {
  ++changes;
  log.push(LogLine{std::move(text), now_ms(), LogSource::App, level});
}

bool AppState::is_untouched(StoredFile file) const {
  return std::find(untouched_files.begin(), untouched_files.end(), file) != untouched_files.end();
}

std::optional<std::string> AppState::load_json_file(StoredFile file) {
  auto doc = read_json_file(*fs, data_folder, stored_file_name(file));
  if (!doc) {
    log_app(LogLevel::Error, fmt::format("{}. It is left as it is.", doc.error()));
    if (!is_untouched(file)) untouched_files.push_back(file);
    return std::nullopt;
  }
  return doc->dump();
}

void AppState::refuse_file(StoredFile file, std::string_view reason) {
  log_app(LogLevel::Error, fmt::format("Could not read {}: {}. It is left as it is.", stored_file_name(file), reason));
  if (!is_untouched(file)) untouched_files.push_back(file);
}

void AppState::load_connections() {
  auto text = load_json_file(StoredFile::ConnectionsFile);
  if (!text) return;
  auto list = connections_from_json_text(*text);
  if (!list) return refuse_file(StoredFile::ConnectionsFile, list.error());
  explore.connections = std::move(*list);
}

void AppState::load_snippets() {
  // Read once and used as parsed: a full library is some 200 MB of text.
  auto doc = read_json_file(*fs, data_folder, stored_file_name(StoredFile::SnippetsFile), kLibraryFileLimit);
  if (!doc) {
    log_app(LogLevel::Error, fmt::format("{}. It is left as it is.", doc.error()));
    if (!is_untouched(StoredFile::SnippetsFile)) untouched_files.push_back(StoredFile::SnippetsFile);
    return;
  }
  auto library = Library::from_document(*doc);
  if (!library) return refuse_file(StoredFile::SnippetsFile, library.error());
  explore.library = std::move(*library);
  explore.library_generation = next_library_generation();
}

void AppState::load_history() {
  auto text = load_json_file(StoredFile::HistoryFile);
  if (!text) return;
  auto history = History::from_json_text(*text);
  if (!history) return refuse_file(StoredFile::HistoryFile, history.error());
  explore.history = std::move(*history);
  explore.history.dedupe();
}

Fallible<std::unique_ptr<AppState>> AppState::create(StartupContext ctx) {
  auto st = std::make_unique<AppState>();
  st->clock = ctx.clock;
  if (ctx.stored_prefs) {
    if (auto p = Prefs::from_text(*ctx.stored_prefs)) st->prefs = std::move(*p);
  }
  st->bind_hosts = ctx.bind_hosts;
  auto handle = spawn_server_supervisor(ctx.repaint, std::move(ctx.launcher), std::move(ctx.bind_hosts));
  if (!handle) return std::unexpected(std::move(handle.error()));
  st->supervisor = std::move(*handle);
  st->repaint = ctx.repaint;
  st->fs = std::move(ctx.fs);
  st->data_folder = std::move(ctx.data_folder);
  st->secret_store = std::move(ctx.secret_store);
  st->secret_cache = std::make_unique<SecretCache>(st->secret_store, ctx.repaint);
  auto [task_tx, task_rx] = Channel<Message>::make();
  st->task_sender = std::move(task_tx);
  st->task_messages = std::move(task_rx);
  st->start_query_threads();
  float& h = st->prefs.layout.log_height;
  h = std::isfinite(h) ? std::clamp(h, 90.0f, 600.0f) : 200.0f;
  st->snippet_writer = std::make_unique<SnippetWriter>(
      st->fs, st->data_folder, [tx = st->task_sender, wake = ctx.repaint, clock = st->clock](std::string error) mutable {
        LogLine line{fmt::format("Could not save {}: {}", stored_file_display(StoredFile::SnippetsFile), error),
                     static_cast<std::int64_t>(clock->wall_nanos() / 1'000'000), LogSource::App, LogLevel::Error};
        if (tx.send(msg::Log{std::move(line)}) && wake) wake();
      });
  st->load_connections();
  st->load_history();
  st->load_snippets();
  st->load_instances_file();
  st->log_info("Corvane " QDB_VERSION " ready");
  auto [mcp_tx, mcp_rx] = Channel<McpResult>::make();
  st->mcp_results = std::move(mcp_rx);
  st->mcp_controller = std::make_unique<McpController>(std::move(mcp_tx), ctx.repaint);
  st->mcp_audit_feed = subscribe_mcp_audit(ctx.repaint);
  st->file_dialogs = ctx.file_dialogs ? std::move(ctx.file_dialogs) : portal_file_dialogs();
  auto [file_tx, file_rx] = Channel<FileAnswer>::make();
  st->file_answer_sender = std::move(file_tx);
  st->file_answers = std::move(file_rx);
  return st;
}

void AppState::load_instances_file() {
  auto loaded = load_instances(*fs, data_folder);
  if (loaded) {
    instances = std::move(*loaded);
    instances_writable = true;
  } else {
    log_app(LogLevel::Error, fmt::format("{}. Using a default instance; the file is left as it is.", loaded.error()));
    instances = Instances::with_default();
    instances_writable = false;
  }
  current_instance = instances.selected_or_first();
  saved_instances = instances;
}

void AppState::save_instances_if_changed() {
  instances.ensure_default(current_instance);
  if (instances == saved_instances) return;
  // Recorded before writing, so a failing write is not retried every frame.
  saved_instances = instances;
  if (!instances_writable) return;
  if (auto ok = save_instances(*fs, instances, data_folder); !ok) {
    log_app(LogLevel::Error, fmt::format("Could not save instances: {}", ok.error()));
  }
}

void AppState::save_files(StoredFile file) {
  if (is_untouched(file)) return;
  if (file == StoredFile::SnippetsFile && snippet_writer) return snippet_writer->save(explore.library);
  Fallible<std::string> text;
  switch (file) {
    case StoredFile::ConnectionsFile: text = pretty_json(connections_to_json(explore.connections)); break;
    case StoredFile::HistoryFile: text = pretty_json(explore.history.to_json()); break;
    case StoredFile::SnippetsFile: text = library_file_text(explore.library); break;
  }
  auto ok = text ? write_text_atomically(*fs, data_folder, stored_file_name(file), *text,
                                       file == StoredFile::SnippetsFile ? ReplacedFile::Reused : ReplacedFile::Freed)
                 : Fallible<>(std::unexpect, std::move(text.error()));
  if (!ok) {
    log_app(LogLevel::Error, fmt::format("Could not save {}: {}", stored_file_display(file), ok.error()));
  }
}

std::expected<ServerTarget, TargetRefusal> AppState::current_target() {
  if (explore.selected_server) {
    const std::string& id = *explore.selected_server;
    auto it = std::find_if(explore.connections.begin(), explore.connections.end(),
                           [&](const SavedConnection& c) { return c.id == id; });
    if (it == explore.connections.end()) return std::unexpected(TargetRefusal::because("That connection no longer exists."));
    std::string password;
    if (auto t = transient_passwords.find(id); t != transient_passwords.end()) {
      password = t->second;
    } else {
      auto found = secret_cache->get(connection_entry(id));
      using K = SecretCache::Lookup::Kind;
      if (found.kind == K::Missing) {
        return std::unexpected(TargetRefusal{fmt::format("Enter the password for {}.", it->name), false, id});
      }
      auto pw = from_lookup(std::move(found));
      if (!pw) return std::unexpected(std::move(pw.error()));
      password = std::move(*pw);
    }
    return ServerTarget{it->endpoint, it->user, std::move(password), it->ca_file};
  }
  if (server_status.is_running()) return connect_target_for(*this);
  return std::unexpected(TargetRefusal::because("Start the local server, or choose a connection in the sidebar."));
}

std::expected<ServerTarget, TargetRefusal> connect_target_for(AppState& state) {
  const Instance& inst = state.current_instance;
  std::string endpoint;
  if (!state.server_addresses.empty() && !unspecified(address_host(state.server_addresses.front()))) {
    endpoint = fmt::format("bolt://{}", state.server_addresses.front());
  } else {
    endpoint = fmt::format("bolt://127.0.0.1:{}", inst.bolt_port);
  }
  auto pw = from_lookup(state.secret_cache->read_password(instance_entry(inst.name, inst.user)));
  if (!pw) return std::unexpected(std::move(pw.error()));
  return ServerTarget{std::move(endpoint), inst.user, std::move(*pw), std::nullopt};
}

void AppState::delete_secret(const std::string& entry) {
  secret_cache->delete_(entry);
  constexpr std::string_view kPrefix = "connection:";
  if (std::string_view(entry).starts_with(kPrefix)) transient_passwords.erase(entry.substr(kPrefix.size()));
}

void AppState::poll_secrets() {
  if (!secret_cache) return;
  for (auto& failure : secret_cache->poll()) log_app(LogLevel::Error, std::move(failure));
}

}  // namespace qdb::app
