/*
 * Ties the subscription registry, which works in memory, to the stored rows and the open
 * databases. open_catalog fills the registry first, then derives each database's capture set and
 * retention floor from it. Creating or dropping a subscription edits the registry, saves the
 * catalog and then recomputes that database's capture set and floor. Reads, acks and nacks write
 * nothing to the store themselves; the flush cycle later stores the consumers they changed and
 * moves the floors.
 */
#include "changes/subscriptions/subscription_service.h"

#include <algorithm>
#include <pthread.h>

#include <fmt/format.h>

#include "changes/stream_access.h"
#include "changes/subscriptions/database_reader.h"

namespace qdb {
namespace {

constexpr auto kWaitSlice = std::chrono::seconds(1);

EngineError streams_off() {
  return EngineError::stream(StreamErrorKind::Disabled,
                             "change streams are off for this instance; set QDB_CHANGE_STREAMS=on");
}

// These two databases hold the catalog and the mirror rows themselves; create_subscription refuses
// them.
bool is_system(std::string_view db) { return db == "system" || db == "system_streams"; }

// A negative duration becomes zero before the unsigned cast, which would otherwise turn -5 ms into
// an enormous timeout.
Timeout timeout_of(std::chrono::milliseconds ms) {
  return Timeout::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0)));
}

// Names the capture file holds line by line: a line feed inside one, or a
// carriage return at its end, would read back as another name.
Result<> check_capture_name(const Selector& s) {
  // "a\nb" and "a\r" are refused, while "a\rb" passes because only a trailing carriage return is
  // lost when lines are read back.
  if (s.name.find('\n') != std::string::npos || s.name.ends_with('\r')) {
    return Unexpected(EngineError::subscription(
        SubscriptionErrorKind::InvalidSelector,
        fmt::format("the {} name '{}' holds a line break, which a change stream cannot capture",
                    s.relationships ? "relationship type" : "label", s.name)));
  }
  return {};
}

}  // namespace

SubscriptionService::SubscriptionService(bool enabled, SubscriptionStore& store, SubscribedDatabases& databases,
                                         const Clock& clock)
    : enabled_(enabled), store_(store), databases_(databases), clock_(clock), registry_(clock) {}

// The last flush runs during this join, so the store and the databases, held by reference, must
// outlive the service.
SubscriptionService::~SubscriptionService() { stop_flush_thread(); }

Result<> SubscriptionService::require_enabled() const {
  if (!enabled_) return Unexpected(streams_off());
  return {};
}

// One entry per database however many subscriptions it has, since the callers do their work once
// per database.
std::vector<std::string> SubscriptionService::subscribed_databases() const {
  std::vector<std::string> dbs;
  for (const SubscriptionDefinition& d : registry_.snapshot()) dbs.push_back(d.database);
  // std::unique drops only adjacent equals, so the sort has to come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(dbs.begin(), dbs.end());
  dbs.erase(std::unique(dbs.begin(), dbs.end()), dbs.end());
  return dbs;
}

// Needed before subscriptions are served: the registry has to be restored before the capture sets
// and floors, because both are computed from its definitions.
Result<> SubscriptionService::open_catalog() {
  std::vector<ConsumerRecord> records;
  for (const std::vector<Value>& row : QDB_TRY(store_.load_consumer_rows())) {
    // A consumer row that does not decode is skipped and loading goes on, whereas a catalog that
    // does not decode fails the whole call.
    if (auto r = decode_consumer_row(row)) records.push_back(std::move(*r));
  }
  std::vector<SubscriptionDefinition> defs;
  if (const auto bytes = QDB_TRY(store_.load_catalog())) defs = QDB_TRY(SubscriptionRegistry::decode(*bytes));
  registry_.restore(std::move(defs), std::move(records));
  for (const std::string& db : subscribed_databases()) QDB_TRY(refresh_capture(db));
  restore_stream_floors();
  return {};
}

// Writes every definition each time, so the registry must already hold the change when this is
// called.
Result<> SubscriptionService::save_catalog() {
  const std::vector<std::uint8_t> bytes = SubscriptionRegistry::encode(registry_.snapshot());
  return store_.save_catalog(bytes);
}

// The set is rebuilt from all definitions instead of being edited, so a label shared by two
// subscriptions stays captured when one of them is dropped.
Result<> SubscriptionService::refresh_capture(std::string_view database) {
  CaptureSet set;
  for (const SubscriptionDefinition& d : registry_.snapshot()) {
    // Payload mode Changes adds nothing to the set, which is also why create_subscription checks
    // selector names for line breaks only in the other modes.
    if (d.database != database || d.options.payload == PayloadMode::Changes) continue;
    for (const Selector& s : d.selectors) {
      (s.relationships ? set.captured_rel_types : set.captured_labels).insert(s.name);
    }
  }
  auto written = databases_.write(database, [&](Database& db) { return write_stream_capture(db, set); });
  // A database that is not open counts as success, so one of them cannot make open_catalog fail.
  if (!written && written.error().kind() == EngineError::Kind::DatabaseNotFound) return {};
  return written;
}

