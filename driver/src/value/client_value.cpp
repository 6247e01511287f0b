/*
 * Converts between the PackStream values on the wire and the ClientValue tree that callers hold.
 * decode_message parses one message and from_wire lifts it from the leaves up, with from_struct
 * and decode_spatial_map building the typed values; encode_message goes the other way through
 * to_wire, for which wire_shape lowers the typed values to plain structures or maps. The two
 * directions must agree on tags, field order and map keys, or a value will not survive the round
 * trip. Deep equality and the text of a DriverError are here too.
 */
#include "value/client_value.h"

#include <fmt/format.h>

namespace qdb::driver {
namespace {

using K = ClientValue::Kind;

// A new tag needs an entry in known_field_count, a case in from_struct and a branch in wire_shape.
// Those that may be sent as parameters are also listed, by number, in find_result_only_value.
constexpr std::uint8_t kDate = 0x44, kDuration = 0x45, kDateTime = 0x46, kNode = 0x4E, kPath = 0x50,
                       kRelationship = 0x52, kTime = 0x54, kPoint2D = 0x58, kPoint3D = 0x59,
                       kLocalDateTime = 0x64, kDateTimeZoneId = 0x66, kUnbound = 0x72, kLocalTime = 0x74;

// Builds the plain struct variant, which to_wire encodes directly without coming back to
// wire_shape.
ClientValue structure(std::uint8_t sig, ClientList fields) { return ClientStruct{sig, std::move(fields)}; }

// The Struct or envelope map a rich variant travels as; Null for the plain
// variants, which to_wire handles itself.
ClientValue wire_shape(const ClientValue& v) {
  return std::visit(
      [](const auto& x) -> ClientValue {
        using T = std::decay_t<decltype(x)>;
        // Spatial values travel as an ordinary map with marker keys, not as a tagged structure.
        if constexpr (std::is_same_v<T, Spatial>) {
          return encode_spatial_map(x);
        } else if constexpr (std::is_same_v<T, Node>) {
          // In this and the following branches the order of the fields is the wire order, and
          // from_struct reads them back in the same one.
          return structure(kNode, {x.id, x.labels, x.properties});
        } else if constexpr (std::is_same_v<T, Relationship>) {
          return structure(kRelationship, {x.id, x.start, x.end, x.type, x.properties});
        } else if constexpr (std::is_same_v<T, UnboundRelationship>) {
          return structure(kUnbound, {x.id, x.type, x.properties});
        } else if constexpr (std::is_same_v<T, Path>) {
          return structure(kPath, {x.nodes, x.relationships, x.indices});
        } else if constexpr (std::is_same_v<T, Date>) {
          return structure(kDate, {x.days});
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          return structure(kLocalTime, {x.nanoseconds});
        } else if constexpr (std::is_same_v<T, Time>) {
          return structure(kTime, {x.nanoseconds, x.offset_seconds});
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          return structure(kLocalDateTime, {x.seconds, x.nanoseconds});
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return structure(kDateTime, {x.seconds, x.nanoseconds, x.offset_seconds});
        } else if constexpr (std::is_same_v<T, DateTimeZoneId>) {
          return structure(kDateTimeZoneId, {x.seconds, x.nanoseconds, x.zone_id});
        } else if constexpr (std::is_same_v<T, Duration>) {
          return structure(kDuration, {x.months, x.days, x.seconds, x.nanoseconds});
        } else if constexpr (std::is_same_v<T, Point2D>) {
          return structure(kPoint2D, {x.srid, x.x, x.y});
        } else if constexpr (std::is_same_v<T, Point3D>) {
          return structure(kPoint3D, {x.srid, x.x, x.y, x.z});
        } else {
          // to_wire does not ask for the shape of a plain variant, so this Null is not taken for a
          // real value.
          return ClientNull{};
        }
      },
      v.rep());
}

// The fields of a known structure, taken in order by their accessors.
struct Fields {
  // A reference to the caller's list, which must outlive this object and is emptied piece by piece
  // as values are moved out.
  ClientList& f;
  std::size_t at = 0;
  // Takes the next field and steps on, whether or not the type fits. There is no bounds check, so
  // the number of fields must have been compared with known_field_count beforehand.
  DriverResult<std::int64_t> i64() { return std::move(f[at++]).into_i64(); }
  DriverResult<double> f64() { return std::move(f[at++]).into_f64(); }
  DriverResult<std::string> str() { return std::move(f[at++]).into_string(); }
  DriverResult<ClientMap> map() { return std::move(f[at++]).into_map(); }
  DriverResult<ClientList> list() { return std::move(f[at++]).into_list(); }
};

// Yields the value or returns the error from the enclosing function. A failure deep in a nested
// value thus passes up through every level of the recursion and fails the whole conversion.
#define QDB_FIELD(e)                                          \
  ({                                                          \
    auto r_ = (e);                                            \
    if (!r_) return std::unexpected(std::move(r_.error()));   \
    std::move(*r_);                                           \
  })

// The exact number of fields of each known tag. No known structure is without fields, so 0 is free
// to mean an unknown tag.
std::size_t known_field_count(std::uint8_t sig) {
  switch (sig) {
    case kDate: case kLocalTime: return 1;
    case kTime: case kLocalDateTime: return 2;
    case kDateTime: case kNode: case kPath: case kPoint2D: case kDateTimeZoneId: case kUnbound: return 3;
    case kDuration: case kPoint3D: return 4;
    case kRelationship: return 5;
    default: return 0;
  }
}

DriverResult<ClientValue> from_struct(std::uint8_t sig, ClientList fields) {
  const std::size_t want = known_field_count(sig);
  // An unknown structure is not an error: it is kept with its signature and fields as they came,
  // and to_wire can send it out again.
  if (want == 0) return ClientStruct{sig, std::move(fields)};
  if (fields.size() != want) return protocol_error("invalid structure field count");
  Fields f{fields};
  switch (sig) {
    case kDate: return Date{QDB_FIELD(f.i64())};
    case kLocalTime: return LocalTime{QDB_FIELD(f.i64())};
    case kTime: {
      // Read into locals one by one, because each accessor takes whatever field comes next.
      // Swapping two reads of the same type would swap their meaning without raising an error.
      const auto ns = QDB_FIELD(f.i64());
      return Time{ns, QDB_FIELD(f.i64())};
    }
    case kLocalDateTime: {
      const auto s = QDB_FIELD(f.i64());
      return LocalDateTime{s, QDB_FIELD(f.i64())};
    }
    case kDateTime: {
      const auto s = QDB_FIELD(f.i64());
      const auto ns = QDB_FIELD(f.i64());
      return DateTime{s, ns, QDB_FIELD(f.i64())};
    }
    case kDateTimeZoneId: {
      const auto s = QDB_FIELD(f.i64());
      const auto ns = QDB_FIELD(f.i64());
      return DateTimeZoneId{s, ns, QDB_FIELD(f.str())};
    }
    case kDuration: {
      const auto m = QDB_FIELD(f.i64());
      const auto d = QDB_FIELD(f.i64());
      const auto s = QDB_FIELD(f.i64());
      return Duration{m, d, s, QDB_FIELD(f.i64())};
    }
    case kNode: {
      const auto id = QDB_FIELD(f.i64());
      // Only the outer type is checked: the labels must be a list, but its elements are not
      // required to be strings.
      auto labels = QDB_FIELD(f.list());
      return Node{id, std::move(labels), QDB_FIELD(f.map())};
    }
    case kRelationship: {
      const auto id = QDB_FIELD(f.i64());
      const auto start = QDB_FIELD(f.i64());
      const auto end = QDB_FIELD(f.i64());
      auto type = QDB_FIELD(f.str());
      return Relationship{id, start, end, std::move(type), QDB_FIELD(f.map())};
    }
    case kUnbound: {
      const auto id = QDB_FIELD(f.i64());
      auto type = QDB_FIELD(f.str());
      return UnboundRelationship{id, std::move(type), QDB_FIELD(f.map())};
    }
    case kPath: {
      // The fields were converted before this call, so the nodes in this list are already Node
      // values where the server sent node structures.
      auto nodes = QDB_FIELD(f.list());
      auto rels = QDB_FIELD(f.list());
      return Path{std::move(nodes), std::move(rels), QDB_FIELD(f.list())};
    }
    case kPoint2D: {
      const auto srid = QDB_FIELD(f.i64());
      const auto x = QDB_FIELD(f.f64());
      return Point2D{srid, x, QDB_FIELD(f.f64())};
    }
    // Only kPoint3D gets here: the other known tags have their own case, and unknown ones returned
    // before the switch.
    default: {
      const auto srid = QDB_FIELD(f.i64());
      const auto x = QDB_FIELD(f.f64());
      const auto y = QDB_FIELD(f.f64());
      return Point3D{srid, x, y, QDB_FIELD(f.f64())};
    }
  }
}

// False when the key is missing or holds another type, so callers need no test of their own.
bool is_text(const ClientMap& m, const char* key, std::string_view want) {
  const auto it = m.find(key);
  const std::string* s = it == m.end() ? nullptr : it->second.get_if<std::string>();
  return s != nullptr && *s == want;
}

bool is_int(const ClientMap& m, const char* key, std::int64_t want) {
  const auto it = m.find(key);
  const std::int64_t* i = it == m.end() ? nullptr : it->second.get_if<std::int64_t>();
  return i != nullptr && *i == want;
}

// Removes the entry and hands over its value. A missing key gives Null, which the into_ call that
// follows refuses, so a spatial map without "srid" fails with "expected i64".
ClientValue take(ClientMap& m, const char* key) {
  auto node = m.extract(key);
  return node ? std::move(node.mapped()) : ClientValue();
}

// Accepts both cases of letter; -1 marks anything that is not a hexadecimal digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class T>
bool list_equal(const std::vector<T>& a, const std::vector<T>& b) {
  // The sizes are compared first, because this form of std::equal reads as many elements from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool map_equal(const ClientMap& a, const ClientMap& b) {
  // Walks both maps in step, in iteration order, and so compares entries position by position.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second == y.second;
         });
}

}  // namespace

