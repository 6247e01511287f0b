// top_k.h: the first SKIP + LIMIT rows of an ORDER BY without sorting them
// all. Bounded heaps are filled in parallel chunks and merged; ties break by
// input position, so the survivors and their order are exactly those of the
// stable full sort followed by SKIP and LIMIT. The selection declines where
// it would not pay or where its key order is not exact; the caller then
// sorts in full, with the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb::exec {

// A bounded max-heap: the root is the entry that sorts last among those held.
class TopK {
 public:
  struct Entry {
    std::vector<Value> keys;  // one per ORDER BY key
    std::uint64_t seq = 0;    // the entry's input position
    Row row;                  // the input row, when the heap keeps rows
  };

  // Offers one entry; with k entries held it replaces the root only when it
  // sorts before it. k = 0 keeps nothing.
  void push(Entry entry, std::uint64_t k, const std::vector<OrderKey>& order);
  // Whether an entry with these keys and position would be kept, without
  // building it.
  bool would_keep(std::span<const Value> keys, std::uint64_t seq, std::uint64_t k,
                  const std::vector<OrderKey>& order) const;
  std::vector<Entry>& entries() { return heap_; }
  const std::vector<Entry>& entries() const { return heap_; }

 private:
  std::vector<Entry> heap_;
};

// Entry order: keys by the sorting order (reversed for DESC), then position.
bool top_k_before(std::span<const Value> a_keys, std::uint64_t a_seq, std::span<const Value> b_keys,
                  std::uint64_t b_seq, const std::vector<OrderKey>& order);

// Whether the projection's items and keys are all literals, parameters,
// variables or property chains on them, with ORDER BY and LIMIT given.
bool top_k_shape(const Projection& projection);
// The ORDER BY keys with an item's name read as the item's expression.
std::vector<Expr> top_k_keys(const Projection& projection);

// The surviving input rows in final order, already cut by SKIP and LIMIT,
// for the projection to project; none when the selection declines.
Result<std::optional<std::vector<Row>>> top_k_rows(const TxView& view, const Projection& projection,
                                                   const Params& params, std::vector<Row>& rows);

// One chunk's heap over its rows (positions within the chunk), or none when
// a key value's order is not exact enough for the selection.
Result<std::optional<TopK>> top_k_chunk(const TxView& view, const Projection& projection,
                                        const std::vector<Expr>& keys, const Params& params,
                                        std::span<const Row> rows, std::uint64_t k);

}  // namespace qdb::exec
