// The index tree's formats, key orders, delta operations and range cursor.
#include "paged/index_tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>

#include "value/value_order.h"
#include "util/bytes.h"
#include "paged/extent.h"
#include "storage/codec.h"
#include "storage/value_codec.h"
#include "text/unicode.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

constexpr std::uint8_t kHeaderFormat = 1;
constexpr std::size_t kTrailer = 8;


// Unsigned byte order, then the shorter first; eight bytes at a time, since
// index keys are short and a library call per probe costs more than the compare.
std::weak_ordering bytewise(KeyBytes a, KeyBytes b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::uint8_t* p = a.data();
  const std::uint8_t* q = b.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
    }
  }
  for (; i < n; ++i) {
    if (p[i] != q[i]) return p[i] < q[i] ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (a.size() < b.size()) return std::weak_ordering::less;
  if (a.size() > b.size()) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

template <class T>
std::weak_ordering three_way(const T& a, const T& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Stored value tags that the in-place comparator reads (value_codec.cpp).
enum ScalarTag : std::uint8_t {
  kNullTag = 0,
  kBoolTag = 1,
  kIntTag = 2,
  kFloatTag = 3,
  kStringTag = 4,
  kBytesTag = 5,
  kDateTimeTag = 9,
  kDateTag = 10,
  kLocalTimeTag = 11,
  kTimeTag = 12,
  kLocalDateTimeTag = 13,
};

// One scalar value read in place, decoded exactly as decode_value would.
struct Scalar {
  std::uint8_t tag = 0;
  std::int64_t i = 0;   // Int, Date, LocalTime, DateTime and LocalDateTime seconds, Time nanos
  std::uint32_t u = 0;  // nanos of DateTime and LocalDateTime
  std::int32_t off = 0; // offset of DateTime and Time
  double f = 0;
  bool b = false;
  KeyBytes bytes;
};

enum class ScalarRead : std::uint8_t { Done, General, Failed };

std::int32_t low_i32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

ScalarRead read_scalar(Reader& in, Scalar& out) {
  if (in.at_end()) return ScalarRead::Failed;
  const std::uint8_t tag = in.data()[in.position()];
  out.tag = tag;
  auto fail = [] { return ScalarRead::Failed; };
  switch (tag) {
    case kNullTag: in.advance(1); return ScalarRead::Done;
    case kBoolTag: {
      in.advance(1);
      auto v = in.read_u8();
      if (!v) return fail();
      out.b = *v != 0;
      return ScalarRead::Done;
    }
    case kIntTag:
    case kDateTag:
    case kLocalTimeTag: {
      in.advance(1);
      auto v = in.read_i64();
      if (!v) return fail();
      out.i = *v;
      return ScalarRead::Done;
    }
    case kFloatTag: {
      in.advance(1);
      auto v = in.read_f64();
      if (!v) return fail();
      out.f = *v;
      return ScalarRead::Done;
    }
    case kStringTag:
    case kBytesTag: {
      in.advance(1);
      auto v = in.read_bytes_view();
      if (!v) return fail();
      if (tag == kStringTag && !utf8_valid(key_text(*v))) return fail();
      out.bytes = *v;
      return ScalarRead::Done;
    }
    case kDateTimeTag: {
      in.advance(1);
      auto s = in.read_i64();
      if (!s) return fail();
      auto n = in.read_u32();
      if (!n) return fail();
      auto o = in.read_i64();
      if (!o) return fail();
      out.i = *s;
      out.u = *n;
      out.off = low_i32(*o);
      return ScalarRead::Done;
    }
    case kTimeTag: {
      in.advance(1);
      auto n = in.read_i64();
      if (!n) return fail();
      auto o = in.read_i64();
      if (!o) return fail();
      out.i = *n;
      out.off = low_i32(*o);
      return ScalarRead::Done;
    }
    case kLocalDateTimeTag: {
      in.advance(1);
      auto s = in.read_i64();
      if (!s) return fail();
      auto n = in.read_u32();
      if (!n) return fail();
      out.i = *s;
      out.u = *n;
      return ScalarRead::Done;
    }
    default: return ScalarRead::General;
  }
}

int scalar_rank(std::uint8_t tag) {
  switch (tag) {
    case kNullTag: return 0;
    case kBoolTag: return 1;
    case kIntTag:
    case kFloatTag: return 2;
    case kStringTag: return 3;
    case kBytesTag: return 4;
    case kDateTimeTag: return 8;
    case kDateTag: return 9;
    case kLocalTimeTag: return 10;
    case kTimeTag: return 11;
    case kLocalDateTimeTag: return 12;
    default: return 16;
  }
}

// The order of compare_values, on values read in place.
std::weak_ordering compare_scalars(const Scalar& a, const Scalar& b) {
  const int ra = scalar_rank(a.tag);
  const int rb = scalar_rank(b.tag);
  if (ra != rb) return three_way(ra, rb);
  switch (a.tag) {
    case kNullTag: return std::weak_ordering::equivalent;
    case kBoolTag: return three_way(a.b, b.b);
    case kIntTag:
    case kFloatTag: {
      if (a.tag == kIntTag) return b.tag == kIntTag ? three_way(a.i, b.i) : compare_int_double(a.i, b.f);
      return b.tag == kIntTag ? 0 <=> compare_int_double(b.i, a.f) : compare_doubles(a.f, b.f);
    }
    case kStringTag:
    case kBytesTag: return bytewise(a.bytes, b.bytes);
    case kDateTimeTag: {
      if (auto o = three_way(a.i, b.i); o != 0) return o;
      if (auto o = three_way(a.u, b.u); o != 0) return o;
      return three_way(a.off, b.off);
    }
    case kDateTag:
    case kLocalTimeTag: return three_way(a.i, b.i);
    case kTimeTag: {
      const __int128 x = __int128{a.i} - __int128{a.off} * 1000000000;
      const __int128 y = __int128{b.i} - __int128{b.off} * 1000000000;
      if (auto o = three_way(x, y); o != 0) return o;
      return three_way(a.off, b.off);
    }
    case kLocalDateTimeTag: {
      if (auto o = three_way(a.i, b.i); o != 0) return o;
      return three_way(a.u, b.u);
    }
    default: return std::weak_ordering::equivalent;
  }
}

bool holds_nan(const Value& v, std::size_t depth = 0) {
  switch (v.kind()) {
    case Value::Kind::Float: return std::isnan(v.as_float());
    case Value::Kind::Point:
      return std::any_of(v.as_point().coords.begin(), v.as_point().coords.end(), [](double c) { return std::isnan(c); });
    case Value::Kind::List:
      if (depth >= kMaxValueDepth) return false;
      return std::any_of(v.as_list().begin(), v.as_list().end(), [&](const Value& e) { return holds_nan(e, depth + 1); });
    case Value::Kind::Map:
      if (depth >= kMaxValueDepth) return false;
      return std::any_of(v.as_map().begin(), v.as_map().end(),
                         [&](const MapEntry& e) { return holds_nan(e.value, depth + 1); });
    default: return false;
  }
}

// --- key order -----------------------------------------------------------------

// Value parts are read through a reader that spans the trailing id too, so
// that varints decode on their fast path (it wants ten bytes in reach); a
// value must still end by the id. A rarer value is decoded whole through a
// reader bounded by the id.

// Reads one value at `in` when it is a scalar: Done or Failed; General (the
// reader not moved) for a list, map, decimal or another rarer kind.
ScalarRead read_bounded_scalar(Reader& in, std::uint64_t end, Scalar& out) {
  const ScalarRead r = read_scalar(in, out);
  if (r == ScalarRead::Done && in.position() > end) return ScalarRead::Failed;
  return r;
}

Result<Value> decode_bounded(KeyBytes key, std::uint64_t end, Reader& in) {
  Reader g(key.first(end));
  g.advance(in.position());
  auto v = decode_value(g);
  if (v) {
    in = Reader(key);
    in.advance(g.position());
  }
  return v;
}

// Whether the rest of a key's value part decodes, by the same rules as the
// comparison's reads.
bool rest_decodes(KeyBytes key, std::uint64_t end, Reader& in) {
  while (in.position() < end) {
    Scalar s;
    switch (read_bounded_scalar(in, end, s)) {
      case ScalarRead::Done: break;
      case ScalarRead::Failed: return false;
      case ScalarRead::General:
        if (!decode_bounded(key, end, in)) return false;
        break;
    }
  }
  return true;
}

bool key_values_decode(KeyBytes key) {
  Reader in(key);
  return rest_decodes(key, key.size() - kTrailer, in);
}

}  // namespace

// Keys of 8 bytes or more whose value parts decode sort by their values, then
// by their trailing ids; every other key sorts after all of those, bytewise.
// Which class a key is in depends on the key alone, so the order stays a
// strict weak order even over damaged keys: after the first difference the
// rest of both keys is still checked.
std::weak_ordering compare_tree_keys(TreeKeyOrder order, KeyBytes a, KeyBytes b) {
  if (order == TreeKeyOrder::Bytewise) return bytewise(a, b);
  if (a.size() < kTrailer || b.size() < kTrailer) {
    if (a.size() >= kTrailer) return key_values_decode(a) ? std::weak_ordering::less : bytewise(a, b);
    if (b.size() >= kTrailer) return key_values_decode(b) ? std::weak_ordering::greater : bytewise(a, b);
    return bytewise(a, b);
  }
  const std::uint64_t ea = a.size() - kTrailer;
  const std::uint64_t eb = b.size() - kTrailer;
  Reader ra(a);
  Reader rb(b);
  bool ok_a = true;
  bool ok_b = true;
  std::weak_ordering o = std::weak_ordering::equivalent;
  for (;;) {
    const bool end_a = ra.position() == ea;
    const bool end_b = rb.position() == eb;
    if (end_a || end_b) {
      if (end_a != end_b) o = end_a ? std::weak_ordering::less : std::weak_ordering::greater;
      break;
    }
    const std::uint64_t pa = ra.position();
    const std::uint64_t pb = rb.position();
    Scalar sa, sb;
    const ScalarRead ka = read_bounded_scalar(ra, ea, sa);
    const ScalarRead kb = read_bounded_scalar(rb, eb, sb);
    ok_a = ka != ScalarRead::Failed;
    ok_b = kb != ScalarRead::Failed;
    if (!ok_a || !ok_b) break;
    if (ka == ScalarRead::Done && kb == ScalarRead::Done) {
      o = compare_scalars(sa, sb);
      if (o != 0) break;
      continue;
    }
    // A list, map, decimal or another rarer kind: decode both values whole
    // (a scalar beside one is read again as a value).
    ra = Reader(a);
    ra.advance(pa);
    rb = Reader(b);
    rb.advance(pb);
    auto x = decode_bounded(a, ea, ra);
    auto y = decode_bounded(b, eb, rb);
    ok_a = x.has_value();
    ok_b = y.has_value();
    if (!ok_a || !ok_b) break;
    o = compare_values(*x, *y);
    if (o != 0) break;
  }
  if (ok_a) ok_a = rest_decodes(a, ea, ra);
  if (ok_b) ok_b = rest_decodes(b, eb, rb);
  if (ok_a && ok_b) return o != 0 ? o : bytewise(a.last(kTrailer), b.last(kTrailer));
  if (ok_a) return std::weak_ordering::less;
  if (ok_b) return std::weak_ordering::greater;
  return bytewise(a, b);
}

Result<> check_tree_key(std::string_view tree, TreeKeyOrder order, KeyBytes key) {
  if (key.size() > kMaxTreeKey) {
    return Unexpected(query_error("index tree {} refuses a key of {} bytes; the limit is {}", tree, key.size(),
                                  kMaxTreeKey));
  }
  if (order == TreeKeyOrder::Bytewise) return {};
  auto malformed = [&] {
    return Unexpected(query_error("index tree {} refuses a key that is not a sequence of encoded values", tree));
  };
  auto nan = [&] { return Unexpected(query_error("index tree {} refuses a key holding NaN", tree)); };
  if (key.size() < kTrailer) return malformed();
  Reader in(key.first(key.size() - kTrailer));
  while (!in.at_end()) {
    const std::uint64_t start = in.position();
    Scalar s;
    switch (read_scalar(in, s)) {
      case ScalarRead::Done:
        if (s.tag == kFloatTag && std::isnan(s.f)) return nan();
        break;
      case ScalarRead::Failed: return malformed();
      case ScalarRead::General: {
        Reader g(key.first(key.size() - kTrailer));
        g.advance(start);
        auto v = decode_value(g);
        if (!v) return malformed();
        if (holds_nan(*v)) return nan();
        in = g;
        break;
      }
    }
  }
  return {};
}

// --- header ----------------------------------------------------------------------

std::vector<std::uint8_t> IndexTreeHeader::encode() const {
  std::vector<std::uint8_t> out(kTreeHeaderSize);
  out[0] = kHeaderFormat;
  store_u64(&out[1], root);
  out[9] = level;
  store_u64(&out[10], next_node);
  store_u64(&out[18], key_count);
  return out;
}

Result<IndexTreeHeader> IndexTreeHeader::parse(std::span<const std::uint8_t> payload) {
  auto bad = [] { return Unexpected(EngineError::corrupt("index tree header is malformed")); };
  if (payload.size() != kTreeHeaderSize || payload[0] != kHeaderFormat) return bad();
  IndexTreeHeader h;
  h.root = load_u64(&payload[1]);
  h.level = payload[9];
  h.next_node = load_u64(&payload[10]);
  h.key_count = load_u64(&payload[18]);
  // A header that contradicts itself would make the next flush rebuild the
  // tree from its delta alone, dropping every published key.
  if (h.next_node == 0 || (h.root == 0) != (h.level == 0) || (h.root != 0 && h.root >= h.next_node)) return bad();
  return h;
}

// --- nodes -----------------------------------------------------------------------

Result<IndexTreeNode> IndexTreeNode::parse(std::span<const std::uint8_t> payload) {
  return parse(payload, true, std::nullopt);
}

Result<IndexTreeNode> IndexTreeNode::parse_checked(std::span<const std::uint8_t> payload,
                                                   std::optional<std::uint32_t> uniform_width) {
  return parse(payload, false, uniform_width);
}

Result<IndexTreeNode> IndexTreeNode::parse(std::span<const std::uint8_t> payload, bool check_offsets,
                                           std::optional<std::uint32_t> uniform_width) {
  auto bad = [] { return Unexpected(EngineError::corrupt("index tree node is malformed")); };
  if (payload.size() < 5) return bad();
  const std::uint8_t kind = payload[0];
  if (kind > 1) return bad();
  const std::uint32_t count = load_u32(&payload[1]);
  const std::uint64_t area = 9 + (kind == 1 ? 12 : 4) * std::uint64_t{count};
  if (payload.size() < area) return bad();
  const std::uint8_t* offsets = payload.data() + 5;
  const std::uint64_t key_len = load_u32(offsets + 4 * std::uint64_t{count});
  if (area + key_len != payload.size()) return bad();
  IndexTreeNode n;
  if (check_offsets) {
    // Every offset at most the next, and whether offset i is i × width: one
    // pass the compiler can vectorise.
    const std::uint32_t width = count == 0 ? 0 : static_cast<std::uint32_t>(key_len / count);
    std::uint32_t decreasing = 0;
    std::uint32_t ragged = std::uint64_t{width} * count != key_len;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t o = load_u32(offsets + 4 * std::uint64_t{i});
      decreasing |= static_cast<std::uint32_t>(o > load_u32(offsets + 4 * std::uint64_t{i} + 4));
      ragged |= o ^ (i * width);
    }
    if (decreasing != 0) return bad();
    n.uniform_ = count != 0 && ragged == 0;
    n.width_ = n.uniform_ ? width : 0;
  } else if (uniform_width && std::uint64_t{*uniform_width} * count == key_len && count != 0) {
    // The width the pass found; a width that does not fit these bytes (it
    // cannot, for the bytes that pass found it in) is not taken.
    n.uniform_ = true;
    n.width_ = *uniform_width;
  }
  n.base_ = payload.data();
  n.keys_ = payload.data() + area;
  n.kind_ = static_cast<TreeNodeKind>(kind);
  n.count_ = count;
  return n;
}

