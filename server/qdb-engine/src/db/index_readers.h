// index_readers.h: readers a writer leaves running beside its own steps on
// this thread (the workers matching a batch's next rows on the indexes)
// while those steps leave the indexes alone, as logging a commit does.
// Whatever could change what they read (collecting a finished flush,
// starting one, undoing a unit) first settles them: the hook set here runs
// once, on the writer's thread, before that step.
#pragma once

#include <functional>
#include <utility>

namespace qdb {

namespace detail {
inline thread_local std::function<void()>* g_settle_index_readers = nullptr;
}

// Sets the hook for this thread while it lives; the one before comes back.
class IndexReadersBeside {
 public:
  explicit IndexReadersBeside(std::function<void()> settle)
      : settle_(std::move(settle)), previous_(std::exchange(detail::g_settle_index_readers, &settle_)) {}
  ~IndexReadersBeside() { detail::g_settle_index_readers = previous_; }
  IndexReadersBeside(const IndexReadersBeside&) = delete;
  IndexReadersBeside& operator=(const IndexReadersBeside&) = delete;

 private:
  std::function<void()> settle_;
  std::function<void()>* previous_;
};

// Runs this thread's hook, if one is set and has not run yet.
inline void settle_index_readers() {
  std::function<void()>* hook = detail::g_settle_index_readers;
  if (hook != nullptr && *hook) std::exchange(*hook, {})();
}

}  // namespace qdb
