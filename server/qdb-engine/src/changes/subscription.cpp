/*
 * Turns subscription definitions into the catalog's byte string and back, and works out where a
 * new consumer begins in a change stream. Encoding and decoding walk the same fields in the same
 * order with no tags or lengths per definition, so a change to one side has to be mirrored in the
 * other and in the version number. Reading stops at the first error and hands it to the caller
 * through QDB_TRY. Start resolution is separate: it checks a requested start against the stream's
 * current bounds and builds the consumer's first state from it. Nothing here keeps state between
 * calls.
 */
#include "changes/subscription.h"

#include <fmt/format.h>

#include "storage/codec.h"

namespace qdb {
namespace {

// The version written. The decoder also accepts 1, whose definitions end before the payload mode
// and selectors.
constexpr std::uint32_t kCatalogVersion = 2;

// Stored bytes: renumbering them would change the meaning of catalogs already written.
enum StartCode : std::uint8_t { kNow = 0, kEarliest = 1, kSnapshot = 2, kAt = 3 };
// Has to keep the order of SelectorOperation::Kind, because the selector code casts between that
// enum and the stored byte directly.
enum OpCode : std::uint8_t { kCreate = 0, kDelete = 1, kUpdate = 2, kLabelAdded = 3, kLabelRemoved = 4, kProperty = 5 };

Unexpected corrupt_text(std::string text) { return Unexpected(EngineError::corrupt(std::move(text))); }

// Caps a reservation at the bytes left. Each element takes at least one byte, so a larger count
// cannot be genuine, and a damaged one must not cause a huge allocation before the reads fail.
std::size_t reservable(std::uint64_t n, const Reader& in) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, in.remaining()));
}

std::uint64_t wall_millis(const Clock& clock) { return clock.wall_nanos() / 1000000; }

void write_selector(ByteBuf& out, const Selector& s) {
  write_u8(out, s.relationships ? 1 : 0);
  write_string(out, s.name);
  write_varint(out, s.operations.size());
  for (const SelectorOperation& op : s.operations) {
    write_u8(out, static_cast<std::uint8_t>(op.kind));
    // Only property operations carry a key and a change; the reader branches on the same code to
    // know whether they follow.
    if (op.kind != SelectorOperation::Kind::Property) continue;
    write_string(out, op.key);
    // Shifted by one so that 0 can mean any change: Create is stored as 1, Update as 2, Delete as
    // 3.
    write_u8(out, op.change ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*op.change) + 1) : 0);
  }
}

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
    // Checked before the cast below, so kind always holds a declared enumerator.
    if (code > kProperty) return corrupt_text(fmt::format("unknown selector op {}", code));
    SelectorOperation op;
    op.kind = static_cast<SelectorOperation::Kind>(code);
    if (code == kProperty) {
      op.key = QDB_TRY(in.read_string());
      const std::uint8_t sub = QDB_TRY(in.read_u8());
      if (sub >= 1 && sub <= 3) op.change = static_cast<PropertyChange>(sub - 1);
    }
    s.operations.push_back(std::move(op));
  }
  return s;
}

}  // namespace

// Zero-padded fixed widths let the parser cut by offset, and make text order agree with the order
// of the ids. Epoch 1, position 255, index 2 gives 0000000000000001, 00000000000000ff and
// 00000002, joined.
std::string ChangeId::text() const { return fmt::format("{:016x}{:016x}{:08x}", epoch, position, index); }

Result<ChangeId> parse_change_id(std::string_view text) {
  if (text.size() != 40) return Unexpected(EngineError::stream(StreamErrorKind::InvalidCursor, "malformed change id"));
  ChangeId id;
  id.epoch = QDB_TRY(parse_hex_field(text, 0, 16));
  id.position = QDB_TRY(parse_hex_field(text, 16, 32));
  // Eight hex digits are at most 0xFFFFFFFF, so the narrowing loses nothing.
  id.index = static_cast<std::uint32_t>(QDB_TRY(parse_hex_field(text, 32, 40)));
  return id;
}

