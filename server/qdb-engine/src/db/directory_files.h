// directory_files.h: what the open and a restore ask of a database
// directory through the file layer: whether an older directory must stay
// HYBRID, whether a file is the legacy commit log, and removing or weighing
// a directory tree. Plain functions over the file system given; thread-safe
// as it is.
#pragma once

#include <cstdint>
#include <string>

#include "storage/fs.h"
#include "util/error.h"

namespace qdb {

// The directory holds database files but no paged store: an older directory
// that must stay HYBRID.
bool has_data_without_paged_store(FileSystem& fs, const std::string& dir);
// Whether the file starts with the legacy log magic "QDBWAL\0\0".
Result<bool> is_legacy_wal_file(FileSystem& fs, const std::string& path);
// Removes a directory with its contents through the file layer, never
// following a symbolic link: a link is removed, not what it points to; a
// missing path is not an error.
Result<> remove_dir_if_present(FileSystem& fs, const std::string& path);
// The bytes of the regular files under a directory, links not followed;
// what cannot be read counts 0.
std::uint64_t directory_size(FileSystem& fs, const std::string& path);

}  // namespace qdb
