/*
 * Adapts the Bolt server to the LocalServer interface. The launcher first makes the dump and
 * import folders, then starts the server, and turns a failure of either step into a StartFailure.
 * On success the wrapper takes sole ownership of the server and forwards calls to it.
 */
#include "local/server_launch.h"

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "files/files.h"
#include "server/bolt_server.h"
#include "storage/fs.h"

namespace qdb::app {
namespace {

// The server names the operating system's error in its text.
StartFailure::Kind failure_kind(std::string_view text) {
  // The closing bracket is part of the match, so on Linux, where EACCES is 13, "(os error 130)" is
  // not taken for it.
  if (text.find(fmt::format("(os error {})", EADDRINUSE)) != std::string_view::npos) {
    return StartFailure::Kind::AddressInUse;
  }
  if (text.find(fmt::format("(os error {})", EACCES)) != std::string_view::npos) {
    return StartFailure::Kind::PermissionDenied;
  }
  return StartFailure::Kind::Other;
}

class EmbeddedServer final : public LocalServer {
 public:
  explicit EmbeddedServer(std::unique_ptr<server::BoltServer> server) : server_(std::move(server)) {}

  std::vector<std::string> local_addrs() const override { return server_->local_addrs(); }
  std::uint64_t open_connections() const override { return server_->open_connections(); }
  StopReport stop(std::chrono::nanoseconds drain) override {
    const server::StopReport r = server_->stop(drain);
    StopReport out;
    // Errors become plain text here, which keeps the server's error type out of the interface.
    for (const auto& [name, error] : r.sync_failures) out.sync_failures.emplace_back(name, error.to_string());
    return out;
  }

 private:
  std::unique_ptr<server::BoltServer> server_;
};

// The dump and import folders, private to the user, made before the server
// opens the data folder they live in.
std::optional<StartFailure> make_instance_folders(const server::ServerSettings& s) {
  auto fs = posix_file_system();
  for (const auto* dir : {&s.dump_root, &s.import_root}) {
    // An unset folder is skipped. The first failure ends the loop, and a folder already made stays
    // in place.
    if (!*dir) continue;
    if (auto made = fs->create_dirs(**dir, 0700); !made) {
      return StartFailure{StartFailure::Kind::Other,
                          fmt::format("Could not create {}: {}", **dir, os_error_text(made.error()))};
    }
  }
  return std::nullopt;
}

}  // namespace

ServerLauncher embedded_server_launcher() {
  return [](const server::ServerSettings& settings) -> std::expected<std::unique_ptr<LocalServer>, StartFailure> {
    if (auto failed = make_instance_folders(settings)) return std::unexpected(std::move(*failed));
    auto started = server::BoltServer::start(settings, true);
    if (!started) {
      std::string text = started.error().to_string();
      // The kind must be read before the text is moved into the failure.
      const StartFailure::Kind kind = failure_kind(text);
      return std::unexpected(StartFailure{kind, std::move(text)});
    }
    return std::make_unique<EmbeddedServer>(std::move(*started));
  };
}

}  // namespace qdb::app
