/*
 * Turns the raw bytes of the store files into one graph, in a fixed order: the format decides how
 * record numbers map to offsets, the three token tables come next, then nodes, then relationships.
 * Each later step looks things up in the earlier ones, so the order cannot change. Records are
 * reached through neo4j_record_slice, which checks bounds, and values longer than a record through
 * read_neo4j_dynamic_chain. The context carries the layout and the scratch bitmaps, while the
 * budget and the set of property records run through both graph passes. The first error ends the
 * decode and no partial graph is returned.
 */
#include "neo4j/records.h"

#include <fmt/format.h>

#include <cstring>

#include "neo4j/properties.h"
#include "text/unicode.h"

namespace qdb::neo4j {
namespace {

constexpr std::uint8_t kNeo4j5Marker[8] = {0xCF, 0x1B, 0xBC, 0xDC, 0xB7, 0xA5, 0x64, 0x63};
constexpr std::uint64_t kMaxTokenNameBytes = std::uint64_t{16} << 20;
constexpr std::size_t kMaxTokens = 100'000;
constexpr std::size_t kMaxTokenName = 65'535;
constexpr std::uint64_t kMaxNodeLabelBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kPollEvery = 1024;

// Record fields are big-endian. There is no length check here, so the caller must already hold a
// slice with four bytes at p.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Unexpected dump_error(std::string_view m) { return std::unexpected(neo4j_dump_error(m)); }

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The cost is compared with the limit first, so that the subtraction cannot wrap below zero. With
// 100 bytes left, a cost of 100 passes and 101 fails, and a failed charge leaves the budget as it
// was.
Result<> charge(std::uint64_t& budget, std::uint64_t cost) {
  if (cost > kMaxLogicalBudget || budget > kMaxLogicalBudget - cost) {
    return dump_error("decoded graph exceeds 1 GiB logical data budget");
  }
  budget += cost;
  return {};
}

}  // namespace

// A false return is how a chain walk learns that it has come back to a record.
bool RecordBits::insert(std::uint64_t id) {
  const std::uint64_t w = id / 64;
  // Grows by half as much again as is needed, so ascending ids do not resize at every new word.
  // With 10 words, id 640 falls in word 10 and the bitmap becomes 10 + 1 + 5 = 16 words. The
  // memory follows the highest id, so callers bound the id before inserting it.
  if (w >= words_.size()) words_.resize(static_cast<std::size_t>(w + 1 + words_.size() / 2), 0);
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  if ((words_[w] & bit) != 0) return false;
  words_[w] |= bit;
  touched_.push_back(id);
  return true;
}

bool RecordBits::contains(std::uint64_t id) const {
  const std::uint64_t w = id / 64;
  return w < words_.size() && (words_[w] & (std::uint64_t{1} << (id % 64))) != 0;
}

// The cost follows the number of ids inserted, not the size of the bitmap, which keeps its words.
// That makes one set cheap to reuse for many short chains.
void RecordBits::clear() {
  for (std::uint64_t id : touched_) words_[id / 64] &= ~(std::uint64_t{1} << (id % 64));
  touched_.clear();
}

// The span points into the store set and copies nothing, so the set must outlive every slice taken
// from it.
Result<std::span<const std::uint8_t>> neo4j_store(const Neo4jStoreContext& ctx, std::string_view suffix) {
  auto it = ctx.stores.find(fmt::format("neostore{}", suffix));
  if (it == ctx.stores.end()) return dump_error(fmt::format("missing store neostore{}", suffix));
  return std::span<const std::uint8_t>(it->second);
}

// Reads one length byte and then that many bytes of UTF-8. The first test makes sure pos is inside
// the span, so size - pos - 1 cannot wrap. pos moves past the string only on success, ready for
// the next read.
Result<std::string> read_store_id_string(std::span<const std::uint8_t> id, std::size_t& pos) {
  if (pos >= id.size()) return dump_error("truncated store ID");
  const std::size_t n = id[pos];
  if (n > id.size() - pos - 1) return dump_error("truncated store ID");
  const std::string_view text = as_text(id.subspan(pos + 1, n));
  if (!utf8_valid(text)) return dump_error("invalid store ID");
  pos += 1 + n;
  return std::string(text);
}

Result<StoreFormat> detect_neo4j_store_format(const Neo4jStoreSet& stores) {
  auto it = stores.find("neostore");
  if (it == stores.end()) return dump_error("missing neostore metadata (block stores are unsupported)");
  const FreshBytes& m = it->second;
  // The metadata is read as nine-byte records, a flag byte followed by eight bytes of payload. 117
  // bytes cover positions 0 to 12, so every fixed offset used below is in range, and byte 36 is
  // the flag of position 4.
  if (m.size() < 117 || m[36] != 1) return dump_error("missing store version metadata");
  if (std::memcmp(m.data() + 37, kNeo4j5Marker, 8) == 0) {
    std::vector<std::uint8_t> id;
    // Joins the payloads of eight records into one 64-byte ID. Position 5 starts at byte 45, and
    // position 12 ends at byte 116.
    for (std::size_t position = 5; position <= 12; ++position) {
      const std::size_t at = 9 * position;
      if (m[at] != 1) return dump_error("invalid store ID metadata");
      id.insert(id.end(), m.begin() + static_cast<std::ptrdiff_t>(at + 1),
                m.begin() + static_cast<std::ptrdiff_t>(at + 9));
    }
    if (id[0] != 1) return dump_error("unsupported store ID serialization");
    // From here the ID holds two length-prefixed strings and then two version bytes. The strings
    // vary in length, so pos is checked again before each version byte.
    std::size_t pos = 17;
    const std::string engine = QDB_TRY(read_store_id_string(id, pos));
    const std::string family = QDB_TRY(read_store_id_string(id, pos));
    if (pos >= id.size()) return dump_error("missing store major version");
    const unsigned major = id[pos++];
    if (pos >= id.size()) return dump_error("missing store minor version");
    const unsigned minor = id[pos];
    if (engine != "record" || (family != "aligned" && family != "standard") || major != 1 || minor != 1) {
      return dump_error(fmt::format("unsupported store {}/{} {}.{}; use a logical JSON/Cypher export", engine,
                                    family, major, minor));
    }
    return StoreFormat{fmt::format("Neo4j 5 {} {}.{}", family, major, minor), family == "aligned"};
  }
  // The older form keeps a length byte and up to seven characters in the same eight payload bytes,
  // which is why a larger length is refused.
  const std::size_t len = m[37];
  if (len < 1 || len > 7) return dump_error("unrecognised legacy store version");
  const std::string_view text(reinterpret_cast<const char*>(m.data() + 38), len);
  if (!utf8_valid(text)) return dump_error("invalid legacy store version");
  if (text == "SF4.0.0" || text == "SF4.3.0") return StoreFormat{std::string(text), false};
  if (text == "AF4.1.a" || text == "AF4.3.0") return StoreFormat{std::string(text), true};
  return dump_error(fmt::format("unsupported store version {}; use a logical JSON/Cypher export", text));
}

// In the aligned layout a record never crosses a page, and the tail of each page that cannot hold
// a whole record is unused. Records of 34 bytes fit 240 to a page, leaving 32 bytes over. A
// partial record at the end of the file is not counted.
std::uint64_t neo4j_record_count(const Neo4jStoreContext& ctx, std::uint64_t len, std::size_t size) {
  if (!ctx.aligned) return len / size;
  const std::uint64_t per_page = kNeo4jPageSize / size;
  return (len / kNeo4jPageSize) * per_page + (len % kNeo4jPageSize) / size;
}

// Must use the same layout rule as neo4j_record_count. For 34-byte records, id 240 starts at 240 *
// 34 = 8160 in the standard layout but at 8192, the next page, in the aligned one.
Result<std::span<const std::uint8_t>> neo4j_record_slice(const Neo4jStoreContext& ctx,
                                                         std::span<const std::uint8_t> store, std::size_t size,
                                                         std::uint64_t id) {
  std::uint64_t offset = 0;
  bool overflow = false;
  if (!ctx.aligned) {
    overflow = __builtin_mul_overflow(id, std::uint64_t{size}, &offset);
  } else {
    const std::uint64_t per_page = kNeo4jPageSize / size;
    std::uint64_t page_start = 0;
    // Ids can come straight from a file, so the multiplication and the addition are both checked.
    // A wrapped offset could otherwise land inside the store and pass the length test.
    overflow = __builtin_mul_overflow(id / per_page, std::uint64_t{kNeo4jPageSize}, &page_start) ||
               __builtin_add_overflow(page_start, (id % per_page) * size, &offset);
  }
  if (overflow) return dump_error("record offset overflow");
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, std::uint64_t{size}, &end) || end > store.size()) {
    return dump_error(fmt::format("record {} (size {}) lies outside store", id, size));
  }
  return store.subspan(static_cast<std::size_t>(offset), size);
}

