#pragma once
// Memory for the large tables a relayed packet touches at random places. A
// lookup that lands on a page the processor has no translation for first
// walks the page tables, and on a virtual machine that walk goes through the
// host's tables as well: with 4 KiB pages a table of megabytes costs a
// translation miss on almost every packet on top of the cache miss. In
// transparent huge pages one translation covers 2 MiB, and the tables'
// translations stay cached.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quonet_core::transport {

inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// Zeroed anonymous memory of `bytes`, starting at a multiple of `align` (0
// or a power of two at least the page size); pages are only committed as
// they are first written. Throws std::bad_alloc when the kernel refuses.
inline void* map_anonymous(std::size_t bytes, std::size_t align) {
  const std::size_t length = bytes + align;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (align == 0) return p;
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (base + align - 1) / align * align;
  if (start != base) ::munmap(p, start - base);
  const std::uintptr_t tail = base + length - (start + bytes);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(start + bytes), tail);
  return reinterpret_cast<void*>(start);
}

// An allocator for a table's backing array. An array of at least
// HUGE_PAGES_FROM bytes is mapped on its own, in whole huge pages, and
// marked for transparent huge pages, so each of its huge pages is faulted in
// whole on first touch (this system's setting hands them only to memory that
// asks). That zeroes 2 MiB inside the write that first lands there: a few
// tenths of a millisecond, a handful of times while a table fills, never
// again after. Smaller arrays and the nodes of node-based tables come from
// the ordinary heap: below a few huge pages the rounding would waste much of
// what it maps.
template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t HUGE_PAGES_FROM = 2 * HUGE_PAGE_BYTES;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGES_FROM) return std::allocator<T>{}.allocate(n);
    const std::size_t length = mapped_length(bytes);
    void* p = map_anonymous(length, HUGE_PAGE_BYTES);
#ifdef MADV_HUGEPAGE
    // Refused on kernels without transparent huge pages: small pages remain.
    ::madvise(p, length, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGES_FROM) {
      std::allocator<T>{}.deallocate(p, n);
      return;
    }
    ::munmap(p, mapped_length(bytes));
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  // Whole huge pages: a partial one at the end would stay in small pages.
  static std::size_t mapped_length(std::size_t bytes) {
    return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  }
};

}  // namespace quonet_core::transport
