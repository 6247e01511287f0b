/*
 * Converts change ids to and from their fixed 40-digit text, draws epochs for new stream histories
 * and builds the errors for cursors that no longer fit a stream. Parsing cuts the text at the same
 * offsets that text() writes, so the two must change together.
 */
#include "changes/change_id.h"

#include <unistd.h>

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <xxhash.h>

#include "util/bytes.h"

namespace qdb {
namespace {

EngineError malformed() { return EngineError::stream(StreamErrorKind::InvalidCursor, "malformed change id"); }

}  // namespace

std::optional<std::uint64_t> parse_hex_number(std::string_view s, unsigned bits) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_hex_digits(s, bits);
}

std::string ChangeId::text() const {
  // Written by hand: every event and delivery carries one.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  // Each loop fills its part from the lowest four bits leftwards, so the digits end at offsets 15,
  // 31 and 39. An epoch of 0x2A becomes fourteen zeros followed by "2a".
  for (int i = 0; i < 16; ++i) out[15 - i] = kHex[(epoch >> (4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) out[31 - i] = kHex[(position >> (4 * i)) & 0xF];
  for (int i = 0; i < 8; ++i) out[39 - i] = kHex[(index >> (4 * i)) & 0xF];
  return out;
}

Result<ChangeId> parse_change_id(std::string_view text) {
  if (text.size() != 40) return Unexpected(malformed());
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return Unexpected(malformed());
  }
  // A part may spend one of its places on a leading plus sign, which leaves it one digit fewer.
  const auto epoch = parse_hex_number(text.substr(0, 16), 64);
  const auto position = parse_hex_number(text.substr(16, 16), 64);
  const auto index = parse_hex_number(text.substr(32, 8), 32);
  if (!epoch || !position || !index) return Unexpected(malformed());
  return ChangeId{*epoch, *position, static_cast<std::uint32_t>(*index)};
}

std::uint64_t new_stream_epoch() {
  // The keys are drawn once per thread and moved on by every draw, so two
  // draws in the same nanosecond still differ.
  thread_local std::uint64_t key = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Three 64-bit fields leave no padding, so the hash covers defined bytes only.
  struct {
    std::uint64_t lo, hi, pid;
  } input{static_cast<std::uint64_t>(nanos), static_cast<std::uint64_t>(nanos >> 64),
          static_cast<std::uint64_t>(::getpid())};
  const std::uint64_t h = XXH64(&input, sizeof input, key);
  // The next key depends on the old key and this result, so it changes even when time and process
  // id repeat.
  key = XXH64(&key, sizeof key, h);
  // Zero is replaced by 1 because an epoch must not be zero.
  return h == 0 ? 1 : h;
}

EngineError stream_position_expired_error() {
  return EngineError::stream(StreamErrorKind::CursorExpired,
                             "the change id is older than the stream's earliest retained change; re-snapshot and "
                             "continue from qdb.stream.current()");
}

EngineError stream_epoch_mismatch_error() {
  return EngineError::stream(
      StreamErrorKind::EpochMismatch,
      "the change id belongs to an earlier stream history; re-read from qdb.stream.earliest() or re-snapshot");
}

}  // namespace qdb
