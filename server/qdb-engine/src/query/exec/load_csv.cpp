#include "query/exec/load_csv.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/evaluate.h"
#include "query/exec/value_compare.h"
#include "text/unicode.h"
#include "util/mutex.h"
#include "util/thread_name.h"
#include "value/value_footprint.h"

namespace qdb::exec {
namespace {

// Bytes asked of the source at a time. A record longer than the window
// grows it, up to the record limit.
constexpr std::size_t kChunk = std::size_t{256} << 10;

EngineError not_utf8() { return EngineError::query("LOAD CSV: file is not valid UTF-8"); }

// Bit j set: p[j] is term, LF or CR, or with Quotes also a quote, for the
// 64 bytes from p; bit j of *high set: p[j] >= 0x80.
template <bool Quotes>
[[gnu::always_inline]] inline std::uint64_t block_hits(const std::uint8_t* p, std::uint8_t term,
                                                       std::uint64_t* high) {
  std::uint64_t m = 0;
#if defined(__SSE2__)
  const __m128i t = _mm_set1_epi8(static_cast<char>(term));
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i qu = _mm_set1_epi8('"');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, t), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
    if constexpr (Quotes) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, qu));
    m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hit))) << (16 * k);
    if (high != nullptr) {
      *high |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v))) << (16 * k);
    }
  }
#else
  for (std::size_t j = 0; j < 64; ++j) {
    const std::uint8_t x = p[j];
    if (x == term || x == '\n' || x == '\r' || (Quotes && x == '"')) m |= std::uint64_t{1} << j;
    if (high != nullptr && x >= 0x80) *high |= std::uint64_t{1} << j;
  }
#endif
  return m;
}

// Bit j set: p[j] is term, LF or CR, for the n <= 64 bytes from p.
std::uint64_t structural_mask(const std::uint8_t* p, std::size_t n, std::uint8_t term) {
  if (n == 64) return block_hits<false>(p, term, nullptr);
  std::uint64_t m = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (p[j] == term || p[j] == '\n' || p[j] == '\r') m |= std::uint64_t{1} << j;
  }
  return m;
}

// The plain path finds structural bytes a piece of the window at a time;
// the index holds a piece's positions, a window's end mark and the spare
// entries put_bits may write past its count.
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kIndexSlack = 16;
// Follows a piece's entries, so the plain path's test for the window's end
// mark also finds the piece's end.
constexpr std::uint32_t kPieceEnd = ~std::uint32_t{0};
// The window is a whole number of 64-byte blocks, so a block's bytes can be
// loaded even where the window ends inside it.
static_assert(kChunk % 64 == 0 && (kMaxCsvRecordBytes + kChunk) % 64 == 0);
static_assert(kMaxCsvRecordBytes + kChunk < kPieceEnd, "window positions fit the index");

// Writes base plus the position of each bit of m from out on, without a
// branch per bit: up to kIndexSlack entries past the count are scratch.
[[gnu::always_inline]] inline std::uint32_t* put_bits(std::uint64_t m, std::uint32_t base, std::uint32_t* out) {
  const int n = __builtin_popcountll(m);
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;  // keeps ctz defined once m is spent
  for (int k = 0; k < 8; ++k) {
    out[k] = base + static_cast<std::uint32_t>(__builtin_ctzll(m | kTop));
    m &= m - 1;
  }
  if (n > 8) [[unlikely]] {
    for (int k = 8; k < 16; ++k) {
      out[k] = base + static_cast<std::uint32_t>(__builtin_ctzll(m | kTop));
      m &= m - 1;
    }
    for (int k = 16; k < n; ++k) {
      out[k] = base + static_cast<std::uint32_t>(__builtin_ctzll(m));
      m &= m - 1;
    }
  }
  return out + n;
}

// What one scan of p[from, to) finds: the positions of its terminators, LFs,
// CRs and quotes, written from an output pointer on, and where its last
// byte >= 0x80 stands.
struct ScanOut {
  std::uint32_t* end;
  std::size_t last_high;  // kNoHigh when every byte is ASCII
};
constexpr std::size_t kNoHigh = ~std::size_t{0};

// The bits of m for the bytes of [from, to) in the block at `block`.
[[gnu::always_inline]] inline std::uint64_t clip(std::uint64_t m, std::size_t block, std::size_t from, std::size_t to) {
  if (block < from) m &= ~std::uint64_t{0} << (from - block);
  if (to - block < 64) m &= (std::uint64_t{1} << (to - block)) - 1;
  return m;
}

