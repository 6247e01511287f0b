#include "db/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace qdb {

namespace {

// realpath(3); none when the path does not resolve or holds a NUL byte.
std::optional<std::string> canonical(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string p(path);
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (r == nullptr) return std::nullopt;
  return std::string(r.get());
}

// The canonical path without its last component, and that component.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  return {parent, path.substr(slash + 1)};
}

// "x.qdb" but neither ".qdb" nor "x.QDB".
bool has_dump_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "qdb";
}

Result<int> open_no_follow(const std::string& path, std::string_view given) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) {
      return Unexpected(query_error("`{}` is not a dump file in this database's backup directory", given));
    }
    return Unexpected(EngineError::io_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Unexpected(EngineError::io_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unexpected(query_error("`{}` is not a dump file in this database's backup directory", given));
  }
  return fd;
}

}  // namespace

Result<std::string> resolve_backup_dump(const std::optional<std::string>& db_dir, std::string_view path) {
  if (!db_dir) {
    return Unexpected(query_error("qdb.dumpToBackup needs a durable database: this one has no storage directory"));
  }
  const std::optional<std::string> backup = canonical(*db_dir + "/backup");
  if (!backup) return Unexpected(query_error("no dump at `{}`: the backup directory does not exist", path));
  const std::optional<std::string> file = canonical(path);
  if (!file) return Unexpected(query_error("no dump at `{}`", path));
  const auto [parent, name] = split_last(*file);
  struct stat st {};
  if (parent != *backup || !has_dump_extension(name) || ::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Unexpected(query_error("`{}` is not a dump file in this database's backup directory", path));
  }
  return *file;
}

Result<DumpChunk> read_dump_chunk(const std::optional<std::string>& db_dir, std::string_view path, std::uint64_t offset,
                                  std::uint64_t length) {
  const std::string file = QDB_TRY(resolve_backup_dump(db_dir, path));
  const int fd = QDB_TRY(open_no_follow(file, path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(EngineError::io_errno(errno));
  DumpChunk out;
  out.total_size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= out.total_size) return out;
  const std::uint64_t want = std::min({length, out.total_size - offset, kMaxDumpChunk});
  out.bytes.resize(static_cast<std::size_t>(want));
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    const ssize_t n = ::pread(fd, out.bytes.data() + done, out.bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(EngineError::io_errno(errno));
    }
    if (n == 0) return Unexpected(EngineError::io("failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Result<> delete_backup_dump(const std::optional<std::string>& db_dir, std::string_view path) {
  const std::string file = QDB_TRY(resolve_backup_dump(db_dir, path));
  // unlink removes a link itself, never its target, so a swap after the
  // check cannot reach a file outside the directory.
  if (::unlink(file.c_str()) != 0) return Unexpected(EngineError::io_errno(errno));
  return {};
}

}  // namespace qdb
