/*
 * Turns mutations and annotations into bytes and back, letting each field's type choose its
 * encoding through the put and get overloads. Encoding looks up an opcode from the variant's index
 * and then writes the fields; decoding reads the opcode, maps it back to an index and jumps
 * through a table with one decoder per variant. Annotations work alike, with the variant index
 * itself as the tag. Both directions walk the same tie() list wherever one is used, so the order
 * and types in it are the stored format. The only shared data are compile-time tables; the
 * position in the input lives in the Reader.
 */
#include "storage/mutation_codec.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "storage/value_codec.h"

namespace qdb {

namespace {

// The opcode of each variant, in declaration order. The index and constraint
// variants were added out of opcode order; never renumber one.
constexpr std::array<std::uint8_t, Mutation::kVariants> kOpcodes = [] {
  std::array<std::uint8_t, Mutation::kVariants> ops{};
  for (std::size_t v = 0; v < ops.size(); ++v) {
    // Outside the four ranges below the opcode is the index plus one: 0 to 16 give 1 to 17, and 41
    // to 55 give 42 to 56. Inside them, index 17 gives 24, 23 gives 18, 29 gives 40 and 31 gives
    // 30. Opcode 0 is never assigned.
    std::size_t op = v + 1;
    if (v >= 17 && v <= 22) op = v + 7;        // range index, existence, node key: 24..29
    else if (v >= 23 && v <= 28) op = v - 5;   // full-text, vector, point: 18..23
    else if (v >= 29 && v <= 30) op = v + 11;  // spatial index: 40, 41
    else if (v >= 31 && v <= 40) op = v - 1;   // composite, element, group: 30..39
    ops[v] = static_cast<std::uint8_t>(op);
  }
  return ops;
}();
// Sizes the reverse table and bounds the check in decode_mutation_into. Raise it with a new
// highest opcode; otherwise filling kVariantOf would index past its end, which a constant
// expression rejects at build time.
constexpr std::uint8_t kLastOpcode = 56;

// The variant of each opcode; kVariants where there is none.
constexpr std::array<std::size_t, kLastOpcode + 1> kVariantOf = [] {
  std::array<std::size_t, kLastOpcode + 1> of{};
  // The opcodes cover 1 to 56 without a gap, so only slot 0 keeps this filler.
  of.fill(Mutation::kVariants);
  for (std::size_t v = 0; v < kOpcodes.size(); ++v) of[kOpcodes[v]] = v;
  return of;
}();

// Written inline by encode_mutation's element and property forms.
static_assert(kOpcodes[3] == 4 && kOpcodes[4] == 5 && kOpcodes[6] == 7 && kOpcodes[9] == 10 && kOpcodes[10] == 11);
// The header's switch uses 3, 4, 9 and 10 as literal indexes. An alternative inserted before them
// would make its std::get calls throw, so the build stops here instead.
static_assert(std::is_same_v<std::variant_alternative_t<3, Mutation::Variant>, Mutation::CreateNode> &&
              std::is_same_v<std::variant_alternative_t<4, Mutation::Variant>, Mutation::AddLabel> &&
              std::is_same_v<std::variant_alternative_t<6, Mutation::Variant>, Mutation::SetNodeProp> &&
              std::is_same_v<std::variant_alternative_t<9, Mutation::Variant>, Mutation::CreateRel> &&
              std::is_same_v<std::variant_alternative_t<10, Mutation::Variant>, Mutation::SetRelProp>);
// These three asserts pin both ends of each run of indexes, so a shifted boundary in the lambda
// can't change stored opcodes unnoticed.
static_assert(kOpcodes[0] == 1 && kOpcodes[16] == 17 && kOpcodes[17] == 24 && kOpcodes[22] == 29);
static_assert(kOpcodes[23] == 18 && kOpcodes[28] == 23 && kOpcodes[29] == 40 && kOpcodes[30] == 41);
static_assert(kOpcodes[31] == 30 && kOpcodes[40] == 39 && kOpcodes[41] == 42 && kOpcodes[55] == 56);

// An annotation's tag is its variant index with no table between, so reordering the alternatives
// would change the meaning of stored bytes.
constexpr std::uint8_t kAnnotationTags = std::variant_size_v<Annotation::Variant>;

// Limits a reservation by the bytes left, since each item takes at least one: a count of a billion
// with 20 bytes left reserves 20 slots. Only memory is limited; the loops still run to the full
// count and stop at the first failing read.
std::size_t reservable(std::uint64_t n, const Reader& in) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, in.remaining()));
}

// ---- Field encodings, chosen by the field's type ----

