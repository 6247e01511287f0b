#include "paged/adjacency_runs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>
#include <queue>

#include <fmt/format.h>

#include "util/bytes.h"
#include "storage/codec.h"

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

void sort_run_entries(std::vector<AdjacencyRunEntry>& entries) {
  if (entries.size() < 256) {
    std::sort(entries.begin(), entries.end());
    return;
  }
  Packing p{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, 0, 0, 0};
  std::uint64_t max_node = 0, max_type = 0, max_other = 0, max_rel = 0;
  for (const AdjacencyRunEntry& e : entries) {
    p.min_node = std::min(p.min_node, e.node);
    p.min_type = std::min<std::uint64_t>(p.min_type, e.type);
    p.min_other = std::min(p.min_other, e.other);
    p.min_rel = std::min(p.min_rel, e.rel);
    max_node = std::max(max_node, e.node);
    max_type = std::max<std::uint64_t>(max_type, e.type);
    max_other = std::max(max_other, e.other);
    max_rel = std::max(max_rel, e.rel);
  }
  p.node_bits = bits_of(max_node - p.min_node);
  p.type_bits = bits_of(max_type - p.min_type);
  p.other_bits = bits_of(max_other - p.min_other);
  p.rel_bits = bits_of(max_rel - p.min_rel);
  if (p.total_bits() > 128) {
    std::sort(entries.begin(), entries.end());
    return;
  }
  std::vector<u128> keys;
  keys.reserve(entries.size());
  for (const AdjacencyRunEntry& e : entries) keys.push_back(p.pack(e));
  // Radix on (node, direction, type); then the few entries of each such
  // group, one node's list of one type, by the rest.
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

Result<> RunBuffer::add_relationship(std::uint64_t rel, std::uint32_t type, std::uint64_t source,
                                     std::uint64_t target) {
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
  sort_run_entries(buffer.entries);
  const std::string path = path_join(buffer.dir, run_file_name(buffer.runs.size()));
  if (path.find('\0') != std::string::npos) return io_text("file name contained an unexpected NUL byte");
  FileSystem& fs = *buffer.fs;
  QDB_TRY(fs.create_dirs(buffer.dir, 0777));
  RunWriter writer = QDB_TRY(RunWriter::create(fs, path));

  // From here on the entries are consumed, whatever happens.
  std::vector<AdjacencyRunEntry> entries = std::move(buffer.entries);
  buffer.entries.clear();
  auto failed = [&](EngineError e) {
    buffer.failed = true;
    return Unexpected(std::move(e));
  };
  for (const AdjacencyRunEntry& e : entries) {
    if (auto r = writer.add(e); !r) return failed(r.error());
  }
  if (auto r = writer.finish(); !r) return failed(r.error());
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
