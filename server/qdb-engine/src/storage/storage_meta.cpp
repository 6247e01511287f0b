/*
 * Encodes, validates and atomically replaces the record naming a directory's storage engine, and
 * judges whether the running release may open it and whether a path lies inside a directory. Loads
 * and writes take the directory's mutex, then go through load_locked, which clears a leftover
 * temporary before parsing. A write loads first, so that it can raise the minimum release and stop
 * at a damaged record, and replaces the file only when the new bytes differ.
 */
#include "storage/storage_meta.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/mutex.h"

namespace qdb {

namespace {

constexpr std::uint8_t kMagic[8] = {'Q', 'D', 'B', 'M', 'E', 'T', 'A', 0};
constexpr std::size_t kV1Size = 24;
constexpr std::size_t kV2Size = 48;
// A read never takes more than this: one byte past the largest record is
// enough to tell that a file is too long.
constexpr std::size_t kReadCap = kV2Size + 1;
constexpr ReleaseVersion kFloorRelease{2, 0, 0};
// Both the writer release put into records and the release that minimums are compared with are
// parsed from this string.
constexpr const char* kEngineRelease = "2.1.5";

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Low byte first: 02 01 gives 0x0102, 258. These readers check no bounds, so parse_prefix settles
// the length before using them.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift; as a promoted signed int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

Unexpected corrupt_error(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

// `length` is the file's whole size; `bytes` may hold only its first
// kReadCap bytes.
Result<StorageMeta> parse_prefix(std::span<const std::uint8_t> bytes, std::uint64_t length) {
  // Twelve bytes cover the magic and the version, the least that u32_at(bytes, 8) needs.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kMagic, 8) != 0) {
    return corrupt_error("invalid storage metadata magic");
  }
  const std::uint32_t version = u32_at(bytes, 8);
  std::size_t expected;
  if (version == 1) {
    expected = kV1Size;
  } else if (version == 2) {
    expected = kV2Size;
  } else {
    return Unexpected(corrupt(
        "unsupported storage metadata version {}: this directory was written by a newer Quarvel DB release than {}",
        version, kEngineRelease));
  }
  // A 5000-byte file arrives as 49 bytes with length 5000, so the message can name the true size.
  // Checking bytes.size() as well is what makes the fixed offsets below valid.
  if (length != expected || bytes.size() != expected) {
    return Unexpected(corrupt("storage metadata has length {}, expected {}", length, expected));
  }
  // The checksum covers 16 bytes in version 1 and 40 in version 2. No later field is interpreted
  // until it matches.
  if (u64_at(bytes, expected - 8) != fnv1a64(bytes.first(expected - 8))) {
    return corrupt_error("storage metadata checksum mismatch");
  }
  const std::uint8_t engine = bytes[12];
  // Codes 0 to 2 are the enumerators of StorageEngine; the range is checked before the cast so
  // that no unnamed value gets through.
  if (engine >= 3) return Unexpected(corrupt("storage metadata contains unknown engine code {}", engine));
  StorageMeta m;
  m.engine = static_cast<StorageEngine>(engine);
  if (version == 1) {
    if (bytes[13] != 0 || bytes[14] != 0 || bytes[15] != 0) {
      return corrupt_error("storage metadata reserved bytes are non-zero");
    }
    // Both release fields stay empty here, which check_format_release takes as no restriction.
    m.format = StorageFormat::V1x;
    return m;
  }
  const std::uint8_t format = bytes[13];
  if (format != 1 && format != 2) return Unexpected(corrupt("storage metadata names unknown format {}", format));
  m.format = static_cast<StorageFormat>(format);
  m.writer_release = ReleaseVersion{u16_at(bytes, 16), u16_at(bytes, 18), u16_at(bytes, 20)};
  m.minimum_release = ReleaseVersion{u16_at(bytes, 22), u16_at(bytes, 24), u16_at(bytes, 26)};
  return m;
}

// The result depends only on the arguments and the running release, so write can compare it byte
// for byte with the file. The minimum is dropped for engines other than Paged, whose record has no
// room for it. Zero filling supplies the reserved bytes, which parse_prefix requires to be zero in
// version 1.
std::vector<std::uint8_t> build_record(StorageEngine engine, ReleaseVersion minimum) {
  if (engine != StorageEngine::Paged) {
    std::vector<std::uint8_t> b(kV1Size, 0);
    std::memcpy(b.data(), kMagic, 8);
    put_u32(b, 8, 1);
    b[12] = static_cast<std::uint8_t>(engine);
    put_u64(b, 16, fnv1a64(std::span(b).first(16)));
    return b;
  }
  const ReleaseVersion writer = engine_release_version();
  std::vector<std::uint8_t> b(kV2Size, 0);
  std::memcpy(b.data(), kMagic, 8);
  put_u32(b, 8, 2);
  b[12] = static_cast<std::uint8_t>(StorageEngine::Paged);
  b[13] = static_cast<std::uint8_t>(StorageFormat::Nimbrel);
  put_u16(b, 16, writer.major);
  put_u16(b, 18, writer.minor);
  put_u16(b, 20, writer.patch);
  put_u16(b, 22, minimum.major);
  put_u16(b, 24, minimum.minor);
  put_u16(b, 26, minimum.patch);
  put_u64(b, 40, fnv1a64(std::span(b).first(40)));
  return b;
}

// A std::string may hold a NUL, but a C path call would stop at it and act on a shorter path.
Result<void> check_path(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) {
    return Unexpected(EngineError::io("file name contained an unexpected NUL byte"));
  }
  return {};
}

// The directory's name as the lock registry keys it: trailing separators do
// not make another directory.
std::string dir_key(const std::string& dir) {
  // "/db//" becomes "/db"; the size test keeps "/" from shrinking to nothing.
  std::string k = dir;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

// One mutex per directory, alive while some operation holds it.
Mutex<std::map<std::string, std::weak_ptr<std::mutex>>> g_dir_locks;

// The map holds weak pointers, so a mutex lives as long as the guards sharing it and its entry
// expires with the last one. The caller locks the mutex after the map's own lock is released, so
// waiting for one directory does not hold up the others.
std::shared_ptr<std::mutex> dir_mutex(const std::string& dir) {
  return g_dir_locks.with([&](auto& locks) {
    // Forget the directories nobody works on, so the map stays small.
    std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
    // A new key starts as an empty weak pointer, so it takes the same path as an expired one:
    // lock() gives null and a mutex is made.
    auto& slot = locks[dir_key(dir)];
    auto m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    return m;
  });
}

// Holds a directory's mutex for its scope. The mutex is not recursive: code under a guard must
// call load_locked, since load_checked or read on the same directory would deadlock.
class DirGuard {
 public:
  explicit DirGuard(const std::string& dir) : mutex_(dir_mutex(dir)), lock_(*mutex_) {}

 private:
  // Declared before lock_, so it is built first and destroyed last; the unlock then still has a
  // live mutex.
  std::shared_ptr<std::mutex> mutex_;
  std::lock_guard<std::mutex> lock_;
};

// At most kReadCap bytes, and the size fstat gives for the open file.
struct FileHead {
  std::vector<std::uint8_t> bytes;
  std::uint64_t length = 0;
};

Result<FileHead> read_head(FileSystem& fs, const std::string& path) {
  auto file = QDB_TRY(fs.open(path, OpenMode::Read));
  FileHead h;
  h.length = QDB_TRY(file->size());
  // A 48-byte file is read whole; anything longer than 48 gives 49 bytes, which no version
  // accepts.
  h.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(h.length, kReadCap)));
  const std::size_t got = QDB_TRY(file->read_at(0, h.bytes));
  h.bytes.resize(got);
  // A file that grew or shrank under us: judge it by what was read.
  if (got < kReadCap) h.length = got;
  return h;
}

