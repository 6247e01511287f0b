#include "paged/record_chunks.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "paged/scoped_chunks.h"
#include "util/bytes.h"
#include "util/cpu.h"

namespace qdb {
namespace {

using U128 = unsigned __int128;

// Width 64 must not shift by 64.
inline std::uint64_t width_mask(std::uint8_t w) { return w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1; }

// Bits [bit, bit + w) of a packed area of `len` bytes, 1 <= w <= 64. One
// unaligned load when the field lies inside one 64-bit word that the area
// holds whole; otherwise the bytes there are gathered, missing ones as zero.
inline std::uint64_t extract(const std::uint8_t* p, std::uint64_t len, std::uint64_t bit, std::uint8_t w) {
  const std::uint64_t at = bit >> 3;
  const unsigned s = static_cast<unsigned>(bit & 7);
  if (s + w <= 64 && len >= 8 && at <= len - 8) return (load_u64(p + at) >> s) & width_mask(w);
  std::uint8_t buf[16] = {};
  if (at < len) std::memcpy(buf, p + at, std::min<std::uint64_t>(16, len - at));
  const U128 x = (U128{load_u64(buf + 8)} << 64) | load_u64(buf);
  return static_cast<std::uint64_t>(x >> s) & width_mask(w);
}

// Records of at most 57 bits lie in one 64-bit word each: one load, then
// each field is a shift and a mask of that word. The shift counts vary per
// chunk; BMI2's shifts take them from any register, which halves the work.
template <ChunkRecord R>
[[gnu::always_inline]] inline void decode_words_body(const std::uint8_t* p, std::uint64_t bits, std::uint64_t n,
                                                     const ChunkFields& bases, const ChunkFields& masks,
                                                     const ChunkFields& at, R* out) {
  std::uint64_t record_bit = 0;
  for (std::uint64_t j = 0; j < n; ++j, record_bit += bits) {
    const std::uint64_t w = load_u64(p + (record_bit >> 3)) >> (record_bit & 7);
    out[j] = R::from_fields({bases[0] + (w & masks[0]), bases[1] + ((w >> at[1]) & masks[1]),
                             bases[2] + ((w >> at[2]) & masks[2]), bases[3] + ((w >> at[3]) & masks[3]),
                             bases[4] + ((w >> at[4]) & masks[4])});
  }
}

template <ChunkRecord R>
void decode_words(const std::uint8_t* p, std::uint64_t bits, std::uint64_t n, const ChunkFields& bases,
                  const ChunkFields& masks, const ChunkFields& at, R* out) {
  decode_words_body<R>(p, bits, n, bases, masks, at, out);
}

#if defined(__x86_64__)
// BEXTR takes a field's start and length in one register: a field costs one
// instruction and its base, so the loop's state fits the registers.
template <ChunkRecord R>
[[gnu::target("bmi,bmi2")]] void decode_words_bmi2(const std::uint8_t* p, std::uint64_t bits, std::uint64_t n,
                                                   const ChunkFields& bases, const ChunkFields& masks,
                                                   const ChunkFields& at, R* out) {
  ChunkFields control;
  for (std::size_t i = 0; i < kChunkFields; ++i) control[i] = at[i] | (static_cast<std::uint64_t>(std::popcount(masks[i])) << 8);
  std::uint64_t record_bit = 0;
  for (std::uint64_t j = 0; j < n; ++j, record_bit += bits) {
    const std::uint64_t w = load_u64(p + (record_bit >> 3)) >> (record_bit & 7);
    out[j] = R::from_fields({bases[0] + __builtin_ia32_bextr_u64(w, control[0]),
                             bases[1] + __builtin_ia32_bextr_u64(w, control[1]),
                             bases[2] + __builtin_ia32_bextr_u64(w, control[2]),
                             bases[3] + __builtin_ia32_bextr_u64(w, control[3]),
                             bases[4] + __builtin_ia32_bextr_u64(w, control[4])});
  }
}
// Node records on a CPU with a fast PDEP (Intel's BMI2 parts): one deposit
// places two fields in the 64-bit word they share in the record, and adding
// the bases cannot carry from one field into the next, as base + value stays
// inside each field's domain.
[[gnu::target("bmi,bmi2")]] void decode_nodes_pdep(const std::uint8_t* p, std::uint64_t bits, std::uint64_t n,
                                                   const ChunkFields& bases, const ChunkFields& masks,
                                                   const ChunkFields& at, PagedNodeRecord* out) {
  static_assert(sizeof(PagedNodeRecord) == 20 && offsetof(PagedNodeRecord, incarnation) == 4 &&
                offsetof(PagedNodeRecord, label_set) == 8 && offsetof(PagedNodeRecord, in_degree) == 16);
  const std::uint64_t d0 = masks[0] | masks[1] << 32, d1 = masks[2] | masks[3] << 32;
  const std::uint64_t b0 = bases[0] | bases[1] << 32, b1 = bases[2] | bases[3] << 32;
  const std::uint64_t s1 = at[2], s2 = at[4];
  const std::uint32_t m4 = static_cast<std::uint32_t>(masks[4]), b4 = static_cast<std::uint32_t>(bases[4]);
  auto* o = reinterpret_cast<std::uint8_t*>(out);
  std::uint64_t record_bit = 0;
  for (std::uint64_t j = 0; j < n; ++j, record_bit += bits, o += sizeof(PagedNodeRecord)) {
    const std::uint64_t w = load_u64(p + (record_bit >> 3)) >> (record_bit & 7);
    store_u64(o, __builtin_ia32_pdep_di(w, d0) + b0);
    store_u64(o + 8, __builtin_ia32_pdep_di(w >> s1, d1) + b1);
    store_u32(o + 16, (static_cast<std::uint32_t>(w >> s2) & m4) + b4);
  }
}

bool has_bmi2() {
  static const bool yes = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return yes;
}

// Node records eight at a time, with AVX2. Eight records take exactly `bits`
// bytes, so every block of eight repeats one pattern: output dword d (record
// d / 5, field d % 5; a node record is five 32-bit words, the flags' padding
// zero) starts at a fixed byte and shift of its block. Each 32-byte output
// vector gathers its eight dwords by one byte shuffle from two 16-byte windows
// of the block, then shifts, masks and adds its bases lane by lane.
struct NodeBlockPlan {
  static constexpr std::size_t kVectors = 5;  // 160 bytes, eight records
  std::array<std::array<std::uint8_t, 32>, kVectors> shuffle;
  std::array<std::array<std::uint32_t, 8>, kVectors> shift, mask, base;
  std::array<std::uint32_t, 2 * kVectors> window;  // first byte of each 16-byte window
  std::uint64_t reach = 0;                         // bytes one block reads
};

// Whether every dword's field lies in the four bytes the shuffle gives it
// (its shift plus width at most 32), and the four dwords of each half vector
// in one 16-byte window; false sends the chunk to the word-at-a-time path.
bool plan_node_blocks(std::uint64_t bits, const ChunkFields& bases, const ChunkFields& masks, const ChunkFields& at,
                      NodeBlockPlan& plan) {
  for (std::size_t d = 0; d < 8 * kChunkFields; ++d) {
    const std::size_t f = d % kChunkFields, k = d / 8, half = (d % 8) / 4, slot = d % 4;
    const std::uint64_t bit = d / kChunkFields * bits + at[f];
    const auto byte = static_cast<std::uint32_t>(bit >> 3);
    const auto shift = static_cast<std::uint32_t>(bit & 7);
    std::uint32_t& window = plan.window[2 * k + half];
    if (slot == 0) window = byte;
    // Fields ascend with d, so byte >= window.
    const std::uint32_t rel = byte - window;
    if (shift + std::popcount(masks[f]) > 32 || rel + 4 > 16) return false;
    for (std::size_t b = 0; b < 4; ++b) plan.shuffle[k][16 * half + 4 * slot + b] = static_cast<std::uint8_t>(rel + b);
    plan.shift[k][d % 8] = shift;
    plan.mask[k][d % 8] = static_cast<std::uint32_t>(masks[f]);
    plan.base[k][d % 8] = static_cast<std::uint32_t>(bases[f]);
    plan.reach = std::max<std::uint64_t>(plan.reach, window + 16);
  }
  return true;
}

// The blocks of the first n records that lie whole, with every window, in
// `len` bytes at p; returns the records decoded, a multiple of 8.
[[gnu::target("avx2")]] std::uint64_t decode_node_blocks_avx2(const NodeBlockPlan& plan, const std::uint8_t* p,
                                                             std::uint64_t len, std::uint64_t bits, std::uint64_t n,
                                                             PagedNodeRecord* out) {
  static_assert(sizeof(PagedNodeRecord) == 20 && offsetof(PagedNodeRecord, incarnation) == 4 &&
                offsetof(PagedNodeRecord, label_set) == 8 && offsetof(PagedNodeRecord, out_degree) == 12 &&
                offsetof(PagedNodeRecord, in_degree) == 16);
  if (len < plan.reach) return 0;
  const std::uint64_t blocks = std::min(n / 8, (len - plan.reach) / bits + 1);
  __m256i shuffle[NodeBlockPlan::kVectors], shift[NodeBlockPlan::kVectors], mask[NodeBlockPlan::kVectors],
      base[NodeBlockPlan::kVectors];
  for (std::size_t k = 0; k < NodeBlockPlan::kVectors; ++k) {
    shuffle[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.shuffle[k].data()));
    shift[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.shift[k].data()));
    mask[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.mask[k].data()));
    base[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.base[k].data()));
  }
  auto* o = reinterpret_cast<std::uint8_t*>(out);
  const std::uint8_t* b = p;
  for (std::uint64_t q = 0; q < blocks; ++q, b += bits, o += 8 * sizeof(PagedNodeRecord)) {
    for (std::size_t k = 0; k < NodeBlockPlan::kVectors; ++k) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + plan.window[2 * k]));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + plan.window[2 * k + 1]));
      __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
      v = _mm256_shuffle_epi8(v, shuffle[k]);
      v = _mm256_and_si256(_mm256_srlv_epi32(v, shift[k]), mask[k]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * k), _mm256_add_epi32(v, base[k]));
    }
  }
  return 8 * blocks;
}

