// pack_value.h: PackValue, the plain PackStream form of a value as it travels
// on the wire, with the client's own reader (written for untrusted input) and
// writer (always the smallest marker). The client library links no server
// code, so this codec is its own.
//
// Values are plain data; the reader and writer share no state, so any thread
// may use them on its own values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qdb::driver {

// A value nests at most this deep, the outermost value being level 1.
inline constexpr std::uint32_t kMaxPackDepth = 64;
// Values in one decoding: a 64 MiB message of one-byte values would
// otherwise expand to gigabytes of value objects.
inline constexpr std::size_t kMaxPackValues = std::size_t{1} << 22;

class PackValue;
struct PackReader;

struct PackStruct {
  std::uint8_t signature = 0;
  std::vector<PackValue> fields;  // at most 15, assured by whoever builds it
  friend bool operator==(const PackStruct&, const PackStruct&) = default;
};

class PackValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Bytes, List, Map, Struct };
  using Bytes = std::vector<std::uint8_t>;
  using List = std::vector<PackValue>;
  // Wire order; a key may repeat at this level.
  using Map = std::vector<std::pair<std::string, PackValue>>;
  using Rep = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map, PackStruct>;

  PackValue() = default;
  explicit PackValue(Rep rep) : rep_(std::move(rep)) {}
  static PackValue null() { return {}; }
  static PackValue boolean(bool b) { return PackValue(Rep(std::in_place_index<1>, b)); }
  static PackValue integer(std::int64_t i) { return PackValue(Rep(std::in_place_index<2>, i)); }
  static PackValue float64(double f) { return PackValue(Rep(std::in_place_index<3>, f)); }
  static PackValue string(std::string s) { return PackValue(Rep(std::in_place_index<4>, std::move(s))); }
  static PackValue bytes(Bytes b) { return PackValue(Rep(std::in_place_index<5>, std::move(b))); }
  static PackValue list(List l) { return PackValue(Rep(std::in_place_index<6>, std::move(l))); }
  static PackValue map(Map m) { return PackValue(Rep(std::in_place_index<7>, std::move(m))); }
  static PackValue structure(std::uint8_t sig, List fields) {
    return PackValue(Rep(std::in_place_index<8>, PackStruct{sig, std::move(fields)}));
  }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  const Rep& rep() const { return rep_; }
  Rep& rep() { return rep_; }

  // Reads one value at the reader's position and moves past it; the error is
  // the reader's text. Bytes left over are the caller's business.
  static std::expected<PackValue, std::string> decode(PackReader& reader);
  // Appends the value's bytes to out.
  void encode(std::string& out) const;

  // The debug text: Int(-5), String("a"), List([Null]), Struct(78, [...]).
  std::string text() const;

  friend bool operator==(const PackValue&, const PackValue&) = default;

 private:
  Rep rep_;
};

// The state of one decoding.
struct PackReader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::uint32_t depth = 0;

  explicit PackReader(std::span<const std::uint8_t> b) : bytes(b) {}
  explicit PackReader(std::string_view s) : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
  std::size_t remaining() const { return bytes.size() - pos; }
};

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view text);
// The byte-at-a-time form of the same check.
bool valid_utf8_scalar(std::string_view text);

}  // namespace qdb::driver