// load_checked with the directory's lock held.
Result<std::optional<StorageMeta>> load_locked(FileSystem& fs, const std::string& dir) {
  QDB_TRY(check_path(dir));
  const std::string tmp = path_join(dir, kStorageMetaTempName);
  switch (QDB_TRY(fs.entry_kind(tmp))) {
    case EntryKind::Missing: break;
    // Besides discarding unfinished data, this frees the name for write, whose exclusive create
    // would fail on an existing file.
    case EntryKind::Regular: QDB_TRY(fs.remove(tmp)); break;
    default: return Unexpected(corrupt("storage metadata temporary is not a regular file: {}", tmp));
  }
  const std::string path = path_join(dir, kStorageMetaName);
  switch (QDB_TRY(fs.entry_kind(path))) {
    // No record is a success with an empty optional, distinct from an unreadable one, which is an
    // error.
    case EntryKind::Missing: return std::optional<StorageMeta>();
    case EntryKind::Regular: break;
    default: return Unexpected(corrupt("storage metadata is not a regular file: {}", path));
  }
  const FileHead head = QDB_TRY(read_head(fs, path));
  return std::optional<StorageMeta>(QDB_TRY(parse_prefix(head.bytes, head.length)));
}

}  // namespace

const char* storage_format_name(StorageFormat f) { return f == StorageFormat::Nimbrel ? "nimbrel" : "1.x"; }

std::string ReleaseVersion::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

ReleaseVersion engine_release_version() {
  // Digits accumulate per part, so "12" goes 1, then 1 * 10 + 2 = 12. The string must hold digits
  // and exactly two dots, or the index would leave the array or a part would stay zero.
  std::uint16_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (const char* p = kEngineRelease; *p != 0; ++p) {
    if (*p == '.') {
      ++i;
    } else {
      parts[i] = static_cast<std::uint16_t>(parts[i] * 10 + (*p - '0'));
    }
  }
  return {parts[0], parts[1], parts[2]};
}

