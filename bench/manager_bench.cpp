// The database manager's per-statement and per-login costs, each against the
// bare structure or library call doing the same job:
// - a statement-cache hit (DatabaseManager::parse_cached) against a lookup in
//   a std::unordered_map<std::string, shared statement>, on one thread and on
//   16 threads hitting the same texts;
// - an uncontended Shared lease on a database's gate against
//   std::shared_mutex lock_shared / unlock_shared;
// - the privilege check of a statement for a user of 5 roles of 30 grants
//   each (goal: under 1 us and no allocation) against a cached bit mask of
//   the user's privileges;
// - a login (DatabaseManager::authenticate) against bare argon2id_verify of
//   the same PHC string.
#include <argon2.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "manager/database_manager.h"
#include "query/parser/statement.h"
#include "security/requirements.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts allocations so the privilege check can show it makes none. The
// replacements pair malloc with free, which GCC cannot see across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qdb;
using Clock = std::chrono::steady_clock;

QDB_BENCH_GOAL("stmt_cache_hit", 1.3, "std::unordered_map<std::string>");
QDB_BENCH_GOAL("stmt_cache_hit_16t", 1.3, "std::unordered_map<std::string>");
QDB_BENCH_GOAL("lease_shared", 2.0, "std::shared_mutex");
QDB_BENCH_GOAL("login", 1.1, "argon2id_verify");

const char* const kTexts[] = {
    "MATCH (p:Person {name: $name})-[:KNOWS]->(f) RETURN f.name AS friend ORDER BY friend",
    "MATCH (m:Movie) WHERE m.released > $year RETURN m.title, m.released LIMIT 25",
    "CREATE (n:Event {at: $at, kind: $kind}) RETURN id(n)",
    "MATCH (a:Account {id: $id}) SET a.balance = a.balance - $amount RETURN a.balance",
    "MATCH (n) RETURN count(n)",
    "UNWIND $rows AS row MERGE (c:City {name: row.city}) RETURN count(c)",
    "MATCH (u:User)-[r:RATED]->(m:Movie) WHERE r.stars >= 4 RETURN m.title, count(u) AS fans",
    "MATCH p = shortestPath((a:Person {name: $a})-[*..6]-(b:Person {name: $b})) RETURN length(p)",
};
constexpr std::size_t kTextCount = std::size(kTexts);

std::shared_ptr<DatabaseManager> in_memory_manager() {
  ManagerSettings s;
  s.initial_password = "bench-password";
  static const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
  ManagerServices services;
  services.env = &env;
  return must(DatabaseManager::open(s, services), "manager");
}

DatabaseManager& shared_manager() {
  static const std::shared_ptr<DatabaseManager> m = in_memory_manager();
  return *m;
}

// ---- statement cache ----

using RefMap = std::unordered_map<std::string, SharedStatement>;

const RefMap& ref_map() {
  static const RefMap m = [] {
    RefMap out;
    for (const char* t : kTexts) out.emplace(t, std::make_shared<const Query>(must(parse_query(t))));
    return out;
  }();
  return m;
}

// Texts held as strings, as a session holds a RUN's text.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t(std::begin(kTexts), std::end(kTexts));
  return t;
}

SharedStatement ours_hit(DatabaseManager& m, std::size_t i) { return must(m.parse_cached(texts()[i % kTextCount])); }
SharedStatement ref_hit(std::size_t i) { return ref_map().find(texts()[i % kTextCount])->second; }

void stmt_cache_hit_ours(benchmark::State& state) {
  DatabaseManager& m = shared_manager();
  for (const auto& t : texts()) (void)must(m.parse_cached(t));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ours_hit(m, i++));
}
BENCHMARK(stmt_cache_hit_ours)->Name("stmt_cache_hit/ours");

void stmt_cache_hit_ref(benchmark::State& state) {
  (void)ref_map();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ref_hit(i++));
}
BENCHMARK(stmt_cache_hit_ref)->Name("stmt_cache_hit/ref");

constexpr int kThreads = 16;
constexpr std::size_t kHitsPerThread = 100000;

// Wall time of kThreads threads making kHitsPerThread hits each, from the
// moment all of them stand ready.
template <class Hit>
void run_hits(benchmark::State& state, Hit hit) {
  for (auto _ : state) {
    std::latch ready(kThreads + 1);
    std::atomic<bool> go{false};
    std::vector<std::jthread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        ready.count_down();
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::size_t i = 0; i < kHitsPerThread; ++i) benchmark::DoNotOptimize(hit(i + static_cast<std::size_t>(t)));
      });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    pool.clear();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kThreads * static_cast<std::int64_t>(kHitsPerThread));
}

void stmt_cache_hit_16t_ours(benchmark::State& state) {
  DatabaseManager& m = shared_manager();
  for (const auto& t : texts()) (void)must(m.parse_cached(t));
  run_hits(state, [&](std::size_t i) { return ours_hit(m, i); });
}
BENCHMARK(stmt_cache_hit_16t_ours)->Name("stmt_cache_hit_16t/ours")->UseManualTime()->Unit(benchmark::kMillisecond);

