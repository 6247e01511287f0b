/*
 * Follows a linked chain of property records and turns it into a map from key name to value. Each
 * record holds four 64-bit blocks; the type bits in a property's first block pick a decoder, which
 * returns the value and the number of blocks it used, and that number tells the walk where the
 * next property starts. Strings and arrays kept outside the record are fetched through the context
 * and decoded from bytes, with numeric arrays sharing one bit-unpacking routine with the inline
 * ones. The caller's owner set and budget carry over from chain to chain, and the first failed
 * check ends the decoding.
 */
#include "neo4j/properties.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "text/unicode.h"

namespace qdb::neo4j {
namespace {

Unexpected dump_error(std::string_view m) { return std::unexpected(neo4j_dump_error(m)); }

// Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of a
// promoted int. The caller must have four readable bytes at p.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Returns count bits of word starting at bit from, where bit 0 is the least significant. A count
// of 64 takes the other branch because shifting a 64-bit one by 64 is undefined.
std::uint64_t bits(std::uint64_t word, unsigned from, unsigned count) {
  return count >= 64 ? word >> from : (word >> from) & ((std::uint64_t{1} << count) - 1);
}

// Punctuation shared by several encodings, each of which enters the table at its own offset, so
// moving one character changes the decoding of others. Index 1 is '_', index 6 is the second space
// and index 9 is '+'.
constexpr std::string_view kP = " _.-:/ .-+,'@|;*?&%#()$<>=";
// Exactly 16 characters, one for each value of a 4-bit code, so encoding 2 can index it without a
// bounds check.
constexpr std::string_view kD = "0123456789 -:/+,";

// Bits per character, indexed by encoding number. These widths also bound the codes given to
// short_string_char, whose table lookups rely on them.
constexpr unsigned kShortStringWidth[13] = {8, 4, 4, 5, 5, 5, 6, 6, 6, 7, 8, 4, 4};

// One character code of a short string encoding as a byte; -1 for a URI code
// that has no character.
int short_string_char(unsigned encoding, unsigned c) {
  // The unguarded last return of an encoding relies on the code's width: encoding 6 has 6-bit
  // codes, so c is at most 63 and kP[c - 47 + 9] ends at index 25, the last character of the
  // table.
  switch (encoding) {
    case 0:
    case 10:
      return static_cast<int>(c);
    case 1:
      // Codes 10 to 15 map to kP[6] to kP[11]: space, '.', '-', '+', ',' and the apostrophe.
      return c < 10 ? '0' + static_cast<int>(c) : kP[6 + c - 10];
    case 2:
      return kD[c];
    case 3:
    case 4:
      if (c == 0) return ' ';
      if (c <= 26) return (encoding == 3 ? 'A' : 'a') + static_cast<int>(c) - 1;
      // Codes 27 to 31 map to kP[1] to kP[5], which are '_', '.', '-', ':' and '/'.
      return kP[c - 26];
    case 5:
      if (c == 0) return ',';
      if (c <= 26) return 'a' + static_cast<int>(c) - 1;
      if (c <= 29) return kP[c - 26];
      return c == 30 ? '+' : '@';
    case 6:
      if (c == 0) return ' ';
      if (c <= 26) return 'a' + static_cast<int>(c) - 1;
      if (c <= 31) return -1;
      if (c <= 41) return '0' + static_cast<int>(c) - 32;
      if (c <= 46) return kP[c - 41];
      return kP[c - 47 + 9];
    case 7:
      if (c == 0) return ' ';
      if (c <= 26) return 'A' + static_cast<int>(c) - 1;
      if (c <= 31) return '0' + static_cast<int>(c) - 27;
      if (c == 32) return '_';
      if (c <= 58) return 'a' + static_cast<int>(c) - 33;
      // The digits are split around the letters: 27 to 31 gave '0' to '4', and 59 to 63 give '5'
      // to '9'.
      return '5' + static_cast<int>(c) - 59;
    case 8:
      if (c == 0) return ' ';
      if (c <= 26) return 'A' + static_cast<int>(c) - 1;
      if (c <= 31) return kP[c - 26];
      if (c == 32) return ';';
      if (c <= 58) return 'a' + static_cast<int>(c) - 33;
      return kP[c - 59 + 9];
    case 9:
      // Gives Latin-1 bytes 0xC0 to 0xFF, except that codes 23 and 55, which would be the
      // multiplication and division signs 0xD7 and 0xF7, stand for '.' and '-'. The result is a
      // Latin-1 byte, not UTF-8, so the caller has to convert it.
      if (c < 64) return c == 23 ? '.' : c == 55 ? '-' : static_cast<int>(0xC0 + c);
      if (c == 64) return ' ';
      if (c <= 90) return 'A' + static_cast<int>(c) - 65;
      if (c <= 95) return '0' + static_cast<int>(c) - 91;
      if (c == 96) return '_';
      if (c <= 122) return 'a' + static_cast<int>(c) - 97;
      return '5' + static_cast<int>(c) - 123;
    case 11:
      return c < 10 ? '0' + static_cast<int>(c) : 'a' + static_cast<int>(c) - 10;
    case 12:
      return c < 10 ? '0' + static_cast<int>(c) : 'A' + static_cast<int>(c) - 10;
    default:
      return -1;
  }
}

// Widest packed field in bits for element types 1 to 8; index 0 is a filler. The type must be
// range-checked before it is used as an index here.
constexpr unsigned kWidestField[9] = {0, 1, 8, 16, 16, 32, 64, 32, 64};

// The first block describes the point and each following block holds one coordinate as the raw
// bits of a double, so a 2-dimensional point uses three blocks.
Result<PackedValue> decode_point(std::span<const std::uint64_t> blocks) {
  const std::uint64_t h = blocks[0];
  const unsigned geometry = static_cast<unsigned>(bits(h, 28, 4));
  const unsigned dimension = static_cast<unsigned>(bits(h, 32, 4));
  const unsigned table = static_cast<unsigned>(bits(h, 36, 4));
  const std::int32_t code = static_cast<std::int32_t>(bits(h, 40, 16));
  // Each accepted code is tied to one table and one dimension. This also limits dimension to 2 or
  // 3 before it is used to count blocks.
  const bool known = (table == 1 && code == 4326 && dimension == 2) || (table == 1 && code == 4979 && dimension == 3) ||
                     (table == 2 && code == 7203 && dimension == 2) || (table == 2 && code == 9157 && dimension == 3);
  if (geometry != 1 || bits(h, 56, 8) != 0 || !known) return dump_error("unsupported point encoding");
  if (blocks.size() < 1 + dimension) return dump_error("truncated point");
  GeoPoint p;
  p.srid = code;
  for (unsigned i = 0; i < dimension; ++i) {
    const double c = std::bit_cast<double>(blocks[1 + i]);
    if (!std::isfinite(c)) return dump_error("invalid point coordinates");
    p.coords.push_back(c);
  }
  return PackedValue{Value::point(std::move(p)), 1 + dimension};
}

// Exclusive upper bound for a time of day in nanoseconds.
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
// Largest UTC offset in seconds, in either direction: 18 hours.
constexpr std::int64_t kMaxOffset = 64'800;

// Bits 28 to 31 of the first block choose the temporal type. Each case checks the number of blocks
// before reading past the first, since the value may sit near the end of its record.
Result<PackedValue> decode_temporal(std::span<const std::uint64_t> blocks) {
  const std::uint64_t h = blocks[0];
  auto need = [&](std::size_t n) -> Result<> {
    if (blocks.size() < n) return dump_error("truncated temporal value");
    return {};
  };
  switch (bits(h, 28, 4)) {
    case 1:
    case 2: {
      std::int64_t v = 0;
      std::size_t used = 1;
      // With bit 32 set, the value sits in the upper 31 bits of this block and cannot be negative.
      // Negative or larger values, such as dates before day 0, need the second block.
      if ((h >> 32) & 1) {
        v = static_cast<std::int64_t>(h >> 33);
      } else {
        QDB_TRY(need(2));
        v = static_cast<std::int64_t>(blocks[1]);
        used = 2;
      }
      if (bits(h, 28, 4) == 1) {
        if (v < -365'243'219'162 || v > 365'241'780'471) {
          return dump_error("date outside Neo4j's supported calendar range");
        }
        return PackedValue{Value::date(DateVal{v}), used};
      }
      if (v < 0 || v >= kNanosPerDay) return dump_error("invalid local time");
      return PackedValue{Value::local_time(LocalTimeVal{v}), used};
    }
    case 3: {
      QDB_TRY(need(2));
      const std::uint64_t nanos = h >> 32;
      if (nanos >= 1'000'000'000) return dump_error("invalid nanoseconds");
      return PackedValue{Value::local_datetime(LocalDateTimeVal{static_cast<std::int64_t>(blocks[1]),
                                                                static_cast<std::uint32_t>(nanos)}),
                         2};
    }
    case 4: {
      QDB_TRY(need(2));
      const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(h >> 32));
      if (offset < -kMaxOffset || offset > kMaxOffset) return dump_error("invalid time offset");
      std::int64_t local = 0;
      // The second block plus the offset gives the local time, so the stored number may itself be
      // negative: -3,600,000,000,000 with an offset of 3600 gives 0, local midnight. The
      // multiplication fits because the offset is already bounded, but the second block can hold
      // any 64-bit number, so the addition is checked.
      if (__builtin_add_overflow(offset * 1'000'000'000, static_cast<std::int64_t>(blocks[1]), &local)) {
        return dump_error("time overflow");
      }
      if (local < 0 || local >= kNanosPerDay) return dump_error("invalid offset time");
      return PackedValue{Value::time(TimeVal{local, static_cast<std::int32_t>(offset)}), 2};
    }
    case 5: {
      if (((h >> 32) & 1) == 0) {
        return dump_error("named-zone datetime encoding is not supported; use a logical export");
      }
      QDB_TRY(need(3));
      // Bit 32 is taken by the zone flag, so the nanoseconds start one bit higher here than in a
      // local datetime.
      const std::uint64_t nanos = h >> 33;
      if (nanos >= 1'000'000'000) return dump_error("invalid nanoseconds");
      const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(blocks[2]));
      if (offset < -kMaxOffset || offset > kMaxOffset) return dump_error("invalid time offset");
      DateTimeVal d;
      d.epoch_seconds = static_cast<std::int64_t>(blocks[1]);
      d.nanos = static_cast<std::uint32_t>(nanos);
      d.offset_seconds = static_cast<std::int32_t>(offset);
      return PackedValue{Value::datetime(d), 3};
    }
    case 6: {
      QDB_TRY(need(4));
      const std::uint64_t nanos = h >> 32;
      if (nanos >= 1'000'000'000) return dump_error("invalid nanoseconds");
      DurationVal d;
      d.months = static_cast<std::int64_t>(blocks[1]);
      d.days = static_cast<std::int64_t>(blocks[2]);
      d.seconds = static_cast<std::int64_t>(blocks[3]);
      d.nanos = static_cast<std::int32_t>(nanos);
      return PackedValue{Value::duration(d), 4};
    }
    default:
      return dump_error("unsupported temporal encoding");
  }
}

// One property's value from its header block on.
Result<PackedValue> decode_value(Neo4jStoreContext& ctx, std::span<const std::uint64_t> blocks) {
  // The span starts at this property's first block and ends with its record, so a value cannot run
  // into the next record. The block count returned is at least 1, which keeps the caller's loop
  // moving.
  const std::uint64_t h = blocks[0];
  const unsigned type = static_cast<unsigned>(bits(h, 24, 4));
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
      // The value sits in the 36 bits above the type. The primitive decoder cuts them to the
      // type's width, except for a boolean, where they must be exactly 0 or 1.
      return PackedValue{QDB_TRY(decode_neo4j_primitive(type, h >> 28)), 1};
    case 6:
      // Bit 28 marks an integer held in the upper 35 bits of the block. It is shifted in unsigned,
      // so negative integers take the two-block form.
      if ((h >> 28) & 1) return PackedValue{Value::integer(static_cast<std::int64_t>(h >> 29)), 1};
      if (blocks.size() < 2) return dump_error("truncated property value");
      return PackedValue{Value::integer(static_cast<std::int64_t>(blocks[1])), 2};
    case 8:
      if (blocks.size() < 2) return dump_error("truncated property value");
      return PackedValue{Value::float64(std::bit_cast<double>(blocks[1])), 2};
    case 9: {
      // Only the first record number of the dynamic chain is stored here, so even a long string
      // uses a single block of the property record.
      const std::vector<std::uint8_t> data = QDB_TRY(read_neo4j_dynamic_chain(ctx, ".propertystore.db.strings", h >> 28));
      return PackedValue{QDB_TRY(decode_neo4j_utf8(data)), 1};
    }
    case 10: {
      const std::vector<std::uint8_t> data = QDB_TRY(read_neo4j_dynamic_chain(ctx, ".propertystore.db.arrays", h >> 28));
      return PackedValue{QDB_TRY(decode_neo4j_array(data)), 1};
    }
    case 11:
      return decode_neo4j_short_string(blocks, h);
    case 12: {
      const unsigned element = static_cast<unsigned>(bits(h, 28, 4));
      const std::uint64_t n = bits(h, 32, 6);
      unsigned w = static_cast<unsigned>(bits(h, 38, 6));
      // A 6-bit field cannot hold 64, so a width of 64 is stored as 0.
      if (w == 0) w = 64;
      Value v = QDB_TRY(decode_neo4j_packed_numbers(element, blocks, 44, n, w));
      // Rounds the 44 header bits plus the elements up to whole blocks: three 10-bit elements make
      // 74 bits, and (30 + 107) / 64 gives 2.
      return PackedValue{std::move(v), static_cast<std::size_t>((w * n + 107) / 64)};
    }
    case 13:
      return decode_point(blocks);
    case 14:
      return decode_temporal(blocks);
    default:
      return dump_error(fmt::format("unknown property type {}", type));
  }
}

}  // namespace

// Reads w bits starting at bit p of a little-endian bit stream. There is no bounds check, so
// callers first make sure that p + w lies within the words.
std::uint64_t neo4j_bit_field(std::span<const std::uint64_t> words, std::uint64_t p, unsigned w) {
  const std::size_t i = static_cast<std::size_t>(p / 64);
  const unsigned shift = static_cast<unsigned>(p % 64);
  std::uint64_t v = words[i] >> shift;
  // A field crossing a word boundary takes its upper part from the next word: for p = 60 and w =
  // 8, four bits come from words[0] and four from words[1]. The test for a nonzero shift rules out
  // a shift by 64.
  if (shift + w > 64 && shift != 0) v |= words[i + 1] << (64 - shift);
  return w >= 64 ? v : v & ((std::uint64_t{1} << w) - 1);
}

Result<Value> decode_neo4j_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!utf8_valid(text)) return dump_error("invalid UTF8 property");
  return Value::string(text);
}

