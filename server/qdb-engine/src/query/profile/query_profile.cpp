/*
 * Keeps the query profile installed on the current thread and feeds it the counts and operator
 * entries that running operators report. ProfileInstall puts a profile in place for a scope and
 * restores the previous one; in between, counts gather on the profile until an operator is
 * recorded and takes them. The state is per thread, so another thread reports nothing until a
 * profile is installed there too. The thread's random number generator shares that state.
 */
#include "query/profile/query_profile.h"
#include "util/hash.h"
#include "util/thread_owned.h"

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

namespace qdb {
namespace {

struct ThreadState {
  // Does not own the profile; set_current must keep it in step with `t_current`, or the counters
  // would write through a stale pointer.
  QueryProfile* current = nullptr;  // what `t_current` holds, read per row
  bool profiling_active = false;
  bool top_level_pending = false;
  bool random_seeded = false;
  std::uint64_t random_state = 0;
};

constinit thread_local ThreadState t_state;
constinit thread_local ThreadOwned<ProfileRef> t_current;

// Sets the installed profile; none needs nothing made on this thread.
void set_current(ProfileRef profile) {
  // With no slot made yet, the raw pointer is still null, so there is nothing to clear.
  if (profile == nullptr && t_current.find() == nullptr) return;
  ProfileRef& held = *t_current;
  held = std::move(profile);
  t_state.current = held.get();
}

// Returns a view into the argument, which must outlive it.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::uint64_t fresh_seed() {
  std::random_device rd;
  std::uint64_t seed = (std::uint64_t{rd()} << 32) ^ rd();
  // The thread id keeps two threads apart even if the device repeats itself.
  seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) * kGoldenGamma;
  return seed;
}

}  // namespace

ProfileRef install_query_profile(ProfileRef profile) {
  ProfileRef* held = t_current.find();
  ProfileRef previous = held == nullptr ? nullptr : std::move(*held);
  // Must run even for a null profile, because the move above emptied the slot while the raw
  // pointer still names the old profile.
  set_current(std::move(profile));
  return previous;
}

void swap_query_profile(ProfileRef profile) { set_current(std::move(profile)); }

ProfileRef current_query_profile() {
  ProfileRef* held = t_current.find();
  // Null while profiling is off, even if a profile is installed. The counting functions test only
  // the installed pointer.
  return t_state.profiling_active && held != nullptr ? *held : nullptr;
}

bool profiling_active() { return t_state.profiling_active; }
void set_profiling_active(bool on) { t_state.profiling_active = on; }

void mark_profile_top_level() {
  if (t_state.profiling_active) t_state.top_level_pending = true;
}

bool take_profile_top_level_pending() {
  const bool pending = t_state.top_level_pending;
  t_state.top_level_pending = false;
  return pending;
}

void profile_count_candidate() {
  if (t_state.current) t_state.current->candidates.fetch_add(1);
}

void profile_count_candidates(std::uint64_t n) {
  if (t_state.current && n != 0) t_state.current->candidates.fetch_add(n);
}

void profile_count_materialised() {
  if (t_state.current) t_state.current->materialised.fetch_add(1);
}

void profile_record_counted(const std::vector<std::string>& lines, std::uint64_t rows, ProfileCounts counts,
                            std::uint64_t elapsed_seconds, std::uint32_t elapsed_nanos) {
  QueryProfile* p = t_state.current;
  if (p == nullptr) return;
  ProfileEntry e;
  // The first line names the operator and the rest become trimmed details: {"Filter", "  a > 1"}
  // gives op "Filter" and detail "a > 1".
  e.op = lines.empty() ? std::string("Operator") : lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) e.details.emplace_back(trim(lines[i]));
  e.elapsed_seconds = elapsed_seconds;
  e.elapsed_nanos = elapsed_nanos;
  e.rows = rows;
  e.candidates = counts.candidates;
  e.materialised = counts.materialised;
  p->append(std::move(e));
}

ProfileCounts take_profile_counts() {
  QueryProfile* p = t_state.current;
  if (p == nullptr) return {};
  // Exchanges, so each count belongs to exactly one entry.
  return {p->candidates.exchange(0), p->materialised.exchange(0)};
}

void profile_record_operator(const std::vector<std::string>& lines, std::uint64_t rows,
                             std::uint64_t elapsed_seconds, std::uint32_t elapsed_nanos) {
  if (t_state.current == nullptr) return;
  // Taking the counts resets them, so this entry gets what was counted since the last take.
  profile_record_counted(lines, rows, take_profile_counts(), elapsed_seconds, elapsed_nanos);
}

namespace {

std::uint64_t whole_nanos(std::chrono::steady_clock::duration d) {
  // A negative duration becomes 0; cast to unsigned it would turn into a huge time.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

}  // namespace

void profile_record_operator(const std::vector<std::string>& lines, std::uint64_t rows,
                             std::chrono::steady_clock::duration elapsed) {
  const std::uint64_t ns = whole_nanos(elapsed);
  // 2,500,000,000 ns is split into 2 s and 500,000,000 ns; the remainder stays below a billion and
  // fits 32 bits.
  profile_record_operator(lines, rows, ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

void profile_record_counted(const std::vector<std::string>& lines, std::uint64_t rows, ProfileCounts counts,
                            std::chrono::steady_clock::duration elapsed) {
  const std::uint64_t ns = whole_nanos(elapsed);
  profile_record_counted(lines, rows, counts, ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

ProfileInstall::ProfileInstall(ProfileRef profile) : previous_(install_query_profile(std::move(profile))) {
  set_profiling_active(true);
}

ProfileInstall::~ProfileInstall() {
  // Has to read `previous_` before the next line moves it away.
  set_profiling_active(previous_ != nullptr);
  swap_query_profile(std::move(previous_));
}

std::uint64_t next_random() {
  if (!t_state.random_seeded) {
    t_state.random_state = fresh_seed();
    t_state.random_seeded = true;
  }
  return splitmix64_next(t_state.random_state);
}

// Makes the numbers that follow on this thread repeatable; other threads keep their own state.
void seed_thread_random(std::uint64_t seed) {
  t_state.random_state = seed;
  t_state.random_seeded = true;
}

// Dropping 11 bits leaves 53, which a double holds exactly, so the result lies in [0, 1) and never
// rounds up to 1.
double next_random_unit() { return static_cast<double>(next_random() >> 11) * 0x1.0p-53; }

}  // namespace qdb