// The into_ accessors work on a value about to be given up and move its contents out where that
// saves a copy. They convert nothing: the integer 1 is refused by into_f64, as 1.0 is by into_i64.
DriverResult<std::int64_t> ClientValue::into_i64() && {
  if (const auto* i = std::get_if<std::int64_t>(&rep_)) return *i;
  return protocol_error("expected i64");
}
DriverResult<double> ClientValue::into_f64() && {
  if (const auto* d = std::get_if<double>(&rep_)) return *d;
  return protocol_error("expected f64");
}
DriverResult<std::string> ClientValue::into_string() && {
  if (auto* s = std::get_if<std::string>(&rep_)) return std::move(*s);
  return protocol_error("expected String");
}
DriverResult<ClientMap> ClientValue::into_map() && {
  if (auto* m = std::get_if<ClientMap>(&rep_)) return std::move(*m);
  return protocol_error("expected Map");
}
DriverResult<ClientList> ClientValue::into_list() && {
  if (auto* l = std::get_if<ClientList>(&rep_)) return std::move(*l);
  return protocol_error("expected List");
}

// The same test as into_map with a different error text, used for the metadata maps of server
// answers.
DriverResult<ClientMap> expect_map(ClientValue&& v) {
  if (auto* m = std::get_if<ClientMap>(&v.rep())) return std::move(*m);
  return protocol_error("expected map");
}