std::string decode_latin1(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Latin-1 byte values equal their Unicode code points, so each byte can be appended as a code
  // point; those from 0x80 up become two bytes.
  for (std::uint8_t b : bytes) append_utf8(static_cast<char32_t>(b), out);
  return out;
}

// Byte i lands in bits 8 * (i % 8) and up of word i / 8, so the bytes 01 02 become 0x0201. The
// last word is padded with zeros, and the caller must track where the real data ends.
std::vector<std::uint64_t> pack_le_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> words((bytes.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) words[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
  return words;
}

// Handles both header payloads and packed array elements. Packed fields arrive zero-extended, so a
// signed integer comes out negative only if its field had the type's full width.
Result<Value> decode_neo4j_primitive(unsigned type, std::uint64_t payload) {
  switch (type) {
    case 1:
      if (payload > 1) return dump_error("invalid boolean");
      return Value::boolean(payload == 1);
    case 2:
      return Value::integer(static_cast<std::int8_t>(payload & 0xFF));
    case 3:
      return Value::integer(static_cast<std::int16_t>(payload & 0xFFFF));
    case 4: {
      const auto unit = static_cast<char32_t>(payload & 0xFFFF);
      // A lone surrogate is not a character and has no valid UTF-8 form.
      if (unit >= 0xD800 && unit <= 0xDFFF) return dump_error("invalid UTF16 character");
      std::string s;
      append_utf8(unit, s);
      return Value::string(s);
    }
    case 5:
      return Value::integer(static_cast<std::int32_t>(payload & 0xFFFFFFFF));
    case 6:
      return Value::integer(static_cast<std::int64_t>(payload));
    case 7:
      return Value::float64(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(payload))));
    case 8:
      return Value::float64(std::bit_cast<double>(payload));
    default:
      return dump_error(fmt::format("unsupported array element type {}", type));
  }
}

