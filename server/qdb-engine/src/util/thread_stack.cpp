#include "util/thread_stack.h"

#include <pthread.h>

#include <mutex>

namespace qdb {

void ensure_statement_thread_stack() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    std::size_t size = 0;
    // On failure threads keep the default; nothing here can stop a start.
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size < kMinStatementStack &&
        pthread_attr_setstacksize(&attr, kMinStatementStack) == 0) {
      (void)pthread_setattr_default_np(&attr);
    }
    pthread_attr_destroy(&attr);
  });
}

}  // namespace qdb