#else
void decode_nodes_pdep(const std::uint8_t* p, std::uint64_t bits, std::uint64_t n, const ChunkFields& bases,
                       const ChunkFields& masks, const ChunkFields& at, PagedNodeRecord* out) {
  decode_words_body<PagedNodeRecord>(p, bits, n, bases, masks, at, out);
}
template <ChunkRecord R>
void decode_words_bmi2(const std::uint8_t* p, std::uint64_t bits, std::uint64_t n, const ChunkFields& bases,
                       const ChunkFields& masks, const ChunkFields& at, R* out) {
  decode_words_body<R>(p, bits, n, bases, masks, at, out);
}
bool has_bmi2() { return false; }
#endif

// The first n records of a chunk whose records fit one word, by the fastest
// way the CPU offers.
template <ChunkRecord R>
void decode_whole_words(const std::uint8_t* p, std::uint64_t bits, std::uint64_t n, const ChunkFields& bases,
                        const ChunkFields& masks, const ChunkFields& at, R* out) {
  if constexpr (std::same_as<R, PagedNodeRecord>) {
    if (cpu_has_fast_pdep()) return decode_nodes_pdep(p, bits, n, bases, masks, at, out);
  }
  if (has_bmi2()) return decode_words_bmi2<R>(p, bits, n, bases, masks, at, out);
  decode_words<R>(p, bits, n, bases, masks, at, out);
}