// An estimate of memory use, not an exact size. Lists add up their elements: two integers in a
// list cost 32 + 96 + 96 = 224.
std::uint64_t neo4j_value_budget_cost(const Value& v) {
  if (v.is(Value::Kind::String)) return v.as_string().size() + 32;
  if (v.is(Value::Kind::Bytes)) return v.as_bytes().size() + 32;
  if (v.is(Value::Kind::List)) {
    std::uint64_t cost = 32;
    for (const Value& e : v.as_list()) cost += neo4j_value_budget_cost(e);
    return cost;
  }
  return 96;
}

// The first block holds the encoding in bits 28 to 32, the length in bits 33 to 38 and the
// characters from bit 39 on. The characters run on through following blocks without a new header.
Result<PackedValue> decode_neo4j_short_string(std::span<const std::uint64_t> blocks, std::uint64_t header) {
  const unsigned encoding = static_cast<unsigned>(bits(header, 28, 5));
  if (encoding >= 13) return dump_error("unknown short string encoding");
  const unsigned w = kShortStringWidth[encoding];
  const std::uint64_t n = bits(header, 33, 6);
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t k = 0; k < n; ++k) {
    // The end of the character is checked before it is read, because neo4j_bit_field would
    // otherwise index past the span.
    if (39 + (k + 1) * w > 64 * blocks.size()) return dump_error("truncated packed property");
    const int c = short_string_char(encoding, static_cast<unsigned>(neo4j_bit_field(blocks, 39 + k * w, w)));
    if (c < 0) return dump_error("invalid URI string code");
    bytes.push_back(static_cast<std::uint8_t>(c));
  }
  // Rounds 39 header bits plus the characters up to whole blocks: ten 8-bit characters end at bit
  // 119, and (80 + 102) / 64 gives 2.
  const std::size_t used = n == 0 ? 1 : static_cast<std::size_t>((n * w + 102) / 64);
  // Encodings 9 and 10 yield Latin-1 bytes and must be converted; the others are checked as UTF-8
  // directly.
  if (encoding == 9 || encoding == 10) return PackedValue{Value::string(decode_latin1(bytes)), used};
  return PackedValue{QDB_TRY(decode_neo4j_utf8(bytes)), used};
}

