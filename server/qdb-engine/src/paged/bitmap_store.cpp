/*
 * Holds sets of 64-bit ids per token as compressed bitmaps and answers membership, count and
 * ordered-walk queries over them. An id splits into a group (id >> 19), one of 16 containers (the
 * next 4 bits) and a 15-bit value, and a container is stored as an array, a bitset or runs. Above
 * the stored pages lie two layers of changes in memory: the live one, and one frozen while a flush
 * runs. A lookup asks the live layer, then the frozen one, then the pages, and a cursor merges the
 * same layers slice by slice. A flush goes from begin_flush through flush_copy and
 * write_bitmap_stores to finish_flush, which drops the frozen layer or puts it back.
 */
#include "paged/bitmap_store.h"
#include "util/thread_owned.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

namespace qdb {
namespace {

// The last group whose ids fit in 64 bits, 2^45 - 1. Shifting a larger group left by 19 would lose
// its high bits.
constexpr std::uint64_t kMaxGroup = UINT64_MAX >> 19;

EngineError malformed(std::uint8_t form) { return corrupt("bitmap container form {} is malformed", form); }

// Whether every value of an array body is below 32768: one test of the OR of
// all values, so the check costs a pass without branches.
bool array_in_range(std::span<const std::uint8_t> body) {
  // Each 64-bit load covers four values, and the mask picks bit 15 of each of them. A single value
  // of 0x8000 or more leaves its bit set in the OR. The tail loop steps by two bytes, so the body
  // must have an even size; parse_bytes tests the size before it calls this.
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= body.size(); i += 8) acc |= load_u64(body.data() + i);
  for (; i < body.size(); i += 2) acc |= load_u16(body.data() + i);
  return (acc & 0x8000800080008000ULL) == 0;
}

// Both ends are inclusive.
struct Run {
  std::uint16_t start, last;
};

// Returns the set bits as ascending runs that neither overlap nor touch. For a word of 0b01110100
// the first pass finds s = 2 and len = 1, giving 2..2, and the second s = 4 and len = 3, giving
// 4..6.
std::vector<Run> runs_of(const std::array<std::uint64_t, kBitsetBytes / 8>& bits) {
  std::vector<Run> runs;
  for (std::uint32_t w = 0; w < bits.size(); ++w) {
    std::uint64_t word = bits[w];
    while (word != 0) {
      const unsigned s = static_cast<unsigned>(std::countr_zero(word));
      const std::uint64_t shifted = word >> s;
      // The inverted word is zero only for 64 set bits with s = 0, because a larger shift brings
      // zeros in at the top.
      const unsigned len = ~shifted == 0 ? 64 - s : static_cast<unsigned>(std::countr_zero(~shifted));
      const auto start = static_cast<std::uint16_t>(w * 64 + s);
      const auto last = static_cast<std::uint16_t>(start + len - 1);
      // A run that crosses a word boundary is found in two pieces and joined here: 60..63 from
      // word 0 and 64..67 from word 1 become 60..67.
      if (!runs.empty() && std::uint32_t{runs.back().last} + 1 == start) {
        runs.back().last = last;
      } else {
        runs.push_back({start, last});
      }
      // A run that reaches bit 63 leaves nothing above it. Taking that case apart also avoids a
      // shift by 64, which is undefined, when the whole word is one run.
      word = s + len == 64 ? 0 : word & ~(((std::uint64_t{1} << len) - 1) << s);
    }
  }
  return runs;
}

// Appends a container holding the set bits, in the smallest form; nothing
// when no bit is set.
void append_container(std::vector<std::uint8_t>& out, const std::array<std::uint64_t, kBitsetBytes / 8>& bits) {
  std::uint32_t card = 0;
  for (const std::uint64_t w : bits) card += static_cast<std::uint32_t>(std::popcount(w));
  // Adding no bytes leaves the container's start and end offsets equal, which is how readers
  // recognise an empty container.
  if (card == 0) return;
  const std::vector<Run> runs = runs_of(bits);
  const std::uint64_t runs_size = 4 * runs.size() + 2;
  const std::uint64_t array_size = 2 * std::uint64_t{card};
  ContainerForm form;
  // Runs must be strictly smaller to be chosen. Ten neighbouring values take 6 bytes as one run
  // against 20 as an array, so runs win; three take 6 bytes either way and stay an array. Past
  // 2048 values an array would outgrow the 4096 bytes of a bitset.
  if (runs_size < std::min<std::uint64_t>(array_size, kBitsetBytes)) {
    form = ContainerForm::Runs;
  } else if (card > 2048) {
    form = ContainerForm::Bitset;
  } else {
    form = ContainerForm::Array;
  }
  const std::size_t at = out.size();
  const std::uint64_t body =
      form == ContainerForm::Runs ? runs_size : form == ContainerForm::Bitset ? kBitsetBytes : array_size;
  out.resize(at + kContainerHeader + body);
  // Taken after the resize, which may move the buffer; for the same reason the start is remembered
  // as an offset.
  std::uint8_t* p = out.data() + at;
  p[0] = static_cast<std::uint8_t>(form);
  store_u32(p + 1, card);
  p += kContainerHeader;
  switch (form) {
    case ContainerForm::Runs:
      // The count fits in 16 bits: runs are chosen only below 4096 bytes, so there are at most
      // 1023 of them.
      store_u16(p, static_cast<std::uint16_t>(runs.size()));
      for (std::size_t i = 0; i < runs.size(); ++i) {
        store_u16(p + 2 + 4 * i, runs[i].start);
        store_u16(p + 4 + 4 * i, runs[i].last);
      }
      break;
    case ContainerForm::Bitset:
      for (std::size_t w = 0; w < bits.size(); ++w) store_u64(p + 8 * w, bits[w]);
      break;
    case ContainerForm::Array: {
      std::size_t n = 0;
      for (std::uint32_t w = 0; w < bits.size(); ++w) {
        // Clearing the lowest set bit each time yields the values in ascending order, which the
        // binary search in BitmapContainer::contains relies on.
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
          store_u16(p + 2 * n++, static_cast<std::uint16_t>(w * 64 + static_cast<unsigned>(std::countr_zero(word))));
        }
      }
      break;
    }
  }
}

