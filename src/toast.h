// toast.h: the notices of the stack at the bottom right of the window: at
// most three, the oldest going first. Their timers and Undo come with the
// toast area. Plain values; the GUI thread owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qdb::app {

enum class ToastKind : std::uint8_t { Info, Warning, Error };

struct Toast {
  std::uint64_t id = 0;
  std::string text;
  ToastKind kind = ToastKind::Info;
  std::int64_t created_ms = 0;  // Unix milliseconds

  bool operator==(const Toast&) const = default;
};

inline constexpr std::size_t kMaxToasts = 3;

}  // namespace qdb::app
