#include "files/files.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

namespace qdb::app {
namespace {

std::optional<std::string> non_empty(const Env& env, const char* name) {
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The spare names of replaced files, removed on a thread of their own:
// removing the last name of a file frees its blocks and cached pages, which
// would otherwise be a good part of a save. The thread is started at the
// first use and, at exit, removes what is left before it ends.
class SpareNames {
 public:
  SpareNames() : thread_([this] { run(); }) {}
  ~SpareNames() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SpareNames(const SpareNames&) = delete;
  SpareNames& operator=(const SpareNames&) = delete;

  void remove(std::string path) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(path));
    }
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "qdbcorvane-free");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      const std::string path = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      // Gone already, or removed by the next save: nothing is lost.
      (void)posix_file_system()->remove(path);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

SpareNames& spare_names() {
  static SpareNames names;
  return names;
}

}  // namespace

void wait_for_spare_names() { spare_names().wait_idle(); }

std::string os_error_text(const EngineError& e) {
  if (e.os_error() != 0) return EngineError::io_errno(e.os_error()).text();
  return e.text();
}

// By StoredFile value: the file's name and the word the messages use.
constexpr std::string_view kStoredFileNames[][2] = {
    {"connections.json", "Connections"},
    {"history.json", "History"},
    {"snippets.json", "Snippets"},
};

std::string_view stored_file_name(StoredFile file) { return kStoredFileNames[static_cast<std::size_t>(file)][0]; }

std::string_view stored_file_display(StoredFile file) { return kStoredFileNames[static_cast<std::size_t>(file)][1]; }

std::string data_folder(Platform, const Env& env) {
  if (auto home = non_empty(env, "QDBCORVANE_HOME")) return *home;
  std::string base;
  if (auto xdg = non_empty(env, "XDG_DATA_HOME")) {
    base = *xdg;
  } else {
    base = path_join(path_join(non_empty(env, "HOME").value_or("."), ".local"), "share");
  }
  return path_join(base, kDataFolderName);
}

Fallible<nlohmann::json> read_json_file(FileSystem& fs, const std::string& folder, std::string_view name,
                                        std::size_t limit) {
  const std::string path = path_join(folder, name);
  auto cannot_read = [&](const EngineError& e) {
    return std::unexpected(fmt::format("could not read {}: {}", path, os_error_text(e)));
  };
  auto opened = fs.open(path, OpenMode::Read);
  if (!opened) {
    if (is_os_error(opened.error(), ENOENT)) return nlohmann::json(nullptr);
    return cannot_read(opened.error());
  }
  auto& file = **opened;
  // A declared size over the limit is refused before anything is read; the
  // read below still stops at the limit, for files that grow or report no size.
  if (auto size = file.size(); size && *size > limit) {
    return std::unexpected(
        fmt::format("{} is not valid: it holds {} bytes, more than the {} a file may hold", path, *size, limit));
  }
  std::string bytes;
  if (auto size = file.size(); size) bytes.reserve(static_cast<std::size_t>(*size) + 65536);
  std::uint64_t at = 0;
  for (;;) {
    constexpr std::size_t kChunk = 65536;
    bytes.resize(at + kChunk);
    auto got = file.read_at(at, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, kChunk));
    if (!got) return cannot_read(got.error());
    at += *got;
    if (at > limit) {
      return std::unexpected(
          fmt::format("{} is not valid: it holds more than the {} bytes a file may hold", path, limit));
    }
    if (*got < kChunk) break;
  }
  bytes.resize(at);
  auto parsed = parse_json_document(bytes);
  if (!parsed) return std::unexpected(fmt::format("{} is not valid: {}", path, parsed.error()));
  return parsed;
}

