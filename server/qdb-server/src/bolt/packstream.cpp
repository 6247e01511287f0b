/*
 * Turns PackStream bytes into BoltValue trees and back, and gives those values equality and a
 * debug text. Reading goes through decode, which runs a recursive decoder over the caller's
 * PackStreamReader; position, depth, charge and the over-budget flag live in that reader, so after
 * a failure the caller can see where and why reading stopped. Writing appends to the caller's
 * string: encode walks a whole tree, while the header functions let write_record and write_success
 * emit a message without building its tree first.
 */
#include "bolt/packstream.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "text/escape.h"
#include "text/unicode.h"
#include "value/value_footprint.h"

namespace qdb::bolt {

// The bound the reader states (packstream.h) rests on the size of a value.
static_assert(sizeof(BoltValue) == 40);

std::string over_budget_text(const ByteBudget& budget) {
  return fmt::format("message refused: the decoded messages in flight would pass {} ({} bytes); send it again later "
                     "or in smaller parts",
                     budget.setting(), budget.limit());
}

// A linear scan in stored order, so with duplicate keys, which the reader keeps, the first entry
// wins. The pointer leads into this value's own map and lasts only as long as that entry stays in
// place.
const BoltValue* BoltValue::map_get(std::string_view key) const {
  if (!is(Kind::Map)) return nullptr;
  for (const auto& e : as_map()) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool operator==(const BoltValue& a, const BoltValue& b) {
  // Different kinds are never equal, even for the same number: Int 1 and Float 1.0 differ.
  if (a.rep_.index() != b.rep_.index()) return false;
  // Floats compare by bit pattern, so a NaN equals the same NaN.
  if (a.is(BoltValue::Kind::Float)) {
    // The same rule makes 0.0 and -0.0 unequal, since their sign bits differ.
    return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
  }
  return a.rep_ == b.rep_;
}

void BoltValue::debug_string(std::string& out) const {
  // Indexed by the variant's index, so the names must stay in the order of its alternatives; the
  // decoder's make<1> for Bool up to make<8> for Struct follow the same numbering.
  static constexpr const char* kNames[] = {"Null", "Bool", "Int", "Float", "String",
                                          "Bytes", "List", "Map", "Struct"};
  out += kNames[rep_.index()];
  switch (kind()) {
    case Kind::Null:
      return;
    case Kind::Bool:
      out += as_bool() ? "(true)" : "(false)";
      return;
    case Kind::Int:
      fmt::format_to(std::back_inserter(out), "({})", as_int());
      return;
    case Kind::Float:
      fmt::format_to(std::back_inserter(out), "({})", as_float());
      return;
    case Kind::String:
      out += '(';
      append_quoted_text(as_string(), out);
      out += ')';
      return;
    case Kind::Bytes: {
      out += "([";
      bool first = true;
      for (auto b : as_bytes()) {
        if (!first) out += ", ";
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", b);
      }
      out += "])";
      return;
    }
    case Kind::List: {
      out += "([";
      bool first = true;
      for (const auto& v : as_list()) {
        if (!first) out += ", ";
        first = false;
        v.debug_string(out);
      }
      out += "])";
      return;
    }
    case Kind::Map: {
      out += "([";
      bool first = true;
      for (const auto& e : as_map()) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        append_quoted_text(e.key, out);
        out += ", ";
        e.value.debug_string(out);
        out += ')';
      }
      out += "])";
      return;
    }
    case Kind::Struct: {
      const auto& s = as_struct();
      // The signature prints in decimal: a structure of signature 0x71 starts with "Struct(113,
      // [".
      fmt::format_to(std::back_inserter(out), "({}, [", s.signature);
      bool first = true;
      for (const auto& v : s.fields) {
        if (!first) out += ", ";
        first = false;
        v.debug_string(out);
      }
      out += "])";
      return;
    }
  }
}

std::string BoltValue::debug_string() const {
  std::string out;
  debug_string(out);
  return out;
}

// ---- Reader ----

// The reader's loop; faults are kept as one text and every level returns
// false straight up, so no partial value survives. Each value is built in
// place over the null one its parent made for it.
class PackStreamDecoder {
 public:
  explicit PackStreamDecoder(PackStreamReader& r) : r_(r), p_(r.bytes.data()), n_(r.bytes.size()) {}

