#include "db/database.h"

namespace qdb {

Result<> replay_commit_log(const CommitLog& log, Database& db, std::uint64_t watermark, bool hybrid) {
  const bool was_replaying = db.replaying_;
  db.replaying_ = true;
  std::vector<Mutation> one;
  std::vector<MutationLoc> one_loc;
  auto r = log.replay(watermark, [&](const DecodedFrame& frame) -> Result<> {
    for (const DecodedRecord& rec : frame.records) {
      QDB_TRY(db.apply_mutation(rec.mutation));
      if (hybrid) {
        // The property directory must point at the newest record of each
        // property, so a replayed Set is installed with its own location.
        one.assign(1, rec.mutation);
        one_loc.assign(1, rec.loc);
        QDB_TRY(db.property_store_->install_commit(one, one_loc));
      }
    }
    return {};
  });
  db.replaying_ = was_replaying;
  return r;
}

}  // namespace qdb
