// schema_registry.h: SchemaRegistry, the numbered distinct table schemas of one
// database (1, 2, ... without gaps) and the lookup from a schema's encoding to
// its number. Owned by the table store and changed only on its write path;
// the shared schemas it hands out are immutable and outlive a truncate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/table_row.h"
#include "util/error.h"
#include "value/table_schema.h"

namespace qdb {

class SchemaRegistry {
 public:
  std::optional<std::uint32_t> number_of(const TableSchema& schema) const;
  std::optional<std::uint32_t> number_of_encoding(std::span<const std::uint8_t> bytes) const;
  // Number count() + 1 is appended; a defined number must carry the same
  // bytes. Whether the number was new. Errors are Corrupt; on error nothing
  // changes.
  Result<bool> define(std::uint32_t number, std::span<const std::uint8_t> bytes);
  // Forgets the definitions numbered above count.
  void truncate(std::size_t count);

  std::size_t count() const { return schemas_.size(); }
  // Number n at position n - 1.
  std::span<const SharedSchema> schemas() const { return schemas_; }
  // None for 0 or a number past the last.
  const SharedSchema* find(std::uint32_t number) const {
    return number == 0 || number > schemas_.size() ? nullptr : &schemas_[number - 1];
  }
  const std::string& encoding(std::uint32_t number) const { return encodings_[number - 1]; }

 private:
  std::vector<SharedSchema> schemas_;
  std::vector<std::string> encodings_;
  std::unordered_map<std::string, std::uint32_t> by_encoding_;
};

}  // namespace qdb
