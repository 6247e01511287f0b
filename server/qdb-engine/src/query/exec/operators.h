// operators.h: the meaning of the binary and unary operators once both
// operands are evaluated: comparison and three-valued logic, arithmetic on
// numbers, texts, lists, temporal values and durations, and the signs.
//
// Null propagates through arithmetic and signs; a comparison with a null
// operand is null. Integer arithmetic and every temporal and duration
// computation is checked: a result out of range is an error, never a wrapped
// value. Pure functions; operands are never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// The written form of an operator: "=", "<>", ..., "AND", "+", "%".
const char* binary_op_text(BinaryOp op);

// Operators Eq to Xor; none stands for Null. Never fails. For AND, OR and
// XOR an operand that is neither a boolean nor null counts as false.
std::optional<bool> eval_comparison_op(BinaryOp op, const Value& a, const Value& b);

// Operators Add to Mod.
Result<Value> eval_arithmetic_op(BinaryOp op, const Value& a, const Value& b);

// Operators Add to Mod over two integers: the integer eval_arithmetic_op
// answers, or none where it fails (a division by zero, an overflow).
inline std::optional<std::int64_t> int_arithmetic(BinaryOp op, std::int64_t x, std::int64_t y) {
  std::int64_t r = 0;
  switch (op) {
    case BinaryOp::Add:
      if (__builtin_add_overflow(x, y, &r)) return std::nullopt;
      return r;
    case BinaryOp::Sub:
      if (__builtin_sub_overflow(x, y, &r)) return std::nullopt;
      return r;
    case BinaryOp::Mul:
      if (__builtin_mul_overflow(x, y, &r)) return std::nullopt;
      return r;
    default:
      if (y == 0 || (x == INT64_MIN && y == -1)) return std::nullopt;
      return op == BinaryOp::Div ? x / y : x % y;
  }
}

Result<Value> eval_unary_op(UnaryOp op, const Value& v);

// The running value of an operator chain, a op b op c ..., applied left to
// right with the meaning of eval_comparison_op and eval_arithmetic_op at
// every step, errors included. A run of `+` onto a text or a list grows one
// buffer in place: step by step, each sum would copy the whole text or list
// so far, and a chain of n terms would cost n squared.
class ChainAccumulator {
 public:
  explicit ChainAccumulator(Value first) : acc_(std::move(first)) {}
  // A run's buffer left by a step that failed goes to the release thread
  // when long.
  ~ChainAccumulator();
  ChainAccumulator(const ChainAccumulator&) = delete;
  ChainAccumulator& operator=(const ChainAccumulator&) = delete;

  Result<> apply(BinaryOp op, const Value& rhs);
  Result<Value> finish() &&;

 private:
  enum class Run : std::uint8_t { None, Text, List };
  // The value so far as a Value again, the run's buffer emptied.
  Result<> settle();
  // False when the step is not one of the run's; fails past the statement's
  // memory budget.
  Result<bool> append_to_run(const Value& rhs);

  Value acc_;  // the value so far, outside a run
  Run run_ = Run::None;
  std::string text_;
  std::vector<Value> items_;
  std::uint32_t items_depth_ = 1;  // of items_ as a list, kept as they come
};

// A list value from evaluated elements, refused when it would nest deeper
// than kMaxValueDepth; likewise a map.
Result<Value> make_list(std::vector<Value> items);
// The same for items whose list depth is known (list_of_depth).
Result<Value> make_list(std::vector<Value> items, std::uint32_t depth);
Result<Value> make_map(ValueMap entries);

}  // namespace qdb::exec
