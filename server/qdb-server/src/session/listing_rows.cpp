/*
 * Turns database, subscription, delivery and replica records into rows of values, one function per
 * listing. A row carries no column names: a value belongs to the column at the same position in
 * the matching name list, so a list and its row function have to change together. Unsigned
 * counters and durations pass through shared helpers that cap them at the largest signed 64-bit
 * integer. Fields without a value become null, so a row keeps its full width.
 */
#include "session/listing_rows.h"

#include <limits>

namespace qdb::session {

namespace {

// Held as unsigned so that it can be compared with unsigned counters before they are cast to
// signed.
constexpr std::uint64_t kMaxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Value text(std::string_view s) { return Value::string(s); }

Value optional_text(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value::null(); }

// Joins the selectors' display texts with single spaces; no selectors give an empty text.
std::string selector_texts(const std::vector<Selector>& selectors) {
  std::string out;
  for (const Selector& s : selectors) {
    if (!out.empty()) out += ' ';
    out += s.display();
  }
  return out;
}

}  // namespace

// The cap comes before the cast: 2^63 would otherwise turn negative, and here it becomes 2^63 - 1.
Value saturating_integer(std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(std::min(n, kMaxInt))); }

// Nanoseconds are cut down to whole milliseconds, not rounded: 2 s and 1,999,999 ns give 2000 + 1
// = 2001.
Value duration_millis(std::uint64_t seconds, std::uint32_t nanos) {
  std::uint64_t ms = 0;
  // The sum is tried only if the product fits. When either step overflows, ms holds a wrapped
  // number, so it is replaced by the cap.
  if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(ms, nanos / 1'000'000, &ms)) ms = kMaxInt;
  return saturating_integer(ms);
}

Value duration_millis(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned as it is, it would become a huge one.
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  // Splits the count into seconds and the remaining nanoseconds: 1,500,000,000 ns become 1 s and
  // 500,000,000 ns, shown as 1500.
  return duration_millis(n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000));
}

const std::vector<std::string> kShowDatabasesColumns = {
    "name",          "type",          "aliases", "access", "address", "role",   "writer",       "requestedStatus",
    "currentStatus", "statusMessage", "default", "home",   "engine",  "storageFormat", "writtenBy"};
// The first ten columns describe the subscription itself, and the nine from "consumer" on describe
// one consumer of it.
const std::vector<std::string> kSubscriptionColumns = {
    "name",     "database", "kind",          "payload",  "selectors", "state",    "start",
    "ackTimeoutMs", "maxDeliveries", "maxLag", "consumer", "consumerState", "position", "inFlight",
    "delivered", "acked", "redelivered", "deadLettered", "lastSeenMs"};
const std::vector<std::string> kDeliveryColumns = {"deliveryId", "changeId", "txId",    "seq", "deliveryCount",
                                                   "metadata",   "event",    "changes", "row"};
const std::vector<std::string> kReplicaColumns = {"name",      "source", "mode",         "state",
                                                  "appliedTxId", "sourceTxId", "lagTx", "applyDelayMs",
                                                  "lastAppliedCommitMs", "error"};

// The address and the home database's name come from the caller, since the record holds neither.
// Status, type and aliases are the same constants for every database.
std::vector<Value> database_row(const DatabaseListing& db, std::string_view address, std::string_view home) {
  // A read replica takes no writes: it is listed as what it is.
  const bool replica = db.read_replica;
  const bool is_home = db.name == home;
  // Stays "unknown" when the record names no engine.
  const char* engine = "unknown";
  if (db.engine) {
    switch (*db.engine) {
      case StorageEngine::Resident: engine = "resident"; break;
      case StorageEngine::Hybrid: engine = "hybrid"; break;
      case StorageEngine::Paged: engine = "paged"; break;
    }
  }
  return {text(db.name),
          text("standard"),
          Value::list({}),
          text(replica ? "read-only" : "read-write"),
          text(address),
          text(replica ? "secondary" : "primary"),
          Value::boolean(!replica),
          text("online"),
          text("online"),
          text(""),
          Value::boolean(is_home),
          Value::boolean(is_home),
          text(engine),
          db.storage ? text(db.storage->format) : Value::null(),
          db.storage ? optional_text(db.storage->written_by) : Value::null()};
}

// A subscription with selectors is shown as "queue", one without as "events".
std::vector<Value> subscription_row(const SubscriptionListingRow& row) {
  const SubscriptionDefinition& d = row.definition;
  std::vector<Value> out = {text(d.name),
                            text(d.database),
                            text(d.selectors.empty() ? "events" : "queue"),
                            text(payload_mode_name(d.options.payload)),
                            text(selector_texts(d.selectors)),
                            text(d.paused ? "paused" : "active"),
                            text(d.options.start.display()),
                            duration_millis(d.options.ack_timeout.seconds, d.options.ack_timeout.nanos),
                            Value::integer(d.options.max_deliveries),
                            d.options.max_lag ? saturating_integer(*d.options.max_lag) : Value::null()};
  if (!row.consumer) {
    // Without a consumer the ten values built so far are padded with nulls to the width of the
    // column list, so the row still lines up with its header.
    out.resize(kSubscriptionColumns.size(), Value::null());
    return out;
  }
  // From here on the order of the pushes is the column order, starting at "consumer".
  const ConsumerRecord& c = *row.consumer;
  out.push_back(text(c.name));
  out.push_back(text(consumer_state_name(c.state)));
  out.push_back(text(c.position.text()));
  out.push_back(saturating_integer(row.in_flight));
  out.push_back(saturating_integer(c.delivered));
  out.push_back(saturating_integer(c.acked));
  out.push_back(saturating_integer(c.redelivered));
  out.push_back(saturating_integer(c.dead_lettered));
  out.push_back(saturating_integer(c.last_seen_ms));
  return out;
}

// The position fills the "txId" column. "seq" is null for a delivery that is not a change, as its
// index is then not shown.
std::vector<Value> delivery_row(const Delivery& d) {
  return {text(d.delivery_id),
          text(d.change_id),
          saturating_integer(d.position),
          d.is_change ? Value::integer(d.index) : Value::null(),
          Value::integer(d.attempt),
          d.metadata,
          d.event,
          d.changes,
          d.row};
}

std::vector<Value> replica_status_row(const server::ReplicaStatus& r) {
  // The subtraction is unsigned, so it is guarded: source 120 and applied 100 give 20, while
  // source 100 and applied 120 give 0 instead of a wrapped number.
  const std::uint64_t lag = r.source_position > r.applied ? r.source_position - r.applied : 0;
  return {text(r.name),
          text(r.source),
          text(r.mode == server::ReplicaMode::Backup ? "backup" : "readonly"),
          text(r.state),
          saturating_integer(r.applied),
          saturating_integer(r.source_position),
          saturating_integer(lag),
          duration_millis(r.apply_delay),
          saturating_integer(r.last_applied_commit_ms),
          optional_text(r.error)};
}

}  // namespace qdb::session
