// value_codec.h: the byte encoding of property values, used wherever a value
// leaves memory: commit-log mutations, snapshots, dumps, replication, paged
// property records and index keys, table defaults and rows, change streams.
//
// An encoded value is a one-byte stored tag and the tag's payload. The stored
// tags number the variants their own way (see value_codec.cpp), so that the
// in-memory order of Value may change without changing stored bytes. The
// encoding is not order-preserving.
//
// Decoding is bounded: counts are checked against the bytes left before
// anything is reserved, and lists, maps and table defaults nest at most
// kMaxValueDepth levels. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/codec.h"
#include "value/value.h"

namespace qdb {

namespace detail {
void encode_value_general(ByteBuf& out, const Value& value);
}  // namespace detail

// Stores the encoding of an Int value at p, which has room for eleven bytes
// (some past the encoding may be overwritten); returns its length. For
// writers that lay a value down beside other fields in one reserved room.
inline std::size_t put_int_value(std::uint8_t* p, std::int64_t i) {
  p[0] = 2;
  return 1 + put_varint(p + 1, zigzag(i));
}

// Appends the value's encoding. Never fails. Nulls, booleans, integers and
// texts, the bulk of stored values, are written inline.
inline void encode_value(ByteBuf& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out.push_back(0); return;
    case Value::Kind::Bool: {
      std::uint8_t* p = out.extend(2);
      p[0] = 1;
      p[1] = value.as_bool() ? 1 : 0;
      return;
    }
    case Value::Kind::Int: out.commit(put_int_value(out.room(11), value.as_int())); return;
    case Value::Kind::String: {
      const std::string_view text = value.as_string();
      std::uint8_t* p = out.room(11);
      p[0] = 4;
      out.commit(1 + put_varint(p + 1, text.size()));
      out.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      return;
    }
    default: detail::encode_value_general(out, value);
  }
}

// One value; the reader ends just after it. Errors are Corrupt.
Result<Value> decode_value(Reader& in);

// decode_value's common case inline, for decoders reading values by the
// thousand: a null, a boolean, an integer or an ASCII text, whole in the
// reader, built in `out`. False, with the reader and `out` unchanged, for
// anything else (another kind, a non-ASCII text, too few bytes):
// decode_value then decides, and reports a fault.
inline bool decode_plain_value(Reader& in, std::optional<Value>& out) {
  if (in.remaining() == 0) return false;
  const std::uint8_t* p = in.data() + in.position();
  switch (p[0]) {
    case 0:
      in.advance(1);
      out.emplace();
      return true;
    case 1:
      if (in.remaining() < 2 || p[1] > 1) return false;
      in.advance(2);
      out.emplace(Value::boolean(p[1] != 0));
      return true;
    case 2: {
      Reader probe = in;
      probe.advance(1);
      std::uint64_t u;
      if (!probe.next_varint(u)) return false;
      in = probe;
      out.emplace(Value::integer(static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1))));
      return true;
    }
    case 4: {
      Reader probe = in;
      probe.advance(1);
      std::uint64_t n;
      if (!probe.next_varint(n) || n > probe.remaining()) return false;
      const std::uint8_t* text = probe.data() + probe.position();
      std::uint8_t high = 0;
      for (std::uint64_t i = 0; i < n; ++i) high |= text[i];
      if (high >= 0x80) return false;
      probe.advance(n);
      in = probe;
      out.emplace(Value::string(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n))));
      return true;
    }
    default: return false;
  }
}

// The length of the value encoding at the front of `bytes` when it is a
// null, a boolean, an integer, a float or an ASCII text written as
// encode_value writes it (shortest varints): decode_value reads such bytes
// and encode_value gives them back, so a copier may take them as they are.
// 0 for anything else, which the copier decodes instead.
inline std::size_t plain_encoding_length(std::span<const std::uint8_t> bytes) {
  // The shortest varint at `at`, its end; 0 for a longer form or too few
  // bytes.
  const auto varint_end = [&](std::size_t at) -> std::size_t {
    for (std::size_t k = 0; k < 10 && at + k < bytes.size(); ++k) {
      const std::uint8_t b = bytes[at + k];
      if (b >= 0x80) continue;
      // A zero last byte (but the first) is a longer form; the tenth holds bit 63 only.
      if ((k > 0 && b == 0) || (k == 9 && b > 1)) return 0;
      return at + k + 1;
    }
    return 0;
  };
  if (bytes.empty()) return 0;
  switch (bytes[0]) {
    case 0: return 1;
    case 1: return bytes.size() >= 2 && bytes[1] <= 1 ? 2 : 0;
    case 2: return varint_end(1);
    case 3: return bytes.size() >= 9 ? 9 : 0;
    case 4: {
      const std::size_t at = varint_end(1);
      if (at == 0) return 0;
      std::uint64_t n = 0;
      for (std::size_t k = at; k-- > 1;) n = (n << 7) | (bytes[k] & 0x7F);
      if (n > bytes.size() - at) return 0;
      std::uint8_t high = 0;
      for (std::size_t i = at; i < at + n; ++i) high |= bytes[i];
      return high < 0x80 ? at + static_cast<std::size_t>(n) : 0;
    }
    default: return 0;
  }
}

// Steps over one value without building it, allocating nothing. Byte strings
// are not checked for UTF-8 and spatial payloads are not validated.
Result<void> skip_value(Reader& in);

namespace detail {
// Decoders of nested formats (table schemas inside table values) carry the
// depth they were reached at.
Result<Value> decode_value_at(Reader& in, std::size_t depth);
}  // namespace detail

}  // namespace qdb
