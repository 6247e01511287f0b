// records.h: the fixed facts of a Neo4j record store held in a
// Neo4jStoreSet: its format and layout (standard or aligned), where record n
// of a store file lies, dynamic record chains, the token tables, and the
// decoding of the node and relationship stores into one Neo4jGraph.
//
// Every id, size and length read from the files is distrusted: each record
// access is checked against the file's length, chains against revisits and
// 16 MiB of data, token tables by count, name length and total size, the
// whole graph by two million entities and a 1 GiB logical budget. Failures
// are neo4j_dump_error's. One context is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neo4j/archive.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::neo4j {

inline constexpr std::size_t kNodeRecordSize = 15;
inline constexpr std::size_t kRelRecordSize = 34;
inline constexpr std::size_t kPropertyRecordSize = 41;
inline constexpr std::size_t kNeo4jPageSize = 8192;
inline constexpr std::size_t kMaxDynamicValueBytes = std::size_t{16} << 20;
inline constexpr std::uint64_t kMaxGraphEntities = 2'000'000;
inline constexpr std::uint64_t kMaxLogicalBudget = std::uint64_t{1} << 30;

// A set of record ids as one bit each: what a decode has visited.
class RecordBits {
 public:
  // True when the id was not in the set before.
  bool insert(std::uint64_t id);
  bool contains(std::uint64_t id) const;
  // Removes only the ids inserted since the last clear.
  void clear();
  std::size_t size() const { return touched_.size(); }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint64_t> touched_;
};

struct Neo4jStoreContext {
  const Neo4jStoreSet& stores;
  bool aligned = false;
  // Scratch of the chain walks, reused across calls.
  RecordBits chain_visited;
  RecordBits property_visited;
};

using TokenTable = std::map<std::uint64_t, std::string>;

struct StoreFormat {
  std::string text;  // "SF4.3.0", "Neo4j 5 aligned 1.1", ...
  bool aligned = false;
};

Result<std::span<const std::uint8_t>> neo4j_store(const Neo4jStoreContext& ctx, std::string_view suffix);
Result<StoreFormat> detect_neo4j_store_format(const Neo4jStoreSet& stores);
Result<std::string> read_store_id_string(std::span<const std::uint8_t> store_id, std::size_t& pos);
// Records of `size` bytes in a file of `len` bytes.
std::uint64_t neo4j_record_count(const Neo4jStoreContext& ctx, std::uint64_t len, std::size_t size);
Result<std::span<const std::uint8_t>> neo4j_record_slice(const Neo4jStoreContext& ctx,
                                                         std::span<const std::uint8_t> store, std::size_t size,
                                                         std::uint64_t id);
Result<std::vector<std::uint8_t>> read_neo4j_dynamic_chain(Neo4jStoreContext& ctx, std::string_view suffix,
                                                          std::uint64_t first);
Result<TokenTable> read_neo4j_token_table(Neo4jStoreContext& ctx, std::string_view token_suffix,
                                          std::string_view name_suffix, std::size_t record_size);

struct Neo4jNode {
  std::vector<std::string> labels;
  std::uint64_t id = 0;
  std::map<std::string, Value> properties;
};

struct Neo4jRelationship {
  std::string type;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::map<std::string, Value> properties;
};

struct Neo4jGraph {
  std::string format;
  std::vector<Neo4jNode> nodes;                  // ascending Neo4j node id
  std::vector<Neo4jRelationship> relationships;  // ascending record id
};

// Called every 1,024 records, so a long decode can be cancelled.
using DecodePoll = std::function<Result<>()>;

Result<Neo4jGraph> decode_neo4j_stores(const Neo4jStoreSet& stores, const DecodePoll& poll = {});

std::vector<std::uint64_t> unpack_inline_labels(std::uint64_t label_field, unsigned count);

}  // namespace qdb::neo4j
