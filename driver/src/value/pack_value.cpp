/*
 * Turns a marker-tagged binary form into PackValue trees and back, and renders such trees as
 * readable text. PackValue::decode runs a Decoder over a PackReader: one marker byte picks the
 * kind of value, containers call read again for their contents, and a failure returns false
 * through the enclosing levels up to decode. The reader holds the position and nesting depth, the
 * Decoder the value count and the error text. Encoding appends to the string it is given and picks
 * the shortest integer and length forms. Decoded strings and map keys must pass a UTF-8 check,
 * done by a scalar loop or an SSSE3 table lookup depending on length and CPU.
 */
#include "value/pack_value.h"

#include <immintrin.h>

#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

// GCC 12 reports the inactive members of a freshly emplaced variant as
// maybe used uninitialized where they cannot be (as the tree's tests do).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qdb::driver {
namespace {

// A header may claim far more items than will arrive (64 nested headers in
// one message could claim millions each); room grows with the items read.
constexpr std::size_t kMaxReserve = 4096;

// All bytes zero (SSE4.1's ptest without requiring it).
__attribute__((target("ssse3"))) inline bool all_zero(__m128i v) {
  // Each zero byte sets one bit of the mask, so only sixteen zero bytes give 0xFFFF.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}

// Holds one nesting level for the length of a scope. The depth lives in the reader and so outlasts
// a single decode; the destructor gives the level back on early returns and on exceptions too.
struct DepthGuard {
  PackReader& r;
  explicit DepthGuard(PackReader& reader) : r(reader) { ++r.depth; }
  ~DepthGuard() { --r.depth; }
};

// Builds the alternative in a slot that holds the empty state: a fresh
// slot owns nothing, so its storage is reused without the variant's reset
// (an indirect call per value, a fifth of decoding time).
template <class T, class... A>
T& place(PackValue::Rep& rep, A&&... args) {
  // construct_at does not destroy what was there: a slot that already owned a string or list would
  // leak it.
  return std::get<T>(*std::construct_at(&rep, std::in_place_type<T>, std::forward<A>(args)...));
}

// One decoding: values are read in place into their parent's storage, and
// the first error's text is kept for the caller.
class Decoder {
 public:
  // The reader is borrowed and must outlive the Decoder; its position and depth change as values
  // are read.
  explicit Decoder(PackReader& r) : r_(r) {}
  std::string error;

  // out must hold the empty state, as every fresh slot does.
  bool read(PackValue& out) {
    // Scalars need a level as well: with kMaxPackDepth containers open, even an integer inside the
    // innermost one is refused.
    if (r_.depth >= kMaxPackDepth) return fail("packstream nesting exceeds 64 levels");
    // The count runs over the whole tree, not per container, so many small lists cannot add up
    // past the limit. Exactly kMaxPackValues values still pass.
    if (++values_ > kMaxPackValues) return fail(fmt::format("packstream holds more than {} values", kMaxPackValues));
    DepthGuard guard(r_);
    if (r_.remaining() == 0) return fail("unexpected end of packstream");
    const std::uint8_t m = r_.bytes[r_.pos++];
    auto& rep = out.rep();
    if (m <= 0x7F) {
      place<std::int64_t>(rep, m);
      return true;
    }
    if (m >= 0xF0) {
      // The marker byte is itself the number: 0xF0 is -16 and 0xFF is -1. The signed cast keeps it
      // from being stored as 240 to 255.
      place<std::int64_t>(rep, static_cast<std::int8_t>(m));
      return true;
    }
    // In these four ranges the low nibble is the length or count, 0 to 15: 0x85 starts a five-byte
    // string, 0xB2 a structure of two fields.
    if (m <= 0x8F) return read_string(rep, m & 0x0F);
    if (m <= 0x9F) return read_list(rep, m & 0x0F);
    if (m <= 0xAF) return read_map(rep, m & 0x0F);
    if (m <= 0xBF) return read_struct(rep, m & 0x0F);
    std::uint64_t v;
    switch (m) {
      case 0xC0: return true;  // the slot is already the null
      case 0xC1: {
        if (!be(8, v)) return false;
        double d;
        std::memcpy(&d, &v, sizeof d);
        place<double>(rep, d);
        return true;
      }
      case 0xC2: place<bool>(rep, false); return true;
      case 0xC3: place<bool>(rep, true); return true;
      case 0xC8: case 0xC9: case 0xCA: case 0xCB: {
        // The distance from 0xC8 is the power of two of the width: 1, 2, 4 or 8 bytes.
        const unsigned width = 1u << (m - 0xC8);
        if (!be(width, v)) return false;
        const unsigned shift = 64 - 8 * width;
        // Moves the number's sign bit to bit 63, then shifts back arithmetically to copy it down.
        // For one byte 0x80 the shift is 56 and the result -128; at eight bytes the shift is 0.
        place<std::int64_t>(rep, static_cast<std::int64_t>(v << shift) >> shift);
        return true;
      }
      // Here and in the next three cases the marker gives the width of the length field, 1, 2 or 4
      // bytes. The && matters: v is set only if be succeeds.
      case 0xCC: case 0xCD: case 0xCE: return be(1u << (m - 0xCC), v) && read_bytes(rep, v);
      case 0xD0: case 0xD1: case 0xD2: return be(1u << (m - 0xD0), v) && read_string(rep, v);
      case 0xD4: case 0xD5: case 0xD6: return be(1u << (m - 0xD4), v) && read_list(rep, v);
      case 0xD8: case 0xD9: case 0xDA: return be(1u << (m - 0xD8), v) && read_map(rep, v);
      default: return fail(fmt::format("unknown packstream marker 0x{:02X}", m));
    }
  }

 private:
  // Returns false so that callers can write return fail(...). As every level stops at the first
  // false, no later message replaces this one.
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  // Makes sure n more bytes are there; the overflow check comes first.
  bool need(std::uint64_t n) {
    // Checks only; the position stays put until the caller has used the bytes.
    std::uint64_t stop;
    if (__builtin_add_overflow(static_cast<std::uint64_t>(r_.pos), n, &stop)) return fail("packstream length overflow");
    if (stop > r_.bytes.size()) return fail("unexpected end of packstream");
    return true;
  }

  // Reads a big-endian unsigned number: bytes 01 2C at width 2 give 300. On failure neither v nor
  // the position changes.
  bool be(unsigned width, std::uint64_t& v) {
    if (!need(width)) return false;
    v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | r_.bytes[r_.pos + i];
    r_.pos += width;
    return true;
  }

  // Checks the length before the view is formed and the encoding before the bytes are consumed.
  // assign copies, so the string does not depend on the reader's buffer afterwards.
  bool text(std::string& out, std::uint64_t n) {
    if (!need(n)) return false;
    std::string_view t(reinterpret_cast<const char*>(r_.bytes.data() + r_.pos), n);
    if (!valid_utf8(t)) return fail("invalid utf-8 string");
    r_.pos += n;
    out.assign(t);
    return true;
  }

  // The string is placed before its bytes are checked, so a failure leaves an empty string in the
  // slot; decode discards the partial tree.
  bool read_string(PackValue::Rep& rep, std::uint64_t n) { return text(place<std::string>(rep), n); }

  bool read_bytes(PackValue::Rep& rep, std::uint64_t n) {
    if (!need(n)) return false;
    const auto* p = r_.bytes.data() + r_.pos;
    r_.pos += n;
    place<PackValue::Bytes>(rep, p, p + n);
    return true;
  }

  bool read_list(PackValue::Rep& rep, std::uint64_t n) {
    // Every item takes at least its marker byte, so a count above the bytes left can never be met
    // and is refused before any allocation.
    if (n > r_.remaining()) return fail("list count exceeds remaining packstream bytes");
    try {
      auto& items = place<PackValue::List>(rep);
      items.reserve(std::min<std::uint64_t>(n, kMaxReserve));
      for (std::uint64_t i = 0; i < n; ++i) {
        // The item is filled in place. Its reference stays valid because nested reads grow only
        // the item's own contents, not this vector.
        if (!read(items.emplace_back())) return false;
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory in this list becomes an ordinary decoding error instead of an
      // exception leaving decode.
      return fail("cannot allocate packstream list");
    }
    return true;
  }

  bool read_map(PackValue::Rep& rep, std::uint64_t n) {
    // An entry needs at least two bytes, one for the key and one for the value: with 7 bytes left,
    // a count of 4 is refused. Dividing the remainder avoids doubling n.
    if (n > r_.remaining() / 2) return fail("map count exceeds remaining packstream bytes");
    try {
      auto& entries = place<PackValue::Map>(rep);
      entries.reserve(std::min<std::uint64_t>(n, kMaxReserve));
      for (std::uint64_t i = 0; i < n; ++i) {
        // Entries keep their wire order, and a repeated key is kept as another entry.
        auto& entry = entries.emplace_back();
        // Keys are nearly always short texts: read those without a value.
        const std::uint8_t m = r_.remaining() > 0 ? r_.bytes[r_.pos] : 0;
        // Markers 0x80 to 0x8F are strings of up to 15 bytes. The depth test sends keys at the
        // limit to read below, which reports the nesting error, so both routes refuse the same
        // depth.
        if (m >= 0x80 && m <= 0x8F && r_.depth < kMaxPackDepth) {
          ++r_.pos;
          if (!text(entry.first, m & 0x0F)) return false;
        } else {
          // Longer strings come this way, and so do keys of other types, which are decoded in full
          // so that the error can show them.
          PackValue key;
          if (!read(key)) return false;
          auto* s = std::get_if<std::string>(&key.rep());
          if (s == nullptr) return fail("map key must be a string, got " + key.text());
          entry.first = std::move(*s);
        }
        if (!read(entry.second)) return false;
      }
    } catch (const std::bad_alloc&) {
      return fail("cannot allocate packstream map");
    }
    return true;
  }

  // The signature byte follows the marker and precedes the fields. It is stored as it comes; what
  // it means is left to the caller.
  bool read_struct(PackValue::Rep& rep, unsigned n) {
    std::uint64_t sig;
    if (!be(1, sig)) return false;
    auto& s = place<PackStruct>(rep);
    s.signature = static_cast<std::uint8_t>(sig);
    s.fields.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (!read(s.fields.emplace_back())) return false;
    }
    return true;
  }

  PackReader& r_;
  std::size_t values_ = 0;
};

// Appends the low width bytes of v, highest first. Negative integers arrive as their two's
// complement: -200 at width 2 becomes FF 38.
void put_be(std::string& out, std::uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header of a sized item: the short form (tiny marker + n) when there is
// one, else the 1-, 2- or 4-byte length after its marker.
void put_header(std::string& out, std::size_t n, int tiny, std::uint8_t m8) {
  // A negative tiny means there is no short form, as for byte arrays. For strings, 5 bytes give
  // 85, 200 give D0 C8 and 300 give D1 01 2C.
  if (tiny >= 0 && n <= 15) {
    out += static_cast<char>(tiny + static_cast<int>(n));
  } else if (n <= 0xFF) {
    out += static_cast<char>(m8);
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(m8 + 1);
    put_be(out, n, 2);
  } else {
    out += static_cast<char>(m8 + 2);
    put_be(out, n, 4);
  }
}

void put_text(std::string& out, std::string_view s) {
  put_header(out, s.size(), 0x80, 0xD0);
  out += s;
}

void escape_into(std::string& out, std::string_view s) {
  out += '"';
  // The loop variable must be unsigned: as signed chars, bytes from 0x80 up would compare below
  // 0x20 and UTF-8 text would be escaped byte by byte.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Declared ahead because list_text and text_into call each other.
void text_into(std::string& out, const PackValue& v);

void list_text(std::string& out, const PackValue::List& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    text_into(out, items[i]);
  }
  out += ']';
}

// Builds the form used in messages: a list of 1 and null prints as List([Int(1), Null]).
void text_into(std::string& out, const PackValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "Null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("Int({})", x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += fmt::format("Float({})", x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "String(";
          escape_into(out, x);
          out += ')';
        } else if constexpr (std::is_same_v<T, PackValue::Bytes>) {
          out += fmt::format("Bytes([{}])", fmt::join(x, ", "));
        } else if constexpr (std::is_same_v<T, PackValue::List>) {
          out += "List(";
          list_text(out, x);
          out += ')';
        } else if constexpr (std::is_same_v<T, PackValue::Map>) {
          out += "Map([";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ", ";
            out += '(';
            escape_into(out, x[i].first);
            out += ", ";
            text_into(out, x[i].second);
            out += ')';
          }
          out += "])";
        } else {
          out += fmt::format("Struct({}, ", x.signature);
          list_text(out, x.fields);
          out += ')';
        }
      },
      v.rep());
}

}  // namespace

