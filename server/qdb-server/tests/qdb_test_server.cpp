// qdb-test-server: the Bolt server of one instance on 127.0.0.1, for tests
// that drive it from outside (real drivers, conformance suites, benchmarks).
// Built with the tests, never installed.
//
//   qdb-test-server [--data DIR] [--port N] [--user U] [--password P]
//                   [--set QDB_KEY=VALUE]...
//
// Prints "metrics 127.0.0.1:PORT" (when QDB_METRICS_BIND is set) and then
// "listening 127.0.0.1:PORT" on standard output once it accepts; the JSON
// log goes to standard error. SIGTERM or SIGINT stops it cleanly (exit 0;
// 1 when a commit log failed to sync at stop); bad arguments exit 2, a
// failed start 1.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"
#include "server/bolt_server.h"

namespace {

int usage(std::string_view problem) {
  std::fprintf(stderr,
               "qdb-test-server: %.*s\nusage: qdb-test-server [--data DIR] [--port N] [--user U] [--password P] "
               "[--set QDB_KEY=VALUE]...\n",
               static_cast<int>(problem.size()), problem.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qdb;
  server::ServerSettings settings = server::ServerSettings::defaults();
  settings.bind = "127.0.0.1:0";
  std::string port = "0";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--data") {
      settings.data_dir = value;
    } else if (arg == "--port") {
      port = value;
    } else if (arg == "--user") {
      settings.initial_user = value;
    } else if (arg == "--password") {
      settings.initial_password = value;
    } else if (arg == "--set") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return usage("--set takes QDB_KEY=VALUE");
      const std::string key = value.substr(0, eq);
      if (auto r = settings.apply(key, key, std::string_view(value).substr(eq + 1)); !r) return usage(r.error());
    } else {
      return usage(fmt::format("unknown argument {}", arg));
    }
  }
  settings.bind = "127.0.0.1:" + port;
  if (settings.data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*settings.data_dir, ec);
    if (ec) return usage(fmt::format("cannot create {}: {}", *settings.data_dir, ec.message()));
  }

  log::init_logging("qdb-test-server");
  log::set_log_sink([](const log::LogRecord& r) { std::fprintf(stderr, "%.*s\n", static_cast<int>(r.line.size()), r.line.data()); });

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach only the wait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = server::BoltServer::start(settings, false);
  if (!started) {
    std::fprintf(stderr, "qdb-test-server: %s\n", started.error().to_string().c_str());
    return 1;
  }
  auto& srv = **started;
  if (srv.metrics_addr()) std::printf("metrics %s\n", srv.metrics_addr()->c_str());
  std::printf("listening %s\n", srv.local_addrs().front().c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  const server::StopReport report = srv.stop(std::chrono::seconds(2));
  return report.sync_failures.empty() ? 0 : 1;
}