DriverResult<ClientValue> ClientValue::from_wire(PackValue&& wire) {
  switch (wire.kind()) {
    case PackValue::Kind::Null: return ClientValue();
    case PackValue::Kind::Bool: return ClientValue(std::get<bool>(wire.rep()));
    case PackValue::Kind::Int: return ClientValue(std::get<std::int64_t>(wire.rep()));
    case PackValue::Kind::Float: return ClientValue(std::get<double>(wire.rep()));
    case PackValue::Kind::String: return ClientValue(std::move(std::get<std::string>(wire.rep())));
    case PackValue::Kind::Bytes: return ClientValue(std::move(std::get<PackValue::Bytes>(wire.rep())));
    case PackValue::Kind::List: {
      auto& items = std::get<PackValue::List>(wire.rep());
      ClientList out;
      out.reserve(items.size());
      // The wire tree is consumed as it is walked: strings, bytes and nested values are moved out,
      // so the source is not to be used afterwards.
      for (auto& item : items) out.push_back(QDB_FIELD(from_wire(std::move(item))));
      return ClientValue(std::move(out));
    }
    case PackValue::Kind::Map: {
      ClientMap out;
      for (auto& [k, v] : std::get<PackValue::Map>(wire.rep())) {
        auto value = QDB_FIELD(from_wire(std::move(v)));
        // A repeated key fails the whole message instead of letting one of the two values win
        // unnoticed.
        if (!out.try_emplace(std::move(k), std::move(value)).second) return protocol_error("duplicate map key");
      }
      // Runs after the entries are converted, so it can test them as client values. A map with
      // another version, or without the marker, stays an ordinary map. Once both keys match, the
      // rest must fit too: a malformed envelope is an error, not a plain map.
      if (is_text(out, "$qdbType", "spatial") && is_int(out, "version", 1)) return decode_spatial_map(std::move(out));
      return ClientValue(std::move(out));
    }
    case PackValue::Kind::Struct: {
      auto& s = std::get<PackStruct>(wire.rep());
      ClientList fields;
      fields.reserve(s.fields.size());
      // Fields come first and the structure second, which lets from_struct work on finished
      // values.
      for (auto& f : s.fields) fields.push_back(QDB_FIELD(from_wire(std::move(f))));
      return from_struct(s.signature, std::move(fields));
    }
  }
  return ClientValue();
}

