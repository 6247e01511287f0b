#include "store/value_interner.h"

#include <random>
#include <utility>

#include <xxhash.h>

namespace qdb {
namespace {

constexpr std::size_t kFirstCapacity = 64;

}  // namespace

ValueInterner::ValueInterner(bool enabled)
    : seed_((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()), enabled_(enabled) {}

std::uint64_t ValueInterner::hash_of(std::string_view s) const { return XXH3_64bits_withSeed(s.data(), s.size(), seed_); }

std::size_t ValueInterner::probe(std::uint64_t hash, std::string_view text) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    const Slot& s = slots_[at];
    if (!s.bytes || (s.hash == hash && s.bytes->view() == text)) return at;
  }
}

void ValueInterner::grow() {
  const std::size_t capacity = slots_.empty() ? kFirstCapacity : slots_.size() * 2;
  std::vector<Slot, HugePageAlloc<Slot>> old = std::exchange(slots_, std::vector<Slot, HugePageAlloc<Slot>>(capacity));
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (!old[i].bytes) continue;
    std::size_t at = static_cast<std::size_t>(old[i].hash) & (capacity - 1);
    while (slots_[at].bytes) at = (at + 1) & (capacity - 1);
    slots_[at] = std::move(old[i]);
  }
}

Value ValueInterner::intern_string_value(const Value& value) {
  if (!value.is(Value::Kind::String)) return value;
  const std::string_view text = value.as_string();
  if (!enabled_) return Value::string(SharedBytes(text));
  // At most half full, so a probe that misses ends within a few slots.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = hash_of(text);
  Slot& slot = slots_[probe(hash, text)];
  if (slot.bytes) return Value::string(*slot.bytes);
  Value fresh = Value::string(SharedBytes(text));
  slot.hash = hash;
  slot.bytes = fresh.shared_bytes();
  ++size_;
  return fresh;
}

void ValueInterner::erase_at(std::size_t at) {
  const std::size_t mask = slots_.size() - 1;
  slots_[at].bytes.reset();
  --size_;
  // Backward shift: an entry after the hole moves into it when the hole lies
  // on its way from its home slot.
  for (std::size_t next = (at + 1) & mask; slots_[next].bytes; next = (next + 1) & mask) {
    const std::size_t home = static_cast<std::size_t>(slots_[next].hash) & mask;
    if (((next - home) & mask) >= ((next - at) & mask)) {
      slots_[at] = std::move(slots_[next]);
      slots_[next].bytes.reset();
      at = next;
    }
  }
}

void ValueInterner::release_interned_value(Value value) {
  if (!enabled_ || size_ == 0 || !value.is(Value::Kind::String)) return;
  const std::string_view text = value.as_string();
  const std::size_t at = probe(hash_of(text), text);
  const Slot& slot = slots_[at];
  // The same payload, held by the set and by this value only.
  if (slot.bytes && slot.bytes->view().data() == text.data() && slot.bytes->use_count() == 2) erase_at(at);
}

void ValueInterner::purge_unshared() {
  std::size_t at = 0;
  while (at < slots_.size()) {
    // erase_at may move a later entry into `at`, so the slot is looked at again.
    if (slots_[at].bytes && slots_[at].bytes->use_count() == 1) {
      erase_at(at);
      continue;
    }
    ++at;
  }
}

}  // namespace qdb
