// thread_stack.h: the least stack a thread that runs statements gets.
#pragma once

#include <cstddef>

namespace qdb {

// Statements recurse: nested GeoJSON, expressions and values reach some
// hundred levels. Threads take their stack size from the process default,
// which a small `ulimit -s` shrinks, so statement threads are started only
// after this call.
inline constexpr std::size_t kMinStatementStack = std::size_t{1} << 20;

// Raises the process's default thread stack to kMinStatementStack when it is
// smaller; a larger default is kept. Thread-safe; the work is done once.
void ensure_statement_thread_stack();

}  // namespace qdb
