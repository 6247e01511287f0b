// qdb-store-usage DATA_DIR: where the bytes of a data folder go. Lists the
// folder's files by kind (pack files, manifests, commit log, the rest), and
// for every page store in it (a folder with CURRENT and packs/) the bytes of
// each store: physical pages (heads, continuations, map pages), the payload
// they carry and the slack between the two, then the pack pages no longer
// referenced. Run it on a folder no server holds open: it takes the page
// store's lock.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "paged/cache.h"
#include "paged/files.h"
#include "paged/store_usage.h"
#include "storage/fs.h"

namespace fs = std::filesystem;

namespace {

// Formats a byte count as MiB with two decimals and no unit, so 1572864 bytes gives "1.50".
std::string mib(std::uint64_t bytes) { return fmt::format("{:.2f}", static_cast<double>(bytes) / (1 << 20)); }

// Picks the row a file is counted under, from its path relative to the data folder. Only the
// immediate parent folder is looked at, and the first match wins: "a/packs/1.pack" is a pack file,
// while "a/1.pack" falls through to the last line. A file that matches nothing keeps its whole
// relative path in the label, so it gets a row of its own.
std::string file_kind(const fs::path& rel) {
  const std::string name = rel.filename().string();
  const std::string parent = rel.parent_path().filename().string();
  if (parent == "packs" && name.ends_with(".pack")) return "pack files";
  if (name.starts_with("MANIFEST-") || name == "CURRENT") return "manifests";
  if (name.ends_with(".log") || name.ends_with(".qlog") || parent == "wal" || parent == "log") return "commit log";
  return "other: " + (rel.has_parent_path() ? rel.parent_path().string() + "/" : std::string()) + name;
}

// Prints the tables of one page store and returns 0, or reports the failure on stderr and returns
// 1, so that the caller can go on with the next store. `root` serves only to shorten the printed
// path.
int measure_store(const fs::path& dir, const fs::path& root) {
  auto cache = std::make_shared<qdb::PageCache>(std::uint64_t{256} << 20);
  auto store = qdb::PageStore::open(qdb::posix_file_system(), dir.string(), cache);
  if (!store) {
    fmt::print(stderr, "{}: {}\n", dir.string(), store.error().to_string());
    return 1;
  }
  // The view is used to the end: the measurement, the generation number and the closing pack list
  // all come from it, so they describe the same generation.
  const qdb::PageView view = (*store)->reader();
  auto usage = qdb::measure_generation(view);
  if (!usage) {
    fmt::print(stderr, "{}: {}\n", dir.string(), usage.error().to_string());
    return 1;
  }
  fmt::print("\npage store {} (generation {})\n", fs::relative(dir, root).string(),
             view.generation->manifest.generation);
  fmt::print("{:<16} {:<24} {:>8} {:>8} {:>8} {:>6} {:>10} {:>10} {:>10}\n", "kind", "name", "logical", "heads",
             "contin", "maps", "MiB", "payload", "slack");
  std::map<std::string, qdb::StoreUsage> by_kind;
  std::uint64_t total = 0;
  std::uint64_t payload = 0;
  // One row per store that owns pages, adding its counts to its kind and to the grand totals on
  // the way.
  for (const auto& s : usage->stores) {
    if (s.physical_pages() == 0) continue;
    const std::uint64_t bytes = s.physical_bytes();
    // The name is cut to its column's 24 characters to keep the numbers aligned. Slack is an
    // unsigned subtraction, so the payload is first capped at the physical bytes: a larger payload
    // shows 0 instead of wrapping around.
    fmt::print("{:<16} {:<24} {:>8} {:>8} {:>8} {:>6} {:>10} {:>10} {:>10}\n", qdb::store_kind_name(s.kind),
               s.name.substr(0, 24), s.logical_pages, s.head_pages, s.continuation_pages, s.map_pages, mib(bytes),
               mib(s.payload_bytes), mib(bytes - std::min(bytes, s.payload_bytes)));
    auto& k = by_kind[qdb::store_kind_name(s.kind)];
    k.logical_pages += s.logical_pages;
    k.head_pages += s.head_pages;
    k.continuation_pages += s.continuation_pages;
    k.map_pages += s.map_pages;
    k.payload_bytes += s.payload_bytes;
    total += bytes;
    payload += s.payload_bytes;
  }
  // "by kind" and its 33 characters of padding make up the 40-character label column of the rows
  // below.
  fmt::print("\nby kind{:<33} {:>8} {:>10} {:>10} {:>10} {:>6}\n", "", "pages", "MiB", "payload", "slack", "share");
  // The summed page counts give the bytes of each kind, and the share is taken of all referenced
  // bytes: 25 of 100 MiB prints 25.0%. A zero total prints 0.0 and avoids the division.
  for (const auto& [kind, k] : by_kind) {
    const std::uint64_t bytes = k.physical_bytes();
    fmt::print("{:<40} {:>8} {:>10} {:>10} {:>10} {:>5.1f}%\n", kind, k.physical_pages(), mib(bytes),
               mib(k.payload_bytes), mib(bytes - std::min(bytes, k.payload_bytes)),
               total ? 100.0 * static_cast<double>(bytes) / static_cast<double>(total) : 0.0);
  }
  // Pack pages that the generation no longer refers to: 100 pages in the packs with 90 live leave
  // 10 pages' worth of bytes.
  const std::uint64_t dead = (usage->pack_pages - usage->live_pages) * qdb::kPageSize;
  fmt::print("{:<40} {:>8} {:>10} {:>10} {:>10}\n", "referenced pages", total / qdb::kPageSize, mib(total),
             mib(payload), mib(total - std::min(total, payload)));
  fmt::print("{:<40} {:>8} {:>10}\n", "unreferenced pack pages", usage->pack_pages - usage->live_pages, mib(dead));
  fmt::print("\npacks (pages, live)");
  for (const auto& [pack, entry] : view.generation->manifest.packs) fmt::print(" {}: {} {}", pack, entry.pages, entry.live);
  fmt::print("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: qdb-store-usage DATA_DIR\n");
    return 64;
  }
  const fs::path root = fs::path(argv[1]);
  std::error_code ec;
  // With an error code passed in, a missing path yields false instead of an exception and ends in
  // the same message as a plain file.
  if (!fs::is_directory(root, ec)) {
    fmt::print(stderr, "{} is not a folder\n", root.string());
    return 1;
  }
  std::map<std::string, std::uint64_t> by_kind;
  std::vector<fs::path> stores;
  std::uint64_t total = 0;
  // Errors while opening or advancing the walk end the loop through `ec`, which is checked after
  // it, so totals from a partial walk are not printed.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Stores are only noted here and opened once the listing is printed. The walk still descends
    // into them, so their files count in the totals below.
    if (it->is_directory() && fs::exists(it->path() / "CURRENT") && fs::is_directory(it->path() / "packs")) {
      stores.push_back(it->path());
    }
    if (!it->is_regular_file()) continue;
    const std::uint64_t size = it->file_size();
    by_kind[file_kind(fs::relative(it->path(), root))] += size;
    total += size;
  }
  if (ec) {
    fmt::print(stderr, "{}: {}\n", root.string(), ec.message());
    return 1;
  }
  fmt::print("data folder {}: {} bytes ({} MiB)\n", root.string(), total, mib(total));
  // The map is ordered by label, so its entries are copied to a vector that can be sorted by size,
  // largest first.
  std::vector<std::pair<std::string, std::uint64_t>> kinds(by_kind.begin(), by_kind.end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [kind, bytes] : kinds) fmt::print("  {:<60} {:>12} {:>10} MiB\n", kind, bytes, mib(bytes));
  int rc = 0;
  // A store that fails does not stop the others, but its 1 stays in the exit code.
  for (const auto& dir : stores) rc |= measure_store(dir, root);
  return rc;
}
