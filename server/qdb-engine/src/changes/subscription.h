// subscription.h: durable change-stream subscriptions as the registry keeps
// and stores them: change ids, starts, selectors, options, definitions, the
// first state of a consumer, and the subscription catalog's byte form.
//
// The catalog is one byte string, the `state` property of the single
// __QdbSubscriptionCatalog node of system_streams: a u32 format version (2 as
// written; 1 and 2 are read), then the definitions. Consumer positions are
// stored apart. Plain data and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/function_ref.h"
#include "util/error.h"

namespace qdb {

// A point in a change stream: one event of one commit, or with index
// 0xFFFFFFFF the whole commit. Text: 16 + 16 + 8 lower-case hex digits.
struct ChangeId {
  std::uint64_t epoch = 0;
  std::uint64_t position = 0;
  std::uint32_t index = 0;

  std::string text() const;
  friend auto operator<=>(const ChangeId&, const ChangeId&) = default;
};

inline constexpr std::uint32_t kWholeCommit = 0xFFFFFFFF;

// Exactly 40 ASCII hex digits; else the Stream error InvalidCursor "malformed change id".
Result<ChangeId> parse_change_id(std::string_view text);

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
  ChangeId current;   // the head: the last record appended
  ChangeId earliest;  // the earliest retained change
};

struct Consumer;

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

  // The first state of a consumer of this start, against the stream's bounds
  // (read through `bounds`, whose error is returned).
  Result<Consumer> resolve(std::uint64_t sequence, FunctionRef<Result<StreamBounds>()> bounds,
                           const Clock& clock = Clock::system()) const;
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

// The state of one consumer of a subscription. (The delivery queue and the
// in-flight map join it with the registry's reading side.)
struct Consumer {
  std::uint64_t last_seen_mono = 0;  // monotonic nanoseconds of the last poll
  std::optional<std::pair<bool, std::uint64_t>> snapshot_cursor;  // (rels, next id)
  std::uint64_t generation = 0;
  ChangeId position;       // everything up to it is settled
  ChangeId read_position;  // how far the stream has been read
  std::uint64_t delivered = 0, acked = 0, nacked = 0, redelivered = 0, dead_lettered = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t last_ack_ms = 0;
  bool snapshot_phase = false;
  bool dirty = false;
  ConsumerState state = ConsumerState::Active;

  // A consumer that has read nothing yet from `start`.
  static Consumer new_(ChangeId start, std::uint64_t sequence, const Clock& clock = Clock::system());
};

// The subscription catalog's byte form.
struct SubscriptionRegistry {
  static std::vector<std::uint8_t> encode(std::span<const SubscriptionDefinition> subscriptions);
  static Result<std::vector<SubscriptionDefinition>> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace qdb