// A group that is not there is no error: it gives an empty handle and sets `found` to false.
Result<PageHandle> group_page(const PageView& view, std::uint32_t store, std::uint64_t group, bool& found) {
  auto h = QDB_TRY(PageStore::locate_page(view, store, group));
  found = h.has_value();
  return h ? std::move(*h) : PageHandle();
}

// The most pages a group's extent has when every container takes its
// smallest form: 16 containers of at most 4101 bytes.
constexpr std::size_t kMostGroupPages = 9;

// What a membership test needs of a group, decoded from the group's head
// once per thread: where the extent's pages lie, the checksum each must
// carry, and the container offsets. A generation is immutable, so an entry
// holds as long as the generation it was read from; it holds that generation
// weakly and no page at all, so each test still reads its container's page
// through the cache, and an evicted page is read again as by any reader.
struct GroupHead {
  std::weak_ptr<const PublishedGeneration> generation;
  std::uint32_t store = 0;
  std::uint64_t group = 0;
  bool present = false;  // false: the store has no such group
  CacheClass cls = CacheClass::Hot;
  PageLoc loc;  // of the head
  std::uint16_t extra_pages = 0;
  std::uint64_t length = 0;
  std::array<std::uint64_t, kMostGroupPages> checksums{};  // the head's first
  // The offset table as stored: container i lies between entries i and i + 1, counted from the end
  // of the table.
  std::array<std::uint8_t, kGroupHeader> offsets{};
  // Containers that passed BitmapContainer::parse_bytes here: their bytes
  // are those the group's checksums name, so they pass again.
  std::uint16_t checked = 0;

  // A slot that was never filled has an empty weak pointer, which shares no owner with a real
  // generation, so it does not match by accident.
  bool holds(const PageView& view, std::uint32_t s, std::uint64_t g) const {
    // Owner order compares control blocks; the weak hold keeps this one's
    // from being reused by a later generation.
    return store == s && group == g && !generation.owner_before(view.generation) &&
           !view.generation.owner_before(generation);
  }
};

constexpr std::size_t kGroupHeads = 64;
constinit thread_local ThreadOwned<std::array<GroupHead, kGroupHeads>> group_heads;

// Neighbouring groups of a store take neighbouring slots, so a token's first
// 64 groups never push each other out.
GroupHead& group_head_slot(std::uint32_t store, std::uint64_t group) {
  // Two groups of one store share a slot when their numbers differ by a multiple of 64, such as 5
  // and 69; the later one then replaces the earlier.
  return (*group_heads)[(std::uint64_t{store} * 0x9E3779B97F4A7C15ULL + group) % kGroupHeads];
}

// Hands page k of a group (0 the head) to `use`: read where it lies in the
// cache, taking no reference, else loaded and verified.
template <class F>
Result<> with_group_page(const PageView& view, const GroupHead& head, std::uint64_t k, F&& use) {
  // The pages of an extent follow each other in one pack. The sum must stay within 32 bits, and
  // BitmapStoreSet::contains keeps extents that would break this away from here.
  const PageLoc loc{head.loc.pack, static_cast<std::uint32_t>(head.loc.page + k)};
  bool checked = true;
  // The page is reachable only inside the callback, so the checksum is compared there and `use` is
  // skipped on a mismatch. The error is raised afterwards, before a miss is considered.
  const bool hit = view.cache->peek({loc.pack, loc.page, view.cache_id}, [&](const PageBuf& page) {
    checked = stored_checksum(page) == head.checksums[k];
    if (checked) use(page);
  });
  if (!checked) return Unexpected(corrupt("cached page {} does not carry the expected checksum", loc));
  if (!hit) {
    const Page page = QDB_TRY(PageStore::load_page(view, head.cls, loc, head.checksums[k]));
    use(*page);
  }
  return {};
}

// Copies group payload bytes [start, end) to `dst`, page by page.
Result<> copy_group_bytes(const PageView& view, const GroupHead& head, std::uint64_t start, std::uint64_t end,
                          std::uint8_t* dst) {
  while (start < end) {
    // The position is worked out again for each piece, since a page's first payload byte need not
    // sit at the same offset in the head as in the other pages.
    const auto [k, off] = extent_byte_at(head.length, head.extra_pages, start);
    const std::uint64_t take = std::min<std::uint64_t>(end - start, kPageSize - off);
    QDB_TRY(with_group_page(view, head, k, [&](const PageBuf& page) { std::memcpy(dst, page.data() + off, take); }));
    dst += take;
    start += take;
  }
  return {};
}

