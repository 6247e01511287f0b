// packstream.h: BoltValue, the server's in-memory PackStream value, with its
// reader (written for untrusted input) and its writer (smallest marker that
// fits). Every Bolt message is one such value.
//
// A value owns its whole tree; copying copies the tree. Values, the reader and
// the writer hold no shared state, so each connection thread uses its own.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/byte_budget.h"

namespace qdb::bolt {

// Nesting depth of the reader: the outermost value counts as one level.
inline constexpr std::uint32_t kMaxPackStreamDepth = 64;

class BoltValue;
struct BoltEntry;
class PackStreamDecoder;

struct BoltStruct {
  std::uint8_t signature = 0;
  std::vector<BoltValue> fields;  // at most 15 on the wire
};

class BoltValue {
 public:
  // The variant order; the debug rendering prints these names.
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Bytes, List, Map, Struct };

  using List = std::vector<BoltValue>;
  // Entries in the order read or built; keys need not be unique.
  using Map = std::vector<BoltEntry>;
  using Bytes = std::vector<std::uint8_t>;

  BoltValue() = default;
  static BoltValue null() { return {}; }
  static BoltValue boolean(bool b) { return BoltValue(Rep(std::in_place_index<1>, b)); }
  static BoltValue integer(std::int64_t i) { return BoltValue(Rep(std::in_place_index<2>, i)); }
  static BoltValue float64(double f) { return BoltValue(Rep(std::in_place_index<3>, f)); }
  // The text must be UTF-8.
  static BoltValue string(std::string s) { return BoltValue(Rep(std::in_place_index<4>, std::move(s))); }
  static BoltValue bytes(Bytes b) { return BoltValue(Rep(std::in_place_index<5>, std::move(b))); }
  static BoltValue list(List items) { return BoltValue(Rep(std::in_place_index<6>, std::move(items))); }
  static BoltValue map(Map entries) { return BoltValue(Rep(std::in_place_index<7>, std::move(entries))); }
  static BoltValue structure(std::uint8_t signature, List fields) {
    return BoltValue(Rep(std::in_place_index<8>, BoltStruct{signature, std::move(fields)}));
  }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(rep_); }
  std::int64_t as_int() const { return std::get<2>(rep_); }
  double as_float() const { return std::get<3>(rep_); }
  const std::string& as_string() const { return std::get<4>(rep_); }
  // For builders that fill a string in place; it must stay UTF-8.
  std::string& as_string_mut() { return std::get<4>(rep_); }
  const Bytes& as_bytes() const { return std::get<5>(rep_); }
  const List& as_list() const { return std::get<6>(rep_); }
  List& as_list() { return std::get<6>(rep_); }
  const Map& as_map() const { return std::get<7>(rep_); }
  Map& as_map() { return std::get<7>(rep_); }
  const BoltStruct& as_struct() const { return std::get<8>(rep_); }
  BoltStruct& as_struct() { return std::get<8>(rep_); }

  // The value of the first entry with exactly this key; null when there is
  // none or the value is not a Map.
  const BoltValue* map_get(std::string_view key) const;

  // Bool(true), Int(7), String("a"), Bytes([1, 2]), List([...]),
  // Map([("k", Int(1))]), Struct(113, [...]).
  std::string debug_string() const;
  void debug_string(std::string& out) const;

  friend bool operator==(const BoltValue& a, const BoltValue& b);

 private:
  friend class PackStreamDecoder;
  using Rep = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map, BoltStruct>;
  explicit BoltValue(Rep rep) : rep_(std::move(rep)) {}

  // For the reader: builds alternative I over a null value, which holds
  // nothing to release, without the visit an assignment makes of the old one.
  template <std::size_t I, class... A>
  auto& make(A&&... a) {
    assert(rep_.index() == 0);
    std::construct_at(&rep_, std::in_place_index<I>, std::forward<A>(a)...);
    return *std::get_if<I>(&rep_);
  }

  Rep rep_;
};

struct BoltEntry {
  std::string key;
  BoltValue value;
  friend bool operator==(const BoltEntry&, const BoltEntry&) = default;
};

inline bool operator==(const BoltStruct& a, const BoltStruct& b) {
  return a.signature == b.signature && a.fields == b.fields;
}

// The reader's state over one input buffer (borrowed, read only).
struct PackStreamReader {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
  std::uint32_t depth = 0;
  // When set, every block the value allocates is added to it before it is
  // allocated, and a refusal ends the reading (over_budget then true). No
  // input byte costs more than one 48-byte block (a one-element list) or a
  // 40-byte slot of a large list, which the heap rounds up by at most a
  // quarter: a value never takes more than 50 times its bytes.
  ByteCharge* charge = nullptr;
  bool over_budget = false;
};

// Reads one value at the reader's position and advances past it; bytes after
// it are left unread. Every fault of the input ends the whole value with one
// message text ("unexpected end of packstream", ...); no partial value.
std::expected<BoltValue, std::string> decode(PackStreamReader& reader);

// The refusal of a message whose memory the budget cannot hold, naming the
// budget's setting and limit.
std::string over_budget_text(const ByteBudget& budget);

// Appends the value's PackStream form. Structures of more than 15 fields and
// sizes beyond 32 bits are never built by the server; the writer clamps
// neither and asserts in debug builds.
void encode(const BoltValue& value, std::string& out);

// The writer's pieces, for callers that stream a value without building it.
void encode_int(std::int64_t i, std::string& out);
void encode_string(std::string_view s, std::string& out);
// The marker and size before a text's or a byte array's n bytes.
void encode_string_header(std::size_t n, std::string& out);
void encode_bytes_header(std::size_t n, std::string& out);
void encode_list_header(std::size_t count, std::string& out);
void encode_map_header(std::size_t count, std::string& out);
void encode_struct_header(std::uint8_t signature, std::size_t fields, std::string& out);

}  // namespace qdb::bolt