std::uint64_t Timeout::millis() const {
  // The 128-bit product cannot wrap for any seconds value, which lets the next line saturate. 1 s
  // and 500999999 ns gives 1500.
  const unsigned __int128 ms = static_cast<unsigned __int128>(seconds) * 1000 + nanos / 1000000;
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

Timeout Timeout::from_millis(std::uint64_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns. The remainder is at most 999, so the product fits 32
  // bits.
  return Timeout{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000};
}

Consumer Consumer::new_(ChangeId start, std::uint64_t sequence, const Clock& clock) {
  Consumer c;
  // Both positions begin at the start: nothing is read beyond what is settled.
  c.position = start;
  c.read_position = start;
  c.generation = sequence;
  c.last_seen_mono = clock.mono_nanos();
  c.last_seen_ms = wall_millis(clock);
  return c;
}

Result<Consumer> SubscriptionStart::resolve(std::uint64_t sequence, FunctionRef<Result<StreamBounds>()> bounds,
                                            const Clock& clock) const {
  // Bounds are fetched for every kind of start, so a failure to read them is returned even for
  // Now.
  const StreamBounds b = QDB_TRY(bounds());
  if (std::holds_alternative<Now>(at)) return Consumer::new_(b.current, sequence, clock);
  if (std::holds_alternative<Earliest>(at)) return Consumer::new_(b.earliest, sequence, clock);
  if (std::holds_alternative<Snapshot>(at)) {
    Consumer c = Consumer::new_(b.current, sequence, clock);
    // The cursor begins with nodes (false) at id 0, while the stream position stays at the head
    // taken above, so commits appended after that head still lie in front of the consumer.
    c.snapshot_cursor = std::pair(false, std::uint64_t{0});
    c.snapshot_phase = true;
    return c;
  }
  const ChangeId& id = std::get<ChangeId>(at);
  // Comes before the position checks, since positions are comparable only within one epoch.
  if (id.epoch != b.current.epoch) {
    return Unexpected(EngineError::stream(StreamErrorKind::EpochMismatch, "the change id belongs to an earlier stream history"));
  }
  // Compares positions alone: an id inside the earliest retained commit is accepted whatever its
  // index.
  if (id.position < b.earliest.position) {
    return Unexpected(EngineError::subscription(SubscriptionErrorKind::Expired,
                                                "the change id is older than the stream's earliest retained change"));
  }
  // A start past the head would wait silently for changes that may never
  // carry that id; it is refused rather than clamped to the head.
  if (std::pair(id.position, id.index) > std::pair(b.current.position, b.current.index)) {
    return Unexpected(EngineError::stream(StreamErrorKind::InvalidCursor,
                                          "the change id is beyond the stream's current change"));
  }
  return Consumer::new_(id, sequence, clock);
}

std::vector<std::uint8_t> SubscriptionRegistry::encode(std::span<const SubscriptionDefinition> subscriptions) {
  ByteBuf out;
  write_u32_le(out, kCatalogVersion);
  write_varint(out, subscriptions.size());
  for (const SubscriptionDefinition& s : subscriptions) {
    const SubscriptionOptions& o = s.options;
    write_string(out, s.name);
    write_string(out, s.database);
    // Derived from the selectors: 0 when there are none, otherwise 1. The decoder checks its range
    // and then drops it.
    write_u8(out, s.selectors.empty() ? 0 : 1);
    write_u8(out, s.paused ? 1 : 0);
    write_u64(out, s.created_ms);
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
    // Timeouts are stored in whole milliseconds, so a finer part does not survive a round trip.
    write_u64(out, o.ack_timeout.millis());
    write_varint(out, o.max_deliveries);
    write_varint(out, o.max_in_flight);
    // Zero stands for an absent limit here and in the idle timeout below, so a value that comes to
    // 0 reads back as absent.
    write_u64(out, o.max_lag.value_or(0));
    write_u64(out, o.consumer_idle_timeout ? o.consumer_idle_timeout->millis() : 0);
    write_u8(out, static_cast<std::uint8_t>(o.payload));
    write_varint(out, s.selectors.size());
    for (const Selector& sel : s.selectors) write_selector(out, sel);
  }
  return out.to_vector();
}

// Returns either the complete list or an error, never the definitions read before a failure.
Result<std::vector<SubscriptionDefinition>> SubscriptionRegistry::decode(std::span<const std::uint8_t> bytes) {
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
    // Clamped before narrowing: a stored 5000000000 becomes 4294967295 instead of wrapping to
    // 705032704.
    o.max_deliveries = static_cast<std::uint32_t>(std::min<std::uint64_t>(QDB_TRY(in.read_varint()), UINT32_MAX));
    o.max_in_flight = QDB_TRY(in.read_varint());
    if (const std::uint64_t lag = QDB_TRY(in.read_u64()); lag != 0) o.max_lag = lag;
    if (const std::uint64_t idle = QDB_TRY(in.read_u64()); idle != 0) o.consumer_idle_timeout = Timeout::from_millis(idle);
    // A version 1 definition stops here, keeping the defaults: the Changes payload and no
    // selectors, which means every event. Reading on would consume the next definition's bytes.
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

}  // namespace qdb