  // Reads one value at the position into out, which must still be null. List elements, map values
  // and structure fields all come through here, so the depth test covers each of them, scalars
  // included: at a limit of 64, 64 nested lists are read if the innermost is empty, but an element
  // inside that one fails.
  bool value(BoltValue& out) {
    if (r_.depth >= kMaxPackStreamDepth) return fail("packstream nesting exceeds 64 levels");
    // The scalars of a row that hold no memory are taken here, without
    // entering a level.
    if (r_.position < n_) {
      const std::uint8_t m = p_[r_.position];
      if (m < 0x80 || m >= 0xF0) {
        ++r_.position;
        // The signed cast covers both ranges at once: 0x00 to 0x7F stay 0 to 127, and 0xF0 to 0xFF
        // become -16 to -1.
        out.make<2>(std::int64_t{static_cast<std::int8_t>(m)});
        return true;
      }
      switch (m) {
        // Null writes nothing to out, which is why out has to arrive null.
        case 0xC0:
          ++r_.position;
          return true;
        case 0xC2:
        case 0xC3:
          ++r_.position;
          out.make<1>(m == 0xC3);
          return true;
        case 0xC1:
          // With fewer than 9 bytes left the position stays put and the slower path below reads
          // the marker again, so that read_be reports the truncated input.
          if (n_ - r_.position >= 9) {
            std::uint64_t bits;
            std::memcpy(&bits, p_ + r_.position + 1, sizeof bits);
            if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
            out.make<3>(std::bit_cast<double>(bits));
            r_.position += 9;
            return true;
          }
          break;
        default:
          break;
      }
    }
    ++r_.depth;
    const bool ok = value_at_depth(out);
    // Lowered on failure too, so the depth is balanced again when decode returns; the position
    // stays where reading stopped, for decode_context.
    --r_.depth;
    return ok;
  }

  std::string error;

 private:
  bool fail(const char* text) {
    error = text;
    return false;
  }

  std::size_t remaining() const { return n_ - r_.position; }

  // Adds a block about to be allocated to the reader's charge.
  bool charge(std::uint64_t bytes) {
    // Without a charge nothing is counted. Callers charge before they allocate, so a refused block
    // is never taken.
    if (r_.charge == nullptr || bytes == 0 || r_.charge->add(bytes)) return true;
    // This flag lets read_bolt_message tell a refusal for memory from malformed input, as both
    // arrive as an error text.
    r_.over_budget = true;
    error = over_budget_text(*r_.charge->budget());
    return false;
  }
  // The block of an array of n elements of `size` bytes; none when empty.
  bool charge_array(std::size_t n, std::size_t size) {
    // The count is widened to 64 bits before it is multiplied: 1000 list elements of 40 bytes come
    // to 40000 bytes, which allocation_bytes then turns into the amount to charge.
    return r_.charge == nullptr || n == 0 || charge(allocation_bytes(static_cast<std::uint64_t>(n) * size));
  }

  // Checks that size more bytes are present.
  bool need(std::uint64_t size) {
    std::uint64_t end;
    if (__builtin_add_overflow(static_cast<std::uint64_t>(r_.position), size, &end)) {
      return fail("packstream length overflow");
    }
    if (end > n_) return fail("unexpected end of packstream");
    return true;
  }

  template <class T>
  bool read_be(T& out) {
    if (!need(sizeof(T))) return false;
    // The bytes are swapped as unsigned and cast back at the end, which keeps the sign: FF 7F read
    // as a 16-bit integer gives -129. The copy through memcpy is needed because the position may
    // be unaligned.
    std::make_unsigned_t<T> u;
    std::memcpy(&u, p_ + r_.position, sizeof u);
    if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
    out = static_cast<T>(u);
    r_.position += sizeof(T);
    return true;
  }

  // The three sized markers of a kind are consecutive, so the distance from base8 gives the width
  // of the size: 0, 1 or 2 for one, two or four bytes. Marker 0xD5 with base 0xD4 is 1, a list
  // count in two bytes.
  bool size_of(std::uint8_t marker, std::uint8_t base8, std::uint32_t& size) {
    switch (marker - base8) {
      case 0: {
        std::uint8_t s;
        if (!read_be(s)) return false;
        size = s;
        return true;
      }
      case 1: {
        std::uint16_t s;
        if (!read_be(s)) return false;
        size = s;
        return true;
      }
      default:
        return read_be(size);
    }
  }