[[gnu::always_inline]] inline void note_high(std::uint64_t high, std::size_t block, std::size_t& last_high) {
  if (high != 0) [[unlikely]] last_high = block + 63 - static_cast<std::size_t>(__builtin_clzll(high));
}

// Both scans need the blocks holding from and to loadable whole.
using ScanFn = ScanOut (*)(const std::uint8_t* p, std::size_t from, std::size_t to, std::uint8_t term,
                           std::uint32_t* out);

ScanOut scan_portable(const std::uint8_t* p, std::size_t from, std::size_t to, std::uint8_t term,
                      std::uint32_t* out) {
  std::size_t last_high = kNoHigh;
  for (std::size_t block = from & ~std::size_t{63}; block < to; block += 64) {
    std::uint64_t high = 0;
    const std::uint64_t m = block_hits<true>(p + block, term, &high);
    note_high(clip(high, block, from, to), block, last_high);
    out = put_bits(clip(m, block, from, to), static_cast<std::uint32_t>(block), out);
  }
  return {out, last_high};
}

#if defined(__x86_64__)
[[gnu::target("avx2,bmi,popcnt")]] ScanOut scan_avx2(const std::uint8_t* p, std::size_t from, std::size_t to,
                                                     std::uint8_t term, std::uint32_t* out) {
  std::size_t last_high = kNoHigh;
  const __m256i t = _mm256_set1_epi8(static_cast<char>(term));
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i qu = _mm256_set1_epi8('"');
  for (std::size_t block = from & ~std::size_t{63}; block < to; block += 64) {
    std::uint64_t m = 0;
    std::uint64_t high = 0;
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + block + 32 * k));
      const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, t), _mm256_cmpeq_epi8(v, lf)),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, qu)));
      m |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit))) << (32 * k);
      high |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v))) << (32 * k);
    }
    note_high(clip(high, block, from, to), block, last_high);
    out = put_bits(clip(m, block, from, to), static_cast<std::uint32_t>(block), out);
  }
  return {out, last_high};
}
#endif

ScanFn pick_scan() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt")) {
    return scan_avx2;
  }
#endif
  return scan_portable;
}

const ScanFn scan_structural = pick_scan();

// A read-ahead buffer holds its bytes from kHeadroom on, so that the part
// of a record the window ends in can be put in front of them instead of the
// bytes being moved behind it; a longer part is moved as the plain read
// does.
constexpr std::size_t kHeadroom = std::size_t{64} << 10;
// Bytes fetched ahead at a time: each chunk costs the threads a handoff.
constexpr std::size_t kAheadChunk = std::size_t{1} << 20;
constexpr std::size_t kAheadPieces = kAheadChunk / kPiece;
static_assert(kHeadroom % kPiece == 0 && kAheadChunk % kPiece == 0);

}  // namespace

// The bytes of one chunk of the source and what its scan found: for each
// kPiece of them from kHeadroom, the piece's entries in the order the plain
// path reads them (the last piece's followed by the end mark), then
// kPieceEnd. A chunk shorter than kAheadChunk is the source's last;
// `error`, when set, came after its bytes.
struct CsvAheadChunk {
  struct Piece {
    std::uint32_t first;  // in index
    std::uint32_t count;  // without kPieceEnd
    std::size_t last_high;
  };
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<std::uint32_t[]> index;
  std::vector<Piece> pieces;
  std::size_t n = 0;
  std::optional<EngineError> error;
};

class CsvReadAhead {
 public:
  // Fetches `source` from `offset` on, a chunk at a time on each of its
  // threads, a few chunks ahead of the reader; with `scan`, finds each
  // chunk's structural bytes too. Two threads: one alone fetching and
  // scanning is slower than the reader's records.
  CsvReadAhead(CsvByteSource& source, std::uint64_t offset, std::uint8_t term, bool scan)
      : source_(source), offset_(offset), term_(term), scan_(scan) {
    queue_.with([](Queue& q) { q.free.resize(kChunks); });
    try {
      for (std::size_t t = 0; t < kThreads; ++t) threads_[t] = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      // The threads started wait on the queue, not on a stop token: they
      // must be told before they are joined.
      stop();
      throw;
    }
  }
  CsvReadAhead(const CsvReadAhead&) = delete;
  CsvReadAhead& operator=(const CsvReadAhead&) = delete;
  ~CsvReadAhead() { stop(); }

