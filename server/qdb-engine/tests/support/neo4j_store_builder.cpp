/*
 * Turns a described graph into in-memory store files, and packs such files into tar, gzip or
 * Zstandard archives. build_neo4j_stores walks the nodes and then the relationships; for each it
 * hands out token ids, has Builder encode the properties into 64-bit blocks and chain them, and
 * writes a fixed-size record pointing at that chain. Long strings, arrays and label lists go to
 * dynamic files, and the block or record keeps the first record id. Token ids depend on the order
 * of first use, so the token stores are written last, and neo4j_key_id repeats the same walk. Each
 * buffer is moved out once its writes are done.
 */
#include "neo4j_store_builder.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <stdexcept>

namespace qdb::test {
namespace store_builder_detail {

// Marks an absent link in a 32-bit pointer field. Zero can't serve for that, because property
// record 0 is a real record.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Most significant byte first, whatever the host's order. Record fields use this, while the packed
// bits in numeric_array go out least significant byte first, so the two must not be mixed.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v >> 32));
  put32(p + 4, static_cast<std::uint32_t>(v));
}

// A file of fixed-size records in either layout.
class RecordFile {
 public:
  RecordFile(std::size_t size, bool aligned) : size_(size), aligned_(aligned) {}
  // Returns a pointer into the growing buffer, valid until the next call, since a resize may move
  // the bytes. New space is zeroed, so skipped ids read as records whose in-use bit is clear.
  std::uint8_t* record(std::uint64_t id) {
    std::uint64_t offset = id * size_;
    if (aligned_) {
      // Aligned records never cross an 8192-byte page; the rest of the page stays zero. With
      // 15-byte records a page holds 546, so id 546 starts at byte 8192 instead of 8190.
      const std::uint64_t per_page = 8192 / size_;
      offset = (id / per_page) * 8192 + (id % per_page) * size_;
    }
    if (bytes_.size() < offset + size_) bytes_.resize(offset + size_, 0);
    return bytes_.data() + offset;
  }
  // Leaves the buffer moved-from, so it comes after the last record().
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::size_t size_;
  bool aligned_;
  std::vector<std::uint8_t> bytes_;
};

// Stores byte strings of any length as chains of fixed-size records, each with an 8-byte header.
// Record 0 holds the record size, so data ids start at 1 and a next id of 0 can't name a data
// record.
class DynamicFile {
 public:
  DynamicFile(std::size_t size, bool aligned) : size_(size), file_(size, aligned) {
    put32(file_.record(0), static_cast<std::uint32_t>(size));
  }
  // Splits the data over consecutive ids and returns the first. With 64-byte records, 56 bytes of
  // each are payload, so 100 bytes take two records of 56 and 44. Empty data still takes one
  // record of length 0, so the caller gets a valid id.
  std::uint64_t write(const std::vector<std::uint8_t>& data) {
    const std::size_t per = size_ - 8;
    const std::size_t count = data.empty() ? 1 : (data.size() + per - 1) / per;
    const std::uint64_t first = next_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = next_++;
      std::uint8_t* r = file_.record(id);
      // The inner min keeps the subtraction from wrapping below zero when i * per passes the end
      // of the data.
      const std::size_t n = std::min(per, data.size() - std::min(data.size(), i * per));
      const bool last = i + 1 == count;
      const std::uint64_t next = last ? 0 : id + 1;
      // 0x10 marks the record in use, 0x80 marks a continuation of an earlier one, and the low
      // four bits carry bits 32 to 35 of the next id. The length follows in three bytes.
      r[0] = static_cast<std::uint8_t>(0x10 | (i > 0 ? 0x80 : 0) | (last ? 0 : (next >> 32) & 0x0F));
      r[1] = static_cast<std::uint8_t>(n >> 16);
      r[2] = static_cast<std::uint8_t>(n >> 8);
      r[3] = static_cast<std::uint8_t>(n);
      put32(r + 4, last ? kNone : static_cast<std::uint32_t>(next));
      if (n > 0) std::memcpy(r + 8, data.data() + i * per, n);
    }
    return first;
  }
  std::vector<std::uint8_t> take() {
    file_.record(next_ == 1 ? 0 : next_ - 1);
    return file_.take();
  }

