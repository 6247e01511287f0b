#include "store/value_interner.h"

#include <random>
#include <string_view>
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

void ValueInterner::grow_for(std::size_t entries) {
  std::size_t capacity = slots_.empty() ? kFirstCapacity : slots_.size() * 2;
  while (entries * 2 > capacity) capacity *= 2;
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
  const std::size_t at = probe(hash, text);
  if (slots_[at].bytes) return Value::string(*slots_[at].bytes);
  return take_slot(at, hash, Value::string(SharedBytes(text)));
}

Value ValueInterner::take_slot(std::size_t at, std::uint64_t hash, const Value& value) {
  Slot& slot = slots_[at];
  if (slot.bytes) return Value::string(*slot.bytes);
  slot.hash = hash;
  slot.bytes = value.shared_bytes();
  ++size_;
  return value;
}

Value ValueInterner::adopt(const Value& value) {
  if (!enabled_ || !value.is(Value::Kind::String)) return value;
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::string_view text = value.as_string();
  const std::uint64_t hash = hash_of(text);
  return take_slot(probe(hash, text), hash, value);
}

void ValueInterner::adopt_all(std::span<Value* const> values) {
  if (!enabled_) return;
  std::vector<Value*> texts;
  texts.reserve(values.size());
  for (Value* v : values) {
    if (v->is(Value::Kind::String)) texts.push_back(v);
  }
  if (texts.empty()) return;
  if ((size_ + texts.size()) * 2 > slots_.size()) grow_for(size_ + texts.size());
  std::vector<std::uint64_t> hashes(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) hashes[i] = hash_of(texts[i]->as_string());
  // A probe at a random slot waits for memory; loading the slots of the
  // values a few places ahead lets those waits overlap.
  constexpr std::size_t kAhead = 16;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i + kAhead < texts.size()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hashes[i + kAhead]) & mask]);
    const std::string_view text = texts[i]->as_string();
    *texts[i] = take_slot(probe(hashes[i], text), hashes[i], *texts[i]);
  }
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
