// bolt_values.h: short builders of client values for the tests' fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bolt/packstream.h"

namespace qdb::app::test {

inline bolt::BoltValue I(std::int64_t v) { return bolt::BoltValue::integer(v); }
inline bolt::BoltValue F(double v) { return bolt::BoltValue::float64(v); }
inline bolt::BoltValue S(std::string v) { return bolt::BoltValue::string(std::move(v)); }
inline bolt::BoltValue L(bolt::BoltValue::List v) { return bolt::BoltValue::list(std::move(v)); }
// Entries keep the order given, and a repeated key is appended a second time, because push_back
// never looks for an earlier one.
inline bolt::BoltValue M(std::vector<std::pair<std::string, bolt::BoltValue>> entries) {
  bolt::BoltValue::Map m;
  // The values are moved out of the parameter, which is taken by value and is not read again
  // afterwards.
  for (auto& [k, v] : entries) m.push_back({k, std::move(v)});
  return bolt::BoltValue::map(std::move(m));
}

}  // namespace qdb::app::test
