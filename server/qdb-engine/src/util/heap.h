// heap.h: the process heap as statements meet it: what a refused allocation
// does, and handing free memory back to the system after a large statement.
//
// Under mimalloc its own operator new aborts the process when the heap is
// out of memory (it is built as C and cannot throw); heap.cpp replaces the
// throwing forms with ones that ask mimalloc and throw std::bad_alloc, as
// the standard's do, so a statement can fail alone (query_memory.h). The
// replacements come with this file's object, which every executable that
// runs statements links through return_free_memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdb {

// Statements whose memory peaked above this hand free memory back after.
inline constexpr std::uint64_t kReturnMemoryAfterBytes = std::uint64_t{64} << 20;

// Returns the heap's free pages to the system (mimalloc's collection, or
// glibc's trim of every arena). Costs a walk over the heap: call it after
// a large statement, not per row or per message. Under mimalloc a thread's
// heap keeps what was freed into it from other threads, so the parked
// threads of the shared worker pool collect theirs too.
void return_free_memory();
// The calling thread's share of return_free_memory: what a parked worker
// runs when asked.
void return_thread_free_memory();

// Takes into the calling thread's heap what other threads (the release
// thread above all) freed from it, without handing pages back: under
// mimalloc a thread's next allocation otherwise takes in every such block at
// once. Nothing under other allocators.
void settle_thread_heap();
// Before a read runs (again): when values were handed to the release thread
// since the calling thread last looked, waits for that thread, then settles
// this thread's heap and the parked pool threads', so that the read's first
// allocations on each do not take in millions of freed blocks, with no
// poll between, while a writer waits for the read to give way. Cheap when
// nothing was handed over.
void settle_freed_memory();

// Touches every page of [data, data + bytes) (uninitialised storage, about
// to be filled) on the shared pool's threads side by side when it spans 8
// MiB or more, so that the kernel hands over and zeroes its fresh pages in
// parallel: a map's next table filled by one thread otherwise waits on page
// faults alone (on a virtual machine the host's first touch of a page runs
// at a few hundred MB/s per thread). Less, or shares the pool does not
// take, are left to the filling.
void fault_in_pages(void* data, std::size_t bytes);

// While a batched load runs, freed pages go back to the system after this
// long instead of the usual delay: a load frees each batch's memory as the
// next one grows, and pages kept for the usual delay pile up into its peak.
inline constexpr long kLoadDecommitDelayMillis = 250;

// Shortens the heap's decommit delays for its lifetime (to
// kLoadDecommitDelayMillis); the last one alive puts them back. A delay the
// environment gives is left as it is. Nothing under other allocators.
class LoadDecommitDelay {
 public:
  LoadDecommitDelay();
  ~LoadDecommitDelay();
  LoadDecommitDelay(const LoadDecommitDelay&) = delete;
  LoadDecommitDelay& operator=(const LoadDecommitDelay&) = delete;
};

}  // namespace qdb
