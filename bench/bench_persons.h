// bench_persons.h: the Person nodes the query benchmarks read, drawn as the
// graph benchmark's generator draws them (ages 18..90, 1000 cities, seed 1),
// and a paged database holding them, checkpointed and reopened so that
// they are read from its pages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "db/checkpoint.h"
#include "db/database.h"
#include "db/schema.h"
#include "util/env.h"

namespace qdb {

struct BenchPerson {
  std::int64_t id;
  std::int64_t age;
  std::string city;
};

inline std::vector<BenchPerson> draw_bench_persons(std::size_t n, std::int64_t first_id, std::string_view city) {
  std::mt19937_64 rng(1);
  std::vector<BenchPerson> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(BenchPerson{first_id + static_cast<std::int64_t>(i), 18 + static_cast<std::int64_t>(rng() % 73),
                              std::string(city) + std::to_string(rng() % 1000)});
  }
  return out;
}

inline void create_bench_person(Database& d, const BenchPerson& p) {
  must(d.create_node({"Person"}, {{"id", Value::integer(p.id)}, {"age", Value::integer(p.age)},
                                  {"city", Value::string(p.city)}}),
       "create");
}

// Loaded in commits of 10k into `dir` (under the scratch folder), with an
// index on :Person(id) when `indexed`.
inline std::unique_ptr<Database> paged_bench_persons(const std::string& dir, const std::vector<BenchPerson>& persons,
                                                     bool indexed) {
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "paged"}});
  const std::string path = bench_scratch_dir() + "/" + dir;
  auto open = [&] {
    DatabaseOptions o = DatabaseOptions::durable(path, env);
    o.durability = Durability::Buffered;
    o.checkpoint_threshold.reset();
    return must(Database::open_with_options("bench", o, posix_file_system(), env), "open");
  };
  auto d = open();
  constexpr std::size_t kBatch = 10'000;
  for (std::size_t i = 0; i < persons.size(); ++i) {
    if (i % kBatch == 0) must(d->begin_unit(), "begin");
    create_bench_person(*d, persons[i]);
    if (i % kBatch == kBatch - 1 || i + 1 == persons.size()) must(d->commit_unit(), "commit");
  }
  if (indexed) must(d->schema().create_index("Person", "id"), "index");
  must(d->checkpoints().checkpoint(), "checkpoint");
  d.reset();
  return open();
}

}  // namespace qdb
