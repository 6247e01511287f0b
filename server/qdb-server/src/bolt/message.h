// message.h: Bolt messages (one PackStream structure each) and their chunked
// framing: the reader that collects one message's chunks under an input cap,
// and the writers of chunks, RECORD and SUCCESS metadata.
//
// The reader is generic over its byte source, so the server's transports,
// the replica client and the application's client share it. No shared state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bolt/io.h"
#include "bolt/packstream.h"
#include "value/value.h"

namespace qdb::bolt {

// Message signatures.
inline constexpr std::uint8_t kHello = 0x01;
inline constexpr std::uint8_t kGoodbye = 0x02;
inline constexpr std::uint8_t kReset = 0x0F;
inline constexpr std::uint8_t kRun = 0x10;
inline constexpr std::uint8_t kBegin = 0x11;
inline constexpr std::uint8_t kCommit = 0x12;
inline constexpr std::uint8_t kRollback = 0x13;
inline constexpr std::uint8_t kDiscard = 0x2F;
inline constexpr std::uint8_t kPull = 0x3F;
inline constexpr std::uint8_t kTelemetry = 0x54;
inline constexpr std::uint8_t kUploadBegin = 0x60;
inline constexpr std::uint8_t kUploadChunk = 0x61;
inline constexpr std::uint8_t kUploadFinish = 0x62;
inline constexpr std::uint8_t kUploadAbort = 0x63;
inline constexpr std::uint8_t kRoute = 0x66;
inline constexpr std::uint8_t kLogon = 0x6A;
inline constexpr std::uint8_t kLogoff = 0x6B;
inline constexpr std::uint8_t kSuccess = 0x70;
inline constexpr std::uint8_t kRecord = 0x71;
inline constexpr std::uint8_t kIgnored = 0x7E;
inline constexpr std::uint8_t kFailure = 0x7F;

inline constexpr std::size_t kMaxChunk = 65535;

// Where a message that failed to decode went wrong, for the answer to its
// sender: its size, the signature of the structure it opens, and the byte
// at which reading stopped; for no bytes at all, that the end marker came
// first.
std::string decode_context(std::span<const std::uint8_t> message, const PackStreamReader& reader);

// Reads one whole message: chunks until the 00 00 end marker, at most
// max_input_bytes in all (checked before a chunk is read or reserved), then
// decodes its first PackStream value. Source: IoResult<> read_exact(void*, n).
//
// With a charge, the input buffer and every block of the decoded value are
// added to it first; the buffer's part is given back once it is dropped, the
// value's stays with the charge, which the caller keeps as long as the value.
// When the charge is refused, the rest of the message is read and dropped,
// so the stream stays in step, and the error is of the kind refused.
template <class Source>
IoResult<BoltValue> read_bolt_message(Source& source, std::uint64_t max_input_bytes, ByteCharge* charge = nullptr) {
  std::vector<std::uint8_t> buf;
  std::uint64_t buffer_charged = 0;
  struct GiveBack {
    ByteCharge* charge;
    std::uint64_t& bytes;
    ~GiveBack() {
      if (charge != nullptr) charge->remove(bytes);
    }
  } give_back{charge, buffer_charged};
  // Once the buffer is refused: the bytes read and dropped, and the scratch
  // space they pass through.
  std::optional<std::string> refused;
  std::uint64_t dropped = 0;
  std::vector<std::uint8_t> scratch;
  for (;;) {
    std::uint8_t head[2];
    if (auto r = source.read_exact(head, 2); !r) return std::unexpected(std::move(r.error()));
    const std::size_t size = (std::size_t{head[0]} << 8) | head[1];
    if (size == 0) {
      if (refused) return std::unexpected(IoError::refused(std::move(*refused)));
      PackStreamReader reader{buf, 0, 0, charge};
      const std::uint64_t before = charge != nullptr ? charge->bytes() : 0;
      auto value = decode(reader);
      if (!value) {
        // The partial value is gone: so is its part of the charge.
        if (charge != nullptr) charge->remove(charge->bytes() - before);
        if (reader.over_budget) return std::unexpected(IoError::refused(std::move(value.error())));
        return std::unexpected(IoError::invalid_data(std::move(value.error()), decode_context(buf, reader)));
      }
      return std::move(*value);
    }
    if (buf.size() + dropped + size > max_input_bytes) {
      return std::unexpected(IoError::invalid_data("Bolt message exceeds maximum input bytes",
                                                   fmt::format("the limit is {} bytes", max_input_bytes)));
    }
    const std::size_t have = buf.size();
    if (!refused && buf.capacity() < have + size) {
      const std::size_t grown = std::max({buf.capacity() * 2, have + size, std::size_t{8}});
      const std::uint64_t block = allocation_bytes(grown);
      if (charge != nullptr && !charge->add(block - buffer_charged)) {
        refused = over_budget_text(*charge->budget());
        dropped = have;
        std::vector<std::uint8_t>().swap(buf);
        charge->remove(std::exchange(buffer_charged, 0));
      } else {
        if (charge != nullptr) buffer_charged = block;
        try {
          buf.reserve(grown);
        } catch (const std::bad_alloc&) {
          return std::unexpected(IoError::invalid_data("cannot allocate Bolt input buffer"));
        }
      }
    }
    if (refused) {
      scratch.resize(size);
      if (auto r = source.read_exact(scratch.data(), size); !r) return std::unexpected(std::move(r.error()));
      dropped += size;
      continue;
    }
    buf.resize(have + size);
    if (auto r = source.read_exact(buf.data() + have, size); !r) return std::unexpected(std::move(r.error()));
  }
}

// Appends the chunks of bytes already encoded, then the end marker.
void append_chunks(std::string_view encoded, std::string& out);
// Encodes the message and appends its chunks and the end marker.
void write_chunked_message(const BoltValue& message, std::string& out);

// RECORD with the row's values converted for the session's Bolt version.
void write_record(bool bolt5, std::span<const Value> row, std::string& out);

using MetadataEntry = std::pair<std::string_view, BoltValue>;
// A Map of copies of the entries, in order.
BoltValue metadata_map(std::span<const MetadataEntry> entries);
inline BoltValue metadata_map(std::initializer_list<MetadataEntry> entries) {
  return metadata_map(std::span<const MetadataEntry>(entries.begin(), entries.size()));
}

BoltValue success_message(BoltValue metadata);
// The chunks of success_message(metadata_map(entries)), appended without
// building either.
void write_success(std::span<const MetadataEntry> entries, std::string& out);
BoltValue failure_message(std::string_view code, std::string_view message);
BoltValue ignored_message();

// The first n characters (scalar values) of UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace qdb::bolt