// Whether value v is in the container stored at group payload bytes
// [start, end), checked as BitmapContainer::parse_bytes checks it.
Result<bool> group_container_contains(const PageView& view, GroupHead& head, std::size_t index,
                                      std::uint64_t start, std::uint64_t end, std::uint16_t v) {
  // Needs start < end, because the page of the last byte is found from end - 1. The caller has
  // already answered for empty containers.
  const auto [first, first_off] = extent_byte_at(head.length, head.extra_pages, start);
  const std::uint64_t last = extent_byte_at(head.length, head.extra_pages, end - 1).first;
  if (first == last) {
    std::optional<Result<bool>> in;
    const auto bit = static_cast<std::uint16_t>(1u << index);
    QDB_TRY(with_group_page(view, head, first, [&](const PageBuf& page) {
      const std::span<const std::uint8_t> bytes(page.data() + first_off, end - start);
      // A container that passed earlier is rebuilt straight from its header, which spares the pass
      // over all its values or runs on each lookup.
      if ((head.checked & bit) != 0) {
        const BitmapContainer c{static_cast<ContainerForm>(bytes[0]), load_u32(bytes.data() + 1),
                                bytes.subspan(kContainerHeader)};
        in.emplace(c.contains(v));
        return;
      }
      auto c = BitmapContainer::parse_bytes(bytes);
      if (!c) {
        in.emplace(Unexpected(std::move(c.error())));
        return;
      }
      // Set only after a successful parse, so a malformed container is reported at every lookup
      // and not just at the first.
      head.checked |= bit;
      in.emplace(c->contains(v));
    }));
    // Filled by now: when with_group_page succeeds it has run the callback, and each path through
    // the callback sets a result.
    return std::move(*in);
  }
  // A bitset across pages needs its head and one word: nothing else of it
  // is checked.
  std::uint8_t top[kContainerHeader];
  // The size alone does not prove a bitset, since an array of 2048 values has the same 4096-byte
  // body; hence the test of the form byte. Whatever fails that test goes on to the full parse
  // below.
  if (end - start == kContainerHeader + kBitsetBytes) {
    QDB_TRY(copy_group_bytes(view, head, start, start + kContainerHeader, top));
    if (top[0] == static_cast<std::uint8_t>(ContainerForm::Bitset) && load_u32(top + 1) <= kContainerValues) {
      std::uint8_t word[8];
      // For v = 1000 this is word 15, 120 bytes into the body, and the bit tested is 40. The word
      // may itself straddle two pages, which copy_group_bytes handles.
      const std::uint64_t at = start + kContainerHeader + 8 * (v >> 6);
      QDB_TRY(copy_group_bytes(view, head, at, at + 8, word));
      return (load_u64(word) >> (v & 63) & 1) != 0;
    }
  }
  // One buffer per thread, so repeated lookups reuse its memory. The parsed container points into
  // it and is used up before the function returns.
  constinit thread_local ThreadOwned<std::vector<std::uint8_t>> kept;
  std::vector<std::uint8_t>& bytes = *kept;
  bytes.resize(end - start);
  QDB_TRY(copy_group_bytes(view, head, start, end, bytes.data()));
  return QDB_TRY(BitmapContainer::parse_bytes(bytes)).contains(v);
}

}  // namespace

// --- containers and groups -----------------------------------------------------

std::pair<std::uint16_t, std::uint16_t> BitmapContainer::run_at(std::span<const std::uint8_t> body, std::size_t i) {
  // The first two bytes of the body are the run count, so run i starts at 2 + 4 * i. Nothing is
  // checked here: callers keep i below that count.
  return {load_u16(body.data() + 4 * i + 2), load_u16(body.data() + 4 * i + 4)};
}

// `index` must be below kGroupContainers, as entry index + 1 is read as the end. The returned
// container points into `group` and owns no bytes.
Result<std::optional<BitmapContainer>> BitmapContainer::parse(std::span<const std::uint8_t> group,
                                                             std::size_t index) {
  if (group.size() < kGroupHeader) return Unexpected(EngineError::corrupt("bitmap group is truncated"));
  // 64-bit arithmetic: offsets near 2^32 cannot wrap past the check.
  const std::uint64_t start = load_u32(group.data() + 4 * index);
  const std::uint64_t end = load_u32(group.data() + 4 * index + 4);
  if (start > end || kGroupHeader + end > group.size()) {
    return Unexpected(EngineError::corrupt("bitmap group offsets are invalid"));
  }
  if (start == end) return std::optional<BitmapContainer>{};
  return std::optional<BitmapContainer>(QDB_TRY(parse_bytes(group.subspan(kGroupHeader + start, end - start))));
}

Result<BitmapContainer> BitmapContainer::parse_bytes(std::span<const std::uint8_t> bytes) {
  // The header is five bytes: the form and a 32-bit cardinality. A container of just a header
  // passes this test, and the checks for its form then decide.
  if (bytes.size() <= 4) return Unexpected(EngineError::corrupt("bitmap container is truncated"));
  const std::uint8_t form = bytes[0];
  const std::uint64_t card = load_u32(bytes.data() + 1);
  // The last condition makes sure that the two-byte run count is there before the Runs case reads
  // it.
  if (form > 2 || card > kContainerValues || (form == 2 && bytes.size() < 7)) return Unexpected(malformed(form));
  const std::uint64_t body_size = bytes.size() - kContainerHeader;
  BitmapContainer c{static_cast<ContainerForm>(form), static_cast<std::uint32_t>(card), bytes.subspan(kContainerHeader)};
  switch (c.form) {
    case ContainerForm::Array:
      // The size is tested first because array_in_range depends on an even length.
      if (body_size != 2 * card || !array_in_range(c.body)) return Unexpected(malformed(form));
      break;
    case ContainerForm::Bitset:
      if (body_size != kBitsetBytes) return Unexpected(malformed(form));
      break;
    case ContainerForm::Runs: {
      const std::uint64_t n = load_u16(c.body.data());
      if (body_size != 2 + 4 * n) return Unexpected(malformed(form));
      for (std::size_t i = 0; i < n; ++i) {
        const auto [first, last] = run_at(c.body, i);
        // `last` is inclusive, so 32767 is the highest that passes. for_each and the flush index a
        // bitset of 32768 bits with these values.
        if (last < first || last >= kContainerValues) return Unexpected(malformed(form));
      }
      break;
    }
  }
  return c;
}