  // The text of size bytes at the position, checked, and the position past it.
  bool text(std::uint32_t size, std::string_view& out) {
    if (!need(size)) return false;
    const std::uint8_t* p = p_ + r_.position;
    out = std::string_view(reinterpret_cast<const char*>(p), size);
    // Full UTF-8 validation runs only when a byte outside ASCII is present. The position has not
    // moved yet, so a failure points at the start of the text.
    if (!all_ascii(p, size) && !utf8_valid(out)) return fail("invalid utf-8 string");
    r_.position += size;
    return true;
  }

  bool string(std::uint32_t size, BoltValue& out) {
    std::string_view t;
    if (!text(size, t) || (r_.charge != nullptr && !charge(string_heap_bytes(size)))) return false;
    out.make<4>(t);
    return true;
  }

  bool list(std::uint32_t count, BoltValue& out) {
    // An element takes at least one byte, so a larger count cannot be genuine. Without this test
    // the five bytes D6 FF FF FF FF would ask for 4294967295 elements of 40 bytes, about 171 GB.
    if (count > remaining()) return fail("list count exceeds remaining packstream bytes");
    if (!charge_array(count, sizeof(BoltValue))) return false;
    // Built in place: the list is the output's own, filled element by element.
    auto& items = out.make<6>();
    try {
      // Null elements, each then built in place.
      items.resize(count);
    } catch (const std::bad_alloc&) {
      return fail("cannot allocate packstream list");
    }
    for (auto& item : items) {
      if (!value(item)) return false;
    }
    return true;
  }

  bool map(std::uint32_t count, BoltValue& out) {
    // An entry takes at least two bytes, one for the key and one for the value: with 5 bytes left
    // at most 2 entries fit.
    if (count > remaining() / 2) return fail("map count exceeds remaining packstream bytes");
    if (!charge_array(count, sizeof(BoltEntry))) return false;
    auto& entries = out.make<7>();
    try {
      // Room for all entries is taken once, matching the single block charged above; emplace_back
      // then never reallocates.
      entries.reserve(count);
    } catch (const std::bad_alloc&) {
      return fail("cannot allocate packstream map");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view k;
      BoltValue boxed;
      if (!key(k, boxed)) return false;
      // A null boxed can only mean the short form: a null read from the wire as a key has already
      // failed in key. Such a key has at most 15 bytes, which the common std::string
      // implementations hold without a heap block, and it adds nothing to the charge.
      auto& e = boxed.is_null() ? entries.emplace_back(std::string(k))
                                : entries.emplace_back(std::move(boxed.as_string_mut()));
      if (!value(e.value)) return false;
    }
    return true;
  }

  // A key read one level deeper, like any value; the common case of a short
  // string is read in place without building a value first (boxed stays
  // null), any other form is read as a value into boxed.
  bool key(std::string_view& out, BoltValue& boxed) {
    // The short form below bypasses value, so the depth limit has to be tested here as well.
    if (r_.depth >= kMaxPackStreamDepth) return fail("packstream nesting exceeds 64 levels");
    if (r_.position < n_) {
      const std::uint8_t m = p_[r_.position];
      if (m >= 0x80 && m <= 0x8F) {
        ++r_.position;
        return text(m & 0x0F, out);
      }
    }
    if (!value(boxed)) return false;
    if (!boxed.is(BoltValue::Kind::String)) {
      // The message shows the offending key: a key byte 0x01 gives "map key must be a string, got
      // Int(1)".
      error = "map key must be a string, got " + boxed.debug_string();
      return false;
    }
    return true;
  }