template <ChunkRecord R>
EngineError truncated() {
  return corrupt("{} chunk is truncated", store_kind_name(R::kKind));
}

template <ChunkRecord R>
R bases_record(const ChunkHeader& h) {
  return R::from_fields(h.bases);
}

// The byte span [start, end) of record n in the payload: from the byte holding
// its first bit to the one holding its last (empty when R is 0).
struct RecordSpan {
  std::uint64_t start;
  std::uint64_t end;
};
RecordSpan record_span(const ChunkHeader& h, std::uint64_t n) {
  const std::uint64_t first = n * h.bits;
  return {kChunkHeaderSize + first / 8, kChunkHeaderSize + (first + h.bits + 7) / 8};
}

template <ChunkRecord R>
Result<std::uint64_t> first_id(std::uint64_t chunk) {
  std::uint64_t id;
  if (__builtin_mul_overflow(chunk, R::kPerChunk, &id)) {
    return Unexpected(corrupt("{} chunk {} lies past the last id", store_kind_name(R::kKind), chunk));
  }
  return id;
}

template <ChunkRecord R>
Result<WalkStep> visit_chunk(std::uint64_t chunk, std::span<const std::uint8_t> payload, PendingCursor<R>& pending,
                             const RecordVisitor<R>& visitor) {
  const std::uint64_t first = QDB_TRY(first_id<R>(chunk));
  for (; pending.next != pending.end && pending.next->first < first; ++pending.next) {
    // No chunk is stored there: the entry lies over a zero record.
    R r{};
    lay_over(r, pending.next->second);
    if (!r.live()) continue;
    if (QDB_TRY(visitor(pending.next->first, r)) == WalkStep::Stop) {
      ++pending.next;
      return WalkStep::Stop;
    }
  }
  std::vector<R> records(R::kPerChunk);
  QDB_TRY(Chunk::decode<R>(payload, records));
  for (std::uint64_t i = 0; i < R::kPerChunk; ++i) {
    const std::uint64_t id = first + i;
    R& r = records[i];
    if (pending.next != pending.end && pending.next->first == id) {
      lay_over(r, pending.next->second);
      ++pending.next;
    }
    if (!r.live()) continue;
    if (QDB_TRY(visitor(id, r)) == WalkStep::Stop) return WalkStep::Stop;
  }
  return WalkStep::Continue;
}

}  // namespace

Result<ChunkHeader> ChunkHeader::parse(StoreKind kind, std::span<const std::uint8_t> payload) {
  const char* name = store_kind_name(kind);
  if (payload.size() < kChunkHeaderSize || payload[0] != kChunkFields) {
    return Unexpected(corrupt("{} chunk header is malformed", name));
  }
  const ChunkFields& domain = kind == StoreKind::Nodes ? PagedNodeRecord::kDomain : PagedRelRecord::kDomain;
  ChunkHeader h;
  for (std::size_t i = 0; i < kChunkFields; ++i) {
    const std::uint64_t base = load_u64(payload.data() + 1 + 9 * i);
    const std::uint8_t w = payload[9 + 9 * i];
    if (w > 64) return Unexpected(corrupt("{} chunk field width {}", name, w));
    const std::uint64_t mask = width_mask(w);
    if (base > UINT64_MAX - mask || base + mask > domain[i]) {
      return Unexpected(corrupt("{} chunk field width {}", name, w));
    }
    h.bases[i] = base;
    h.widths[i] = w;
    h.bits += w;
  }
  return h;
}

template <ChunkRecord R>
R read_chunk_fields(const ChunkHeader& h, std::uint64_t first_bit, std::span<const std::uint8_t> bytes) {
  ChunkFields f;
  std::uint64_t bit = first_bit & 7;
  for (std::size_t i = 0; i < kChunkFields; ++i) {
    const std::uint8_t w = h.widths[i];
    f[i] = h.bases[i] + (w == 0 ? 0 : extract(bytes.data(), bytes.size(), bit, w));
    bit += w;
  }
  return R::from_fields(f);
}