std::vector<std::uint8_t> IndexTreeNode::encode(TreeNodeKind kind, std::span<const KeyBytes> keys,
                                                std::span<const std::uint64_t> children) {
  std::uint64_t key_bytes_total = 0;
  for (const KeyBytes& k : keys) key_bytes_total += k.size();
  const std::size_t count = keys.size();
  std::vector<std::uint8_t> out(9 + 4 * count + 8 * children.size() + key_bytes_total);
  out[0] = static_cast<std::uint8_t>(kind);
  store_u32(&out[1], static_cast<std::uint32_t>(count));
  std::uint8_t* p = out.data() + 5;
  std::uint32_t sum = 0;
  store_u32(p, 0);
  for (std::size_t i = 0; i < count; ++i) {
    sum += static_cast<std::uint32_t>(keys[i].size());
    store_u32(p + 4 * (i + 1), sum);
  }
  p += 4 * (count + 1);
  for (std::uint64_t c : children) {
    store_u64(p, c);
    p += 8;
  }
  for (const KeyBytes& k : keys) {
    if (!k.empty()) std::memcpy(p, k.data(), k.size());
    p += k.size();
  }
  return out;
}

std::uint32_t IndexTreeNode::offset(std::uint32_t i) const { return load_u32(base_ + 5 + 4 * std::uint64_t{i}); }