void SubscriptionService::update_stream_floor(std::string_view database) {
  std::lock_guard lock(floor_mu_);
  std::optional<std::uint64_t> floor = registry_.floor_for_database(database);
  // The lower of the two needs wins: consumers at 120 and replicas at 90 give 90. If only one side
  // has a floor it is used as it is, and with neither the stream gets kNoFloor.
  if (const auto replicas = databases_.replica_floor(database)) floor = floor ? std::min(*floor, *replicas) : *replicas;
  (void)databases_.read(database, [&](Database& db) -> Result<> {
    if (const auto stream = change_stream_of(db)) stream->set_floor(floor.value_or(kNoFloor));
    return {};
  });
}

void SubscriptionService::restore_stream_floors() {
  // A subscription without consumers holds where its first consumer would
  // begin, so retention keeps it until one comes.
  for (const SubscriptionDefinition& d : registry_.snapshot()) {
    (void)databases_.read(d.database, [&](Database& db) -> Result<> {
      // An error here ends only this callback, and its result is discarded, so a database without
      // a readable stream is passed over and the loop continues.
      const StreamBounds b = QDB_TRY(change_stream_bounds(db));
      std::uint64_t start = b.head.position;
      if (std::holds_alternative<SubscriptionStart::Earliest>(d.options.start.at)) start = b.earliest.position;
      if (const auto* at = std::get_if<ChangeId>(&d.options.start.at)) start = at->position;
      registry_.note_start_floor(d.name, start);
      return {};
    });
  }
  // Runs after every start floor is noted; an earlier update could compute a database's floor
  // without some of its subscriptions.
  for (const std::string& db : subscribed_databases()) update_stream_floor(db);
}

Result<> SubscriptionService::create_subscription(std::string name, std::string database,
                                                  std::vector<Selector> selectors, SubscriptionOptions options) {
  QDB_TRY(require_enabled());
  QDB_TRY(databases_.validate_name(name));
  if (name.starts_with("replica.")) {
    return Unexpected(EngineError::forbidden("subscription names starting 'replica.' are reserved for replica databases"));
  }
  if (is_system(database)) {
    return Unexpected(EngineError::forbidden(fmt::format("the {} database has no change stream", database)));
  }
  if (options.payload != PayloadMode::Changes) {
    for (const Selector& s : selectors) QDB_TRY(check_capture_name(s));
  }
  // Held to the end of the function, so no other holder of the administration lock, such as a
  // drop, runs between the checks, the catalog save and the row write.
  const auto admin = databases_.lock_admin();
  std::uint64_t start_floor = 0;
  bool before_values = false;
  QDB_TRY(databases_.read(database, [&](Database& db) -> Result<> {
    const StreamBounds b = QDB_TRY(change_stream_bounds(db));
    start_floor = b.head.position;
    if (std::holds_alternative<SubscriptionStart::Earliest>(options.start.at)) start_floor = b.earliest.position;
    if (const auto* at = std::get_if<ChangeId>(&options.start.at)) {
      // The epoch must match and the position may equal the earliest one: with earliest 40, a
      // start at 40 is accepted and 39 gives Expired.
      if (at->epoch != b.head.epoch || at->position < b.earliest.position) {
        return Unexpected(EngineError::subscription(SubscriptionErrorKind::Expired,
                                                    "the start change id is not in the stream's retained history"));
      }
      start_floor = at->position;
    }
    if (const auto st = require_change_stream(db)) before_values = st->before_values;
    return {};
  }));
  if (!before_values) {
    bool needs = options.payload == PayloadMode::Full;
    for (const Selector& s : selectors) {
      for (const SelectorOperation& op : s.operations) {
        // Only a property operation that names a change other than Delete needs old values; one
        // with no change kind, or with Delete, does not.
        if (op.kind == SelectorOperation::Kind::Property && op.change && *op.change != PropertyChange::Delete) {
          needs = true;
        }
      }
    }
    if (needs) {
      return Unexpected(EngineError::subscription(
          SubscriptionErrorKind::InvalidSelector,
          "PROPERTY … CREATE/UPDATE and payload 'full' need the stream's beforeValues; turn the change stream on "
          "with beforeValues: true"));
    }
  }
  // Taken before the selectors are moved into the definition; afterwards the vector could no
  // longer tell the two kinds apart.
  const std::string kind = selectors.empty() ? "events" : "queue";
  SubscriptionDefinition def{std::move(options), name, database, std::move(selectors),
                             millis_of(clock_.wall_nanos()), false};
  QDB_TRY(registry_.create(std::move(def)));
  // A failed save takes the definition out of the registry again, so memory does not keep a
  // subscription the catalog lacks.
  if (auto saved = save_catalog(); !saved) {
    (void)registry_.remove(name);
    return saved;
  }
  // The start floor has to be noted before update_stream_floor below, which reads the registry to
  // decide what the stream must retain.
  registry_.note_start_floor(name, start_floor);
  QDB_TRY(refresh_capture(database));
  update_stream_floor(database);
  return store_.put_subscription_row(name, database, kind);
}