namespace {

// out.size() records from `len` packed bytes at p whose first record starts
// at bit 0 of p[0]; bytes missing at the end read as zero.
template <ChunkRecord R>
void decode_packed(const ChunkHeader& h, const std::uint8_t* p, std::uint64_t len, std::span<R> out) {
  const std::uint64_t n = out.size();
  const std::uint64_t bits = h.bits;
  if (bits == 0) {
    std::fill(out.begin(), out.end(), bases_record<R>(h));
    return;
  }
  ChunkFields masks;
  for (std::size_t i = 0; i < kChunkFields; ++i) masks[i] = width_mask(h.widths[i]);
  ChunkFields at{};  // each field's first bit inside its record
  for (std::size_t i = 1; i < kChunkFields; ++i) at[i] = at[i - 1] + h.widths[i - 1];
  // Records with 8 bytes left from the byte of their end: every load below
  // stays inside the packed area.
  const std::uint64_t fast = len < 8 ? 0 : std::min(n, (len - 8) * 8 / bits);
  std::uint64_t j = 0;
#if defined(__x86_64__)
  if constexpr (std::same_as<R, PagedNodeRecord>) {
    NodeBlockPlan plan;
    if (n >= 8 && cpu_has_avx2() && plan_node_blocks(bits, h.bases, masks, at, plan)) {
      j = decode_node_blocks_avx2(plan, p, len, bits, n, out.data());
    }
  }
#endif
  if (bits <= 57) {
    // j is a multiple of 8: the rest starts on a byte.
    decode_whole_words<R>(p + j * bits / 8, bits, fast - std::min(fast, j), h.bases, masks, at, out.data() + j);
    j = std::max(j, fast);
  } else if (*std::max_element(h.widths.begin(), h.widths.end()) <= 57) {
    // Each field in one word of its own; the five loads are independent.
    auto field = [&](std::uint64_t record_bit, std::size_t i) {
      const std::uint64_t b = record_bit + at[i];
      return h.bases[i] + ((load_u64(p + (b >> 3)) >> (b & 7)) & masks[i]);
    };
    for (std::uint64_t record_bit = j * bits; j < fast; ++j, record_bit += bits) {
      out[j] = R::from_fields({field(record_bit, 0), field(record_bit, 1), field(record_bit, 2),
                               field(record_bit, 3), field(record_bit, 4)});
    }
  }
  for (; j < n; ++j) {
    std::uint64_t bit = j * bits;
    ChunkFields f;
    for (std::size_t i = 0; i < kChunkFields; ++i) {
      const std::uint8_t w = h.widths[i];
      f[i] = h.bases[i] + (w == 0 ? 0 : extract(p, len, bit, w));
      bit += w;
    }
    out[j] = R::from_fields(f);
  }
}

// Records skip .. skip + out.size() - 1 of the packed bytes, which begin at
// bit 0 of a record at most 7 records before the first one wanted.
template <ChunkRecord R>
void decode_packed_from(const ChunkHeader& h, std::span<const std::uint8_t> bytes, std::uint64_t skip,
                        std::span<R> out) {
  // The records before the next byte boundary one by one, the rest by whole
  // words from there.
  const std::uint64_t leading = skip == 0 ? 0 : std::min<std::uint64_t>(out.size(), 8 - skip);
  for (std::uint64_t j = 0; j < leading; ++j) {
    const std::uint64_t bit = (skip + j) * h.bits;
    out[j] = read_chunk_fields<R>(h, bit, bytes.subspan(std::min<std::uint64_t>(bit / 8, bytes.size())));
  }
  const std::uint64_t at = std::min<std::uint64_t>((skip + leading) * h.bits / 8, bytes.size());
  decode_packed<R>(h, bytes.data() + at, bytes.size() - at, out.subspan(leading));
}

// Records first .. first + out.size() - 1 of one chunk (all inside it) into
// out; a chunk that is not stored leaves out as it is.
template <ChunkRecord R>
Result<> read_chunk_range(const PageView& view, std::uint32_t store, const PinnedPages* pinned, std::uint64_t chunk,
                          std::uint64_t first, std::span<R> out) {
  const std::uint64_t aligned = first & ~std::uint64_t{7};
  if (pinned != nullptr) {
    if (chunk >= pinned->size() || !(*pinned)[chunk]) return {};
    const auto payload = QDB_TRY(ExtentHeader::parse((*pinned)[chunk]));
    const ChunkHeader h = QDB_TRY(ChunkHeader::parse(R::kKind, payload));
    const std::uint64_t start = kChunkHeaderSize + aligned * h.bits / 8;
    const std::uint64_t stop = kChunkHeaderSize + ((first + out.size()) * h.bits + 7) / 8;
    if (payload.size() < stop) return Unexpected(truncated<R>());
    // The bytes past the range let the last records load whole words too.
    decode_packed_from<R>(h, payload.subspan(start), first - aligned, out);
    return {};
  }
  auto extent = QDB_TRY(read_extent(view, store, chunk));
  if (!extent) return {};
  if (extent->length == 0) return Unexpected(corrupt("{} chunk header is malformed", store_kind_name(R::kKind)));
  std::uint8_t head[kChunkHeaderSize];
  const std::uint64_t head_size = std::min<std::uint64_t>(extent->length, kChunkHeaderSize);
  QDB_TRY(copy_extent_range(*extent, 0, head_size, head));
  const ChunkHeader h = QDB_TRY(ChunkHeader::parse(R::kKind, std::span<const std::uint8_t>(head, head_size)));
  if (h.bits == 0) {
    std::fill(out.begin(), out.end(), bases_record<R>(h));
    return {};
  }
  const std::uint64_t start = kChunkHeaderSize + aligned * h.bits / 8;
  const std::uint64_t stop = kChunkHeaderSize + ((first + out.size()) * h.bits + 7) / 8;
  if (extent->length < stop) return Unexpected(truncated<R>());
  const std::uint64_t read_to = std::min<std::uint64_t>(extent->length, stop + 8);
  const ExtentBytes bytes = QDB_TRY(read_extent_bytes(std::move(*extent), start, read_to));
  decode_packed_from<R>(h, bytes.bytes(), first - aligned, out);
  return {};
}

}  // namespace

