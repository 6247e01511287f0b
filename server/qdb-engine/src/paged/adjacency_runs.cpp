#include "paged/adjacency_runs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>
#include <queue>
#include <type_traits>

#include <fmt/format.h>

#include "util/bytes.h"
#include "paged/scoped_chunks.h"
#include "storage/codec.h"
#include "util/worker_pool.h"

namespace qdb {
namespace {

using u128 = unsigned __int128;

constexpr unsigned kDigitBits = 12;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

unsigned bits_of(std::uint64_t v) { return static_cast<unsigned>(std::bit_width(v)); }

// Field widths of one packed key: every field less its minimum, the
// relationship in the lowest bits and the node in the highest.
struct Packing {
  std::uint64_t min_node, min_type, min_other, min_rel;
  unsigned node_bits, type_bits, other_bits, rel_bits;

  unsigned low_bits() const { return other_bits + rel_bits; }
  unsigned total_bits() const { return node_bits + 1 + type_bits + low_bits(); }

  u128 pack(const AdjacencyRunEntry& e) const {
    u128 k = e.node - min_node;
    k = (k << 1) | e.direction;
    k = (k << type_bits) | (e.type - min_type);
    k = (k << other_bits) | (e.other - min_other);
    return (k << rel_bits) | (e.rel - min_rel);
  }
  AdjacencyRunEntry unpack(u128 k) const {
    AdjacencyRunEntry e;
    e.rel = static_cast<std::uint64_t>(k & mask(rel_bits)) + min_rel;
    k >>= rel_bits;
    e.other = static_cast<std::uint64_t>(k & mask(other_bits)) + min_other;
    k >>= other_bits;
    e.type = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k & mask(type_bits)) + min_type);
    k >>= type_bits;
    e.direction = static_cast<std::uint8_t>(k & 1);
    k >>= 1;
    e.node = static_cast<std::uint64_t>(k) + min_node;
    return e;
  }
  static u128 mask(unsigned bits) { return bits == 0 ? 0 : (~u128{0} >> (128 - bits)); }
};

// Sorts the keys by their bits from `from` up, least significant digit first.
void radix_high(std::vector<u128>& keys, unsigned from, unsigned to) {
  std::vector<u128> scratch(keys.size());
  std::vector<std::size_t> count(kBuckets);
  for (unsigned shift = from; shift < to; shift += kDigitBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const u128 k : keys) ++count[static_cast<std::size_t>(k >> shift) & (kBuckets - 1)];
    if (std::find(count.begin(), count.end(), keys.size()) != count.end()) continue;  // one digit: no move
    std::size_t sum = 0;
    for (std::size_t& c : count) sum += std::exchange(c, sum);
    for (const u128 k : keys) scratch[count[static_cast<std::size_t>(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(scratch);
  }
}

Unexpected io_text(std::string text) { return Unexpected(EngineError::io(std::move(text))); }

// Buffered records of one run file, checked as they are read.
class RunReader {
 public:
  static Result<RunReader> open(FileSystem& fs, const std::string& path, std::optional<std::uint64_t> expected) {
    RunReader r;
    r.path_ = path;
    r.file_ = QDB_TRY(fs.open(path, OpenMode::Read));
    r.size_ = QDB_TRY(r.file_->size());
    const std::uint64_t records = r.size_ / kRunRecordBytes;
    if (r.size_ % kRunRecordBytes != 0 || (expected && records < *expected)) {
      return Unexpected(corrupt("bulk build sort run is truncated"));
    }
    if (expected && records > *expected) {
      return Unexpected(corrupt("bulk build sort run {} holds {} records, {} were written", path, records, *expected));
    }
    r.buf_.resize(kRunReadBuffer - kRunReadBuffer % kRunRecordBytes);
    return r;
  }

  // The next record, or none at the end.
  Result<std::optional<AdjacencyRunEntry>> next() {
    if (at_ == filled_) {
      if (offset_ == size_) return std::optional<AdjacencyRunEntry>{};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), size_ - offset_));
      const std::size_t got = QDB_TRY(file_->read_at(offset_, std::span(buf_.data(), want)));
      if (got != want) return Unexpected(corrupt("bulk build sort run is truncated"));
      offset_ += got;
      at_ = 0;
      filled_ = got;
    }
    Reader in(buf_.data() + at_, kRunRecordBytes);
    at_ += kRunRecordBytes;
    AdjacencyRunEntry e;
    e.node = *in.read_u64();
    e.direction = *in.read_u8();
    e.type = *in.read_u32_le();
    e.other = *in.read_u64();
    e.rel = *in.read_u64();
    if (e.direction > 1) return Unexpected(corrupt("bulk build sort run has direction {}", e.direction));
    // Out of order, a node's entries would split into two lists, the second
    // replacing the first.
    if (last_ && e < *last_) return Unexpected(corrupt("bulk build sort run {} is out of order", path_));
    last_ = e;
    return std::optional(e);
  }

 private:
  std::string path_;
  std::unique_ptr<File> file_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  std::optional<AdjacencyRunEntry> last_;
};

