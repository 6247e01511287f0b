// replica_source.h: how a read replica reaches a source database on another
// instance: a ReplicaSource fetches a snapshot, reads committed frames after
// a position and tells the source to forget the follower. The engine knows
// no wire protocol; the server installs a ReplicaSourceConnector that makes
// one from a source URL.
//
// A connector is shared and may be called from several threads at once; a
// source is used by one thread at a time and closes its connection when
// destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/mutation.h"
#include "util/error.h"

namespace qdb {

struct ReplicaSnapshot {
  std::uint64_t lsn = 0;  // the source position the snapshot covers
  std::uint64_t epoch = 0;
};

struct ReplicaReadAnswer {
  std::vector<std::pair<std::uint64_t, std::vector<Mutation>>> frames;  // in the order sent
  std::uint64_t epoch = 0;
  std::uint64_t source_lsn = 0;  // the source's latest position
};

class ReplicaSource {
 public:
  virtual ~ReplicaSource() = default;
  // Copies the source's snapshot into the local file.
  virtual Result<ReplicaSnapshot> snapshot(const std::string& local_path, std::string_view follower) = 0;
  // At most max frames after from, waiting up to wait for the first.
  virtual Result<ReplicaReadAnswer> read(std::uint64_t from, std::uint64_t max, std::string_view follower,
                                         std::chrono::nanoseconds wait) = 0;
  virtual Result<> release(std::string_view follower) = 0;
};

using ReplicaSourceConnector = std::function<Result<std::unique_ptr<ReplicaSource>>(std::string_view url)>;

}  // namespace qdb
