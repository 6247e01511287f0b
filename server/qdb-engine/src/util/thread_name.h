// thread_name.h: naming the calling thread for profilers and ps.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qdb {

// Linux keeps 15 bytes of a thread's name and refuses a longer one whole, so
// a longer name is cut to its first 15 bytes instead of being lost.
inline void name_this_thread(std::string_view name) {
  char kept[16] = {};
  std::memcpy(kept, name.data(), std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), kept);
}

}  // namespace qdb
