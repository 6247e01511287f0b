/*
 * Reads settings from the process environment or a fixed map, and time from the system's wall and
 * steady clocks. Callers reach the real environment and clock through two stateless singletons
 * returned as const interface references, so a map or another clock can take their place.
 */
#include "util/env.h"

#include <chrono>
#include <cstdlib>

#include "util/clock.h"

namespace qdb {
namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    // Settings are read once at start-up, before threads that could call
    // setenv exist, so getenv's lack of locking is harmless here.
    const char* v = std::getenv(name.c_str());
    // A variable set to nothing yields an empty string here, not nullopt.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

class SystemClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A wall clock set before the epoch would otherwise wrap to a huge unsigned value.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  }
  std::uint64_t mono_nanos() const override {
    const auto d = std::chrono::steady_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  }
};

}  // namespace

const Env& Env::process() {
  static const ProcessEnv env;
  return env;
}

std::optional<std::string> MapEnv::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

}  // namespace qdb