std::uint64_t IndexTreeNode::child(std::uint32_t i) const {
  return load_u64(base_ + 9 + 4 * std::uint64_t{count_} + 8 * std::uint64_t{i});
}

namespace {
// Keys within this many bytes of each other are fetched all at once.
constexpr std::uint64_t kSpanPrefetch = 512;

// Samples kept per pinned node: two lines, which narrow a leaf of 16-byte
// keys to two dozen keys (six lines). Thirty-two were no faster, sixty-four
// slower: their own lines cost more than the keys they spare.
constexpr std::uint32_t kNodeSamples = 16;

std::uint32_t sample_stride(std::uint32_t count) { return (count + kNodeSamples - 1) / kNodeSamples; }

// A key's first 8 bytes as a big-endian number, a shorter key padded with
// zeros: a key whose prefix is below another's sorts below it, bytewise.
std::uint64_t key_prefix(KeyBytes k) {
  std::uint8_t b[8] = {};
  if (!k.empty()) std::memcpy(b, k.data(), std::min<std::size_t>(8, k.size()));
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
}  // namespace

// A sample below the key's prefix is a key below the key, one above it a key
// above: the search's answer lies after the last of the first and at or
// before the first of the second, whichever test it makes.
void IndexTreeNode::narrow_by_samples(KeyBytes key, std::uint32_t& low, std::uint32_t& high) const {
  const std::uint64_t prefix = key_prefix(key);
  std::uint32_t below = 0;
  std::uint32_t not_above = 0;
  for (std::uint32_t j = 0; j < kNodeSamples; ++j) {
    const std::uint64_t s = samples_[j].load(std::memory_order_relaxed);
    below += s < prefix;
    not_above += s <= prefix;
  }
  const std::uint32_t stride = sample_stride(count_);
  if (below > 0) low = std::max(low, (below - 1) * stride + 1);
  if (not_above < kNodeSamples) high = std::min(high, not_above * stride);
  high = std::max(high, low);
}

// Bisection misses the cache at nearly every probe of a large tree, so the
// keys of both possible next probes are fetched while the current one is
// compared: their addresses are known at once for keys of one width, and
// the offsets are in cache once parse() has checked them. Once the keys
// left span a few lines, all of those are fetched together instead, and
// the rest of the search waits for memory once.
template <bool kUniform, class Before>
std::uint32_t IndexTreeNode::bisect_keys(std::uint32_t low, std::uint32_t high, Before before) const {
  auto at = [&](std::uint32_t i) {
    if constexpr (kUniform) return keys_ + std::uint64_t{i} * width_;
    return keys_ + offset(i);
  };
  auto key_at = [&](std::uint32_t i) -> KeyBytes {
    if constexpr (kUniform) return {keys_ + std::uint64_t{i} * width_, width_};
    return key(i);
  };
  bool spanned = false;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (kUniform && !spanned && std::uint64_t{high - low} * width_ <= kSpanPrefetch) {
      for (const std::uint8_t* p = at(low); p < at(high); p += 64) __builtin_prefetch(p);
      __builtin_prefetch(at(high) - 1);
      if (kind_ == TreeNodeKind::Inner) {
        // And the children the search can still end at (child_index answers
        // one before the key found), read as soon as it ends.
        const std::uint8_t* children = base_ + 9 + 4 * std::uint64_t{count_};
        const std::uint32_t first = low == 0 ? 0 : low - 1;
        for (std::uint32_t c = first; c < high; c += 8) __builtin_prefetch(children + 8 * std::uint64_t{c});
        __builtin_prefetch(children + 8 * std::uint64_t{high} - 1);
      }
      spanned = true;
    } else if (!spanned) {
      if (low < mid) __builtin_prefetch(at(low + (mid - low) / 2));
      if (mid + 1 < high) __builtin_prefetch(at(mid + 1 + (high - mid - 1) / 2));
    }
    if (before(key_at(mid))) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

template <class Test>
std::uint32_t IndexTreeNode::bisect(std::uint32_t low, std::uint32_t high, KeyBytes key, TreeKeyOrder order,
                                    Test test) const {
  // Bytewise keys skip the general order's dispatch at every probe.
  if (order == TreeKeyOrder::Bytewise) {
    if (samples_ != nullptr) narrow_by_samples(key, low, high);
    auto before = [&](KeyBytes k) { return test(bytewise(k, key)); };
    return uniform_ ? bisect_keys<true>(low, high, before) : bisect_keys<false>(low, high, before);
  }
  auto before = [&](KeyBytes k) { return test(compare_tree_keys(order, k, key)); };
  return uniform_ ? bisect_keys<true>(low, high, before) : bisect_keys<false>(low, high, before);
}

std::uint32_t IndexTreeNode::child_index(const std::optional<KeyBytes>& key, TreeKeyOrder order) const {
  if (!key || count_ <= 1) return 0;
  return bisect(1, count_, *key, order, [](std::weak_ordering o) { return o <= 0; }) - 1;
}

std::uint32_t IndexTreeNode::lower_bound(const std::optional<KeyBytes>& key, TreeKeyOrder order) const {
  if (!key) return 0;
  return bisect(0, count_, *key, order, [](std::weak_ordering o) { return o < 0; });
}

std::uint32_t IndexTreeNode::upper_bound(const std::optional<KeyBytes>& key, TreeKeyOrder order) const {
  if (!key) return count_;
  return bisect(0, count_, *key, order, [](std::weak_ordering o) { return o <= 0; });
}

std::vector<std::string> IndexTreeNode::keys() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::uint32_t i = 0; i < count_; ++i) out.emplace_back(key_text(key(i)));
  return out;
}

