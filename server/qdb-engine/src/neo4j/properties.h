// properties.h: Neo4j property chains and the values in them: property
// records, the primitive, string, array, point and temporal encodings, the
// bit-packed short strings and arrays kept in a record's blocks, and the
// dynamic arrays kept in the array store.
//
// Every field read is bounded by the blocks or bytes actually present;
// numeric arrays hold at most 2,000,000 elements, a chain at most 100,000
// records, and each decoded value is charged to the import's logical
// budget. Failures are neo4j_dump_error's.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "neo4j/records.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::neo4j {

inline constexpr std::uint64_t kMaxPropertyChainRecords = 100'000;
inline constexpr std::uint64_t kMaxPackedElements = 2'000'000;

// The properties of one node or relationship: empty when has_properties is
// false. `owners` holds every property record read so far by this import.
Result<std::map<std::string, Value>> decode_neo4j_property_chain(Neo4jStoreContext& ctx, bool has_properties,
                                                                std::uint64_t first, const TokenTable& keys,
                                                                RecordBits& owners, std::uint64_t& budget);

// Types 1 to 8 from a payload field (also the element decoding of arrays).
Result<Value> decode_neo4j_primitive(unsigned type, std::uint64_t payload);
Result<Value> decode_neo4j_utf8(std::span<const std::uint8_t> bytes);
std::uint64_t neo4j_value_budget_cost(const Value& value);

struct PackedValue {
  Value value;
  std::size_t blocks = 0;  // blocks of the record the property occupies
};
// `blocks` runs from the property's header block to the end of its record.
Result<PackedValue> decode_neo4j_short_string(std::span<const std::uint64_t> blocks, std::uint64_t header);
Result<Value> decode_neo4j_packed_numbers(unsigned type, std::span<const std::uint64_t> words,
                                          std::uint64_t start_bit, std::uint64_t count, unsigned width);
Result<Value> decode_neo4j_array(std::span<const std::uint8_t> data);
std::vector<std::uint64_t> pack_le_words(std::span<const std::uint8_t> bytes);
std::string decode_latin1(std::span<const std::uint8_t> bytes);

// The w-bit field at bit position p of the words, least significant first.
std::uint64_t neo4j_bit_field(std::span<const std::uint64_t> words, std::uint64_t p, unsigned w);

}  // namespace qdb::neo4j
