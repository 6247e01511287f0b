/*
 * Fills a consumer's pending queue from a StreamReader, turning snapshot elements and change
 * events into PendingItems. The snapshot is drained first, and change events are read only once
 * its cursor is cleared. Without selectors each event becomes one item; with selectors, the
 * matching events of one transaction are grouped by element. Progress lives in the Consumer
 * (snapshot_cursor, read_position, pending), so a refill that stops early goes on from there at
 * the next call.
 */
#include "changes/subscriptions/selection.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace qdb {
namespace {

// Null both for a missing key and for a value that is not a map, so callers need no kind check
// first. The pointer borrows from `map`.
const Value* field(const Value& map, std::string_view key) {
  return map.kind() == Value::Kind::Map ? map.as_map().find(key) : nullptr;
}

// False for an empty selector list, so a definition without selectors has to be handled before
// calling this.
bool selected(const SubscriptionDefinition& def, const Value& event) {
  return std::any_of(def.selectors.begin(), def.selectors.end(), [&](const Selector& s) { return s.matches(event); });
}

}  // namespace

Value snapshot_metadata() { return map_from_entries({{"snapshot", Value::boolean(true)}}); }

// Null `parts` are rebuilt only for events whose type ends in ".snapshot": labels and properties
// become the "after" state, with "before" and "keys" null. Other events keep the null.
Value project_event_payload(PayloadMode mode, const Value& parts, const Value& event) {
  Value c = parts;
  if (c.kind() == Value::Kind::Null) {
    const Value* type = field(event, "type");
    if (type != nullptr && type->kind() == Value::Kind::String && type->as_string().ends_with(".snapshot")) {
      std::vector<MapEntry> after;
      if (const Value* l = field(event, "labels")) after.push_back({"labels", *l});
      if (const Value* p = field(event, "properties")) after.push_back({"properties", *p});
      c = map_from_entries(
          {{"after", map_from_entries(std::move(after))}, {"before", Value::null()}, {"keys", Value::null()}});
    }
  }
  switch (mode) {
    case PayloadMode::Changes: return Value::null();
    case PayloadMode::Full: return c;
    case PayloadMode::Keys: break;
  }
  if (c.kind() != Value::Kind::Map) return Value::null();
  const Value* keys = field(c, "keys");
  Value labels = Value::null();
  const auto usable = [](const Value* v) { return v != nullptr && v->kind() != Value::Kind::Null; };
  const Value* after = field(c, "after");
  const Value* before = field(c, "before");
  // The state before the change supplies the labels only when "after" is missing or null.
  const Value* chosen = usable(after) ? after : usable(before) ? before : nullptr;
  if (chosen != nullptr) {
    if (const Value* l = field(*chosen, "labels")) labels = *l;
  }
  return map_from_entries({{"keys", keys != nullptr ? *keys : Value::null()}, {"labels", std::move(labels)}});
}

PendingItem event_item(const SubscriptionDefinition& def, ChangeEvent e) {
  // Built first, because the return statement moves the event out of `e`.
  Value row = project_event_payload(def.options.payload, e.payload_parts, e.event);
  return PendingItem{DeliveryKey::change(e.position, e.index), std::move(e.commit), std::move(e.event), Value::null(),
                     std::move(row), std::move(e.change_id)};
}

// None when selectors exist and none matches. `element` is copied into the row and the changes
// before its final move into the item.
std::optional<PendingItem> snapshot_item(const SubscriptionDefinition& def, bool rels, std::uint64_t id, Value element) {
  const bool with_selectors = !def.selectors.empty();
  if (with_selectors && !selected(def, element)) return std::nullopt;
  PendingItem item;
  item.key = DeliveryKey::snapshot(rels, id);
  item.metadata = snapshot_metadata();
  item.row = project_event_payload(def.options.payload, Value::null(), element);
  item.changes = with_selectors ? Value::list({element}) : Value::null();
  item.event = std::move(element);
  return item;
}

// `run` must hold a single transaction, since an item takes its key, commit, event and row from
// the element's first matching event. Matching events on A, B, A give two items: A with two
// changes, B with one.
std::vector<PendingItem> group_queue_items(const SubscriptionDefinition& def, std::span<const ChangeEvent> run) {
  std::vector<PendingItem> items;
  std::vector<std::vector<Value>> changes;
  std::unordered_map<std::string, std::size_t> by_element;
  for (const ChangeEvent& e : run) {
    if (e.event.kind() != Value::Kind::Map || !selected(def, e.event)) continue;
    const Value* id = field(e.event, "elementId");
    if (id == nullptr || id->kind() != Value::Kind::String) continue;
    const Value* type = field(e.event, "type");
    const bool node = type != nullptr && type->kind() == Value::Kind::String && type->as_string().starts_with("node.");
    // The prefix keeps a node apart from a non-node that has the same elementId.
    std::string key = (node ? "n" : "r") + std::string(id->as_string());
    // items.size() is the index the new item will get; a known element keeps its earlier index.
    // `items` and `changes` must therefore grow together.
    auto [it, fresh] = by_element.try_emplace(std::move(key), items.size());
    if (fresh) {
      items.push_back(PendingItem{DeliveryKey::change(e.position, e.index), e.commit, e.event, Value::null(),
                                  project_event_payload(def.options.payload, e.payload_parts, e.event), e.change_id});
      changes.emplace_back();
    }
    changes[it->second].push_back(e.event);
  }
  for (std::size_t i = 0; i < items.size(); ++i) items[i].changes = Value::list(std::move(changes[i]));
  return items;
}

