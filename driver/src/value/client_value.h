// client_value.h: ClientValue, the value the client library's callers see
// (parameters and result values, with graph, temporal, point and spatial
// values as variants of their own), its conversions to and from PackValue,
// one message body's decoding and encoding, and DriverError, the failure of
// every client operation.
//
// Values are plain data; any thread may use its own.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "value/pack_value.h"

namespace qdb::driver {

// A message body is at most this large in either direction.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

struct DriverError;
class ClientValue;
template <class T>
using DriverResult = std::expected<T, DriverError>;

// Keys sorted by their bytes, each at most once.
using ClientMap = std::map<std::string, ClientValue>;
using ClientList = std::vector<ClientValue>;

struct ClientNull {
  friend bool operator==(const ClientNull&, const ClientNull&) = default;
};
struct ClientStruct {
  std::uint8_t signature = 0;
  ClientList fields;
};
struct Spatial {
  std::string domain, layout, model;
  std::vector<std::uint8_t> wkb;
  std::int64_t srid = 0;
};
struct Node {
  std::int64_t id = 0;
  ClientList labels;
  ClientMap properties;
};
struct Relationship {
  std::int64_t id = 0, start = 0, end = 0;
  std::string type;
  ClientMap properties;
};
struct UnboundRelationship {
  std::int64_t id = 0;
  std::string type;
  ClientMap properties;
};
struct Path {
  ClientList nodes, relationships, indices;
};
struct Date {
  std::int64_t days = 0;
};
struct LocalTime {
  std::int64_t nanoseconds = 0;
};
struct Time {
  std::int64_t nanoseconds = 0, offset_seconds = 0;
};
struct LocalDateTime {
  std::int64_t seconds = 0, nanoseconds = 0;
};
struct DateTime {
  std::int64_t seconds = 0, nanoseconds = 0, offset_seconds = 0;
};
struct DateTimeZoneId {
  std::int64_t seconds = 0, nanoseconds = 0;
  std::string zone_id;
};
struct Duration {
  std::int64_t months = 0, days = 0, seconds = 0, nanoseconds = 0;
};
struct Point2D {
  std::int64_t srid = 0;
  double x = 0, y = 0;
};
struct Point3D {
  std::int64_t srid = 0;
  double x = 0, y = 0, z = 0;
};

class ClientValue {
 public:
  enum class Kind : std::uint8_t {
    Null, Bool, Int, Float, String, Bytes, List, Map, Struct, Spatial, Node, Relationship,
    UnboundRelationship, Path, Date, LocalTime, Time, LocalDateTime, DateTime, DateTimeZoneId,
    Duration, Point2D, Point3D,
  };
  using Bytes = std::vector<std::uint8_t>;
  using Rep = std::variant<ClientNull, bool, std::int64_t, double, std::string, Bytes, ClientList, ClientMap,
                           ClientStruct, Spatial, Node, Relationship, UnboundRelationship, Path, Date, LocalTime,
                           Time, LocalDateTime, DateTime, DateTimeZoneId, Duration, Point2D, Point3D>;

  ClientValue() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, ClientValue> && std::is_constructible_v<Rep, T &&>)
  ClientValue(T&& v) : rep_(std::forward<T>(v)) {}  // NOLINT: values convert freely
  static ClientValue from_str(std::string_view s) { return ClientValue(std::string(s)); }
  static ClientValue integer(std::int64_t i) { return ClientValue(i); }
  static ClientValue float64(double d) { return ClientValue(d); }
  static ClientValue boolean(bool b) { return ClientValue(b); }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  const Rep& rep() const { return rep_; }
  Rep& rep() { return rep_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&rep_);
  }

  // Consuming accessors; each fails with its "expected ..." text.
  DriverResult<std::int64_t> into_i64() &&;
  DriverResult<double> into_f64() &&;
  DriverResult<std::string> into_string() &&;
  DriverResult<ClientMap> into_map() &&;
  DriverResult<ClientList> into_list() &&;

  static DriverResult<ClientValue> from_wire(PackValue&& wire);
  DriverResult<PackValue> to_wire(std::uint32_t depth = 0) const;

  // Same variant and equal contents; floats compare as IEEE 754 (NaN differs
  // from itself, 0.0 equals -0.0).
  friend bool operator==(const ClientValue& a, const ClientValue& b);

 private:
  Rep rep_;
};

// The failure of a client operation, matched on by its variant.
struct DriverError {
  struct Io {
    int code = 0;  // errno: EAGAIN or ETIMEDOUT for a time-out, ENOENT for "no address"
    std::string text;
  };
  struct Protocol {
    std::string text;
  };
  struct Database {
    std::string code, message;
    ClientMap metadata;
  };
  std::variant<Io, Protocol, Database> error;

  static DriverError protocol(std::string text) { return {Protocol{std::move(text)}}; }
  static DriverError io(int code, std::string text) { return {Io{code, std::move(text)}}; }
  bool is_timeout() const {
    const Io* e = std::get_if<Io>(&error);
    return e != nullptr && (e->code == EAGAIN || e->code == EWOULDBLOCK || e->code == ETIMEDOUT);
  }
  // The text of any variant, for logs and test messages ("code: message" for
  // a server failure).
  std::string describe() const;
};

inline std::unexpected<DriverError> protocol_error(std::string text) {
  return std::unexpected(DriverError::protocol(std::move(text)));
}

// One whole received message body: the value, no bytes after it.
DriverResult<ClientValue> decode_message(std::string_view bytes);
// A message structure's bytes, at most kMaxMessageBytes.
DriverResult<std::string> encode_message(const ClientValue& message);

DriverResult<ClientValue> decode_spatial_map(ClientMap&& map);
ClientMap encode_spatial_map(const Spatial& s);

// The Map held by a response field, else "expected map".
DriverResult<ClientMap> expect_map(ClientValue&& v);

}  // namespace qdb::driver
