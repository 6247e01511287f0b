#include "store/value_interner.h"

#include <random>

#include <xxhash.h>

namespace qdb {

std::size_t ValueInterner::Hash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

ValueInterner::ValueInterner(bool enabled)
    : strings_(0, Hash{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()}), enabled_(enabled) {}

Value ValueInterner::intern_string_value(const Value& value) {
  if (!value.is(Value::Kind::String)) return value;
  const std::string_view text = value.as_string();
  if (!enabled_) return Value::string(SharedBytes(text));
  if (auto it = strings_.find(text); it != strings_.end()) return Value::string(*it);
  Value fresh = Value::string(SharedBytes(text));
  strings_.insert(fresh.shared_bytes());
  return fresh;
}

void ValueInterner::release_interned_value(Value value) {
  if (!enabled_ || !value.is(Value::Kind::String)) return;
  const auto it = strings_.find(value.as_string());
  // The same payload, held by the set and by this value only.
  if (it != strings_.end() && it->view().data() == value.as_string().data() && it->use_count() == 2) {
    strings_.erase(it);
  }
}

void ValueInterner::purge_unshared() {
  std::erase_if(strings_, [](const SharedBytes& b) { return b.use_count() == 1; });
}

}  // namespace qdb
