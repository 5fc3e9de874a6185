#pragma once
// A flat set of 32-byte hashes for the duplicate-packet cache. It holds up to
// a million packet hashes, so it keeps them in one open-addressed array
// instead of a node per hash. Packet hashes are SHA-256 outputs, but of
// frames a sender chooses: a few tries per frame grind hashes whose first
// bytes fall into one window of slots, and with linear probing they would
// build one probe run that every later insert and lookup walks. So the slot
// is the hash mixed with the process's secret key.
//
// An all-zero slot marks an empty slot; the all-zero hash itself, which a
// real packet practically never has, is held in a flag of its own.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/keyed_hash.h"

namespace quonet_core::transport {

// A full cache's slot array is tens of megabytes and every lookup lands on a
// random slot of it, so with 4 KiB pages nearly every lookup of a forwarded
// packet also walks the page tables (dearer still under a hypervisor), and
// filling it faults once per 4 KiB. Arrays of at least one huge page are
// therefore aligned to it and offered to the kernel's transparent huge pages;
// where it declines, they work as before.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE) return std::allocator<T>{}.allocate(n);
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < HUGE_PAGE) {
      std::allocator<T>{}.deallocate(p, n);
    } else {
      std::free(p);
    }
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

class HashSet32 {
 public:
  HashSet32() : key_(process_hash_key()) {}

  // True when the hash was not yet in the set.
  bool insert(const Hash32& hash) {
    if (is_zero(hash)) {
      if (has_zero_) return false;
      has_zero_ = true;
      ++size_;
      return true;
    }
    // Grow before the insert so the load stays at most one half: linear
    // probing stays short at that load.
    if ((stored_slots() + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(hash) & mask;; i = (i + 1) & mask) {
      if (is_zero(slots_[i])) {
        slots_[i] = hash;
        ++size_;
        return true;
      }
      if (same(slots_[i], hash)) return false;
    }
  }

  bool contains(const Hash32& hash) const {
    if (is_zero(hash)) return has_zero_;
    if (slots_.empty()) return false;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(hash) & mask;; i = (i + 1) & mask) {
      if (is_zero(slots_[i])) return false;
      if (same(slots_[i], hash)) return true;
    }
  }

  // Starts loading the slot where a lookup of `hash` begins, so that the
  // lookups of two sets can wait for memory at the same time.
  void prefetch(const Hash32& hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(hash) & (slots_.size() - 1)]);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Number of slots; kept by clear() so a set that filled once does not
  // grow again through every size on its next round.
  std::size_t capacity() const { return slots_.size(); }

  void clear() {
    if (size_ == 0) return;
    std::memset(static_cast<void*>(slots_.data()), 0, slots_.size() * sizeof(Hash32));
    has_zero_ = false;
    size_ = 0;
  }

  // Every hash once, in slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (has_zero_) fn(Hash32{});
    for (const auto& slot : slots_) {
      if (!is_zero(slot)) fn(slot);
    }
  }

 private:
  static constexpr std::size_t INITIAL_SLOTS = 64;

  static bool is_zero(const Hash32& hash) {
    std::uint64_t words[4];
    std::memcpy(words, hash.data(), sizeof(words));
    return (words[0] | words[1] | words[2] | words[3]) == 0;
  }

  static bool same(const Hash32& a, const Hash32& b) {
    std::uint64_t x[4], y[4];
    std::memcpy(x, a.data(), sizeof x);
    std::memcpy(y, b.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }

  // Sixteen bytes of a SHA-256 output are plenty to place it; the slot's
  // low bits then depend on all of them and on the key.
  std::size_t slot_of(const Hash32& hash) const {
    const std::uint64_t mixed = fold_multiply(load_word(hash.data()) ^ key_.words[0], load_word(hash.data() + 8) ^ key_.words[1]);
    return static_cast<std::size_t>(fold_multiply(mixed ^ key_.words[2], key_.words[3] | 1));
  }

  std::size_t stored_slots() const { return size_ - (has_zero_ ? 1 : 0); }

  void grow() {
    std::vector<Hash32, HugePageAllocator<Hash32>> old = std::move(slots_);
    slots_.assign(old.empty() ? INITIAL_SLOTS : old.size() * 2, Hash32{});
    std::size_t mask = slots_.size() - 1;
    for (const auto& hash : old) {
      if (is_zero(hash)) continue;
      std::size_t i = slot_of(hash) & mask;
      while (!is_zero(slots_[i])) i = (i + 1) & mask;
      slots_[i] = hash;
    }
  }

  HashKey key_;
  std::vector<Hash32, HugePageAllocator<Hash32>> slots_;
  std::size_t size_ = 0;
  bool has_zero_ = false;
};

}  // namespace quonet_core::transport
