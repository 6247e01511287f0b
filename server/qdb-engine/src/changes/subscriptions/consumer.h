// consumer.h: the reading side of one subscription consumer: the
// StreamReader through which it reaches its database's stream, the items
// it has read and handed out, its committed position and counters, and
// the records through which the manager stores and lists it.
//
// Plain data; a Consumer is guarded by its subscription's lock.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "changes/change_id.h"
#include "changes/events/change_event.h"
#include "changes/subscriptions/definition.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// What a consumer reads of one database; the caller builds one over the
// open database for the length of a call.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Stream/Disabled for a database without a change stream.
  virtual Result<StreamBounds> bounds() = 0;
  // The events after `after`, at most `limit` (clamped to 1..100000).
  virtual Result<std::vector<ChangeEvent>> read_events(const ChangeId& after, std::uint64_t limit) = 0;
  struct SnapshotBatch {
    std::vector<std::pair<std::uint64_t, Value>> elements;
    bool more = false;
    std::uint64_t next = 0;
  };
  virtual Result<SnapshotBatch> snapshot_batch(bool rels, std::uint64_t first, std::uint64_t limit) = 0;
  virtual std::optional<Value> snapshot_element(bool rels, std::uint64_t id) = 0;
  // Bytes of the segments whose last change lies after `position`.
  virtual std::uint64_t lag_bytes(std::uint64_t position) = 0;
};

// One deliverable item: a snapshot element (tag 0) or a change (tag 1).
struct DeliveryKey {
  std::uint8_t tag = 1;
  bool rel = false;         // snapshot: a relationship
  std::uint64_t value = 0;  // snapshot: element id; change: position
  std::uint32_t index = 0;  // change: event index

  static DeliveryKey change(std::uint64_t position, std::uint32_t index) { return {1, false, position, index}; }
  static DeliveryKey snapshot(bool rel, std::uint64_t id) { return {0, rel, id, 0}; }
  bool is_change() const { return tag == 1; }
  friend auto operator<=>(const DeliveryKey&, const DeliveryKey&) = default;
  // The same order, spelled out: the in-flight map compares keys on every
  // step, and the synthesized form is not inlined.
  [[gnu::always_inline]] friend bool operator<(const DeliveryKey& a, const DeliveryKey& b) {
    if (a.tag != b.tag) return a.tag < b.tag;
    if (a.rel != b.rel) return a.rel < b.rel;
    if (a.value != b.value) return a.value < b.value;
    return a.index < b.index;
  }
};

struct PendingItem {
  DeliveryKey key;
  Value metadata;
  Value event;
  Value changes;
  Value row;
  // The change id text of the item's event when it came with one, so a
  // delivery need not format it again; empty otherwise.
  std::string change_id;
};

struct InFlightDelivery {
  std::uint64_t deadline = 0;  // monotonic nanoseconds
  std::uint32_t attempts = 0;
};

struct Consumer {
  std::deque<PendingItem> pending;
  std::uint64_t last_seen = 0;  // monotonic nanoseconds of the last poll
  std::optional<std::pair<bool, std::uint64_t>> snapshot_cursor;  // (rels, next id)
  std::uint64_t generation = 0;
  ChangeId position;       // everything up to it is settled
  ChangeId read_position;  // how far the stream has been read into pending
  std::map<DeliveryKey, InFlightDelivery> in_flight;
  std::uint64_t delivered = 0, acked = 0, nacked = 0, redelivered = 0, dead_lettered = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t last_ack_ms = 0;
  bool snapshot_phase = false;
  bool dirty = false;
  ConsumerState state = ConsumerState::Active;

  // Recomputes the committed position from what is pending and in flight.
  void advance_position();
};

struct ConsumerRecord {
  std::string subscription;
  std::string name;
  std::optional<bool> snapshot_rels;
  std::uint64_t snapshot_next = 0;
  std::uint64_t generation = 0;
  ChangeId position;
  std::uint64_t delivered = 0, acked = 0, nacked = 0, redelivered = 0, dead_lettered = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t last_ack_ms = 0;
  ConsumerState state = ConsumerState::Active;
  friend bool operator==(const ConsumerRecord&, const ConsumerRecord&) = default;
};

struct DeadLetter {
  std::string subscription;
  std::string consumer;
  std::string change_id;
  std::uint64_t at = 0;  // wall-clock ms
  std::uint32_t delivery_count = 0;
  friend bool operator==(const DeadLetter&, const DeadLetter&) = default;
};

struct Delivery {
  std::string delivery_id;
  std::string change_id;
  bool is_change = true;
  std::uint32_t index = 0;
  Value metadata, event, changes, row;
  std::uint64_t position = 0;
  std::uint32_t attempt = 1;
};

// The 14 columns subscription, name, generation, position, snapshotRels,
// snapshotNext, state, delivered, acked, nacked, redelivered, deadLettered,
// lastSeenMs, lastAckMs of a stored consumer; none for a row it cannot read.
std::optional<ConsumerRecord> decode_consumer_row(std::span<const Value> row);

}  // namespace qdb
