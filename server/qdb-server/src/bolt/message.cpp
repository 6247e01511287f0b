#include "bolt/message.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "bolt/values.h"

namespace qdb::bolt {

std::string decode_context(std::span<const std::uint8_t> message, const PackStreamReader& reader) {
  if (message.empty()) return "the message is empty: its end marker came before any chunk";
  std::string out = fmt::format("a message of {} bytes", message.size());
  if (message.size() >= 2 && (message[0] & 0xF0) == 0xB0) {
    fmt::format_to(std::back_inserter(out), " opening a structure of signature 0x{:02X}", message[1]);
  }
  fmt::format_to(std::back_inserter(out), "; reading stopped after {} of them",
                 std::min(reader.position, message.size()));
  return out;
}

void append_chunks(std::string_view encoded, std::string& out) {
  out.reserve(out.size() + encoded.size() + 4 + 2 * (encoded.size() / kMaxChunk));
  while (!encoded.empty()) {
    const std::size_t n = std::min(encoded.size(), kMaxChunk);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
    out.append(encoded.substr(0, n));
    encoded.remove_prefix(n);
  }
  out.append("\0\0", 2);
}

void write_chunked_message(const BoltValue& message, std::string& out) {
  std::string encoded;
  encode(message, encoded);
  append_chunks(encoded, out);
}

namespace {

// A message is encoded in place behind a placeholder chunk header at
// `start`, which is patched once the size is known. A message above one
// chunk is split where it lies: each chunk moves back by the headers put
// before it, the last first, so a large record (a dump chunk of megabytes)
// takes no second buffer.
void close_in_place_chunk(std::size_t start, std::string& out) {
  const std::size_t size = out.size() - start - 2;
  const std::size_t chunks = size == 0 ? 1 : (size + kMaxChunk - 1) / kMaxChunk;
  out.resize(out.size() + 2 * (chunks - 1) + 2);
  char* const base = out.data() + start;
  const auto header = [](char* at, std::size_t n) {
    at[0] = static_cast<char>(n >> 8);
    at[1] = static_cast<char>(n & 0xFF);
  };
  for (std::size_t i = chunks; i-- > 0;) {
    const std::size_t from = i * kMaxChunk;
    const std::size_t n = std::min(kMaxChunk, size - from);
    char* const to = base + 2 * i + from;
    if (i > 0) std::memmove(to + 2, base + 2 + from, n);
    header(to, n);
  }
  base[2 * chunks + size] = '\0';
  base[2 * chunks + size + 1] = '\0';
}

}  // namespace

namespace {

// A message written chunk by chunk as it is encoded: each chunk's header is
// put in place when the chunk is full, so a large value's bytes are copied
// once, straight into their chunks.
class ChunkedMessage {
 public:
  explicit ChunkedMessage(std::string& out) : out_(out), chunk_(out.size()) { out_.append("\0\0", 2); }
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used() == kMaxChunk) {
        close_chunk();
        chunk_ = out_.size();
        out_.append("\0\0", 2);
      }
      const std::size_t n = std::min(bytes.size(), kMaxChunk - used());
      out_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  void finish() {
    close_chunk();
    out_.append("\0\0", 2);
  }

 private:
  std::size_t used() const { return out_.size() - chunk_ - 2; }
  void close_chunk() {
    out_[chunk_] = static_cast<char>(used() >> 8);
    out_[chunk_ + 1] = static_cast<char>(used() & 0xFF);
  }
  std::string& out_;
  std::size_t chunk_;
};

}  // namespace

void write_record(bool bolt5, std::span<const Value> row, std::string& out) {
  const auto big = [](const Value& v) {
    return (v.is(Value::Kind::Bytes) && v.as_bytes().size() > kMaxChunk) ||
           (v.is(Value::Kind::String) && v.as_string().size() > kMaxChunk);
  };
  std::size_t large = 0;
  for (const auto& v : row) {
    if (big(v)) large += v.is(Value::Kind::Bytes) ? v.as_bytes().size() : v.as_string().size();
  }
  if (large == 0) {
    const std::size_t start = out.size();
    out.append("\0\0", 2);
    encode_struct_header(kRecord, 1, out);
    encode_list_header(row.size(), out);
    for (const auto& v : row) encode_value(v, bolt5, out);
    close_in_place_chunk(start, out);
    return;
  }
  // A row holding texts or bytes of more than a chunk (a dump chunk of
  // megabytes): its room is taken at once, with the chunk headers, and the
  // large values go straight into their chunks; the rest is encoded aside.
  out.reserve(out.size() + large + 2 * (large / kMaxChunk) + 4096);
  ChunkedMessage message(out);
  std::string small;
  encode_struct_header(kRecord, 1, small);
  encode_list_header(row.size(), small);
  for (const auto& v : row) {
    if (!big(v)) {
      encode_value(v, bolt5, small);
      continue;
    }
    std::string_view payload;
    if (v.is(Value::Kind::Bytes)) {
      const auto b = v.as_bytes();
      encode_bytes_header(b.size(), small);
      payload = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      payload = v.as_string();
      encode_string_header(payload.size(), small);
    }
    message.append(small);
    small.clear();
    message.append(payload);
  }
  message.append(small);
  message.finish();
}

void write_success(std::span<const MetadataEntry> entries, std::string& out) {
  const std::size_t start = out.size();
  out.append("\0\0", 2);
  encode_struct_header(kSuccess, 1, out);
  encode_map_header(entries.size(), out);
  for (const auto& [k, v] : entries) {
    encode_string(k, out);
    encode(v, out);
  }
  close_in_place_chunk(start, out);
}

BoltValue metadata_map(std::span<const MetadataEntry> entries) {
  BoltValue::Map m;
  m.reserve(entries.size());
  for (const auto& [k, v] : entries) m.push_back({std::string(k), v});
  return BoltValue::map(std::move(m));
}

BoltValue success_message(BoltValue metadata) {
  BoltValue::List fields;
  fields.push_back(std::move(metadata));
  return BoltValue::structure(kSuccess, std::move(fields));
}

BoltValue failure_message(std::string_view code, std::string_view message) {
  BoltValue::Map m;
  m.push_back({"code", BoltValue::string(std::string(code))});
  m.push_back({"message", BoltValue::string(std::string(message))});
  BoltValue::List fields;
  fields.push_back(BoltValue::map(std::move(m)));
  return BoltValue::structure(kFailure, std::move(fields));
}

BoltValue ignored_message() { return BoltValue::structure(kIgnored, {}); }

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size()) {
    // A lead byte starts a character; continuation bytes belong to it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace qdb::bolt