bool BitmapContainer::contains(std::uint16_t value) const {
  const std::uint8_t* p = body.data();
  switch (form) {
    case ContainerForm::Array: {
      // Searches the half-open range [lo, hi) of ascending values. With a cardinality of 0 the
      // loop does not run and the answer is false.
      std::uint32_t lo = 0, hi = cardinality;
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const std::uint16_t v = load_u16(p + 2 * mid);
        if (v == value) return true;
        if (v < value) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return false;
    }
    case ContainerForm::Bitset:
      return (load_u64(p + 8 * (value >> 6)) >> (value & 63) & 1) != 0;
    case ContainerForm::Runs: {
      // Needs ascending runs that do not overlap. With runs 10..19 and 40..49, value 25 is below
      // the second run, then above the first, which empties the range and gives false.
      std::size_t lo = 0, hi = load_u16(p);
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const auto [start, last] = run_at(body, mid);
        if (value < start) {
          hi = mid;
        } else if (value <= last) {
          return true;
        } else {
          lo = mid + 1;
        }
      }
      return false;
    }
  }
  return false;
}

// The containers are views into `payload`, so it must outlive the group. One malformed container
// fails the whole parse.
Result<BitmapGroup> BitmapGroup::parse(std::span<const std::uint8_t> payload) {
  BitmapGroup g;
  for (std::size_t i = 0; i < kGroupContainers; ++i) g.containers_[i] = QDB_TRY(BitmapContainer::parse(payload, i));
  return g;
}

// The payload is parsed in full before anything is added, so a failure leaves `sum` as it was.
Result<> BitmapGroup::count(std::span<const std::uint8_t> payload, std::uint64_t& sum) {
  sum += QDB_TRY(parse(payload)).cardinality();
  return {};
}

// Parses just the container asked for, unlike test(), which works on a group whose containers were
// all parsed beforehand.
Result<bool> BitmapGroup::contains(std::span<const std::uint8_t> payload, std::size_t index, std::uint32_t value) {
  const auto c = QDB_TRY(BitmapContainer::parse(payload, index % kGroupContainers));
  return c && c->contains(static_cast<std::uint16_t>(value % kContainerValues));
}

std::uint64_t BitmapGroup::cardinality() const {
  std::uint64_t n = 0;
  for (const auto& c : containers_) n += c ? c->cardinality : 0;
  return n;
}

bool BitmapGroup::test(std::size_t index, std::uint32_t value) const {
  const auto& c = containers_[index % kGroupContainers];
  return c && c->contains(static_cast<std::uint16_t>(value % kContainerValues));
}

std::size_t BitmapGroup::non_empty() const {
  return static_cast<std::size_t>(std::count_if(containers_.begin(), containers_.end(), [](const auto& c) { return c.has_value(); }));
}

// Accepts decimal digits after at most one plus sign, so "7", "+7" and "007" all give 7. An empty
// name, a lone "+" and 4294967296 give nothing.
std::optional<std::uint32_t> parse_token_name(std::string_view name) {
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : name) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    // Tested after each digit, so v stays below 2^32 before the next multiplication and cannot
    // overflow 64 bits however long the name is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void BitmapContainer::append_in(std::uint32_t lo, std::uint32_t hi, std::uint64_t base,
                                std::vector<std::uint64_t>& out) const {
  // Grows the vector once and fills in consecutive ids, instead of pushing them one at a time.
  const auto append_range = [&](std::uint32_t from, std::uint32_t to) {
    const std::size_t at = out.size();
    out.resize(at + (to - from));
    std::iota(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), base + from);
  };
  switch (form) {
    case ContainerForm::Array:
      for_each_in(lo, hi, [&](std::uint16_t v) { out.push_back(base + v); });
      return;
    case ContainerForm::Bitset:
      // Visits each word that overlaps [lo, hi). For 100 to 200 these are words 1 to 3, and the
      // test on each bit drops 64..99 and 200..255.
      for (std::uint32_t w = lo / 64; w < (hi + 63) / 64; ++w) {
        std::uint64_t word = load_u64(body.data() + 8 * w);
        // A full word that lies wholly inside the range needs no test of its single bits.
        if (word == ~std::uint64_t{0} && w * 64 >= lo && w * 64 + 64 <= hi) {
          append_range(w * 64, w * 64 + 64);
          continue;
        }
        while (word != 0) {
          const std::uint32_t v = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(word));
          word &= word - 1;
          if (v >= lo && v < hi) out.push_back(base + v);
        }
      }
      return;
    case ContainerForm::Runs: {
      const std::uint16_t n = load_u16(body.data());
      for (std::size_t i = 0; i < n; ++i) {
        const auto [start, last] = run_at(body, i);
        // Clips the run to [lo, hi): a run of 100..300 asked for 128 to 256 gives exactly
        // 128..255. A run outside the range ends with from >= to and adds nothing.
        const std::uint32_t from = std::max<std::uint32_t>(start, lo);
        const std::uint32_t to = std::min<std::uint32_t>(std::uint32_t{last} + 1, hi);
        if (from < to) append_range(from, to);
      }
      return;
    }
  }
}

// --- cursor --------------------------------------------------------------------

std::optional<std::uint64_t> BitmapCursor::next_filled() {
  // Loops because fill() may succeed and still leave no ids, for instance when a slice has no
  // members. Once it returns false, finished_ keeps the cursor at its end.
  for (;;) {
    if (at_ < ids_.size()) return ids_[at_++];
    if (finished_ || !fill()) {
      finished_ = true;
      return std::nullopt;
    }
  }
}