// Follows the records from `first` and joins their data. The visited set is the context's scratch
// and is cleared on entry, so only one such walk can be under way per context.
Result<std::vector<std::uint8_t>> read_neo4j_dynamic_chain(Neo4jStoreContext& ctx, std::string_view suffix,
                                                          std::uint64_t first) {
  const std::span<const std::uint8_t> store = QDB_TRY(neo4j_store(ctx, suffix));
  if (store.size() < 4) return dump_error("truncated dynamic store");
  // The store's first four bytes give its record size. Record 0 is therefore not data, and an id
  // of 0 is refused below.
  const std::uint32_t s = be32(store.data());
  // At least nine bytes leaves room for the eight-byte header and one byte of data, so the header
  // reads below stay inside the slice.
  if (s < 9 || s > 8192) return dump_error("invalid dynamic record size");
  RecordBits& visited = ctx.chain_visited;
  visited.clear();
  std::vector<std::uint8_t> out;
  std::uint64_t id = first;
  for (bool is_first = true;; is_first = false) {
    if (id == 0) return dump_error("invalid or cyclic dynamic record chain");
    // Sliced before it is marked, so the bitmap only ever spans the file.
    const std::span<const std::uint8_t> r = QDB_TRY(neo4j_record_slice(ctx, store, s, id));
    if (!visited.insert(id)) return dump_error("invalid or cyclic dynamic record chain");
    // The top bit marks a continuation. It must be clear on the first record and set on all later
    // ones, so a chain cannot be entered in its middle or run into the start of another value.
    const bool continuation = (r[0] & 0x80) != 0;
    if ((r[0] & 0x10) == 0 || continuation == is_first) return dump_error("invalid dynamic record header");
    const std::uint32_t n = (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
    const std::uint32_t low = be32(r.data() + 4);
    const std::uint64_t high = r[0] & 0x0F;
    // The next id has 36 bits, the high four in the first byte. A low word of all ones ends the
    // chain only when the high bits are zero, since otherwise it is part of a real id.
    const bool last = low == 0xFFFFFFFFu && high == 0;
    // Every record but the last must be full. With 128-byte records, 300 bytes arrive as 120, 120
    // and 60. The size limit is tested before the bytes are appended.
    if ((last ? n > s - 8 : n != s - 8) || out.size() + n > kMaxDynamicValueBytes) {
      return dump_error("invalid or oversized dynamic value");
    }
    out.insert(out.end(), r.begin() + 8, r.begin() + 8 + n);
    if (last) return out;
    id = (high << 32) | low;
  }
}

// The key of each entry is its record number, which is how nodes, relationships and properties
// refer to it. Unused records are skipped, so the keys can have gaps.
Result<TokenTable> read_neo4j_token_table(Neo4jStoreContext& ctx, std::string_view token_suffix,
                                          std::string_view name_suffix, std::size_t record_size) {
  const std::span<const std::uint8_t> store = QDB_TRY(neo4j_store(ctx, token_suffix));
  const std::uint64_t count = neo4j_record_count(ctx, store.size(), record_size);
  TokenTable table;
  std::uint64_t total = 0;
  for (std::uint64_t id = 0; id < count; ++id) {
    const std::span<const std::uint8_t> r = QDB_TRY(neo4j_record_slice(ctx, store, record_size, id));
    if ((r[0] & 0x01) == 0) continue;
    const std::vector<std::uint8_t> name =
        QDB_TRY(read_neo4j_dynamic_chain(ctx, name_suffix, be32(r.data() + record_size - 4)));
    total += name.size();
    if (total > kMaxTokenNameBytes) return dump_error("token names exceed 16 MiB per table");
    if (table.size() >= kMaxTokens || name.size() > kMaxTokenName) {
      return dump_error("token count or name length exceeds import limits");
    }
    const std::string_view text = as_text(name);
    if (!utf8_valid(text)) return dump_error("invalid UTF8 token name");
    if (text.empty()) return dump_error("empty token name");
    table.emplace(id, std::string(text));
  }
  return table;
}

// The labels share 36 bits evenly, lowest first. With a count of 2 each gets 18 bits, so (5 << 18)
// | 3 gives 3 and then 5. A count of zero returns early, before the division.
std::vector<std::uint64_t> unpack_inline_labels(std::uint64_t label_field, unsigned count) {
  std::vector<std::uint64_t> ids;
  if (count == 0) return ids;
  const unsigned bits = 36 / count;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (unsigned i = 0; i < count; ++i) ids.push_back((label_field >> (bits * i)) & mask);
  return ids;
}

namespace {

Result<std::vector<std::uint64_t>> node_label_ids(Neo4jStoreContext& ctx, std::span<const std::uint8_t> r,
                                                  std::uint64_t node_id) {
  // Byte 13 supplies the top of a 40-bit field. Its highest bit selects a dynamic chain, whose id
  // is the low 36 bits; otherwise the next three bits count the inline labels.
  const std::uint64_t field = (std::uint64_t{r[13]} << 32) | be32(r.data() + 9);
  if ((r[13] & 0x80) == 0) return unpack_inline_labels(field, (r[13] >> 4) & 0x07);
  const std::vector<std::uint8_t> chain =
      QDB_TRY(read_neo4j_dynamic_chain(ctx, ".nodestore.db.labels", field & 0xFFFFFFFFFull));
  const Value array = QDB_TRY(decode_neo4j_array(chain));
  if (!array.is(Value::Kind::List)) return dump_error("invalid dynamic labels");
  const auto& items = array.as_list();
  // The array starts with the id of the node that owns it. Checking it stops one node from taking
  // another's labels, and the loop below then starts at index 1.
  if (items.empty() || !items[0].is(Value::Kind::Int) || items[0].as_int() < 0 ||
      static_cast<std::uint64_t>(items[0].as_int()) != node_id) {
    return dump_error("dynamic label owner mismatch");
  }
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!items[i].is(Value::Kind::Int) || items[i].as_int() < 0) return dump_error("invalid label id");
    ids.push_back(static_cast<std::uint64_t>(items[i].as_int()));
  }
  return ids;
}

}  // namespace