template <ChunkRecord R>
Result<> Chunk::decode(std::span<const std::uint8_t> payload, std::span<R> out) {
  const ChunkHeader h = QDB_TRY(ChunkHeader::parse(R::kKind, payload));
  const std::span<const std::uint8_t> packed = payload.subspan(kChunkHeaderSize);
  if (packed.size() < h.packed_bytes(out.size())) return Unexpected(truncated<R>());
  decode_packed<R>(h, packed.data(), packed.size(), out);
  return {};
}

template <ChunkRecord R>
Result<std::vector<R>> Chunk::parse(std::span<const std::uint8_t> payload) {
  std::vector<R> out(R::kPerChunk);
  QDB_TRY(decode<R>(payload, std::span<R>(out)));
  return out;
}

template <ChunkRecord R>
EncodedChunk encode_record_chunk(std::span<const R> records) {
  ChunkFields lo, hi;
  lo.fill(UINT64_MAX);
  hi.fill(0);
  std::uint64_t live = 0;
  for (const R& r : records) {
    const ChunkFields f = r.fields();
    for (std::size_t i = 0; i < kChunkFields; ++i) {
      lo[i] = std::min(lo[i], f[i]);
      hi[i] = std::max(hi[i], f[i]);
    }
    live += r.live() ? 1 : 0;
  }
  if (records.empty()) lo.fill(0);
  ChunkHeader h;
  for (std::size_t i = 0; i < kChunkFields; ++i) {
    const auto w = static_cast<std::uint8_t>(std::bit_width(hi[i] - lo[i]));
    const std::uint64_t mask = width_mask(w);
    h.widths[i] = w;
    h.bases[i] = std::min(lo[i], R::kDomain[i] - mask);
    h.bits += w;
  }
  const std::uint64_t packed = (records.size() * h.bits + 7) / 8;
  EncodedChunk out;
  out.live_count = static_cast<std::uint16_t>(std::min<std::uint64_t>(live, 65535));
  out.payload.assign(kChunkHeaderSize + packed + kChunkTrailer, 0);
  std::uint8_t* p = out.payload.data();
  p[0] = kChunkFields;
  for (std::size_t i = 0; i < kChunkFields; ++i) {
    store_u64(p + 1 + 9 * i, h.bases[i]);
    p[9 + 9 * i] = h.widths[i];
  }
  std::uint8_t* area = p + kChunkHeaderSize;
  std::uint64_t bit = 0;
  for (const R& r : records) {
    const ChunkFields f = r.fields();
    for (std::size_t i = 0; i < kChunkFields; ++i) {
      const std::uint8_t w = h.widths[i];
      if (w != 0) {
        // Two overlapping words; the trailer leaves room for the second.
        const U128 x = U128{f[i] - h.bases[i]} << (bit & 7);
        std::uint8_t* at = area + (bit >> 3);
        store_u64(at, load_u64(at) | static_cast<std::uint64_t>(x));
        store_u64(at + 8, load_u64(at + 8) | static_cast<std::uint64_t>(x >> 64));
      }
      bit += w;
    }
  }
  return out;
}

Result<WalkStep> visit_node_chunk(std::uint64_t chunk, std::span<const std::uint8_t> payload,
                                  PendingCursor<PagedNodeRecord>& pending,
                                  const RecordVisitor<PagedNodeRecord>& visitor) {
  return visit_chunk<PagedNodeRecord>(chunk, payload, pending, visitor);
}

Result<WalkStep> visit_relationship_chunk(std::uint64_t chunk, std::span<const std::uint8_t> payload,
                                          PendingCursor<PagedRelRecord>& pending,
                                          const RecordVisitor<PagedRelRecord>& visitor) {
  return visit_chunk<PagedRelRecord>(chunk, payload, pending, visitor);
}

// --- ChunkStore ----------------------------------------------------------------