 private:
  std::size_t size_;
  RecordFile file_;
  std::uint64_t next_ = 1;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Zero still needs one bit, so a packed field never has width 0; 8 needs 4 bits.
unsigned width_of(std::uint64_t v) { return v == 0 ? 1 : 64 - static_cast<unsigned>(std::countl_zero(v)); }

// Bit-packs fields least significant first into words from `start`.
void put_bits(std::vector<std::uint64_t>& words, std::uint64_t start, unsigned w, std::uint64_t v) {
  // A field may straddle two words: five bits from position 62 put two in word 0 and three in word
  // 1. Bits are only ever set, so the target range must be zero beforehand. Bits of v above w are
  // dropped.
  for (unsigned j = 0; j < w; ++j) {
    const std::uint64_t p = start + j;
    if (words.size() <= p / 64) words.resize(p / 64 + 1, 0);
    if ((v >> j) & 1) words[p / 64] |= std::uint64_t{1} << (p % 64);
  }
}

// Builds a three-byte header (element type, bits used in the last byte, field width) and then the
// packed bits. Three 5-bit fields make 15 bits, so the header says 7 and two data bytes follow. A
// full last byte is given as 8, and so is an empty array, whose width is 0.
std::vector<std::uint8_t> numeric_array(unsigned type, const std::vector<std::uint64_t>& fields, unsigned w) {
  std::vector<std::uint64_t> words;
  for (std::size_t i = 0; i < fields.size(); ++i) put_bits(words, i * w, w, fields[i]);
  const std::uint64_t total = fields.size() * w;
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(total % 8 == 0 ? 8 : total % 8),
                                static_cast<std::uint8_t>(fields.empty() ? 0 : w)};
  for (std::uint64_t i = 0; i < (total + 7) / 8; ++i) out.push_back(static_cast<std::uint8_t>(words[i / 8] >> (8 * (i % 8))));
  return out;
}

// Array elements as (element type, fields, width).
struct Fields {
  unsigned type = 0;
  std::vector<std::uint64_t> fields;
  unsigned width = 1;
};

// The first item decides the element type, and an empty list counts as integers. Integers share
// the width of the widest: 1, 5 and 300 take 9 bits each. A negative integer has its top bit set,
// which makes the whole array 64 bits wide.
Fields fields_of(const Value& v) {
  Fields f;
  if (v.is(Value::Kind::Bytes)) {
    f.type = 2;
    for (std::uint8_t b : v.as_bytes()) f.fields.push_back(b);
    f.width = 8;
    return f;
  }
  const auto items = v.as_list();
  f.type = items.empty() || items[0].is(Value::Kind::Int) ? 6 : items[0].is(Value::Kind::Bool) ? 1 : 8;
  for (const Value& e : items) {
    std::uint64_t field = 0;
    if (e.is(Value::Kind::Int)) field = static_cast<std::uint64_t>(e.as_int());
    if (e.is(Value::Kind::Bool)) field = e.as_bool() ? 1 : 0;
    if (e.is(Value::Kind::Float)) field = std::bit_cast<std::uint64_t>(e.as_float());
    f.fields.push_back(field);
    f.width = std::max(f.width, f.type == 8 ? 64u : width_of(field));
  }
  return f;
}

// Maps one byte to its code in the given encoding, or -1 when that encoding has no code for it.
// Encodings 0 and 10 store the byte itself.
int short_string_code(unsigned encoding, unsigned char c) {
  switch (encoding) {
    case 0:
    case 10:
      return c;
    case 1:
      if (c >= '0' && c <= '9') return c - '0';
      return c == ' ' ? 10 : c == '.' ? 11 : c == '-' ? 12 : c == '+' ? 13 : c == ',' ? 14 : c == '\'' ? 15 : -1;
    case 4:
      if (c == ' ') return 0;
      if (c >= 'a' && c <= 'z') return c - 'a' + 1;
      return c == '_' ? 27 : c == '.' ? 28 : c == '-' ? 29 : c == ':' ? 30 : c == '/' ? 31 : -1;
    default:
      throw std::logic_error("builder: unsupported short string encoding");
  }
}

