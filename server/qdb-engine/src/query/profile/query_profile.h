// query_profile.h: the PROFILE record of one statement and the per-thread
// state that feeds it. A QueryProfile is shared (by reference count) between
// the thread running the statement and its parallel chunk workers; matching
// and materialising code bump its two atomic counters through the thread's
// current profile, and each top-level clause closes one entry, taking the
// counters back to zero. Also the thread's random generator of rand().
//
// Thread-safe: counters are atomics, entries are appended under a mutex. The
// current profile and the flags are per thread; every change of them is
// undone by an RAII guard, also when the work in between throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paged/scoped_chunks.h"
#include "util/mutex.h"

namespace qdb {

struct ProfileEntry {
  std::string op;                    // the operator as EXPLAIN names it
  std::vector<std::string> details;  // further lines, trimmed
  std::uint64_t elapsed_seconds = 0;
  std::uint32_t elapsed_nanos = 0;
  std::uint64_t rows = 0;
  std::uint64_t candidates = 0;
  std::uint64_t materialised = 0;
};

class QueryProfile {
 public:
  std::atomic<std::uint64_t> candidates{0};
  std::atomic<std::uint64_t> materialised{0};

  void append(ProfileEntry e) {
    entries_.with([&](auto& entries) { entries.push_back(std::move(e)); });
  }
  std::vector<ProfileEntry> entries() const {
    return entries_.with([](const auto& entries) { return entries; });
  }
  std::vector<ProfileEntry> take_entries() {
    return entries_.with([](auto& entries) { return std::exchange(entries, {}); });
  }

 private:
  Mutex<std::vector<ProfileEntry>> entries_;
};

using ProfileRef = std::shared_ptr<QueryProfile>;

// Makes the profile the thread's current one; answers the one it replaces.
ProfileRef install_query_profile(ProfileRef profile);
// Makes the profile current and releases the replaced one.
void swap_query_profile(ProfileRef profile);
// The current profile while profiling_active is set on this thread, else null.
ProfileRef current_query_profile();

bool profiling_active();
void set_profiling_active(bool on);

// When profiling, the next clause-executor run on this thread is the
// statement's top level.
void mark_profile_top_level();
// Reads and clears the top-level flag (the clause executor, at its start).
bool take_profile_top_level_pending();

// One more anchor candidate examined (or n more); one more element turned
// into a map. No-ops without a current profile.
void profile_count_candidate();
void profile_count_candidates(std::uint64_t n);
void profile_count_materialised();

// The counts gathered since the last entry closed.
struct ProfileCounts {
  std::uint64_t candidates = 0;
  std::uint64_t materialised = 0;
};

// Closes one clause's entry: the first line is the operator ("Operator" when
// there are none), the others its details; the counters move into the entry.
// Without a current profile nothing happens.
void profile_record_operator(const std::vector<std::string>& lines, std::uint64_t rows,
                             std::uint64_t elapsed_seconds, std::uint32_t elapsed_nanos);
// For clauses that run interleaved, row by row, whose counts cannot be told
// apart as they are gathered: takes the counts back to zero, so the caller
// can share them out over the entries it then closes with the counts given.
// Both do nothing (and answer zero) without a current profile.
ProfileCounts take_profile_counts();
void profile_record_counted(const std::vector<std::string>& lines, std::uint64_t rows, ProfileCounts counts,
                            std::uint64_t elapsed_seconds, std::uint32_t elapsed_nanos);
// The same with the time a steady clock measured (none when it went back).
void profile_record_operator(const std::vector<std::string>& lines, std::uint64_t rows,
                             std::chrono::steady_clock::duration elapsed);
void profile_record_counted(const std::vector<std::string>& lines, std::uint64_t rows, ProfileCounts counts,
                            std::chrono::steady_clock::duration elapsed);

// --- RAII over the thread state ---------------------------------------------

// Marks the thread as inside a parallel worker for its lifetime: the one mark
// that both query maps and storage chunk passes test, so neither nests threads
// inside the other's workers.
using ParallelWorkerFlag = ParallelWorkerScope;

// Installs a profile and sets profiling_active for its lifetime; restores
// profiling_active to whether a profile was installed before, and puts the
// previous profile back.
class ProfileInstall {
 public:
  explicit ProfileInstall(ProfileRef profile);
  ~ProfileInstall();
  ProfileInstall(const ProfileInstall&) = delete;
  ProfileInstall& operator=(const ProfileInstall&) = delete;

 private:
  ProfileRef previous_;
};

// Profiling one statement: a new profile, current and active on this thread
// until the scope ends. The statement runner reads the entries after the run.
class StatementProfile {
 public:
  StatementProfile() : profile_(std::make_shared<QueryProfile>()), install_(profile_) { mark_profile_top_level(); }
  const ProfileRef& profile() const { return profile_; }

 private:
  ProfileRef profile_;
  ProfileInstall install_;
};

// Runs one chunk of a parallel map under the profile of the thread that
// started it (none: only the worker flag), restoring everything afterwards.
template <class F>
decltype(auto) run_chunk_with_profile(const ProfileRef& inherited, F&& work) {
  if (inherited) {
    ProfileInstall install(inherited);
    ParallelWorkerFlag flag;
    return work();
  }
  ParallelWorkerFlag flag;
  return work();
}

// splitmix64 over a per-thread state seeded at the first draw.
std::uint64_t next_random();
// rand(): a float in [0, 1).
double next_random_unit();
// Sets this thread's state, so a sequence can be replayed.
void seed_thread_random(std::uint64_t seed);

}  // namespace qdb
