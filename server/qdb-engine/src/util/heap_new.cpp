// heap_new.cpp: operator new over mimalloc that throws bad_alloc when the
// heap refuses (mimalloc's own aborts). In an object of its own, so a
// program that replaces operator new itself keeps its own (they are weak).
#include <cstddef>
#include <new>

#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#endif

#ifdef QDB_MIMALLOC
namespace {

// The loop the standard gives operator new: the new-handler may free
// memory and ask again; without one the request fails with bad_alloc.
void* allocate_or_throw(std::size_t n) {
  for (;;) {
    if (void* p = mi_malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_aligned_or_throw(std::size_t n, std::align_val_t align) {
  for (;;) {
    if (void* p = mi_malloc_aligned(n, static_cast<std::size_t>(align))) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

// What these return is freed by mimalloc's operator delete, which frees
// any block of its heap.
[[gnu::weak]] void* operator new(std::size_t n) { return allocate_or_throw(n); }
[[gnu::weak]] void* operator new[](std::size_t n) { return allocate_or_throw(n); }
[[gnu::weak]] void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned_or_throw(n, a); }
[[gnu::weak]] void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned_or_throw(n, a); }
#endif
