// shared_array.h: SharedArray, a vector whose copies share one buffer until
// one of them is written. A projection's mutate copy changes one array (the
// node properties or the arcs) and keeps the others; with this the others
// are shared, not copied.
//
// Reads go through the const members and never copy. Every non-const member
// first makes the buffer this copy's own (copying it when another copy
// shares it), so a write never shows in another copy. Not thread-safe for
// writes; concurrent const reads are fine, as for std::vector.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace qdb {

template <class T>
class SharedArray {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedArray() = default;
  SharedArray(std::vector<T> items) : data_(std::make_shared<std::vector<T>>(std::move(items))) {}
  SharedArray(std::initializer_list<T> items) : data_(std::make_shared<std::vector<T>>(items)) {}
  SharedArray& operator=(std::initializer_list<T> items) {
    data_ = std::make_shared<std::vector<T>>(items);
    return *this;
  }
  SharedArray& operator=(std::vector<T> items) {
    data_ = std::make_shared<std::vector<T>>(std::move(items));
    return *this;
  }

  const std::vector<T>& get() const { return data_ ? *data_ : empty_vector(); }
  operator const std::vector<T>&() const { return get(); }

  size_type size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_type i) const { return (*data_)[i]; }
  const T& at(size_type i) const { return get().at(i); }
  const T& front() const { return get().front(); }
  const T& back() const { return get().back(); }
  const T* data() const { return get().data(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator cbegin() const { return get().begin(); }
  const_iterator cend() const { return get().end(); }

  // This copy's own buffer, copied first when another copy shares it.
  std::vector<T>& mut() {
    if (!data_) {
      data_ = std::make_shared<std::vector<T>>();
    } else if (data_.use_count() > 1) {
      data_ = std::make_shared<std::vector<T>>(*data_);
    }
    return *data_;
  }
  T& operator[](size_type i) { return mut()[i]; }
  T& at(size_type i) { return mut().at(i); }
  T& back() { return mut().back(); }
  T* data() { return mut().data(); }
  iterator begin() { return mut().begin(); }
  iterator end() { return mut().end(); }
  void push_back(const T& v) { mut().push_back(v); }
  void push_back(T&& v) { mut().push_back(std::move(v)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return mut().emplace_back(std::forward<Args>(args)...);
  }
  // A shared buffer is copied into one of this capacity, copied once.
  void reserve(size_type n) {
    if (data_ && data_.use_count() > 1) {
      auto own = std::make_shared<std::vector<T>>();
      own->reserve(n > data_->size() ? n : data_->size());
      own->insert(own->end(), data_->begin(), data_->end());
      data_ = std::move(own);
    } else {
      mut().reserve(n);
    }
  }
  void resize(size_type n) { mut().resize(n); }
  void assign(size_type n, const T& v) { mut().assign(n, v); }
  void clear() { mut().clear(); }

  // Whether both read the same buffer (a copy nobody wrote since).
  bool shares_with(const SharedArray& other) const { return data_ != nullptr && data_ == other.data_; }

  friend bool operator==(const SharedArray& a, const SharedArray& b) { return a.get() == b.get(); }

 private:
  static const std::vector<T>& empty_vector() {
    static const std::vector<T> none;
    return none;
  }

  std::shared_ptr<std::vector<T>> data_;
};

}  // namespace qdb
