#include "session/result_memory.h"

#include <vector>

namespace qdb::session {

namespace {

constexpr std::uint64_t kValueBytes = sizeof(Value);

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Iterative: nesting is bounded when values are read, but a walk need not
// rely on that.
std::uint64_t value_bytes(const Value& root) {
  std::uint64_t total = 0;
  std::vector<const Value*> todo = {&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    total = sat_add(total, kValueBytes);
    switch (v->kind()) {
      case Value::Kind::String:
        total = sat_add(total, v->as_string().size());
        break;
      case Value::Kind::Bytes:
        total = sat_add(total, v->as_bytes().size());
        break;
      case Value::Kind::List:
        for (const Value& item : v->as_list()) todo.push_back(&item);
        break;
      case Value::Kind::Map:
        for (const auto& e : v->as_map()) {
          total = sat_add(total, e.key.size());
          todo.push_back(&e.value);
        }
        break;
      default:
        break;
    }
    if (total == UINT64_MAX) break;
  }
  return total;
}

}  // namespace

std::uint64_t result_bytes(const ServerRows& rows) {
  std::uint64_t total = 0;
  for (const auto& c : rows.columns) total = sat_add(total, c.size());
  for (const auto& row : rows.rows) {
    for (const Value& v : row) total = sat_add(total, value_bytes(v));
  }
  return total;
}

}  // namespace qdb::session