Result<StorageMeta> StorageMeta::parse(std::span<const std::uint8_t> bytes) {
  return parse_prefix(bytes, bytes.size());
}

Result<std::optional<StorageEngine>> StorageMeta::load_checked(FileSystem& fs, const std::string& dir) {
  DirGuard guard(dir);
  const auto meta = QDB_TRY(load_locked(fs, dir));
  if (!meta) return std::optional<StorageEngine>();
  return std::optional<StorageEngine>(meta->engine);
}

Result<std::optional<StorageMeta>> StorageMeta::read(FileSystem& fs, const std::string& dir) {
  DirGuard guard(dir);
  return load_locked(fs, dir);
}

Result<bool> StorageMeta::write(FileSystem& fs, const std::string& dir, StorageEngine engine,
                                ReleaseVersion minimum) {
  // Checked ahead of the guard, so a rejected name gets no entry in the lock map.
  QDB_TRY(check_path(dir));
  DirGuard guard(dir);
  // The minimum never decreases; a damaged record surfaces below.
  if (auto existing = load_locked(fs, dir); existing && *existing && (*existing)->minimum_release) {
    // Releases compare by major, minor, then patch: with 2.1.0 recorded and 2.0.3 asked for, 2.1.0
    // stays.
    minimum = std::max(minimum, *(*existing)->minimum_release);
  }
  minimum = std::max(minimum, kFloorRelease);
  const std::vector<std::uint8_t> record = build_record(engine, minimum);

  // Never overwrite what cannot be read: a damaged record, a temporary that
  // is not a regular file.
  const auto current = QDB_TRY(load_locked(fs, dir));
  const std::string path = path_join(dir, kStorageMetaName);
  // The raw bytes are compared, not the parsed fields, so a Paged record from another release is
  // rewritten even when engine and minimum agree.
  if (current && current->engine == engine) {
    const FileHead head = QDB_TRY(read_head(fs, path));
    if (head.bytes == record) return false;
  }

  QDB_TRY(fs.create_dirs(dir));
  const std::string tmp = path_join(dir, kStorageMetaTempName);
  {
    // The inner scope closes the file before the rename. The exclusive create succeeds because
    // load_locked has just removed any leftover.
    auto file = QDB_TRY(fs.open(tmp, OpenMode::CreateExclusive, 0600));
    QDB_TRY(file->write_at(0, record));
    // The contents must be durable before the rename; otherwise a crash could leave the final name
    // on a file whose data was not written.
    QDB_TRY(file->sync());
  }
  QDB_TRY(fs.rename(tmp, path));
  // The rename itself must survive a crash.
  QDB_TRY(fs.sync_dir(dir));
  return true;
}

Result<void> check_format_release(const StorageMeta& meta) {
  const ReleaseVersion running = engine_release_version();
  // An equal release passes: on 2.1.5 a minimum of 2.1.5 opens, while 2.1.10 is refused because
  // the parts compare as numbers.
  if (meta.minimum_release && *meta.minimum_release > running) {
    return Unexpected(query_error(
        "this database is in the {} storage format and needs Quarvel DB {} or later (this server is {}); "
        "upgrade, or restore a dump taken with that release",
        storage_format_name(meta.format), meta.minimum_release->to_string(), running.to_string()));
  }
  return {};
}

namespace {

// Path components; a leading separator gives the root component "/".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    // Without a further separator find gives npos; clamping to the size makes the last part end
    // the loop.
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<bool> path_is_within_canonical(std::string_view candidate, std::string_view dir) {
  const std::string d(dir);
  QDB_TRY(check_path(d));
  if (candidate.find('\0') != std::string_view::npos) {
    return Unexpected(EngineError::io("file name contained an unexpected NUL byte"));
  }
  // Given a null buffer, realpath allocates the result, hence the free below. It fails when the
  // directory does not exist, and that errno is returned.
  char* resolved = ::realpath(d.c_str(), nullptr);
  if (resolved == nullptr) return Unexpected(EngineError::io_errno(errno));
  const std::string canonical(resolved);
  std::free(resolved);
  const auto cand = components(candidate);
  // Lexical on the candidate's side: /d/../../etc would otherwise count as
  // inside /d.
  for (auto c : cand) {
    if (c == "..") return false;
  }
  if (candidate == canonical) return true;
  const auto base = components(canonical);
  // Whole components are compared, so /data/dbx is not inside /data/db although the text is a
  // prefix. A base of "/" has one component and contains every absolute candidate that has no
  // "..".
  if (base.size() > cand.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != cand[i]) return false;
  }
  return true;
}

}  // namespace qdb
