/*
 * Keeps the subscriptions and their consumers in memory and hands out stream changes as deliveries
 * that are later settled by id. poll moves items from pending to in flight, settle removes them or
 * sets a new deadline, and advance_position then commits everything before the smallest unsettled
 * item. Changed consumers are marked dirty; dirty_consumers drains them for storing, requeue takes
 * back a failed flush, and restore rebuilds the state from stored records. Each subscription has
 * its own lock, and where it is held together with the map's, in restore, the map's is taken
 * first.
 */
#include "changes/subscriptions/registry.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "changes/subscriptions/selection.h"

namespace qdb {
namespace {

// Stops at the largest value. A deadline far in the future must not wrap into the past, where the
// item would be due at once.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}

// Uses a 128-bit product, since about 18.4 billion seconds already fill 64 bits of nanoseconds.
// Larger timeouts become the maximum, which works as no timeout at all.
std::uint64_t timeout_nanos(const Timeout& t) {
  const unsigned __int128 n = static_cast<unsigned __int128>(t.seconds) * 1000000000u + t.nanos;
  return n > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(n);
}

EngineError paused_error(std::string_view sub) {
  return EngineError::subscription(SubscriptionErrorKind::Paused, fmt::format("subscription '{}' is paused", sub));
}
EngineError expired_error(std::string_view sub, std::string_view consumer) {
  return EngineError::subscription(SubscriptionErrorKind::Expired,
                                   fmt::format("consumer '{}' of '{}' expired; reset it to continue", consumer, sub));
}
EngineError reset_required_error(std::string_view sub, std::string_view consumer) {
  return EngineError::subscription(
      SubscriptionErrorKind::ResetRequired,
      fmt::format("the stream behind '{}' started a new history; reset consumer '{}'", sub, consumer));
}

// Writes v in hex without leading zeros at out; returns the end.
char* put_hex(char* out, std::uint64_t v) {
  // Rounds the number of significant bits up to whole hex digits. 0x1a has 5 bits and 59 leading
  // zeros, so (67 - 59) / 4 gives 2 digits. Zero is handled apart because the builtin is undefined
  // for it. The digits are then filled in from the last to the first.
  const int digits = v == 0 ? 1 : (67 - __builtin_clzll(v)) / 4;
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  }
  return out + digits;
}

// "{generation}.{c|n|r}{position or id}.{index}.{attempt}.{consumer}", hex
// without leading zeros. Made in one piece, so a short id stays within the
// string's own buffer.
std::string delivery_id(std::uint64_t generation, const DeliveryKey& k, std::uint32_t attempt, std::string_view name) {
  // The longest head is 53 bytes: two numbers of 16 digits, two of 8, the kind letter and four
  // dots. As an example, generation 0, position 26, index 2, attempt 1 and consumer "w" give
  // "0.c1a.2.1.w". The name has no fixed length and is therefore appended outside the buffer.
  char buf[64];
  char* e = put_hex(buf, generation);
  *e++ = '.';
  *e++ = k.is_change() ? 'c' : k.rel ? 'r' : 'n';
  e = put_hex(e, k.value);
  *e++ = '.';
  e = put_hex(e, k.is_change() ? k.index : 0);
  *e++ = '.';
  e = put_hex(e, attempt);
  *e++ = '.';
  const auto head = static_cast<std::size_t>(e - buf);
  std::string id;
  id.reserve(head + name.size());
  id.append(buf, head).append(name);
  return id;
}

// The item's values move into the delivery: in flight, only its key stays.
Delivery make_delivery(const Consumer& c, PendingItem&& item, std::uint32_t attempt, std::string_view name) {
  Delivery d;
  d.delivery_id = delivery_id(c.generation, item.key, attempt, name);
  d.is_change = item.key.is_change();
  d.index = item.key.index;
  // A snapshot element has no change of its own, so it carries the consumer's committed position
  // as its change id.
  if (!d.is_change) {
    d.change_id = c.position.text();
  } else if (!item.change_id.empty()) {
    d.change_id = std::move(item.change_id);
  } else {
    // The key holds no epoch. The one of read_position applies, since pending and in-flight
    // changes belong to the history the consumer is reading.
    d.change_id = ChangeId{c.read_position.epoch, item.key.value, item.key.index}.text();
  }
  d.position = d.is_change ? item.key.value : c.position.position;
  d.metadata = std::move(item.metadata);
  d.event = std::move(item.event);
  d.changes = std::move(item.changes);
  d.row = std::move(item.row);
  d.attempt = attempt;
  return d;
}

// Serves both directions between a consumer and its record, and carries the totals over to the new
// consumer in a seek. A new counter must be added here or it is lost on those paths.
template <class From, class To>
void copy_counters(const From& from, To& to) {
  to.delivered = from.delivered;
  to.acked = from.acked;
  to.nacked = from.nacked;
  to.redelivered = from.redelivered;
  to.dead_lettered = from.dead_lettered;
}

// The consumer name is a view into the parsed text, so that text must outlive this value.
struct ParsedId {
  std::uint64_t generation;
  DeliveryKey key;
  std::uint32_t attempt;
  std::string_view consumer;
};

// The value of each hex digit, upper or lower case; 0xFF for any other byte.
constexpr auto kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::uint8_t>(10 + c);
  return t;
}();

