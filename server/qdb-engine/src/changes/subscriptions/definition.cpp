/*
 * Turns subscription definitions into bytes and back, reads and prints their textual parts, and
 * decides which events a selector takes. The encoder and decoder walk the same fields in the same
 * order with no field tags or lengths between them, so a change to one needs the same change in
 * the other and a new format version. Damaged input comes back as a corrupt-data error through
 * QDB_TRY at the first field that fails. Selector matching works on the event's map form, by its
 * "type" text and a few named fields.
 */
#include "changes/subscriptions/definition.h"

#include <fmt/format.h>

#include "storage/codec.h"

namespace qdb {
namespace {

// This is the version the encoder writes. The decoder still takes 1 as well, so catalogs stored in
// the shorter layout stay readable.
constexpr std::uint32_t kCatalogVersion = 2;

// These numbers are stored bytes: giving an existing one a new meaning would make old catalogs
// start somewhere else.
enum StartCode : std::uint8_t { kNow = 0, kEarliest = 1, kSnapshot = 2, kAt = 3 };
// The values follow the order of SelectorOperation::Kind, because the selector writer and reader
// cast between the two directly. Reordering either enum alone would turn one operation into
// another.
enum OpCode : std::uint8_t { kCreate = 0, kDelete = 1, kUpdate = 2, kLabelAdded = 3, kLabelRemoved = 4, kProperty = 5 };

Unexpected corrupt_text(std::string text) { return Unexpected(EngineError::corrupt(std::move(text))); }

// Bounds a count read from the bytes before it is used to reserve memory. An element takes at
// least one byte, so a count of a billion with 20 bytes left reserves 20 places, and the read loop
// then fails at the end of the input.
std::size_t reservable(std::uint64_t n, const Reader& in) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, in.remaining()));
}

// A property operation is followed by its key and a change byte; other kinds are a single byte.
// The reader relies on the kind to know whether these two fields follow.
void write_selector(ByteBuf& out, const Selector& s) {
  write_u8(out, s.relationships ? 1 : 0);
  write_string(out, s.name);
  write_varint(out, s.operations.size());
  for (const SelectorOperation& op : s.operations) {
    write_u8(out, static_cast<std::uint8_t>(op.kind));
    if (op.kind != SelectorOperation::Kind::Property) continue;
    write_string(out, op.key);
    // Zero means any change, so the enum is stored one higher: Update has the value 1 and is
    // written as 2.
    write_u8(out, op.change ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*op.change) + 1) : 0);
  }
}

// Reads what write_selector wrote. An unknown target or operation code is an error, since the
// length of what follows it could not be known.
Result<Selector> read_selector(Reader& in) {
  Selector s;
  const std::uint8_t target = QDB_TRY(in.read_u8());
  if (target > 1) return corrupt_text(fmt::format("unknown selector target {}", target));
  s.relationships = target == 1;
  s.name = QDB_TRY(in.read_string());
  const std::uint64_t n = QDB_TRY(in.read_varint());
  s.operations.reserve(reservable(n, in));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t code = QDB_TRY(in.read_u8());
    if (code > kProperty) return corrupt_text(fmt::format("unknown selector op {}", code));
    SelectorOperation op;
    op.kind = static_cast<SelectorOperation::Kind>(code);
    if (code == kProperty) {
      op.key = QDB_TRY(in.read_string());
      const std::uint8_t sub = QDB_TRY(in.read_u8());
      // Undoes the shift by one, so 2 becomes Update again. Other values, zero among them, leave
      // the change unset, which matches any change.
      if (sub >= 1 && sub <= 3) op.change = static_cast<PropertyChange>(sub - 1);
    }
    s.operations.push_back(std::move(op));
  }
  return s;
}

}  // namespace

