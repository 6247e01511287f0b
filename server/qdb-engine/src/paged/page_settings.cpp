/*
 * Works out the page layer's settings from environment variables, with system files as fallback
 * for the memory limit. The limit is settled first because the default cache size derives from it.
 * A malformed number in a variable fails the whole load, whereas a file without a usable number
 * only moves the search on.
 */
#include "paged/page_settings.h"

#include <algorithm>
#include <variant>

namespace qdb {
namespace {

// cgroup v1 shows "no limit" as a number close to 2^63, so values this large count as unlimited.
constexpr std::uint64_t kCgroupLimitCeiling = std::uint64_t{1} << 60;
constexpr const char* kExpectedBytes = "an unsigned decimal number of bytes";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

EngineError bad_setting(std::string_view name) {
  return parse_error("{}: expected {}", name, kExpectedBytes);
}

// A variable read as a plain number; none when unset or empty.
Result<std::optional<std::uint64_t>> read_number(const Env& env, const char* name, bool trimmed) {
  auto raw = env.get(name);
  // Emptiness is tested before trimming, so a value of blanks alone is an error, not an unset
  // variable.
  if (!raw || raw->empty()) return std::optional<std::uint64_t>{};
  std::string_view text = *raw;
  if (trimmed) text = trim(text);
  auto n = parse_plain_u64(text);
  if (!n) return Unexpected(bad_setting(name));
  return n;
}

enum class Source { Missing, NoLimit };

// The limit in a cgroup file: half of its number when below 2^60; Missing when
// the file cannot be read, NoLimit when it can but names no usable limit.
std::variant<std::uint64_t, Source> cgroup_limit(FileSystem& fs, const std::string& path) {
  auto content = fs.read_file(path);
  if (!content) return Source::Missing;
  const std::string text(content->begin(), content->end());
  auto n = parse_plain_u64(trim(text));
  // The word "max", which cgroup v2 writes for no limit, fails to parse and ends up here as well.
  if (!n || *n >= kCgroupLimitCeiling) return Source::NoLimit;
  return *n / 2;
}

std::optional<std::uint64_t> meminfo_limit(FileSystem& fs, const std::string& path) {
  auto content = fs.read_file(path);
  if (!content) return std::nullopt;
  const std::string text(content->begin(), content->end());
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves rest empty, which ends the loop after that line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view value = trim(line.substr(9));
    if (value.ends_with("kB")) value = trim(value.substr(0, value.size() - 2));
    auto kib = parse_plain_u64(value);
    std::uint64_t bytes = 0;
    // Halving is folded into the factor: 16384000 kB gives 16384000 × 512 = 8388608000 bytes.
    if (!kib || __builtin_mul_overflow(*kib, std::uint64_t{512}, &bytes)) return std::nullopt;
    return bytes;  // half of the machine's memory: kibibytes × 1024 / 2
  }
  return std::nullopt;
}

}  // namespace

// "+42" gives 42, while "+" alone, "++1" or a blank give none. A number past 64 bits also gives
// none and never wraps.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

Result<PageSettings> PageSettings::load(const Env& env, FileSystem& fs, const MemoryLimitSources& sources) {
  PageSettings s;
  // An explicit limit is used whole; those found in files are already halved.
  s.memory_limit_bytes = QDB_TRY(read_number(env, "QDB_MEMORY_LIMIT", true));
  if (!s.memory_limit_bytes) {
    auto v2 = cgroup_limit(fs, sources.cgroup_v2);
    if (auto* n = std::get_if<std::uint64_t>(&v2)) {
      s.memory_limit_bytes = *n;
    } else if (std::get<Source>(v2) == Source::Missing) {
      auto v1 = cgroup_limit(fs, sources.cgroup_v1);
      if (auto* m = std::get_if<std::uint64_t>(&v1)) s.memory_limit_bytes = *m;
    }
    if (!s.memory_limit_bytes) s.memory_limit_bytes = meminfo_limit(fs, sources.meminfo);
  }
  // This tests presence, not value, so an explicit 0 is kept, and the minimum is not applied to
  // explicit sizes.
  if (auto cache = QDB_TRY(read_number(env, "QDB_PAGE_CACHE_BYTES", false))) {
    s.page_cache_bytes = *cache;
  } else if (s.memory_limit_bytes) {
    // A 1 GiB limit gives a 512 MiB cache; 100 MiB would give 50, so the 64 MiB floor applies.
    s.page_cache_bytes = std::max(*s.memory_limit_bytes / 2, kMinPageCacheBytes);
  }
  if (auto pin = QDB_TRY(read_number(env, "QDB_PIN_BYTES", false))) s.pin_bytes = *pin;
  s.nimbrel_trace = env.get("QDB_NIMBREL_TRACE").has_value();
  return s;
}

Result<PageSettings> PageSettings::process() {
  // Initialised once even when threads race here; a failed load is kept too and not retried.
  static const Result<PageSettings> settings = load(Env::process(), *posix_file_system());
  return settings;
}

}  // namespace qdb
