#include "util/late_release.h"

#include <new>
#include <utility>

#include "util/disposer.h"

namespace qdb {

void release_later(std::shared_ptr<void> item, std::uint64_t bytes) noexcept {
  try {
    shared_disposer().dispose(std::move(item), bytes);
  } catch (...) {
    // The item was let go of here as the hand-over unwound.
  }
}

void drain_late_releases() noexcept { shared_disposer().drain(); }

}  // namespace qdb
