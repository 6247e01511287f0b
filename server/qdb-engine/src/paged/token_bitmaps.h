// token_bitmaps.h: the paged graph's view of its three bitmap families: node
// ids per label (LabelBitmap), relationship ids per type (TypeBitmap) and
// free slots (FreeSlots: token 0 node slots, token 1 relationship slots).
// Each family is one BitmapStoreSet (bitmap_store.h), whose stores, pending
// changes, count changes and count cache the graph owns; the graph's
// operations on them (token_bitmap, token_count, free_slots, mark_slot_free,
// clear_free_slot) are PagedGraph's (paged_graph.h).
#pragma once

#include <cstdint>

#include "paged/bitmap_store.h"

namespace qdb {

using TokenBitmaps = BitmapStoreSet;

enum class BitmapFamily : std::uint8_t { Label = 0, Type = 1, FreeSlots = 2 };
inline constexpr std::size_t kBitmapFamilies = 3;

inline constexpr StoreKind bitmap_family_kind(BitmapFamily family) {
  switch (family) {
    case BitmapFamily::Label:
      return StoreKind::LabelBitmap;
    case BitmapFamily::Type:
      return StoreKind::TypeBitmap;
    case BitmapFamily::FreeSlots:
      return StoreKind::FreeSlots;
  }
  return StoreKind::FreeSlots;
}

// FreeSlots tokens.
inline constexpr std::uint32_t kFreeNodeSlots = 0;
inline constexpr std::uint32_t kFreeRelSlots = 1;

}  // namespace qdb
