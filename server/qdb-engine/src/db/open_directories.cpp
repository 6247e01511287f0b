/*
 * Keeps one mutex-guarded set of path strings, so two spellings of one directory count as
 * different unless the caller canonicalises them first.
 */
#include "db/open_directories.h"

#include <set>

#include "util/mutex.h"

namespace qdb {
namespace {

Mutex<std::set<std::string>>& open_directories() {
  static auto* dirs = new Mutex<std::set<std::string>>();  // never destroyed: databases may outlive statics
  return *dirs;
}

}  // namespace

Result<std::string> register_open_directory(const std::string& canonical_path) {
  // Test and insertion are one step under the lock, so of two racing opens just one succeeds.
  const bool added = open_directories().with([&](auto& paths) { return paths.insert(canonical_path).second; });
  if (!added) return Unexpected(query_error("database directory is already open in this process: {}", canonical_path));
  return canonical_path;
}

void release_open_directory(const std::string& canonical_path) {
  open_directories().with([&](auto& paths) { paths.erase(canonical_path); });
}

}  // namespace qdb
