// open_directories.h: the process-wide set of database directories that are
// open, so that one directory is never opened twice in a process (two
// writers of one commit log would corrupt it). Thread-safe: one mutex held
// only for the insert or the removal.
#pragma once

#include <string>

#include "util/error.h"

namespace qdb {

// Adds the canonical path; the path is the lease. Query error "database
// directory is already open in this process: {}" when it is there.
Result<std::string> register_open_directory(const std::string& canonical_path);
// Removes the path; absence is not an error.
void release_open_directory(const std::string& canonical_path);

}  // namespace qdb