namespace {

// The key lines of a search's first probes, fetched together before the
// node is looked up below: one after another, each would miss the cache.
// They are placed where a bisection of keys of one width probes, which is
// near where it probes any other node.
void prefetch_first_probes(const std::uint8_t* keys, std::uint64_t key_len, std::uint32_t count, bool inner) {
  constexpr int kLevels = 5;
  if (count < 2 || key_len <= 1024) return;
  // child_index bisects from key 1, lower_bound from key 0.
  std::array<std::pair<std::uint32_t, std::uint32_t>, (1 << kLevels) - 1> spans{};
  spans[0] = {inner ? 1u : 0u, count};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [low, high] = spans[i];
    if (low >= high) continue;
    const std::uint32_t mid = low + (high - low) / 2;
    __builtin_prefetch(keys + std::uint64_t{mid} * key_len / count);
    if (2 * i + 2 < spans.size()) {
      spans[2 * i + 1] = {low, mid};
      spans[2 * i + 2] = {mid + 1, high};
    }
  }
}

void prefetch_first_probes(std::span<const std::uint8_t> payload) {
  if (payload.size() < 5) return;
  const std::uint32_t count = load_u32(&payload[1]);
  const bool inner = payload[0] == 1;
  const std::uint64_t area = 9 + (inner ? 12 : 4) * std::uint64_t{count};
  if (area >= payload.size()) return;
  prefetch_first_probes(payload.data() + area, payload.size() - area, count, inner);
}

