// history.h: the query history, newest first, as the History panel shows it
// and history.json keeps it: recording a run query, removing duplicates after
// loading, putting a removed entry back, and the file's reader and writer.
//
// Invariants kept by record() and dedupe(): no two entries share a query text
// after trimming; record() leaves at most kHistoryLimit entries unless the
// surplus are favourites, which are never dropped to make room.
// A plain value; the GUI thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/json.h"

namespace qdb::app {

inline constexpr std::size_t kHistoryLimit = 30;

struct HistoryEntry {
  std::string query;     // trimmed when recorded
  std::string database;  // the database it ran against; empty: the server's default
  std::int64_t at_ms = 0;  // Unix milliseconds
  bool favourite = false;

  bool operator==(const HistoryEntry&) const = default;
};

// Favourites first, then by stored position.
bool history_display_order(const std::pair<std::size_t, const HistoryEntry*>& a,
                           const std::pair<std::size_t, const HistoryEntry*>& b);

struct History {
  std::vector<HistoryEntry> entries;  // newest first

  // Trims the text (a blank one records nothing), replaces any entry with the
  // same trimmed text by the new one at the front (keeping a favourite mark),
  // then drops the oldest entries that are not favourites while more than
  // kHistoryLimit remain.
  void record(std::string_view query, std::string database, std::int64_t at_ms);
  // Keeps the first entry of each trimmed text, in order; a dropped
  // duplicate's favourite mark passes to the kept one.
  void dedupe();
  // Inserts at min(index, size) unless an entry with the same trimmed text is
  // present (then the entry is dropped): the Undo of a removal.
  void put_back(std::size_t index, HistoryEntry entry);
  // Removes the entry at the index; an index past the end changes nothing.
  void remove(std::size_t index);
  // Flips the favourite mark of the entry at the index, if there is one.
  void toggle_favourite(std::size_t index);

  // The History panel's order as (stored position, entry) pairs:
  // favourites first, each part in stored order. The entries stay where
  // they are.
  std::vector<std::pair<std::size_t, const HistoryEntry*>> display_order() const;

  // Reads history.json's document (as text): an object whose `entries` holds
  // objects with `query`, `database` and `at_ms` and an optional
  // `favourite`. Unknown keys are skipped; anything else refuses the whole
  // text with a message naming the field. The text "null" (no file) reads
  // as an empty history.
  static Fallible<History> from_json_text(std::string_view text);
  // The written form: {"entries": [...]}, each entry with its four keys in
  // the order query, database, at_ms, favourite.
  nlohmann::ordered_json to_json() const;

  bool operator==(const History&) const = default;
};

}  // namespace qdb::app