// One dot-ended field of a delivery id as parse_hex_number reads it (an
// optional '+', then hex digits that fit `bits`), consumed with its dot.
// Every id a settle names passes here: a pass over its bytes, no search.
// (An optional return would come back through a byte store and a wider
// load, which stalls.)
bool take_hex_field(std::string_view& rest, unsigned bits, std::uint64_t& out) {
  std::size_t i = 0;
  if (i < rest.size() && rest[i] == '+') ++i;
  const std::size_t first = i;
  std::uint64_t v = 0;
  for (; i < rest.size() && rest[i] != '.'; ++i) {
    const std::uint8_t d = kHexValue[static_cast<unsigned char>(rest[i])];
    // The width is checked before the shift: with 32 bits, a value that already uses its top four
    // bits cannot take another digit. Leading zeros never trip this. On failure neither the text
    // nor the output has changed.
    if (d > 15 || (v >> (bits - 4)) != 0) return false;
    v = (v << 4) | d;
  }
  // Refuses a field without digits and one that is not closed by a dot.
  if (i == first || i == rest.size()) return false;
  rest.remove_prefix(i + 1);
  out = v;
  return true;
}

// Reverses delivery_id. Failure is an empty result, not an error, and settle passes over such an
// id.
std::optional<ParsedId> parse_delivery_id(std::string_view id) {
  ParsedId p;
  std::uint64_t gen, num, index, attempt;
  if (!take_hex_field(id, 64, gen) || id.empty() || id.front() == '.') return std::nullopt;
  const char kind = id.front();
  id.remove_prefix(1);
  if (!take_hex_field(id, 64, num) || !take_hex_field(id, 64, index) || !take_hex_field(id, 32, attempt)) {
    return std::nullopt;
  }
  if (kind == 'c') {
    // The index is read with 64 bits and must fit the 32 of the key; a silent cut could name a
    // different event. For snapshot kinds the index is not used.
    if (index > 0xFFFFFFFFull) return std::nullopt;
    p.key = DeliveryKey::change(num, static_cast<std::uint32_t>(index));
  } else if (kind == 'n' || kind == 'r') {
    p.key = DeliveryKey::snapshot(kind == 'r', num);
  } else {
    return std::nullopt;
  }
  p.generation = gen;
  p.attempt = static_cast<std::uint32_t>(attempt);
  // What is left after the fourth dot is the name as a whole. Because fields are taken from the
  // front, a consumer called "a.b" keeps its dot.
  p.consumer = id;
  return p;
}

// Reads a stored number leniently: another type or a negative value counts as zero, so the casts
// to unsigned in the row decoder cannot produce huge numbers.
std::int64_t as_count(const Value& v) {
  return v.kind() == Value::Kind::Int && v.as_int() > 0 ? v.as_int() : 0;
}

}  // namespace

EngineError no_subscription_error(std::string_view name) {
  return EngineError::subscription(SubscriptionErrorKind::NotFound, fmt::format("no subscription '{}'", name));
}

// Commits up to just before the smallest change still pending or in flight. If that is position
// 10, index 3, the result is 10 with index 2; if it is index 0, the result is the whole commit 9.
// Changes settled out of order beyond that point stay uncommitted and may be delivered again after
// a restore.
void Consumer::advance_position() {
  // Pending items stand in key order (the snapshot's, then the stream's)
  // and the in-flight map is ordered, so the smallest keys are at the
  // fronts: no walk over either per settlement.
  const auto first_change = std::find_if(pending.begin(), pending.end(),
                                         [](const PendingItem& p) { return p.key.is_change(); });
  // Snapshot keys have tag 0 and sort before all changes, so this lands on the smallest change in
  // flight.
  const auto flying = in_flight.lower_bound(DeliveryKey::change(0, 0));
  const bool snapshot_left =
      first_change != pending.begin() || (!in_flight.empty() && !in_flight.begin()->first.is_change());
  // The snapshot ends only when the scan is finished and its last element is settled. Here the
  // flag is only ever cleared.
  if (!snapshot_cursor && !snapshot_left) snapshot_phase = false;
  std::optional<DeliveryKey> smallest_change;
  if (first_change != pending.end()) smallest_change = first_change->key;
  if (flying != in_flight.end() && (!smallest_change || flying->first < *smallest_change)) {
    smallest_change = flying->first;
  }
  if (smallest_change) {
    const std::uint64_t p = smallest_change->value;
    const std::uint32_t i = smallest_change->index;
    // The check for zero keeps the subtraction from wrapping to the largest position, which would
    // commit the entire stream.
    position = i > 0 ? ChangeId{read_position.epoch, p, i - 1}
                     : ChangeId{read_position.epoch, p == 0 ? 0 : p - 1, kWholeCommit};
  } else {
    // Nothing is outstanding, so everything that was read is settled.
    position = read_position;
  }
  dirty = true;
}