// The nodes whose offsets this thread has checked, by head checksum. A
// head's checksum names the node's bytes (it covers the continuations'
// checksums), so a node checked once passes again: a descent then reads only
// the keys its search probes, not a leaf's 1.5 KiB of offsets. The checksum's
// low bits choose a set of eight entries, one cache line; an entry keeps the
// checksum's other bits and holds in the low ones what the check found: the
// node's key width + 1 when its keys have one, else 0. A tag and its set
// together are the whole checksum. Eight ways keep nearly every node of a
// tree that fills the table (one way, a third of them were lost to
// collisions). A new node enters a set first, pushing out its oldest.
// 256 KiB, allocated for the threads that read trees.
constexpr std::size_t kCheckedWays = 8;
constexpr std::size_t kCheckedSets = std::size_t{1} << 12;
constexpr std::uint64_t kCheckedNote = kCheckedSets - 1;
struct alignas(64) CheckedSet {
  std::array<std::uint64_t, kCheckedWays> ways{};
};
constinit thread_local ThreadOwned<std::array<CheckedSet, kCheckedSets>> checked_nodes;

Result<IndexTreeNode> parse_node(const PageHandle& handle, std::span<const std::uint8_t> payload) {
  const std::uint64_t checksum = stored_checksum(*handle.head());
  const std::uint64_t tag = checksum & ~kCheckedNote;
  auto& ways = (*checked_nodes)[checksum & kCheckedNote].ways;
  // The set's line first: behind the probes' lines it would wait the longest.
  __builtin_prefetch(ways.data());
  prefetch_first_probes(payload);
  if (tag != 0) {
    for (const std::uint64_t seen : ways) {
      if ((seen & ~kCheckedNote) != tag) continue;
      const std::uint64_t note = seen & kCheckedNote;
      return IndexTreeNode::parse_checked(
          payload, note == 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(note - 1)));
    }
  }
  IndexTreeNode node = QDB_TRY(IndexTreeNode::parse(payload));
  if (tag != 0) {
    const auto width = node.uniform_width();
    std::copy_backward(ways.begin(), ways.end() - 1, ways.end());
    ways[0] = tag | (width && *width < kCheckedNote ? *width + 1 : 0);
  }
  return node;
}

}  // namespace

// The nodes of a pinned tree that passed their checks, by node number, noted
// as reads first parse them: where the payload is, the node's kind, count
// and key area, and samples of its keys. A descent then reaches a node's
// keys without waiting on the page's header line or the checked-node table
// first, and a bytewise one reads the samples (at a place known from the node
// number alone) in place of its first probes: one round trip to two lines
// where the probes took one to thirty-one, and then a short stretch of keys.
// The pages never change and every reader notes the same words for a node,
// so the entries need no lock; a reader that sees a node noted sees its
// samples too.
// Costs 144 bytes per slot of the pinned list (1.8% of its pages).
class CheckedTreeNodes final : public PinnedDigest {
 public:
  explicit CheckedTreeNodes(std::size_t nodes)
      : entries_(std::make_unique<Entry[]>(nodes)), samples_(std::make_unique<Samples[]>(nodes)), size_(nodes) {}

  std::optional<IndexTreeNode> find(std::uint64_t number, bool bytewise) const {
    if (number >= size_) return std::nullopt;
    const Samples& samples = samples_[number];
    if (bytewise) {
      for (std::size_t i = 0; i < kNodeSamples; i += 8) __builtin_prefetch(&samples.keys[i]);
    }
    const Entry& e = entries_[number];
    const std::uint64_t shape = e.shape.load(std::memory_order_acquire);
    const std::uint8_t* payload = e.payload.load(std::memory_order_relaxed);
    if ((shape & kNoted) == 0 || payload == nullptr) return std::nullopt;
    IndexTreeNode n;
    const bool inner = (shape & kInner) != 0;
    n.count_ = static_cast<std::uint32_t>(shape);
    n.kind_ = inner ? TreeNodeKind::Inner : TreeNodeKind::Leaf;
    n.uniform_ = (shape & kUniform) != 0;
    const auto field = static_cast<std::uint32_t>((shape >> 32) & kFieldMask);
    n.width_ = n.uniform_ ? field : 0;
    n.base_ = payload;
    n.keys_ = payload + 9 + (inner ? 12 : 4) * std::uint64_t{n.count_};
    if (bytewise && n.count_ != 0) {
      n.samples_ = samples.keys.data();
    } else {
      prefetch_first_probes(n.keys_, n.uniform_ ? std::uint64_t{field} * n.count_ : field, n.count_, inner);
    }
    return n;
  }

  // `key_len`: the node's key area in bytes.
  void note(std::uint64_t number, const IndexTreeNode& node, std::uint64_t key_len) const {
    const std::uint64_t field = node.uniform_ ? node.width_ : key_len;
    if (number >= size_ || field > kFieldMask) return;
    // Key 0 of an inner node is never compared: it samples as the least.
    // Past the last key, as the greatest.
    Samples& samples = samples_[number];
    const std::uint32_t stride = sample_stride(node.count_);
    for (std::uint32_t j = 0; j < kNodeSamples; ++j) {
      const std::uint64_t i = std::uint64_t{j} * stride;
      std::uint64_t v = ~std::uint64_t{0};
      if (i < node.count_) v = i == 0 && !node.is_leaf() ? 0 : key_prefix(node.key(static_cast<std::uint32_t>(i)));
      samples.keys[j].store(v, std::memory_order_relaxed);
    }
    Entry& e = entries_[number];
    e.payload.store(node.base_, std::memory_order_relaxed);
    e.shape.store(kNoted | (node.is_leaf() ? 0 : kInner) | (node.uniform_ ? kUniform : 0) | field << 32 | node.count_,
                  std::memory_order_release);
  }

 private:
  // shape: noted | inner | uniform | 29 bits of key width (uniform) or key
  // area length (not) | count.
  static constexpr std::uint64_t kNoted = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kInner = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kUniform = std::uint64_t{1} << 61;
  static constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << 29) - 1;
  struct Entry {
    std::atomic<std::uint64_t> shape{0};
    std::atomic<const std::uint8_t*> payload{nullptr};
  };
  // The first 8 bytes of every stride-th key (key_prefix), stride
  // sample_stride(count).
  struct alignas(64) Samples {
    std::array<std::atomic<std::uint64_t>, kNodeSamples> keys{};
  };
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<Samples[]> samples_;
  std::size_t size_;
};

