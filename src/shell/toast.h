// toast.h: the notices of the stack at the bottom right of the window: at
// most three, the oldest going first, each with a lifetime by kind; some
// carry the copy of a deleted item that Undo puts back. A deletion becomes
// final when its toast leaves in any other way (expiry, Dismiss, pushed out,
// quit).
//
// Lifetimes run on the steady clock (created_mono_ms): a wall clock set back
// must not keep undo toasts, and the deletions they hold, pending. The wall
// time (created_ms) is kept for display. Plain values; the GUI thread owns
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "explore/library.h"
#include "files/connections.h"
#include "files/history.h"

namespace qdb::app {

enum class ToastKind : std::uint8_t { Info, Warning, Error };

// What Undo puts back; the item is already gone from its list.
struct UndoAction {
  struct DeletedSnippet {
    std::string collection_id;
    Snippet snippet;
    std::size_t position = 0;
    bool operator==(const DeletedSnippet&) const = default;
  };
  struct RemovedHistoryEntry {
    HistoryEntry entry;
    std::size_t index = 0;
    bool operator==(const RemovedHistoryEntry&) const = default;
  };
  struct RemovedConnection {
    SavedConnection connection;
    std::size_t index = 0;
    bool operator==(const RemovedConnection&) const = default;
  };
  std::variant<DeletedSnippet, RemovedHistoryEntry, RemovedConnection> action;
  bool operator==(const UndoAction&) const = default;
};

struct Toast {
  std::uint64_t id = 0;
  std::string text;
  ToastKind kind = ToastKind::Info;
  std::int64_t created_ms = 0;       // Unix milliseconds
  std::int64_t created_mono_ms = 0;  // steady-clock milliseconds: the lifetime runs from here
  std::optional<UndoAction> undo;

  // 8000 ms with an undo, else 4000 for Info and 9000 for Warning and Error.
  std::int64_t lifetime_ms() const;
  bool operator==(const Toast&) const = default;
};

inline constexpr std::size_t kMaxToasts = 3;

// The toast list, oldest first.
struct Toasts {
  std::vector<Toast> list;

  // Removes and returns the toast with the id.
  std::optional<Toast> take(std::uint64_t id);
  std::vector<Toast> take_all();
  // Removes and returns the toasts whose lifetime has run out at now (steady
  // milliseconds), the rest keeping their order.
  std::vector<Toast> take_expired(std::int64_t now_mono_ms);
  // The earliest expiry, none when the list is empty.
  std::optional<std::int64_t> next_deadline() const;

  std::size_t size() const { return list.size(); }
  bool empty() const { return list.empty(); }
  const Toast& operator[](std::size_t i) const { return list[i]; }
  const Toast& front() const { return list.front(); }
  const Toast& back() const { return list.back(); }
  auto begin() const { return list.begin(); }
  auto end() const { return list.end(); }
};

// Moves the expired toasts of `list` to the returned list.
std::vector<Toast> partition_expired_toasts(std::vector<Toast>& list, std::int64_t now_mono_ms);

}  // namespace qdb::app