// Holds the state shared by one build: the token maps, the property records and the two dynamic
// stores that properties spill into. It keeps a reference to the layout, which must outlive it.
struct Builder {
  const Neo4jStoreLayout& layout;
  std::map<std::string, std::uint64_t> labels, types, keys;
  RecordFile props{41, layout.aligned};
  DynamicFile strings{layout.dynamic_record_size, layout.aligned};
  DynamicFile arrays{layout.dynamic_record_size, layout.aligned};
  std::uint64_t next_prop = 0;

  static std::uint64_t token(std::map<std::string, std::uint64_t>& t, const std::string& name) {
    // The size is read before the insertion, so a new name gets the next free id. A known name
    // keeps its id, which makes repeated calls for one key harmless.
    return t.try_emplace(name, t.size()).first->second;
  }

  // The blocks of one property.
  std::vector<std::uint64_t> encode(const Neo4jProperty& p) {
    const std::uint64_t key = token(keys, p.key);
    const Value& v = p.value;
    // The first block of a property has the key id in bits 0 to 23, the type in bits 24 to 27 and
    // 36 payload bits from bit 28. A key id of 2^24 or more would run into the type.
    auto head = [&](std::uint64_t type, std::uint64_t payload) { return key | (type << 24) | (payload << 28); };
    switch (p.encoding) {
      case Neo4jEncoding::Raw: {
        std::vector<std::uint64_t> b = p.raw;
        // The key id is OR-ed into the first block, so raw must hold at least one block, and key
        // bits the caller has set there stay set.
        b[0] |= key;
        return b;
      }
      case Neo4jEncoding::Byte:
        // The mask strips the sign extension, so -1 becomes 0xFF and does not fill the payload
        // above the value.
        return {head(2, static_cast<std::uint64_t>(v.as_int()) & 0xFF)};
      case Neo4jEncoding::Short:
        return {head(3, static_cast<std::uint64_t>(v.as_int()) & 0xFFFF)};
      case Neo4jEncoding::Int:
        return {head(5, static_cast<std::uint64_t>(v.as_int()) & 0xFFFFFFFF)};
      case Neo4jEncoding::LongTwoBlocks:
        return {head(6, 0), static_cast<std::uint64_t>(v.as_int())};
      case Neo4jEncoding::Char: {
        // One BMP character of the UTF-8 text.
        const std::string_view s = v.as_string();
        // Reads the lead byte and up to two continuation bytes: C3 A9 gives (3 << 6) | 0x29 =
        // 0xE9. The text must not be empty.
        char32_t c = static_cast<unsigned char>(s[0]);
        if (c >= 0xE0) c = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        else if (c >= 0xC0) c = ((c & 0x1F) << 6) | (s[1] & 0x3F);
        return {head(4, c)};
      }
      case Neo4jEncoding::Float:
        return {head(7, std::bit_cast<std::uint32_t>(static_cast<float>(v.as_float())))};
      case Neo4jEncoding::ShortString: {
        std::string chars(v.as_string());
        // Converted before the length is taken, because the header counts characters as stored: a
        // two-byte C3 A9 becomes the single byte E9.
        if (p.short_string_encoding == 10) {  // UTF-8 back to Latin-1 bytes
          std::string latin;
          for (std::size_t i = 0; i < chars.size(); ++i) {
            const unsigned char c = chars[i];
            latin.push_back(c >= 0xC0 ? static_cast<char>(((c & 0x1F) << 6) | (chars[++i] & 0x3F)) : chars[i]);
          }
          chars = latin;
        }
        const unsigned w = p.short_string_encoding == 1 || p.short_string_encoding == 2 ? 4
                           : p.short_string_encoding == 4                                ? 5
                                                                                         : 8;
        // The encoding takes five payload bits and the length six, so the characters start at bit
        // 28 + 5 + 6 = 39. A length above 63 would spill into them.
        std::vector<std::uint64_t> words{head(11, p.short_string_encoding | (chars.size() << 5))};
        for (std::size_t k = 0; k < chars.size(); ++k) {
          const int code = short_string_code(p.short_string_encoding, static_cast<unsigned char>(chars[k]));
          if (code < 0) throw std::logic_error("builder: character outside the short string encoding");
          put_bits(words, 39 + k * w, w, static_cast<unsigned>(code));
        }
        // Rounds 39 header bits plus the characters up to whole blocks: 20 characters of 8 bits
        // need 199 bits, so (160 + 102) / 64 = 4 blocks.
        words.resize(chars.empty() ? 1 : (chars.size() * w + 102) / 64, 0);
        return words;
      }
      case Neo4jEncoding::ShortArray: {
        const Fields f = fields_of(v);
        const unsigned w = f.width;
        // Type (4 bits), count (6) and width (6) follow the key and type, so the elements start at
        // bit 44. A width of 64 doesn't fit in six bits and is written as 0. Three 9-bit elements
        // end at bit 71 and take two blocks.
        std::vector<std::uint64_t> words{head(12, f.type | (f.fields.size() << 4) | (std::uint64_t{w % 64} << 10))};
        for (std::size_t i = 0; i < f.fields.size(); ++i) put_bits(words, 44 + i * w, w, f.fields[i]);
        words.resize((w * f.fields.size() + 107) / 64, 0);
        return words;
      }
      case Neo4jEncoding::DynamicString:
        return {head(9, strings.write(bytes_of(v.as_string())))};
      case Neo4jEncoding::DynamicArray: {
        if (v.is(Value::Kind::List) && !v.as_list().empty() && v.as_list()[0].is(Value::Kind::String)) {
          // An array of strings has its own form: type byte 9, a 32-bit count, then each string as
          // a 32-bit length and its bytes. The first element selects this form, so the others must
          // be strings too.
          std::vector<std::uint8_t> data{9, 0, 0, 0, 0};
          put32(data.data() + 1, static_cast<std::uint32_t>(v.as_list().size()));
          for (const Value& e : v.as_list()) {
            // Kept as an index, not a pointer, because resize may move the buffer.
            const std::size_t at = data.size();
            data.resize(at + 4);
            put32(data.data() + at, static_cast<std::uint32_t>(e.as_string().size()));
            data.insert(data.end(), e.as_string().begin(), e.as_string().end());
          }
          return {head(10, arrays.write(data))};
        }
        const Fields f = fields_of(v);
        return {head(10, arrays.write(numeric_array(f.type, f.fields, f.width)))};
      }
      case Neo4jEncoding::Auto:
        break;
    }
    switch (v.kind()) {
      case Value::Kind::Bool:
        return {head(1, v.as_bool() ? 1 : 0)};
      case Value::Kind::Int: {
        const std::int64_t i = v.as_int();
        // The lowest payload bit says that the value is inline, which leaves 35 bits for it: 5 is
        // stored as payload 11. Negative or larger values clear that bit and take a second block.
        if (i >= 0 && i < (std::int64_t{1} << 35)) return {head(6, 1 | (static_cast<std::uint64_t>(i) << 1))};
        return {head(6, 0), static_cast<std::uint64_t>(i)};
      }
      case Value::Kind::Float:
        return {head(8, 0), std::bit_cast<std::uint64_t>(v.as_float())};
      case Value::Kind::String: {
        Neo4jProperty q = p;
        const bool ascii = std::all_of(v.as_string().begin(), v.as_string().end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // Twenty bytes at 8 bits fit the four blocks of one record; anything longer or not ASCII
        // goes to the string store. The copy is encoded again with its form now fixed, so the
        // recursion ends after one step.
        q.encoding = ascii && v.as_string().size() <= 20 ? Neo4jEncoding::ShortString : Neo4jEncoding::DynamicString;
        return encode(q);
      }
      case Value::Kind::List:
      case Value::Kind::Bytes: {
        Neo4jProperty q = p;
        q.encoding = Neo4jEncoding::DynamicArray;
        return encode(q);
      }
      case Value::Kind::Point: {
        const GeoPoint& g = v.as_point();
        const std::uint64_t table = g.srid == 4326 || g.srid == 4979 ? 1 : 2;
        // The payload holds the number of coordinates from bit 4, the table from bit 8 and the
        // SRID from bit 12. Each coordinate adds a block, so a three-dimensional point fills a
        // record.
        std::vector<std::uint64_t> b{head(13, 1 | (std::uint64_t{g.coords.size()} << 4) | (table << 8) |
                                                  (static_cast<std::uint64_t>(g.srid) << 12))};
        for (double c : g.coords) b.push_back(std::bit_cast<std::uint64_t>(c));
        return b;
      }
      case Value::Kind::Date: {
        const std::int64_t d = v.as_date().days;
        // Bit 4 of the payload marks an inline day count, which leaves 31 bits from bit 5. Day
        // 19000 gives 1 + 16 + 19000 * 32 = 608017. Negative or larger counts go to a second
        // block.
        if (d >= 0 && d < (std::int64_t{1} << 31)) return {head(14, 1 | (1u << 4) | (static_cast<std::uint64_t>(d) << 5))};
        return {head(14, 1), static_cast<std::uint64_t>(d)};
      }
      case Value::Kind::LocalTime:
        return {head(14, 2), static_cast<std::uint64_t>(v.as_local_time().nanos_of_day)};
      case Value::Kind::LocalDateTime: {
        const LocalDateTimeVal t = v.as_local_datetime();
        return {head(14, 3 | (std::uint64_t{t.nanos} << 4)), static_cast<std::uint64_t>(t.epoch_seconds)};
      }
      case Value::Kind::Time: {
        const TimeVal t = v.as_time();
        // The block holds UTC nanoseconds, so midnight at offset +3600 is stored as the negative
        // number -3,600,000,000,000.
        const std::int64_t utc = t.nanos_of_day - std::int64_t{t.offset_seconds} * 1'000'000'000;
        // The cast to 32 bits keeps a negative offset within the 32 payload bits left above the
        // subtype.
        return {head(14, 4 | (std::uint64_t{static_cast<std::uint32_t>(t.offset_seconds)} << 4)),
                static_cast<std::uint64_t>(utc)};
      }
      case Value::Kind::DateTime: {
        const DateTimeVal& t = v.as_datetime();
        // Bit 4 is set and the nanoseconds start at bit 5, one bit higher than in the local form.
        // The offset has a block of its own, cut to 32 bits.
        return {head(14, 5 | (1u << 4) | (std::uint64_t{t.nanos} << 5)), static_cast<std::uint64_t>(t.epoch_seconds),
                static_cast<std::uint32_t>(t.offset_seconds)};
      }
      case Value::Kind::Duration: {
        const DurationVal& d = v.as_duration();
        return {head(14, 6 | (std::uint64_t{static_cast<std::uint32_t>(d.nanos)} << 4)),
                static_cast<std::uint64_t>(d.months), static_cast<std::uint64_t>(d.days),
                static_cast<std::uint64_t>(d.seconds)};
      }
      default:
        throw std::logic_error("builder: value kind without a store encoding");
    }
  }

  // Writes the chain; its first record id, or none.
  std::optional<std::uint64_t> chain(const std::vector<Neo4jProperty>& ps) {
    // All properties are encoded and grouped before any record is written, so the chain's record
    // ids are consecutive and each link is simply id - 1 or id + 1.
    std::vector<std::vector<std::uint64_t>> records;
    for (const Neo4jProperty& p : ps) {
      std::vector<std::uint64_t> b = encode(p);
      if (b.size() > 4) throw std::logic_error("builder: property wider than a record");
      // A property is never split over two records. Properties of 1, 3 and 2 blocks give one full
      // record and a second with two blocks; unused blocks stay zero.
      if (records.empty() || records.back().size() + b.size() > 4) records.emplace_back();
      records.back().insert(records.back().end(), b.begin(), b.end());
    }
    if (records.empty()) return std::nullopt;
    const std::uint64_t first = next_prop;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::uint64_t id = next_prop++;
      std::uint8_t* r = props.record(id);
      const bool has_prev = i > 0;
      const bool has_next = i + 1 < records.size();
      // The upper bits of the previous id go in the high half of this byte and those of the next
      // id in the low half; the lower 32 bits follow in two words.
      r[0] = static_cast<std::uint8_t>((has_prev ? ((id - 1) >> 32) << 4 : 0) | (has_next ? (id + 1) >> 32 : 0));
      put32(r + 1, has_prev ? static_cast<std::uint32_t>(id - 1) : kNone);
      put32(r + 5, has_next ? static_cast<std::uint32_t>(id + 1) : kNone);
      for (std::size_t b = 0; b < records[i].size(); ++b) put64(r + 9 + 8 * b, records[i][b]);
    }
    return first;
  }
};