// Where a descent reads its nodes, worked out once for the whole walk.
struct TreeNodeSource {
  const PageView& view;
  std::string_view tree;
  std::uint32_t store = 0;
  const PinnedPages* pinned = nullptr;
  const CheckedTreeNodes* checked = nullptr;
  bool bytewise = false;  // the walk's tree sorts bytewise
};

namespace {

TreeNodeSource node_source(const PageView& view, std::string_view tree, std::uint32_t store) {
  TreeNodeSource s{view, tree, store};
  s.pinned = view.generation->pinned_pages(store);
  if (s.pinned != nullptr) {
    s.checked = s.pinned->digest<CheckedTreeNodes>([&] { return std::make_unique<CheckedTreeNodes>(s.pinned->size()); });
  }
  return s;
}

Result<TreeNodeRead> read_node(const TreeNodeSource& source, std::uint64_t number) {
  if (const PinnedPages* pinned = source.pinned) {
    if (source.checked != nullptr) {
      if (auto node = source.checked->find(number, source.bytewise)) return TreeNodeRead{PageHandle(), *node};
    }
    // Borrowed: the view's generation keeps its pinned pages alive, and a
    // copy of the handle would cost a shared count on every node of a descent.
    if (number >= pinned->size() || !(*pinned)[number]) {
      return Unexpected(corrupt("index tree {} is missing node {}", source.tree, number));
    }
    const auto payload = QDB_TRY(ExtentHeader::parse((*pinned)[number]));
    const IndexTreeNode node = QDB_TRY(parse_node((*pinned)[number], payload));
    if (source.checked != nullptr) {
      const std::uint64_t area = 9 + (node.is_leaf() ? 4 : 12) * std::uint64_t{node.count()};
      source.checked->note(number, node, payload.size() - area);
    }
    return TreeNodeRead{PageHandle(), node};
  }
  const PageView& view = source.view;
  const std::uint32_t store = source.store;
  const std::string_view tree = source.tree;
  auto handle = QDB_TRY(PageStore::locate_page(view, store, number));
  if (!handle) return Unexpected(corrupt("index tree {} is missing node {}", tree, number));
  const auto payload = QDB_TRY(ExtentHeader::parse(*handle));
  const IndexTreeNode node = QDB_TRY(parse_node(*handle, payload));
  return TreeNodeRead{std::move(*handle), node};
}

}  // namespace

Result<TreeNodeRead> read_tree_node(const PageView& view, std::string_view tree, std::uint32_t store,
                                    std::uint64_t number) {
  return read_node(node_source(view, tree, store), number);
}

EngineError wrong_level(std::string_view tree, std::uint64_t number) {
  return corrupt("index tree {} node {} is at the wrong level", tree, number);
}

// --- the tree ----------------------------------------------------------------------

IndexTree::IndexTree(std::string name, TreeKeyOrder order, StoreKind kind)
    : name_(std::move(name)), live_(TreeKeyLess{order}), order_(order), store_kind_(kind) {}

Result<IndexTree::Opened> IndexTree::open(const PageView& view, std::string name, TreeKeyOrder order,
                                          StoreKind kind) {
  Opened out{IndexTree(std::move(name), order, kind), false};
  const StoreEntry* entry = view.generation->find_store(kind, out.tree.name_);
  if (entry == nullptr) return out;
  out.existed = true;
  out.tree.store_id_ = entry->id;
  auto head = QDB_TRY(PageStore::locate_page(view, entry->id, 0));
  if (!head) return out;
  const auto payload = QDB_TRY(ExtentHeader::parse(*head));
  const IndexTreeHeader h = QDB_TRY(IndexTreeHeader::parse(payload));
  out.tree.published_ = TreeRootState{h.root, h.next_node, h.key_count, h.level};
  return out;
}

bool IndexTree::is_fresh_candidate(std::string_view key) const {
  return flushing_ == nullptr || !flushing_->contains(key);
}

namespace {

// A key's first 16 bytes as two big-endian numbers, zero-padded. Where two
// keys' heads differ they order the keys as their bytes do: a pad byte stands
// only past a key's end, where the other key's byte is nonzero.
std::pair<std::uint64_t, std::uint64_t> key_head(std::string_view k) {
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), k.data(), std::min<std::size_t>(k.size(), 16));
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return {hi, lo};
}

}  // namespace

const LiveLookup::Array* LiveLookup::array_for(const TreeDelta& map) const {
  if (const Array* a = built_.load(std::memory_order_acquire)) return a;
  if (map.size() < kMinEntries || map.key_comp().order != TreeKeyOrder::Bytewise) return nullptr;
  if (reads_.fetch_add(1, std::memory_order_relaxed) < map.size() / 64) return nullptr;
  // One read builds; the others go on through the map meanwhile.
  if (building_.exchange(true, std::memory_order_acquire)) return nullptr;
  auto array = std::make_unique<Array>();
  array->entries.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    const auto [hi, lo] = key_head(it.key());
    array->entries.push_back({hi, lo, it});
  }
  const Array* a = array.release();
  built_.store(a, std::memory_order_release);
  building_.store(false, std::memory_order_release);
  return a;
}

std::optional<TreeDelta::const_iterator> LiveLookup::lower_bound(const TreeDelta& map, std::string_view key) const {
  const Array* a = array_for(map);
  if (a == nullptr) return std::nullopt;
  const auto [hi, lo] = key_head(key);
  // Whether the entry's key sorts below the one sought; only keys whose
  // heads tie read their strings.
  const auto below = [&](const Entry& e) {
    if (e.hi != hi) return e.hi < hi;
    if (e.lo != lo) return e.lo < lo;
    return e.at.key() < key;
  };
  const Entry* first = a->entries.data();
  std::size_t n = a->entries.size();
  // Halving without branches, the next step's two candidates fetched
  // while this one compares.
  while (n > 1) {
    const std::size_t half = n / 2;
    const std::size_t next = (n - half) / 2;
    if (next > 0) {
      __builtin_prefetch(first + next - 1);
      __builtin_prefetch(first + half + next - 1);
    }
    first = below(first[half - 1]) ? first + half : first;
    n -= half;
  }
  if (n == 1 && below(*first)) ++first;
  if (first == a->entries.data() + a->entries.size()) return map.end();
  return first->at;
}