void put(ByteBuf& out, const std::string& s) { write_string(out, s); }
void put(ByteBuf& out, NodeId id) { write_varint(out, id.value); }
void put(ByteBuf& out, RelId id) { write_varint(out, id.value); }
// write_u32 is a varint as well, not four fixed bytes: the header's inline encoders write labels,
// types and keys with put_varint and must produce the same bytes.
void put(ByteBuf& out, LabelId id) { write_u32(out, id.value); }
void put(ByteBuf& out, RelTypeId id) { write_u32(out, id.value); }
void put(ByteBuf& out, PropKeyId id) { write_u32(out, id.value); }
void put(ByteBuf& out, std::uint64_t v) { write_varint(out, v); }  // table ids
void put(ByteBuf& out, std::uint32_t v) { write_u32(out, v); }     // schema, type ids, dimensions
void put(ByteBuf& out, std::uint8_t v) { write_u8(out, v); }
void put(ByteBuf& out, bool b) { write_u8(out, b ? 1 : 0); }
void put(ByteBuf& out, const Value& v) { encode_value(out, v); }
void put(ByteBuf& out, const ByteString& b) { write_bytes(out, b); }
void put(ByteBuf& out, const std::optional<std::uint32_t>& table_type) {
  // id + 1 would wrap to "no type"; the table layer never allocates this id.
  if (table_type == 0xFFFFFFFFu) std::abort();
  // This overload is preferred to the optional template below, so a table type has no marker byte.
  // No type is stored as 0, type 0 as 1 and type 6 as 7.
  write_u32(out, table_type ? *table_type + 1 : 0);
}
template <class T>
void put(ByteBuf& out, const std::optional<T>& o) {
  write_u8(out, o ? 1 : 0);
  if (o) put(out, *o);
}
template <class Tag>
void put(ByteBuf& out, const std::vector<StrongId<Tag, std::uint32_t>>& ids) {
  write_varint(out, ids.size());
  for (auto id : ids) write_u32(out, id.value);
}
void put(ByteBuf& out, const std::vector<PropertyEntry>& props) {
  // Entries carry no length: the decoder relies on each value's encoding to show where it ends and
  // the next key begins.
  write_varint(out, props.size());
  for (const auto& p : props) {
    write_u32(out, p.key.value);
    encode_value(out, p.value);
  }
}

template <class T>
void put_fields(ByteBuf& out, const T& m) {
  // A comma fold runs left to right, so the bytes follow the order of tie().
  std::apply([&](const auto&... f) { (put(out, f), ...); }, m.tie());
}

// ---- Field decodings ----

Result<void> get(Reader& in, std::string& s) {
  // Each get reads what the put for the same type wrote; a change to one needs the matching change
  // in the other.
  s = QDB_TRY(in.read_string());
  return {};
}
Result<void> get(Reader& in, NodeId& id) {
  id.value = QDB_TRY(in.read_varint());
  return {};
}
Result<void> get(Reader& in, RelId& id) {
  id.value = QDB_TRY(in.read_varint());
  return {};
}
// Serves the label, relationship type and key ids that put handles with separate overloads.
template <class Tag>
Result<void> get(Reader& in, StrongId<Tag, std::uint32_t>& id) {
  id.value = QDB_TRY(in.read_u32());
  return {};
}
Result<void> get(Reader& in, std::uint64_t& v) {
  v = QDB_TRY(in.read_varint());
  return {};
}
Result<void> get(Reader& in, std::uint32_t& v) {
  v = QDB_TRY(in.read_u32());
  return {};
}
Result<void> get(Reader& in, std::uint8_t& v) {
  v = QDB_TRY(in.read_u8());
  return {};
}
Result<void> get(Reader& in, bool& b) {
  // A byte other than 1 reads as false rather than as an error.
  b = QDB_TRY(in.read_u8()) == 1;
  return {};
}
Result<void> get(Reader& in, Value& v) {
  v = QDB_TRY(decode_value(in));
  return {};
}
Result<void> get(Reader& in, ByteString& b) {
  b = QDB_TRY(in.read_bytes());
  return {};
}
Result<void> get(Reader& in, std::optional<std::uint32_t>& table_type) {
  const std::uint32_t stored = QDB_TRY(in.read_u32());
  // Undoes the shift by one. The largest stored number gives 0xFFFFFFFE, so a decoded id can never
  // be the one on which put aborts.
  table_type = stored == 0 ? std::nullopt : std::optional<std::uint32_t>(stored - 1);
  return {};
}
// Present only for the marker 1; the reader stays just after any other marker.
template <class T>
Result<void> get(Reader& in, std::optional<T>& o) {
  if (QDB_TRY(in.read_u8()) != 1) {
    o.reset();
    return {};
  }
  // Decoded into a local first, so a failure leaves the caller's optional as it was.
  T item{};
  QDB_TRY(get(in, item));
  o = std::move(item);
  return {};
}
template <class Tag>
Result<void> get(Reader& in, std::vector<StrongId<Tag, std::uint32_t>>& ids) {
  const std::uint64_t n = QDB_TRY(in.read_varint());
  ids.clear();
  ids.reserve(reservable(n, in));
  for (std::uint64_t i = 0; i < n; ++i) ids.emplace_back(QDB_TRY(in.read_u32()));
  return {};
}
Result<void> get(Reader& in, std::vector<PropertyEntry>& props) {
  const std::uint64_t n = QDB_TRY(in.read_varint());
  props.clear();
  props.reserve(reservable(n, in));
  for (std::uint64_t i = 0; i < n; ++i) {
    PropertyEntry p;
    p.key.value = QDB_TRY(in.read_u32());
    p.value = QDB_TRY(decode_value(in));
    props.push_back(std::move(p));
  }
  return {};
}