  // The next chunk in the source's order. One no thread has started on is
  // fetched here rather than waited for: on a busy host a thread that
  // sleeps may wait long for its turn on a processor.
  CsvAheadChunk take() {
    auto q = queue_.lock();
    const std::uint64_t seq = taken_++;
    if (!q->ready.contains(seq) && q->next == seq && !q->free.empty()) {
      CsvAheadChunk c = std::move(q->free.front());
      q->free.pop_front();
      ++q->next;
      q.unlocked([&] { produce(c, seq); });
      if (c.n < kAheadChunk) {
        // The threads waiting for a free chunk are done.
        q->last_fetched = true;
        fetch_cv_.notify_all();
      }
      return c;
    }
    q.wait(take_cv_, [&](const Queue& v) { return v.ready.contains(seq); });
    auto node = q->ready.extract(seq);
    return std::move(node.mapped());
  }
  // A chunk done with, to be fetched into again.
  void give(CsvAheadChunk c) {
    queue_.with([&](Queue& q) { q.free.push_back(std::move(c)); });
    fetch_cv_.notify_one();
  }

  // The reader's alone: the chunk whose bytes are the window; one being
  // copied into it, of which `copied` bytes are; and whether the source
  // is spent (with the error that ended it, if one did).
  CsvAheadChunk window;
  CsvAheadChunk pending;
  std::size_t copied = 0;
  bool spent = false;
  std::optional<EngineError> failed;

 private:
  static constexpr std::size_t kThreads = 2;
  // Chunks besides the window's, each its bytes and an index of up to four
  // times as many (as much of it touched as the bytes hold structure): on
  // a busy host a thread waits its turn for a processor, and chunks fetched
  // ahead keep the reader from waiting with it.
  static constexpr std::size_t kChunks = 4;
  struct Queue {
    std::deque<CsvAheadChunk> free;
    std::map<std::uint64_t, CsvAheadChunk> ready;  // by chunk number
    std::uint64_t next = 0;                         // the next chunk to fetch
    bool last_fetched = false;                      // a chunk came back short
    bool stop = false;
  };