// One heap merge of at most kMaxMergeFanIn runs.
Result<> merge_once(FileSystem& fs, std::span<const std::string> runs, std::span<const std::uint64_t> counts,
                    FunctionRef<Result<bool>(const AdjacencyRunEntry&)> visitor) {
  std::vector<RunReader> readers;
  readers.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::optional<std::uint64_t> expected = counts.empty() ? std::nullopt : std::optional(counts[i]);
    readers.push_back(QDB_TRY(RunReader::open(fs, runs[i], expected)));
  }
  using Item = std::pair<AdjacencyRunEntry, std::size_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (auto e = QDB_TRY(readers[i].next())) heap.emplace(*e, i);
  }
  while (!heap.empty()) {
    const auto [entry, run] = heap.top();
    heap.pop();
    if (!QDB_TRY(visitor(entry))) return {};
    if (auto e = QDB_TRY(readers[run].next())) heap.emplace(*e, run);
  }
  return {};
}

}  // namespace

std::string run_file_name(std::size_t number) { return fmt::format("run-{:06}", number); }

// The entries are trivially copyable, so raw room holds them once written.
static_assert(std::is_trivially_copyable_v<AdjacencyRunEntry>);

void EntryPool::make_room(std::size_t n) {
  if (n <= size_) return;
  release();
  p_ = HugePageAlloc<AdjacencyRunEntry>().allocate(n);
  size_ = n;
}

void EntryPool::release() {
  if (p_ != nullptr) HugePageAlloc<AdjacencyRunEntry>().deallocate(p_, size_);
  p_ = nullptr;
  size_ = 0;
}