template <class T>
Result<void> get_fields(Reader& in, T& m) {
  Result<void> r;
  // The && fold stops at the first field that fails, and r then holds that field's error. With no
  // fields r keeps its initial success.
  std::apply([&](auto&... f) { (void)((r = get(in, f), r.has_value()) && ...); }, m.tie());
  return r;
}

// ---- Annotations ----

void put_alt(ByteBuf& out, const Annotation::Tx& tx) {
  // The time is written with write_u64, whereas put would choose a varint for a 64-bit integer.
  // That is why this alternative is spelled out instead of going through tie(); get_alt must read
  // the same three fields in the same order.
  write_u64(out, tx.commit_ms);
  put(out, tx.user);
  put(out, tx.metadata);
}
template <class T>
void put_alt(ByteBuf& out, const T& alt) {
  put_fields(out, alt);
}

template <class T>
Result<Annotation> get_alt(Reader& in) {
  T alt;
  if constexpr (std::is_same_v<T, Annotation::Tx>) {
    alt.commit_ms = QDB_TRY(in.read_u64());
    QDB_TRY(get(in, alt.user));
    QDB_TRY(get(in, alt.metadata));
  } else {
    QDB_TRY(get_fields(in, alt));
  }
  return Annotation(std::move(alt));
}

using AnnotationDecoder = Result<Annotation> (*)(Reader&);
// Expands to one function pointer per alternative, so the entry at a tag decodes the alternative
// with that index.
template <std::size_t... I>
constexpr std::array<AnnotationDecoder, sizeof...(I)> annotation_decoders(std::index_sequence<I...>) {
  return {&get_alt<std::variant_alternative_t<I, Annotation::Variant>>...};
}
constexpr auto kAnnotationDecoders = annotation_decoders(std::make_index_sequence<kAnnotationTags>());

// ---- Mutations ----

template <class T>
void put_mutation(ByteBuf& out, const T& m) {
  // An annotation mutation nests a second variant: its bytes are the mutation opcode, the
  // annotation tag and then the annotation's fields.
  if constexpr (std::is_same_v<T, Mutation::Annotation>) {
    encode_annotation(out, m.annotation);
  } else {
    put_fields(out, m);
  }
}

template <class T>
Result<> get_mutation_into(Reader& in, Mutation& out) {
  // Fields are decoded straight into the storage of out. Its former content is destroyed before
  // the first field is read, so a later failure can't bring it back.
  T& m = out.op.emplace<T>();
  if constexpr (std::is_same_v<T, Mutation::Annotation>) {
    m.annotation = QDB_TRY(decode_annotation(in));
    return {};
  } else {
    return get_fields(in, m);
  }
}

using MutationIntoDecoder = Result<> (*)(Reader&, Mutation&);
template <std::size_t... I>
constexpr std::array<MutationIntoDecoder, sizeof...(I)> mutation_into_decoders(std::index_sequence<I...>) {
  return {&get_mutation_into<std::variant_alternative_t<I, Mutation::Variant>>...};
}
// Indexed by variant, not by opcode, so an opcode must pass through kVariantOf first.
constexpr auto kMutationIntoDecoders = mutation_into_decoders(std::make_index_sequence<Mutation::kVariants>());

bool has_decimal(const std::optional<Value>& v) { return v && v->contains_decimal(); }
bool has_decimal(const std::vector<PropertyEntry>& props) {
  return std::ranges::any_of(props, [](const PropertyEntry& p) { return p.value.contains_decimal(); });
}

}  // namespace

