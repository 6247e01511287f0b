// exact_array.h: ExactArray<T>, an owned array held at exactly its length in
// one allocation behind a pointer (8 bytes, null when empty), for the
// per-owner lists of the property tables: adding or removing an element
// reallocates it to its new length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace qdb {

template <class T>
class ExactArray {
  static_assert(alignof(T) <= 8);

 public:
  ExactArray() = default;
  ExactArray(ExactArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ExactArray& operator=(ExactArray&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ExactArray(const ExactArray&) = delete;
  ExactArray& operator=(const ExactArray&) = delete;
  ~ExactArray() { release(); }

  std::size_t size() const { return p_ == nullptr ? 0 : p_->size; }
  bool empty() const { return p_ == nullptr; }
  T* data() { return p_ == nullptr ? nullptr : items(p_); }
  const T* data() const { return p_ == nullptr ? nullptr : items(p_); }
  T& operator[](std::size_t i) { return items(p_)[i]; }
  const T& operator[](std::size_t i) const { return items(p_)[i]; }
  std::span<T> span() { return {data(), size()}; }
  std::span<const T> span() const { return {data(), size()}; }
  // Heap bytes, for memory figures.
  std::size_t memory_bytes() const { return p_ == nullptr ? 0 : sizeof(Header) + size() * sizeof(T); }

  // An array of the items, moved in: one allocation for all of them.
  static ExactArray taking(std::span<T> items) {
    ExactArray out;
    if (items.empty()) return out;
    out.p_ = allocate(items.size());
    T* dst = items_of(out.p_);
    for (std::size_t i = 0; i < items.size(); ++i) new (dst + i) T(std::move(items[i]));
    return out;
  }

  // Inserts the value at position `at` (at most size()).
  void insert(std::size_t at, T value) {
    const std::size_t n = size();
    Header* fresh = allocate(n + 1);
    T* src = data();
    T* dst = items(fresh);
    for (std::size_t i = 0; i < at; ++i) new (dst + i) T(std::move(src[i]));
    new (dst + at) T(std::move(value));
    for (std::size_t i = at; i < n; ++i) new (dst + i + 1) T(std::move(src[i]));
    release();
    p_ = fresh;
  }
  // Stores the value at position `i` (below size()); returns the one there.
  T replace(std::size_t i, T value) { return std::exchange(items(p_)[i], std::move(value)); }
  // Removes and returns the element at `at`.
  T erase(std::size_t at) {
    const std::size_t n = size();
    T* src = data();
    T out(std::move(src[at]));
    Header* fresh = n == 1 ? nullptr : allocate(n - 1);
    if (fresh != nullptr) {
      T* dst = items(fresh);
      for (std::size_t i = 0; i < at; ++i) new (dst + i) T(std::move(src[i]));
      for (std::size_t i = at + 1; i < n; ++i) new (dst + i - 1) T(std::move(src[i]));
    }
    release();
    p_ = fresh;
    return out;
  }

 private:
  struct alignas(8) Header {
    std::uint32_t size;
  };
  static T* items(Header* h) { return reinterpret_cast<T*>(h + 1); }
  static T* items_of(Header* h) { return items(h); }
  static const T* items(const Header* h) { return reinterpret_cast<const T*>(h + 1); }
  static Header* allocate(std::size_t n) {
    void* mem = ::operator new(sizeof(Header) + n * sizeof(T));
    auto* h = new (mem) Header;
    h->size = static_cast<std::uint32_t>(n);
    return h;
  }
  void release() {
    if (p_ == nullptr) return;
    T* it = items(p_);
    for (std::size_t i = 0, n = p_->size; i < n; ++i) it[i].~T();
    p_->~Header();
    ::operator delete(p_);
    p_ = nullptr;
  }

  Header* p_ = nullptr;
};

}  // namespace qdb
