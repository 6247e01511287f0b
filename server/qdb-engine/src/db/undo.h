// undo.h: the bookkeeping of an open unit of work. UndoMark is a point of the
// unit to roll back to; UndoEntry is one recorded way back from a change.
// SnapshotRegistry holds the live read snapshots of one database.
//
// UndoMark and UndoEntry are plain values owned by the database's writer.
// SnapshotRegistry is thread-safe: readers under the database's shared access
// register and release through its mutex; `total` is read without it.
#pragma once

#include <atomic>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/mutation.h"
#include "util/mutex.h"
#include "value/ids.h"

namespace qdb {

// The lengths a rollback cuts back to.
struct UndoMark {
  std::uint64_t undo_len = 0;
  std::uint64_t pending_len = 0;
  std::uint64_t labels = 0;
  std::uint64_t rel_types = 0;
  std::uint64_t prop_keys = 0;
  std::uint64_t deleted_nodes = 0;
  std::uint64_t deleted_rels = 0;
  std::uint64_t table_schemas = 0;
  std::uint64_t purges_at_commit = 0;
  bool operator==(const UndoMark&) const = default;
};

// A projected graph of the graph catalogue; only its identity matters here.
struct ProjectedGraph;

// A relationship as it was deleted, for re-creating it.
struct DeletedRelEntry {
  RelId rel;
  RelTypeId type;
  NodeId start;
  NodeId end;
  std::vector<PropertyEntry> properties;
};

// Rows as (key, row bytes) pairs packed in one buffer: per row the key's
// length (4 bytes), the key, the row's length (4 bytes) and the row.
struct PackedRows {
  std::string bytes;
  std::size_t count = 0;

  void add(std::string_view pk, std::string_view row) {
    put_length(pk.size());
    bytes += pk;
    put_length(row.size());
    bytes += row;
    ++count;
  }
  // The pair at `at`, moving `at` past it; `at` must be below bytes.size().
  std::pair<std::string_view, std::string_view> next(std::size_t& at) const {
    const std::string_view pk = take(at);
    return {pk, take(at)};
  }
  // f(key, row) for each row in the order added.
  template <class F>
  void each(F&& f) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto [pk, row] = next(at);
      f(pk, row);
    }
  }

 private:
  void put_length(std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  std::string_view take(std::size_t& at) const {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at, sizeof n);
    const std::string_view out(bytes.data() + at + sizeof n, n);
    at += sizeof n + n;
    return out;
  }
};

struct UndoEntry {
  struct NodeDeletionCount {
    NodeId node;
    std::uint64_t previous = 0;
  };
  struct ProjectionChanged {
    std::string name;
    std::shared_ptr<const ProjectedGraph> previous;
  };
  struct Inverse {
    Mutation mutation;
  };
  struct NodeDeleted {
    NodeId node;
    std::vector<LabelId> labels;
    std::vector<PropertyEntry> properties;
    std::vector<DeletedRelEntry> rels;
  };
  struct RelDeleted {
    DeletedRelEntry rel;
  };
  struct TableChange {
    std::uint64_t table = 0;
  };
  // The rows a rewrite put over their old versions, each under the key it
  // kept: one entry for the whole rewrite, not one a row. Each key occurs
  // once, so rollback may put the old rows back in the order they were
  // added; a row the rewrite left as it was (or never reached) is put back
  // as it stands, which changes nothing.
  struct TableRowsReplaced {
    std::uint64_t table = 0;
    PackedRows rows;  // key, old row
  };
  using Variant =
      std::variant<NodeDeletionCount, ProjectionChanged, Inverse, NodeDeleted, RelDeleted, TableChange, TableRowsReplaced>;
  Variant v;
};

// The first node and relationship ids not yet taken when a snapshot was
// taken (ReadContext); open-ended when unknown.
struct SnapshotIdBounds {
  std::uint64_t nodes = UINT64_MAX;
  std::uint64_t rels = UINT64_MAX;
};

class SnapshotRegistry {
 public:
  // Registers an explicit transaction's snapshot with the id bounds of the
  // moment it is taken; handles are process-wide, never 0 and never reused.
  std::uint64_t register_handle(std::uint64_t version, SnapshotIdBounds bounds = {});
  // The least bounds registered for the version while a reader reads there:
  // taken after the version was committed, each holds for every reader of it.
  SnapshotIdBounds id_bounds(std::uint64_t version) const;
  void release(std::uint64_t handle);
  void release_all();
  // Evicts the handles at the oldest version when nothing else reads there;
  // whether anything was evicted. An evicted handle is remembered as such
  // until its owner releases it, so the owner can say why it lost it.
  bool release_stale();
  bool evicted(std::uint64_t handle) const;
  // Bare registrations (dump views, stream reads).
  void register_version(std::uint64_t version);
  void release_version(std::uint64_t version);
  std::optional<std::uint64_t> oldest_version() const;
  bool contains(std::uint64_t handle) const;
  std::uint64_t total() const { return total_.load(std::memory_order_acquire); }

 private:
  struct Registered {
    std::map<std::uint64_t, std::uint64_t> handles;  // handle -> version
    std::map<std::uint64_t, std::uint64_t> readers;  // version -> count
    std::set<std::uint64_t> evicted;                 // by release_stale, not yet released
    std::map<std::uint64_t, SnapshotIdBounds> bounds;  // version -> least bounds, while it has readers
  };
  void drop_reader(Registered& r, std::uint64_t version);

  Mutex<Registered> registered_;
  std::atomic<std::uint64_t> total_{0};  // the readers' counts summed, read without the lock
};

}  // namespace qdb
