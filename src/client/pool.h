// pool.h: signed-in Bolt connections kept between jobs, so that a job on a
// server already signed in to does not pay the sign-in again (the server's
// password check is slow on purpose).
//
// Thread-safe. A connection is out on one Lease at a time and in the pool
// only while no lease holds it, so no two requests ever share it. A lease
// gives its connection back only when its user says it is clean (keep());
// otherwise it is closed. Connections are filed under a salted digest of
// the target: the password is held by no pool entry, in clear or as a key.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/bolt.h"

namespace qdb::app {

class ConnectionPool {
 public:
  struct Limits {
    std::size_t idle_per_target = 2;
    // Longer idle connections are closed rather than lent: a server or a
    // firewall may have dropped them meanwhile.
    std::chrono::milliseconds max_idle{60000};
  };

  // Connections it opens register with the sockets (may be null), so that
  // quitting can shut them down whether lent or idle.
  explicit ConnectionPool(std::shared_ptr<SocketRegistry> sockets = nullptr);
  ConnectionPool(std::shared_ptr<SocketRegistry> sockets, Limits limits);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  class Lease {
   public:
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    // Closes the connection unless keep() was called.
    ~Lease();

    BoltClient& operator*() { return *client_; }
    BoltClient* operator->() { return &*client_; }
    // True when the connection was signed in by an earlier job.
    bool reused() const { return reused_; }
    // The connection is between requests with nothing in flight and no
    // transaction open: it goes back to the pool when the lease ends.
    void keep() { keep_ = true; }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::string key, BoltClient client, bool reused)
        : pool_(pool), key_(std::move(key)), client_(std::move(client)), reused_(reused) {}
    void give_back();

    ConnectionPool* pool_ = nullptr;
    std::string key_;
    std::optional<BoltClient> client_;
    bool reused_ = false;
    bool keep_ = false;
  };

  // An idle connection to the target, with the options' waits, or a new
  // one signed in. The pool must outlive the lease.
  ClientFallible<Lease> acquire(const ServerTarget& target, const ClientOptions& options = {});
  // acquire of the pool; without one, a new connection that its lease
  // closes, kept or not.
  static ClientFallible<Lease> acquire_from(ConnectionPool* pool, const ServerTarget& target,
                                            const ClientOptions& options = {});
  // Closes every idle connection; from now on leases close theirs.
  void close_all();
  std::size_t idle() const;

 private:
  struct Idle {
    std::string key;
    BoltClient client;
    std::chrono::steady_clock::time_point since;
  };
  std::string key_of(const ServerTarget& target) const;
  void put(std::string key, BoltClient client);

  const std::shared_ptr<SocketRegistry> sockets_;
  const Limits limits_;
  const std::string salt_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_, oldest first
  bool closed_ = false;     // guarded by mu_
};

}  // namespace qdb::app