namespace {

bool run_less_rest(const AdjacencyRunEntry& a, const AdjacencyRunEntry& b) {
  return a.other != b.other ? a.other < b.other : a.rel < b.rel;
}

// Orders one group of entries equal in (node, direction, type) by the rest.
void sort_group(AdjacencyRunEntry* first, AdjacencyRunEntry* last) {
  if (last - first > 16) {
    std::sort(first, last, run_less_rest);
    return;
  }
  for (AdjacencyRunEntry* i = first + 1; i < last; ++i) {
    const AdjacencyRunEntry e = *i;
    AdjacencyRunEntry* j = i;
    for (; j > first && run_less_rest(e, j[-1]); --j) *j = j[-1];
    *j = e;
  }
}

struct KeyRange {
  std::uint64_t min_node = UINT64_MAX, max_node = 0, min_type = UINT64_MAX, max_type = 0;
  std::uint64_t min_other = UINT64_MAX, max_other = 0, min_rel = UINT64_MAX, max_rel = 0;
};

KeyRange key_range(std::span<const AdjacencyRunEntry> entries) {
  KeyRange r;
  for (const AdjacencyRunEntry& e : entries) {
    r.min_node = std::min(r.min_node, e.node);
    r.max_node = std::max(r.max_node, e.node);
    r.min_type = std::min<std::uint64_t>(r.min_type, e.type);
    r.max_type = std::max<std::uint64_t>(r.max_type, e.type);
    r.min_other = std::min(r.min_other, e.other);
    r.max_other = std::max(r.max_other, e.other);
    r.min_rel = std::min(r.min_rel, e.rel);
    r.max_rel = std::max(r.max_rel, e.rel);
  }
  return r;
}

// Sorts in place by comparison, or by the 128-bit radix when every field
// less its minimum fits 128 bits.
void sort_in_place(std::span<AdjacencyRunEntry> entries, const KeyRange& r) {
  Packing p{r.min_node, r.min_type, r.min_other, r.min_rel,
            bits_of(r.max_node - r.min_node), bits_of(r.max_type - r.min_type),
            bits_of(r.max_other - r.min_other), bits_of(r.max_rel - r.min_rel)};
  if (entries.size() < 256 || p.total_bits() > 128) {
    std::sort(entries.begin(), entries.end());
    return;
  }
  std::vector<u128> keys;
  keys.reserve(entries.size());
  for (const AdjacencyRunEntry& e : entries) keys.push_back(p.pack(e));
  radix_high(keys, p.low_bits(), p.total_bits());
  const unsigned low = p.low_bits();
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    const u128 group = low == 128 ? 0 : keys[i] >> low;
    while (j < keys.size() && (low == 128 ? 0 : keys[j] >> low) == group) ++j;
    if (j - i > 1) std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = p.unpack(keys[i]);
}

// The passes over the whole buffer (its key range, the bucket counts, the
// move) stream it at the speed of memory, which one core does not reach,
// and the buckets' sorts are the most work: from this many entries on they
// run in slices on pool threads, one per processor up to kSortSlices. The
// move keeps each bucket's entries in buffer order, so the outcome is the
// same.
constexpr std::size_t kSlicedSortEntries = std::size_t{1} << 19;
constexpr std::size_t kSortSlices = 8;

// Runs f(slice) for every slice, the first on the calling thread and the
// others on pool threads where the pool takes them.
template <class F>
void for_each_slice(std::size_t slices, F&& f) {
  if (slices == 1) {
    f(0);
    return;
  }
  PoolPass pass(WorkerPool::current(), slices - 1, [&](std::size_t i) { f(i + 1); });
  for (std::size_t i = pass.granted(); i < slices - 1; ++i) f(i + 1);
  f(0);
  pass.wait();
}

KeyRange merged(const KeyRange& a, const KeyRange& b) {
  return {std::min(a.min_node, b.min_node),   std::max(a.max_node, b.max_node),   std::min(a.min_type, b.min_type),
          std::max(a.max_type, b.max_type),   std::min(a.min_other, b.min_other), std::max(a.max_other, b.max_other),
          std::min(a.min_rel, b.min_rel),     std::max(a.max_rel, b.max_rel)};
}

}  // namespace

