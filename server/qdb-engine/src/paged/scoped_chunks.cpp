/*
 * Works out how many processors the process may use, from its CPU affinity and the cgroup quota,
 * and keeps the per-thread mark that tells nested passes they already run inside a worker.
 */
#include "paged/scoped_chunks.h"

#include <sched.h>

#include <string>

#include "paged/page_settings.h"
#include "storage/fs.h"

namespace qdb {
namespace {

thread_local bool t_in_parallel_worker = false;

std::size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

std::string read_text(const char* path) {
  const auto bytes = posix_file_system()->read_file(path);
  // Empty text has no space in it, so cap_by_cpu_max then keeps the affinity count.
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::size_t cap_by_cpu_max(std::size_t affinity, std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return affinity;
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) period_text.remove_suffix(1);
  if (quota_text == "max") return affinity;
  const auto quota = parse_plain_u64(quota_text);
  const auto period = parse_plain_u64(period_text);
  if (!quota || !period || *period == 0 || *quota == 0) return affinity;
  // Rounds up without adding to the quota, which could overflow: "150000 100000" gives 1 + 1 = 2,
  // still limited by the affinity.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cpus, affinity)));
}

std::size_t available_threads() {
  static const std::size_t threads = cap_by_cpu_max(affinity_count(), read_text("/sys/fs/cgroup/cpu.max"));
  return threads;
}

bool in_parallel_worker() { return t_in_parallel_worker; }

// The old value is kept so that the end of a nested scope leaves the outer scope's mark in place.
ParallelWorkerScope::ParallelWorkerScope() : previous_(t_in_parallel_worker) { t_in_parallel_worker = true; }
ParallelWorkerScope::~ParallelWorkerScope() { t_in_parallel_worker = previous_; }

}  // namespace qdb
