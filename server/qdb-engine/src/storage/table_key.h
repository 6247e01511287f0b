// table_key.h: the order-preserving byte forms of table keys: integers,
// one column value as a key component, keys of several columns, and the
// prefixes under which the table store files its entries. Comparing two keys
// as unsigned byte strings (a prefix first) gives the order of their values.
// Pure functions; thread-safe. Encoding fails (Query) only for a value its
// column cannot put in a key; reading fails (Corrupt) only on bytes that no
// encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "value/column_type.h"
#include "value/table_schema.h"
#include "value/value.h"

namespace qdb {

using KeyView = std::span<const std::uint8_t>;

inline KeyView key_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// int(x): a header byte 20 ± n, then n big-endian bytes (none for 0).
void encode_key_int(std::string& out, __int128 x);
// The canonical int at the start of the bytes, and its length. A positive int
// whose first byte is 0x00 or a negative one whose first byte is 0xFF is not
// written by any encoder and is refused.
Result<std::pair<__int128, std::size_t>> decode_key_int(KeyView bytes);
Result<std::size_t> key_int_length(KeyView bytes);

// One column value as a key component; NULL is the single byte 0x00.
Result<> encode_key_value(std::string& out, const ColumnType& ty, const Value& v);
// The components of the values at the positions, concatenated.
Result<std::string> encode_key_columns(std::span<const std::uint16_t> positions, std::span<const Column> columns,
                                       std::span<const Value> values);
Result<std::size_t> key_component_length(KeyView bytes, const ColumnType& ty);
// The value of the component at the start of the bytes, and its length.
Result<std::pair<Value, std::size_t>> decode_key_value(KeyView bytes, const ColumnType& ty);
// Where the components of these types, read from the start of the key, end.
Result<std::size_t> key_prefix_length(std::span<const ColumnType> types, KeyView key);
// The length of a schema's primary key at the start of the bytes.
Result<std::size_t> primary_key_length(const TableSchema& schema, KeyView bytes);

// The store's reserved ids, the four highest 64-bit values.
inline constexpr std::uint64_t kDropMarkId = ~std::uint64_t{0};
inline constexpr std::uint64_t kSchemaDefId = ~std::uint64_t{0} - 1;
inline constexpr std::uint64_t kNextTableIdId = ~std::uint64_t{0} - 2;
inline constexpr std::uint64_t kTypeIndexId = ~std::uint64_t{0} - 3;
// The highest id a real table may have.
inline constexpr std::uint64_t kMaxTableId = ~std::uint64_t{0} - 17;

std::string reserved_prefix(std::uint64_t reserved_id);
std::string table_record_key(std::uint64_t table);
std::string row_key_prefix(std::uint64_t table);
std::string index_key_prefix(std::uint64_t table, std::uint16_t index);
std::string drop_mark_key(std::uint64_t table);
// The table-id part of the store's own keys: int(T), which must not be negative
// nor exceed 64 bits.
Result<std::pair<std::uint64_t, std::size_t>> decode_table_id(KeyView bytes);

}  // namespace qdb