Result<> IndexTree::insert(KeyBytes key) {
  QDB_TRY(check_tree_key(name_, order_, key));
  lookup_.clear();
  const std::string_view k = key_text(key);
  TreeDelta::Place at = live_.place(k);
  if (at.found()) {
    live_.set_present(at, true);
    return {};
  }
  // A key that was not declared new: the live keys stop all being fresh.
  if (all_live_fresh_) list_fresh_keys();
  live_.insert(at, k, true);
  live_bytes_ += key.size() + kDeltaEntryOverhead;
  return {};
}

Result<> IndexTree::insert_new(KeyBytes key) {
  QDB_TRY(check_tree_key(name_, order_, key));
  lookup_.clear();
  const std::string_view k = key_text(key);
  const TreeDelta::Place at = live_.place(k);
  if (at.found()) {
    live_.set_present(at, true);
    return {};
  }
  live_.insert(at, k, true);
  live_bytes_ += key.size() + kDeltaEntryOverhead;
  if (all_live_fresh_) return {};
  // A key the running flush writes would show through once this entry went:
  // only a key in no other layer may be dropped by a later remove.
  if (is_fresh_candidate(k)) fresh_.emplace(k);
  return {};
}

void IndexTree::remove(KeyBytes key) {
  if (!check_tree_key(name_, order_, key)) return;
  lookup_.clear();
  const std::string_view k = key_text(key);
  bool fresh = false;
  if (all_live_fresh_) {
    fresh = true;
  } else if (auto f = fresh_.find(k); f != fresh_.end()) {
    fresh_.erase(f);
    fresh = true;
  }
  TreeDelta::Place at = live_.place(k);
  if (fresh && at.found()) {
    live_bytes_ -= live_.key(at).size() + kDeltaEntryOverhead;
    live_.erase(at);
    return;
  }
  if (fresh && !all_live_fresh_) return;  // a fresh key without its entry
  if (all_live_fresh_) {
    list_fresh_keys();
    at = live_.place(k);
  }
  if (at.found()) {
    live_.set_present(at, false);
    return;
  }
  live_.insert(at, k, false);
  live_bytes_ += key.size() + kDeltaEntryOverhead;
}

void IndexTree::list_fresh_keys() {
  all_live_fresh_ = false;
  fresh_.reserve(live_.size());
  for (const auto& [k, present] : live_) fresh_.emplace(k);
}

IndexTree IndexTree::reader() const {
  IndexTree copy(name_, order_, store_kind_);
  copy.store_id_ = store_id_;
  copy.published_ = published_;
  copy.flushing_ = flushing_;
  copy.all_live_fresh_ = flushing_ == nullptr;
  return copy;
}

Result<std::shared_ptr<const TreeDelta>> IndexTree::take_delta() {
  if (flushing_) return Unexpected(query_error("a flush of this store is already running"));
  flushing_ = std::make_shared<const TreeDelta>(std::move(live_));
  live_ = TreeDelta(TreeKeyLess{order_});
  lookup_.clear();
  fresh_.clear();
  all_live_fresh_ = false;
  flushing_bytes_ = live_bytes_;
  live_bytes_ = 0;
  return flushing_;
}

void IndexTree::adopt_flush_result(const IndexTree& job_copy) {
  store_id_ = job_copy.store_id_;
  published_ = job_copy.published_;
  pending_ = job_copy.pending_;
}

void IndexTree::finish_flush(bool success) {
  std::optional<TreeRootState> pending = std::exchange(pending_, std::nullopt);
  std::shared_ptr<const TreeDelta> flushing = std::exchange(flushing_, nullptr);
  if (!flushing) return;
  flushing_bytes_ = 0;
  if (success) {
    if (pending) published_ = *pending;
    return;
  }
  lookup_.clear();
  for (const auto& [key, present] : *flushing) live_.emplace(key, present);  // live entries win
  live_bytes_ = 0;
  for (const auto& [key, present] : live_) live_bytes_ += key.size() + kDeltaEntryOverhead;
}

// --- range cursors --------------------------------------------------------------------

// The deltas from a bound on (Forward: ascending from the first key not below
// it; else descending from the last key not above it), live over flushing, as
// (key, present) in walk order.
template <bool Forward>
class DeltaMergeCursor {
 public:
  using Iter = std::conditional_t<Forward, TreeDelta::const_iterator, TreeDelta::const_reverse_iterator>;

  DeltaMergeCursor(TreeKeyOrder order, const TreeDelta* flushing, const TreeDelta& live, const LiveLookup& lookup,
                   const std::optional<KeyBytes>& bound)
      : order_(order) {
    std::optional<Iter> looked_up;
    if constexpr (Forward) {
      if (bound) looked_up = lookup.lower_bound(live, key_text(*bound));
      if (looked_up) {
        live_ = *looked_up;
        live_end_ = live.end();
      }
    }
    if (!looked_up) std::tie(live_, live_end_) = span_of(live, bound);
    if (flushing != nullptr) std::tie(flush_, flush_end_) = span_of(*flushing, bound);
    settle();
  }

  bool done() const { return !has_; }
  KeyBytes key() const { return key_bytes(key_); }
  bool present() const { return present_; }
  void pop() {
    if (from_live_) {
      if (skip_flush_) ++flush_;
      ++live_;
    } else {
      ++flush_;
    }
    settle();
  }

 private:
  static std::pair<Iter, Iter> span_of(const TreeDelta& map, const std::optional<KeyBytes>& bound) {
    if constexpr (Forward) {
      return {bound ? map.lower_bound(key_text(*bound)) : map.begin(), map.end()};
    } else {
      return {bound ? std::make_reverse_iterator(map.upper_bound(key_text(*bound))) : map.rbegin(), map.rend()};
    }
  }