// The span points into ids_, which the next fill() clears, so it is valid only until the cursor is
// advanced again.
std::span<const std::uint64_t> BitmapCursor::next_slice() {
  for (;;) {
    if (at_ < ids_.size()) {
      const std::span<const std::uint64_t> left(ids_.data() + at_, ids_.size() - at_);
      at_ = ids_.size();
      return left;
    }
    if (finished_ || !fill()) {
      finished_ = true;
      return {};
    }
  }
}

namespace {

constexpr std::uint64_t kCursorSlice = kBitmapCursorSlice;
// The first condition keeps a slice within one container. The second keeps a 64-id change word
// from being split between two slices.
static_assert(kContainerValues % kCursorSlice == 0 && kCursorSlice % 64 == 0);

}  // namespace

BitmapCursor BitmapCursor::bounded(std::uint64_t first, std::uint64_t end) const {
  BitmapCursor c;
  c.store_ = store_;
  c.view_ = view_;
  const auto by_key = [](const auto& w, std::uint64_t key) { return w.first < key; };
  const auto from = std::lower_bound(changes_.begin(), changes_.end(), first >> 6, by_key);
  // An end of UINT64_MAX means no limit. Its word key would be that of the very last change word,
  // and lower_bound would leave that word out.
  const auto to = end == UINT64_MAX ? changes_.end() : std::lower_bound(from, changes_.end(), end >> 6, by_key);
  c.changes_.assign(from, to);
  c.first_uncovered_ = first;
  c.end_ = end;
  c.error_ = error_;
  c.finished_ = error_.has_value() || first >= end;
  return c;
}

// Moves to the nearest group, at or after first_uncovered_, that has a stored page or a pending
// change. False means either the end of the walk or a failure, and error_ tells them apart.
bool BitmapCursor::enter_group() {
  std::optional<std::uint64_t> stored;
  PageHandle page;
  if (store_) {
    auto r = PageStore::for_each_page(view_, *store_, first_uncovered_ >> 19,
                                      [&](std::uint64_t p, const PageHandle& h) -> Result<WalkStep> {
                                        stored = p;
                                        page = h;
                                        return WalkStep::Stop;
                                      });
    if (!r) {
      error_ = std::move(r.error());
      return false;
    }
  }
  const auto by_key = [](const auto& w, std::uint64_t key) { return w.first < key; };
  const auto change = std::lower_bound(changes_.begin(), changes_.end(), first_uncovered_ >> 6, by_key);
  std::optional<std::uint64_t> changed;
  // A change key is id >> 6, so 13 more bits give the group.
  if (change != changes_.end()) changed = change->first >> 13;
  if (!stored && !changed) return false;
  const std::uint64_t g = std::min(stored.value_or(UINT64_MAX), changed.value_or(UINT64_MAX));
  // The first half keeps the shift from overflowing. Only a stored group can be larger than
  // kMaxGroup, because the highest change key already maps to kMaxGroup itself.
  if (g <= kMaxGroup && (g << 19) >= end_) return false;
  if (g > kMaxGroup) {
    error_ = corrupt("bitmap group {} lies past the last id", g);
    return false;
  }
  // stored_ points into the page, so it goes before the handle that holds the page.
  stored_.reset();
  group_page_ = PageHandle();
  // False when the nearest group has only pending changes. The page found for a later group is
  // then let go, and that group is looked up again when its turn comes.
  if (stored == g) {
    // Checked whole once; its slices are then read from the held page.
    auto payload = ExtentHeader::parse(page);
    if (!payload) {
      error_ = std::move(payload.error());
      return false;
    }
    auto group = BitmapGroup::parse(*payload);
    if (!group) {
      error_ = std::move(group.error());
      return false;
    }
    group_page_ = std::move(page);
    stored_ = std::move(*group);
  }
  group_ = g;
  // Skips the gap before the group, so entering group 3 from id 0 moves to 1572864. A cursor that
  // starts in the middle of a group keeps its place.
  first_uncovered_ = std::max(first_uncovered_, g << 19);
  in_group_ = true;
  return true;
}

bool BitmapCursor::fill() {
  ids_.clear();
  at_ = 0;
  if (!in_group_ && !enter_group()) return false;
  const std::uint64_t lo = first_uncovered_;
  // Reaches to the next slice boundary: a full slice from an aligned position, a shorter one
  // otherwise.
  const std::uint64_t span = kCursorSlice - lo % kCursorSlice;
  std::uint64_t hi = 0;
  if (lo >= end_) return false;
  // In the last slice of the id space the sum is 2^64, which does not fit. The overflow marks the
  // end, and hi must not be used after it.
  bool to_end = __builtin_add_overflow(lo, span, &hi);
  // Both ends of a bounded walk are slice multiples: a slice never crosses it.
  if (!to_end && hi >= end_) to_end = true;
  if (stored_) {
    const std::uint64_t pos = lo - (group_ << 19);
    // For lo = 565248 in group 1, pos is 40960: container 1, value 8192 within it, and a container
    // base of 557056.
    const std::size_t c = static_cast<std::size_t>(pos / kContainerValues);
    if (const auto& container = stored_->container(c)) {
      const auto from = static_cast<std::uint32_t>(pos % kContainerValues);
      const std::uint64_t container_base = lo - from;
      container->append_in(from, from + static_cast<std::uint32_t>(span), container_base, ids_);
    }
  }
  const auto by_key = [](const auto& w, std::uint64_t key) { return w.first < key; };
  const auto from = std::lower_bound(changes_.begin(), changes_.end(), lo >> 6, by_key);
  // Taking all remaining changes is right for the last slice: bounded() has already cut the list
  // at the end of the walk, and hi may have wrapped.
  const auto to = to_end ? changes_.end() : std::lower_bound(from, changes_.end(), hi >> 6, by_key);
  if (from != to) {
    // Both sides ascend: one merge pass.
    merged_.clear();
    std::size_t i = 0;
    // A change overrides the stored id. With ids 3, 5, 9 and changes that remove 5 and add 7, the
    // result is 3, 7, 9.
    IdChanges::for_each(from, to, [&](std::uint64_t id, bool member) {
      while (i < ids_.size() && ids_[i] < id) merged_.push_back(ids_[i++]);
      if (i < ids_.size() && ids_[i] == id) ++i;
      if (member) merged_.push_back(id);
    });
    merged_.insert(merged_.end(), ids_.begin() + static_cast<std::ptrdiff_t>(i), ids_.end());
    // Swapping keeps both buffers allocated for the slices to come.
    std::swap(ids_, merged_);
  }
  if (to_end) {
    finished_ = true;
  } else {
    first_uncovered_ = hi;
    // The next slice belongs to another group, so the page is released here and enter_group() runs
    // on the next fill.
    if (hi % kBitmapGroupIds == 0) {
      in_group_ = false;
      stored_.reset();
      group_page_ = PageHandle();
    }
  }
  return true;
}