// The fresh PackValue is the empty slot that read requires. On success the reader stands just
// after the value and bytes beyond it are left for the caller; on failure it stays where decoding
// stopped.
std::expected<PackValue, std::string> PackValue::decode(PackReader& r) {
  Decoder d(r);
  PackValue out;
  if (!d.read(out)) return std::unexpected(std::move(d.error));
  return out;
}

void PackValue::encode(std::string& out) const {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += '\xC0';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? '\xC3' : '\xC2';
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Ranges are tried from narrow to wide. The 0xC8 form is thus reached only from -128 to
          // -17, and 200 takes two bytes: C9 00 C8.
          if (x >= -16 && x <= 127) {
            out += static_cast<char>(x);
          } else if (x >= INT8_MIN && x <= INT8_MAX) {
            out += '\xC8';
            put_be(out, static_cast<std::uint64_t>(x), 1);
          } else if (x >= INT16_MIN && x <= INT16_MAX) {
            out += '\xC9';
            put_be(out, static_cast<std::uint64_t>(x), 2);
          } else if (x >= INT32_MIN && x <= INT32_MAX) {
            out += '\xCA';
            put_be(out, static_cast<std::uint64_t>(x), 4);
          } else {
            out += '\xCB';
            put_be(out, static_cast<std::uint64_t>(x), 8);
          }
        } else if constexpr (std::is_same_v<T, double>) {
          std::uint64_t bits;
          // Copies the bit pattern, so NaN payloads and the sign of zero are written unchanged.
          std::memcpy(&bits, &x, sizeof bits);
          out += '\xC1';
          put_be(out, bits, 8);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_text(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // -1 turns off the short form: even an empty array is written as CC 00.
          put_header(out, x.size(), -1, 0xCC);
          out.append(reinterpret_cast<const char*>(x.data()), x.size());
        } else if constexpr (std::is_same_v<T, List>) {
          put_header(out, x.size(), 0x90, 0xD4);
          for (const auto& item : x) item.encode(out);
        } else if constexpr (std::is_same_v<T, Map>) {
          put_header(out, x.size(), 0xA0, 0xD8);
          for (const auto& [k, v] : x) {
            put_text(out, k);
            v.encode(out);
          }
        } else {
          out += static_cast<char>(0xB0 + x.fields.size());
          out += static_cast<char>(x.signature);
          for (const auto& f : x.fields) f.encode(out);
        }
      },
      rep_);
}

