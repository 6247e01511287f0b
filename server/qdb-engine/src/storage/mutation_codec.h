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

// Appends the mutation's encoding. Never fails. Property writes, the bulk of
// every log, are written inline.
inline void encode_mutation(ByteBuf& out, const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    std::uint8_t* p = out.room(21);  // the opcode and two varints of ten bytes of room each
    p[0] = 7;
    std::size_t n = 1 + put_varint(p + 1, s->node.value);
    n += put_varint(p + n, s->key.value);
    out.commit(n);
    encode_value(out, s->value);
    return;
  }
  detail::encode_mutation_general(out, m);
}
// One mutation; the reader ends just after it. Errors are Corrupt.
Result<Mutation> decode_mutation(Reader& in);

// A list of mutations as one frame: a varint (LEB128) count, then each
// mutation's encoding. The frames a source sends its read replicas.
ByteBuf encode_mutations(std::span<const Mutation> mutations);
// The whole frame; a count beyond the bytes, or bytes left over, is Corrupt.
Result<std::vector<Mutation>> decode_mutations(std::span<const std::uint8_t> bytes);

void encode_annotation(ByteBuf& out, const Annotation& a);
Result<Annotation> decode_annotation(Reader& in);

}  // namespace qdb