  // Handles the markers that value does not finish itself, with the depth already raised for what
  // they contain.
  bool value_at_depth(BoltValue& out) {
    if (r_.position >= n_) return fail("unexpected end of packstream");
    // The marker counts as read before it is understood, so after an unknown marker the position
    // is one past it.
    const std::uint8_t m = p_[r_.position++];
    if (m < 0x80) {
      out.make<2>(std::int64_t{m});
      return true;
    }
    if (m >= 0xF0) {
      out.make<2>(std::int64_t{static_cast<std::int8_t>(m)});
      return true;
    }
    // Tiny forms carry the kind in the high half of the byte and the size in the low half: 0x93 is
    // a list of 3 elements.
    switch (m >> 4) {
      case 0x8:
        return string(m & 0x0F, out);
      case 0x9:
        return list(m & 0x0F, out);
      case 0xA:
        return map(m & 0x0F, out);
      case 0xB: {
        std::uint8_t signature;
        if (!read_be(signature)) return false;
        auto& fields = out.make<8>(BoltStruct{signature, {}}).fields;
        // The marker itself bounds n to 15, so the fields take at most 600 bytes. The reserve
        // below makes that one block, as charged.
        const std::size_t n = m & 0x0F;
        if (!charge_array(n, sizeof(BoltValue))) return false;
        fields.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (!value(fields.emplace_back())) return false;
        }
        return true;
      }
      default:
        break;
    }
    switch (m) {
      case 0xC0:
        return true;
      case 0xC1: {
        std::uint64_t bits;
        if (!read_be(bits)) return false;
        out.make<3>(std::bit_cast<double>(bits));
        return true;
      }
      case 0xC2:
      case 0xC3:
        out.make<1>(m == 0xC3);
        return true;
      case 0xC8: {
        std::int8_t i;
        if (!read_be(i)) return false;
        out.make<2>(std::int64_t{i});
        return true;
      }
      case 0xC9: {
        std::int16_t i;
        if (!read_be(i)) return false;
        out.make<2>(std::int64_t{i});
        return true;
      }
      case 0xCA: {
        std::int32_t i;
        if (!read_be(i)) return false;
        out.make<2>(std::int64_t{i});
        return true;
      }
      case 0xCB: {
        std::int64_t i;
        if (!read_be(i)) return false;
        out.make<2>(std::int64_t{i});
        return true;
      }
      case 0xCC:
      case 0xCD:
      case 0xCE: {
        std::uint32_t size;
        // The order matters: the size is read, the bytes are known to be present, then the block
        // is charged, and only then copied. A size larger than the input fails before it touches
        // the charge.
        if (!size_of(m, 0xCC, size) || !need(size) || !charge_array(size, 1)) return false;
        out.make<5>(p_ + r_.position, p_ + r_.position + size);
        r_.position += size;
        return true;
      }
      case 0xD0:
      case 0xD1:
      case 0xD2: {
        std::uint32_t size;
        if (!size_of(m, 0xD0, size)) return false;
        return string(size, out);
      }
      case 0xD4:
      case 0xD5:
      case 0xD6: {
        std::uint32_t count;
        return size_of(m, 0xD4, count) && list(count, out);
      }
      case 0xD8:
      case 0xD9:
      case 0xDA: {
        std::uint32_t count;
        return size_of(m, 0xD8, count) && map(count, out);
      }
      default:
        error = fmt::format("unknown packstream marker 0x{:02X}", m);
        return false;
    }
  }

  PackStreamReader& r_;
  const std::uint8_t* p_;
  std::size_t n_;
};

// Reads one value from reader.position and leaves the bytes after it unread. On failure the
// partial value is destroyed but what it added to the charge stays there; read_bolt_message takes
// that part back.
std::expected<BoltValue, std::string> decode(PackStreamReader& reader) {
  PackStreamDecoder d(reader);
  BoltValue out;
  if (!d.value(out)) return std::unexpected(std::move(d.error));
  return out;
}

// ---- Writer ----

namespace {

void put_be16(std::uint16_t v, std::string& out) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}
void put_be32(std::uint32_t v, std::string& out) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}
// High half first, so the eight bytes come out in big-endian order whatever the host's own order.
void put_be64(std::uint64_t v, std::string& out) {
  put_be32(static_cast<std::uint32_t>(v >> 32), out);
  put_be32(static_cast<std::uint32_t>(v), out);
}

