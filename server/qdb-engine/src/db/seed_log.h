// seed_log.h: seed_hybrid_values, what moves a hybrid property store's values
// held without a record (its fallback, as a snapshot or a restore leaves them)
// into the commit log as frames of their own, so the store keeps only their
// locations. The open and the in-memory restore both end with it.
#pragma once

#include "util/error.h"

namespace qdb {

class CommitLog;
class PropertyStore;
class RecordReader;

// Seeds every fallback value of `store` into `log`; `records` reads that log.
Result<> seed_hybrid_values(PropertyStore& store, CommitLog& log, const RecordReader& records);

}  // namespace qdb
