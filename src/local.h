// local.h: the local server's state as the application keeps it. The
// supervisor thread that advances it comes with the server management.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qdb::app {

struct ServerStatus {
  struct Stopped {};
  struct Starting {};
  struct Running {
    std::int64_t since_ms = 0;  // Unix milliseconds, when the server said it was ready
  };
  struct Stopping {};
  struct Error {
    std::string message;
  };

  std::variant<Stopped, Starting, Running, Stopping, Error> state;

  bool is_running() const { return std::holds_alternative<Running>(state); }
};

}  // namespace qdb::app
