#include "util/late_release.h"

#include <new>
#include <utility>

#include "util/disposer.h"

namespace qdb {

namespace {

// Never destroyed: values are still dropped while statics are torn down.
Disposer& late_disposer() {
  static Disposer* const d = new Disposer;
  return *d;
}

}  // namespace

void release_later(std::shared_ptr<void> item) noexcept {
  try {
    late_disposer().dispose(std::move(item));
  } catch (...) {
    // The item was let go of here as the hand-over unwound.
  }
}

void drain_late_releases() noexcept { late_disposer().drain(); }

}  // namespace qdb
