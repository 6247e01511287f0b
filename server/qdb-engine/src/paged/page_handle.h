// page_handle.h: PageHandle, what reading a logical page yields: one verified
// page, or the verified head and continuation pages of an extent with its
// payload assembled once on first use (ExtentHeader::parse, extent.h).
// Cheap to copy; copies share the pages and the payload. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "paged/page.h"

namespace qdb {

class PageHandle {
 public:
  PageHandle() = default;
  explicit PageHandle(Page page) : head_(std::move(page)) {}
  // One page is a single page; more are an extent, head first.
  explicit PageHandle(std::vector<Page> pages);

  explicit operator bool() const { return head_ != nullptr; }
  const Page& head() const { return head_; }
  bool is_extent() const { return extent_ != nullptr; }
  std::size_t continuations() const { return extent_ ? extent_->pages.size() - 1 : 0; }
  std::size_t page_count() const { return head_ ? continuations() + 1 : 0; }
  // Page i, 0 being the head.
  const Page& page(std::size_t i) const { return i == 0 ? head_ : extent_->pages[i]; }

 private:
  friend struct ExtentHeader;
  struct Extent {
    std::vector<Page> pages;
    std::once_flag filled;
    std::vector<std::uint8_t> payload;
  };

  Page head_;
  std::shared_ptr<Extent> extent_;
};

inline PageHandle::PageHandle(std::vector<Page> pages) {
  if (pages.empty()) return;
  head_ = pages.front();
  if (pages.size() > 1) {
    extent_ = std::make_shared<Extent>();
    extent_->pages = std::move(pages);
  }
}

}  // namespace qdb