  void stop() {
    queue_.with([](Queue& q) { q.stop = true; });
    fetch_cv_.notify_all();
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  void run() {
    name_this_thread("qdb-csv-ahead");
    for (;;) {
      CsvAheadChunk c;
      std::uint64_t seq = 0;
      {
        auto q = queue_.lock();
        q.wait(fetch_cv_, [](const Queue& v) { return v.stop || v.last_fetched || !v.free.empty(); });
        if (q->stop || q->last_fetched) return;
        c = std::move(q->free.front());
        q->free.pop_front();
        seq = q->next++;
      }
      produce(c, seq);
      const bool last = c.n < kAheadChunk;
      queue_.with([&](Queue& q) {
        q.ready.emplace(seq, std::move(c));
        if (last) q.last_fetched = true;
      });
      take_cv_.notify_one();
      // The other thread waits for a free chunk that will never come.
      if (last) fetch_cv_.notify_all();
    }
  }

  // Fetches chunk `seq` into c, and scans it.
  void produce(CsvAheadChunk& c, std::uint64_t seq) const {
    // A window that grew for a long record is not kept at its size.
    if (c.bytes.size() != kHeadroom + kAheadChunk) c.bytes = std::vector<std::uint8_t>(kHeadroom + kAheadChunk);
    if (!c.index) {
      c.index = std::make_unique_for_overwrite<std::uint32_t[]>(kAheadChunk + 2 * kAheadPieces + kIndexSlack);
    }
    c.n = 0;
    c.error.reset();
    // Chunks stand at fixed offsets, so they must be whole but the last.
    while (c.n < kAheadChunk) {
      auto got = source_.fetch(offset_ + seq * kAheadChunk + c.n,
                               std::span(c.bytes.data() + kHeadroom + c.n, kAheadChunk - c.n));
      if (!got) {
        c.error = std::move(got.error());
        break;
      }
      if (*got == 0) break;
      c.n += *got;
    }
    if (scan_) scan(c);
  }

  void scan(CsvAheadChunk& c) const {
    c.pieces.clear();
    const std::size_t end = kHeadroom + c.n;
    std::uint32_t* const first = c.index.get();
    std::uint32_t* out = first;
    for (std::size_t from = kHeadroom; from < end; from += kPiece) {
      const std::size_t to = std::min(end, from + kPiece);
      const ScanOut s = scan_structural(c.bytes.data(), from, to, term_, out);
      std::uint32_t* last = s.end;
      if (to == end) *last++ = static_cast<std::uint32_t>(end);
      c.pieces.push_back(
          {static_cast<std::uint32_t>(out - first), static_cast<std::uint32_t>(last - out), s.last_high});
      *last++ = kPieceEnd;
      out = last;
    }
  }

  CsvByteSource& source_;
  const std::uint64_t offset_;
  const std::uint8_t term_;
  const bool scan_;
  std::uint64_t taken_ = 0;  // the reader's: chunks taken
  Mutex<Queue> queue_;
  std::condition_variable take_cv_;   // the reader waits for a chunk
  std::condition_variable fetch_cv_;  // the threads wait for a free chunk
  std::jthread threads_[kThreads];
};

Result<std::size_t> CsvByteSource::fetch(std::uint64_t, std::span<std::uint8_t>) {
  return Unexpected(EngineError::internal("this CSV source is not read ahead"));
}

Result<std::string_view> csv_field_text(std::string_view bytes) {
  if (!utf8_valid(bytes)) return Unexpected(not_utf8());
  return bytes;
}

CsvReader::CsvReader(std::unique_ptr<CsvByteSource> source, char terminator)
    : source_(std::move(source)), terminator_(terminator), buf_(kChunk),
      // A terminator that is a quote or a line end is left to the general path.
      plain_ok_(terminator != '"' && terminator != '\n' && terminator != '\r'),
      index_(kPiece + 1 + kIndexSlack), piece_(index_.data()), batch_ends_(kPollRecords + 1) {}

CsvReader::~CsvReader() = default;

void CsvReader::scan_piece() {
  piece_from_ = scan_to_;
  std::size_t to = std::min(end_, (scan_to_ & ~std::size_t{63}) + kPiece);
  if (scanned_from_ != kNoBlock) {
    if (scan_to_ >= scanned_from_ && scan_to_ < end_) {
      // The read-ahead scanned this piece: its entries from scan_to_ on.
      const std::size_t p = (scan_to_ - scanned_from_) / kPiece;
      const CsvAheadChunk& w = read_ahead_->window;
      const CsvAheadChunk::Piece& piece = w.pieces[p];
      piece_ = w.index.get() + piece.first;
      index_n_ = piece.count;
      index_at_ = static_cast<std::size_t>(std::lower_bound(piece_, piece_ + index_n_, scan_to_) - piece_);
      if (piece.last_high != kNoHigh) ascii_from_ = piece.last_high + 1;
      scan_to_ = std::min(end_, scanned_from_ + (p + 1) * kPiece);
      return;
    }
    to = std::min(to, scanned_from_);
  }
  piece_ = index_.data();
  std::uint32_t* const first = index_.data();
  std::uint32_t* last = first;
  if (scan_to_ < to) {
    const ScanOut s = scan_structural(buf_.data(), scan_to_, to, static_cast<std::uint8_t>(terminator_), first);
    last = s.end;
    if (s.last_high != kNoHigh) ascii_from_ = s.last_high + 1;
  }
  if (to == end_) *last++ = static_cast<std::uint32_t>(end_);
  index_n_ = static_cast<std::size_t>(last - first);
  *last = kPieceEnd;
  index_at_ = 0;
  scan_to_ = to;
}

void CsvReader::sync_index() {
  synced_ = pos_;
  if (scan_to_ != kNoBlock && pos_ >= piece_from_ && pos_ <= scan_to_ &&
      (index_at_ == 0 || piece_[index_at_ - 1] < pos_)) {
    while (index_at_ < index_n_ && piece_[index_at_] < pos_) ++index_at_;
    return;
  }
  scan_to_ = piece_from_ = ascii_from_ = pos_;
  index_at_ = index_n_ = 0;
  index_[0] = kPieceEnd;
  piece_ = index_.data();
}

void CsvReader::grow_fields() { fields_.resize(std::max<std::size_t>(16, fields_.size() * 2)); }

bool CsvReader::read_plain_records() {
  const std::uint8_t* const b = buf_.data();
  const std::size_t end = end_;
  const auto term = static_cast<std::uint8_t>(terminator_);
  std::size_t rs = pos_;
  if (rs >= end) return false;
  if (synced_ != rs) sync_index();
  // The cursor and the field slots in locals: the compiler cannot tell that
  // the fields written below leave the members alone.
  const std::uint32_t* ix = piece_;
  std::size_t at = index_at_;
  std::string_view* slots = fields_.data();
  std::string_view* out = slots;
  std::string_view* out_end = out + fields_.size();
  std::uint32_t* const ends = batch_ends_.data();
  const std::uint32_t max_records = records_to_poll_;
  const std::size_t poll_pos = poll_pos_;
  std::uint32_t records = 0;
  ends[0] = 0;
  const auto next = [&]() -> std::size_t {
    if (ix[at] == kPieceEnd) [[unlikely]] {
      scan_piece();
      ix = piece_;
      at = index_at_;
    }
    return ix[at];
  };
  const auto put = [&](std::size_t from, std::size_t length) {
    if (out == out_end) [[unlikely]] {
      const auto held = static_cast<std::size_t>(out - slots);
      grow_fields();
      slots = fields_.data();
      out = slots + held;
      out_end = slots + fields_.size();
    }
    *out++ = std::string_view(reinterpret_cast<const char*>(b + from), length);
  };
  // Each pass reads the record at rs; a break leaves it to the general path.
  for (;;) {
    std::size_t i = rs;
    bool whole = false;
    for (;;) {
      std::size_t j = ix[at];
      if (j >= end) [[unlikely]] {
        if (j != kPieceEnd) break;  // the window's end mark: more input needed
        scan_piece();
        ix = piece_;
        at = index_at_;
        continue;
      }
      std::uint8_t c = b[j];
      // Terminators first: most structural bytes are.
      if (c == term) {
        put(i, j - i);
        ++at;
        i = j + 1;
        continue;
      }
      if (c == '"') [[unlikely]] {
        if (j == i) {
          // A quoted field: the next quote closes it unless it is doubled.
          ++at;
          do {
            j = next();
            if (j >= end) break;
            ++at;
          } while (b[j] != '"');
          if (j >= end) break;
          const std::size_t close = j;
          j = next();
          if (j != close + 1 || j >= end) break;
          c = b[j];
          if (c == '"') break;
          put(i + 1, close - i - 1);
        } else {
          // A quote inside an unquoted field is text.
          do {
            ++at;
            j = next();
            if (j >= end) break;
            c = b[j];
          } while (c == '"');
          if (j >= end) break;
          put(i, j - i);
        }
      } else {
        put(i, j - i);
      }
      ++at;
      i = j + 1;
      // After a terminator the next field is read as any other (the
      // window's end mark stops it); after a CR the next byte decides
      // whether an LF belongs to this record.
      if (c == term) continue;
      if (c == '\r') {
        if (i >= end) break;
        if (b[i] == '\n') {
          next();  // the LF may open the next piece
          ++at;
          ++i;
        }
      }
      whole = true;
      break;
    }
    // As in read_record: valid raw bytes make every field valid. The bytes
    // up to i are scanned, so ascii_from_ covers them.
    if (!whole || i - rs > kMaxCsvRecordBytes ||
        (rs < ascii_from_ && !utf8_valid(std::string_view(reinterpret_cast<const char*>(b + rs), i - rs)))) {
      // The cursor may stand past rs: tied to no position, it is found
      // again by the next plain read.
      not_plain_at_ = rs;
      synced_ = kNoBlock;
      break;
    }
    ends[++records] = static_cast<std::uint32_t>(out - slots);
    rs = i;
    if (records == max_records || rs >= poll_pos || rs >= end ||
        static_cast<std::size_t>(out - slots) >= kBatchFields) {
      synced_ = rs;
      break;
    }
  }
  index_at_ = at;
  pos_ = rs;
  records_to_poll_ -= records;
  batch_at_ = 0;
  batch_n_ = records;
  return records > 0;
}

[[gnu::always_inline]] inline std::size_t CsvReader::field_end(std::size_t i) {
  while (i < end_) {
    const std::size_t block = i & ~std::size_t{63};
    if (block != mask_block_) {
      mask_ = structural_mask(buf_.data() + block, std::min<std::size_t>(64, end_ - block),
                              static_cast<std::uint8_t>(terminator_));
      mask_block_ = block;
    }
    const std::uint64_t m = mask_ >> (i - block);
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctzll(m));
    i = block + 64;
  }
  return end_;
}