Result<> visit_in_run_order(std::span<AdjacencyRunEntry> entries, RunSortScratch& scratch,
                            FunctionRef<Result<>(const AdjacencyRunEntry&)> visit) {
  const std::size_t n = entries.size();
  const std::size_t slices = n >= kSlicedSortEntries ? std::min(kSortSlices, available_threads()) : 1;
  auto slice_of = [&](std::size_t i) { return entries.subspan(n * i / slices, n * (i + 1) / slices - n * i / slices); };
  std::vector<KeyRange> ranges(slices);
  for_each_slice(slices, [&](std::size_t i) { ranges[i] = key_range(slice_of(i)); });
  KeyRange r = ranges[0];
  for (std::size_t i = 1; i < slices; ++i) r = merged(r, ranges[i]);
  const unsigned node_bits = n == 0 ? 0 : bits_of(r.max_node - r.min_node);
  const unsigned type_bits = n == 0 ? 0 : bits_of(r.max_type - r.min_type);
  const unsigned index_bits = n < 2 ? 0 : bits_of(n - 1);
  const unsigned key_bits = node_bits + 1 + type_bits;
  if (n < 256 || key_bits + index_bits > 64) {
    sort_in_place(entries, r);
    for (const AdjacencyRunEntry& e : entries) QDB_TRY(visit(e));
    return {};
  }
  // The entries move once, by the top bits of their (node, direction, type)
  // key, into buckets of a few thousand; each bucket is then ordered while it
  // sits in the cache: the words of its entries (the rest of the key above the
  // entry's place in the bucket) by a radix of one or two passes, the
  // entries read in that order. A radix of the whole buffer's words would end
  // reading the entries at random, a cache miss each.
  auto key_of = [&](const AdjacencyRunEntry& e) {
    std::uint64_t k = e.node - r.min_node;
    k = (k << 1) | e.direction;
    return (k << type_bits) | (e.type - r.min_type);
  };
  const unsigned top = std::min(key_bits, std::clamp(bits_of(n >> 12), 1u, 11u));
  const unsigned shift = key_bits - top;
  const std::size_t buckets = std::size_t{1} << top;
  // Each slice counts its entries per bucket; a slice's entries of a bucket
  // then go after those of the slices before it.
  std::vector<std::vector<std::size_t>> counts(slices, std::vector<std::size_t>(buckets));
  for_each_slice(slices, [&](std::size_t i) {
    std::vector<std::size_t>& c = counts[i];
    for (const AdjacencyRunEntry& e : slice_of(i)) ++c[key_of(e) >> shift];
  });
  std::vector<std::size_t> starts(buckets + 1);
  for (std::size_t b = 0; b < buckets; ++b) {
    std::size_t in_bucket = 0;
    for (std::size_t i = 0; i < slices; ++i) {
      const std::size_t c = counts[i][b];
      counts[i][b] = starts[b] + in_bucket;  // the slice's first place in the bucket
      in_bucket += c;
    }
    starts[b + 1] = starts[b] + in_bucket;
  }
  EntryPool& moved = scratch.moved;
  moved.make_room(n);
  AdjacencyRunEntry* const to = moved.data();
  for_each_slice(slices, [&](std::size_t i) {
    std::vector<std::size_t>& heads = counts[i];
    for (const AdjacencyRunEntry& e : slice_of(i)) to[heads[key_of(e) >> shift]++] = e;
  });
  // The buckets are ordered on the slices' threads too, each slice a run of
  // buckets holding about as many entries, into the buffer the move emptied;
  // the visitor then reads it front to back on this thread. Each slice's
  // words take the room of its own largest bucket, so that all of them
  // together take no more than the entries.
  std::vector<std::size_t> first_bucket(slices + 1, buckets);
  for (std::size_t b = 0, i = 0; i < slices; ++i) {
    while (b < buckets && starts[b] < n * i / slices) ++b;
    first_bucket[i] = b;
  }
  std::vector<std::size_t> word_at(slices + 1, 0);
  for (std::size_t i = 0; i < slices; ++i) {
    std::size_t most = 0;
    for (std::size_t b = first_bucket[i]; b < first_bucket[i + 1]; ++b) most = std::max(most, starts[b + 1] - starts[b]);
    word_at[i + 1] = word_at[i] + most;
  }
  scratch.words.resize(word_at[slices]);
  scratch.spare.resize(word_at[slices]);
  constexpr unsigned kMaxDigit = 11;
  constexpr std::size_t kDigits = std::size_t{1} << kMaxDigit;
  // Taken here: a pool thread's task may not throw.
  std::vector<std::size_t> digit_counts(kDigits * slices);
  const std::uint64_t low_mask = shift == 0 ? 0 : ~std::uint64_t{0} >> (64 - shift);
  AdjacencyRunEntry* const sorted = entries.data();
  for_each_slice(slices, [&](std::size_t slice) {
    std::size_t* const count = digit_counts.data() + kDigits * slice;
    std::uint64_t* const slice_words = scratch.words.data() + word_at[slice];
    std::uint64_t* const slice_spare = scratch.spare.data() + word_at[slice];
    for (std::size_t b = first_bucket[slice]; b < first_bucket[slice + 1]; ++b) {
      const AdjacencyRunEntry* first = moved.data() + starts[b];
      AdjacencyRunEntry* const dest = sorted + starts[b];
      const std::size_t m = starts[b + 1] - starts[b];
      if (m <= 32) {
        std::copy(first, first + m, dest);
        std::sort(dest, dest + m);
        continue;
      }
      std::uint64_t* words = slice_words;
      std::uint64_t* spare = slice_spare;
      std::uint64_t low_min = UINT64_MAX, low_max = 0;
      for (std::size_t i = 0; i < m; ++i) {
        words[i] = key_of(first[i]) & low_mask;
        low_min = std::min(low_min, words[i]);
        low_max = std::max(low_max, words[i]);
      }
      const unsigned place_bits = bits_of(m - 1);
      const unsigned low_bits = bits_of(low_max - low_min);
      for (std::size_t i = 0; i < m; ++i) words[i] = ((words[i] - low_min) << place_bits) | i;
      if (low_bits > 0) {
        const unsigned passes = (low_bits + kMaxDigit - 1) / kMaxDigit;
        const unsigned digit = (low_bits + passes - 1) / passes;
        const std::uint64_t digit_mask = (std::uint64_t{1} << digit) - 1;
        for (unsigned at = place_bits; at < place_bits + low_bits; at += digit) {
          std::fill(count, count + digit_mask + 1, 0);
          for (std::size_t i = 0; i < m; ++i) ++count[(words[i] >> at) & digit_mask];
          std::size_t sum = 0;
          for (std::size_t d = 0; d <= digit_mask; ++d) sum += std::exchange(count[d], sum);
          for (std::size_t i = 0; i < m; ++i) spare[count[(words[i] >> at) & digit_mask]++] = words[i];
          std::swap(words, spare);
        }
      }
      // Only the runs of equal keys (one node's list of one type, a few
      // entries) are ordered by (other, rel) on the way.
      const std::uint64_t place_mask = ~std::uint64_t{0} >> (64 - place_bits);
      for (std::size_t i = 0; i < m;) {
        const std::uint64_t key = words[i] >> place_bits;
        std::size_t j = i;
        for (; j < m && (words[j] >> place_bits) == key; ++j) dest[j] = first[words[j] & place_mask];
        if (j - i > 1) sort_group(dest + i, dest + j);
        i = j;
      }
    }
  });
  for (std::size_t i = 0; i < n; ++i) QDB_TRY(visit(sorted[i]));
  return {};
}

