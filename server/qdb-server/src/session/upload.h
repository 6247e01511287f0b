// upload.h: one Neo4j dump upload over a Bolt connection: the temporary
// file in the upload directory that its acknowledged chunks are written to
// in order, straight through (nothing of an upload accumulates in memory),
// and the sweep of files that processes which ended abruptly left behind.
//
// An UploadState belongs to its connection's thread and has no lock. The
// process-wide counters (uploads alive, at most four; the file counter)
// are atomics; exclusive creation keeps concurrent uploads in one
// directory, also from several processes, in distinct files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/manager_access.h"
#include "storage/fs.h"
#include "util/error.h"

namespace qdb::session {

inline constexpr std::uint64_t kUploadChunkBytes = 1048576;
inline constexpr std::uint64_t kMaxUploadBytes = 536870912;
inline constexpr std::uint32_t kMaxActiveUploads = 4;
inline constexpr std::string_view kUploadFilePrefix = ".neo4j-upload-";

class UploadState {
 public:
  // A new upload with its file created (0600) in `directory`. `free_bytes`
  // is the space left there, when known. Errors carry the answer's text.
  static Result<std::unique_ptr<UploadState>> create(std::shared_ptr<FileSystem> fs, const std::string& directory,
                                                     std::string database, server::DatabaseIdentity handle,
                                                     std::int64_t total_bytes,
                                                     std::optional<std::uint64_t> free_bytes);
  // Discards the upload: closes the file if open, removes it (errors
  // ignored), releases the handle and gives its place back.
  ~UploadState();
  UploadState(const UploadState&) = delete;
  UploadState& operator=(const UploadState&) = delete;

  // The chunk at exactly the bytes received so far; the new count.
  Result<std::uint64_t> write_chunk(std::int64_t offset, std::span<const std::uint8_t> data);
  // Closes the file once every announced byte is there.
  Result<> check_complete();

  const std::string& path() const { return path_; }
  const std::string& database() const { return database_; }
  const server::DatabaseIdentity& handle() const { return handle_; }
  std::uint64_t received() const { return received_; }

  // Uploads alive in this process.
  static std::uint32_t active();

 private:
  UploadState() = default;

  std::shared_ptr<FileSystem> fs_;
  std::string path_;
  std::string database_;
  server::DatabaseIdentity handle_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t received_ = 0;
  std::unique_ptr<File> file_;  // none once closed
};

// Removes the upload files of the directory (not below it) last modified
// an hour or more ago; every error is ignored and the sweep goes on.
void remove_stale_uploads(FileSystem& fs, const std::string& directory);

// Bytes an unprivileged writer may still use in the directory; none when
// the system cannot tell.
std::optional<std::uint64_t> free_space_bytes(const std::string& directory);

// Where uploads go: the data folder, else the system's temporary folder.
std::string upload_directory(const std::optional<std::string>& data_directory);

}  // namespace qdb::session
