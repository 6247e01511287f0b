// neo4j_store_builder.h: writes Neo4j record-store files from a graph
// description, in the standard or the aligned layout and in the Neo4j 4 or
// Neo4j 5 metadata form, with every value encoding the reader knows. Tests
// only: no peer server runs here, so this is where store files come from.
// Hand-built hex tables in the tests check it against the reader apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "neo4j/archive.h"
#include "value/value.h"

namespace qdb::test {

// How a property value is stored; Auto picks the usual form for its kind.
enum class Neo4jEncoding : std::uint8_t {
  Auto,
  Byte,          // Int as type 2
  Short,         // Int as type 3
  Int,           // Int as type 5
  LongTwoBlocks, // Int as type 6 in a second block
  Char,          // one-character String as type 4
  Float,         // Float as type 7
  ShortString,   // String packed in the record (encoding below)
  DynamicString, // String in the string store
  ShortArray,    // List of Int/Bool, or Bytes, packed in the record
  DynamicArray,  // List or Bytes in the array store
  Raw,           // the blocks given as they are
};

struct Neo4jProperty {
  Neo4jProperty(std::string k, Value v, Neo4jEncoding e = Neo4jEncoding::Auto, unsigned short_encoding = 0)
      : key(std::move(k)), value(std::move(v)), encoding(e), short_string_encoding(short_encoding) {}
  std::string key;
  Value value;
  Neo4jEncoding encoding = Neo4jEncoding::Auto;
  unsigned short_string_encoding = 0;  // 0 UTF-8, 1 numerical, 4 lower case, 10 Latin-1
  std::vector<std::uint64_t> raw;      // Raw: the blocks, key id and type filled by the caller
};

struct Neo4jNodeDesc {
  std::uint64_t id = 0;
  std::vector<std::string> labels;
  std::vector<Neo4jProperty> properties;
  bool dynamic_labels = false;
};

struct Neo4jRelDesc {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string type;
  std::vector<Neo4jProperty> properties;
};

struct Neo4jGraphDesc {
  std::vector<Neo4jNodeDesc> nodes;
  std::vector<Neo4jRelDesc> relationships;
};

struct Neo4jStoreLayout {
  int major = 4;                          // 4 or 5
  bool aligned = false;
  std::optional<std::string> version;     // Neo4j 4 only: overrides SF4.3.0 / AF4.3.0
  std::size_t dynamic_record_size = 64;   // of the string, array and name stores
};

neo4j::Neo4jStoreSet build_neo4j_stores(const Neo4jGraphDesc& graph, const Neo4jStoreLayout& layout);

// The tokens' ids the builder gave: names in order of first use, from 0.
std::uint64_t neo4j_key_id(const Neo4jGraphDesc& graph, const std::string& key);

// A tar archive of the files (ustar, 0644), ended by two zero blocks and
// padded to a 10,240-byte record, as GNU tar writes it.
std::vector<std::uint8_t> tar_of(const neo4j::Neo4jStoreSet& files);
std::vector<std::uint8_t> gzip_of(const std::vector<std::uint8_t>& bytes);
// One Zstandard frame of the 24-byte archive metadata and the bytes, with a
// content checksum.
std::vector<std::uint8_t> zstd_dump_of(const std::vector<std::uint8_t>& tar);

}  // namespace qdb::test
