// qdb-test-server: the Bolt server of one instance on 127.0.0.1, for tests
// that drive it from outside (real drivers, conformance suites, benchmarks).
// Built with the tests, never installed.
//
//   qdb-test-server [--data DIR] [--port N] [--user U] [--password P]
//                   [--set QDB_KEY=VALUE]... [--fail-allocations NAME[:COUNT]]
//                   [--fail-callocs NAME[:COUNT]]
//
// Prints "metrics 127.0.0.1:PORT" (when QDB_METRICS_BIND is set) and then
// "listening 127.0.0.1:PORT" on standard output once it accepts; the JSON
// log goes to standard error. SIGTERM or SIGINT stops it cleanly (exit 0;
// 1 when a commit log failed to sync at stop); bad arguments exit 2, a
// failed start 1.
//
// --fail-allocations makes operator new throw std::bad_alloc on the threads
// named NAME (a name ending in '*' is a prefix), on every call or on the
// first COUNT of them: how tests make the heap refuse a connection's or an
// accept loop's thread while every other thread goes on. --fail-callocs
// does the same to calloc, which the C library's own records take (among
// them that of a thread_local's destructor, which glibc cannot do without).
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"
#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#else
extern "C" void* __libc_calloc(std::size_t, std::size_t);
#endif
#include "server/bolt_server.h"

namespace {

// The threads whose allocations of one kind fail: set once before the
// server starts.
struct AllocationFailures {
  std::atomic<bool> armed{false};
  char name[16] = {};
  std::size_t length = 0;
  bool prefix = false;
  std::atomic<std::int64_t> left{-1};  // -1: every call
};
constinit AllocationFailures g_new_failures;
constinit AllocationFailures g_calloc_failures;

[[maybe_unused]] bool allocation_refused(AllocationFailures& f) {
  if (!f.armed.load(std::memory_order_relaxed)) return false;
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0) return false;
  const std::size_t n = std::strlen(name);
  if (f.prefix ? n < f.length : n != f.length) return false;
  if (std::memcmp(name, f.name, f.length) != 0) return false;
  std::int64_t left = f.left.load();
  while (left != -1) {
    if (left == 0) return false;
    if (f.left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

// "NAME" or "NAME:COUNT"; false when it cannot be a thread's name.
bool arm_allocation_failures(AllocationFailures& f, std::string_view spec) {
  std::int64_t count = -1;
  if (const auto colon = spec.rfind(':'); colon != std::string_view::npos) {
    count = std::strtoll(std::string(spec.substr(colon + 1)).c_str(), nullptr, 10);
    if (count <= 0) return false;
    spec = spec.substr(0, colon);
  }
  f.prefix = !spec.empty() && spec.back() == '*';
  if (f.prefix) spec.remove_suffix(1);
  if (spec.empty() || spec.size() > 15) return false;
  std::memcpy(f.name, spec.data(), spec.size());
  f.length = spec.size();
  f.left = count;
  f.armed = true;
  return true;
}

int usage(std::string_view problem) {
  std::fprintf(stderr,
               "qdb-test-server: %.*s\nusage: qdb-test-server [--data DIR] [--port N] [--user U] [--password P] "
               "[--set QDB_KEY=VALUE]...\n",
               static_cast<int>(problem.size()), problem.data());
  return 2;
}

}  // namespace

// Every other form of new (arrays, nothrow) comes here through the
// standard library's own. Not under a sanitizer, whose runtime keeps the
// allocator and would count a block from here freed there as a mismatch.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QDB_TEST_FAILING_NEW 1
void* operator new(std::size_t n) {
  if (allocation_refused(g_new_failures)) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// calloc for the whole process, the C library's own calls included; the
// allocator it hands on to is the one the executable would have called.
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  if (allocation_refused(g_calloc_failures)) {
    errno = ENOMEM;  // as a refusing allocator sets it: the C library reads it
    return nullptr;
  }
#ifdef QDB_MIMALLOC
  return mi_calloc(count, size);
#else
  return __libc_calloc(count, size);
#endif
}
#endif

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
    } else if (arg == "--fail-allocations" || arg == "--fail-callocs") {
#ifndef QDB_TEST_FAILING_NEW
      return usage(fmt::format("{} is not built under a sanitizer", arg));
#endif
      AllocationFailures& failures = arg == "--fail-allocations" ? g_new_failures : g_calloc_failures;
      if (!arm_allocation_failures(failures, value)) {
        return usage(fmt::format("{} takes NAME[:COUNT] of 1..15 bytes", arg));
      }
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
