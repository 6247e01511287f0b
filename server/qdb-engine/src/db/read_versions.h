// read_versions.h: ReadVersions, how readers beside the writer see a
// database: a snapshot pinned to a committed version, the open explicit
// unit's changes as a view of their own, and the context and stores a
// TxView reads through. A short-lived view of its database
// (`db.read_versions()`); readers hold the database shared (the snapshot
// registry and the pending view's cache lock themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace qdb {

class Database;
class Versions;
struct DatabaseContents;
struct ReadContext;
struct ViewSources;

class ReadVersions {
 public:
  explicit ReadVersions(Database& db);

  // (version, handle) of a new explicit-transaction snapshot.
  std::pair<std::uint64_t, std::uint64_t> begin_read_snapshot();
  std::uint64_t durable_read_version() const;
  // The view of the open explicit unit's changes for readers outside it.
  std::shared_ptr<const Versions> pending_view() const;
  // How a reader pinned to the version reads the graph.
  ReadContext read_context(std::uint64_t version, std::shared_ptr<const Versions> pending) const;
  // The database's stores for a TxView.
  ViewSources view_sources() const;

 private:
  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