template <ChunkRecord R>
ChunkStore<R> ChunkStore<R>::open(const PageView& view) {
  ChunkStore s;
  if (const StoreEntry* e = view.generation->find_store(R::kKind, "")) s.store_id_ = e->id;
  return s;
}

template <ChunkRecord R>
Result<> ChunkStore<R>::put(std::uint64_t id, const R& record) {
  if (record.incarnation > kMaxIncarnation) {
    return Unexpected(query_error("slot {} incarnation {} exceeds the 24-bit limit", id, record.incarnation));
  }
  delta_.put(id, record);
  return {};
}

template <ChunkRecord R>
Result<std::optional<R>> ChunkStore<R>::exchange(std::uint64_t id, const R& record) {
  if (record.incarnation > kMaxIncarnation) {
    return Unexpected(query_error("slot {} incarnation {} exceeds the 24-bit limit", id, record.incarnation));
  }
  return delta_.put(id, record);
}

template <ChunkRecord R>
std::optional<R> ChunkStore<R>::add_degrees(std::uint64_t id, std::uint32_t out, std::uint32_t in)
  requires std::same_as<R, PagedNodeRecord>
{
  if (R* r = delta_.find(id)) {
    const R prior = *r;
    r->out_degree += out;
    r->in_degree += in;
    return prior;
  }
  delta_.put(id, R{kRecordDegreesOnly, 0, 0, out, in});
  return std::nullopt;
}

template <ChunkRecord R>
std::optional<R> ChunkStore<R>::live_entry(std::uint64_t id) const {
  if (const R* r = delta_.find(id)) return *r;
  return std::nullopt;
}

template <ChunkRecord R>
void ChunkStore<R>::restore(std::uint64_t id, const std::optional<R>& prior) {
  if (prior) {
    delta_.put(id, *prior);
  } else {
    delta_.erase(id);
  }
}

template <ChunkRecord R>
Result<R> ChunkStore<R>::read(const PageView& view, std::uint64_t id) const {
  return read_over(view, id, true);
}

template <ChunkRecord R>
Result<std::uint64_t> ChunkStore<R>::published_end(const PageView& view) const {
  if (!store_id_) return std::uint64_t{0};
  const auto last = QDB_TRY(PageStore::last_page(view, *store_id_));
  if (!last) return std::uint64_t{0};
  std::uint64_t end;
  if (__builtin_mul_overflow(*last + 1, R::kPerChunk, &end) || *last == UINT64_MAX) return UINT64_MAX;
  return end;
}

template <ChunkRecord R>
Result<R> ChunkStore<R>::read_over(const PageView& view, std::uint64_t id, bool published) const {
  const R* live = delta_.empty() ? nullptr : delta_.find(id);
  if (live != nullptr && !live->degrees_only()) return *live;
  const R* frozen = frozen_ && !frozen_->empty() ? frozen_->find(id) : nullptr;
  R r{};
  if (frozen != nullptr && !frozen->degrees_only()) {
    r = *frozen;
  } else {
    if (published) r = QDB_TRY(read_published(view, id));
    if (frozen != nullptr) lay_over(r, *frozen);
  }
  if (live != nullptr) lay_over(r, *live);
  return r;
}

template <ChunkRecord R>
Result<R> ChunkStore<R>::read_published(const PageView& view, std::uint64_t id) const {
  if (!store_id_) return R{};
  const std::uint64_t chunk = id / R::kPerChunk;
  const std::uint64_t n = id % R::kPerChunk;
  const auto whole = [&](const PageHandle& handle) -> Result<R> {
    const auto payload = QDB_TRY(ExtentHeader::parse(handle));
    const ChunkHeader h = QDB_TRY(ChunkHeader::parse(R::kKind, payload));
    const RecordSpan span = record_span(h, n);
    if (payload.size() < span.end) return Unexpected(truncated<R>());
    return read_chunk_fields<R>(h, n * h.bits, payload.subspan(span.start, span.end - span.start));
  };
  if (const PinnedPages* pinned = view.generation->pinned_pages(*store_id_)) {
    if (chunk >= pinned->size() || !(*pinned)[chunk]) return R{};
    return whole((*pinned)[chunk]);
  }
  if (const auto recent = QDB_TRY(PageStore::recent_page(view, *store_id_, chunk))) return whole(*recent);
  auto extent = QDB_TRY(read_extent(view, *store_id_, chunk));
  if (!extent) return R{};
  if (extent->length == 0) return Unexpected(corrupt("{} chunk header is malformed", store_kind_name(R::kKind)));
  std::uint8_t head[kChunkHeaderSize];
  const std::uint64_t head_size = std::min<std::uint64_t>(extent->length, kChunkHeaderSize);
  QDB_TRY(copy_extent_range(*extent, 0, head_size, head));
  const ChunkHeader h = QDB_TRY(ChunkHeader::parse(R::kKind, std::span<const std::uint8_t>(head, head_size)));
  if (h.bits == 0) return bases_record<R>(h);
  const RecordSpan span = record_span(h, n);
  if (extent->length < span.end) return Unexpected(truncated<R>());
  const ExtentBytes bytes = QDB_TRY(read_extent_bytes(std::move(*extent), span.start, span.end));
  return read_chunk_fields<R>(h, n * h.bits, bytes.bytes());
}

