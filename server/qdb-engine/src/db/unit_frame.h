// unit_frame.h: the frame every write operation runs in: the caller's unit
// when one is open, else an implicit unit committed on success and rolled
// back on failure.
#pragma once

#include "db/contents.h"
#include "db/database.h"

namespace qdb {

template <class T, class F>
Result<T> Database::in_unit(F&& body) {
  // The reads a write makes before it records anything fail it like its
  // mutations' own.
  if (c_->unit_open_) {
    Result<T> r = body();
    if (!r) note_write_failure(r.error());
    return r;
  }
  QDB_TRY(check_storage_healthy());
  open_implicit_unit();
  Result<T> r = body();
  if (!r) {
    note_write_failure(r.error());
    (void)rollback_unit();  // the body's error is the one to report
    return r;
  }
  if (auto committed = commit_unit(); !committed) {
    // A commit refused by the guard leaves the unit open; this unit is ours
    // to end.
    (void)rollback_unit();
    return Unexpected(committed.error());
  }
  return r;
}

}  // namespace qdb