// `room` bounds the total pending count, not the number added. It is checked between batches, so a
// batch or a run can take the queue past it.
Result<> select_subscription_events(const SubscriptionDefinition& def, Consumer& consumer, std::uint64_t room,
                                    StreamReader& reader) {
  std::uint64_t scanned = 0;
  const std::uint64_t batch_floor = std::max<std::uint64_t>(room, 256);
  while (consumer.snapshot_cursor) {
    if (consumer.pending.size() >= room || scanned >= kRefillScanLimit) return {};
    const auto [rels, next] = *consumer.snapshot_cursor;
    StreamReader::SnapshotBatch batch = QDB_TRY(reader.snapshot_batch(rels, next, batch_floor));
    if (batch.more) {
      // The cursor moves only after a successful read: through the elements with `rels` false,
      // then to (true, 0), then cleared.
      consumer.snapshot_cursor = std::pair(rels, batch.next);
    } else if (!rels) {
      consumer.snapshot_cursor = std::pair(true, std::uint64_t{0});
    } else {
      consumer.snapshot_cursor.reset();
    }
    for (auto& [id, element] : batch.elements) {
      if (auto item = snapshot_item(def, rels, id, std::move(element))) consumer.pending.push_back(std::move(*item));
    }
    // Charges the requested size, not the number returned, so sparse batches also use up the scan
    // limit.
    scanned += batch_floor;
  }
  if (def.selectors.empty()) {
    if (consumer.pending.size() >= room) return {};
    // The check above keeps this subtraction from wrapping.
    const std::uint64_t limit = std::max<std::uint64_t>(room - consumer.pending.size(), 1);
    std::vector<ChangeEvent> events = QDB_TRY(reader.read_events(consumer.read_position, limit));
    for (ChangeEvent& e : events) {
      // Advances event by event, so a limit that falls inside a transaction resumes at its next
      // event.
      consumer.read_position = ChangeId{consumer.read_position.epoch, e.position, e.index};
      consumer.pending.push_back(event_item(def, std::move(e)));
    }
    return {};
  }
  std::uint64_t batch = batch_floor;
  while (scanned < kRefillScanLimit && consumer.pending.size() < room) {
    std::vector<ChangeEvent> events = QDB_TRY(reader.read_events(consumer.read_position, batch));
    if (events.empty()) return {};
    scanned += events.size();
    // Runs of one transaction each.
    std::vector<std::span<const ChangeEvent>> runs;
    for (std::size_t i = 0; i < events.size();) {
      std::size_t j = i;
      while (j < events.size() && events[j].position == events[i].position) ++j;
      runs.emplace_back(events.data() + i, j - i);
      i = j;
    }
    // Only a full batch can have cut its last transaction short; a smaller one reached the current
    // end of the stream.
    const bool full = events.size() >= batch;
    bool partial = full && !events.back().last_in_commit;
    if (partial && runs.size() > 1) {
      // With position 10 whole and 11 cut, only 10 is consumed here and read_position stays before
      // 11.
      runs.pop_back();  // read again, whole, next time
      partial = false;
    } else if (partial && batch < kMaxRefillBatch) {
      // One transaction filled the whole batch, so it is read again from the same position with a
      // larger one, such as 256 and then 1024, up to kMaxRefillBatch.
      batch = std::min(batch * 4, kMaxRefillBatch);
      continue;
    }
    for (const std::span<const ChangeEvent> run : runs) {
      for (PendingItem& item : group_queue_items(def, run)) consumer.pending.push_back(std::move(item));
      // A transaction too large for one read goes on from its last event
      // at the next refill, so none of its events is skipped.
      const std::uint32_t through = partial ? run.back().index : kWholeCommit;
      // Moves on even when no event in the run was selected, so unmatched transactions are not
      // scanned again.
      consumer.read_position = ChangeId{consumer.read_position.epoch, run.front().position, through};
    }
    if (!full) return {};
  }
  return {};
}

}  // namespace qdb