// Writes one token store and its name store. The map runs in name order while ids follow first
// use, so a token is placed by its id and its name record is found through the pointer in the last
// four bytes. Size 9 marks the property key store, which also changes the name file's suffix.
void token_store(neo4j::Neo4jStoreSet& out, const std::string& name, const std::map<std::string, std::uint64_t>& t,
                 std::size_t size, const Neo4jStoreLayout& layout) {
  RecordFile tokens(size, layout.aligned);
  DynamicFile names(layout.dynamic_record_size, layout.aligned);
  for (const auto& [text, id] : t) {
    std::uint8_t* r = tokens.record(id);
    r[0] = 1;
    put32(r + size - 4, static_cast<std::uint32_t>(names.write(bytes_of(text))));
  }
  out["neostore" + name] = tokens.take();
  out["neostore" + name + (size == 9 ? ".keys" : ".names")] = names.take();
}

std::vector<std::uint8_t> metadata(const Neo4jStoreLayout& layout) {
  // Thirteen records of nine bytes, each an in-use byte and an eight-byte value. Byte 36 is the
  // in-use byte of record 4, so its value starts at byte 37.
  std::vector<std::uint8_t> m(13 * 9, 0);
  m[36] = 1;
  if (layout.major == 4) {
    const std::string v = layout.version.value_or(layout.aligned ? "AF4.3.0" : "SF4.3.0");
    m[37] = static_cast<std::uint8_t>(v.size());
    std::memcpy(m.data() + 38, v.data(), std::min<std::size_t>(v.size(), 7));
    return m;
  }
  const std::uint8_t marker[8] = {0xCF, 0x1B, 0xBC, 0xDC, 0xB7, 0xA5, 0x64, 0x63};
  std::memcpy(m.data() + 37, marker, 8);
  std::vector<std::uint8_t> id(64, 0);
  id[0] = 1;
  // Bytes 1 to 16 of the id stay zero. The two names follow, each behind a length byte: "record"
  // takes bytes 17 to 23, and the layout name starts at 24.
  std::size_t at = 17;
  for (std::string_view s : {std::string_view("record"), std::string_view(layout.aligned ? "aligned" : "standard")}) {
    id[at++] = static_cast<std::uint8_t>(s.size());
    std::memcpy(id.data() + at, s.data(), s.size());
    at += s.size();
  }
  id[at++] = 1;
  id[at++] = 1;
  // The 64-byte id doesn't fit one record, so records 5 to 12 carry eight bytes each, in order.
  for (std::size_t position = 5; position <= 12; ++position) {
    m[9 * position] = 1;
    std::memcpy(m.data() + 9 * position + 1, id.data() + 8 * (position - 5), 8);
  }
  return m;
}

}  // namespace store_builder_detail