void sort_run_entries(std::vector<AdjacencyRunEntry>& entries) {
  RunSortScratch scratch;
  std::vector<AdjacencyRunEntry> sorted;
  sorted.reserve(entries.size());
  (void)visit_in_run_order(entries, scratch, [&](const AdjacencyRunEntry& e) -> Result<> {
    sorted.push_back(e);
    return {};
  });
  entries.swap(sorted);
}

Result<> RunBuffer::add_relationship(std::uint64_t rel, std::uint32_t type, std::uint64_t source,
                                     std::uint64_t target) {
  // The whole run's room at once: the pages are taken only as entries fill
  // them, and growing by doubling would copy every entry and fault in about
  // twice the run's memory.
  if (entries.capacity() == 0) entries.reserve(std::max<std::size_t>(capacity, 1));
  entries.push_back({source, 0, type, target, rel});
  if (entries.size() >= std::max<std::size_t>(capacity, 1)) QDB_TRY(spill_run(*this));
  entries.push_back({target, 1, type, source, rel});
  if (entries.size() >= std::max<std::size_t>(capacity, 1)) QDB_TRY(spill_run(*this));
  return {};
}

Result<RunWriter> RunWriter::create(FileSystem& fs, const std::string& path) {
  if (path.find('\0') != std::string::npos) return io_text("file name contained an unexpected NUL byte");
  if (auto gone = fs.remove(path); !gone && !is_os_error(gone.error(), ENOENT)) return Unexpected(gone.error());
  RunWriter w;
  w.file_ = QDB_TRY(fs.open(path, OpenMode::CreateExclusive, 0666));
  w.buf_.reserve(kRunWriteBuffer);
  return w;
}