DriverResult<PackValue> ClientValue::to_wire(std::uint32_t depth) const {
  // The outermost value has depth 0, so under the limit of 64 levels that the text names, depths 0
  // to 63 pass and 64 is refused. This also bounds the recursion itself.
  if (depth >= kMaxPackDepth) return protocol_error("nesting exceeds 64 levels");
  switch (kind()) {
    case K::Null: return PackValue::null();
    case K::Bool: return PackValue::boolean(std::get<bool>(rep_));
    case K::Int: return PackValue::integer(std::get<std::int64_t>(rep_));
    case K::Float: return PackValue::float64(std::get<double>(rep_));
    case K::String: return PackValue::string(std::get<std::string>(rep_));
    case K::Bytes: return PackValue::bytes(std::get<Bytes>(rep_));
    case K::List: {
      // The value is const and stays intact, so its contents are copied into the wire tree.
      PackValue::List out;
      for (const auto& item : std::get<ClientList>(rep_)) out.push_back(QDB_FIELD(item.to_wire(depth + 1)));
      return PackValue::list(std::move(out));
    }
    case K::Map: {
      PackValue::Map out;
      for (const auto& [k, v] : std::get<ClientMap>(rep_)) out.emplace_back(k, QDB_FIELD(v.to_wire(depth + 1)));
      return PackValue::map(std::move(out));
    }
    case K::Struct: {
      const auto& s = std::get<ClientStruct>(rep_);
      // A PackStream structure marker has four bits for the field count, so 15 fields are the most
      // it can state.
      if (s.fields.size() >= 16) return protocol_error("invalid structure");
      PackValue::List out;
      for (const auto& f : s.fields) out.push_back(QDB_FIELD(f.to_wire(depth + 1)));
      return PackValue::structure(s.signature, std::move(out));
    }
    // The typed variants are first turned into a Struct or Map and then encoded by the cases
    // above, so the recursion ends. The detour costs a level: a Date at depth 0 becomes a
    // structure at depth 1 with its days at depth 2.
    default: return wire_shape(*this).to_wire(depth + 1);
  }
}