Fallible<> write_json_atomically(FileSystem& fs, const std::string& folder, std::string_view name,
                                 const nlohmann::ordered_json& value) {
  auto text = pretty_json(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_text_atomically(fs, folder, name, *text);
}

namespace {

// The spare file of the last save, renamed to be this save's temporary file
// and opened to be written over; null when there is none to reuse. Only a
// regular file of one name, the same one before and after the rename and
// the open, is written: a link planted under the spare name is never
// followed, and no other file's content is ever replaced.
std::unique_ptr<File> reuse_spare(FileSystem& fs, const std::string& spare, const std::string& tmp,
                                  std::uint64_t& size) {
  auto seen = fs.stat(spare);
  if (!seen || seen->kind != EntryKind::Regular || !seen->id || seen->size > kReusedFileLimit) return nullptr;
  if (!fs.rename(spare, tmp)) return nullptr;
  auto file = fs.open(tmp, OpenMode::Write);
  if (!file) return nullptr;
  auto opened = (*file)->status();
  if (!opened || opened->kind != EntryKind::Regular || opened->id != seen->id || opened->links != 1) return nullptr;
  size = opened->size;
  return std::move(*file);
}

}  // namespace

Fallible<> write_text_atomically(FileSystem& fs, const std::string& folder, std::string_view name,
                                 std::string_view buffer, ReplacedFile replaced) {
  auto failed = [](std::string_view step, const std::string& path, const EngineError& e) {
    return std::unexpected(fmt::format("could not {} {}: {}", step, path, os_error_text(e)));
  };
  if (auto made = fs.create_dirs(folder, 0777); !made) return failed("create", folder, made.error());

  const std::string path = path_join(folder, name);
  const std::string tmp = path + ".tmp";
  const std::string spare = path + ".old";
  const bool reuse = replaced == ReplacedFile::Reused;
  auto drop_tmp = [&] { (void)fs.remove(tmp); };
  {
    std::uint64_t reused_size = 0;
    std::unique_ptr<File> file = reuse ? reuse_spare(fs, spare, tmp, reused_size) : nullptr;
    if (!file) {
      // A temporary file left by an earlier failure is replaced; creating it
      // exclusively never follows a link planted in its place.
      if (auto removed = fs.remove(tmp); !removed && !is_os_error(removed.error(), ENOENT)) {
        return failed("replace", tmp, removed.error());
      }
      auto created = fs.open(tmp, OpenMode::CreateExclusive, 0600);
      if (!created) return failed("create", tmp, created.error());
      file = std::move(*created);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.data());
    // A reused file is written over from its start and then cut to length.
    auto w = file->write_at(0, std::span(data, buffer.size()));
    if (w && reused_size > buffer.size()) w = file->truncate(buffer.size());
    if (!w) {
      drop_tmp();
      return failed("write", tmp, w.error());
    }
    // Synced before the rename: otherwise a power cut can leave the new name
    // on an empty file, which the next run would refuse and protect.
    if (auto s = file->sync(); !s) {
      drop_tmp();
      return failed("sync", tmp, s.error());
    }
  }
  // Where the file system has links, the old file keeps a spare name over
  // the rename, so the rename only swaps names and the old file is freed
  // off this thread, or kept for the next save to reuse. A spare name left
  // by a crash is removed instead and this rename frees the old file itself.
  // (The test file systems have no links: no spare name is made there.)
  bool spared = false;
  if (auto linked = fs.link(path, spare); linked) {
    spared = true;
  } else if (is_os_error(linked.error(), EEXIST)) {
    spare_names().remove(spare);
  }
  if (auto r = fs.rename(tmp, path); !r) {
    drop_tmp();
    if (spared) spare_names().remove(spare);
    return failed("rename", tmp, r.error());
  }
  if (spared) {
    bool keep = false;
    if (reuse) {
      auto kept = fs.stat(spare);
      keep = kept && kept->size <= kReusedFileLimit;
    }
    if (!keep) spare_names().remove(spare);
  }
  if (auto s = fs.sync_dir(folder); !s) return failed("sync", folder, s.error());
  return {};
}

Fallible<std::string> read_regular_file(FileSystem& fs, const std::string& path, std::size_t limit) {
  auto cannot = [&](const std::string& why) { return std::unexpected(fmt::format("Could not read {}: {}", path, why)); };
  auto kind = fs.entry_kind(path);
  if (!kind) return cannot(os_error_text(kind.error()));
  if (*kind == EntryKind::Missing) return cannot("No such file or directory");
  if (*kind != EntryKind::Regular) return cannot("it is not a regular file");
  auto file = fs.open(path, OpenMode::Read);
  if (!file) return cannot(os_error_text(file.error()));
  auto size = (*file)->size();
  if (!size) return cannot(os_error_text(size.error()));
  if (*size > limit) return cannot(fmt::format("it holds more than {} bytes", limit));
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    auto got = (*file)->read_at(at, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, bytes.size() - at));
    if (!got) return cannot(os_error_text(got.error()));
    if (*got == 0) break;  // shrank while read
    at += *got;
  }
  bytes.resize(static_cast<std::size_t>(at));
  return bytes;
}

}  // namespace qdb::app
