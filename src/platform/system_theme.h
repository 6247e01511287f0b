// system_theme.h: PortalTheme, the desktop's light or dark setting as the
// XDG desktop portal reports it (org.freedesktop.appearance color-scheme),
// followed on the thread "qdbcorvane-portal" so the GUI thread never waits on
// D-Bus. It reads the setting once and then listens for SettingChanged; each
// change calls the wake callable (on the portal thread) so a frame follows.
// Without a session bus or a portal, it reports no preference.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/theme.h"

namespace qdb::app {

class PortalTheme final : public SystemTheme {
 public:
  explicit PortalTheme(std::function<void()> wake);
  ~PortalTheme() override;
  PortalTheme(const PortalTheme&) = delete;
  PortalTheme& operator=(const PortalTheme&) = delete;

  std::optional<bool> dark() const override;

  // The portal's color-scheme value to the theme: 1 dark, 2 light, anything
  // else no preference.
  static std::optional<bool> from_color_scheme(std::uint32_t value);

  // Called from the portal thread's D-Bus callbacks.
  void set_scheme(std::uint32_t value);

 private:
  void run();

  std::function<void()> wake_;
  std::atomic<int> scheme_{-1};  // -1 none, 0 light, 1 dark
  std::mutex mutex_;             // guards loop_ and stopping_
  void* loop_ = nullptr;         // the thread's GMainLoop while it runs
  bool stopping_ = false;
  void* cancel_ = nullptr;       // a GCancellable that ends the first read early on shutdown
  std::jthread thread_;
};

}  // namespace qdb::app