// The index must be below kVariants; the array access doesn't check it.
std::uint8_t mutation_opcode(std::size_t variant) { return kOpcodes[variant]; }

void detail::encode_mutation_general(ByteBuf& out, const Mutation& m) {
  // Works for every variant, including those the header writes inline, and must give the same
  // bytes for them.
  write_u8(out, kOpcodes[m.index()]);
  std::visit([&](const auto& alt) { put_mutation(out, alt); }, m.op);
}

Result<Mutation> decode_mutation(Reader& in) {
  // A placeholder to decode into; the decoder replaces it with the alternative the opcode names.
  Mutation m(Mutation::CreateNode{});
  QDB_TRY(decode_mutation_into(in, m));
  return m;
}

Result<> decode_mutation_into(Reader& in, Mutation& out) {
  const std::uint8_t op = QDB_TRY(in.read_u8());
  // Keeps the table lookup in range. Each opcode that passes has a variant, so the index taken
  // from kVariantOf is always valid for the decoder table.
  if (op == 0 || op > kLastOpcode) {
    return Unexpected(corrupt("unknown mutation opcode {}: written by a newer Quarvel DB release, or damaged", op));
  }
  return kMutationIntoDecoders[kVariantOf[op]](in, out);
}

void encode_annotation(ByteBuf& out, const Annotation& a) {
  write_u8(out, static_cast<std::uint8_t>(a.v.index()));
  std::visit([&](const auto& alt) { put_alt(out, alt); }, a.v);
}

Result<Annotation> decode_annotation(Reader& in) {
  const std::uint8_t tag = QDB_TRY(in.read_u8());
  if (tag >= kAnnotationTags) {
    return Unexpected(corrupt("unknown annotation tag {}: written by a newer Quarvel DB release, or damaged", tag));
  }
  return kAnnotationDecoders[tag](in);
}

// Looks at the four variants that are known here to carry a value or a type text. Others fall
// through to false, so a new variant that holds a Value needs its own branch.
bool Mutation::contains_decimal() const {
  if (const auto* s = std::get_if<SetNodeProp>(&op)) return s->value.contains_decimal();
  if (const auto* s = std::get_if<SetRelProp>(&op)) return s->value.contains_decimal();
  // Case-sensitive on purpose: the type texts are written in upper case.
  if (const auto* c = std::get_if<CreatePropertyTypeConstraint>(&op)) return c->ty.find("DECIMAL") != std::string::npos;
  if (const auto* a = std::get_if<Annotation>(&op)) {
    return std::visit(
        [](const auto& alt) {
          using T = std::remove_cvref_t<decltype(alt)>;
          // Fully qualified because inside Mutation the plain name Annotation means the mutation
          // alternative that wraps one.
          if constexpr (std::is_same_v<T, ::qdb::Annotation::Tx>) {
            return has_decimal(alt.metadata);
          } else if constexpr (std::is_same_v<T, ::qdb::Annotation::BeforeNodeProp> ||
                               std::is_same_v<T, ::qdb::Annotation::BeforeRelProp>) {
            return has_decimal(alt.before);
          } else if constexpr (requires { alt.properties; }) {
            // Chosen by the presence of a member called properties, so an alternative that gains
            // one is covered with no change here.
            return has_decimal(alt.properties);
          } else {
            return false;
          }
        },
        a->annotation.v);
  }
  return false;
}

}  // namespace qdb

namespace qdb {

ByteBuf encode_mutations(std::span<const Mutation> mutations) {
  ByteBuf out;
  // An empty list is still a frame, made of the single byte 0.
  write_varint(out, mutations.size());
  for (const Mutation& m : mutations) encode_mutation(out, m);
  return out;
}

Result<std::vector<Mutation>> decode_mutations(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  const std::uint64_t count = QDB_TRY(in.read_varint());
  // Every mutation takes at least its opcode byte.
  if (count > in.remaining()) return Unexpected(corrupt("mutation frame counts {} mutations in {} bytes", count, in.remaining()));
  std::vector<Mutation> out;
  // The check above bounds the count by the frame's length, so this reservation can't be driven by
  // a damaged count alone.
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(QDB_TRY(decode_mutation(in)));
  // The count alone decides where decoding stops, so leftover bytes mean that the count and the
  // content disagree.
  if (!in.at_end()) return Unexpected(corrupt("mutation frame has {} bytes after its mutations", in.remaining()));
  return out;
}

}  // namespace qdb
