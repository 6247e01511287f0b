// Statement threads keep at least 1 MiB of stack when the process default,
// which `ulimit -s` sets, is smaller.
#include "util/thread_stack.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

#include "util/worker_pool.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

std::size_t default_stack() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_default_np(&attr), 0);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

std::size_t own_stack() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadStack, ASmallDefaultIsRaisedForPoolThreads) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  ASSERT_EQ(pthread_setattr_default_np(&attr), 0);
  pthread_attr_destroy(&attr);
  std::size_t before = 0;
  std::thread([&] { before = own_stack(); }).join();
  ASSERT_LT(before, kMinStatementStack);

  // A pool starts its threads after raising the default.
  WorkerPool pool(2);
  std::size_t seen = 0;
  {
    PoolPass pass(pool, 1, [&](std::size_t) { seen = own_stack(); });
    ASSERT_EQ(pass.granted(), 1u);
    pass.wait();
  }
  EXPECT_GE(seen, kMinStatementStack);
  EXPECT_GE(default_stack(), kMinStatementStack);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
