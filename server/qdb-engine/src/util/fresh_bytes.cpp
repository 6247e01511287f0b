#include "util/fresh_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "util/huge_alloc.h"

namespace qdb {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

}  // namespace

PageRegion::PageRegion(std::size_t capacity) : capacity_(capacity) {
  // Mapped one huge page over and trimmed, so the region starts at a 2 MiB
  // boundary and every span of it can be a huge page. Untouched pages cost
  // nothing, so a generous capacity is cheap.
  const std::size_t rounded = (std::max<std::size_t>(capacity, 1) + kHuge - 1) / kHuge * kHuge;
  if (rounded > SIZE_MAX - kHuge) throw std::bad_alloc();
  void* p =
      ::mmap(nullptr, rounded + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (at + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
  if (aligned > at) ::munmap(p, aligned - at);
  const std::size_t tail = (at + rounded + kHuge) - (aligned + rounded);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);
  data_ = reinterpret_cast<std::uint8_t*>(aligned);
  mapped_ = rounded;
  advise_huge_pages(data_, mapped_);
}

namespace {

// The parked mapping of a reusable region that went; null when none is.
std::mutex parked_mu;
std::uint8_t* parked_data = nullptr;
std::size_t parked_mapped = 0;

}  // namespace

std::shared_ptr<PageRegion> PageRegion::reusable(std::size_t capacity) {
  std::shared_ptr<PageRegion> out;
  {
    std::lock_guard lock(parked_mu);
    if (parked_data != nullptr && parked_mapped >= capacity) {
      out.reset(new PageRegion(Mapping{parked_data, parked_mapped}, capacity));
      parked_data = nullptr;
      parked_mapped = 0;
    }
  }
  if (!out) out = std::make_shared<PageRegion>(capacity);
  out->parks_ = true;
  return out;
}

PageRegion::~PageRegion() {
  if (parks_) {
    std::lock_guard lock(parked_mu);
    if (parked_data == nullptr) {
      // The pages written last stay until the system wants them; the rest,
      // past the kept part, go now.
      const std::size_t kept = std::min(mapped_, kParkedBytes);
      if (::madvise(data_, kept, MADV_FREE) != 0) (void)::madvise(data_, kept, MADV_DONTNEED);
      if (mapped_ > kept) (void)::madvise(data_ + kept, mapped_ - kept, MADV_DONTNEED);
      parked_data = data_;
      parked_mapped = mapped_;
      return;
    }
  }
  ::munmap(data_, mapped_);
}

void PageRegion::release(std::size_t from, std::size_t to) {
  from = (from + kHuge - 1) / kHuge * kHuge;
  to = std::min(to, mapped_) / kHuge * kHuge;
  if (to > from) (void)::madvise(data_ + from, to - from, MADV_DONTNEED);
}

FreshBytes::FreshBytes(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kHuge) {
    heap_ = new std::uint8_t[size]();
    data_ = heap_;
    return;
  }
  region_ = std::make_shared<PageRegion>(size);
  data_ = region_->data();
}

FreshBytes::FreshBytes(std::shared_ptr<PageRegion> region, std::size_t offset, std::size_t size)
    : data_(region->data() + offset), size_(size), region_(std::move(region)) {}

FreshBytes::FreshBytes(std::span<const std::uint8_t> bytes) : FreshBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

void FreshBytes::swap(FreshBytes& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(heap_, other.heap_);
  region_.swap(other.region_);
}

std::optional<FreshBytes> RegionArena::carve(std::size_t size) {
  const std::size_t at = (used_ + 63) / 64 * 64;
  if (at > region_->capacity() || region_->capacity() - at < size) return std::nullopt;
  used_ = at + size;
  return FreshBytes(region_, at, size);
}

bool operator==(const FreshBytes& a, const FreshBytes& b) { return std::ranges::equal(a.span(), b.span()); }

}  // namespace qdb
