#include "util/heap.h"

#include <cstddef>
#include <new>

#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace qdb {

void return_free_memory() {
#ifdef QDB_MIMALLOC
  mi_collect(true);
#else
  ::malloc_trim(0);
#endif
}

}  // namespace qdb
