/*
 * Turns a consumer record into its stored columns and implements the store in memory. Each
 * operation runs inside the mutex around the rows, and the changing ones go through one helper
 * that can refuse them and counts them. Consumers are keyed by subscription and name, and a dead
 * letter is kept only while its consumer has a row.
 */
#include "changes/subscriptions/subscription_store.h"

#include <algorithm>

namespace qdb {
namespace {

// Stored integers are signed, so 9223372036854775808 is written as 9223372036854775807 instead of
// turning negative.
Value clamped(std::uint64_t v) {
  return Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(v, 9223372036854775807ull)));
}

}  // namespace

// The order is the row format that decode_consumer_row reads, so a column cannot move on one side
// alone. Both snapshot columns are null unless a snapshot is in progress.
std::vector<Value> consumer_row_values(const ConsumerRecord& r) {
  return {Value::string(r.subscription),
          Value::string(r.name),
          clamped(r.generation),
          Value::string(r.position.text()),
          r.snapshot_rels ? Value::boolean(*r.snapshot_rels) : Value::null(),
          r.snapshot_rels ? clamped(r.snapshot_next) : Value::null(),
          Value::string(consumer_state_name(r.state)),
          clamped(r.delivered),
          clamped(r.acked),
          clamped(r.nacked),
          clamped(r.redelivered),
          clamped(r.dead_lettered),
          clamped(r.last_seen_ms),
          clamped(r.last_ack_ms)};
}

namespace {

// The failure check precedes the change, so a refused write leaves the rows and the count
// untouched.
template <class F>
Result<> write(Mutex<MemorySubscriptionStore::Rows>& rows, F&& f) {
  return rows.with([&](MemorySubscriptionStore::Rows& r) -> Result<> {
    if (r.failing) return Unexpected(EngineError::io("system_streams cannot be written"));
    ++r.writes;
    f(r);
    return {};
  });
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> MemorySubscriptionStore::load_catalog() {
  return rows.with([](const Rows& r) { return r.catalog; });
}

Result<> MemorySubscriptionStore::save_catalog(std::span<const std::uint8_t> bytes) {
  return write(rows, [&](Rows& r) { r.catalog.emplace(bytes.begin(), bytes.end()); });
}

// Returns encoded columns, not records, so loading takes the same decoding path as with any other
// store.
Result<std::vector<std::vector<Value>>> MemorySubscriptionStore::load_consumer_rows() {
  return rows.with([](const Rows& r) {
    std::vector<std::vector<Value>> out;
    for (const auto& [_, rec] : r.consumers) out.push_back(consumer_row_values(rec));
    return out;
  });
}

Result<> MemorySubscriptionStore::put_subscription_row(const std::string& name, const std::string& database,
                                                       const std::string& kind) {
  return write(rows, [&](Rows& r) { r.subscriptions[name] = {database, kind}; });
}

Result<> MemorySubscriptionStore::delete_subscription_rows(const std::string& name) {
  return write(rows, [&](Rows& r) {
    std::erase_if(r.consumers, [&](const auto& e) { return e.first.first == name; });
    std::erase_if(r.dead_letters, [&](const DeadLetter& d) { return d.subscription == name; });
    r.subscriptions.erase(name);
  });
}

Result<> MemorySubscriptionStore::put_consumer_row(const ConsumerRecord& record) {
  return write(rows, [&](Rows& r) { r.consumers[{record.subscription, record.name}] = record; });
}

Result<> MemorySubscriptionStore::delete_consumer_row(const std::string& subscription, const std::string& name) {
  // Both erasures share one lock, so no reader sees dead letters without their consumer.
  return write(rows, [&](Rows& r) {
    r.consumers.erase({subscription, name});
    std::erase_if(r.dead_letters,
                  [&](const DeadLetter& d) { return d.subscription == subscription && d.consumer == name; });
  });
}

// Without the consumer's row nothing is stored and false comes back, which lets the flush try
// again after writing that row. A failing store returns an error instead.
Result<bool> MemorySubscriptionStore::add_dead_letter(const DeadLetter& letter) {
  bool linked = false;
  QDB_TRY(write(rows, [&](Rows& r) {
    linked = r.consumers.contains({letter.subscription, letter.consumer});
    if (linked) r.dead_letters.push_back(letter);
  }));
  return linked;
}

}  // namespace qdb