Result<> RunWriter::add(const AdjacencyRunEntry& e) {
  if (buf_.size() + kRunRecordBytes > kRunWriteBuffer) {
    QDB_TRY(file_->append(buf_));
    buf_.clear();
  }
  std::uint8_t rec[kRunRecordBytes];
  store_le(rec, e.node);
  rec[8] = e.direction;
  store_le(rec + 9, e.type);
  store_le(rec + 13, e.other);
  store_le(rec + 21, e.rel);
  buf_.insert(buf_.end(), rec, rec + kRunRecordBytes);
  ++count_;
  return {};
}

Result<> RunWriter::finish() {
  if (!buf_.empty()) QDB_TRY(file_->append(buf_));
  buf_.clear();
  return {};
}

Result<> spill_run(RunBuffer& buffer) {
  if (buffer.failed) {
    return io_text("an earlier bulk build sort run failed to write; the build cannot go on");
  }
  if (buffer.entries.empty()) return {};
  const std::string path = path_join(buffer.dir, run_file_name(buffer.runs.size()));
  if (path.find('\0') != std::string::npos) return io_text("file name contained an unexpected NUL byte");
  FileSystem& fs = *buffer.fs;
  QDB_TRY(fs.create_dirs(buffer.dir, 0777));
  RunWriter writer = QDB_TRY(RunWriter::create(fs, path));

  // From here on the entries are consumed, whatever happens.
  auto failed = [&](EngineError e) {
    buffer.entries = {};
    buffer.failed = true;
    return Unexpected(std::move(e));
  };
  auto written = visit_in_run_order(buffer.entries, buffer.scratch,
                                    [&](const AdjacencyRunEntry& e) { return writer.add(e); });
  if (!written) return failed(written.error());
  if (auto r = writer.finish(); !r) return failed(r.error());
  // The next run fills the same memory.
  buffer.entries.clear();
  buffer.runs.push_back(path);
  buffer.run_counts.push_back(writer.count());
  return {};
}

Result<> merge_runs(FileSystem& fs, const std::vector<std::string>& runs, std::span<const std::uint64_t> counts,
                    FunctionRef<Result<bool>(const AdjacencyRunEntry&)> visitor) {
  if (!counts.empty() && counts.size() != runs.size()) {
    return Unexpected(corrupt("{} bulk build sort runs with {} record counts", runs.size(), counts.size()));
  }
  if (runs.size() <= kMaxMergeFanIn) return merge_once(fs, runs, counts, visitor);
  // Merge groups into intermediate runs until few enough are left; every
  // intermediate run is removed again, whatever the outcome.
  std::vector<std::string> current = runs;
  std::vector<std::uint64_t> current_counts(counts.begin(), counts.end());
  std::vector<std::string> made;
  const std::string dir = parent_path(runs.front());
  auto merged = [&]() -> Result<> {
    for (std::size_t pass = 0; current.size() > kMaxMergeFanIn; ++pass) {
      std::vector<std::string> next;
      std::vector<std::uint64_t> next_counts;
      for (std::size_t at = 0; at < current.size(); at += kMaxMergeFanIn) {
        const std::size_t n = std::min(kMaxMergeFanIn, current.size() - at);
        const std::string path = path_join(dir, fmt::format("merge-{}-{:06}", pass, next.size()));
        RunWriter writer = QDB_TRY(RunWriter::create(fs, path));
        made.push_back(path);
        const std::span<const std::uint64_t> group_counts =
            current_counts.empty() ? std::span<const std::uint64_t>() : std::span(current_counts).subspan(at, n);
        QDB_TRY(merge_once(fs, std::span(current).subspan(at, n), group_counts,
                           [&](const AdjacencyRunEntry& e) -> Result<bool> {
                             QDB_TRY(writer.add(e));
                             return true;
                           }));
        QDB_TRY(writer.finish());
        next.push_back(path);
        next_counts.push_back(writer.count());
      }
      current = std::move(next);
      current_counts = std::move(next_counts);
    }
    return merge_once(fs, current, current_counts, visitor);
  };
  Result<> r = merged();
  for (const std::string& path : made) (void)fs.remove(path);
  return r;
}

}  // namespace qdb
