/*
 * Keeps a dump that arrives in chunks in a temporary file for as long as its UploadState lives.
 * create refuses bad sizes, takes a place in the process-wide count, sweeps old files and opens a
 * new one; write_chunk then appends strictly in order, and check_complete closes the full file but
 * leaves it on disk for use through path(). Destroying the object removes the file and frees the
 * place, so its owner must keep it until the dump has been used.
 */
#include "session/upload.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.h"

namespace qdb::session {

namespace {

std::atomic<std::uint32_t> g_active{0};
// Never reset, so together with the process id it gives each attempt of this process a new name.
std::atomic<std::uint64_t> g_file_counter{0};

EngineError upload_error(std::string message) { return EngineError::query(std::move(message)); }

// A file error of the upload: the whole of it for the log, its cause for the
// client, which is not told where the server keeps its files.
EngineError upload_file_error(std::string_view what, const EngineError& e) {
  log::log_event(log::LogLevel::Warn, "neo4j upload file failed", {{"error.message", e.to_string()}});
  // Without an errno the client gets only a general text, since the full error may name the path.
  const std::string cause = e.os_error() != 0 ? EngineError::io_errno(e.os_error()).text() : std::string("i/o error");
  return upload_error(fmt::format("{}: {}", what, cause));
}

// Takes one of the active places, or none when all are taken.
bool reserve_place() {
  std::uint32_t n = g_active.load(std::memory_order_relaxed);
  // A failed exchange loads the current count into n, so the limit is tested again each turn. With
  // three places taken and two threads here, one makes it four and the other then reads four and
  // is refused.
  do {
    if (n >= kMaxActiveUploads) return false;
  } while (!g_active.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

// Must run exactly once for each successful reserve_place; one call too many at zero would wrap
// the unsigned count and block further uploads.
void release_place() { g_active.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace

std::uint32_t UploadState::active() { return g_active.load(std::memory_order_acquire); }

Result<std::unique_ptr<UploadState>> UploadState::create(std::shared_ptr<FileSystem> fs, const std::string& directory,
                                                         std::string database, server::DatabaseIdentity handle,
                                                         std::int64_t total_bytes,
                                                         std::optional<std::uint64_t> free_bytes) {
  // The test for less than 1 comes first, which makes the cast valid. Exactly 536870912 bytes is
  // still accepted.
  if (total_bytes < 1 || static_cast<std::uint64_t>(total_bytes) > kMaxUploadBytes) {
    return Unexpected(upload_error("Neo4j dump must be between 1 byte and 512 MiB"));
  }
  const auto total = static_cast<std::uint64_t>(total_bytes);
  // Refused now rather than at the last chunk, after minutes of sending.
  if (free_bytes && *free_bytes < total) {
    // Unknown free space skips this test. Nothing is set aside either, so a later append can still
    // run out of space.
    return Unexpected(upload_error(
        fmt::format("not enough free space for a Neo4j upload of {} bytes ({} bytes free)", total, *free_bytes)));
  }
  // Taken after the plain refusals above, which therefore have no place to give back.
  if (!reserve_place()) return Unexpected(upload_error("four Neo4j uploads are already active; retry later"));
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<UploadState> state(new UploadState());
  state->fs_ = fs;
  state->database_ = std::move(database);
  state->handle_ = std::move(handle);
  state->total_bytes_ = total;
  // From here on the destructor gives the place back, on every path.
  remove_stale_uploads(*fs, directory);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t n = g_file_counter.fetch_add(1, std::memory_order_relaxed);
    std::string path = path_join(directory, fmt::format("{}{}-{}.dump", kUploadFilePrefix, ::getpid(), n));
    auto file = fs->open(path, OpenMode::CreateExclusive, 0600);
    if (!file) {
      // The name can be left over from an earlier process with the same id; the next turn takes
      // the next number.
      if (is_os_error(file.error(), EEXIST)) continue;
      return Unexpected(upload_file_error("cannot create the Neo4j upload's file", file.error()));
    }
    // Set only after the file was created here, so the destructor never removes a file that
    // belongs to another upload.
    state->path_ = std::move(path);
    state->file_ = std::move(*file);
    return state;
  }
  return Unexpected(upload_error("could not allocate temporary Neo4j upload file"));
}

UploadState::~UploadState() {
  // The file is closed before it is removed, and the place is given back last, so a new upload
  // cannot take it while this file is still there.
  file_.reset();
  if (!path_.empty()) (void)fs_->remove(path_);
  handle_.reset();
  release_place();
}

Result<std::uint64_t> UploadState::write_chunk(std::int64_t offset, std::span<const std::uint8_t> data) {
  std::uint64_t end = 0;
  // A chunk must start exactly where the last one ended, so a repeated or skipped chunk is
  // refused. With 1500000 bytes announced and 1048576 received, the next offset is 1048576 and at
  // most 451424 bytes may follow.
  if (offset < 0 || data.empty() || data.size() > kUploadChunkBytes ||
      static_cast<std::uint64_t>(offset) != received_ ||
      __builtin_add_overflow(received_, data.size(), &end) || end > total_bytes_) {
    return Unexpected(upload_error("invalid Neo4j upload offset or chunk size"));
  }
  if (!file_) return Unexpected(upload_error("upload is closed"));
  if (auto w = file_->append(data); !w) return Unexpected(upload_file_error("cannot write the Neo4j upload", w.error()));
  // Moves on only after the append succeeded, so the count returned never covers a failed chunk.
  received_ = end;
  return received_;
}

Result<> UploadState::check_complete() {
  // An early call leaves the file open, so the missing chunks can still be sent.
  if (received_ != total_bytes_) return Unexpected(upload_error("incomplete Neo4j upload"));
  file_.reset();
  return {};
}

void remove_stale_uploads(FileSystem& fs, const std::string& directory) {
  auto names = fs.list(directory);
  if (!names) return;
  // The age limit spares uploads that other processes may be writing in the same directory.
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::seconds(3600);
  for (const std::string& name : *names) {
    if (!name.starts_with(kUploadFilePrefix)) continue;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "dump") continue;
    const std::string path = path_join(directory, name);
    auto status = fs.stat(path);
    // A file whose age or kind cannot be told is kept.
    if (!status || status->kind != EntryKind::Regular || !status->modified || *status->modified > cutoff) continue;
    (void)fs.remove(path);
  }
}

std::optional<std::uint64_t> free_space_bytes(const std::string& directory) {
  struct statvfs s {};
  if (::statvfs(directory.c_str(), &s) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // Available blocks times block size, such as 262144 * 4096 = 1 GiB. A product too large for 64
  // bits counts as the largest value, which passes the space test in create.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(s.f_bavail), static_cast<std::uint64_t>(s.f_frsize), &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

std::string upload_directory(const std::optional<std::string>& data_directory) {
  if (data_directory) return *data_directory;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

}  // namespace qdb::session
