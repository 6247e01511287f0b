// mutation_codec.h: the byte form of a Mutation, the record of every commit-log
// frame, snapshot, dump, replication stream and change stream. Framing,
// counts, checksums and format versions belong to those callers.
//
// An encoded mutation is a one-byte opcode and the variant's fields in order:
// node, relationship and table ids as varints; label, type and key ids,
// schema ids, table type ids and dimensions as u32 varints; names and texts as
// strings; values in the value encoding; id lists as a count and u32 varints;
// optional texts, values and byte strings as a marker byte (1 present, any
// other byte absent) and the item. Opcodes run 1 to 56 (see kOpcodes in
// mutation_codec.cpp); a table type is stored as its id + 1, 0 for none.
//
// Pure functions; thread-safe. Decoding checks counts against the bytes left
// before reserving.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/codec.h"
#include "storage/mutation.h"
#include "storage/value_codec.h"

namespace qdb {

// The opcode of a variant, by its index in Mutation::Variant.
std::uint8_t mutation_opcode(std::size_t variant);

namespace detail {
void encode_mutation_general(ByteBuf& out, const Mutation& m);
}  // namespace detail

// The encodings of the element mutations an image holds by the million,
// byte for byte what encode_mutation writes for them: an opcode and varint
// fields. A property's head is its opcode, element and key; the value's
// encoding follows it.
namespace detail {
// Unrolled over the fields, which stay in registers: a loop over a list of
// them would store them to the stack first.
template <class... Fields>
inline void encode_opcode_varints(ByteBuf& out, std::uint8_t opcode, Fields... fields) {
  std::uint8_t* p = out.room(1 + 10 * sizeof...(fields));
  p[0] = opcode;
  std::size_t n = 1;
  ((n += put_varint(p + n, std::uint64_t{fields})), ...);
  out.commit(n);
}
// A property record in one room: its head and, when the value is an
// integer (most stored properties are), the value beside it.
inline void encode_property(ByteBuf& out, std::uint8_t opcode, std::uint64_t element, PropKeyId key,
                            const Value& value) {
  std::uint8_t* p = out.room(1 + 10 + 5 + 11);
  p[0] = opcode;
  std::size_t n = 1 + put_varint(p + 1, element);
  n += put_varint(p + n, key.value);
  if (value.is(Value::Kind::Int)) return out.commit(n + put_int_value(p + n, value.as_int()));
  out.commit(n);
  encode_value(out, value);
}
}  // namespace detail
inline void encode_create_node(ByteBuf& out, NodeId node) { detail::encode_opcode_varints(out, 4, node.value); }
inline void encode_add_label(ByteBuf& out, NodeId node, LabelId label) {
  detail::encode_opcode_varints(out, 5, node.value, label.value);
}
inline void encode_node_property_head(ByteBuf& out, NodeId node, PropKeyId key) {
  detail::encode_opcode_varints(out, 7, node.value, key.value);
}
inline void encode_create_rel(ByteBuf& out, RelId rel, RelTypeId type, NodeId start, NodeId end) {
  detail::encode_opcode_varints(out, 10, rel.value, type.value, start.value, end.value);
}
inline void encode_rel_property_head(ByteBuf& out, RelId rel, PropKeyId key) {
  detail::encode_opcode_varints(out, 11, rel.value, key.value);
}

// Appends the mutation's encoding. Never fails. Element and property
// writes, the bulk of every log and image, are written inline.
inline void encode_mutation(ByteBuf& out, const Mutation& m) {
  // Node properties, the most common record, before the switch: a jump
  // through its table waits for the index and the entry to load.
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    return detail::encode_property(out, 7, s->node.value, s->key, s->value);
  }
  switch (m.index()) {
    case 3: return encode_create_node(out, std::get<Mutation::CreateNode>(m.op).node);
    case 4: {
      const auto& a = std::get<Mutation::AddLabel>(m.op);
      return encode_add_label(out, a.node, a.label);
    }
    case 9: {
      const auto& r = std::get<Mutation::CreateRel>(m.op);
      return encode_create_rel(out, r.rel, r.type, r.start, r.end);
    }
    case 10: {
      const auto& s = std::get<Mutation::SetRelProp>(m.op);
      return detail::encode_property(out, 11, s.rel.value, s.key, s.value);
    }
    default: detail::encode_mutation_general(out, m);
  }
}
// One mutation; the reader ends just after it. Errors are Corrupt.
Result<Mutation> decode_mutation(Reader& in);
// The same, built in place in `out` (a log's records are decoded into the
// frame's own list, with no move of the mutation); `out` is unspecified
// after an error.
Result<> decode_mutation_into(Reader& in, Mutation& out);

// A list of mutations as one frame: a varint (LEB128) count, then each
// mutation's encoding. The frames a source sends its read replicas.
ByteBuf encode_mutations(std::span<const Mutation> mutations);
// The whole frame; a count beyond the bytes, or bytes left over, is Corrupt.
Result<std::vector<Mutation>> decode_mutations(std::span<const std::uint8_t> bytes);

void encode_annotation(ByteBuf& out, const Annotation& a);
Result<Annotation> decode_annotation(Reader& in);

}  // namespace qdb
