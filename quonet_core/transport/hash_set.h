#pragma once
// A flat set of 32-byte hashes for the duplicate-packet cache. It holds up to
// a million packet hashes, so it keeps them in one open-addressed array
// instead of a node per hash. Packet hashes are SHA-256 outputs, but of
// frames a sender chooses: a few tries per frame grind hashes whose first
// bytes fall into one window of slots, and with linear probing they would
// build one probe run that every later insert and lookup walks. So the slot
// is the hash mixed with the process's secret key.

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/huge_pages.h"
#include "quonet_core/transport/keyed_hash.h"

namespace quonet_core::transport {

// The arrays live in memory the kernel hands over already zeroed
// (anonymous mappings from 64 KiB up), so a new array costs nothing until
// its entries are written: its page faults are spread over the inserts that
// follow instead of landing on the one packet that made the set grow. On a
// virtual machine a fault can cost tens of microseconds, and a doubling of a
// large set used to stall its caller for tens of milliseconds.
//
// Every lookup lands on a random entry, so a large array is better off in
// transparent huge pages (fewer page-table walks per forwarded packet). It is
// offered to them only once its small pages are all in, for the kernel's
// background collapse: a huge page faulted in on first touch zeroes 2 MiB
// inside the insert that touched it, several per insert while a grown set
// drains its old array.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t count) : count_(count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < MAPPED_FROM) {
      data_ = static_cast<T*>(std::calloc(count, sizeof(T)));
      if (data_ == nullptr) throw std::bad_alloc();
      return;
    }
    data_ = static_cast<T*>(map_anonymous(bytes, bytes >= HUGE_PAGE ? HUGE_PAGE : 0));
    mapped_ = true;
  }
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        mapped_(std::exchange(other.mapped_, false)),
        huge_(std::exchange(other.huge_, false)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
      mapped_ = std::exchange(other.mapped_, false);
      huge_ = std::exchange(other.huge_, false);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { release(); }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void reset() { release(); }

  void zero(std::size_t first, std::size_t count) {
    std::memset(static_cast<void*>(data_ + first), 0, count * sizeof(T));
  }

  // Hands the whole pages of these entries back to the kernel; they read
  // as zero if touched again. Unmapping a large array at once costs a
  // fraction of a millisecond of page-table work inside one call, given
  // back a block at a time it is spread over many.
  void give_back(std::size_t first, std::size_t count) {
    if (!mapped_) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data_ + first) + SMALL_PAGE - 1) / SMALL_PAGE * SMALL_PAGE;
    const auto end = reinterpret_cast<std::uintptr_t>(data_ + first + count) / SMALL_PAGE * SMALL_PAGE;
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }

  // Has the kernel put the array into huge pages now, copying it, instead
  // of whenever its background collapse comes by. Costs a copy of the
  // array: for a caller that can wait (a benchmark's setup, an idle
  // moment), never for a packet.
  void collapse_huge_pages() {
    if (!mapped_ || count_ * sizeof(T) < HUGE_PAGE) return;
    offer_huge_pages();
    // Older kernels refuse the request; the background collapse remains.
    ::madvise(data_, count_ * sizeof(T), MADV_COLLAPSE_REQUEST);
  }

  // Offers an array of at least one huge page to transparent huge pages;
  // called once its small pages are in.
  void offer_huge_pages() {
    if (huge_ || !mapped_ || count_ * sizeof(T) < HUGE_PAGE) return;
    huge_ = true;
#ifdef MADV_HUGEPAGE
    ::madvise(data_, count_ * sizeof(T), MADV_HUGEPAGE);
#endif
  }

 private:
  static constexpr std::size_t MAPPED_FROM = std::size_t{64} << 10;
  static constexpr std::size_t HUGE_PAGE = HUGE_PAGE_BYTES;
  static constexpr std::size_t SMALL_PAGE = 4096;
#ifdef MADV_COLLAPSE
  static constexpr int MADV_COLLAPSE_REQUEST = MADV_COLLAPSE;
#else
  // Linux's value; glibc 2.36 does not name it yet.
  static constexpr int MADV_COLLAPSE_REQUEST = 25;
#endif

  void release() {
    if (data_ != nullptr) {
      if (mapped_) {
        ::munmap(data_, count_ * sizeof(T));
      } else {
        std::free(data_);
      }
    }
    data_ = nullptr;
    count_ = 0;
    mapped_ = false;
    huge_ = false;
  }

  T* data_ = nullptr;
  std::size_t count_ = 0;
  bool mapped_ = false;
  bool huge_ = false;
};

class HashSet32 {
 public:
  HashSet32() : key_(process_hash_key()) {}

  // True when the hash was not yet in the set.
  bool insert(const Hash32& hash) {
    const std::uint64_t mixed = mix(hash);
    if (find_current(hash, mixed)) return false;
    if (!old_.empty()) {
      if (find_old(hash, mixed)) return false;
      move_some_old();
    }
    // Grow before the insert so the load stays at most one half: linear
    // probing stays short at that load.
    if ((placed_ + 1) * 2 > slots_.size()) grow();
    place(hash, mixed);
    ++size_;
    if (dirty_chunks_ != 0) clear_some_chunks();
    return true;
  }

