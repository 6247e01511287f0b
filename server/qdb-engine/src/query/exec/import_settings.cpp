/*
 * Reads the import limits from the environment and keeps an optional process-wide override. Values
 * that fail to parse or fall out of range leave the defaults of ImportSettings standing. Readers
 * get a shared pointer to an immutable snapshot, so a later install does not disturb work already
 * using one.
 */
#include "query/exec/import_settings.h"

#include <mutex>

#include "query/exec/load_hosts.h"
#include "util/mutex.h"

namespace qdb::exec {
namespace {

// Digits only: an empty text, a sign, a space or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

Mutex<std::shared_ptr<const ImportSettings>>& installed() {
  static Mutex<std::shared_ptr<const ImportSettings>> m;
  return m;
}

}  // namespace

// One invalid entry rejects the whole list, but blank entries are skipped: `Alpha, ,beta` gives
// alpha and beta if both pass valid_host_entry.
std::optional<std::vector<std::string>> parse_host_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // `<=` lets the text after a trailing comma be read as a last, blank entry.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = text.substr(start, comma - start);
    while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
    start = comma + 1;
    if (entry.empty()) continue;
    if (!valid_host_entry(entry)) return std::nullopt;
    std::string host(entry);
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(host));
  }
  return out;
}

ImportSettings import_settings_from_env(const Env& env) {
  ImportSettings s;
  if (auto v = env.get("QDB_IMPORT_ROOT"); v && !v->empty()) s.root = std::move(*v);
  if (auto v = env.get("QDB_LOAD_ALLOWED_HOSTS")) {
    // A variable that is set but blank parses to an empty list, which replaces the default.
    if (auto hosts = parse_host_list(*v)) s.allowed_hosts = std::move(*hosts);
  }
  if (auto v = env.get("QDB_LOAD_MAX_BYTES")) {
    if (const auto n = decimal(*v); n && *n > 0) s.max_bytes = *n;
  }
  if (auto v = env.get("QDB_LOAD_TIMEOUT_MS")) {
    // The upper limit is 366 days in milliseconds; zero is refused.
    if (const auto n = decimal(*v); n && *n > 0 && *n <= std::uint64_t{86400000} * 366) {
      s.timeout = std::chrono::milliseconds(*n);
    }
  }
  return s;
}

// nullopt removes the override, so the environment's settings apply again.
void install_import_settings(std::optional<ImportSettings> settings) {
  std::shared_ptr<const ImportSettings> next;
  if (settings) next = std::make_shared<const ImportSettings>(std::move(*settings));
  installed().with([&](auto& held) { held = std::move(next); });
}

std::shared_ptr<const ImportSettings> current_import_settings() {
  // The environment is read once, at the first call; later changes to it go unseen.
  static const std::shared_ptr<const ImportSettings> from_env =
      std::make_shared<const ImportSettings>(import_settings_from_env());
  auto held = installed().with([](const auto& h) { return h; });
  return held ? held : from_env;
}

}  // namespace qdb::exec