Result<Neo4jGraph> decode_neo4j_stores(const Neo4jStoreSet& stores, const DecodePoll& poll) {
  const StoreFormat format = QDB_TRY(detect_neo4j_store_format(stores));
  Neo4jStoreContext ctx{stores, format.aligned, {}, {}};
  const TokenTable labels = QDB_TRY(read_neo4j_token_table(ctx, ".labeltokenstore.db", ".labeltokenstore.db.names", 5));
  const TokenTable types =
      QDB_TRY(read_neo4j_token_table(ctx, ".relationshiptypestore.db", ".relationshiptypestore.db.names", 5));
  const TokenTable keys =
      QDB_TRY(read_neo4j_token_table(ctx, ".propertystore.db.index", ".propertystore.db.index.keys", 9));
  Neo4jGraph graph;
  graph.format = format.text;
  // One set serves nodes and relationships alike, so it covers every property chain of the import.
  RecordBits owners;
  RecordBits node_ids;
  std::uint64_t budget = 0;

  const std::span<const std::uint8_t> node_store = QDB_TRY(neo4j_store(ctx, ".nodestore.db"));
  const std::uint64_t node_count = neo4j_record_count(ctx, node_store.size(), kNodeRecordSize);
  for (std::uint64_t id = 0; id < node_count; ++id) {
    // Tested before unused records are skipped, so a long run of them can still be cancelled. Id 0
    // also polls, before any record is read.
    if (poll && id % kPollEvery == 0) QDB_TRY(poll());
    const std::span<const std::uint8_t> r = QDB_TRY(neo4j_record_slice(ctx, node_store, kNodeRecordSize, id));
    if ((r[0] & 0x01) == 0) continue;
    const std::vector<std::uint64_t> label_ids = QDB_TRY(node_label_ids(ctx, r, id));
    std::uint64_t label_bytes = 0;
    // The names are measured before any is copied, because a node can list many labels with long
    // names. Unknown ids add nothing here and are refused by the next loop.
    for (std::uint64_t l : label_ids) {
      if (auto it = labels.find(l); it != labels.end()) label_bytes += it->second.size();
    }
    if (label_bytes > kMaxNodeLabelBytes) return dump_error("node label names exceed 1 MiB");
    Neo4jNode node;
    node.id = id;
    for (std::uint64_t l : label_ids) {
      auto it = labels.find(l);
      if (it == labels.end()) return dump_error("unknown node label token");
      node.labels.push_back(it->second);
    }
    const std::uint32_t low = be32(r.data() + 5);
    // Shares its byte with the in-use flag and holds the top four bits of the first property
    // record's id. All ones below and zero here means no properties.
    const std::uint64_t high = r[0] >> 4;
    node.properties = QDB_TRY(decode_neo4j_property_chain(ctx, !(low == 0xFFFFFFFFu && high == 0), (high << 32) | low,
                                                          keys, owners, budget));
    QDB_TRY(charge(budget, 128 + label_bytes));
    if (graph.nodes.size() >= kMaxGraphEntities) return dump_error("graph exceeds two million entities");
    // Only nodes in use are entered, so a relationship to a deleted record can be told from a
    // valid one.
    node_ids.insert(id);
    graph.nodes.push_back(std::move(node));
  }

  const std::span<const std::uint8_t> rel_store = QDB_TRY(neo4j_store(ctx, ".relationshipstore.db"));
  const std::uint64_t rel_count = neo4j_record_count(ctx, rel_store.size(), kRelRecordSize);
  for (std::uint64_t id = 0; id < rel_count; ++id) {
    if (poll && id % kPollEvery == 0) QDB_TRY(poll());
    const std::span<const std::uint8_t> r = QDB_TRY(neo4j_record_slice(ctx, rel_store, kRelRecordSize, id));
    if ((r[0] & 0x01) == 0) continue;
    const std::uint32_t type_word = be32(r.data() + 9);
    // The high three bits of the start node sit in bits 1 to 3 of the first byte, and those of the
    // end node in bits 28 to 30 of the type word. A first byte of 0x03 means in use, with 2^32
    // added to the start id.
    const std::uint64_t start = (std::uint64_t{(r[0] >> 1) & 0x07u} << 32) | be32(r.data() + 1);
    const std::uint64_t end = (std::uint64_t{(type_word >> 28) & 0x07u} << 32) | be32(r.data() + 5);
    if (start >= node_count || end >= node_count || !node_ids.contains(start) || !node_ids.contains(end)) {
      return dump_error(fmt::format("relationship {} references a missing node", id));
    }
    // Only the low 16 bits name the type, as higher bits of this word belong to the end node's id.
    auto type = types.find(type_word & 0xFFFF);
    if (type == types.end()) return dump_error("unknown relationship type token");
    Neo4jRelationship rel;
    rel.type = type->second;
    rel.start = start;
    rel.end = end;
    const std::uint32_t low = be32(r.data() + 29);
    const std::uint64_t high = r[0] >> 4;
    rel.properties = QDB_TRY(decode_neo4j_property_chain(ctx, !(low == 0xFFFFFFFFu && high == 0), (high << 32) | low,
                                                         keys, owners, budget));
    QDB_TRY(charge(budget, 128 + rel.type.size()));
    // The limit covers nodes and relationships together, so a store with many nodes leaves room
    // for fewer relationships.
    if (graph.nodes.size() + graph.relationships.size() >= kMaxGraphEntities) {
      return dump_error("graph exceeds two million entities");
    }
    graph.relationships.push_back(std::move(rel));
  }
  return graph;
}

}  // namespace qdb::neo4j
