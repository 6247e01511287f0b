// row.h: Row, one row of query execution: the statement's variables bound to
// cells in column order, with a shared RowLayout naming the columns.
//
// Layouts are immutable and interned process-wide: extending a layout by a
// name always gives the same layout object while it lives, so every row built
// by the same binding order shares one layout and costs only its cells. The
// layouts form a tree by name sequence; each parent keeps weak references to
// its children under a lock of its own, held for one walk-and-append, and a
// per-thread cache of the 32 latest extensions answers the hot path of
// binding without a lock or an allocation.
//
// A row is owned by one thread at a time; layouts may be shared by any number
// of threads. Nothing here reports an error: a column map or cell position
// outside the row is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/mutex.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb::exec {

// One cell of a row: a value, a node or a relationship. Nodes and
// relationships are held by id only; what they hold is read through the
// transaction view when it is needed.
class RowValue {
 public:
  RowValue(Value v) : v_(std::move(v)) {}  // NOLINT: implicit, a value is a cell
  static RowValue node(NodeId n) { return RowValue(n); }
  static RowValue rel(RelId r) { return RowValue(r); }

  bool is_value() const { return v_.index() == 0; }
  bool is_node() const { return v_.index() == 1; }
  bool is_rel() const { return v_.index() == 2; }
  const Value& value() const { return std::get<0>(v_); }
  Value& value() { return std::get<0>(v_); }
  NodeId node_id() const { return std::get<1>(v_); }
  RelId rel_id() const { return std::get<2>(v_); }

 private:
  explicit RowValue(NodeId n) : v_(n) {}
  explicit RowValue(RelId r) : v_(r) {}

  std::variant<Value, NodeId, RelId> v_;
};

// A cell may be empty: the layout knows the variable but it has no value
// (an unmatched OPTIONAL MATCH variable).
using RowCell = std::optional<RowValue>;

class RowLayout;
using LayoutRef = std::shared_ptr<const RowLayout>;

// Aligned to a cache line of its own: every thread of a parallel query reads
// the same layout for each row, and the counts of its shared pointer change
// as rows are copied, so the two must not share a line.
class alignas(64) RowLayout {
 public:
  using Name = std::shared_ptr<const std::string>;

  // Layouts are made only by child().
  explicit RowLayout(std::vector<Name> names) : names_(std::move(names)) {
    keys_.reserve(names_.size());
    for (const Name& n : names_) keys_.emplace_back(*n);
  }
  RowLayout(const RowLayout&) = delete;
  RowLayout& operator=(const RowLayout&) = delete;

  std::size_t size() const { return names_.size(); }
  const std::vector<Name>& names() const { return names_; }
  std::string_view name(std::size_t i) const { return *names_[i]; }
  // The first position holding the name, byte for byte. Variables are
  // mostly a letter or two: length and first byte settle most candidates
  // without a call to memcmp.
  std::optional<std::size_t> find(std::string_view name) const {
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const std::string_view k = keys_[i];
      if (k.size() != n) continue;
      if (n == 0) return i;
      if (k[0] != name[0]) continue;
      if (n == 1 || std::memcmp(k.data() + 1, name.data() + 1, n - 1) == 0) return i;
    }
    return std::nullopt;
  }

  // The layout of the parent's names followed by `name`, the same object as
  // long as it lives; the root list stands for the absent parent. Takes the
  // parent's lock for one walk, dropping the entries of freed children.
  static LayoutRef child(const LayoutRef& parent, std::string_view name);

  // Entries in the parent's list (or the root list), dead ones included
  // until the next walk drops them; for tests.
  static std::size_t listed_children(const LayoutRef& parent);

 private:
  std::vector<Name> names_;
  // The names as views into the shared strings above (held as long as they).
  std::vector<std::string_view> keys_;
  mutable Mutex<std::vector<std::weak_ptr<const RowLayout>>> children_;
};

// RowLayout::child through the thread's cache: an entry matches when its
// parent is the very same object and its child's last name equals `name`. A
// miss asks child() and fills the cache, overwriting its entries in turn
// (0, 1, 2, ...) once all 32 are taken.
LayoutRef intern_row_layout(const LayoutRef& parent, std::string_view name);

// Entries of the calling thread's cache; for tests.
std::size_t row_layout_cache_size();

class Row {
 public:
  Row() = default;
  // A row of the layout with every cell empty, for outputs filled by set_at.
  explicit Row(LayoutRef layout) : values_(layout ? layout->size() : 0), layout_(std::move(layout)) {}

  // Binds each pair in order; a later pair of the same name replaces the
  // earlier value.
  static Row from_pairs(std::vector<std::pair<std::string, RowValue>> pairs);

  // Binding a name: a known name has its cell replaced and the previous
  // content returned (none when it was empty); a new name extends the
  // layout and appends the cell. The three differ only in how the name is
  // passed.
  std::optional<RowValue> bind_owned(std::string name, RowValue value);
  std::optional<RowValue> bind(const RowLayout::Name& name, RowValue value);
  std::optional<RowValue> bind_str(std::string_view name, RowValue value);

  // Binds the name only when its cell is empty or it has none: the position
  // bound, or none when the name was bound already (nothing changes then).
  std::optional<std::size_t> bind_if_empty(std::string_view name, RowValue value);

  // Writes the cell at the position the column map gives for the item of a
  // prepared output layout.
  static void set_at(std::span<const std::size_t> column_map, Row& row, std::size_t item, RowValue value);

  // The value bound to the variable: none when the row has no such column or
  // the cell is empty.
  const RowValue* bound_cell(std::string_view name) const;

  // Empties a cell (an optional variable left unbound).
  void clear_cell(std::size_t i) { values_[i].reset(); }
  // Fills the cell at a position of the layout.
  void set_cell(std::size_t i, RowValue value) { values_[i] = std::move(value); }

  const LayoutRef& layout() const { return layout_; }
  std::size_t size() const { return values_.size(); }
  const std::vector<RowCell>& cells() const { return values_; }
  const RowCell& cell(std::size_t i) const { return values_[i]; }

 private:
  std::vector<RowCell> values_;
  LayoutRef layout_;
};

}  // namespace qdb::exec