bool operator==(const ClientValue& a, const ClientValue& b) {
  // Values of different variants are unequal even when they look alike, such as the integer 1 and
  // the float 1.0. It also guarantees that the std::get below finds the same type on both sides.
  if (a.rep_.index() != b.rep_.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.rep_);
        if constexpr (std::is_same_v<T, ClientList>) {
          return list_equal(x, y);
        } else if constexpr (std::is_same_v<T, ClientMap>) {
          return map_equal(x, y);
        } else if constexpr (std::is_same_v<T, ClientStruct>) {
          return x.signature == y.signature && list_equal(x.fields, y.fields);
        } else if constexpr (std::is_same_v<T, Spatial>) {
          // Compares the stored bytes, not the shapes they describe: one point written in two byte
          // orders counts as two different values.
          return x.srid == y.srid && x.domain == y.domain && x.layout == y.layout && x.model == y.model &&
                 x.wkb == y.wkb;
        } else if constexpr (std::is_same_v<T, Node>) {
          return x.id == y.id && list_equal(x.labels, y.labels) && map_equal(x.properties, y.properties);
        } else if constexpr (std::is_same_v<T, Relationship>) {
          return x.id == y.id && x.start == y.start && x.end == y.end && x.type == y.type &&
                 map_equal(x.properties, y.properties);
        } else if constexpr (std::is_same_v<T, UnboundRelationship>) {
          return x.id == y.id && x.type == y.type && map_equal(x.properties, y.properties);
        } else if constexpr (std::is_same_v<T, Path>) {
          return list_equal(x.nodes, y.nodes) && list_equal(x.relationships, y.relationships) &&
                 list_equal(x.indices, y.indices);
        } else if constexpr (std::is_same_v<T, Date>) {
          return x.days == y.days;
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          return x.nanoseconds == y.nanoseconds;
        } else if constexpr (std::is_same_v<T, Time>) {
          return x.nanoseconds == y.nanoseconds && x.offset_seconds == y.offset_seconds;
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          return x.seconds == y.seconds && x.nanoseconds == y.nanoseconds;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return x.seconds == y.seconds && x.nanoseconds == y.nanoseconds && x.offset_seconds == y.offset_seconds;
        } else if constexpr (std::is_same_v<T, DateTimeZoneId>) {
          return x.seconds == y.seconds && x.nanoseconds == y.nanoseconds && x.zone_id == y.zone_id;
        } else if constexpr (std::is_same_v<T, Duration>) {
          return x.months == y.months && x.days == y.days && x.seconds == y.seconds && x.nanoseconds == y.nanoseconds;
        } else if constexpr (std::is_same_v<T, Point2D>) {
          // Coordinates are compared exactly, with no tolerance for rounding.
          return x.srid == y.srid && x.x == y.x && x.y == y.y;
        } else if constexpr (std::is_same_v<T, Point3D>) {
          return x.srid == y.srid && x.x == y.x && x.y == y.y && x.z == y.z;
        } else {
          // Null, booleans, numbers, strings and bytes. Floats follow the usual rule, so a NaN is
          // not equal even to itself.
          return x == y;
        }
      },
      a.rep_);
}

