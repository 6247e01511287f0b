// selection.h: what a consumer receives: the refill of its pending queue
// (the database's snapshot first when it started from one, then the
// stream), one item per event for a subscription without selectors, one
// item per changed element per transaction for one with selectors, each
// row shaped by the subscription's payload mode.
//
// Called under the subscription's lock; matching and projection never fail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "changes/subscriptions/consumer.h"
#include "changes/subscriptions/definition.h"

namespace qdb {

// The most events or snapshot elements one refill scans.
inline constexpr std::uint64_t kRefillScanLimit = 50000;
// The largest batch a selector refill grows to while one transaction does
// not fit.
inline constexpr std::uint64_t kMaxRefillBatch = 100000;

// The row value of an item.
Value project_event_payload(PayloadMode mode, const Value& parts, const Value& event);
// {snapshot: true}.
Value snapshot_metadata();
// The items of a subscription with selectors for one transaction's events.
std::vector<PendingItem> group_queue_items(const SubscriptionDefinition& def, std::span<const ChangeEvent> run);
// A snapshot item, none when the subscription's selectors skip the element.
std::optional<PendingItem> snapshot_item(const SubscriptionDefinition& def, bool rels, std::uint64_t id, Value element);
// The item of one event of a subscription without selectors.
PendingItem event_item(const SubscriptionDefinition& def, ChangeEvent e);
// Fills the pending queue towards `room` items, moving the snapshot cursor
// and the read position; the reader's errors are returned, with what was
// queued before them kept.
Result<> select_subscription_events(const SubscriptionDefinition& def, Consumer& consumer, std::uint64_t room,
                                    StreamReader& reader);

}  // namespace qdb
