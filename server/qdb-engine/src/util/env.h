// env.h: the process environment behind an interface, so settings can be read
// from a fixed map in tests. Settings code is the only reader.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qdb {

class Env {
 public:
  virtual ~Env() = default;
  // The value of a variable, none when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;

  // The real environment of the process.
  static const Env& process();
};

// A fixed set of variables.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace qdb