// --- store sets ----------------------------------------------------------------

Result<BitmapStoreSet> BitmapStoreSet::open(const PageView& view, StoreKind kind) {
  if (kind != StoreKind::LabelBitmap && kind != StoreKind::TypeBitmap && kind != StoreKind::FreeSlots) {
    return Unexpected(query_error("{} is not a bitmap store", store_kind_name(kind)));
  }
  BitmapStoreSet s;
  s.kind_ = kind;
  for (const auto& [id, e] : view.generation->manifest.stores) {
    if (e.kind != kind) continue;
    const auto token = parse_token_name(e.name);
    if (!token) return Unexpected(corrupt("bitmap store name {} is not a token id", e.name));
    // Different names can parse to the same token, such as "7" and "+7", so uniqueness is tested
    // on the number.
    if (!s.stores_.emplace(*token, id).second) return Unexpected(corrupt("token {} has two bitmap stores", *token));
  }
  return s;
}

Result<bool> BitmapStoreSet::contains(const PageView& view, std::uint32_t token, std::uint64_t id) const {
  // An empty map would still hash the token and divide by its bucket count.
  if (auto t = delta_.empty() ? delta_.end() : delta_.find(token); t != delta_.end()) {
    if (const auto m = t->second.find(id)) return *m;
  }
  if (frozen_) {
    if (auto t = frozen_->find(token); t != frozen_->end()) {
      if (const auto m = t->second.find(id)) return *m;
    }
  }
  const auto s = stores_.find(token);
  if (s == stores_.end()) return false;
  // Id 600000 is in group 1, with 75712 left over: container 2 and value 10176.
  const std::uint64_t g = id >> 19;
  const std::size_t c = (id >> 15) & 15;
  const auto v = static_cast<std::uint16_t>(id & 0x7FFF);
  // Only the group's two offsets and the one container are read, not the
  // whole group; a group tested before on this thread costs one page read.
  GroupHead& head = group_head_slot(s->second, g);
  if (!head.holds(view, s->second, g)) {
    // Pinned pages are indexed by group, and a missing entry means that the group does not exist.
    // This path returns without filling the thread's slot.
    if (const PinnedPages* pinned = view.generation->pinned_pages(s->second)) {
      if (g >= pinned->size() || !(*pinned)[g]) return false;
      const auto payload = QDB_TRY(ExtentHeader::parse((*pinned)[g]));
      return BitmapGroup::contains(payload, c, v);
    }
    auto extent = QDB_TRY(read_extent(view, s->second, g));
    if (extent && extent->length < kGroupHeader) return Unexpected(EngineError::corrupt("bitmap group is truncated"));
    // A GroupHead has room for nine checksums, and with_group_page adds page numbers in 32 bits;
    // an extent beyond either limit cannot use the slot.
    if (extent && (extent->continuations() >= kMostGroupPages ||
                   std::uint64_t{extent->loc.page} + extent->continuations() > UINT32_MAX)) {
      // Larger than any group a flush writes: read as a plain extent.
      std::uint8_t offsets[8];
      QDB_TRY(copy_extent_range(*extent, 4 * c, 4 * c + 8, offsets));
      const std::uint64_t start = load_u32(offsets);
      const std::uint64_t end = load_u32(offsets + 4);
      if (start > end || kGroupHeader + end > extent->length) {
        return Unexpected(EngineError::corrupt("bitmap group offsets are invalid"));
      }
      if (start == end) return false;
      const ExtentBytes bytes =
          QDB_TRY(read_extent_bytes(std::move(*extent), kGroupHeader + start, kGroupHeader + end));
      return QDB_TRY(BitmapContainer::parse_bytes(bytes.bytes())).contains(v);
    }
    // Built aside and moved in at the end, so an error on the way leaves the slot's former entry
    // whole. An absent group is remembered too, which spares repeated misses the lookup.
    GroupHead fresh;
    fresh.generation = view.generation;
    fresh.store = s->second;
    fresh.group = g;
    if (extent) {
      fresh.present = true;
      fresh.cls = extent->cls;
      fresh.loc = extent->loc;
      fresh.extra_pages = extent->extra_pages;
      fresh.length = extent->length;
      fresh.checksums[0] = stored_checksum(*extent->head);
      for (std::uint64_t k = 1; k <= extent->continuations(); ++k) fresh.checksums[k] = extent->checksum(k);
      QDB_TRY(copy_extent_range(*extent, 0, kGroupHeader, fresh.offsets.data()));
    }
    head = std::move(fresh);
  }
  if (!head.present) return false;
  const std::uint64_t start = load_u32(head.offsets.data() + 4 * c);
  const std::uint64_t end = load_u32(head.offsets.data() + 4 * c + 4);
  // Tested on each lookup, because the slot keeps the offsets as they were read.
  if (start > end || kGroupHeader + end > head.length) {
    return Unexpected(EngineError::corrupt("bitmap group offsets are invalid"));
  }
  if (start == end) return false;
  return group_container_contains(view, head, c, kGroupHeader + start, kGroupHeader + end, v);
}