// The size rule of strings, lists and maps (tiny form below 16); bytes pass
// no tiny marker.
void put_size(std::size_t n, std::uint8_t tiny, std::uint8_t base8, std::string& out) {
  // Four bytes are the widest size the format has, so callers must keep n within 32 bits.
  assert(n <= 0xFFFFFFFFu);
  if (tiny != 0 && n < 16) {
    // The low four bits of tiny are zero, so the size fits there: 0x90 | 3 is 0x93. Bytes pass 0
    // as tiny, and 5 of them begin with CC 05.
    out += static_cast<char>(tiny | n);
  } else if (n < 0x100) {
    out += static_cast<char>(base8);
    out += static_cast<char>(n);
  } else if (n < 0x10000) {
    // base8, base8 + 1 and base8 + 2 are the markers size_of reads back: a string of 300 bytes
    // begins with D1 01 2C.
    out += static_cast<char>(base8 + 1);
    put_be16(static_cast<std::uint16_t>(n), out);
  } else {
    out += static_cast<char>(base8 + 2);
    put_be32(static_cast<std::uint32_t>(n), out);
  }
}

}  // namespace

// Picks the shortest form that holds the number. The one-byte form stops at -16, which is 0xF0,
// because lower bytes are markers of other kinds; -17 becomes C8 EF.
void encode_int(std::int64_t i, std::string& out) {
  if (i >= -16 && i <= 127) {
    out += static_cast<char>(static_cast<std::int8_t>(i));
  } else if (i >= -128 && i < -16) {
    out += '\xC8';
    out += static_cast<char>(static_cast<std::int8_t>(i));
  } else if (i >= -32768 && i <= 32767) {
    // 128 to 255 land here as well, since the form after C8 is signed: 128 is written as C9 00 80.
    out += '\xC9';
    put_be16(static_cast<std::uint16_t>(i), out);
  } else if (i >= INT32_MIN && i <= INT32_MAX) {
    out += '\xCA';
    put_be32(static_cast<std::uint32_t>(i), out);
  } else {
    out += '\xCB';
    put_be64(static_cast<std::uint64_t>(i), out);
  }
}

void encode_string(std::string_view s, std::string& out) {
  put_size(s.size(), 0x80, 0xD0, out);
  out.append(s);
}

// Only the marker and size; the caller must append exactly n bytes of text after it. write_record
// uses this to put a large payload straight into its chunks.
void encode_string_header(std::size_t n, std::string& out) { put_size(n, 0x80, 0xD0, out); }
void encode_bytes_header(std::size_t n, std::string& out) { put_size(n, 0, 0xCC, out); }

void encode_list_header(std::size_t count, std::string& out) { put_size(count, 0x90, 0xD4, out); }
// count is the number of pairs, and each must follow as a key and then its value.
void encode_map_header(std::size_t count, std::string& out) { put_size(count, 0xA0, 0xD8, out); }

void encode_struct_header(std::uint8_t signature, std::size_t fields, std::string& out) {
  // The field count has only the low four bits of the marker, so a structure holds at most 15
  // fields.
  assert(fields <= 15);
  out += static_cast<char>(0xB0 | (fields & 0x0F));
  out += static_cast<char>(signature);
}

void encode(const BoltValue& v, std::string& out) {
  using K = BoltValue::Kind;
  switch (v.kind()) {
    case K::Null:
      out += '\xC0';
      return;
    case K::Bool:
      out += v.as_bool() ? '\xC3' : '\xC2';
      return;
    case K::Int:
      encode_int(v.as_int(), out);
      return;
    case K::Float:
      out += '\xC1';
      // The bit pattern is written unchanged, so NaN bits and the sign of zero are kept; 1.0
      // becomes C1 3F F0 and six zero bytes.
      put_be64(std::bit_cast<std::uint64_t>(v.as_float()), out);
      return;
    case K::String:
      encode_string(v.as_string(), out);
      return;
    case K::Bytes: {
      const auto& b = v.as_bytes();
      encode_bytes_header(b.size(), out);
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return;
    }
    case K::List:
      encode_list_header(v.as_list().size(), out);
      for (const auto& item : v.as_list()) encode(item, out);
      return;
    case K::Map:
      // Entries go out in stored order with duplicate keys kept, so the count in the header
      // matches what follows.
      encode_map_header(v.as_map().size(), out);
      for (const auto& e : v.as_map()) {
        encode_string(e.key, out);
        encode(e.value, out);
      }
      return;
    case K::Struct: {
      const auto& s = v.as_struct();
      encode_struct_header(s.signature, s.fields.size(), out);
      for (const auto& f : s.fields) encode(f, out);
      return;
    }
  }
}

}  // namespace qdb::bolt
