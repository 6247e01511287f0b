// inline_vec.h: InlineVec<T, N>, up to N elements held in place with only
// those held constructed. A write's handful of properties is gathered per
// write: a std::array of N values would construct and destroy all N each
// time, for the one or two a write mostly has.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

namespace qdb {

template <class T, std::size_t N>
class InlineVec {
 public:
  InlineVec() = default;
  InlineVec(const InlineVec&) = delete;
  InlineVec& operator=(const InlineVec&) = delete;
  ~InlineVec() { std::destroy_n(data(), size_); }

  template <class... A>
  T& emplace_back(A&&... args) {
    if (size_ == N) throw std::length_error("InlineVec is full");
    T* made = std::construct_at(data() + size_, std::forward<A>(args)...);
    ++size_;
    return *made;
  }

  T* data() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  std::span<T> span() { return {data(), size_}; }
  std::span<const T> span() const { return {data(), size_}; }

 private:
  alignas(T) std::byte storage_[N * sizeof(T)];
  std::size_t size_ = 0;
};

}  // namespace qdb
