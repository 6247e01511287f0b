/*
 * Maps store kinds to cache insert classes and finds a generation's stores and pinned pages. The
 * lookups return null for what is absent and otherwise borrowed pointers, valid only while the
 * generation lives.
 */
#include "paged/generation.h"

namespace qdb {

CacheClass cache_class_of(StoreKind kind) {
  switch (kind) {
    case StoreKind::Dictionary:
    case StoreKind::LabelSets:
    case StoreKind::Shapes:
    case StoreKind::LabelBitmap:
    case StoreKind::TypeBitmap:
    case StoreKind::Schema:
    case StoreKind::Meta:
    case StoreKind::FreeSlots: return CacheClass::Kept;
    case StoreKind::Nodes:
    case StoreKind::Relationships:
    case StoreKind::Adjacency:
    case StoreKind::Index:
    case StoreKind::DenseAdjacency:
    case StoreKind::Column: return CacheClass::Hot;
    case StoreKind::Properties:
    case StoreKind::Table: return CacheClass::Warm;
    case StoreKind::Blobs: return CacheClass::Cold;
  }
  // Reached only by a kind that no case names, as the switch has no default.
  return kAbsentStoreClass;
}

const StoreEntry* PublishedGeneration::find_store(std::uint32_t id) const {
  auto it = manifest.stores.find(id);
  return it == manifest.stores.end() ? nullptr : &it->second;
}

const StoreEntry* PublishedGeneration::find_store(StoreKind kind, std::string_view name) const {
  // A linear walk, as the map is keyed by id; IndexTree::open does it once and keeps the id.
  for (const auto& [id, s] : manifest.stores) {
    if (s.kind == kind && s.name == name) return &s;
  }
  return nullptr;
}

const PinnedPages* PublishedGeneration::pinned_pages(std::uint32_t id) const {
  // On null, read_node goes through PageStore::locate_page instead.
  if (pinned.empty()) return nullptr;
  auto it = pinned.find(id);
  return it == pinned.end() ? nullptr : it->second.get();
}

}  // namespace qdb