std::optional<ConsumerRecord> decode_consumer_row(std::span<const Value> row) {
  if (row.size() != 14) return std::nullopt;
  if (row[0].kind() != Value::Kind::String || row[1].kind() != Value::Kind::String ||
      row[3].kind() != Value::Kind::String) {
    return std::nullopt;
  }
  // A position that does not parse makes the whole row unreadable. Unlike a counter it has no
  // harmless default.
  auto position = parse_change_id(row[3].as_string());
  if (!position) return std::nullopt;
  ConsumerRecord r;
  r.subscription = std::string(row[0].as_string());
  r.name = std::string(row[1].as_string());
  r.generation = static_cast<std::uint64_t>(as_count(row[2]));
  r.position = *position;
  // Anything but a boolean here means that no snapshot was under way, and the next id is then
  // ignored.
  if (row[4].kind() == Value::Kind::Bool) {
    r.snapshot_rels = row[4].as_bool();
    r.snapshot_next = static_cast<std::uint64_t>(as_count(row[5]));
  }
  r.state = row[6].kind() == Value::Kind::String ? parse_consumer_state(row[6].as_string()) : ConsumerState::Active;
  r.delivered = static_cast<std::uint64_t>(as_count(row[7]));
  r.acked = static_cast<std::uint64_t>(as_count(row[8]));
  r.nacked = static_cast<std::uint64_t>(as_count(row[9]));
  r.redelivered = static_cast<std::uint64_t>(as_count(row[10]));
  r.dead_lettered = static_cast<std::uint64_t>(as_count(row[11]));
  r.last_seen_ms = static_cast<std::uint64_t>(as_count(row[12]));
  r.last_ack_ms = static_cast<std::uint64_t>(as_count(row[13]));
  return r;
}

std::uint64_t SubscriptionRegistry::wall_ms() const { return millis_of(clock_.wall_nanos()); }

// Both positions start at the same point with nothing pending. Marking the consumer dirty makes
// the next flush store it even if it never receives an item.
Consumer SubscriptionRegistry::new_consumer(ChangeId position, std::uint64_t generation) const {
  Consumer c;
  c.last_seen = clock_.mono_nanos();
  c.generation = generation;
  c.position = position;
  c.read_position = position;
  c.last_seen_ms = wall_ms();
  c.dirty = true;
  return c;
}

Result<Consumer> SubscriptionRegistry::consumer_at_start(const SubscriptionStart& start, std::uint64_t generation,
                                                         StreamReader& reader) const {
  const StreamBounds b = QDB_TRY(reader.bounds());
  if (std::holds_alternative<SubscriptionStart::Now>(start.at)) return new_consumer(b.head, generation);
  if (std::holds_alternative<SubscriptionStart::Earliest>(start.at)) return new_consumer(b.earliest, generation);
  if (std::holds_alternative<SubscriptionStart::Snapshot>(start.at)) {
    // The stream position is taken at the head before any element is scanned, so changes after
    // that point remain to be read from the stream. The cursor starts with nodes at id 0;
    // relationships come second.
    Consumer c = new_consumer(b.head, generation);
    c.snapshot_cursor = std::pair(false, std::uint64_t{0});
    c.snapshot_phase = true;
    return c;
  }
  const ChangeId& id = std::get<ChangeId>(start.at);
  // The epoch is compared first, because positions of two different histories say nothing about
  // each other.
  if (id.epoch != b.head.epoch) {
    return Unexpected(
        EngineError::stream(StreamErrorKind::EpochMismatch, "the change id belongs to an earlier stream history"));
  }
  // The earliest bound is the position before the first retained change. With 101 as the first one
  // kept, a start at 100 misses nothing and is accepted, while 99 is refused.
  if (id.position < b.earliest.position) {
    return Unexpected(EngineError::subscription(SubscriptionErrorKind::Expired,
                                                "the change id is older than the stream's earliest retained change"));
  }
  return new_consumer(id, generation);
}

