/*
 * Builds the byte keys of the index trees, limits their size, and reads them back in scans. Hash,
 * range and composite keys pass their values through append_normalised, while relationship,
 * composite-range and element keys encode them as given; an id closes each one. compare_to_bound
 * places a value against one bound, and held_against turns that into the skip, stop or inside
 * answer behind both check_bounds and scan_value_range. A scan builds a start key with id 0 and
 * walks the tree until its callback answers false. Since that callback can only say whether to go
 * on, a corrupt key is noted in a local Result or ends the walk.
 */
#include "index/index_keys.h"

#include <cstring>
#include <limits>

#include "storage/value_codec.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

// Tells whether normalised would change anything, so that the usual value is encoded without a
// rebuilt copy. It searches lists and map values at any depth and stops at the first hit; map keys
// are not looked at.
bool needs_normalising(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Decimal: {
      const DecimalVal& d = v.as_decimal();
      // Only fraction zeros count: coef 150 at scale 2 (1.50) qualifies, while coef 150 at scale 0
      // does not, because its zero belongs to the integer.
      return d.scale > 0 && d.coef % 10 == 0;
    }
    case Value::Kind::List:
      for (const Value& e : v.as_list()) {
        if (needs_normalising(e)) return true;
      }
      return false;
    case Value::Kind::Map:
      for (const MapEntry& e : v.as_map()) {
        if (needs_normalising(e.value)) return true;
      }
      return false;
    default: return false;
  }
}

// Recurses through normalise_key_value, which tests each element anew, so inside a rebuilt list
// the elements that need no change are plainly copied.
Value normalised(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Decimal: {
      DecimalVal d = v.as_decimal();
      // 1.50 is coef 150 at scale 2; one step gives 15 at scale 1, and 15 % 10 ends the loop. The
      // scale test is what stops a zero coefficient, which divides by 10 for ever.
      while (d.scale > 0 && d.coef % 10 == 0) {
        d.coef /= 10;
        --d.scale;
      }
      return Value::decimal(d);
    }
    case Value::Kind::List: {
      std::vector<Value> items;
      items.reserve(v.as_list().size());
      for (const Value& e : v.as_list()) items.push_back(normalise_key_value(e));
      return Value::list(std::move(items));
    }
    case Value::Kind::Map: {
      std::vector<MapEntry> entries;
      entries.reserve(v.as_map().size());
      for (const MapEntry& e : v.as_map()) entries.push_back({e.key, normalise_key_value(e.value)});
      return Value::map(ValueMap(std::move(entries)));
    }
    default: return v;
  }
}

// Gives 1.50 and 1.5 the same bytes, without which a tree that compares bytes would file them as
// two values.
void append_normalised(ByteBuf& out, const Value& v) {
  if (needs_normalising(v)) {
    encode_value(out, normalised(v));
  } else {
    encode_value(out, v);
  }
}

// The builtin is undefined for 0, hence the separate answer. Otherwise the count of leading zero
// bits picks the length: 300 needs 9 bits, so entry 55 is read.
std::size_t varint_size(std::uint64_t v) { return v == 0 ? 1 : kVarintLength[__builtin_clzll(v)]; }

// The encoded size of one value: computed for the common scalars, else by
// encoding into a buffer kept for the thread.
std::size_t encoded_size(const Value& v, bool normalise) {
  switch (v.kind()) {
    // These sizes repeat the layout of encode_value by hand, a tag byte and then the payload: Int
    // 5 zigzags to 10, one varint byte, so 2 in all. A change of the encoding has to be made here
    // too.
    case Value::Kind::Null: return 1;
    case Value::Kind::Bool: return 2;
    case Value::Kind::Int: return 1 + varint_size(zigzag(v.as_int()));
    case Value::Kind::Float: return 9;
    case Value::Kind::String: return 1 + varint_size(v.as_string().size()) + v.as_string().size();
    case Value::Kind::Bytes: return 1 + varint_size(v.as_bytes().size()) + v.as_bytes().size();
    default: {
      constinit thread_local ThreadOwned<ByteBuf> kept;
      ByteBuf& scratch = *kept;
      // Cleared before use because the buffer still holds the last value this thread measured.
      scratch.clear();
      if (normalise) {
        append_normalised(scratch, v);
      } else {
        encode_value(scratch, v);
      }
      // Taken before the buffer may be replaced below, which would lose the size.
      const std::size_t n = scratch.size();
      // A buffer grown by one huge value is not kept for the thread's life.
      if (scratch.capacity() > 65536) scratch = ByteBuf();
      return n;
    }
  }
}

