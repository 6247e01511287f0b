// replica_registry.h: what the database manager keeps in memory about read
// replicas: one ReplicaEntry per registered replica (its settings, its
// progress, its follower thread and its cached connection to a remote
// source), the status rows of SHOW REPLICAS, and on the source side the
// records of followers on other instances.
//
// An entry is shared by the registry, its follower thread and status
// readers; each of its four parts sits behind a mutex of its own. Lock
// order within an entry: config before progress, source_connection before
// progress, progress before follower; nothing takes them the other way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "manager/replica_meta.h"
#include "manager/replica_source.h"
#include "query/control/query_control.h"
#include "util/mutex.h"

namespace qdb {

struct ReplicaProgress {
  std::optional<std::string> error;  // the follower's last failure, until it applies again
  std::uint64_t applied_lsn = 0;
  std::uint64_t last_applied_commit_ms = 0;
  std::uint64_t source_lsn = 0;  // reported by remote sources only
};

// What a follower thread and whoever stops it share: the stop flag, a wake-up
// for its sleeps and the control its waits for admission test.
struct FollowerControl {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable wake;
  QueryControl admission;  // cancelled on stop
  bool woken = false;       // under mu: a sleep ends early once

  // Sleeps for `d` unless stopped or woken first; whether it was stopped.
  bool sleep_for(std::chrono::nanoseconds d);
  void request_stop();
  // Ends the current (or next) sleep early, as when a paused replica resumes.
  void wake_up();
};

// A running follower: its control and its thread.
class FollowerHandle {
 public:
  FollowerHandle(std::shared_ptr<FollowerControl> control, std::thread thread)
      : control_(std::move(control)), thread_(std::move(thread)) {}
  FollowerHandle(FollowerHandle&&) noexcept = default;
  FollowerHandle& operator=(FollowerHandle&&) noexcept = default;
  ~FollowerHandle() { stop(); }

  // Sets the flag and waits for the thread, unless called on the follower
  // thread itself (which then ends after its pass).
  void stop();
  void wake_up() {
    if (control_) control_->wake_up();
  }

 private:
  std::shared_ptr<FollowerControl> control_;
  std::thread thread_;
};

struct ReplicaEntry {
  explicit ReplicaEntry(ReplicaMeta meta) : config(std::move(meta)) {}

  Mutex<ReplicaMeta> config;
  Mutex<ReplicaProgress> progress;
  Mutex<std::optional<FollowerHandle>> follower;  // running exactly when set
  Mutex<std::unique_ptr<ReplicaSource>> source_connection;

  // Takes the follower out of its slot and stops it (outside the slot's
  // mutex, so a status reader never waits for a join).
  void stop_follower();
  // Ends the follower's sleep, so a change of its settings is seen at once.
  void wake_follower();
  bool running();
};

enum class ReplicaAction : std::uint8_t { Pause, Resume, Resync, Promote };

struct ReplicaStatusRow {
  std::string name;
  std::string source;
  std::optional<std::string> error;
  std::chrono::nanoseconds apply_delay{0};
  std::string state;  // "diverged", "paused", "failed", "following" or "stopped"
  std::uint64_t applied = 0;
  std::uint64_t source_position = 0;
  std::uint64_t last_applied_commit_ms = 0;
  ReplicaMode mode = ReplicaMode::ReadOnly;
};

// A follower on another instance, as its last read left it.
struct FollowerRecord {
  std::string address;
  std::uint64_t seen_nanos = 0;  // monotonic
  std::uint64_t lsn = 0;         // everything up to it has reached the follower
};

struct FollowerRow {
  std::string follower;
  std::string address;
  std::chrono::nanoseconds idle{0};
  std::uint64_t lsn = 0;
};

}  // namespace qdb
