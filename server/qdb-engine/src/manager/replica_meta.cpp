/*
 * Converts a replica's settings to the text of replica.meta and back, and supplies the durable
 * file replacement and the random ids that go with them. Reading looks up each key separately in
 * the whole text; source, epoch and mode must be present and valid, while the other fields fall
 * back to empty, zero or false. Writing renders all fields and swaps the file in one rename.
 * Nothing here takes a lock, so callers must not write the same file of one directory
 * concurrently.
 */
#include "manager/replica_meta.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "changes/change_id.h"
#include "paged/page_settings.h"
#include "text/unicode.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace qdb {
namespace {

constexpr std::string_view kInvalid = "replica.meta is invalid";


std::string_view flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string_view replica_mode_word(ReplicaMode mode) { return mode == ReplicaMode::Backup ? "backup" : "readonly"; }

std::optional<ReplicaMode> parse_replica_mode(std::string_view word) {
  std::string lower(trim_white_space(word));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "readonly") return ReplicaMode::ReadOnly;
  if (lower == "backup") return ReplicaMode::Backup;
  return std::nullopt;
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  // Without this test a negative delay would turn into a huge unsigned number. The division drops
  // fractions: 1999999 ns becomes 1 ms, so a delay read back from the file can be slightly shorter
  // than the one set.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

// The result points into the text and must not outlive it. A missing key and an empty value look
// the same to the caller.
std::string_view replica_meta_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The length test keeps the index in range, and the '=' must follow the key directly: "source"
    // does not match "source_x=1", while "source=a=b" yields "a=b".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// Keys and formats must stay in step with read. The epoch is hexadecimal, padded to 16 digits, so
// 255 is written as 00000000000000ff.
std::string ReplicaMeta::render() const {
  return fmt::format("source={}\nfollower={}\nepoch={:016x}\nmode={}\ndelay_ms={}\nbootstrap_lsn={}\npaused={}\n"
                     "diverged={}\n",
                     source, follower, epoch, replica_mode_word(mode), whole_millis(apply_delay), bootstrap_lsn,
                     flag(paused), flag(diverged));
}

Result<std::optional<ReplicaMeta>> ReplicaMeta::read(FileSystem& fs, const std::string& dir) {
  const std::string path = path_join(dir, kReplicaMetaFile);
  auto bytes = fs.read_file(path);
  if (!bytes) {
    if (is_os_error(bytes.error(), ENOENT)) return std::nullopt;
    return Unexpected(std::move(bytes.error()));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!utf8_valid(text)) return Unexpected(EngineError::io(fmt::format("{} is not UTF-8 text", path)));
  ReplicaMeta m;
  m.source = std::string(replica_meta_value(text, "source"));
  if (m.source.empty()) return Unexpected(EngineError::corrupt(std::string(kInvalid)));
  m.follower = std::string(replica_meta_value(text, "follower"));
  const std::optional<std::uint64_t> epoch = parse_hex_number(replica_meta_value(text, "epoch"), 64);
  if (!epoch) return Unexpected(EngineError::corrupt(std::string(kInvalid)));
  m.epoch = *epoch;
  const std::optional<ReplicaMode> mode = parse_replica_mode(replica_meta_value(text, "mode"));
  if (!mode) return Unexpected(EngineError::corrupt(std::string(kInvalid)));
  m.mode = *mode;
  // Milliseconds past what nanoseconds hold are no delay anyone meant.
  const std::uint64_t delay = parse_plain_u64(replica_meta_value(text, "delay_ms")).value_or(0);
  // The limit is 9223372036854 ms, about 292 years. A larger count would overflow the signed
  // 64-bit nanoseconds of apply_delay when converted.
  constexpr std::uint64_t kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  m.apply_delay = std::chrono::milliseconds(std::min(delay, kMaxMillis));
  m.bootstrap_lsn = parse_plain_u64(replica_meta_value(text, "bootstrap_lsn")).value_or(0);
  // Only the exact word "true" sets a flag; a missing line or any other spelling reads as false.
  m.paused = replica_meta_value(text, "paused") == "true";
  m.diverged = replica_meta_value(text, "diverged") == "true";
  return m;
}

Result<> ReplicaMeta::write(FileSystem& fs, const std::string& dir) const {
  return replace_small_file(fs, dir, kReplicaMetaFile, render());
}

Result<> replace_small_file(FileSystem& fs, const std::string& dir, std::string_view name, std::string_view text) {
  const std::string path = path_join(dir, name);
  const std::string tmp = path + ".tmp";
  // A temporary left by an earlier failure is overwritten.
  if (auto removed = fs.remove(tmp); !removed && !is_os_error(removed.error(), ENOENT)) {
    return Unexpected(std::move(removed.error()));
  }
  {
    // The exclusive open fails on an existing file, which is why a leftover temporary is removed
    // first.
    std::unique_ptr<File> file = QDB_TRY(fs.open(tmp, OpenMode::CreateExclusive, 0600));
    QDB_TRY(file->append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file. The directory sync afterwards makes the rename itself durable.
    QDB_TRY(file->sync());
  }
  QDB_TRY(fs.rename(tmp, path));
  return fs.sync_dir(dir);
}

std::string fresh_random_id() {
  struct Key {
    std::uint64_t k0, k1;
  };
  // Each thread seeds its key once, on its first call, so drawing an id needs no lock.
  thread_local Key key = [] {
    std::random_device rd;
    const auto draw = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
    const std::uint64_t k0 = draw();
    return Key{k0, draw()};
  }();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before 1970 counts as 0. Ids still differ then, because the key changes after each
  // draw.
  const unsigned __int128 wide = nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
  std::uint8_t bytes[16];
  store_u64(bytes, static_cast<std::uint64_t>(wide));
  store_u64(bytes + 8, static_cast<std::uint64_t>(wide >> 64));
  const std::uint64_t id = siphash13(key.k0, key.k1, bytes);
  ++key.k0;
  return fmt::format("{:016x}", id);
}

}  // namespace qdb