ConsumerRecord SubscriptionRegistry::to_record(const Consumer& c, std::string subscription, std::string name) {
  ConsumerRecord r;
  r.subscription = std::move(subscription);
  r.name = std::move(name);
  if (c.snapshot_phase) {
    // Pending and in-flight items are not stored, so the record must resume at the smallest
    // unsettled element. With node 5 in flight, node 6 settled and the cursor at 8, it stores 5;
    // node 6 may then come twice, but node 5 is not lost.
    std::optional<DeliveryKey> smallest;
    const auto note = [&](const DeliveryKey& k) {
      if (!k.is_change() && (!smallest || k < *smallest)) smallest = k;
    };
    for (const PendingItem& p : c.pending) note(p.key);
    for (const auto& [k, _] : c.in_flight) note(k);
    if (smallest) {
      r.snapshot_rels = smallest->rel;
      r.snapshot_next = smallest->value;
    } else if (c.snapshot_cursor) {
      r.snapshot_rels = c.snapshot_cursor->first;
      r.snapshot_next = c.snapshot_cursor->second;
    } else {
      // The phase flag is still set but no element or cursor is left. The record then points at
      // the far end of the relationships, not back at the first node.
      r.snapshot_rels = true;
      r.snapshot_next = ~std::uint64_t{0};
    }
  }
  r.generation = c.generation;
  r.position = c.position;
  copy_counters(c, r);
  r.last_seen_ms = c.last_seen_ms;
  r.last_ack_ms = c.last_ack_ms;
  r.state = c.state;
  return r;
}

// Copies the shared pointers so that the map's lock is free again before a subscription's lock is
// taken. A subscription removed in the meantime stays alive for whoever holds its handle. The list
// has no promised order, so callers that need one sort.
std::vector<std::shared_ptr<Subscription>> SubscriptionRegistry::handles() const {
  return subscriptions_.with([](const auto& map) {
    std::vector<std::shared_ptr<Subscription>> out;
    out.reserve(map.size());
    for (const auto& [_, s] : map) out.push_back(s);
    return out;
  });
}

Result<> SubscriptionRegistry::create(SubscriptionDefinition definition) {
  return subscriptions_.with([&](auto& map) -> Result<> {
    if (map.contains(definition.name)) {
      return Unexpected(EngineError::subscription(SubscriptionErrorKind::AlreadyExists,
                                                  fmt::format("subscription '{}' already exists", definition.name)));
    }
    // The key is copied beforehand because the definition is moved in the same call, and the order
    // in which arguments are evaluated is not fixed.
    std::string name = definition.name;
    map.emplace(std::move(name), std::make_shared<Subscription>(std::move(definition)));
    return {};
  });
}

// Takes the subscription out of the map first, so new lookups fail, and only then locks its state.
// The result names the live consumers in order, then those dropped but not yet flushed, as both
// may still have stored rows. An unknown name gives an empty optional.
std::optional<std::vector<std::string>> SubscriptionRegistry::remove(std::string_view name) {
  std::shared_ptr<Subscription> sub = subscriptions_.with([&](auto& map) -> std::shared_ptr<Subscription> {
    auto it = map.find(std::string(name));
    if (it == map.end()) return nullptr;
    auto s = std::move(it->second);
    map.erase(it);
    return s;
  });
  // Without this, a later subscription of the same name would inherit the old start floor.
  start_floors_.with([&](auto& m) { m.erase(std::string(name)); });
  if (!sub) return std::nullopt;
  return sub->state.with([](Subscription::State& st) {
    std::vector<std::string> names;
    for (const auto& [n, _] : st.consumers) names.push_back(n);
    std::sort(names.begin(), names.end());
    names.insert(names.end(), st.removed_consumers.begin(), st.removed_consumers.end());
    return names;
  });
}

Result<std::shared_ptr<Subscription>> SubscriptionRegistry::get(std::string_view name) const {
  auto sub = subscriptions_.with([&](const auto& map) -> std::shared_ptr<Subscription> {
    auto it = map.find(std::string(name));
    return it == map.end() ? nullptr : it->second;
  });
  if (!sub) return Unexpected(no_subscription_error(name));
  return sub;
}

Result<std::string> SubscriptionRegistry::database_of(std::string_view name) const {
  const auto sub = QDB_TRY(get(name));
  return sub->state.with([](const Subscription::State& st) { return st.definition.database; });
}

std::vector<std::string> SubscriptionRegistry::names_for_database(std::string_view database) const {
  std::vector<std::string> out;
  for (const auto& sub : handles()) {
    sub->state.with([&](const Subscription::State& st) {
      if (st.definition.database == database) out.push_back(st.definition.name);
    });
  }
  return out;
}

Result<bool> SubscriptionRegistry::set_paused(std::string_view name, bool paused) {
  const auto sub = QDB_TRY(get(name));
  // The result tells whether the flag changed, so pausing a paused subscription returns false.
  return sub->state.with([&](Subscription::State& st) { return std::exchange(st.definition.paused, paused) != paused; });
}

