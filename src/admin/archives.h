// archives.h: an instance's data folder packed into one gzip-compressed tar
// file (everything under the top folder "data"), and such a file put back
// in the folder's place. Files only, no server: the caller runs them while
// the instance's server is stopped, on a task thread.
//
// The archive written is PAX tar, so long names and huge files are kept
// whole. The archive read comes from outside: only files and folders are
// admitted, names only select (no absolute names, "..", or names over
// 4096 bytes), files are created exclusively without following links, and
// the unpacked bytes are capped by the free space. The current data is
// never deleted: it is moved aside under a new name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/json.h"

namespace qdb::app {

// Left free on the disk by a restore's unpacking.
inline constexpr std::uint64_t kRestoreFreeReserve = 16ull << 20;
inline constexpr std::size_t kMaxArchiveName = 4096;

// The archive's size in bytes.
Fallible<std::uint64_t> archive_instance(const std::string& data_folder, const std::string& destination);

// Where the previous data was moved, when there was any.
Fallible<std::optional<std::string>> restore_instance(const std::string& archive, const std::string& data_folder);

// The folder's path without trailing separators ("/" stays).
std::string normalised_folder(std::string path);

}  // namespace qdb::app
