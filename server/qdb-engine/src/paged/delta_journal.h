// delta_journal.h: the undo journal of the paged graph's delta. While a
// mutation (or a batch of them) is applied, every change to the delta first
// records what it replaces; a failure then rolls the delta back step by step,
// newest first, so a refused mutation or batch leaves the delta exactly as it
// was. Owned by the applying writer; never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "paged/paged_adjacency.h"
#include "paged/property_records.h"
#include "paged/record_chunks.h"
#include "paged/slot_table.h"
#include "paged/token_dictionary.h"

namespace qdb {

enum class EntityKind : std::uint8_t { Node = 0, Rel = 1 };

struct DeltaJournal {
  struct NodePut {
    std::uint64_t id;
    std::optional<PagedNodeRecord> prior;
  };
  struct RelPut {
    std::uint64_t id;
    std::optional<PagedRelRecord> prior;
  };
  // A node's complete list entered the adjacency delta (loaded from the
  // pages or new), taking in the entries appended before.
  struct ListLoaded {
    std::uint64_t node;
    AdjacencyList appended;
  };
  // An entry went onto a node's appended entries.
  struct EntryAppended {
    std::uint64_t node;
  };
  struct EntryInserted {
    std::uint64_t node;
    AdjacencyEntry entry;
  };
  struct EntryRemoved {
    std::uint64_t node;
    AdjacencyEntry entry;
  };
  struct ListCleared {
    std::uint64_t node;
    AdjacencyList list;
  };
  // An entity's property map entered the live property delta.
  struct MapCreated {
    EntityKind kind;
    std::uint64_t id;
  };
  struct KeyChanged {
    EntityKind kind;
    std::uint64_t id;
    std::uint32_t key;
    std::optional<PropertyValue> prior;
  };
  // A key went into the live fresh sets' last entity (`entered`: the entity
  // entered them with it).
  struct FreshKeySet {
    EntityKind kind;
    std::uint64_t id;
    std::uint32_t key;
    std::optional<PropertyValue> prior;
    bool entered;
  };
  struct MapCleared {
    EntityKind kind;
    std::uint64_t id;
    PropertyMap map;
  };
  struct BlobChanged {
    std::uint64_t id;
    std::optional<std::optional<SlotBytes>> prior;
  };
  struct BitmapChanged {
    std::uint8_t family;
    std::uint32_t token;
    std::uint64_t id;
    std::optional<bool> prior;
    std::int64_t counted;
  };
  struct TokensAdded {
    TokenKind kind;
    std::uint64_t length;
  };
  struct SetsAdded {
    std::uint64_t sets;
    std::uint64_t label_lists;
  };
  struct CountsChanged {
    std::uint64_t nodes;
    std::uint64_t rels;
  };
  struct SchemaAdded {
    std::uint64_t length;
  };
  using Step =
      std::variant<NodePut, RelPut, ListLoaded, EntryAppended, EntryInserted, EntryRemoved, ListCleared, MapCreated,
                   KeyChanged, FreshKeySet, MapCleared, BlobChanged, BitmapChanged, TokensAdded, SetsAdded, CountsChanged,
                   SchemaAdded>;

  std::vector<Step> steps;

  template <class S>
  void record(S&& step) {
    steps.emplace_back(std::forward<S>(step));
  }
};

}  // namespace qdb