Result<> CsvReader::poll() {
  // The cheap poll for the parallel map's stop flag, the full test for the
  // clock: polls come seldom enough that reading it every time costs nothing.
  QDB_TRY(poll_query_control());
  QDB_TRY(check_query_control());
  poll_pos_ = pos_ + kPollBytes;
  records_to_poll_ = kPollRecords;
  return {};
}

Result<bool> CsvReader::fill(std::size_t& keep) {
  mask_block_ = kNoBlock;  // the window's bytes move or grow
  scan_to_ = synced_ = not_plain_at_ = scanned_from_ = kNoBlock;
  if (source_done_) return false;
  // A refill (of any size the source hands over) tests query control
  // whatever the record count, so one long record cannot outlast it. The
  // count restarts from the window's front, where the record now starts.
  QDB_TRY(poll_query_control());
  QDB_TRY(check_query_control());
  records_to_poll_ = kPollRecords;
  if (read_ahead_) {
    const bool got = QDB_TRY(fill_ahead(keep));
    poll_pos_ = keep + kPollBytes;
    return got;
  }
  poll_pos_ = kPollBytes;
  if (keep > 0) {
    std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
    end_ -= keep;
    keep = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxCsvRecordBytes + kChunk) {
      return Unexpected(query_error("LOAD CSV: a record is longer than {} bytes", kMaxCsvRecordBytes));
    }
    buf_.resize(std::min(buf_.size() * 2, kMaxCsvRecordBytes + kChunk));
  }
  const std::size_t n = QDB_TRY(source_->read(std::span(buf_.data() + end_, buf_.size() - end_)));
  if (n == 0) {
    source_done_ = true;
    return false;
  }
  end_ += n;
  read_bytes_ += n;
  // A first read that fills the window is worth reading ahead of: the
  // source holds more than a window's bytes.
  if (end_ == buf_.size() && source_->reads_ahead()) {
    try {
      read_ahead_ =
          std::make_unique<CsvReadAhead>(*source_, read_bytes_, static_cast<std::uint8_t>(terminator_), plain_ok_);
    } catch (const std::system_error&) {
      // No threads to be had: the reader reads on in place.
    }
  }
  return true;
}

