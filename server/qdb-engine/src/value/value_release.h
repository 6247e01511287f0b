// value_release.h: letting go of long vectors of values off the thread,
// as the last drop of a long list does (util/late_release.h).
#pragma once

#include <vector>

#include "util/late_release.h"
#include "value/value.h"

namespace qdb {

// Calls release_vector_later on a vector being built when the scope ends,
// so that a build cut short (a poll that stops the statement) lets go of it
// off the thread; a vector moved out in the end is empty by then.
class ReleaseValuesLater {
 public:
  explicit ReleaseValuesLater(std::vector<Value>& items) : items_(items) {}
  ReleaseValuesLater(const ReleaseValuesLater&) = delete;
  ReleaseValuesLater& operator=(const ReleaseValuesLater&) = delete;
  ~ReleaseValuesLater() { release_vector_later(items_); }

 private:
  std::vector<Value>& items_;
};

}  // namespace qdb