Result<> SubscriptionService::alter_subscription(std::string_view name, const AlterSubscription& alter) {
  QDB_TRY(require_enabled());
  const std::string database = QDB_TRY(registry_.database_of(name));
  if (std::holds_alternative<AlterSubscription::Pause>(alter.action) ||
      std::holds_alternative<AlterSubscription::Resume>(alter.action)) {
    {
      const auto admin = databases_.lock_admin();
      const bool paused = std::holds_alternative<AlterSubscription::Pause>(alter.action);
      // The catalog is written only when set_paused returns true. The enclosing block then
      // releases the administration lock before the floor is updated.
      if (QDB_TRY(registry_.set_paused(name, paused))) QDB_TRY(save_catalog());
    }
    update_stream_floor(database);
    return {};
  }
  if (const auto* reset = std::get_if<AlterSubscription::Reset>(&alter.action)) {
    QDB_TRY(databases_.read(database, [&](Database& db) -> Result<> {
      DatabaseStreamReader reader(db);
      return registry_.seek_consumer(name, reset->consumer, reset->start, reader);
    }));
  } else {
    const auto& drop = std::get<AlterSubscription::DropConsumer>(alter.action);
    if (!QDB_TRY(registry_.drop_consumer(name, drop.consumer))) {
      return Unexpected(EngineError::subscription(
          SubscriptionErrorKind::NotFound, fmt::format("subscription '{}' has no consumer '{}'", name, drop.consumer)));
    }
  }
  // Stores a reset or a dropped consumer at once, without waiting for the flush thread's next
  // cycle.
  QDB_TRY(flush_subscription_state());
  update_stream_floor(database);
  return {};
}

Result<bool> SubscriptionService::drop_subscription(std::string_view name) {
  QDB_TRY(require_enabled());
  const auto admin = databases_.lock_admin();
  const auto database = registry_.database_of(name);
  // An unknown name is an ordinary false here, while alter_subscription returns the registry's
  // error for it.
  if (!database) return false;
  {
    // Removal, catalog save and row deletion form one step against the flush, which cannot take or
    // write consumers in between. The mutex is released before the calls below go back to the
    // database.
    std::lock_guard flush(flush_mu_);
    (void)registry_.remove(name);
    QDB_TRY(save_catalog());
    QDB_TRY(store_.delete_subscription_rows(std::string(name)));
  }
  QDB_TRY(refresh_capture(*database));
  update_stream_floor(*database);
  return true;
}

// Does not take the administration lock itself: it is a plain std::mutex, so locking it again on
// the caller's thread would deadlock. It also works while streams are disabled.
Result<> SubscriptionService::drop_database_subscriptions(std::string_view database) {
  const std::vector<std::string> names = registry_.names_for_database(database);
  if (names.empty()) return {};
  std::lock_guard flush(flush_mu_);
  for (const std::string& n : names) (void)registry_.remove(n);
  QDB_TRY(save_catalog());
  for (const std::string& n : names) QDB_TRY(store_.delete_subscription_rows(n));
  return {};
}

Result<std::vector<Delivery>> SubscriptionService::read_subscription(std::string_view name, std::string_view consumer,
                                                                     std::uint64_t max,
                                                                     std::chrono::milliseconds wait) {
  QDB_TRY(require_enabled());
  if (consumer.empty()) return Unexpected(EngineError::query("a consumer name is required"));
  const std::string database = QDB_TRY(registry_.database_of(name));
  // A negative wait counts as zero, which means one poll and an immediate return, with or without
  // items.
  const std::uint64_t deadline =
      clock_.mono_nanos() + static_cast<std::uint64_t>(std::max<std::int64_t>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), 0));
  while (true) {
    std::vector<Delivery> batch;
    std::shared_ptr<ChangeStream> stream;
    std::uint64_t seen = 0;
    QDB_TRY(databases_.read(database, [&](Database& db) -> Result<> {
      DatabaseStreamReader reader(db);
      batch = QDB_TRY(registry_.poll(name, consumer, max, reader));
      stream = change_stream_of(db);
      if (!stream) {
        batch.clear();
        return Unexpected(db.missing_stream_error());
      }
      // Read in the same callback as the poll, so the wait below starts from what this round could
      // see and not from a newer position.
      seen = stream->status().current.position;
      return {};
    }));
    if (!batch.empty()) return batch;
    const std::uint64_t now = clock_.mono_nanos();
    // Time running out is not an error: the caller receives an empty batch.
    if (now >= deadline) return batch;
    // Wakes at least once a second, so an item that became due for
    // redelivery is served without a new change arriving.
    const auto left = std::chrono::nanoseconds(deadline - now);
    // The wait happens outside the database's lock, with the shared pointer keeping the stream
    // alive. A wait of 2.5 s is split into slices of 1 s, 1 s and about 0.5 s, with a poll after
    // each.
    stream->wait_past(seen, std::min<std::chrono::nanoseconds>(left, kWaitSlice));
  }
}