Result<bool> CsvReader::fill_ahead(std::size_t& keep) {
  CsvReadAhead& ra = *read_ahead_;
  const std::size_t tail = end_ - keep;
  if (ra.copied == ra.pending.n) {
    if (ra.failed) return Unexpected(*ra.failed);
    if (ra.spent) {
      source_done_ = true;
      return false;
    }
    CsvAheadChunk next = ra.take();
    QDB_TRY(source_->admit(next.n));
    ra.spent = next.n < kAheadChunk;
    ra.failed = next.error;
    if (next.n == 0) {
      ra.give(std::move(next));
      if (ra.failed) return Unexpected(*ra.failed);
      source_done_ = true;
      return false;
    }
    if (tail <= kHeadroom) {
      // The record's start goes in front of the fetched bytes, and the
      // scan of them serves the plain path.
      std::memcpy(next.bytes.data() + kHeadroom - tail, buf_.data() + keep, tail);
      CsvAheadChunk old = std::move(ra.window);
      old.bytes.swap(buf_);
      buf_.swap(next.bytes);
      ra.window = std::move(next);
      ra.give(std::move(old));
      keep = kHeadroom - tail;
      end_ = kHeadroom + ra.window.n;
      scanned_from_ = plain_ok_ ? kHeadroom : kNoBlock;
      return true;
    }
    ra.pending = std::move(next);
    ra.copied = 0;
  }
  // A record longer than the headroom: the window moves it to its front
  // and takes what fits of the chunk, growing as a plain read's would.
  if (keep > 0) {
    std::memmove(buf_.data(), buf_.data() + keep, tail);
    end_ = tail;
    keep = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxCsvRecordBytes + kChunk) {
      return Unexpected(query_error("LOAD CSV: a record is longer than {} bytes", kMaxCsvRecordBytes));
    }
    buf_.resize(std::min(buf_.size() * 2, kMaxCsvRecordBytes + kChunk));
  }
  const std::size_t n = std::min(buf_.size() - end_, ra.pending.n - ra.copied);
  std::memcpy(buf_.data() + end_, ra.pending.bytes.data() + kHeadroom + ra.copied, n);
  end_ += n;
  ra.copied += n;
  if (ra.copied == ra.pending.n) {
    ra.give(std::move(ra.pending));
    ra.pending = CsvAheadChunk();
    ra.copied = 0;
  }
  return true;
}