// The product is formed in 128 bits because a large number of seconds times 1000 does not fit in
// 64. For example, 1 second and 1999999 nanoseconds give 1001, and the rest of the second
// millisecond is dropped.
std::uint64_t Timeout::millis() const {
  const unsigned __int128 ms = static_cast<unsigned __int128>(seconds) * 1000 + nanos / 1000000;
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

Timeout Timeout::from_millis(std::uint64_t ms) {
  // The remainder is at most 999, so the nanoseconds reach at most 999000000 and fit in 32 bits.
  // 1500 ms becomes 1 second and 500000000 nanoseconds.
  return Timeout{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000};
}

// Writes the definitions in the order given and does not sort them; the caller supplies the name
// order.
std::vector<std::uint8_t> encode_subscription_catalog(std::span<const SubscriptionDefinition> subscriptions) {
  ByteBuf out;
  write_u32_le(out, kCatalogVersion);
  write_varint(out, subscriptions.size());
  for (const SubscriptionDefinition& s : subscriptions) {
    const SubscriptionOptions& o = s.options;
    write_string(out, s.name);
    write_string(out, s.database);
    write_u8(out, s.selectors.empty() ? 0 : 1);
    write_u8(out, s.paused ? 1 : 0);
    write_u64(out, s.created_ms);
    // The last branch takes whatever alternative is left, today the change id. A new kind of start
    // needs its own code and branch here and a case in the decoder.
    std::visit(
        [&](const auto& start) {
          using S = std::decay_t<decltype(start)>;
          if constexpr (std::is_same_v<S, SubscriptionStart::Now>) {
            write_u8(out, kNow);
          } else if constexpr (std::is_same_v<S, SubscriptionStart::Earliest>) {
            write_u8(out, kEarliest);
          } else if constexpr (std::is_same_v<S, SubscriptionStart::Snapshot>) {
            write_u8(out, kSnapshot);
          } else {
            write_u8(out, kAt);
            write_string(out, start.text());
          }
        },
        o.start.at);
    write_u64(out, o.ack_timeout.millis());
    write_varint(out, o.max_deliveries);
    write_varint(out, o.max_in_flight);
    // Zero stands for an absent limit here and in the idle timeout below, so neither needs a
    // separate presence byte.
    write_u64(out, o.max_lag.value_or(0));
    write_u64(out, o.consumer_idle_timeout ? o.consumer_idle_timeout->millis() : 0);
    write_u8(out, static_cast<std::uint8_t>(o.payload));
    write_varint(out, s.selectors.size());
    for (const Selector& sel : s.selectors) write_selector(out, sel);
  }
  return out.to_vector();
}

// Nothing is returned unless the whole list decodes: an error in any subscription discards those
// already read.
Result<std::vector<SubscriptionDefinition>> decode_subscription_catalog(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  const std::uint32_t version = QDB_TRY(in.read_u32_le());
  if (version != 1 && version != 2) return corrupt_text("unsupported subscription catalog version");
  const std::uint64_t count = QDB_TRY(in.read_varint());
  std::vector<SubscriptionDefinition> out;
  out.reserve(reservable(count, in));
  for (std::uint64_t i = 0; i < count; ++i) {
    SubscriptionDefinition s;
    SubscriptionOptions& o = s.options;
    s.name = QDB_TRY(in.read_string());
    s.database = QDB_TRY(in.read_string());
    // The kind follows from the selectors; a byte above 1 is still damage.
    if (QDB_TRY(in.read_u8()) > 1) return corrupt_text("unknown subscription kind");
    s.paused = QDB_TRY(in.read_u8()) == 1;
    s.created_ms = QDB_TRY(in.read_u64());
    const std::uint8_t start = QDB_TRY(in.read_u8());
    switch (start) {
      case kNow: o.start.at = SubscriptionStart::Now{}; break;
      case kEarliest: o.start.at = SubscriptionStart::Earliest{}; break;
      case kSnapshot: o.start.at = SubscriptionStart::Snapshot{}; break;
      case kAt: o.start.at = QDB_TRY(parse_change_id(QDB_TRY(in.read_string()))); break;
      default: return corrupt_text(fmt::format("unknown subscription start {}", start));
    }
    o.ack_timeout = Timeout::from_millis(QDB_TRY(in.read_u64()));
    // The stored number may be wider than the field. Clamping turns 2^32 + 5 into the largest
    // 32-bit value, where a plain cast would leave 5 and give up on items far too early.
    o.max_deliveries = static_cast<std::uint32_t>(std::min<std::uint64_t>(QDB_TRY(in.read_varint()), UINT32_MAX));
    o.max_in_flight = QDB_TRY(in.read_varint());
    if (const std::uint64_t lag = QDB_TRY(in.read_u64()); lag != 0) o.max_lag = lag;
    if (const std::uint64_t idle = QDB_TRY(in.read_u64()); idle != 0) o.consumer_idle_timeout = Timeout::from_millis(idle);
    // In version 1 a subscription ends after its idle timeout. It then keeps the defaults: the
    // changes payload, and no selectors, which means every event.
    if (version >= 2) {
      const std::uint8_t payload = QDB_TRY(in.read_u8());
      o.payload = payload == 1 ? PayloadMode::Keys : payload == 2 ? PayloadMode::Full : PayloadMode::Changes;
      const std::uint64_t selectors = QDB_TRY(in.read_varint());
      s.selectors.reserve(reservable(selectors, in));
      for (std::uint64_t j = 0; j < selectors; ++j) s.selectors.push_back(QDB_TRY(read_selector(in)));
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<SubscriptionStart> SubscriptionStart::parse(std::string_view text) {
  // Unicode white space at either end: ASCII spaces and controls, NEL,
  // NBSP and the spaces of U+2000..U+200A, U+2028/9, U+202F, U+205F, U+3000.
  const auto space_prefix = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3 && c == 0xE1 && t.substr(0, 3) == "\xE1\x9A\x80") return 3;
    if (t.size() >= 3 && c == 0xE2) {
      const auto b1 = static_cast<unsigned char>(t[1]), b2 = static_cast<unsigned char>(t[2]);
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
      if (b1 == 0x81 && b2 == 0x9F) return 3;
    }
    if (t.size() >= 3 && t.substr(0, 3) == "\xE3\x80\x80") return 3;
    return 0;
  };
  // Tries tails of one to three bytes and accepts one only if a single white space character fills
  // it. For a text ending in C2 A0, the lone A0 gives no match and the two-byte tail does, so a
  // character is never cut in half.
  const auto space_suffix = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      if (space_prefix(t.substr(t.size() - n)) == n) return n;
    }
    return 0;
  };
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  // Only the copy is folded. The change id parser gets the trimmed text in its own case.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "now") return SubscriptionStart{Now{}};
  if (lower == "earliest") return SubscriptionStart{Earliest{}};
  if (lower == "snapshot") return SubscriptionStart{Snapshot{}};
  return SubscriptionStart{QDB_TRY(parse_change_id(text))};
}

