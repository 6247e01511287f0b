// database_names.h: the portable rule every database name passes, the names
// reserved for the instance, and the test that tells a database directory
// from any other directory. A database's name is also its directory's name
// under the data root, so the rule keeps out separators, dots at the ends and
// the device names of other operating systems. Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "storage/fs.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::string_view kSystemDatabase = "system";
inline constexpr std::string_view kSystemStreamsDatabase = "system_streams";

// 1 to 63 bytes of a-z, 0-9, '.', '_' and '-', starting with a letter and
// ending with a letter or a digit, whose stem (the part before the first
// '.') is no device name (con, prn, aux, nul, com1-9, lpt1-9). Query error
// naming the whole name otherwise.
Result<> validate_database_name(std::string_view name);

// `system` and `system_streams`.
bool is_system_database(std::string_view name);

// Whether a file name is one that only a database directory holds:
// storage.meta and its temporary form, the snapshot and its temporary form,
// a legacy log, or one of the commit log's own files.
bool is_database_file(std::string_view name);
// Whether a listing holds a database file; names that are not UTF-8 are
// passed over.
bool holds_database_files(std::span<const std::string> names);
// The same for a directory read through the file layer; Io when it cannot
// be listed.
Result<bool> probe_database_dir(FileSystem& fs, const std::string& path);
// True only when the data root has a database directory of that name; every
// failure counts as false.
bool database_dir_exists(std::string_view name, std::string_view data_root);

}  // namespace qdb
