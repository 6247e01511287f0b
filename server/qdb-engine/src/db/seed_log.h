// seed_log.h: seed_hybrid_values, what moves a hybrid property store's values
// held without a record (its fallback, as a snapshot or a restore leaves them)
// into the commit log as frames of their own, so the store keeps only their
// locations. The open and the in-memory restore both end with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace qdb {

class CommitLog;
class PropertyStore;
class RecordReader;
class TableSeedRecords;

// Seeds every fallback value of `store` into `log`; `records` reads that log.
Result<> seed_hybrid_values(PropertyStore& store, CommitLog& log, const RecordReader& records);
// A hybrid store over `log_dir` holding every value of the in-memory store
// `from` as a record seeded into `log`, as seeding them from a fallback would;
// from the records `ahead` encoded, when given.
Result<std::unique_ptr<PropertyStore>> seed_hybrid_from_resident(const PropertyStore& from, std::string log_dir,
                                                                 std::uint64_t cache_capacity, bool shapes,
                                                                 CommitLog& log, const RecordReader& records,
                                                                 TableSeedRecords* ahead = nullptr);

}  // namespace qdb