template <ChunkRecord R>
Result<> ChunkStore<R>::read_range(const PageView& view, std::uint64_t first, std::span<R> out) const {
  std::uint64_t last;
  if (!out.empty() && __builtin_add_overflow(first, out.size() - 1, &last)) {
    return Unexpected(query_error("{} records from id {} lie past the last id", out.size(), first));
  }
  std::fill(out.begin(), out.end(), R{});
  if (store_id_) {
    const PinnedPages* pinned = view.generation->pinned_pages(*store_id_);
    for (std::uint64_t done = 0; done < out.size();) {
      const std::uint64_t id = first + done;
      const std::uint64_t n = id % R::kPerChunk;
      const std::uint64_t count = std::min<std::uint64_t>(R::kPerChunk - n, out.size() - done);
      QDB_TRY(read_chunk_range<R>(view, *store_id_, pinned, id / R::kPerChunk, n, out.subspan(done, count)));
      done += count;
    }
  }
  // The live delta's records win over the frozen one's, as in read.
  const auto overlay = [&](std::uint64_t id, const R& r) { lay_over(out[id - first], r); };
  if (frozen_) frozen_->for_each_in(first, out.size(), overlay);
  delta_.for_each_in(first, out.size(), overlay);
  return {};
}

template <ChunkRecord R>
Result<WalkStep> ChunkStore<R>::for_each(const PageView& view, const RecordVisitor<R>& visitor) const {
  // Both deltas walk in id order: one merge, the live record winning.
  std::vector<std::pair<std::uint64_t, R>> merged;
  {
    std::vector<std::pair<std::uint64_t, R>> frozen;
    if (frozen_) {
      frozen.reserve(frozen_->size());
      frozen_->for_each([&](std::uint64_t id, const R& r) { frozen.emplace_back(id, r); });
    }
    merged.reserve(frozen.size() + delta_.size());
    auto f = frozen.begin();
    delta_.for_each([&](std::uint64_t id, const R& r) {
      for (; f != frozen.end() && f->first < id; ++f) merged.push_back(*f);
      if (f != frozen.end() && f->first == id) {
        R m = f->second;
        lay_over(m, r);
        merged.emplace_back(id, m);
        ++f;
        return;
      }
      merged.emplace_back(id, r);
    });
    merged.insert(merged.end(), f, frozen.end());
  }
  PendingCursor<R> cursor{merged.cbegin(), merged.cend()};
  bool stopped = false;
  if (store_id_) {
    QDB_TRY(PageStore::for_each_page(view, *store_id_, 0,
                                     [&](std::uint64_t chunk, const PageHandle& handle) -> Result<WalkStep> {
                                       const auto payload = QDB_TRY(ExtentHeader::parse(handle));
                                       const WalkStep step = QDB_TRY(visit_chunk<R>(chunk, payload, cursor, visitor));
                                       stopped = step == WalkStep::Stop;
                                       return step;
                                     }));
  }
  if (stopped) return WalkStep::Stop;
  for (; cursor.next != cursor.end; ++cursor.next) {
    R r{};
    lay_over(r, cursor.next->second);
    if (!r.live()) continue;
    if (QDB_TRY(visitor(cursor.next->first, r)) == WalkStep::Stop) return WalkStep::Stop;
  }
  return WalkStep::Continue;
}

template <ChunkRecord R>
Result<std::uint64_t> ChunkStore<R>::high_water_mark(const PageView& view) const {
  std::uint64_t mark = 0;
  if (store_id_) {
    if (const auto last = QDB_TRY(PageStore::last_page(view, *store_id_))) {
      const auto handle = QDB_TRY(PageStore::locate_page(view, *store_id_, *last));
      if (handle) {
        const auto payload = QDB_TRY(ExtentHeader::parse(*handle));
        const std::vector<R> records = QDB_TRY(Chunk::parse<R>(payload));
        const std::uint64_t first = QDB_TRY(first_id<R>(*last));
        for (std::uint64_t k = R::kPerChunk; k > 0; --k) {
          if (!records[k - 1].is_zero()) {
            // The slot of id 2^64 - 1 leaves no id past it: the mark saturates.
            if (__builtin_add_overflow(first, k, &mark)) mark = UINT64_MAX;
            break;
          }
        }
      }
    }
  }
  auto raise = [&](const Delta& d) {
    d.for_each([&](std::uint64_t id, const R& r) {
      if (!r.is_zero()) mark = std::max(mark, id == UINT64_MAX ? id : id + 1);
    });
  };
  raise(delta_);
  if (frozen_) raise(*frozen_);
  return mark;
}

template <ChunkRecord R>
Result<> ChunkStore<R>::begin_flush() {
  if (frozen_) return Unexpected(query_error("a flush of this store is already running"));
  frozen_ = std::make_shared<const Delta>(std::move(delta_));
  delta_ = Delta{};
  return {};
}

template <ChunkRecord R>
ChunkStore<R> ChunkStore<R>::flush_copy() const {
  ChunkStore c;
  c.store_id_ = store_id_;
  c.frozen_ = frozen_;
  return c;
}