Result<Value> decode_neo4j_packed_numbers(unsigned type, std::span<const std::uint64_t> words,
                                          std::uint64_t start_bit, std::uint64_t count, unsigned width) {
  if (type < 1 || type > 8) return dump_error("unsupported numeric array type");
  // The width is ignored for an empty array, so a caller may pass 0. Capping the count also keeps
  // the bit positions computed below from overflowing.
  if (count > kMaxPackedElements || (count > 0 && (width < 1 || width > kWidestField[type]))) {
    return dump_error("invalid or oversized numeric array");
  }
  std::vector<std::uint8_t> bytes;
  std::vector<Value> items;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (start_bit + (i + 1) * width > 64 * words.size()) return dump_error("truncated packed property");
    const std::uint64_t field = neo4j_bit_field(words, start_bit + i * width, width);
    // Elements of type 2 are gathered into one byte string, while the other types become a list
    // with one value per element.
    if (type == 2) {
      bytes.push_back(static_cast<std::uint8_t>(field));
    } else {
      items.push_back(QDB_TRY(decode_neo4j_primitive(type, field)));
    }
  }
  if (type == 2) return Value::bytes(bytes);
  return Value::list(std::move(items));
}

// The first byte is the element type. Type 9 is followed by a big-endian count and length-prefixed
// strings; numeric types by the number of bits used in the last byte, the element width and the
// packed elements.
Result<Value> decode_neo4j_array(std::span<const std::uint8_t> data) {
  if (data.empty()) return dump_error("empty dynamic array");
  const unsigned type = data[0];
  if (type == 13 || type == 14) return dump_error("point/temporal arrays are not supported; use a logical export");
  if (type == 9) {
    if (data.size() < 5) return dump_error("truncated string array");
    const std::uint32_t count = be32(data.data() + 1);
    // Each string needs at least its 4-byte length, so a count that cannot fit is refused before
    // the loop starts.
    if ((data.size() - 5) / 4 < count) return dump_error("invalid string array length");
    std::vector<Value> items;
    std::size_t at = 5;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (data.size() - at < 4) return dump_error("truncated string array");
      const std::uint32_t len = be32(data.data() + at);
      at += 4;
      // The position never passes the end of the data, so this unsigned subtraction cannot wrap,
      // whereas at + len compared with the size would depend on the sum not overflowing.
      if (data.size() - at < len) return dump_error("truncated string array value");
      items.push_back(QDB_TRY(decode_neo4j_utf8(data.subspan(at, len))));
      at += len;
    }
    if (at != data.size()) return dump_error("trailing string array data");
    return Value::list(std::move(items));
  }
  if (data.size() < 3) return dump_error("truncated numeric array");
  const unsigned w = data[2];
  if (w == 0) return decode_neo4j_packed_numbers(type, {}, 0, 0, 0);
  const unsigned last_bits = data[1];
  if (last_bits < 1 || last_bits > 8 || data.size() <= 3) return dump_error("invalid numeric array header");
  // Leaves out the unused bits of the last byte. Three 3-bit elements fill two data bytes with
  // last_bits = 1: 16 - 7 = 9 bits, and 9 / 3 gives the count back.
  const std::uint64_t total_bits = (data.size() - 3) * 8 - (8 - last_bits);
  if (total_bits % w != 0) return dump_error("invalid numeric array bit length");
  const std::vector<std::uint64_t> words = pack_le_words(data.subspan(3));
  return decode_neo4j_packed_numbers(type, words, 0, total_bits / w, w);
}