using namespace store_builder_detail;

// Must visit properties in the order build_neo4j_stores does, nodes before relationships, or the
// ids differ. A node with name and age and a relationship with since give 0, 1 and 2. A key the
// graph doesn't use throws std::out_of_range.
std::uint64_t neo4j_key_id(const Neo4jGraphDesc& graph, const std::string& key) {
  std::map<std::string, std::uint64_t> keys;
  for (const auto& n : graph.nodes)
    for (const auto& p : n.properties) keys.try_emplace(p.key, keys.size());
  for (const auto& r : graph.relationships)
    for (const auto& p : r.properties) keys.try_emplace(p.key, keys.size());
  return keys.at(key);
}

neo4j::Neo4jStoreSet build_neo4j_stores(const Neo4jGraphDesc& graph, const Neo4jStoreLayout& layout) {
  Builder b{layout, {}, {}, {}};
  RecordFile nodes(15, layout.aligned);
  RecordFile rels(34, layout.aligned);
  DynamicFile label_arrays(layout.dynamic_record_size, layout.aligned);
  // Touching record 0 gives both files at least one record, even for an empty graph; it stays
  // zeroed unless an element is written there.
  nodes.record(0);
  rels.record(0);
  std::uint64_t max_node = 0;
  for (const Neo4jNodeDesc& n : graph.nodes) max_node = std::max(max_node, n.id);
  nodes.record(max_node);
  for (const Neo4jNodeDesc& n : graph.nodes) {
    std::vector<std::uint64_t> ids;
    for (const std::string& l : n.labels) ids.push_back(Builder::token(b.labels, l));
    const std::optional<std::uint64_t> first = b.chain(n.properties);
    std::uint8_t* r = nodes.record(n.id);
    const std::uint64_t prop = first.value_or(0);
    // Bit 0 marks the node in use, and the high four bits carry bits 32 to 35 of the first
    // property id.
    r[0] = static_cast<std::uint8_t>(1 | (first ? (prop >> 32) << 4 : 0));
    put32(r + 5, first ? static_cast<std::uint32_t>(prop) : kNone);
    std::uint64_t field = 0;
    const unsigned count = static_cast<unsigned>(ids.size());
    // The inline count shares its byte with the 0x80 flag that marks a label chain, so eight
    // labels would read as a chain.
    bool inline_fit = !n.dynamic_labels && count <= 7;
    if (inline_fit && count > 0) {
      // Inline labels split 36 bits evenly: five labels get 7 bits each, so an id of 128 or more
      // sends the whole list to the label store. The count check above avoids a division by zero.
      const unsigned bits = 36 / count;
      for (unsigned i = 0; i < count; ++i) {
        if (ids[i] >> bits != 0) inline_fit = false;
        field |= ids[i] << (bits * i);
      }
    }
    if (inline_fit) {
      put32(r + 9, static_cast<std::uint32_t>(field));
      r[13] = static_cast<std::uint8_t>((count << 4) | ((field >> 32) & 0x0F));
    } else {
      // The stored list begins with the node's own id, before the label ids, and the common width
      // must cover it too.
      std::vector<std::uint64_t> fields{n.id};
      fields.insert(fields.end(), ids.begin(), ids.end());
      unsigned w = 1;
      for (std::uint64_t f : fields) w = std::max(w, width_of(f));
      const std::uint64_t chain = label_arrays.write(numeric_array(6, fields, w));
      put32(r + 9, static_cast<std::uint32_t>(chain));
      r[13] = static_cast<std::uint8_t>(0x80 | ((chain >> 32) & 0x0F));
    }
  }
  for (std::size_t i = 0; i < graph.relationships.size(); ++i) {
    const Neo4jRelDesc& rel = graph.relationships[i];
    const std::uint64_t type = Builder::token(b.types, rel.type);
    const std::optional<std::uint64_t> first = b.chain(rel.properties);
    const std::uint64_t prop = first.value_or(0);
    // Relationships have no id of their own in the description; the position in the list is the
    // id.
    std::uint8_t* r = rels.record(i);
    r[0] = static_cast<std::uint8_t>(1 | (((rel.start >> 32) & 7) << 1) | (first ? (prop >> 32) << 4 : 0));
    put32(r + 1, static_cast<std::uint32_t>(rel.start));
    put32(r + 5, static_cast<std::uint32_t>(rel.end));
    // The type shares its word with bits 32 to 34 of the end node, placed from bit 28. The
    // matching bits of the start node sit in the first byte.
    put32(r + 9, static_cast<std::uint32_t>((((rel.end >> 32) & 7) << 28) | type));
    put32(r + 29, first ? static_cast<std::uint32_t>(prop) : kNone);
  }
  if (graph.relationships.empty()) std::memset(rels.record(0), 0, 34);
  neo4j::Neo4jStoreSet out;
  out["neostore"] = metadata(layout);
  out["neostore.nodestore.db"] = nodes.take();
  out["neostore.nodestore.db.labels"] = label_arrays.take();
  out["neostore.relationshipstore.db"] = rels.take();
  // Without properties this creates one zeroed record, so the file isn't empty. It has to come
  // before take().
  b.props.record(b.next_prop == 0 ? 0 : b.next_prop - 1);
  out["neostore.propertystore.db"] = b.props.take();
  out["neostore.propertystore.db.strings"] = b.strings.take();
  out["neostore.propertystore.db.arrays"] = b.arrays.take();
  token_store(out, ".labeltokenstore.db", b.labels, 5, layout);
  token_store(out, ".relationshiptypestore.db", b.types, 5, layout);
  token_store(out, ".propertystore.db.index", b.keys, 9, layout);
  return out;
}