// Highest byte first, so that comparing bytes compares ids: 255 ends in 00 FF and sorts before
// 256, which ends in 01 00.
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

Value normalise_key_value(const Value& v) { return needs_normalising(v) ? normalised(v) : v; }

ByteBuf value_key(const Value& v) {
  ByteBuf out;
  append_normalised(out, v);
  return out;
}

ByteBuf values_key(std::span<const Value> values) {
  ByteBuf out;
  for (const Value& v : values) append_normalised(out, v);
  return out;
}

void append_key_id(ByteBuf& out, std::uint64_t id) { put_be64(out.extend(8), id); }

std::uint64_t key_id(KeyBytes key) {
  std::uint64_t v = 0;
  // With fewer than eight bytes the unsigned start wraps to a huge index, the loop does not run
  // and the id reads as 0; the scans below therefore test the length before they call this.
  for (std::size_t i = key.size() - kIndexIdBytes; i < key.size(); ++i) v = (v << 8) | key[i];
  return v;
}

ByteBuf hash_tree_key(const Value& v, NodeId id) {
  ByteBuf out;
  append_normalised(out, v);
  append_key_id(out, id.value);
  return out;
}

ByteBuf range_tree_key(const Value& v, NodeId id) { return hash_tree_key(v, id); }

ByteBuf rel_tree_key(const Value& v, RelId id) {
  ByteBuf out;
  // Not normalised: 1.50 and 1.5 give different key bytes here, unlike in hash_tree_key.
  encode_value(out, v);
  append_key_id(out, id.value);
  return out;
}

ByteBuf composite_tree_key(std::span<const Value> tuple, NodeId id) {
  ByteBuf out;
  for (const Value& v : tuple) append_normalised(out, v);
  append_key_id(out, id.value);
  return out;
}

ByteBuf composite_range_tree_key(std::span<const Value> tuple, NodeId id) {
  ByteBuf out;
  for (const Value& v : tuple) encode_value(out, v);
  append_key_id(out, id.value);
  return out;
}

ByteBuf element_tree_key(const Value& element, std::uint32_t position, NodeId id) {
  ByteBuf out;
  encode_value(out, element);
  // Keeps repeated elements apart: the two sevens of [7, 7] on one node give keys that differ only
  // in this part.
  encode_value(out, Value::integer(position));
  append_key_id(out, id.value);
  return out;
}

std::size_t index_key_size(std::span<const Value> values, bool normalised) {
  // The parameter hides the function normalised in here. It must match how the kind builds its
  // key, or the size measured is not the size written. One Int 5 gives 8 + 2 = 10 bytes.
  std::size_t n = kIndexIdBytes;
  for (const Value& v : values) n += encoded_size(v, normalised);
  return n;
}

Result<> check_index_key_size(std::string_view index, std::size_t bytes) {
  // The limit itself still fits: 4000 bytes pass, 4001 are refused.
  if (bytes <= kMaxIndexKey) return {};
  return Unexpected(constraint_error("cannot index a value whose key takes {} bytes in index {}; the limit is {} bytes",
                                     bytes, index, kMaxIndexKey));
}

EngineError cannot_index_nan() { return EngineError::constraint("cannot index NaN"); }

// --- tree names ------------------------------------------------------------------

