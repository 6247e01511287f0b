/*
 * Binds names to row cells through shared layouts. A bind first looks the name up in the row's own
 * layout; only an unknown name goes to the thread's cache and, on a miss there, to the parent's
 * child list under its lock. The resulting layout replaces the row's and one cell is appended, so
 * the two grow together. The cache holds strong references and the child lists weak ones, so a
 * listed layout can die and its entry is dropped on a later walk.
 */
#include "query/exec/binding/row.h"
#include "util/thread_owned.h"

#include <array>
#include <cstdlib>

namespace qdb::exec {
namespace {

// The children of the absent layout: the one-name layouts.
Mutex<std::vector<std::weak_ptr<const RowLayout>>>& root_layouts() {
  static Mutex<std::vector<std::weak_ptr<const RowLayout>>> roots;
  return roots;
}

constexpr std::size_t kCacheEntries = 32;

// Holding the parent as well keeps its address from being reused, so the pointer comparison in the
// lookup cannot match a different layout.
struct CacheEntry {
  LayoutRef parent;
  LayoutRef child;
};

// Strong references: the latest extensions and their parents stay alive.
struct LayoutCache {
  std::array<CacheEntry, kCacheEntries> entries;
  std::size_t used = 0;
  std::size_t next = 0;  // the entry replaced next once all are used
};

constinit thread_local ThreadOwned<LayoutCache> t_cache;

LayoutRef walk_children(std::vector<std::weak_ptr<const RowLayout>>& list, const LayoutRef& parent,
                        std::string_view name) {
  LayoutRef found;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    LayoutRef live = list[i].lock();
    if (live == nullptr) continue;
    // No early exit on a match: the rest of the list must still be compacted, or the resize below
    // would cut off live entries. With [dead, A, dead, B], A moves to slot 0, B to slot 1 and two
    // entries remain.
    if (live->name(live->size() - 1) == name) found = live;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  if (found != nullptr) return found;
  std::vector<RowLayout::Name> names;
  if (parent != nullptr) {
    names.reserve(parent->size() + 1);
    // Copies pointers, not strings; the reserve above leaves room for the added name.
    names = parent->names();
  }
  names.push_back(std::make_shared<const std::string>(name));
  // Not make_shared: the counts live in a block of their own.
  LayoutRef made(new RowLayout(std::move(names)));
  list.push_back(made);
  return made;
}

}  // namespace

// Search and append run under one lock, so two threads extending the same parent by the same name
// get the same object.
LayoutRef RowLayout::child(const LayoutRef& parent, std::string_view name) {
  auto& list = parent != nullptr ? parent->children_ : root_layouts();
  return list.with([&](auto& children) { return walk_children(children, parent, name); });
}

std::size_t RowLayout::listed_children(const LayoutRef& parent) {
  auto& list = parent != nullptr ? parent->children_ : root_layouts();
  return list.with([](const auto& children) { return children.size(); });
}

LayoutRef intern_row_layout(const LayoutRef& parent, std::string_view name) {
  LayoutCache& cache = *t_cache;
  for (std::size_t i = 0; i < cache.used; ++i) {
    const CacheEntry& e = cache.entries[i];
    if (e.parent == parent && e.child->name(e.child->size() - 1) == name) return e.child;
  }
  LayoutRef child = RowLayout::child(parent, name);
  if (cache.used < kCacheEntries) {
    cache.entries[cache.used++] = CacheEntry{parent, child};
  } else {
    cache.entries[cache.next] = CacheEntry{parent, child};
    cache.next = (cache.next + 1) % kCacheEntries;
  }
  return child;
}

std::size_t row_layout_cache_size() {
  const LayoutCache* cache = t_cache.find();
  return cache == nullptr ? 0 : cache->used;
}

Row Row::from_pairs(std::vector<std::pair<std::string, RowValue>> pairs) {
  Row row;
  for (auto& [name, value] : pairs) row.bind_owned(std::move(name), std::move(value));
  return row;
}

std::optional<RowValue> Row::bind_str(std::string_view name, RowValue value) {
  if (layout_ != nullptr) {
    if (const auto i = layout_->find(name)) {
      // An empty old cell comes back as nullopt, the same result a new name gives.
      RowCell old = std::exchange(values_[*i], std::move(value));
      return old;
    }
  }
  // The new name takes the layout's last position, so its cell must go at the end. Other rows
  // sharing the old layout keep it.
  layout_ = intern_row_layout(layout_, name);
  values_.emplace_back(std::move(value));
  return std::nullopt;
}

// With `a` bound and `b` empty, binding `b` gives 1, `a` gives none and a new `c` gives 2.
std::optional<std::size_t> Row::bind_if_empty(std::string_view name, RowValue value) {
  if (layout_ != nullptr) {
    if (const auto i = layout_->find(name)) {
      if (values_[*i]) return std::nullopt;
      values_[*i] = std::move(value);
      return i;
    }
  }
  layout_ = intern_row_layout(layout_, name);
  values_.emplace_back(std::move(value));
  return values_.size() - 1;
}

std::optional<RowValue> Row::bind_owned(std::string name, RowValue value) {
  return bind_str(name, std::move(value));
}

std::optional<RowValue> Row::bind(const RowLayout::Name& name, RowValue value) {
  return bind_str(*name, std::move(value));
}

void Row::set_at(std::span<const std::size_t> column_map, Row& row, std::size_t item, RowValue value) {
  const std::size_t at = column_map[item];
  if (at >= row.values_.size()) std::abort();  // a column map that does not fit its row
  row.values_[at] = std::move(value);
}

// The pointer is into the row's own cells: a later bind that adds a name may reallocate them and
// leave it dangling.
const RowValue* Row::bound_cell(std::string_view name) const {
  if (layout_ == nullptr) return nullptr;
  const auto i = layout_->find(name);
  if (!i || *i >= values_.size() || !values_[*i]) return nullptr;
  return &*values_[*i];
}

}  // namespace qdb::exec