  void settle() {
    const bool l = live_ != live_end_;
    const bool f = flush_ != flush_end_;
    has_ = l || f;
    skip_flush_ = false;
    if (!has_) return;
    if (l && f) {
      auto o = compare_tree_keys(order_, key_bytes((*live_).first), key_bytes((*flush_).first));
      if (!Forward) o = 0 <=> o;
      from_live_ = o <= 0;
      skip_flush_ = o == 0;
    } else {
      from_live_ = l;
    }
    const TreeDelta::value_type e = from_live_ ? *live_ : *flush_;
    key_ = e.first;
    present_ = e.second;
  }

  TreeKeyOrder order_;
  Iter live_{}, live_end_{};
  Iter flush_{}, flush_end_{};
  std::string_view key_;
  bool present_ = false;
  bool has_ = false;
  bool from_live_ = false;
  bool skip_flush_ = false;
};

template <bool Forward>
Result<> IndexTree::scan(const PageView& view, const std::optional<KeyBytes>& bound, KeySink sink) const {
  const bool published = store_id_ && published_.level != 0;
  if constexpr (Forward) {
    // A tree held in memory alone (never flushed, no flush running): its
    // live delta is the whole tree, walked as it lies.
    if (!published && flushing_ == nullptr) {
      std::optional<TreeDelta::const_iterator> from;
      if (bound) from = lookup_.lower_bound(live_, key_text(*bound));
      TreeDelta::const_iterator it = from ? *from : bound ? live_.lower_bound(key_text(*bound)) : live_.begin();
      for (const auto end = live_.end(); it != end; ++it) {
        if (it.present() && !sink(key_bytes(it.key()))) return {};
      }
      return {};
    }
  }
  DeltaMergeCursor<Forward> delta(order_, flushing_.get(), live_, lookup_, bound);
  if (published) {
    Result<> error;
    TreeNodeSource source = node_source(view, name_, *store_id_);
    source.bytewise = order_ == TreeKeyOrder::Bytewise;
    const bool go_on = walk<Forward>(source, published_.root, published_.level, bound, delta, sink, error);
    if (!error) return error;
    if (!go_on) return {};
  }
  for (; !delta.done(); delta.pop()) {
    if (delta.present() && !sink(delta.key())) return {};
  }
  return {};
}

Result<> IndexTree::range(const PageView& view, const std::optional<KeyBytes>& lower, KeySink sink) const {
  return scan<true>(view, lower, sink);
}

Result<> IndexTree::range_reverse(const PageView& view, const std::optional<KeyBytes>& upper, KeySink sink) const {
  return scan<false>(view, upper, sink);
}

template <bool Forward, class Cursor>
bool IndexTree::walk(const TreeNodeSource& source, std::uint64_t number, std::uint8_t level,
                     const std::optional<KeyBytes>& bound, Cursor& delta, KeySink sink, Result<>& error) const {
  auto read = read_node(source, number);
  if (!read) {
    error = Unexpected(std::move(read.error()));
    return false;
  }
  const IndexTreeNode& node = read->node;
  if (!kind_fits_level(node, level)) {
    error = Unexpected(wrong_level(name_, number));
    return false;
  }
  const std::uint32_t count = node.count();
  const auto below = static_cast<std::uint8_t>(level - 1);
  if (!node.is_leaf()) {
    if (count == 0) return true;
    if constexpr (Forward) {
      const std::uint32_t first = node.child_index(bound, order_);
      for (std::uint32_t i = first; i < count; ++i) {
        if (!walk<Forward>(source, node.child(i), below, i == first ? bound : std::nullopt, delta, sink, error)) {
          return false;
        }
      }
    } else {
      const std::uint32_t first = bound ? node.child_index(bound, order_) : count - 1;
      for (std::uint32_t i = first + 1; i-- > 0;) {
        if (!walk<Forward>(source, node.child(i), below, i == first ? bound : std::nullopt, delta, sink, error)) {
          return false;
        }
      }
    }
    return true;
  }
  // Merges one page key with the delta entries that come before or at it.
  auto visit = [&](KeyBytes k) {
    for (;;) {
      if (delta.done()) return sink(k);
      auto o = compare_tree_keys(order_, delta.key(), k);
      if (!Forward) o = 0 <=> o;
      if (o < 0) {
        if (delta.present() && !sink(delta.key())) return false;
        delta.pop();
        continue;
      }
      if (o == 0) {
        const bool present = delta.present();
        delta.pop();
        return !present || sink(k);
      }
      return sink(k);
    }
  };
  if constexpr (Forward) {
    for (std::uint32_t j = node.lower_bound(bound, order_); j < count; ++j) {
      if (!visit(node.key(j))) return false;
    }
  } else {
    for (std::uint32_t j = node.upper_bound(bound, order_); j-- > 0;) {
      if (!visit(node.key(j))) return false;
    }
  }
  return true;
}

// --- flushable store -----------------------------------------------------------------

Result<std::uint64_t> IndexTreeFlushJob::write(GenerationBuilder& builder) {
  if (!copy_ || !copy_->flushing_delta()) return std::uint64_t{0};
  const auto delta = copy_->flushing_delta();
  return copy_->write_delta(builder, delta);
}

Result<std::unique_ptr<StoreFlushHandle>> IndexTreeStore::begin_flush() {
  if (!tree_) return std::unique_ptr<StoreFlushHandle>(std::make_unique<IndexTreeFlushJob>(std::nullopt));
  QDB_TRY(tree_->take_delta());
  return std::unique_ptr<StoreFlushHandle>(std::make_unique<IndexTreeFlushJob>(tree_->reader()));
}

void IndexTreeStore::finish_flush(std::unique_ptr<StoreFlushHandle> handle, bool success) {
  // Only the tree whose flushing delta the job wrote takes its result; a
  // tree put into the slot during the flush keeps its own state.
  if (auto* job = dynamic_cast<IndexTreeFlushJob*>(handle.get()); success && job != nullptr && job->copy() && tree_ &&
                                                                    tree_->flushing_delta() != nullptr &&
                                                                    job->copy()->flushing_delta() == tree_->flushing_delta()) {
    tree_->adopt_flush_result(*job->copy());
  }
  if (tree_) tree_->finish_flush(success);
}

std::uint64_t IndexTreeStore::delta_bytes() const {
  return tree_ ? tree_->live_bytes() + tree_->flushing_bytes() : 0;
}

}  // namespace qdb
