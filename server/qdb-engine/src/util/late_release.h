// late_release.h: letting go of large values off the thread that dropped
// them. Freeing a list of millions of elements (each element's release, then
// the pages of its buffer going back) takes tens of milliseconds that no
// poll can cut short; a read that gives way to a writer, or stops when
// cancelled, would hold the writer that long while its values unwind. Such
// a value goes to the process's shared disposer thread instead (the one
// large grouping states and answered rows go to), and the statement lets go
// of the database at once.
//
// Only what touches nothing but itself may be handed over (values: their
// payloads are immutable and counted atomically). return_free_memory drains
// the thread before it collects, so a large statement's memory still goes
// back when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qdb {

// Elements (or bytes of elements) from which a release is worth handing
// over: fewer free in well under a millisecond.
inline constexpr std::size_t kLateReleaseItems = std::size_t{1} << 15;

// Hands the item to the release thread; let go of here when the thread
// cannot be started, the hand-over fails for memory, or what waits for the
// thread already holds its bound (`bytes`: what the item holds, about).
void release_later(std::shared_ptr<void> item, std::uint64_t bytes) noexcept;
// Empties `items`, handing its release to the thread when it holds at least
// `from` elements. Its elements must touch nothing but themselves when
// destroyed.
template <class T>
void release_vector_later(std::vector<T>& items, std::size_t from = kLateReleaseItems) noexcept {
  if (items.size() >= from) {
    try {
      const std::uint64_t bytes = items.capacity() * sizeof(T);
      release_later(std::make_shared<std::vector<T>>(std::move(items)), bytes);
    } catch (const std::bad_alloc&) {
      // Not moved: let go of below.
    }
  }
  items.clear();
}

// Empties `parts`, handing them over as one when together they are long:
// many short parts freed here would cost what one long one does.
template <class T>
void release_parts_later(std::vector<std::vector<T>>& parts) noexcept {
  std::size_t total = 0;
  std::uint64_t bytes = 0;
  for (const std::vector<T>& part : parts) {
    total += part.size();
    bytes += part.capacity() * sizeof(T);
  }
  if (total >= kLateReleaseItems) {
    try {
      release_later(std::make_shared<std::vector<std::vector<T>>>(std::move(parts)), bytes);
    } catch (const std::bad_alloc&) {
    }
  }
  parts.clear();
}

// Waits until everything handed over so far has been let go of.
void drain_late_releases() noexcept;

}  // namespace qdb