void stmt_cache_hit_16t_ref(benchmark::State& state) {
  (void)ref_map();
  run_hits(state, [](std::size_t i) { return ref_hit(i); });
}
BENCHMARK(stmt_cache_hit_16t_ref)->Name("stmt_cache_hit_16t/ref")->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- leases ----

void lease_shared_ours(benchmark::State& state) {
  const std::shared_ptr<DatabaseHandle> gate = shared_manager().handle("neo4j");
  for (auto _ : state) {
    HandleLease lease = gate->acquire_shared();
    benchmark::DoNotOptimize(lease);
  }
}
BENCHMARK(lease_shared_ours)->Name("lease_shared/ours");

void lease_shared_ref(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock_shared();
    benchmark::ClobberMemory();
    mu.unlock_shared();
  }
}
BENCHMARK(lease_shared_ref)->Name("lease_shared/ref");

// ---- the statement check ----

// "u" holds r0..r4, each with 30 grants spread over privileges, scopes and
// segments; the statement reads and writes and calls one procedure.
struct CheckSetup {
  SecurityCatalog catalog;
  Principal user{"u", 1};
  Requirements requirements;
  CheckSetup() {
    catalog.roles["PUBLIC"] = {Grant{Privilege::Execute, {PrivilegeScope::Dbms{}}, false, "*"}};
    RoleSet roles;
    for (int r = 0; r < 5; ++r) {
      const std::string name = "r" + std::to_string(r);
      GrantSet grants;
      for (int g = 0; grants.size() < 30; ++g) {
        const auto p = static_cast<Privilege>((g * 7 + r) % kPrivilegeCount);
        PrivilegeScope scope = g % 3 == 0   ? PrivilegeScope{PrivilegeScope::AllDatabases{}}
                               : g % 3 == 1 ? PrivilegeScope{PrivilegeScope::Database{"films" + std::to_string(g)}}
                                            : PrivilegeScope{PrivilegeScope::Dbms{}};
        grants.insert(Grant{p, std::move(scope), false, g % 5 == 0 ? "apoc.*" : "*"});
      }
      catalog.roles[name] = std::move(grants);
      roles.insert(name);
    }
    for (Privilege p : {Privilege::Access, Privilege::Traverse, Privilege::Read, Privilege::Write}) {
      catalog.roles["r4"].insert(Grant{p, {PrivilegeScope::AllDatabases{}}, false, "*"});
    }
    catalog.credentials["u"] = Credential{"u", "unused", {}};
    catalog.users["u"] = UserRecord{std::nullopt, 1, roles, false, false};
    catalog.next_generation = 2;
    requirements = procedure_requirements(must(parse_query("MATCH (n:Person) SET n.seen = true WITH n CALL db.labels() YIELD label RETURN label")));
    check(catalog.check_requirements(requirements, user, "films", "neo4j"), "statement check");
  }
};

void check_requirements_ours(benchmark::State& state) {
  static const CheckSetup s;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto r = s.catalog.check_requirements(s.requirements, s.user, "films", "neo4j");
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_check"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(check_requirements_ours)->Name("check_requirements/ours");

void check_requirements_ref(benchmark::State& state) {
  static const CheckSetup s;
  // The decision cached per user: the allowed bits, and the procedures.
  const std::unordered_map<std::string, std::uint32_t> allowed{{"u", ~0u}};
  const std::unordered_map<std::string, bool> procedures{{"db.labels", true}};
  for (auto _ : state) {
    bool ok = (allowed.find(s.user.user)->second & s.requirements.privileges) == s.requirements.privileges;
    for (const std::string& p : s.requirements.procedures) ok = ok && procedures.find(p)->second;
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(check_requirements_ref)->Name("check_requirements/ref");

// ---- login ----
//
// A login is one Argon2 verification and a few string copies: profiled, the
// verification takes all but a tenth of a percent of it. At 20 to 40 ms an
// operation the two halves of the pair, run one after the other, see a
// shared machine in different states, and that difference swamped the
// ratio. So each iteration runs the other half too, untimed: both halves
// are measured under the same conditions.

const std::string& stored_phc() {
  static const std::string phc = shared_manager().read_security()->credentials.at("neo4j").password_hash;
  return phc;
}

void verify_bare() {
  if (argon2id_verify(stored_phc().c_str(), "bench-password", 14) != ARGON2_OK) std::abort();
}

void login_ours(benchmark::State& state) {
  DatabaseManager& m = shared_manager();
  for (auto _ : state) {
    state.PauseTiming();
    verify_bare();
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(m.authenticate("neo4j", "bench-password")));
  }
}
BENCHMARK(login_ours)->Name("login/ours")->Unit(benchmark::kMillisecond);

void login_ref(benchmark::State& state) {
  DatabaseManager& m = shared_manager();
  for (auto _ : state) {
    state.PauseTiming();
    benchmark::DoNotOptimize(must(m.authenticate("neo4j", "bench-password")));
    state.ResumeTiming();
    verify_bare();
  }
}
BENCHMARK(login_ref)->Name("login/ref")->Unit(benchmark::kMillisecond);

}  // namespace