std::string hash_tree_name(LabelId label, PropKeyId key) { return fmt::format("hash:{}:{}", label.value, key.value); }
std::string range_tree_name(LabelId label, PropKeyId key) { return fmt::format("range:{}:{}", label.value, key.value); }
std::string rel_tree_name(RelTypeId type, PropKeyId key) { return fmt::format("rel:{}:{}", type.value, key.value); }
std::string element_tree_name(LabelId label, PropKeyId key) {
  return fmt::format("element:{}:{}", label.value, key.value);
}

// The key order is part of the name, so the lists 7,9 and 9,7 name two different trees.
std::string composite_tree_name(std::string_view kind_word, LabelId label, std::span<const PropKeyId> keys) {
  std::string out = fmt::format("{}:{}:", kind_word, label.value);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(keys[i].value);
  }
  return out;
}

// --- bounds ----------------------------------------------------------------------

namespace {

// Tie means the same nearest double but unequal exact values. It arises only between two numbers,
// and no bound test treats it as outside.
enum class BoundOrder : std::uint8_t { Less, Tie, Equal, Greater };

[[gnu::always_inline]] inline BoundOrder compare_to_bound(const Value& v, const Value& bound) {
  if (v.is(Value::Kind::Int) && bound.is(Value::Kind::Int)) {  // the common case, without a call
    // Int 9007199254740993 converts to the double 9007199254740992, so against the bound
    // 9007199254740992 the doubles agree, the integers do not, and the answer is Tie instead of
    // Greater.
    const double x = static_cast<double>(v.as_int());
    const double y = static_cast<double>(bound.as_int());
    if (x != y) return x < y ? BoundOrder::Less : BoundOrder::Greater;
    return v.as_int() == bound.as_int() ? BoundOrder::Equal : BoundOrder::Tie;
  }
  if (is_number(v) && is_number(bound)) {
    const auto near = compare_doubles(nearest_double(v), nearest_double(bound));
    if (near < 0) return BoundOrder::Less;
    if (near > 0) return BoundOrder::Greater;
    // The exact comparison runs only once the doubles agree, to tell Equal from Tie.
    return compare_values(v, bound) == 0 ? BoundOrder::Equal : BoundOrder::Tie;
  }
  const auto o = compare_values(v, bound);
  if (o < 0) return BoundOrder::Less;
  if (o > 0) return BoundOrder::Greater;
  return BoundOrder::Equal;
}

[[gnu::always_inline]] inline BoundCheck held_against(const Value& v, const std::optional<Bound>& lower,
                                                       const std::optional<Bound>& upper) {
  if (lower) {
    const BoundOrder o = compare_to_bound(v, lower->value);
    // An excluded equal value is skipped, not a reason to stop: for a range above 5 the walk
    // passes 5 and goes on to 6.
    if (o == BoundOrder::Less || (o == BoundOrder::Equal && !lower->inclusive)) return BoundCheck::Skip;
  }
  if (upper) {
    const BoundOrder o = compare_to_bound(v, upper->value);
    if (o == BoundOrder::Greater) return BoundCheck::Stop;
    // Later values with the same nearest double still count as inside.
    if (o == BoundOrder::Equal && !upper->inclusive) return BoundCheck::Skip;
  }
  return BoundCheck::Inside;
}

}  // namespace

BoundCheck check_bounds(const Value& v, const std::optional<Bound>& lower, const std::optional<Bound>& upper) {
  return held_against(v, lower, upper);
}

bool range_is_empty(const std::optional<Bound>& lower, const std::optional<Bound>& upper) {
  // A range open at either end is never called empty. Bounds that tie are not empty either, since
  // values with their nearest double count as inside.
  if (!lower || !upper) return false;
  switch (compare_to_bound(lower->value, upper->value)) {
    case BoundOrder::Greater: return true;
    case BoundOrder::Equal: return !(lower->inclusive && upper->inclusive);
    default: return false;
  }
}

Value scan_start_value(const Value& lower) {
  if (!is_number(lower)) return lower;
  const double d = nearest_double(lower);
  // nextafter of NaN is NaN again, so there is no start below it to compute.
  if (std::isnan(d)) return lower;
  // For a bound of 5 the walk starts just under 5.0 and check_bounds skips what lies below. At
  // minus infinity nextafter returns its argument, so the start stays there.
  return Value::float64(std::nextafter(d, -std::numeric_limits<double>::infinity()));
}