Result<bool> CsvReader::read_record() {
  spans_.clear();
  scratch_.clear();
  std::size_t rs = pos_;  // the record's first byte
  std::size_t i = pos_;
  // Makes buf_[i] available; false at the end of the input. Filling moves
  // the record to the front of the window.
  const auto more = [&]() -> Result<bool> {
    if (i < end_) return true;
    while (i >= end_) {
      const std::size_t from = rs;
      const bool got = QDB_TRY(fill(rs));
      i = i - from + rs;
      if (!got) return false;
    }
    return true;
  };
  if (!started_) {
    started_ = true;
    plain_ready_ = plain_ok_;
    while (end_ - i < 3 && !source_done_) {
      const std::size_t from = rs;
      const bool got = QDB_TRY(fill(rs));
      i = i - from + rs;
      if (!got) break;
    }
    if (end_ - i >= 3 && buf_[i] == 0xEF && buf_[i + 1] == 0xBB && buf_[i + 2] == 0xBF) rs = i += 3;
  }
  if (!QDB_TRY(more())) {
    mark_ended();
    return false;
  }
  const auto term = static_cast<std::uint8_t>(terminator_);
  for (;;) {
    if (!QDB_TRY(more())) {
      // The input ends right after a terminator: an empty last field.
      spans_.push_back(Span{false, i - rs, 0});
      mark_ended();
      break;
    }
    if (buf_[i] == '"') {
      ++i;
      const std::size_t so = scratch_.size();
      bool at_end = false;
      for (;;) {
        if (!QDB_TRY(more())) return Unexpected(EngineError::query("LOAD CSV: unterminated quoted field"));
        const auto* p = static_cast<const std::uint8_t*>(std::memchr(buf_.data() + i, '"', end_ - i));
        if (p == nullptr) {
          scratch_.append(reinterpret_cast<const char*>(buf_.data() + i), end_ - i);
          i = end_;
          continue;
        }
        const std::size_t q = static_cast<std::size_t>(p - buf_.data());
        scratch_.append(reinterpret_cast<const char*>(buf_.data() + i), q - i);
        i = q + 1;
        if (!QDB_TRY(more())) {
          at_end = true;
          break;
        }
        if (buf_[i] != '"') break;
        scratch_.push_back('"');
        ++i;
      }
      // Text after the closing quote joins the same field.
      while (!at_end) {
        if (!QDB_TRY(more())) {
          at_end = true;
          break;
        }
        const std::size_t j = field_end(i);
        scratch_.append(reinterpret_cast<const char*>(buf_.data() + i), j - i);
        i = j;
        if (j < end_) break;
      }
      if (scratch_.size() - so > kMaxCsvRecordBytes) {
        return Unexpected(query_error("LOAD CSV: a record is longer than {} bytes", kMaxCsvRecordBytes));
      }
      spans_.push_back(Span{true, so, scratch_.size() - so});
      if (at_end) {
        mark_ended();
        break;
      }
    } else {
      const std::size_t fs = i - rs;
      bool at_end = false;
      for (;;) {
        i = field_end(i);
        if (i < end_) break;
        if (!QDB_TRY(more())) {
          at_end = true;
          break;
        }
      }
      spans_.push_back(Span{false, fs, i - rs - fs});
      if (at_end) {
        mark_ended();
        break;
      }
    }
    const std::uint8_t c = buf_[i++];
    if (c == term) continue;
    // LF, CR LF and a lone CR all end a record.
    if (c == '\r' && QDB_TRY(more()) && buf_[i] == '\n') ++i;
    break;
  }
  if (i - rs > kMaxCsvRecordBytes) {
    return Unexpected(query_error("LOAD CSV: a record is longer than {} bytes", kMaxCsvRecordBytes));
  }
  field_first_ = field_count_ = 0;
  for (const Span& s : spans_) {
    push_field(s.scratch ? std::string_view(scratch_.data() + s.offset, s.length)
                                : std::string_view(reinterpret_cast<const char*>(buf_.data() + rs + s.offset), s.length));
  }
  // Valid raw bytes make every field valid: fields are cut from them at
  // ASCII bytes. Only invalid raw bytes need the fields looked at one by
  // one (a quote may have stood between a lead byte and its continuation).
  const std::uint8_t* raw = buf_.data() + rs;
  if (!all_ascii(raw, i - rs) &&
      !utf8_valid(std::string_view(reinterpret_cast<const char*>(raw), i - rs))) {
    QDB_TRY(check_fields());
  }
  pos_ = i;
  return true;
}

Result<> CsvReader::check_fields() {
  for (const std::string_view f : fields()) QDB_TRY(csv_field_text(f));
  return {};
}

Result<bool> CsvReader::next_record() {
  if (ended_) return false;
  if (pos_ >= poll_pos_ || records_to_poll_ == 0) QDB_TRY(poll());
  if (plain_ready_ && pos_ != not_plain_at_ && read_plain_records()) {
    take_from_batch();
    return true;
  }
  if (records_to_poll_ > 0) --records_to_poll_;
  return read_record();
}

CsvSourceAccess csv_source_access(const Database& db) {
  CsvSourceAccess a;
  a.settings = *current_import_settings();
  a.fs = db.file_system();
  return a;
}