DriverResult<ClientValue> decode_spatial_map(ClientMap&& map) {
  // Seven keys: the marker, the version, domain, srid, layout, model, and one of "wkb" or
  // "wkbHex". A map with both forms has eight and is refused, as is one with a stray extra key.
  if (map.size() != 7 || !is_text(map, "$qdbType", "spatial") || !is_int(map, "version", 1)) {
    return protocol_error("invalid spatial envelope");
  }
  Spatial s;
  s.domain = QDB_FIELD(take(map, "domain").into_string());
  s.srid = QDB_FIELD(take(map, "srid").into_i64());
  s.layout = QDB_FIELD(take(map, "layout").into_string());
  s.model = QDB_FIELD(take(map, "model").into_string());
  // Domain and model must go together: "geometry" with "planar", "geography" with "greatCircle". A
  // mixed pair such as "geometry" with "greatCircle" is refused.
  const bool geometry = s.domain == "geometry" && s.model == "planar";
  const bool geography = s.domain == "geography" && s.model == "greatCircle";
  if ((!geometry && !geography) || (s.layout != "XY" && s.layout != "XYZ")) {
    return protocol_error("unsupported spatial metadata");
  }
  // The binary form is taken as it is. The key is known to exist, so the operator[] below does not
  // insert an empty entry.
  if (map.contains("wkb")) {
    auto* bytes = std::get_if<ClientValue::Bytes>(&map["wkb"].rep());
    if (bytes == nullptr) return protocol_error("invalid WKB");
    s.wkb = std::move(*bytes);
    return ClientValue(std::move(s));
  }
  // Exactly the hexadecimal digits that the engine's own WKB hex reader takes.
  const std::string hex = QDB_FIELD(take(map, "wkbHex").into_string());
  // Each byte takes two digits, and this test also keeps the hex[i + 1] in the loop within the
  // text. If the seventh key was neither form, take has already given Null and into_string an
  // error.
  if (hex.size() % 2 != 0) return protocol_error("invalid WKB hex");
  s.wkb.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return protocol_error("invalid WKB hex");
    // The first digit is the high half: "1F" gives 1 * 16 + 15 = 31.
    s.wkb.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return ClientValue(std::move(s));
}

// Writes exactly the seven keys that decode_spatial_map demands, and the binary "wkb" form only,
// so its output can be read back.
ClientMap encode_spatial_map(const Spatial& s) {
  return ClientMap{{"$qdbType", ClientValue::from_str("spatial")}, {"version", ClientValue::integer(1)},
                   {"domain", s.domain}, {"srid", s.srid}, {"layout", s.layout}, {"model", s.model},
                   {"wkb", s.wkb}};
}

DriverResult<ClientValue> decode_message(std::string_view bytes) {
  PackReader reader(bytes);
  auto wire = PackValue::decode(reader);
  if (!wire) return protocol_error(std::move(wire.error()));
  // A message body must hold one value and nothing after it. Left-over bytes mean that sender and
  // reader disagree about the content, so the value is not used.
  if (reader.remaining() != 0) return protocol_error("trailing PackStream bytes");
  return ClientValue::from_wire(std::move(*wire));
}

DriverResult<std::string> encode_message(const ClientValue& message) {
  // Starts at depth 0, so the message structure itself counts as the first level of nesting and
  // its fields as the second.
  auto wire = QDB_FIELD(message.to_wire(0));
  std::string out;
  wire.encode(out);
  // Known only after encoding. The limit is the one reassemble_chunks applies to incoming
  // messages, and it covers the body without its chunk headers.
  if (out.size() > kMaxMessageBytes) return protocol_error("message exceeds 64 MiB");
  return out;
}

std::string DriverError::describe() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) {
          return e.text;
        } else if constexpr (std::is_same_v<T, Protocol>) {
          return e.text;
        } else {
          // A database error reads as "code: message", so one for which the server sent neither
          // shows the defaults from read_message: "DatabaseError: Database failure". The other
          // metadata is not part of the text.
          return e.code + ": " + e.message;
        }
      },
      error);
}

}  // namespace qdb::driver