// --- scans -----------------------------------------------------------------------

Result<> scan_exact(const IndexTree& tree, const PageView& view, KeyBytes value_part, IdSink sink) {
  ByteBuf start(value_part);
  // Id 0 is the smallest suffix, so the walk begins at the first entry of the value.
  append_key_id(start, 0);
  return tree.range(view, KeyBytes(start), [&](KeyBytes key) {
    // The length is tested first because memcmp reads value_part.size() bytes of the key. The
    // first key that differs ends the walk without an error.
    if (key.size() != value_part.size() + kIndexIdBytes ||
        (!value_part.empty() && std::memcmp(key.data(), value_part.data(), value_part.size()) != 0)) {
      return false;
    }
    return sink(key_id(key));
  });
}

Result<> scan_values_prefix(const IndexTree& tree, const PageView& view, std::span<const Value> values,
                            DecodedKeyVisitor visitor) {
  ByteBuf start;
  for (const Value& v : values) encode_value(start, v);
  append_key_id(start, 0);
  std::vector<Value> decoded;
  Result<> failure;
  auto scan = tree.range(view, KeyBytes(start), [&](KeyBytes key) {
    // key_value_part subtracts eight from the size, so a shorter key has to be caught before it.
    if (key.size() < kIndexIdBytes) {
      failure = Unexpected(corrupt("index tree {} holds a key of {} bytes", tree.name(), key.size()));
      return false;
    }
    // One vector serves every key, so the span a visitor receives holds good only during its call.
    decoded.clear();
    Reader in(key_value_part(key));
    while (!in.at_end()) {
      auto v = decode_value(in);
      if (!v) {
        failure = Unexpected(corrupt("index tree {} holds a key that does not decode: {}", tree.name(),
                                     v.error().text()));
        return false;
      }
      decoded.push_back(std::move(*v));
    }
    return visitor(decoded, key_id(key));
  });
  // An error of the walk itself wins; failure is looked at only when the walk ended normally.
  if (!scan) return scan;
  return failure;
}

Result<> scan_value_range(const IndexTree& tree, const PageView& view, const std::optional<Bound>& lower,
                          const std::optional<Bound>& upper, IdSink sink) {
  ByteBuf start;
  // A numeric bound is encoded as a Float even where the tree holds Ints, which works because
  // these trees compare values and not bytes. Without a lower bound the start is the zero id
  // alone.
  if (lower) encode_value(start, scan_start_value(lower->value));
  append_key_id(start, 0);
  Result<> failure;
  auto scan = tree.range(view, KeyBytes(start), [&](KeyBytes key) {
    // The reader spans the id too, so that varints decode on their fast
    // path; a value must still end where the id begins.
    // Integers and short texts, the usual keys, are read inline.
    Reader in(key);
    std::optional<Value> v;
    // The fallback reads from the same reader, so it counts on decode_plain_value leaving the
    // position alone when it answers false. A key with no room for a value goes straight to the
    // error.
    if (key.size() <= kIndexIdBytes || !decode_plain_value(in, v)) {
      auto general = key.size() > kIndexIdBytes ? decode_value(in) : Result<Value>(Unexpected(unexpected_end()));
      if (!general) {
        failure = Unexpected(
            corrupt("index tree {} holds a key that does not decode: {}", tree.name(), general.error().text()));
        return false;
      }
      v.emplace(std::move(*general));
    }
    // Catches a value whose bytes run into the id as well as a second value before it.
    if (in.position() != key.size() - kIndexIdBytes) {
      failure = Unexpected(corrupt("index tree {} holds a key that is not one value and an id", tree.name()));
      return false;
    }
    switch (held_against(*v, lower, upper)) {
      case BoundCheck::Skip: return true;
      case BoundCheck::Stop: return false;
      case BoundCheck::Inside: return sink(key_id(key));
    }
    return false;
  });
  if (!scan) return scan;
  return failure;
}

}  // namespace qdb