namespace {

// The indices of the header names in ascending name order; of equal names
// only the last, whose field a record's map keeps.
std::vector<std::size_t> csv_header_order(const std::vector<std::string>& headers) {
  std::vector<std::size_t> order(headers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return headers[a] < headers[b]; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (kept > 0 && headers[order[kept - 1]] == headers[order[i]]) {
      order[kept - 1] = order[i];
    } else {
      order[kept++] = order[i];
    }
  }
  order.resize(kept);
  return order;
}

// `held`, when given, counts what the rows handed out keep, against the
// source limit: a clause whose rows are all held may not hold more than
// one source may bring. `charge`, when given, takes what they hold from the
// statement's memory budget as they come, so an endless source fails on
// the budget long before the limit of its bytes.
Result<> each_load_csv_row(const TxView& view, const Clause::LoadCsv& clause, const Params& params,
                           const std::vector<Row>& rows, std::uint64_t* held, ByteCharge* charge,
                           const std::function<Result<>(Row)>& sink) {
  char terminator = ',';
  if (clause.field_terminator) {
    if (*clause.field_terminator >= 128) {
      return Unexpected(EngineError::query("LOAD CSV FIELDTERMINATOR must be a single ASCII character"));
    }
    terminator = static_cast<char>(*clause.field_terminator);
  }
  const CsvSourceAccess access = csv_source_access(view.database());
  for (const Row& row : rows) {
    QDB_TRY(check_query_control());
    const Value from = QDB_TRY(evaluate_expr(view, clause.from, row, params));
    if (from.is(Value::Kind::Null)) continue;
    if (!from.is(Value::Kind::String)) {
      return Unexpected(query_error("LOAD CSV FROM expects a string path/URL, got {}", value_type_name(from)));
    }
    CsvReader reader(QDB_TRY(fetch_csv_source(from.as_string(), access)), terminator);
    std::vector<std::string> headers;
    // The header columns in key order, the last of equal names kept: each
    // record's map is built in that order, with no sorted insertion per
    // column (quadratic in a wide header).
    std::vector<std::size_t> header_order;
    if (clause.with_headers) {
      if (!QDB_TRY(read_csv_record(reader))) continue;
      headers.assign(reader.fields().begin(), reader.fields().end());
      header_order = csv_header_order(headers);
    }
    while (QDB_TRY(read_csv_record(reader))) {
      const auto& fields = reader.fields();
      if (held != nullptr) {
        for (const std::string_view f : fields) *held += f.size() + 16;
        if (*held > access.settings.max_bytes) {
          return Unexpected(query_error(
              "LOAD CSV: the records of one clause exceed {} bytes; raise QDB_LOAD_MAX_BYTES or load in batches",
              access.settings.max_bytes));
        }
      }
      Value value;
      if (clause.with_headers) {
        std::vector<MapEntry> entries;
        entries.reserve(header_order.size());
        for (const std::size_t h : header_order) {
          entries.push_back(MapEntry{headers[h], h < fields.size() ? Value::string(fields[h]) : Value::null()});
        }
        value = Value::map(ValueMap::from_sorted_unique(std::move(entries)));
      } else {
        std::vector<Value> list;
        list.reserve(fields.size());
        for (const std::string_view f : fields) list.push_back(Value::string(f));
        value = Value::list(std::move(list));
      }
      if (charge != nullptr) {
        // The value, the row's record and its cells, and its slot in the
        // clause's rows (twice, as the array doubles).
        QDB_TRY(charge_query_memory(*charge, owned_footprint(value) + 3 * sizeof(Row) +
                                                 allocation_bytes((row.size() + 1) * sizeof(RowCell))));
      }
      Row r = row;
      r.bind_str(clause.var, RowValue(std::move(value)));
      QDB_TRY(sink(std::move(r)));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Row>> execute_load_csv(const TxView& view, const Clause::LoadCsv& clause, const Params& params,
                                          std::vector<Row> rows) {
  // Every record becomes an output row held until the clause ends.
  std::uint64_t held = 0;
  ByteCharge charge = query_memory_charge();
  std::vector<Row> out;
  QDB_TRY(each_load_csv_row(view, clause, params, rows, &held, &charge, [&](Row r) -> Result<> {
    out.push_back(std::move(r));
    return {};
  }));
  return out;
}

Result<> stream_load_csv(const TxView& view, const Clause::LoadCsv& clause, const Params& params,
                         const std::vector<Row>& rows, const std::function<Result<>(Row)>& sink) {
  return each_load_csv_row(view, clause, params, rows, nullptr, nullptr, sink);
}

}  // namespace qdb::exec