Result<> BitmapStoreSet::set(const PageView& view, std::uint32_t token, std::uint64_t id, bool member) {
  // Read before the change is put in, since the count moves only when membership really changes:
  // adding an id that is already a member records the change but counts 0. A failed read leaves
  // both untouched.
  const bool now = QDB_TRY(contains(view, token, id));
  delta_[token].put(id, member);
  if (now != member) count_delta_[token] += member ? 1 : -1;
  return {};
}

// Looks at the live layer only; a change that is being flushed does not show here.
std::optional<bool> BitmapStoreSet::live_change(std::uint32_t token, std::uint64_t id) const {
  if (auto t = delta_.find(token); t != delta_.end()) return t->second.find(id);
  return std::nullopt;
}

// Undoes one live change: `prior` is what the live layer should hold for the id again, and
// `counted` the amount to take back from the count. Entries that become empty or zero are removed.
void BitmapStoreSet::restore_change(std::uint32_t token, std::uint64_t id, std::optional<bool> prior,
                                    std::int64_t counted) {
  auto t = delta_.find(token);
  if (prior) {
    delta_[token].put(id, *prior);
  } else if (t != delta_.end()) {
    t->second.erase(id);
    if (t->second.empty()) delta_.erase(t);
  }
  if (counted != 0) {
    auto c = count_delta_.find(token);
    if (c != count_delta_.end()) {
      c->second -= counted;
      if (c->second == 0) count_delta_.erase(c);
    } else {
      // An entry may be negative, as token_count adds it to the stored and frozen counts.
      count_delta_[token] = -counted;
    }
  }
}

std::uint64_t BitmapStoreSet::pending_changes() const {
  std::uint64_t n = 0;
  for (const auto& [token, changes] : delta_) n += changes.size();
  return n;
}

// Counts without reading the old state, so the count stays right only if the call truly changes
// the id's membership.
std::optional<bool> BitmapStoreSet::set_unchecked(std::uint32_t token, std::uint64_t id, bool member) {
  count_delta_[token] += member ? 1 : -1;
  return delta_[token].put(id, member);
}

Result<std::uint64_t> BitmapStoreSet::stored_count(const PageView& view, std::uint32_t token) const {
  const auto s = stores_.find(token);
  if (s == stores_.end()) return std::uint64_t{0};
  // The cache serves one generation at a time. A reader of a different one misses, counts the
  // pages and replaces what was there.
  const std::pair<StoreIdentity, std::uint64_t> generation{view.generation->manifest.identity,
                                                           view.generation->manifest.generation};
  const auto cached = count_cache_->with([&](CountCache& c) -> std::optional<std::uint64_t> {
    if (c.generation != generation) return std::nullopt;
    if (auto it = c.counts.find(token); it != c.counts.end()) return it->second;
    return std::nullopt;
  });
  if (cached) return *cached;
  // Pages are read with the lock released; two readers may both count.
  std::uint64_t sum = 0;
  QDB_TRY(PageStore::for_each_page(view, s->second, 0, [&](std::uint64_t, const PageHandle& h) -> Result<WalkStep> {
    const auto payload = QDB_TRY(ExtentHeader::parse(h));
    QDB_TRY(BitmapGroup::count(payload, sum));
    return WalkStep::Continue;
  }));
  count_cache_->with([&](CountCache& c) {
    if (c.generation != generation) {
      c.counts.clear();
      c.generation = generation;
    }
    c.counts[token] = sum;
  });
  return sum;
}

Result<std::uint64_t> BitmapStoreSet::token_count(const PageView& view, std::uint32_t token) const {
  // The wide type holds any 64-bit count plus signed deltas without wrapping, so a total below
  // zero can be detected.
  __int128 total = QDB_TRY(stored_count(view, token));
  if (auto it = count_delta_.find(token); it != count_delta_.end()) total += it->second;
  if (auto it = frozen_count_delta_.find(token); it != frozen_count_delta_.end()) total += it->second;
  if (total < 0) return Unexpected(corrupt("token {} count went below zero", token));
  return static_cast<std::uint64_t>(std::min<__int128>(total, UINT64_MAX));
}

BitmapCursor BitmapStoreSet::cursor(const PageView& view, std::uint32_t token) const {
  BitmapCursor c;
  if (auto s = stores_.find(token); s != stores_.end()) c.store_ = s->second;
  c.view_ = view;
  if (frozen_) {
    if (auto t = frozen_->find(token); t != frozen_->end()) c.changes_ = t->second.sorted_words();
  }
  if (auto t = delta_.find(token); t != delta_.end()) {
    // The live changes are newer than the frozen ones and go on top, in keeping with the order in
    // contains().
    c.changes_ = c.changes_.empty() ? t->second.sorted_words() : IdChanges::overlay(c.changes_, t->second.sorted_words());
  }
  return c;
}

Result<> BitmapStoreSet::begin_flush() {
  // There is one frozen layer, and a second flush would overwrite changes that are not yet stored.
  if (frozen_) return Unexpected(query_error("a flush of this store is already running"));
  frozen_ = std::make_shared<const Changes>(std::move(delta_));
  // A moved-from map has no guaranteed contents, so it is replaced by an empty one before new
  // changes arrive.
  delta_ = Changes{};
  frozen_count_delta_ = std::move(count_delta_);
  count_delta_ = CountDeltas{};
  return {};
}

