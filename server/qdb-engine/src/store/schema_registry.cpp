/*
 * Keeps three containers in step: the decoded schemas and their encoded bytes, both at position
 * number - 1, and a map from encoding to number. define() either confirms a known number or
 * appends the next one, and truncate() pops from the end, so the numbers stay without gaps.
 */
#include "store/schema_registry.h"

#include "storage/table_schema_codec.h"

namespace qdb {

std::optional<std::uint32_t> SchemaRegistry::number_of(const TableSchema& schema) const {
  return number_of_encoding(encode_table_schema(schema));
}

std::optional<std::uint32_t> SchemaRegistry::number_of_encoding(std::span<const std::uint8_t> bytes) const {
  auto it = by_encoding_.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (it == by_encoding_.end()) return std::nullopt;
  return it->second;
}

Result<bool> SchemaRegistry::define(std::uint32_t number, std::span<const std::uint8_t> bytes) {
  // No writer numbers a schema 0; a log or tree that does is damaged.
  if (number == 0) return Unexpected(corrupt("table schema 0 is not a valid number"));
  std::string key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (number <= schemas_.size()) {
    if (encodings_[number - 1] != key) return Unexpected(corrupt("table schema {} is defined twice, differently", number));
    return false;
  }
  if (number != schemas_.size() + 1) {
    return Unexpected(corrupt("table schema {} defined before schema {}", number, schemas_.size() + 1));
  }
  // Decoding comes before the first push, so bytes that fail to decode leave all three containers
  // as they were.
  TableSchema schema = QDB_TRY(decode_table_schema(bytes));
  schemas_.push_back(std::make_shared<const TableSchema>(std::move(schema)));
  // The first number of an encoding stays its number.
  by_encoding_.emplace(key, number);
  encodings_.push_back(std::move(key));
  return true;
}

void SchemaRegistry::truncate(std::size_t count) {
  while (schemas_.size() > count) {
    auto it = by_encoding_.find(encodings_.back());
    // If schemas 2 and 5 share an encoding, the map holds 2; popping 5 must leave that entry for
    // 2.
    if (it != by_encoding_.end() && it->second == schemas_.size()) by_encoding_.erase(it);
    schemas_.pop_back();
    encodings_.pop_back();
  }
}

}  // namespace qdb