std::string PackValue::text() const {
  std::string out;
  text_into(out, *this);
  return out;
}

// Checks one character at a time: the lead byte sets the number of continuation bytes n and the
// range allowed for the second byte, where overlong forms, surrogates and values above U+10FFFF
// show up.
bool valid_utf8_scalar(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* e = p + text.size();
  while (p < e) {
    // Runs of ASCII, eight bytes at a time: most texts are mostly ASCII.
    while (e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    // The loop above may have consumed the last byte; reading *p then would go past the end.
    if (p == e) break;
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, and F5 upwards only values above U+10FFFF, so
    // they fall through to false.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // E0 80 80 would spell U+0000 in three bytes, so the second byte starts at A0. The bounds
      // for F0 and F4 work alike: F4 90 would already be U+110000.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogate halves
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The lead and its n followers must all be present. E2 82 at the end has two bytes left and n
    // is 2, so it fails before p[2] is read.
    if (static_cast<std::size_t>(e - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}


namespace {

// The lookup method (three 16-entry tables indexed by nibbles of each byte
// and the one before it): every error in a two-byte window sets a bit that
// all three tables agree on; a third or fourth byte must be a continuation
// exactly where the leads two and three back demand one.
constexpr std::uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                       kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6,
                       kTwoConts = 1 << 7, kCarry = kTooShort | kTooLong | kTwoConts;

// Works on 16-byte blocks and gathers errors without stopping early. The three tables must agree
// on a bit: for ED A0, high nibble E, low nibble D and second nibble A all hold kSurrogate.
__attribute__((target("ssse3"))) bool valid_utf8_ssse3(const unsigned char* p, std::size_t n) {
  const __m128i t1_high = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
      kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
      static_cast<char>(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  // kCarry is in every entry because those errors do not depend on the low nibble. kTooLarge1000
  // and kOverlong4 can share a bit: both need a second byte 80 to 8F, after F5 and up or after F0.
  const __m128i t1_low = _mm_setr_epi8(
      static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
      static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
  const __m128i t2_high = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort, kTooShort, kTooShort,
      kTooShort);
  // A block may not end inside a character whose rest is not in it.
  const __m128i incomplete_max = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                               static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                               static_cast<char>(0xC0 - 1));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i prev = _mm_setzero_si128();
  __m128i prev_incomplete = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
  alignas(16) unsigned char tail[16] = {};
  const std::size_t whole = n / 16 * 16;
  // The last partial block is copied into a zeroed buffer, so no load reads past the text. The
  // zeros count as ASCII, so a character cut off at the end is found as too short.
  if (whole < n) std::memcpy(tail, p + whole, n - whole);
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i in = i < whole ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))
                                 : _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    if (_mm_movemask_epi8(in) == 0) {
      // An ASCII block skips the lookup, so a character left open by the block before must be
      // reported here.
      error = _mm_or_si128(error, prev_incomplete);
      prev = in;
      prev_incomplete = _mm_setzero_si128();
      continue;
    }
    // Shifts the block by one byte and brings in the last byte of the previous one, so pairs that
    // straddle blocks are checked too.
    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    // The shift works on 16-bit lanes and lets in bits of the neighbouring byte; the mask removes
    // them.
    const __m128i b1h = _mm_shuffle_epi8(t1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
    const __m128i b1l = _mm_shuffle_epi8(t1_low, _mm_and_si128(prev1, nibble));
    const __m128i b2h = _mm_shuffle_epi8(t2_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
    const __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
    const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
    // Saturating subtraction leaves the top bit set only for bytes from E0 up: E0 gives 80, DF
    // gives 7F. The next line does the same from F0, three bytes back.
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    // kTwoConts is also bit 0x80, so a continuation following another cancels exactly where one is
    // demanded. A surplus or a missing one leaves the bit set.
    error = _mm_or_si128(error, _mm_xor_si128(must23, special));
    // Nonzero is not yet an error: the rest may open the next block, where the lookup checks it.
    // It counts only if ASCII or the end follows.
    prev_incomplete = _mm_subs_epu8(in, incomplete_max);
    prev = in;
  }
  // Needed when the length is a multiple of 16, as no zero padding then follows an unfinished
  // character.
  error = _mm_or_si128(error, prev_incomplete);
  return all_zero(error);
}

}  // namespace

bool valid_utf8(std::string_view text) {
  // Asked once and kept. The vector routine uses SSSE3 instructions and must not run on a CPU
  // without them.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  // Short texts (most keys and names) are cheaper without vector set-up.
  if (text.size() < 32 || !ssse3) return valid_utf8_scalar(text);
  return valid_utf8_ssse3(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace qdb::driver