Result<std::uint64_t> SubscriptionService::ack(std::string_view name, std::span<const std::string> ids) {
  QDB_TRY(require_enabled());
  // No retry delay marks the ids as acknowledged; nack calls the same method with one, and a delay
  // of zero is still a nack.
  return registry_.settle(name, ids, std::nullopt);
}

Result<std::uint64_t> SubscriptionService::nack(std::string_view name, std::span<const std::string> ids,
                                                std::chrono::milliseconds retry) {
  QDB_TRY(require_enabled());
  return registry_.settle(name, ids, timeout_of(retry));
}

Result<> SubscriptionService::flush_subscription_state() {
  // Success without work, so the flush thread and its final cycle do nothing while streams are
  // disabled.
  if (!enabled_) return {};
  for (const std::string& db : databases_.forget_silent_followers()) update_stream_floor(db);
  const std::vector<std::string> dbs = subscribed_databases();
  for (const std::string& db : dbs) {
    (void)databases_.read(db, [&](Database& d) -> Result<> {
      DatabaseStreamReader reader(d);
      registry_.expire_consumers(db, reader);
      return {};
    });
  }
  {
    std::lock_guard flush(flush_mu_);
    // Taken under the flush mutex, after the expiry above, so consumers that it changed can be
    // stored in this same cycle.
    ConsumerFlush taken = registry_.dirty_consumers();
    // Dead letters before positions: a crash between the two must not
    // leave a position past an item whose dead letter was never stored. A
    // consumer's first dead letters wait for its first row.
    const auto written = [&]() -> Result<> {
      std::vector<const DeadLetter*> unlinked;
      for (const DeadLetter& d : taken.dead_letters) {
        // False means the consumer has no row yet. The pointer stays valid because the batch is
        // not modified until all writes are done.
        if (!QDB_TRY(store_.add_dead_letter(d))) unlinked.push_back(&d);
      }
      for (const ConsumerRecord& r : taken.records) QDB_TRY(store_.put_consumer_row(r));
      for (const DeadLetter* d : unlinked) (void)QDB_TRY(store_.add_dead_letter(*d));
      for (const auto& [s, n] : taken.removed) QDB_TRY(store_.delete_consumer_row(s, n));
      return {};
    }();
    // The lambda turns any failed write into this one result, and the batch goes back to the
    // registry for a later cycle.
    if (!written) {
      registry_.requeue(std::move(taken));
      return written;
    }
  }
  // Reached only after the writes succeed, so this pass does not move a floor on the strength of
  // positions that were not stored.
  for (const std::string& db : dbs) update_stream_floor(db);
  return {};
}

void SubscriptionService::start_flush_thread(std::chrono::milliseconds interval,
                                             std::function<void(const EngineError&)> on_error) {
  // Assigning to a std::thread that is still joinable ends the process, so a running thread is
  // joined first. Only then may the stop flag be cleared.
  stop_flush_thread();
  {
    std::lock_guard lock(thread_mu_);
    thread_stop_ = false;
  }
  flush_thread_ = std::thread([this, interval, on_error = std::move(on_error)] {
    pthread_setname_np(pthread_self(), "qdb-sub-flush");
    while (true) {
      {
        std::unique_lock lock(thread_mu_);
        // True means stop was requested, even if the notification came before the wait began;
        // false means the interval passed. The lock is released before the flush, so a stop
        // request need not wait for it to set the flag.
        if (thread_wake_.wait_for(lock, interval, [&] { return thread_stop_; })) break;
      }
      if (auto r = flush_subscription_state(); !r && on_error) on_error(r.error());
    }
    (void)flush_subscription_state();  // what changed since the last cycle
  });
}

// Must not be called from on_error, which runs on the flush thread and would make it join itself.
// Without a running thread it only sets the flag.
void SubscriptionService::stop_flush_thread() {
  {
    std::lock_guard lock(thread_mu_);
    thread_stop_ = true;
  }
  thread_wake_.notify_all();
  if (flush_thread_.joinable()) flush_thread_.join();
}

}  // namespace qdb