template <ChunkRecord R>
Result<std::uint64_t> ChunkStore<R>::write_flush(GenerationBuilder& flush, std::size_t threads) {
  if (!frozen_) return std::uint64_t{0};
  // The store is made even for an empty delta: the first flush of a graph
  // leaves both record stores in place, without pages.
  if (!store_id_ || !flush.manifest().stores.contains(*store_id_)) {
    store_id_ = QDB_TRY(flush.add_named(R::kKind, ""));
  }
  const std::uint32_t store = *store_id_;
  // The delta walks in id order, so its chunks come ascending.
  std::vector<std::uint64_t> chunks;
  frozen_->for_each([&](std::uint64_t id, const R&) {
    const std::uint64_t chunk = id / R::kPerChunk;
    if (chunks.empty() || chunks.back() != chunk) chunks.push_back(chunk);
  });
  // Each chunk is decoded, overlaid and encoded on its own (the frozen delta
  // and the base generation are only read), so a load's many chunks go
  // side by side; the pages are then written in chunk order.
  const Delta& frozen = *frozen_;
  struct Written {
    bool removed = false;  // every record of the chunk is zero
    PageRun pages;
  };
  auto task = [&](const std::uint64_t& chunk) -> Result<Written> {
    std::vector<R> records(R::kPerChunk);
    if (const auto old = QDB_TRY(PageStore::locate_page(flush.view(), store, chunk))) {
      const auto payload = QDB_TRY(ExtentHeader::parse(*old));
      QDB_TRY(Chunk::decode<R>(payload, std::span<R>(records)));
    }
    frozen.for_each_in(chunk * R::kPerChunk, R::kPerChunk,
                       [&](std::uint64_t id, const R& r) { lay_over(records[id % R::kPerChunk], r); });
    Written w;
    if (std::all_of(records.begin(), records.end(), [](const R& r) { return r.is_zero(); })) {
      w.removed = true;
      return w;
    }
    const EncodedChunk encoded = encode_record_chunk<R>(records);
    w.pages = QDB_TRY(write_extent(store, extent_page_field(chunk), flush.watermark(), encoded.live_count,
                                   encoded.payload));
    return w;
  };
  constexpr std::size_t kParallelChunks = 4;
  const std::size_t workers = std::min({threads, kMostChunkWorkers, chunks.size()});
  std::vector<Result<Written>> results;
  if (workers > 1 && chunks.size() >= kParallelChunks) {
    results = run_scoped_items(std::span<const std::uint64_t>(chunks), (chunks.size() + workers - 1) / workers, task);
  } else {
    results.reserve(chunks.size());
    for (const std::uint64_t c : chunks) results.push_back(task(c));
  }
  PageChanges changes;
  std::uint64_t pages = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Result<Written>& w = results[i];
    if (!w) return Unexpected(std::move(w.error()));
    if (w->removed) {
      changes[chunks[i]] = std::nullopt;
      continue;
    }
    pages += w->pages.size();
    changes[chunks[i]] = std::move(w->pages);
  }
  QDB_TRY(flush.write_store_pages(store, changes));
  return pages;
}

template <ChunkRecord R>
void ChunkStore<R>::end_flush(const ChunkStore* copy, bool success) {
  if (copy != nullptr && copy->store_id_) store_id_ = copy->store_id_;
  if (!frozen_) return;
  if (!success) {
    frozen_->for_each([&](std::uint64_t id, const R& r) {
      R* live = delta_.find(id);
      if (live == nullptr) {
        delta_.put(id, r);
      } else if (live->degrees_only()) {
        // The live entry was raised over this record: it now lies over it.
        R under = r;
        lay_over(under, *live);
        *live = under;
      }
    });
  }
  frozen_.reset();
}

std::vector<std::string> format_phase_times(
    std::span<const std::pair<std::string_view, std::chrono::nanoseconds>> phases) {
  std::vector<std::string> out;
  out.reserve(phases.size());
  for (const auto& [name, elapsed] : phases) {
    out.push_back(fmt::format("{} {} ms", name, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  return out;
}

template PagedNodeRecord read_chunk_fields<PagedNodeRecord>(const ChunkHeader&, std::uint64_t,
                                                            std::span<const std::uint8_t>);
template PagedRelRecord read_chunk_fields<PagedRelRecord>(const ChunkHeader&, std::uint64_t,
                                                          std::span<const std::uint8_t>);
template Result<> Chunk::decode<PagedNodeRecord>(std::span<const std::uint8_t>, std::span<PagedNodeRecord>);
template Result<> Chunk::decode<PagedRelRecord>(std::span<const std::uint8_t>, std::span<PagedRelRecord>);
template Result<std::vector<PagedNodeRecord>> Chunk::parse<PagedNodeRecord>(std::span<const std::uint8_t>);
template Result<std::vector<PagedRelRecord>> Chunk::parse<PagedRelRecord>(std::span<const std::uint8_t>);
template EncodedChunk encode_record_chunk<PagedNodeRecord>(std::span<const PagedNodeRecord>);
template EncodedChunk encode_record_chunk<PagedRelRecord>(std::span<const PagedRelRecord>);
template class ChunkStore<PagedNodeRecord>;
template class ChunkStore<PagedRelRecord>;

}  // namespace qdb