Result<bool> SubscriptionRegistry::drop_consumer(std::string_view name, std::string_view consumer) {
  const auto sub = QDB_TRY(get(name));
  return sub->state.with([&](Subscription::State& st) {
    if (st.consumers.erase(std::string(consumer)) == 0) return false;
    // The erased consumer can no longer carry a dirty flag, so its name is kept for the next flush
    // to report.
    st.removed_consumers.emplace_back(consumer);
    return true;
  });
}

// Replaces one consumer, or all of them when none is named, with fresh ones at the new start. A
// named consumer that does not exist is created. Pending and in-flight items are discarded, and so
// is an expired or reset-required state, which is how such a consumer gets going again.
Result<> SubscriptionRegistry::seek_consumer(std::string_view name, const std::optional<std::string>& consumer,
                                             const SubscriptionStart& start, StreamReader& reader) {
  const auto sub = QDB_TRY(get(name));
  auto st = sub->state.lock();
  std::vector<std::string> targets;
  if (consumer) {
    targets.push_back(*consumer);
  } else {
    for (const auto& [n, _] : st->consumers) targets.push_back(n);
    std::sort(targets.begin(), targets.end());
  }
  for (const std::string& t : targets) {
    auto old = st->consumers.find(t);
    // A higher generation makes earlier delivery ids worthless: once it goes from 2 to 3, settle
    // ignores ids beginning with "2.", even if the same change is in flight again.
    const std::uint64_t generation = old == st->consumers.end() ? 0 : old->second.generation + 1;
    Consumer fresh = QDB_TRY(consumer_at_start(start, generation, reader));
    if (old != st->consumers.end()) copy_counters(old->second, fresh);
    st->consumers.insert_or_assign(t, std::move(fresh));
  }
  return {};
}

std::vector<SubscriptionDefinition> SubscriptionRegistry::snapshot() const {
  std::vector<SubscriptionDefinition> out;
  for (const auto& sub : handles()) out.push_back(sub->state.with([](const auto& st) { return st.definition; }));
  // The catalog encoder expects name order, and the handles come without one.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Replaces the entire content with the stored state. Reading restarts at the committed position,
// so items that were in flight when the record was written are delivered again with attempt 1.
void SubscriptionRegistry::restore(std::vector<SubscriptionDefinition> definitions,
                                   std::vector<ConsumerRecord> records) {
  subscriptions_.with([&](auto& map) {
    map.clear();
    for (SubscriptionDefinition& d : definitions) {
      std::string name = d.name;
      map.insert_or_assign(std::move(name), std::make_shared<Subscription>(std::move(d)));
    }
    for (const ConsumerRecord& r : records) {
      auto it = map.find(r.subscription);
      // A record whose subscription is not defined is dropped.
      if (it == map.end()) continue;
      Consumer c = new_consumer(r.position, r.generation);
      if (r.snapshot_rels) c.snapshot_cursor = std::pair(*r.snapshot_rels, r.snapshot_next);
      c.snapshot_phase = r.snapshot_rels.has_value();
      c.state = r.state;
      copy_counters(r, c);
      c.last_seen_ms = r.last_seen_ms;
      c.last_ack_ms = r.last_ack_ms;
      // The new consumer came marked dirty, but its row is already stored as it stands. Its idle
      // time also counts from now, since monotonic times are not part of a record.
      c.dirty = false;
      it->second->state.with([&](Subscription::State& st) { st.consumers.insert_or_assign(r.name, std::move(c)); });
    }
  });
}

// Collects all unsaved changes and clears their marks in the same step. A caller that fails to
// store the result must pass it to requeue, otherwise removals and dead letters are lost and
// records wait for the consumer's next change.
ConsumerFlush SubscriptionRegistry::dirty_consumers() {
  ConsumerFlush out;
  for (const auto& sub : handles()) {
    sub->state.with([&](Subscription::State& st) {
      std::vector<std::string> names;
      for (auto& [n, c] : st.consumers) {
        if (c.dirty) names.push_back(n);
      }
      // Name order, so a flush writes in the same order every time.
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) {
        Consumer& c = st.consumers.at(n);
        c.dirty = false;
        out.records.push_back(to_record(c, st.definition.name, n));
      }
      for (std::string& n : st.removed_consumers) out.removed.emplace_back(st.definition.name, std::move(n));
      st.removed_consumers.clear();
      std::move(st.dead_letters.begin(), st.dead_letters.end(), std::back_inserter(out.dead_letters));
      st.dead_letters.clear();
    });
  }
  return out;
}