std::vector<std::uint8_t> tar_of(const neo4j::Neo4jStoreSet& files) {
  std::vector<std::uint8_t> out;
  for (const auto& [name, data] : files) {
    std::uint8_t h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::memcpy(h + 100, "0000644", 7);
    std::memcpy(h + 108, "0000000", 7);
    std::memcpy(h + 116, "0000000", 7);
    // Eleven octal digits, ended by the zero already in the header: 1000 bytes are written as
    // 00000001750.
    const std::string size = fmt::format("{:011o}", data.size());
    std::memcpy(h + 124, size.data(), 11);
    std::memcpy(h + 136, "00000000000", 11);
    h[156] = '0';
    // The literal is in two pieces because "\000" in one piece would be read as a single octal
    // escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is summed with its own field filled with spaces. Six digits and a zero then
    // replace the first seven, and the last space stays.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::uint8_t c : h) sum += c;
    const std::string check = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, check.data(), 6);
    h[154] = 0;
    out.insert(out.end(), h, h + 512);
    out.insert(out.end(), data.begin(), data.end());
    // Rounds up to a 512-byte block, so the next header starts on a block boundary; an empty file
    // adds no data block.
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  out.resize(out.size() + 1024, 0);
  out.resize((out.size() + 10239) / 10240 * 10240, 0);
  return out;
}

std::vector<std::uint8_t> gzip_of(const std::vector<std::uint8_t>& bytes) {
  z_stream z{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. An output buffer of this size lets a single
  // Z_FINISH call write everything.
  std::vector<std::uint8_t> out(deflateBound(&z, bytes.size()) + 64);
  z.next_in = const_cast<std::uint8_t*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::uint8_t> zstd_dump_of(const std::vector<std::uint8_t>& tar) {
  // The metadata goes inside the compressed content, ahead of the tar: four letters, a big-endian
  // 1, and zeros up to 24 bytes.
  std::vector<std::uint8_t> content = {'z', 's', 't', 'd', 0, 0, 0, 1};
  content.resize(24, 0);
  content.insert(content.end(), tar.begin(), tar.end());
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // The parameter stays with the context and is used by ZSTD_compress2, so it has to be set before
  // that call.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::vector<std::uint8_t> out(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

}  // namespace qdb::test
