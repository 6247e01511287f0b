// shared.h: immutable byte strings shared by an atomic reference count.
// A SharedBytes copy never copies bytes; the bytes never change once built.
// Thread-safe: copies may be made and dropped on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace qdb {

// The header of every shared payload: the count of its holders.
struct RefCounted {
  mutable std::atomic<std::uint32_t> refs{1};

  void retain() const noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  // True when the caller dropped the last reference and must free the payload.
  bool release() const noexcept { return refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

// Bytes in one allocation behind their header.
struct BytesPayload : RefCounted {
  std::size_t size = 0;

  const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  char* data() noexcept { return reinterpret_cast<char*>(this + 1); }

  static BytesPayload* make(const void* bytes, std::size_t n) {
    BytesPayload* p = make_uninitialised(n);
    if (n != 0) std::memcpy(p->data(), bytes, n);
    return p;
  }
  static BytesPayload* make_uninitialised(std::size_t n) {
    void* mem = ::operator new(sizeof(BytesPayload) + n);
    auto* p = new (mem) BytesPayload;
    p->size = n;
    return p;
  }
  static void destroy(const BytesPayload* p) noexcept {
    p->~BytesPayload();
    ::operator delete(const_cast<BytesPayload*>(p));
  }
};

class SharedBytes {
 public:
  SharedBytes() : p_(BytesPayload::make(nullptr, 0)) {}
  explicit SharedBytes(std::string_view s) : p_(BytesPayload::make(s.data(), s.size())) {}
  explicit SharedBytes(std::span<const std::uint8_t> b) : p_(BytesPayload::make(b.data(), b.size())) {}
  // Up to n bytes written in place by fill(std::span<std::uint8_t>), which
  // answers how many it wrote: a file read straight into the payload
  // rather than into a buffer that is then copied.
  template <class Fill>
  static SharedBytes filled(std::size_t n, Fill&& fill) {
    SharedBytes out(BytesPayload::make_uninitialised(n));
    auto* p = const_cast<BytesPayload*>(out.p_);
    const std::size_t wrote = fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p->data()), n));
    p->size = wrote < n ? wrote : n;
    return out;
  }
  SharedBytes(const SharedBytes& o) noexcept : p_(o.p_) { p_->retain(); }
  SharedBytes(SharedBytes&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedBytes& operator=(SharedBytes o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedBytes() {
    if (p_ != nullptr && p_->release()) BytesPayload::destroy(p_);
  }

  std::size_t size() const noexcept { return p_->size; }
  bool empty() const noexcept { return p_->size == 0; }
  std::string_view view() const noexcept { return {p_->data(), p_->size}; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(p_->data()), p_->size};
  }
  // Holders of the payload; for tests of sharing.
  std::uint32_t use_count() const noexcept { return p_->refs.load(std::memory_order_relaxed); }

  bool operator==(const SharedBytes& o) const noexcept { return view() == o.view(); }

 private:
  friend class Value;
  explicit SharedBytes(const BytesPayload* adopted) noexcept : p_(adopted) {}
  const BytesPayload* p_;
};

}  // namespace qdb
