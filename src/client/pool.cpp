/*
 * Lends out signed-in connections and takes them back. acquire turns the target into a key, looks
 * for an idle connection under it and otherwise opens one; the Lease it returns hands the
 * connection to put when it ends, if keep() was called, or closes it. The mutex covers only the
 * idle list and the closed flag. Connecting and closing can block on the network, so connections
 * to be closed are moved into local vectors that are emptied after the lock is released.
 */
#include "client/pool.h"

#include <algorithm>
#include <array>
#include <random>

#include "client/threads.h"
#include "text/digest.h"

namespace qdb::app {
namespace {

std::string random_salt() {
  std::random_device rd;
  std::array<unsigned, 8> words{};
  for (auto& w : words) w = rd();
  return std::string(reinterpret_cast<const char*>(words.data()), sizeof words);
}

// Length before each field, so that no two targets run together alike.
void add_field(std::string& out, std::string_view field) {
  // The pair "ab", "c" gives "2:ab1:c" and "a", "bc" gives "1:a2:bc", where plain joining would
  // give "abc" for both.
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

}  // namespace

ConnectionPool::ConnectionPool(std::shared_ptr<SocketRegistry> sockets) : ConnectionPool(std::move(sockets), Limits{}) {}

ConnectionPool::ConnectionPool(std::shared_ptr<SocketRegistry> sockets, Limits limits)
    : sockets_(std::move(sockets)), limits_(limits), salt_(random_salt()) {}

ConnectionPool::~ConnectionPool() { close_all(); }

std::string ConnectionPool::key_of(const ServerTarget& target) const {
  std::string material = salt_;
  add_field(material, target.endpoint);
  add_field(material, target.user);
  add_field(material, target.password);
  // The prefix keeps a CA file named "none" ("ca:none") apart from no CA file at all ("none").
  add_field(material, target.ca_file ? "ca:" + *target.ca_file : std::string("none"));
  std::string key = sha256_digest(material);
  // The material holds the password: it is wiped before it is freed.
  std::fill(material.begin(), material.end(), '\0');
  // Tells the compiler that the buffer is read here, so it cannot drop the fill above as a store
  // without effect.
  asm volatile("" : : "r"(material.data()) : "memory");
  return key;
}

ClientFallible<ConnectionPool::Lease> ConnectionPool::acquire(const ServerTarget& target, const ClientOptions& options) {
  std::string key = key_of(target);
  const auto now = std::chrono::steady_clock::now();
  std::vector<BoltClient> stale;  // closed outside the lock: closing writes
  std::optional<BoltClient> found;
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool too_old = now - it->since > limits_.max_idle;
      // Age is checked for every entry, quiet() only for this target's, and only until one is
      // found. The list runs from oldest to newest, so the target's longest-idle usable connection
      // is lent.
      if (too_old || (it->key == key && !found && !it->client.quiet())) {
        stale.push_back(std::move(it->client));
        it = idle_.erase(it);
        continue;
      }
      if (it->key == key && !found) {
        found = std::move(it->client);
        it = idle_.erase(it);
        continue;
      }
      ++it;
    }
  }
  stale.clear();
  if (found) {
    // The connection still has the waits and reply cap of its last job.
    found->set_waits(options);
    return Lease(this, std::move(key), std::move(*found), true);
  }
  ClientOptions opened = options;
  if (sockets_) opened.sockets = sockets_.get();
  auto client = connect_target(target, opened);
  if (!client) return std::unexpected(std::move(client.error()));
  return Lease(this, std::move(key), std::move(*client), false);
}

ClientFallible<ConnectionPool::Lease> ConnectionPool::acquire_from(ConnectionPool* pool, const ServerTarget& target,
                                                                 const ClientOptions& options) {
  if (pool != nullptr) return pool->acquire(target, options);
  auto client = connect_target(target, options);
  if (!client) return std::unexpected(std::move(client.error()));
  return Lease(nullptr, {}, std::move(*client), false);
}

void ConnectionPool::put(std::string key, BoltClient client) {
  std::vector<BoltClient> closing;
  {
    std::lock_guard lock(mu_);
    // A lease may end after close_all; its connection is then closed instead of being left in a
    // pool already emptied.
    if (closed_) {
      closing.push_back(std::move(client));
    } else {
      const auto same = [&key](const Idle& i) { return i.key == key; };
      // Appending keeps the list oldest first, which the search below relies on. The key is copied
      // because `same` still compares with it. With a limit of 2, a third connection pushes out
      // the first; with 0, the new one goes at once.
      idle_.push_back(Idle{key, std::move(client), std::chrono::steady_clock::now()});
      // The oldest of the target's connections goes past the limit.
      while (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), same)) > limits_.idle_per_target) {
        const auto oldest = std::find_if(idle_.begin(), idle_.end(), same);
        closing.push_back(std::move(oldest->client));
        idle_.erase(oldest);
      }
    }
  }
}

void ConnectionPool::close_all() {
  std::vector<Idle> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
  }
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far is returned or closed before it is replaced. From the move
    // constructor there is none yet, and this does nothing.
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    key_ = std::move(other.key_);
    client_ = std::move(other.client_);
    // A moved-from optional still counts as filled, so it is emptied to leave the other lease
    // without a connection.
    other.client_.reset();
    reused_ = other.reused_;
    keep_ = std::exchange(other.keep_, false);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { give_back(); }

void ConnectionPool::Lease::give_back() {
  // Without a pool, even a kept connection falls through to the reset, which closes it.
  if (client_ && keep_ && pool_ != nullptr) pool_->put(std::move(key_), std::move(*client_));
  client_.reset();
  keep_ = false;
}

}  // namespace qdb::app
