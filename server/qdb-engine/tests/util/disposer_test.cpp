#include "util/disposer.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

// Notes the thread it is destroyed on and its place among the others.
struct Noted {
  std::vector<int>* order;
  std::thread::id* where;
  int n;
  ~Noted() {
    order->push_back(n);
    *where = std::this_thread::get_id();
  }
};

TEST(Disposer, LetsGoOfItemsInOrderOnItsOwnThread) {
  std::vector<int> order;
  std::thread::id where;
  {
    Disposer d;
    for (int i = 0; i < 100; ++i) d.dispose(std::make_shared<Noted>(&order, &where, i));
    d.drain();
    EXPECT_EQ(order.size(), 100u);
    EXPECT_NE(where, std::this_thread::get_id());
    d.dispose(std::make_shared<Noted>(&order, &where, 100));
  }  // the destructor waits for the last one
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// Holds the disposer's thread inside its destructor until opened.
struct Held {
  std::atomic<bool>* open;
  ~Held() {
    while (!open->load()) std::this_thread::yield();
  }
};

// Past its bound a disposer lets go of an item on the caller's thread
// instead of queueing it: many threads dropping large values faster than
// one thread frees them must not pile them up behind it.
TEST(Disposer, LetsGoOfItemsHereOnceItsBacklogIsFull) {
  std::atomic<bool> open{false};
  std::vector<int> order;
  std::thread::id where;
  Disposer d(100);
  // The first item waits, whatever its size, with the thread stuck on it.
  EXPECT_TRUE(d.dispose(std::make_shared<Held>(&open), 1000));
  EXPECT_FALSE(d.dispose(std::make_shared<Noted>(&order, &where, 1), 1));
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(d.refused(), 1u);
  // Items the bound ignores still queue.
  EXPECT_TRUE(d.dispose(std::make_shared<Noted>(&order, &where, 2), 0));
  open = true;
  d.drain();
  EXPECT_NE(where, std::this_thread::get_id());
  // Drained, the backlog has room again.
  EXPECT_TRUE(d.dispose(std::make_shared<Noted>(&order, &where, 3), 60));
  EXPECT_TRUE(d.dispose(std::make_shared<Noted>(&order, &where, 4), 40));
  d.drain();
  EXPECT_EQ(order.size(), 4u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
