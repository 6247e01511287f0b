#include "util/thread_owned.h"

#include <pthread.h>

namespace qdb::detail {
namespace {

// The calling thread's owned objects, the latest first.
constinit thread_local ThreadOwnedNode* t_owned = nullptr;

// At a thread's end: its objects go, the latest first. One that makes
// another while it goes sets the key again, and the C library calls this
// once more.
void destroy_owned(void*) {
  while (ThreadOwnedNode* n = t_owned) {
    t_owned = n->next;
    n->destroy(n);
  }
}

struct Key {
  Key() {
    if (pthread_key_create(&key, destroy_owned) != 0) throw std::bad_alloc();
  }
  pthread_key_t key{};
};

}  // namespace

void adopt_thread_owned(ThreadOwnedNode* node) {
  // The key's value is set once per thread, when its list begins: a key of
  // the first block (the process makes few) takes no allocation, a later
  // one may, and refuses softly.
  static const Key key;
  if (t_owned == nullptr && pthread_setspecific(key.key, &t_owned) != 0) {
    node->destroy(node);
    throw std::bad_alloc();
  }
  node->next = t_owned;
  t_owned = node;
}

}  // namespace qdb::detail
