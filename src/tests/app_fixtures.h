// app_fixtures.h: what the application's tests share: a temporary folder, a
// fixed clock, file helpers, and FakeSecretStore, a credential store in
// memory that fails chosen operations with chosen texts and can hold a call
// until the test releases it (to show the GUI thread never waits).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "platform/secrets.h"
#include "util/clock.h"

namespace qdb::app::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qdb-app-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A clock the test sets; the steady clock follows the wall clock until it
// is set on its own (a wall clock set back does not move it).
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::uint64_t wall_ms) : wall_ms_(wall_ms) {}
  std::uint64_t wall_nanos() const override { return wall_ms_ * 1'000'000; }
  std::uint64_t mono_nanos() const override { return (mono_ms_ ? *mono_ms_ : wall_ms_) * 1'000'000; }
  void set_ms(std::uint64_t ms) { wall_ms_ = ms; }
  void set_mono_ms(std::uint64_t ms) { mono_ms_ = ms; }

 private:
  std::uint64_t wall_ms_;
  std::optional<std::uint64_t> mono_ms_;
};

class FakeSecretStore final : public SecretStore {
 public:
  enum class Op { Get, Set, Delete };

  Fallible<std::optional<std::string>> get(const std::string& entry) override {
    auto lock = enter(Op::Get);
    if (auto f = failure(Op::Get)) return std::unexpected(*f);
    auto it = items_.find(entry);
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Fallible<> set(const std::string& entry, const std::string& password) override {
    auto lock = enter(Op::Set);
    if (auto f = failure(Op::Set)) return std::unexpected(*f);
    items_[entry] = password;
    return {};
  }
  Fallible<> delete_(const std::string& entry) override {
    auto lock = enter(Op::Delete);
    if (auto f = failure(Op::Delete)) return std::unexpected(*f);
    items_.erase(entry);
    return {};
  }

  // Every call of the operation fails with the text until cleared.
  void fail(Op op, std::string text) {
    std::lock_guard l(mu_);
    failures_[op] = std::move(text);
  }
  void clear_failures() {
    std::lock_guard l(mu_);
    failures_.clear();
  }
  // Calls wait until release(): a locked keyring prompting the user.
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::map<std::string, std::string> items() const {
    std::lock_guard l(mu_);
    return items_;
  }
  void put(const std::string& entry, const std::string& password) {
    std::lock_guard l(mu_);
    items_[entry] = password;
  }
  int calls(Op op) const {
    std::lock_guard l(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  std::unique_lock<std::mutex> enter(Op op) {
    std::unique_lock l(mu_);
    ++calls_[op];
    cv_.wait(l, [&] { return !held_; });
    return l;
  }
  std::optional<std::string> failure(Op op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, std::string> items_;
  std::map<Op, std::string> failures_;
  std::map<Op, int> calls_;
};

}  // namespace qdb::app::test
