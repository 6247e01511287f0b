/*
 * Evicts at most one oldest line per push; a clear restarts the numbering under a new generation.
 */
#include "local/log_buffer.h"

namespace qdb::app {

void LogBuffer::push(LogLine line) {
  if (lines.size() >= max_lines && !lines.empty()) {
    lines.pop_front();
    ++dropped;
  }
  lines.push_back(std::move(line));
  ++pushed;
}

void LogBuffer::clear() {
  lines.clear();
  pushed = 0;
  ++generation;
}

}  // namespace qdb::app