// Shares the frozen changes and copies the store ids, so a writer can add stores to the copy. Live
// changes and counts stay behind; finish_flush brings the new ids back.
BitmapStoreSet BitmapStoreSet::flush_copy() const {
  BitmapStoreSet c;
  c.stores_ = stores_;
  c.frozen_ = frozen_;
  c.kind_ = kind_;
  return c;
}

void BitmapStoreSet::finish_flush(const BitmapStoreSet* copy, bool success) {
  if (copy != nullptr) {
    for (const auto& [token, store] : copy->stores_) stores_[token] = store;
  }
  if (!frozen_) return;
  const std::shared_ptr<const Changes> frozen = std::exchange(frozen_, nullptr);
  CountDeltas counts = std::exchange(frozen_count_delta_, CountDeltas{});
  // After a success the new generation holds the changes, so dropping the frozen layer is enough.
  if (success) return;
  for (const auto& [token, changes] : *frozen) {
    // The frozen changes are older than the live ones, so they go in beneath them.
    if (!changes.empty()) delta_[token].merge_under(changes);
  }
  // Counts simply add up, because set() judged each later change with the frozen layer in view: an
  // id added before the flush and removed during it gives 1 - 1 = 0.
  for (const auto& [token, d] : counts) count_delta_[token] += d;
}

Result<std::uint64_t> write_bitmap_stores(BitmapStoreSet& set, GenerationBuilder& flush,
                                          const BitmapStoreSet::Changes& changes) {
  std::vector<std::uint32_t> tokens;
  for (const auto& [token, c] : changes) {
    if (!c.empty()) tokens.push_back(token);
  }
  // The map's order is unspecified; sorting makes the order in which stores are created and
  // written depend on the tokens alone.
  std::sort(tokens.begin(), tokens.end());
  std::uint64_t pages = 0;
  for (const std::uint32_t token : tokens) {
    const IdChanges::Words token_changes = changes.at(token).sorted_words();
    auto s = set.stores_.find(token);
    // A known id is not enough: the store must also be in the manifest being built. Otherwise a
    // new store is added and the token's entry replaced.
    if (s == set.stores_.end() || !flush.manifest().stores.contains(s->second)) {
      const std::uint32_t id = QDB_TRY(flush.add_named(set.kind_, fmt::format("{}", token)));
      s = set.stores_.insert_or_assign(token, id).first;
    }
    const std::uint32_t store = s->second;
    const bool published = flush.base().find_store(store) != nullptr;
    PageChanges page_changes;
    for (auto it = token_changes.begin(); it != token_changes.end();) {
      // A word key is id >> 6: group key >> 13, container (key >> 9) & 15,
      // word key & 511 of the container's bitset.
      const std::uint64_t g = it->first >> 13;
      // The words are sorted, so the changes to one group stand next to each other.
      auto group_end = it;
      while (group_end != token_changes.end() && (group_end->first >> 13) == g) ++group_end;
      // Keeps the old page alive while `old` and the containers parsed from it point into its
      // bytes.
      PageHandle old_page;
      std::span<const std::uint8_t> old;
      bool found = false;
      if (published) {
        old_page = QDB_TRY(group_page(flush.view(), store, g, found));
        if (found) old = QDB_TRY(ExtentHeader::parse(old_page));
      }
      std::vector<std::uint8_t> payload(kGroupHeader);
      std::size_t non_empty = 0;
      auto c = it;
      for (std::size_t i = 0; i < kGroupContainers; ++i) {
        // Records where container i starts. The value is also the end of container i - 1, so an
        // empty one gets two equal offsets.
        store_u32(payload.data() + 4 * i, static_cast<std::uint32_t>(payload.size() - kGroupHeader));
        std::optional<BitmapContainer> old_container;
        if (found) old_container = QDB_TRY(BitmapContainer::parse(old, i));
        const std::size_t before = payload.size();
        auto c_end = c;
        while (c_end != group_end && ((c_end->first >> 9) & 15) == i) ++c_end;
        if (c != c_end) {
          std::array<std::uint64_t, kBitsetBytes / 8> bits{};
          if (old_container) {
            // Parsing checked every value is below 32768.
            old_container->for_each([&](std::uint16_t v) {
              bits[v >> 6] |= std::uint64_t{1} << (v & 63);
              return true;
            });
          }
          for (auto ch = c; ch != c_end; ++ch) {
            std::uint64_t& word = bits[ch->first & 511];
            // Changed bits are cleared, then those that are now members are set. With word 0110,
            // changed 0011 and member 0001 the result is 0101.
            word = (word & ~ch->second.changed) | ch->second.member;
          }
          append_container(payload, bits);
        } else if (old_container) {
          // A container without changes is copied byte for byte and keeps its form.
          const auto bytes = old_container->bytes();
          payload.insert(payload.end(), bytes.begin(), bytes.end());
        }
        c = c_end;
        non_empty += payload.size() > before ? 1 : 0;
      }
      // The extra last entry closes the last container.
      store_u32(payload.data() + 4 * kGroupContainers, static_cast<std::uint32_t>(payload.size() - kGroupHeader));
      if (non_empty == 0) {
        // Every container came out empty, so the group is entered without pages and no extent is
        // written for it.
        page_changes[g] = std::nullopt;
      } else {
        auto run = QDB_TRY(write_extent(store, extent_page_field(g), flush.watermark(),
                                        static_cast<std::uint16_t>(non_empty), payload));
        pages += run.size();
        page_changes[g] = std::move(run);
      }
      it = group_end;
    }
    QDB_TRY(flush.write_store_pages(store, page_changes));
  }
  return pages;
}

}  // namespace qdb
