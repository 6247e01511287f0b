// admin.h: the administration state of the selected server (its dashboard)
// as far as the window's frame and handler drive it: refreshing with a
// generation so that answers of an older request are dropped, clearing it
// when another server is chosen, and the status of the last batch. The
// dashboard's rows, statement builders and pages extend it.
// A plain value; the GUI thread owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "files/json.h"

namespace qdb::app {

struct Effect;

// What one refresh read; the rows come with the administration pages.
struct Dashboard {
  std::string server;  // the agent text of the HELLO answer
  std::string user;
  std::uint64_t latency_ms = 0;
  bool operator==(const Dashboard&) const = default;
};

struct AdminStatus {
  struct Done {
    std::string text;
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  using State = std::variant<std::monostate, Done, Failed>;
  State state;
  bool operator==(const AdminStatus&) const = default;
};

namespace admin_msg {
struct Refresh {};
struct Reset {};
struct Loaded {
  Fallible<Dashboard> result;
  std::uint64_t generation = 0;
};
struct Finished {
  Fallible<std::string> result;
};
struct DismissStatus {};
}  // namespace admin_msg

using AdminMessage =
    std::variant<admin_msg::Refresh, admin_msg::Reset, admin_msg::Loaded, admin_msg::Finished, admin_msg::DismissStatus>;

struct DashboardState {
  AdminStatus status;
  std::optional<Fallible<Dashboard>> data;
  std::uint64_t generation = 0;
  bool refreshing = false;
  bool busy = false;

  // Whether it shows a server (what the frame clears when none is selected).
  bool holds_server() const { return data.has_value() || refreshing; }
};

// Applies one message; a refresh queues its job.
void admin_apply(DashboardState& state, AdminMessage message, std::vector<Effect>& effects);

}  // namespace qdb::app
