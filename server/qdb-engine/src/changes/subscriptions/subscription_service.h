// subscription_service.h: SubscriptionService, the instance's side of
// durable subscriptions: the stored catalog (loaded at start, saved after
// every change of a definition), the capture set and retention floor of
// each subscribed database, the statements CREATE, ALTER and DROP
// SUBSCRIPTION, the consumer calls read (with a wait on the stream), ack
// and nack, and the state flush that stores consumer rows and dead letters
// and expires idle and lagging consumers.
//
// It reaches the instance through two interfaces the database manager
// implements: SubscriptionStore (the rows in the system databases) and
// SubscribedDatabases (the open databases under their leases and locks,
// the administration lock, the name rule and the replicas' floors).
//
// Thread-safe. Lock order: the administration lock, then a database's
// lease and lock, then the registry's locks. One flush mutex serialises
// flush cycles and the deletion of a subscription's rows, so a stored
// position never goes backwards and a dropped subscription's rows are
// never written back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "changes/subscriptions/registry.h"
#include "changes/subscriptions/subscription_store.h"
#include "db/database.h"
#include "util/clock.h"
#include "util/function_ref.h"

namespace qdb {

class SubscribedDatabases {
 public:
  virtual ~SubscribedDatabases() = default;
  // Runs `fn` under a shared lease on the database and its read lock;
  // DatabaseNotFound when it is not open.
  virtual Result<> read(std::string_view name, FunctionRef<Result<>(Database&)> fn) = 0;
  // The same under the database's write lock.
  virtual Result<> write(std::string_view name, FunctionRef<Result<>(Database&)> fn) = 0;
  // The instance's administration lock (CREATE, DROP, PAUSE, RESUME).
  virtual std::unique_lock<std::mutex> lock_admin() = 0;
  // The portable name rule of database names.
  virtual Result<> validate_name(std::string_view name) = 0;
  // The position local replicas and live remote followers still need.
  virtual std::optional<std::uint64_t> replica_floor(std::string_view) { return std::nullopt; }
  // Forgets remote followers silent past their hold; the databases that
  // lost one.
  virtual std::vector<std::string> forget_silent_followers() { return {}; }
};

struct AlterSubscription {
  struct Pause {};
  struct Resume {};
  struct Reset {
    SubscriptionStart start;
    std::optional<std::string> consumer;
  };
  struct DropConsumer {
    std::string consumer;
  };
  std::variant<Pause, Resume, Reset, DropConsumer> action;
};

class SubscriptionService {
 public:
  SubscriptionService(bool enabled, SubscriptionStore& store, SubscribedDatabases& databases,
                      const Clock& clock = Clock::system());
  ~SubscriptionService();

  SubscriptionRegistry& registry() { return registry_; }

  // ---- the catalog ----
  Result<> open_catalog();
  Result<> save_catalog();
  // ---- capture and floors ----
  Result<> refresh_capture(std::string_view database);
  void update_stream_floor(std::string_view database);
  void restore_stream_floors();
  // ---- statements ----
  Result<> create_subscription(std::string name, std::string database, std::vector<Selector> selectors,
                               SubscriptionOptions options);
  Result<> alter_subscription(std::string_view name, const AlterSubscription& alter);
  Result<bool> drop_subscription(std::string_view name);
  // With DROP DATABASE, under the administration lock its caller holds.
  Result<> drop_database_subscriptions(std::string_view database);
  // ---- consumer calls ----
  Result<std::vector<Delivery>> read_subscription(std::string_view name, std::string_view consumer, std::uint64_t max,
                                                  std::chrono::milliseconds wait);
  Result<std::uint64_t> ack(std::string_view name, std::span<const std::string> ids);
  Result<std::uint64_t> nack(std::string_view name, std::span<const std::string> ids, std::chrono::milliseconds retry);
  // ---- the state flush ----
  Result<> flush_subscription_state();
  // Runs a flush every interval on a thread of its own until stopped (and
  // once more then); failures go to `on_error`.
  void start_flush_thread(std::chrono::milliseconds interval, std::function<void(const EngineError&)> on_error);
  void stop_flush_thread();

 private:
  Result<> require_enabled() const;
  std::vector<std::string> subscribed_databases() const;

  bool enabled_;
  SubscriptionStore& store_;
  SubscribedDatabases& databases_;
  const Clock& clock_;
  SubscriptionRegistry registry_;
  std::mutex flush_mu_;
  // Floor updates of one database never interleave.
  std::mutex floor_mu_;

  std::mutex thread_mu_;
  std::condition_variable thread_wake_;
  bool thread_stop_ = false;  // guarded by thread_mu_
  std::thread flush_thread_;
};

}  // namespace qdb
