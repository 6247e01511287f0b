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

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