void SubscriptionRegistry::requeue(ConsumerFlush failed) {
  for (const ConsumerRecord& r : failed.records) {
    auto sub = get(r.subscription);
    if (!sub) continue;
    (*sub)->state.with([&](Subscription::State& st) {
      // Only the mark is restored, not the old record. The next flush builds the record anew and
      // so includes progress made since the failure.
      if (auto it = st.consumers.find(r.name); it != st.consumers.end()) it->second.dirty = true;
    });
  }
  for (auto& [s, n] : failed.removed) {
    auto sub = get(s);
    if (!sub) continue;
    (*sub)->state.with([&](Subscription::State& st) {
      // A consumer made again under the old name since keeps its new row.
      if (!st.consumers.contains(n)) st.removed_consumers.push_back(std::move(n));
    });
  }
  // Dead letters go back in front of newer ones, keeping their order.
  for (auto it = failed.dead_letters.rbegin(); it != failed.dead_letters.rend(); ++it) {
    auto sub = get(it->subscription);
    if (!sub) continue;
    (*sub)->state.with([&](Subscription::State& st) { st.dead_letters.insert(st.dead_letters.begin(), *it); });
  }
}

// Applies two limits to the subscriptions of one database: consumers idle for too long are
// removed, and those lagging too far behind are kept but marked as expired.
void SubscriptionRegistry::expire_consumers(std::string_view database, StreamReader& reader) {
  const std::uint64_t now = clock_.mono_nanos();
  for (const auto& sub : handles()) {
    auto st = sub->state.lock();
    if (st->definition.database != database) continue;
    const SubscriptionOptions& o = st->definition.options;
    if (o.consumer_idle_timeout) {
      const std::uint64_t idle = timeout_nanos(*o.consumer_idle_timeout);
      for (auto it = st->consumers.begin(); it != st->consumers.end();) {
        // The time was read before the lock was taken, so a poll may have set a later last_seen.
        // Counting that as zero avoids an unsigned wrap that would look like an enormous idle
        // time.
        const std::uint64_t since = now > it->second.last_seen ? now - it->second.last_seen : 0;
        if (since > idle) {
          st->removed_consumers.push_back(it->first);
          it = st->consumers.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!o.max_lag) continue;
    for (auto& [_, c] : st->consumers) {
      // A consumer in its snapshot is spared, as its stream position stands still until the
      // elements are settled.
      if (c.state != ConsumerState::Active || c.snapshot_phase) continue;
      if (reader.lag_bytes(c.position.position) > *o.max_lag) {
        c.state = ConsumerState::Expired;
        // Late settlements then find no matching entry. The position stays where it was; poll
        // refuses the consumer until a seek replaces it.
        c.in_flight.clear();
        c.dirty = true;
      }
    }
  }
}

// Records the position to keep for a subscription that no consumer has polled yet. Once it has a
// consumer, floor_for_database no longer looks at this value.
void SubscriptionRegistry::note_start_floor(std::string_view name, std::uint64_t position) {
  start_floors_.with([&](auto& m) { m.insert_or_assign(std::string(name), position); });
}

// Finds the lowest stream position that the database's subscriptions still need; an empty result
// means that none holds anything back.
std::optional<std::uint64_t> SubscriptionRegistry::floor_for_database(std::string_view database) const {
  std::optional<std::uint64_t> floor;
  const auto lower = [&](std::uint64_t p) { floor = floor ? std::min(*floor, p) : p; };
  // Works on a copy, so the lock of the floors is not held while subscriptions are locked.
  const auto starts = start_floors_.with([](const auto& m) { return m; });
  for (const auto& sub : handles()) {
    sub->state.with([&](const Subscription::State& st) {
      if (st.definition.database != database) return;
      if (st.consumers.empty()) {
        if (auto it = starts.find(st.definition.name); it != starts.end()) lower(it->second);
        return;
      }
      for (const auto& [_, c] : st.consumers) {
        // Only active consumers count. With active ones at 40 and 60 and an expired one at 25, the
        // floor is 40, so an abandoned consumer does not hold the stream back.
        if (c.state == ConsumerState::Active) lower(c.position.position);
      }
    });
  }
  return floor;
}

// Holds the subscription's lock from the checks to the last delivery, reads included, so polls of
// one subscription run one after another. Items whose deadline has passed go first, and new ones
// fill what room is left.
Result<std::vector<Delivery>> SubscriptionRegistry::poll(std::string_view name, std::string_view consumer_name,
                                                         std::uint64_t max, StreamReader& reader) {
  const auto sub = QDB_TRY(get(name));
  auto st = sub->state.lock();
  const SubscriptionDefinition& def = st->definition;
  if (def.paused) return Unexpected(paused_error(name));
  const StreamBounds bounds = QDB_TRY(reader.bounds());
  auto found = st->consumers.find(consumer_name);
  if (found == st->consumers.end()) {
    // The first poll under a new name creates the consumer at the subscription's configured start.
    // If that start is no longer valid, the error returns and nothing is inserted.
    Consumer fresh = QDB_TRY(consumer_at_start(def.options.start, 0, reader));
    found = st->consumers.emplace(std::string(consumer_name), std::move(fresh)).first;
  }
  Consumer& c = found->second;
  const std::uint64_t now = clock_.mono_nanos();
  // Set before the state is checked, so even a refused poll counts as a sign of life for the idle
  // timeout.
  c.last_seen = now;
  c.last_seen_ms = wall_ms();
  c.dirty = true;
  switch (c.state) {
    case ConsumerState::ResetRequired: return Unexpected(reset_required_error(name, consumer_name));
    case ConsumerState::Expired: return Unexpected(expired_error(name, consumer_name));
    case ConsumerState::Active:
      if (c.position.epoch != bounds.head.epoch) {
        c.state = ConsumerState::ResetRequired;
        return Unexpected(reset_required_error(name, consumer_name));
      }
      // A position equal to the earliest bound is still complete, because the bound lies just
      // before the first retained change. Consumers in a snapshot are not tested.
      if (!c.snapshot_phase && c.position.position < bounds.earliest.position) {
        c.state = ConsumerState::Expired;
        return Unexpected(expired_error(name, consumer_name));
      }
      break;
  }
  const std::uint64_t limit = max == 0 ? 1 : max;
  const std::uint64_t ack_nanos = timeout_nanos(def.options.ack_timeout);
  std::vector<Delivery> out;
  // The keys are copied out first, since the loop below erases entries from the map. They come in
  // key order, so the oldest overdue items are served first.
  std::vector<DeliveryKey> due;
  for (const auto& [k, f] : c.in_flight) {
    if (due.size() >= limit) break;
    if (f.deadline <= now) due.push_back(k);
  }
  for (const DeliveryKey& k : due) {
    InFlightDelivery& f = c.in_flight.at(k);
    // The count includes the first delivery. With a limit of 10, an item is delivered ten times
    // and becomes a dead letter when the tenth deadline has passed.
    if (f.attempts >= def.options.max_deliveries) {
      DeadLetter dl{def.name, std::string(consumer_name),
                    k.is_change() ? ChangeId{c.read_position.epoch, k.value, k.index}.text()
                                  : fmt::format("snapshot:{}:{}", k.rel ? "rel" : "node", k.value),
                    wall_ms(), f.attempts};
      c.in_flight.erase(k);
      ++c.dead_lettered;
      st->dead_letters.push_back(std::move(dl));
      // The erased item may have been the one holding the position back.
      c.advance_position();
      continue;
    }
    // Redelivered items are rebuilt from the stream or the graph.
    std::optional<PendingItem> item;
    if (!k.is_change()) {
      if (auto element = reader.snapshot_element(k.rel, k.value)) item = snapshot_item(def, k.rel, k.value, *element);
    } else if (def.selectors.empty()) {
      // Reads from just before the wanted change, so a single event is enough. Position and index
      // are compared afterwards, because the stream may answer with a later one.
      const ChangeId before = k.index > 0 ? ChangeId{c.read_position.epoch, k.value, k.index - 1}
                                          : ChangeId{c.read_position.epoch, k.value == 0 ? 0 : k.value - 1, kWholeCommit};
      std::vector<ChangeEvent> events = QDB_TRY(reader.read_events(before, 1));
      if (!events.empty() && events[0].position == k.value && events[0].index == k.index) {
        item = event_item(def, std::move(events[0]));
      }
    } else {
      // With selectors, items are built from the events of a whole commit. The commit is therefore
      // read again from its first event and grouped again, and the item with the same key is
      // picked out.
      const std::vector<ChangeEvent> events = QDB_TRY(reader.read_events(
          ChangeId{c.read_position.epoch, k.value == 0 ? 0 : k.value - 1, kWholeCommit}, kMaxRefillBatch));
      // The batch may run into later commits; only the events at this position are counted and
      // grouped.
      std::size_t n = 0;
      while (n < events.size() && events[n].position == k.value) ++n;
      for (PendingItem& g : group_queue_items(def, std::span(events.data(), n))) {
        if (g.key == k) item = std::move(g);
      }
    }
    // The item cannot be rebuilt, for example because the element was deleted. It leaves quietly,
    // counted neither as acknowledged nor as dead-lettered.
    if (!item) {
      c.in_flight.erase(k);
      c.advance_position();
      continue;
    }
    f.deadline = sat_add(now, ack_nanos);
    // The new attempt becomes part of the id, so the id of the earlier delivery stops being
    // accepted.
    f.attempts += 1;
    ++c.redelivered;
    out.push_back(make_delivery(c, std::move(*item), f.attempts, consumer_name));
  }
  const std::uint64_t made = out.size();
  std::uint64_t room = limit > made ? limit - made : 0;
  const std::uint64_t in_flight = c.in_flight.size();
  // Redelivered items are already among those in flight. With a limit of 100, 20 redelivered, and
  // 950 of 1000 in flight, the room is the smaller of 80 and 50. The comparison before the
  // subtraction keeps a full consumer at zero instead of wrapping.
  room = std::min(room, def.options.max_in_flight > in_flight ? def.options.max_in_flight - in_flight : 0);
  if (room > 0) {
    // The stream or graph is read only when the queue cannot fill the room by itself.
    if (c.pending.size() < room) QDB_TRY(select_subscription_events(def, c, room, reader));
    out.reserve(out.size() + std::min<std::uint64_t>(room, c.pending.size()));
    for (std::uint64_t i = 0; i < room && !c.pending.empty(); ++i) {
      PendingItem item = std::move(c.pending.front());
      c.pending.pop_front();
      c.in_flight.insert_or_assign(item.key, InFlightDelivery{sat_add(now, ack_nanos), 1});
      ++c.delivered;
      out.push_back(make_delivery(c, std::move(item), 1, consumer_name));
    }
    // Runs even if nothing was handed out, so that a read position moved by the refill can reach
    // the committed one.
    c.advance_position();
  }
  return out;
}

// Acknowledges the named deliveries, or, when a retry time is given, keeps them in flight until
// that time has passed. Ids that are malformed, outdated or unknown are skipped without an error;
// the result counts only those that took effect.
Result<std::uint64_t> SubscriptionRegistry::settle(std::string_view name, std::span<const std::string> ids,
                                                   std::optional<Timeout> retry) {
  const auto sub = QDB_TRY(get(name));
  auto st = sub->state.lock();
  std::uint64_t settled = 0;
  const std::uint64_t now_ms = wall_ms();
  const std::uint64_t now = clock_.mono_nanos();
  // Positions are recomputed once per consumer, after its ids.
  std::vector<Consumer*> acked_by;
  // Ids come mostly from one consumer: its name is looked up once.
  std::string_view last_name;
  Consumer* last = nullptr;
  for (const std::string& text : ids) {
    const auto id = parse_delivery_id(text);
    if (!id) continue;
    if (last == nullptr || id->consumer != last_name) {
      auto cit = st->consumers.find(id->consumer);
      if (cit == st->consumers.end()) continue;
      // The pointer stays valid throughout, because this function neither adds nor removes
      // consumers while it holds the lock.
      last = &cit->second;
      last_name = cit->first;
    }
    Consumer& c = *last;
    if (c.generation != id->generation) continue;
    auto f = c.in_flight.find(id->key);
    // After a second delivery only attempt 2 can be settled; a late answer to attempt 1 must not
    // remove an item that another worker may now be handling.
    if (f == c.in_flight.end() || f->second.attempts != id->attempt) continue;
    if (!retry) {
      c.in_flight.erase(f);
      ++c.acked;
      c.last_ack_ms = now_ms;
      if (std::find(acked_by.begin(), acked_by.end(), &c) == acked_by.end()) acked_by.push_back(&c);
    } else {
      // The attempts are left alone, so a refused item still moves toward the delivery limit. A
      // retry of zero makes it due at the next poll. The position cannot move, hence the consumer
      // is marked dirty directly.
      f->second.deadline = sat_add(now, timeout_nanos(*retry));
      ++c.nacked;
      c.dirty = true;
    }
    ++settled;
  }
  for (Consumer* c : acked_by) c->advance_position();
  return settled;
}

// Lists one row per consumer, and a single row without one for a subscription nobody has polled.
// Subscriptions are locked one after another, so the rows need not show the same instant.
std::vector<SubscriptionListingRow> SubscriptionRegistry::show() const {
  std::vector<SubscriptionListingRow> rows;
  for (const auto& sub : handles()) {
    sub->state.with([&](const Subscription::State& st) {
      if (st.consumers.empty()) {
        rows.push_back({st.definition, std::nullopt, 0});
        return;
      }
      for (const auto& [n, c] : st.consumers) rows.push_back({st.definition, to_record(c, st.definition.name, n), c.in_flight.size()});
    });
  }
  // Orders by subscription and then consumer name, because the handles come without an order; a
  // row without a consumer sorts before those with one.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.definition.name != b.definition.name) return a.definition.name < b.definition.name;
    if (a.consumer.has_value() != b.consumer.has_value()) return !a.consumer.has_value();
    return a.consumer && b.consumer && a.consumer->name < b.consumer->name;
  });
  return rows;
}

}  // namespace qdb