std::string SubscriptionStart::display() const {
  if (std::holds_alternative<Now>(at)) return "now";
  if (std::holds_alternative<Earliest>(at)) return "earliest";
  if (std::holds_alternative<Snapshot>(at)) return "snapshot";
  return std::get<ChangeId>(at).text();
}

const char* consumer_state_name(ConsumerState s) {
  switch (s) {
    case ConsumerState::Expired: return "expired";
    case ConsumerState::ResetRequired: return "resetRequired";
    case ConsumerState::Active: break;
  }
  return "active";
}

// Unknown text gives Active without an error, so a caller that must notice a bad state has to
// check the text itself.
ConsumerState parse_consumer_state(std::string_view text) {
  if (text == "expired") return ConsumerState::Expired;
  if (text == "resetRequired") return ConsumerState::ResetRequired;
  return ConsumerState::Active;
}

const char* payload_mode_name(PayloadMode m) {
  switch (m) {
    case PayloadMode::Keys: return "keys";
    case PayloadMode::Full: return "full";
    case PayloadMode::Changes: break;
  }
  return "changes";
}

namespace {

// Returns null both for a missing key and for a value that is not a map. The two helpers below
// accept null, so lookups can be nested without a check at each step.
const Value* field(const Value& map, std::string_view key) {
  return map.kind() == Value::Kind::Map ? map.as_map().find(key) : nullptr;
}

bool string_is(const Value* v, std::string_view s) {
  return v != nullptr && v->kind() == Value::Kind::String && v->as_string() == s;
}

bool map_has(const Value* v, std::string_view key) {
  return v != nullptr && v->kind() == Value::Kind::Map && v->as_map().find(key) != nullptr;
}

}  // namespace

