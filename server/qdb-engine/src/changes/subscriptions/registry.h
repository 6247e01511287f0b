// registry.h: SubscriptionRegistry, the instance's in-memory table of
// durable subscriptions over the per-database change streams: their
// definitions, their named consumers with positions, in-flight deliveries,
// counters and states, delivery (poll), acknowledgement (settle),
// redelivery and dead letters, and the listing of SHOW SUBSCRIPTIONS.
//
// It keeps no files: the manager stores definitions and consumer states
// and hands them back to restore; dirty marks, removed-consumer lists and
// dead letters tell it what to store (dirty_consumers), and a failed store
// hands them back (requeue).
//
// Thread-safe. Lock order: the registry's map, then one subscription; every
// operation but restore copies the handles under the map's lock, releases
// it, then locks one subscription at a time. A subscription's lock is held
// while it calls its StreamReader, so polls of one subscription run one
// after another. Time comes from the clock given at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "changes/subscriptions/consumer.h"
#include "changes/subscriptions/definition.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/mutex.h"

namespace qdb {

// Looks names up without making a string of them.
struct ConsumerNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Subscription {
  struct State {
    SubscriptionDefinition definition;
    std::vector<std::string> removed_consumers;
    std::vector<DeadLetter> dead_letters;
    std::unordered_map<std::string, Consumer, ConsumerNameHash, std::equal_to<>> consumers;
  };
  Mutex<State> state;
  explicit Subscription(SubscriptionDefinition def) : state(State{std::move(def), {}, {}, {}}) {}
};

struct ConsumerFlush {
  std::vector<ConsumerRecord> records;
  std::vector<std::pair<std::string, std::string>> removed;  // (subscription, consumer)
  std::vector<DeadLetter> dead_letters;
  bool empty() const { return records.empty() && removed.empty() && dead_letters.empty(); }
};

struct SubscriptionListingRow {
  SubscriptionDefinition definition;
  std::optional<ConsumerRecord> consumer;
  std::uint64_t in_flight = 0;
};

class SubscriptionRegistry {
 public:
  explicit SubscriptionRegistry(const Clock& clock = Clock::system()) : clock_(clock) {}

  // The stored catalog's bytes (definitions in name order).
  static std::vector<std::uint8_t> encode(std::span<const SubscriptionDefinition> subscriptions) {
    return encode_subscription_catalog(subscriptions);
  }
  static Result<std::vector<SubscriptionDefinition>> decode(std::span<const std::uint8_t> bytes) {
    return decode_subscription_catalog(bytes);
  }

  // AlreadyExists when the name is taken.
  Result<> create(SubscriptionDefinition definition);
  // None when absent; else the names of its consumers, then its removed
  // consumers not yet collected (whose stored rows the caller deletes).
  std::optional<std::vector<std::string>> remove(std::string_view name);
  Result<std::shared_ptr<Subscription>> get(std::string_view name) const;
  Result<std::string> database_of(std::string_view name) const;
  std::vector<std::string> names_for_database(std::string_view database) const;
  // Whether the flag changed.
  Result<bool> set_paused(std::string_view name, bool paused);
  // Whether the consumer existed.
  Result<bool> drop_consumer(std::string_view name, std::string_view consumer);
  // Resets the named consumer (created when missing), or every consumer,
  // to a new incarnation at `start`.
  Result<> seek_consumer(std::string_view name, const std::optional<std::string>& consumer,
                         const SubscriptionStart& start, StreamReader& reader);
  // Copies of every definition, by name.
  std::vector<SubscriptionDefinition> snapshot() const;
  void restore(std::vector<SubscriptionDefinition> definitions, std::vector<ConsumerRecord> records);
  // What changed since the last collection; clears the marks and lists.
  ConsumerFlush dirty_consumers();
  // Hands back what a failed store took: records are marked dirty again,
  // removed consumers and dead letters queued again. Subscriptions removed
  // meanwhile are skipped (their rows are deleted with them).
  void requeue(ConsumerFlush failed);
  // Removes idle consumers and expires lagging ones of the database's
  // subscriptions.
  void expire_consumers(std::string_view database, StreamReader& reader);
  // The smallest committed position of the active consumers of the
  // database's subscriptions (a subscription without consumers holds its
  // start: the position its first consumer would begin at), or none.
  std::optional<std::uint64_t> floor_for_database(std::string_view database) const;
  // The position a subscription's first consumer would begin at, held as
  // its floor while it has no consumer.
  void note_start_floor(std::string_view name, std::uint64_t position);

  Result<std::vector<Delivery>> poll(std::string_view name, std::string_view consumer, std::uint64_t max,
                                     StreamReader& reader);
  // Ack without retry, nack with one; the number of ids settled.
  Result<std::uint64_t> settle(std::string_view name, std::span<const std::string> ids,
                               std::optional<Timeout> retry);
  std::vector<SubscriptionListingRow> show() const;

  // Where a new consumer of `start` begins; errors of the start and the
  // reader are returned.
  Result<Consumer> consumer_at_start(const SubscriptionStart& start, std::uint64_t generation,
                                     StreamReader& reader) const;
  static ConsumerRecord to_record(const Consumer& c, std::string subscription, std::string name);

 private:
  std::vector<std::shared_ptr<Subscription>> handles() const;
  Consumer new_consumer(ChangeId position, std::uint64_t generation) const;
  std::uint64_t wall_ms() const;

  const Clock& clock_;
  Mutex<std::unordered_map<std::string, std::shared_ptr<Subscription>>> subscriptions_;
  // The start floors of subscriptions without consumers, by name: what a
  // consumer created later could still need.
  Mutex<std::unordered_map<std::string, std::uint64_t>> start_floors_;
};

EngineError no_subscription_error(std::string_view name);

}  // namespace qdb