// The owner set and the budget belong to the caller and must be kept across calls: the first
// exposes a record shared by two chains, the second limits the total over all of them. Both may
// already have changed when an error is returned.
Result<std::map<std::string, Value>> decode_neo4j_property_chain(Neo4jStoreContext& ctx, bool has_properties,
                                                                std::uint64_t first, const TokenTable& keys,
                                                                RecordBits& owners, std::uint64_t& budget) {
  std::map<std::string, Value> out;
  if (!has_properties) return out;
  const std::span<const std::uint8_t> store = QDB_TRY(neo4j_store(ctx, ".propertystore.db"));
  RecordBits& visited = ctx.property_visited;
  // The bitmap lives in the context and is reused, so it has to be emptied before each chain.
  visited.clear();
  std::uint64_t id = first;
  std::optional<std::uint64_t> previous;
  for (;;) {
    // Sliced before it is marked, so the bitmaps only ever span the file.
    const std::span<const std::uint8_t> r = QDB_TRY(neo4j_record_slice(ctx, store, kPropertyRecordSize, id));
    // Tested before the owner set, so a chain that loops back on itself is reported as a cycle and
    // not as a record with two owners.
    if (!visited.insert(id) || visited.size() > kMaxPropertyChainRecords) {
      return dump_error("cyclic or oversized property chain");
    }
    if (!owners.insert(id)) return dump_error("property record has multiple owners");
    const std::uint32_t prev_low = be32(r.data() + 1);
    // Links are 36 bits: byte 0 holds the upper four bits of the previous link in its high nibble
    // and those of the next link in its low nibble. A nibble of 1 with low part 5 means record
    // 4,294,967,301; a nibble of 0 with all low bits set means no link.
    const std::uint64_t prev_high = r[0] >> 4;
    const bool has_prev = !(prev_low == 0xFFFFFFFFu && prev_high == 0);
    // The first record must have no predecessor, and each later one must point back to the record
    // just left, so entering a chain in the middle is an error.
    if (previous ? (!has_prev || ((prev_high << 32) | prev_low) != *previous) : has_prev) {
      return dump_error("broken property chain");
    }
    std::uint64_t blocks[4];
    for (std::size_t b = 0; b < 4; ++b) blocks[b] = be64(r.data() + 9 + 8 * b);
    for (std::size_t b = 0; b < 4;) {
      // A zero block ends the properties of this record, but the chain still goes on to the next
      // one.
      if (blocks[b] == 0) break;
      // The low 24 bits of the first block are the key's token number; the type starts right above
      // them.
      auto key = keys.find(blocks[b] & 0xFFFFFF);
      if (key == keys.end()) return dump_error("unknown property key token");
      auto decoded = decode_value(ctx, std::span<const std::uint64_t>(blocks + b, 4 - b));
      if (!decoded) {
        return dump_error(fmt::format("property {} in record {}: {}", key->second, id, decoded.error().to_string()));
      }
      const std::uint64_t cost = 64 + key->second.size() + neo4j_value_budget_cost(decoded->value);
      // Written as a subtraction so that budget + cost cannot overflow, which is why cost is first
      // compared with the limit by itself.
      if (cost > kMaxLogicalBudget || budget > kMaxLogicalBudget - cost) {
        return dump_error("decoded graph exceeds 1 GiB logical data budget");
      }
      budget += cost;
      if (!out.emplace(key->second, std::move(decoded->value)).second) return dump_error("duplicate property key");
      // Skips the value's extra blocks, which hold raw data and must not be read as property
      // headers.
      b += decoded->blocks;
    }
    const std::uint32_t next_low = be32(r.data() + 5);
    const std::uint64_t next_high = r[0] & 0x0F;
    if (next_low == 0xFFFFFFFFu && next_high == 0) return out;
    previous = id;
    id = (next_high << 32) | next_low;
  }
}

}  // namespace qdb::neo4j
