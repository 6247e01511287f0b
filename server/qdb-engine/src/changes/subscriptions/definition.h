// definition.h: what defines a durable subscription: its start, payload
// mode, selectors, options and definition, the consumer states, and the
// byte form of the stored subscription catalog.
//
// The catalog is one byte string: a u32 format version (2 as written; 1
// and 2 are read), a varint count, then per subscription its name,
// database, kind byte, paused byte, creation time, start, options, payload
// mode and selectors. Consumer positions are stored apart. Plain data and
// pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "changes/change_id.h"
#include "value/value.h"
#include "util/error.h"

namespace qdb {

// A duration of the options, kept as seconds and nanoseconds.
struct Timeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // Whole milliseconds, truncated, saturating.
  std::uint64_t millis() const;
  static Timeout from_millis(std::uint64_t ms);
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

struct StreamBounds {
  ChangeId head;      // (epoch, last position, whole commit)
  ChangeId earliest;  // (epoch, the position before the earliest retained change, whole commit)
};

// Where a subscription starts reading.
struct SubscriptionStart {
  struct Now {
    bool operator==(const Now&) const = default;
  };
  struct Earliest {
    bool operator==(const Earliest&) const = default;
  };
  struct Snapshot {
    bool operator==(const Snapshot&) const = default;
  };
  std::variant<Now, Earliest, Snapshot, ChangeId> at;

  bool operator==(const SubscriptionStart&) const = default;

  // Trimmed; now, earliest and snapshot in any ASCII case, else a change id
  // (its parse error is the result).
  static Result<SubscriptionStart> parse(std::string_view text);
  // "now", "earliest", "snapshot" or the change id's text.
  std::string display() const;
};

enum class PayloadMode : std::uint8_t { Changes = 0, Keys = 1, Full = 2 };
enum class PropertyChange : std::uint8_t { Create, Update, Delete };

struct SelectorOperation {
  enum class Kind : std::uint8_t { Create, Delete, Update, LabelAdded, LabelRemoved, Property };
  Kind kind = Kind::Create;
  std::string key;                       // Property only
  std::optional<PropertyChange> change;  // Property only; none: any change

  bool operator==(const SelectorOperation&) const = default;
};

struct Selector {
  bool relationships = false;  // false: nodes with a label; true: relationships of a type
  std::string name;
  std::vector<SelectorOperation> operations;

  bool operator==(const Selector&) const = default;

  // Whether one event (or snapshot element) concerns the selector.
  bool matches(const Value& event) const;
  // "FOR (n:Person) ON CREATE, PROPERTY name UPDATE".
  std::string display() const;
};

struct SubscriptionOptions {
  std::optional<std::uint64_t> max_lag;
  SubscriptionStart start;
  Timeout ack_timeout{30, 0};
  std::optional<Timeout> consumer_idle_timeout;
  std::uint64_t max_in_flight = 1000;
  std::uint32_t max_deliveries = 10;
  PayloadMode payload = PayloadMode::Changes;

  bool operator==(const SubscriptionOptions&) const = default;
};

struct SubscriptionDefinition {
  SubscriptionOptions options;
  std::string name;
  std::string database;
  std::vector<Selector> selectors;  // empty: every event
  std::uint64_t created_ms = 0;
  bool paused = false;

  bool operator==(const SubscriptionDefinition&) const = default;
};

enum class ConsumerState : std::uint8_t { Active = 0, Expired = 1, ResetRequired = 2 };

// "active", "expired", "resetRequired"; anything else reads as active.
const char* consumer_state_name(ConsumerState s);
ConsumerState parse_consumer_state(std::string_view text);
// "changes", "keys", "full".
const char* payload_mode_name(PayloadMode m);

// The subscription catalog's byte form, over definitions in name order.
std::vector<std::uint8_t> encode_subscription_catalog(std::span<const SubscriptionDefinition> subscriptions);
Result<std::vector<SubscriptionDefinition>> decode_subscription_catalog(std::span<const std::uint8_t> bytes);

}  // namespace qdb
