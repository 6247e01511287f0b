#include "db/open_directories.h"

#include <mutex>
#include <set>

namespace qdb {
namespace {

struct OpenDirectories {
  std::mutex mu;
  std::set<std::string> paths;
};

OpenDirectories& open_directories() {
  static OpenDirectories* dirs = new OpenDirectories();  // never destroyed: databases may outlive statics
  return *dirs;
}

}  // namespace

Result<std::string> register_open_directory(const std::string& canonical_path) {
  OpenDirectories& d = open_directories();
  std::lock_guard lock(d.mu);
  if (!d.paths.insert(canonical_path).second) {
    return Unexpected(query_error("database directory is already open in this process: {}", canonical_path));
  }
  return canonical_path;
}

void release_open_directory(const std::string& canonical_path) {
  OpenDirectories& d = open_directories();
  std::lock_guard lock(d.mu);
  d.paths.erase(canonical_path);
}

}  // namespace qdb
