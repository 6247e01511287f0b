#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "client/pool.h"
#include "client/threads.h"
#include "test_server.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::start_test_server();
    ASSERT_NE(server_, nullptr);
  }
  ServerTarget target(std::string password = "secretpass") const {
    return {test::bolt_url(*server_), "neo4j", std::move(password), std::nullopt};
  }
  static std::int64_t one(BoltClient& c) {
    auto r = c.run("RETURN 1", "", {}, 1);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? r->rows.at(0).at(0).as_int() : -1;
  }

  std::unique_ptr<server::BoltServer> server_;
};

// Leases held at once are different connections; a kept one is lent again
// as it was, signed in, and works; past the limit the oldest is closed.
TEST_F(Pool, LendsEachConnectionToOneLeaseAtATime) {
  ConnectionPool pool(nullptr, ConnectionPool::Limits{2, std::chrono::milliseconds(60000)});
  std::set<std::string> ids;
  {
    std::vector<ConnectionPool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool.acquire(target());
      ASSERT_TRUE(lease) << lease.error().display();
      EXPECT_FALSE(lease->reused());
      ids.insert((*lease)->connection_id());
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(ids.size(), 3u);
    for (auto& l : leases) l.keep();
  }
  EXPECT_EQ(pool.idle(), 2u);
  auto a = pool.acquire(target());
  auto b = pool.acquire(target());
  auto c = pool.acquire(target());
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->reused());
  EXPECT_TRUE(b->reused());
  EXPECT_FALSE(c->reused());
  EXPECT_NE((*a)->connection_id(), (*b)->connection_id());
  EXPECT_TRUE(ids.contains((*a)->connection_id()));
  EXPECT_TRUE(ids.contains((*b)->connection_id()));
  EXPECT_EQ(one(**a), 1);
  EXPECT_EQ(pool.idle(), 0u);
  // Not kept: closed when the lease ends.
  { auto dropped = std::move(*a); }
  EXPECT_EQ(pool.idle(), 0u);
}

// A connection is lent only for the very target it signed in to: a wrong
// password signs in (and fails) on a connection of its own.
TEST_F(Pool, LendsOnlyToTheSameCredentials) {
  ConnectionPool pool;
  {
    auto lease = pool.acquire(target());
    ASSERT_TRUE(lease);
    lease->keep();
  }
  ASSERT_EQ(pool.idle(), 1u);
  auto wrong = pool.acquire(target("not-the-password"));
  EXPECT_FALSE(wrong);
  ServerTarget other = target();
  other.user = "someone";
  EXPECT_FALSE(pool.acquire(other));
  EXPECT_EQ(pool.idle(), 1u);
  auto right = pool.acquire(target());
  ASSERT_TRUE(right);
  EXPECT_TRUE(right->reused());
}

// Idle too long, or after close_all, a connection is not lent again.
TEST_F(Pool, ClosesStaleConnectionsAndAllOnClose) {
  ConnectionPool stale(nullptr, ConnectionPool::Limits{2, std::chrono::milliseconds(0)});
  {
    auto lease = stale.acquire(target());
    ASSERT_TRUE(lease);
    lease->keep();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto fresh = stale.acquire(target());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->reused());
  EXPECT_EQ(stale.idle(), 0u);

  auto sockets = std::make_shared<SocketRegistry>();
  ConnectionPool pool(sockets);
  {
    auto lease = pool.acquire(target());
    ASSERT_TRUE(lease);
    lease->keep();
  }
  auto held = pool.acquire(target());
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->reused());
  pool.close_all();
  held->keep();
  { auto ended = std::move(*held); }
  EXPECT_EQ(pool.idle(), 0u);
  // Quitting shuts the sockets of idle connections too: none is lent again,
  // and a new one is shut as it opens.
  ConnectionPool quitting(sockets);
  {
    auto lease = quitting.acquire(target());
    ASSERT_TRUE(lease);
    lease->keep();
  }
  ASSERT_EQ(quitting.idle(), 1u);
  sockets->shut_down_all();
  EXPECT_FALSE(quitting.acquire(target()));
  EXPECT_EQ(quitting.idle(), 0u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