  bool contains(const Hash32& hash) const {
    const std::uint64_t mixed = mix(hash);
    return find_current(hash, mixed) || (!old_.empty() && find_old(hash, mixed));
  }

  // Starts loading the tag where a lookup of `hash` begins, so that the
  // lookups of two sets can wait for memory at the same time.
  void prefetch(const Hash32& hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_.tags[mix(hash) & (slots_.size() - 1)]);
  }
  // The same, and the entry a new hash most likely goes to, for writing:
  // a store that misses holds up every later store behind it.
  void prefetch_insert(const Hash32& hash) const {
    if (slots_.empty()) return;
    const std::size_t i = mix(hash) & (slots_.size() - 1);
    __builtin_prefetch(&slots_.tags[i]);
    __builtin_prefetch(&slots_.hashes[i], 1);
  }

  // The old array of a grown set is on its way out, its moved part given
  // back: only the current one is collapsed.
  void collapse_huge_pages() { slots_.collapse_huge_pages(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Number of slots; kept by clear() so a set that filled once does not
  // grow again through every size on its next round.
  std::size_t capacity() const { return slots_.size(); }

  // A large set's tags are not zeroed here but a chunk at a time: a chunk
  // still to be cleared reads as empty, the insert that first writes into
  // it zeroes it, and every insert zeroes a few more, so the whole array is
  // clean again long before the set could grow. Zeroing megabytes at once
  // would stall the one packet whose insert cleared the set. The hashes
  // themselves are never zeroed: an entry counts only under a non-zero tag.
  void clear() {
    if (size_ == 0) return;
    if (slots_.size() <= CLEAR_AT_ONCE_SLOTS) {
      slots_.tags.zero(0, slots_.size());
    } else {
      const std::size_t chunks = slots_.size() / CHUNK_SLOTS;
      dirty_.assign((chunks + 63) / 64, ~std::uint64_t{0});
      if (chunks % 64 != 0) dirty_.back() = (std::uint64_t{1} << (chunks % 64)) - 1;
      dirty_chunks_ = chunks;
      clear_cursor_ = 0;
    }
    old_.reset();
    moved_ = 0;
    placed_ = 0;
    size_ = 0;
  }

  // Every hash once, in slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_.tags[i] != 0 && !chunk_dirty(i)) fn(slots_.hashes[i]);
    }
    // The old array's hashes below `moved_` are in the new one already.
    for (std::size_t i = moved_; i < old_.size(); ++i) {
      if (old_.tags[i] != 0) fn(old_.hashes[i]);
    }
  }

 private:
  // One array of slots: a 16-bit tag per slot, zero for an empty one, and
  // the hashes beside them. A lookup walks the tags (32 slots to a cache
  // line, in an array a sixteenth the size of the hashes) and reads a hash
  // only where the tag matches: a hash not in the set, which is what almost
  // every forwarded packet brings, costs one line of tags that stands a
  // good chance of being in the processor's cache, not one or two lines of
  // hashes that never are.
  struct Slots {
    Slots() = default;
    explicit Slots(std::size_t count) : tags(count), hashes(count) {}
    std::size_t size() const { return tags.size(); }
    bool empty() const { return tags.empty(); }
    void reset() {
      tags.reset();
      hashes.reset();
    }
    void collapse_huge_pages() {
      tags.collapse_huge_pages();
      hashes.collapse_huge_pages();
    }
    void offer_huge_pages() {
      tags.offer_huge_pages();
      hashes.offer_huge_pages();
    }
    ZeroedArray<std::uint16_t> tags;
    ZeroedArray<Hash32> hashes;
  };

  static constexpr std::size_t INITIAL_SLOTS = 64;
  // Old slots moved per insert while a grown set drains its old array: a
  // doubled array holds a quarter of its slots when it is made and reaches
  // its next doubling only after another quarter are inserted; by then the
  // old array (half as many slots) has long been drained.
  static constexpr std::size_t MOVE_PER_INSERT = 8;
  // Moved hashes are given back to the kernel in blocks of 2 MiB, one huge
  // page, so that letting the drained array go is cheap.
  static constexpr std::size_t GIVE_BACK_SLOTS = (std::size_t{2} << 20) / sizeof(Hash32);
  // Slots whose tags fill one 4 KiB page: the unit of the incremental clear.
  static constexpr std::size_t CHUNK_SLOTS = 4096 / sizeof(std::uint16_t);
  // Sets up to this many slots (128 KiB of tags) are cleared at once.
  static constexpr std::size_t CLEAR_AT_ONCE_SLOTS = 65536;
  // Chunks zeroed by each insert while a clear is under way.
  static constexpr std::size_t CLEAR_CHUNKS_PER_INSERT = 2;

  static bool same(const Hash32& a, const Hash32& b) {
    std::uint64_t x[4], y[4];
    std::memcpy(x, a.data(), sizeof x);
    std::memcpy(y, b.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }

  // Sixteen bytes of a SHA-256 output are plenty to place it; the slot's
  // low bits then depend on all of them and on the key. The slot is taken
  // from the low bits and the tag from the top ones, so within a probe run
  // the tags of different hashes differ.
  std::uint64_t mix(const Hash32& hash) const {
    const std::uint64_t mixed = fold_multiply(load_word(hash.data()) ^ key_.words[0], load_word(hash.data() + 8) ^ key_.words[1]);
    return fold_multiply(mixed ^ key_.words[2], key_.words[3] | 1);
  }
  static std::uint16_t tag_of(std::uint64_t mixed) {
    const auto tag = static_cast<std::uint16_t>(mixed >> 48);
    return tag == 0 ? 1 : tag;
  }

  bool chunk_dirty(std::size_t slot) const {
    if (dirty_chunks_ == 0) return false;
    const std::size_t chunk = slot / CHUNK_SLOTS;
    return (dirty_[chunk / 64] >> (chunk % 64)) & 1;
  }

  void clear_chunk(std::size_t chunk) {
    slots_.tags.zero(chunk * CHUNK_SLOTS, CHUNK_SLOTS);
    dirty_[chunk / 64] &= ~(std::uint64_t{1} << (chunk % 64));
    --dirty_chunks_;
  }

  void clear_some_chunks() {
    for (std::size_t done = 0; done < CLEAR_CHUNKS_PER_INSERT && dirty_chunks_ != 0;) {
      const std::uint64_t word = dirty_[clear_cursor_];
      if (word == 0) {
        ++clear_cursor_;
        continue;
      }
      clear_chunk(clear_cursor_ * 64 + static_cast<std::size_t>(std::countr_zero(word)));
      ++done;
    }
  }

  // The current array, whose chunks still to be cleared hold only empty slots.
  bool find_current(const Hash32& hash, std::uint64_t mixed) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    const std::uint16_t tag = tag_of(mixed);
    for (std::size_t i = mixed & mask;; i = (i + 1) & mask) {
      const std::uint16_t t = slots_.tags[i];
      if (t == 0 || chunk_dirty(i)) return false;
      if (t == tag && same(slots_.hashes[i], hash)) return true;
    }
  }

  // The old array, of which the slots below `moved_` are in the current
  // one already and their pages may have been given back. A hash not yet
  // moved sits at the end of a run of used slots from its home, so where
  // the run passes below `moved_` the walk goes on from `moved_`: every
  // slot from there to the hash is in use too. A walk that comes round to
  // the end a second time has seen every slot not yet moved.
  bool find_old(const Hash32& hash, std::uint64_t mixed) const {
    const std::size_t end = old_.size();
    const std::uint16_t tag = tag_of(mixed);
    bool wrapped = false;
    for (std::size_t i = std::max<std::size_t>(mixed & (end - 1), moved_);;) {
      const std::uint16_t t = old_.tags[i];
      if (t == 0) return false;
      if (t == tag && same(old_.hashes[i], hash)) return true;
      if (++i == end) {
        if (wrapped) return false;
        wrapped = true;
        i = moved_;
      }
    }
  }

  // Into the current array; the caller knows the hash is not there.
  void place(const Hash32& hash, std::uint64_t mixed) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = mixed & mask;
    for (;; i = (i + 1) & mask) {
      if (chunk_dirty(i)) clear_chunk(i / CHUNK_SLOTS);
      if (slots_.tags[i] == 0) break;
    }
    slots_.tags[i] = tag_of(mixed);
    slots_.hashes[i] = hash;
    ++placed_;
    // At a quarter's load every 4 KiB page of hashes holds about 32 of
    // them: all of them are in.
    if (placed_ * 4 >= slots_.size()) slots_.offer_huge_pages();
  }

  // Moved slots stay in the old array, so a probe run there never breaks
  // before the old array is let go.
  void move_some_old() {
    const std::size_t end = std::min(old_.size(), moved_ + MOVE_PER_INSERT);
    for (; moved_ < end; ++moved_) {
      if (old_.tags[moved_] != 0) place(old_.hashes[moved_], mix(old_.hashes[moved_]));
    }
    if (moved_ == old_.size()) {
      old_.reset();
      moved_ = 0;
    } else if (moved_ % GIVE_BACK_SLOTS == 0) {
      old_.hashes.give_back(moved_ - GIVE_BACK_SLOTS, GIVE_BACK_SLOTS);
    }
  }

  void grow() {
    while (dirty_chunks_ != 0) clear_some_chunks();
    while (!old_.empty()) move_some_old();
    old_ = std::move(slots_);
    moved_ = 0;
    placed_ = 0;
    slots_ = Slots(old_.empty() ? INITIAL_SLOTS : old_.size() * 2);
    if (!old_.empty()) move_some_old();
  }

  HashKey key_;
  Slots slots_;
  // The array before the last doubling, while its hashes move over.
  Slots old_;
  std::size_t moved_ = 0;
  // Hashes stored in `slots_`.
  std::size_t placed_ = 0;
  // While a clear is under way: one bit per chunk of `slots_` still to be
  // zeroed, how many, and the word of the bitmap the next insert looks at.
  std::vector<std::uint64_t> dirty_;
  std::size_t dirty_chunks_ = 0;
  std::size_t clear_cursor_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quonet_core::transport
