// adjacency_runs.h: the sorted run files of a bulk build. The builder
// collects one entry per relationship end in a RunBuffer, writes the buffer
// as a sorted run whenever it is full and once at the end (spill_run), and
// merges the runs into each node's adjacency list (merge_runs).
//
// Run file "run-000000", "run-000001", ... in the run directory: 29-byte
// records, no header, little endian:
//   0 u64 node | 8 u8 direction | 9 u32 type | 13 u64 other | 21 u64 rel
// ascending by (node, direction, type, other, rel). A file whose size is not
// a multiple of 29 is damaged.
//
// One builder thread owns a RunBuffer.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/fs.h"
#include "util/function_ref.h"
#include "util/huge_alloc.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::size_t kRunRecordBytes = 29;
inline constexpr std::size_t kRunWriteBuffer = 1 << 20;
inline constexpr std::size_t kRunReadBuffer = 256 << 10;

// One end of one relationship. The members are in sort order, so equal
// entries are identical and any sort is as good as a stable one.
struct AdjacencyRunEntry {
  std::uint64_t node = 0;
  std::uint8_t direction = 0;  // 0: the relationship leaves `node`; 1: it enters
  std::uint32_t type = 0;
  std::uint64_t other = 0;
  std::uint64_t rel = 0;

  friend auto operator<=>(const AdjacencyRunEntry&, const AdjacencyRunEntry&) = default;
};

// Sort buffers live on huge pages where the kernel grants them: the sort
// reads and writes all over them, and a page walk per access would cost more
// than the access.
template <class T>
using SortBuffer = std::vector<T, HugePageAlloc<T>>;

// A buffer of sort entries whose room is left unset until written: a sort
// fills it before it reads it, and setting it first would write the whole
// buffer once more. Its pages are taken only as they are written.
class EntryPool {
 public:
  EntryPool() = default;
  EntryPool(EntryPool&& o) noexcept : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  EntryPool& operator=(EntryPool&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~EntryPool() { release(); }

  std::size_t size() const { return size_; }
  AdjacencyRunEntry* data() { return p_; }
  // Room for at least n entries; what it held is gone when it grows.
  void make_room(std::size_t n);

 private:
  void release();
  AdjacencyRunEntry* p_ = nullptr;
  std::size_t size_ = 0;
};

// What a run sort keeps from one run to the next, so that sorting another
// full buffer takes no fresh memory: the entries moved into their buckets,
// and the sort words of the largest bucket for each slice of buckets.
struct RunSortScratch {
  EntryPool moved;
  SortBuffer<std::uint64_t> words;
  SortBuffer<std::uint64_t> spare;
};

struct RunBuffer {
  std::shared_ptr<FileSystem> fs;
  std::string dir;
  SortBuffer<AdjacencyRunEntry> entries;
  std::vector<std::string> runs;  // run files written, in order
  std::vector<std::uint64_t> run_counts;  // the records of each, to check on reading
  std::size_t capacity = 1;       // entries that trigger a spill; at least 1
  // Set when a run failed once writing had begun: its entries are gone, so
  // the build must not go on as if the adjacency were whole.
  bool failed = false;
  RunSortScratch scratch;

  // The two entries of relationship `rel` of `type` from `source` to
  // `target`, outgoing first; spills whenever the buffer is full.
  Result<> add_relationship(std::uint64_t rel, std::uint32_t type, std::uint64_t source, std::uint64_t target);
};

// "run-000009": the run of that number in the directory.
std::string run_file_name(std::size_t number);

// Calls the visitor with every entry in run order, until it fails. The sort
// is a radix on the (node, direction, type) key over the bits the entries
// use: the entries are copied into buckets by the key's top bits, and each
// bucket is sorted in the cache back into `entries`, which hold the run
// order before the first visit. A key too wide for it sorts them in place.
Result<> visit_in_run_order(std::span<AdjacencyRunEntry> entries, RunSortScratch& scratch,
                            FunctionRef<Result<>(const AdjacencyRunEntry&)> visitor);
// The entries in run order.
void sort_run_entries(std::vector<AdjacencyRunEntry>& entries);

// Writes the buffered entries, sorted, as the next run file and empties the
// buffer, whose memory the next run fills; an empty buffer writes nothing.
// Failures are Io. A failure to create the directory or the file leaves the
// buffer as it was; once writing began the entries are consumed, the run is
// not listed, and the buffer is failed for good.
Result<> spill_run(RunBuffer& buffer);

// At most this many runs are open at once; more are merged in passes
// through intermediate runs "merge-{pass}-{index}" beside the first run,
// which the merge removes again.
inline constexpr std::size_t kMaxMergeFanIn = 256;

// Writes one run file, streaming, through a 1 MiB buffer.
class RunWriter {
 public:
  // Creates the file (a stale one of the name is removed first).
  static Result<RunWriter> create(FileSystem& fs, const std::string& path);
  Result<> add(const AdjacencyRunEntry& entry);
  // Writes what the buffer holds; the writer is done.
  Result<> finish();
  std::uint64_t count() const { return count_; }

 private:
  std::unique_ptr<File> file_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t count_ = 0;
};

// Merges the runs in order, equal entries in run order, handing each entry to
// the visitor until it answers false. `counts`, when not empty, holds the
// records each run was written with. Damage is Corrupt: a run cut short
// ("bulk build sort run is truncated"), longer than written, out of order,
// or with a direction above 1.
Result<> merge_runs(FileSystem& fs, const std::vector<std::string>& runs, std::span<const std::uint64_t> counts,
                    FunctionRef<Result<bool>(const AdjacencyRunEntry&)> visitor);
inline Result<> merge_runs(FileSystem& fs, const std::vector<std::string>& runs,
                           FunctionRef<Result<bool>(const AdjacencyRunEntry&)> visitor) {
  return merge_runs(fs, runs, {}, visitor);
}

}  // namespace qdb