// Works in two steps: the event must first concern the selector's label or relationship type, then
// at least one operation must accept what happened. An event without a string "type" matches
// nothing.
bool Selector::matches(const Value& event) const {
  const Value* type = field(event, "type");
  if (type == nullptr || type->kind() != Value::Kind::String) return false;
  const std::string_view t = type->as_string();
  std::string_view rest;
  if (relationships) {
    if (!t.starts_with("rel.") || !string_is(field(event, "relType"), name)) return false;
    rest = t.substr(4);
  } else {
    if (!t.starts_with("node.")) return false;
    rest = t.substr(5);
    bool labelled = false;
    if (const Value* labels = field(event, "labels"); labels != nullptr && labels->kind() == Value::Kind::List) {
      for (const Value& l : labels->as_list()) {
        if (string_is(&l, name)) labelled = true;
      }
    }
    // A removed label is gone from "labels"; the event still concerns it.
    if (!labelled && !(t == "node.label.removed" && string_is(field(event, "label"), name))) return false;
  }
  // A snapshot element is a present state, not an operation, so it passes whatever the operations
  // are, even if there are none.
  if (rest == "snapshot") return true;
  for (const SelectorOperation& op : operations) {
    using K = SelectorOperation::Kind;
    // An operation without a named change accepts all three; otherwise only the one it names.
    const auto change_ok = [&](PropertyChange c) { return !op.change || *op.change == c; };
    switch (op.kind) {
      case K::Create:
        if (rest == "created") return true;
        break;
      case K::Delete:
        if (rest == "deleted") return true;
        break;
      // Update covers label and property events alike, but neither creation nor deletion.
      case K::Update:
        if (rest == "label.added" || rest == "property.set" || rest == "label.removed" || rest == "property.removed") {
          return true;
        }
        break;
      case K::LabelAdded:
        // The label that was added must be the selector's own. Adding Admin to a Person node
        // concerns a selector on Person, but does not fulfil its LABEL ADDED.
        if (rest == "label.added" && !relationships && string_is(field(event, "label"), name)) return true;
        break;
      case K::LabelRemoved:
        if (rest == "label.removed" && !relationships && string_is(field(event, "label"), name)) return true;
        break;
      case K::Property:
        // Creating an element that already carries the property counts as creating the property,
        // and deleting it likewise counts as deleting the property, so no separate property event
        // is needed.
        if (rest == "created") {
          if (map_has(field(event, "properties"), op.key) && change_ok(PropertyChange::Create)) return true;
        } else if (rest == "deleted") {
          if (map_has(field(event, "properties"), op.key) && change_ok(PropertyChange::Delete)) return true;
        } else if (rest == "property.set") {
          if (!string_is(field(event, "key"), op.key)) break;
          // A missing or null previous value means the property is new. Setting age from 30 to 31
          // is an Update; setting it where there was none is a Create.
          const Value* before = field(event, "before");
          const bool update = before != nullptr && before->kind() != Value::Kind::Null;
          if (change_ok(update ? PropertyChange::Update : PropertyChange::Create)) return true;
        } else if (rest == "property.removed") {
          if (string_is(field(event, "key"), op.key) && change_ok(PropertyChange::Delete)) return true;
        }
        break;
    }
  }
  return false;
}

// With no operations the text ends after "ON ".
std::string Selector::display() const {
  std::string out = relationships ? fmt::format("FOR ()-[r:{}]->() ON ", name) : fmt::format("FOR (n:{}) ON ", name);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (i != 0) out += ", ";
    const SelectorOperation& op = operations[i];
    using K = SelectorOperation::Kind;
    switch (op.kind) {
      case K::Create: out += "CREATE"; break;
      case K::Delete: out += "DELETE"; break;
      case K::Update: out += "UPDATE"; break;
      case K::LabelAdded: out += "LABEL ADDED"; break;
      case K::LabelRemoved: out += "LABEL REMOVED"; break;
      case K::Property:
        out += "PROPERTY " + op.key;
        if (op.change) {
          out += *op.change == PropertyChange::Create ? " CREATE" : *op.change == PropertyChange::Update ? " UPDATE" : " DELETE";
        }
        break;
    }
  }
  return out;
}

}  // namespace qdb
