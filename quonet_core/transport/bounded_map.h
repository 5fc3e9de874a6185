#pragma once
// The bounded maps behind the transport's storage: key-ordered maps that,
// when full, evict the entry written longest ago, and a variant that keeps
// time indexes beside the map so that expiring it costs in proportion to
// what expires rather than to the size of the table.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"

#include "quonet_core/saturating.h"
#include "quonet_core/transport/huge_pages.h"
#include "quonet_core/transport/keyed_hash.h"

namespace quonet_core::transport::storage_detail {

using quonet_core::saturating_add;
using quonet_core::saturating_sub;

// Orders the tables' keys exactly as their operator< does, byte arrays
// lexicographically as unsigned bytes, but compares eight bytes at a time in
// registers instead of calling memcmp at every node of a tree walk. Pairs of
// (time, key) order by time, then key.
struct KeyLess {
  template <std::size_t N>
  bool operator()(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) const {
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= N; i += sizeof(std::uint64_t)) {
      const std::uint64_t x = big_endian_word(a.data() + i);
      const std::uint64_t y = big_endian_word(b.data() + i);
      if (x != y) return x < y;
    }
    for (; i < N; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  }
  template <typename Key>
  bool operator()(const std::pair<std::uint64_t, Key>& a, const std::pair<std::uint64_t, Key>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return (*this)(a.second, b.second);
  }
  template <typename Key>
  bool operator()(const Key& a, const Key& b) const {
    return a < b;
  }

 private:
  static std::uint64_t big_endian_word(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
};

// Hashes a table key with the process's secret key: most keys are hashes
// themselves, but a peer chooses them, so their bytes cannot serve as the
// hash directly, and every byte takes part.
struct KeyHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& key) const {
    return static_cast<std::size_t>(keyed_hash(process_hash_key(), key));
  }
};

// Compares table keys eight bytes at a time, without a call to memcmp.
struct KeyEqual {
  template <std::size_t N>
  bool operator()(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) const {
    std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= N; i += sizeof(std::uint64_t)) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + i, sizeof x);
      std::memcpy(&y, b.data() + i, sizeof y);
      diff |= x ^ y;
    }
    for (; i < N; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
  }
};

// Beyond this many entries a table's hash index grows by doubling again.
constexpr std::uint64_t RESERVED_MOST = std::uint64_t{1} << 18;

// The entries of a table in key order: a listing made on request, so that
// no write pays for keeping the order. Iterates as (key, slot) pairs.
template <typename Node>
class SortedEntries {
 public:
  class iterator {
   public:
    explicit iterator(const Node* const* at) : at_(at) {}
    const Node& operator*() const { return **at_; }
    const Node* operator->() const { return *at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const Node* const* at_;
  };

  explicit SortedEntries(std::vector<const Node*> nodes) : nodes_(std::move(nodes)) {}
  iterator begin() const { return iterator(nodes_.data()); }
  iterator end() const { return iterator(nodes_.data() + nodes_.size()); }
  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }

 private:
  std::vector<const Node*> nodes_;
};

// A map bounded by its cap. The entries form a list in write order (oldest
// first); a write or rewrite moves its entry to the newest end, and a new
// key in a full map first evicts an entry (by default the one written
// longest ago). The entries live in a hash table whose nodes stay in place,
// so a lookup or a write costs about one cache miss however large the table;
// key order, which listings need, is made only when one is asked for, since
// keeping a tree in key order cost a dozen cache misses on every new key.
// `Extra` is kept with each entry for the owner's own use (IndexedMap keeps
// the entry's place in its time index).
template <typename Key, typename Value, typename Extra = std::monostate>
class BoundedMap {
 public:
  struct Slot;
  using Node = std::pair<const Key, Slot>;
  struct Slot {
    Value value;
    Extra extra{};
    // Neighbours in write order.
    Node* older = nullptr;
    Node* newer = nullptr;
  };
  using Entries = SortedEntries<Node>;
  using Evicted = std::optional<std::pair<Key, Value>>;

  explicit BoundedMap(std::uint64_t cap) : cap_(std::max<std::uint64_t>(cap, 1)) {}
  // The write-order list points into the table's nodes, which a move keeps
  // and a copy would not.
  BoundedMap(BoundedMap&& other) noexcept
      : table_(std::move(other.table_)),
        oldest_(std::exchange(other.oldest_, nullptr)),
        newest_(std::exchange(other.newest_, nullptr)),
        cap_(other.cap_) {
    other.table_.clear();
  }
  BoundedMap& operator=(BoundedMap&& other) noexcept {
    if (this != &other) {
      table_ = std::move(other.table_);
      oldest_ = std::exchange(other.oldest_, nullptr);
      newest_ = std::exchange(other.newest_, nullptr);
      cap_ = other.cap_;
      other.table_.clear();
    }
    return *this;
  }
  BoundedMap(const BoundedMap&) = delete;
  BoundedMap& operator=(const BoundedMap&) = delete;

  std::uint64_t cap() const { return cap_; }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  bool contains(const Key& key) const { return table_.contains(key); }

  const Slot* find_slot(const Key& key) const {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
  }
  Slot* find_slot(const Key& key) {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
  }
  const Value* find(const Key& key) const {
    const Slot* slot = find_slot(key);
    return slot == nullptr ? nullptr : &slot->value;
  }
  Value* find(const Key& key) {
    Slot* slot = find_slot(key);
    return slot == nullptr ? nullptr : &slot->value;
  }

  // Every entry, in key order.
  Entries entries() const {
    std::vector<const Node*> nodes;
    nodes.reserve(table_.size());
    for (const Node& node : table_) nodes.push_back(&node);
    std::sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) { return KeyLess{}(a->first, b->first); });
    return Entries(std::move(nodes));
  }

  // Calls `visit`(key, value) for every entry in the table's own order:
  // for a copy that is sorted later, away from the caller's lock.
  // Each entry is a node of its own, so the walk asks for the nodes a few
  // steps ahead: waiting for one cache miss after another took three times
  // as long.
  template <typename Visit>
  void for_each_unordered(Visit&& visit) const {
    constexpr std::size_t AHEAD = 16;
    auto lead = table_.begin();
    const auto prefetch = [&lead]() {
      const auto* node = reinterpret_cast<const char*>(&*lead);
      __builtin_prefetch(node);
      __builtin_prefetch(node + 64);
      ++lead;
    };
    for (std::size_t i = 0; i < AHEAD && lead != table_.end(); ++i) prefetch();
    for (const auto& [key, slot] : table_) {
      if (lead != table_.end()) prefetch();
      visit(key, slot.value);
    }
  }

  // Start loading what a lookup of `key` reads: the table's slot, or, once
  // that is in cache, the entry it points to.
  void prefetch_index(const Key& key) const { table_.prefetch(key); }
  void prefetch_entry(const Key& key) const {
    if (auto it = table_.find(key); it != table_.end()) {
      const auto* node = reinterpret_cast<const char*>(&*it);
      __builtin_prefetch(node);
      __builtin_prefetch(node + 64);
    }
  }

  // Every key, in key order.
  std::vector<Key> keys() const {
    std::vector<Key> out;
    out.reserve(table_.size());
    for (const auto& [key, slot] : table_) out.push_back(key);
    std::sort(out.begin(), out.end(), KeyLess{});
    return out;
  }

  // The key written longest ago; the map must not be empty.
  const Key& oldest_key() const { return oldest_->first; }

  // Calls `visit`(key) from the oldest write on, until it returns true.
  template <typename Visit>
  void visit_write_order(Visit&& visit) const {
    for (const Node* node = oldest_; node != nullptr; node = node->second.newer) {
      if (visit(node->first)) return;
    }
  }

  // Inserts or rewrites `key`; a rewrite makes the entry the newest and never
  // evicts. Returns the entry evicted to make room.
  Evicted insert(const Key& key, Value value) {
    return insert(key, std::move(value), [](const BoundedMap& map) { return map.oldest_key(); });
  }

  // As above, with `pick_victim`(this map) naming the key to evict.
  template <typename PickVictim>
  Evicted insert(const Key& key, Value value, PickVictim&& pick_victim) {
    if (auto found = table_.find(key); found != table_.end()) {
      Node* node = &*found;
      make_newest(node);
      node->second.value = std::move(value);
      return std::nullopt;
    }
    Evicted evicted;
    if (table_.size() >= cap_) {
      Key victim = pick_victim(std::as_const(*this));
      if (auto value_out = remove(victim)) evicted.emplace(victim, std::move(*value_out));
    }
    // The table takes room for the cap with the first entry, so it never
    // doubles while the map fills: a doubling rehashes every entry into new
    // memory under the caller's lock. The untouched slots cost no memory
    // until entries land on their pages.
    if (table_.capacity() == 0) table_.reserve(static_cast<std::size_t>(std::min(cap_, RESERVED_MOST)));
    auto it = table_.try_emplace(key, Slot{std::move(value)}).first;
    link_newest(&*it);
    return evicted;
  }

  std::optional<Value> remove(const Key& key) {
    auto found = table_.find(key);
    if (found == table_.end()) return std::nullopt;
    unlink(&*found);
    std::optional<Value> out(std::move(found->second.value));
    table_.erase(found);
    return out;
  }

  // Changes the entry in place and makes it the newest, as a rewrite of the
  // changed value would, without copying the value. Returns the entry's
  // slot, or null when there is none.
  template <typename Change>
  Slot* rewrite(const Key& key, Change&& change) {
    auto found = table_.find(key);
    if (found == table_.end()) return nullptr;
    Node* node = &*found;
    make_newest(node);
    std::forward<Change>(change)(node->second.value);
    return &node->second;
  }

 private:
  void link_newest(Node* node) {
    node->second.older = newest_;
    node->second.newer = nullptr;
    if (newest_ != nullptr) {
      newest_->second.newer = node;
    } else {
      oldest_ = node;
    }
    newest_ = node;
  }

  void unlink(Node* node) {
    Slot& slot = node->second;
    if (slot.older != nullptr) {
      slot.older->second.newer = slot.newer;
    } else {
      oldest_ = slot.newer;
    }
    if (slot.newer != nullptr) {
      slot.newer->second.older = slot.older;
    } else {
      newest_ = slot.older;
    }
  }

  void make_newest(Node* node) {
    if (node == newest_) return;
    unlink(node);
    link_newest(node);
  }

  absl::node_hash_map<Key, Slot, KeyHash, KeyEqual> table_;
  Node* oldest_ = nullptr;
  Node* newest_ = nullptr;
  std::uint64_t cap_;
};

// A count that only grows, even across a copy or an assignment: a count
// read from one map never matches that map once anything in it changed,
// whatever was assigned to it in between.
class ChangeCount {
 public:
  ChangeCount() = default;
  ChangeCount(const ChangeCount& other) : value_(other.value_ + 1) {}
  ChangeCount& operator=(const ChangeCount& other) {
    value_ = std::max(value_, other.value_) + 1;
    return *this;
  }
  ~ChangeCount() = default;

  std::uint64_t value() const { return value_; }
  void bump() { ++value_; }

 private:
  std::uint64_t value_ = 0;
};

// A bounded map with time indexes. `Indexer::place`(value) gives the index
// (0 .. Indexer::INDEXES - 1) that holds the entry and its time there. Every
// write, removal, eviction and in-place change goes through this class, so
// the indexes always match the values. Each entry remembers the index and
// time it is filed under, so it is found there by one descent. The indexes
// are B-trees: a table that takes a burst of new entries under one time (a
// flood within a millisecond) files each among the others by key, and a
// B-tree's walk touches a few wide nodes where a red-black tree's touches a
// dozen scattered ones. An Indexer that sets
// `WRITE_ORDER` also has each index's entries kept in write order, so that
// an owner can evict the oldest write of one kind of entry.
//
// An Indexer that sets `LATER_IN_PLACE` lets an in-place change that only
// moves an entry to a later time in the same index leave it filed where it
// was: its filed time is then a lower bound, and the entry is moved to its
// real time only once it reaches the front of its index (by earliest() or
// take_expired()). A table whose entries are pushed back on every use (a
// path refreshed by each packet it carries) then pays one tree move per
// expiry period instead of one per use. Its index() times are lower bounds.
template <typename Key, typename Value, typename Indexer>
class IndexedMap {
 public:
  static constexpr std::size_t INDEXES = Indexer::INDEXES;
  static constexpr bool WRITE_ORDER = requires { requires Indexer::WRITE_ORDER; };
  static constexpr bool LATER_IN_PLACE = requires { requires Indexer::LATER_IN_PLACE; };
  static_assert(!(WRITE_ORDER && LATER_IN_PLACE), "a lazily filed entry keeps its place in the write order");
  using Index = absl::btree_set<std::pair<std::uint64_t, Key>, KeyLess>;
  struct Place {
    std::size_t which = 0;
    // The time the entry is filed under in its index.
    std::uint64_t time = 0;
    // The entry's write sequence, its key in its index's write order (used
    // only with WRITE_ORDER).
    std::uint64_t seq = 0;
  };
  using Map = BoundedMap<Key, Value, Place>;
  using Evicted = typename Map::Evicted;

  explicit IndexedMap(std::uint64_t cap) : map_(cap) {}

  std::uint64_t cap() const { return map_.cap(); }
  std::size_t size() const { return map_.size(); }
  bool contains(const Key& key) const { return map_.contains(key); }
  const Value* find(const Key& key) const { return map_.find(key); }
  void prefetch_index(const Key& key) const { map_.prefetch_index(key); }
  void prefetch_entry(const Key& key) const { map_.prefetch_entry(key); }
  typename Map::Entries entries() const { return map_.entries(); }
  std::vector<Key> keys() const { return map_.keys(); }
  // The key written longest ago; the map must not be empty.
  const Key& oldest_key() const { return map_.oldest_key(); }
  // Grows at every write, removal, eviction and in-place change: what a
  // reader worked out from the map still holds while this reads the same.
  // Filing an early-filed entry under its real time changes no answer and
  // does not count.
  std::uint64_t changes() const { return changes_.value(); }

  Evicted insert(const Key& key, Value value) {
    return insert(key, std::move(value), [](const IndexedMap& map) { return map.oldest_key(); });
  }

  // As above, with `pick_victim`(this map) naming the key to evict.
  template <typename PickVictim>
  Evicted insert(const Key& key, Value value, PickVictim&& pick_victim) {
    changes_.bump();
    Evicted evicted;
    if (const auto* old = map_.find_slot(key)) {
      unindex(key, old->extra);
    } else if (map_.size() >= map_.cap()) {
      Key victim = pick_victim(std::as_const(*this));
      if (auto gone = remove(victim)) evicted.emplace(victim, std::move(*gone));
    }
    auto [which, time] = Indexer::place(value);
    map_.insert(key, std::move(value));
    Place place;
    place.which = which;
    place.time = time;
    add(which, time, key);
    if constexpr (WRITE_ORDER) {
      place.seq = next_seq_++;
      writes_[which].emplace_hint(writes_[which].end(), place.seq, key);
    }
    map_.find_slot(key)->extra = place;
    return evicted;
  }

  std::optional<Value> remove(const Key& key) {
    const auto* slot = map_.find_slot(key);
    if (slot == nullptr) return std::nullopt;
    changes_.bump();
    unindex(key, slot->extra);
    return map_.remove(key);
  }

  // The key written longest ago among the entries of one index (WRITE_ORDER
  // only); none when that index is empty.
  std::optional<Key> oldest_written(std::size_t which) const
    requires WRITE_ORDER
  {
    if (writes_[which].empty()) return std::nullopt;
    return writes_[which].begin()->second;
  }

  // Changes the entry in place (its write order stays) and re-indexes it.
  template <typename Change>
  bool modify(const Key& key, Change&& change) {
    auto* slot = map_.find_slot(key);
    if (slot == nullptr) return false;
    changes_.bump();
    std::forward<Change>(change)(slot->value);
    reindex(key, *slot, false);
    return true;
  }

  // Changes the entry in place and makes it the newest, exactly as insert of
  // the changed value would for a key already present, and re-indexes it.
  template <typename Change>
  bool rewrite(const Key& key, Change&& change) {
    auto* slot = map_.rewrite(key, std::forward<Change>(change));
    if (slot == nullptr) return false;
    changes_.bump();
    reindex(key, *slot, true);
    return true;
  }

  // One index in ascending (time, key) order, for callers that look at its
  // front without removing anything.
  const Index& index(std::size_t which) const { return indexes_[which]; }

  std::optional<std::uint64_t> earliest(std::size_t which) const {
    settle_front(which);
    const Index& index = indexes_[which];
    if (index.empty()) return std::nullopt;
    return index.begin()->first;
  }

  // Removes the entries at the front of one index while `expired`(time)
  // holds and appends them to `out`. The caller's test must hold for a
  // prefix of the times in ascending order.
  template <typename Expired>
  void take_expired(std::size_t which, Expired&& expired, std::vector<std::pair<Key, Value>>& out) {
    Index& index = indexes_[which];
    for (settle_front(which); !index.empty() && expired(index.begin()->first); settle_front(which)) {
      Key key = index.begin()->second;
      if (auto value = remove(key)) out.emplace_back(key, std::move(*value));
    }
  }

 private:
  // New times are mostly the latest of their index, so the end is tried
  // first as the place to insert.
  void add(std::size_t which, std::uint64_t time, const Key& key) {
    indexes_[which].emplace_hint(indexes_[which].end(), time, key);
  }

  // Files the entry under its value's current place; a rewrite also makes it
  // the newest write of its index.
  void reindex(const Key& key, typename Map::Slot& slot, bool rewritten) {
    auto [which, time] = Indexer::place(slot.value);
    Place& place = slot.extra;
    if constexpr (LATER_IN_PLACE) {
      if (which == place.which && time >= place.time) return;
    }
    indexes_[place.which].erase({place.time, key});
    if constexpr (WRITE_ORDER) {
      writes_[place.which].erase({place.seq, key});
      if (rewritten) place.seq = next_seq_++;
      writes_[which].insert({place.seq, key});
    }
    place.which = which;
    place.time = time;
    add(which, time, key);
  }

  void unindex(const Key& key, const Place& place) {
    indexes_[place.which].erase({place.time, key});
    if constexpr (WRITE_ORDER) writes_[place.which].erase({place.seq, key});
  }

  // Files the front entries of one index that were left early under their
  // real times, until the front entry is filed at its own. Only the index
  // order and the entries' places change: no value and no answer does.
  void settle_front(std::size_t which) const {
    if constexpr (LATER_IN_PLACE) {
      Index& index = indexes_[which];
      while (!index.empty()) {
        const auto front = index.begin();
        const Key key = front->second;
        auto* slot = const_cast<typename Map::Slot*>(map_.find_slot(key));
        const std::uint64_t time = Indexer::place(slot->value).second;
        if (time == front->first) return;
        index.erase(front);
        index.emplace(time, key);
        slot->extra.time = time;
      }
    }
  }

  Map map_;
  // Mutable for settle_front: a lazily filed entry moves to its real time
  // when a reader reaches it.
  mutable std::array<Index, INDEXES> indexes_;
  // With WRITE_ORDER: each index's entries by (write sequence, key).
  std::array<Index, WRITE_ORDER ? INDEXES : 0> writes_;
  std::uint64_t next_seq_ = 0;
  ChangeCount changes_;
};

// A bounded map for a table written once per relayed frame, whose writes
// arrive in (nearly) time order: the same eviction of the oldest write and
// expiry by time as IndexedMap with one index, at hash-table cost. Every
// write appends a (time, sequence, key) record to one queue in write order;
// a record goes stale when its key is rewritten or removed, and is live
// while the key still holds its sequence. The queue's live records are in
// time order too, except for writes whose time is below the latest time
// written before them: those are also kept in a min-heap, so that expiry
// takes the queue's expired front and the heap's expired front and nothing
// else. Whatever leaves in key order is sorted first: the hash table's own
// order never reaches an output.
template <typename Key, typename Value, typename Indexer>
class WriteOrderedHashMap {
  static_assert(Indexer::INDEXES == 1);

 public:
  using Evicted = std::optional<std::pair<Key, Value>>;

  explicit WriteOrderedHashMap(std::uint64_t cap) : cap_(std::max<std::uint64_t>(cap, 1)) {}

  std::uint64_t cap() const { return cap_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(const Key& key) const { return entries_.contains(key); }

  const Value* find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  // Start loading the slot a write or lookup of `key` goes to.
  void prefetch(const Key& key) const { entries_.prefetch(key); }

  // The keys whose value satisfies `pred`, in key order.
  template <typename Pred>
  std::vector<Key> keys_where(Pred&& pred) const {
    std::vector<Key> out;
    for (const auto& [key, slot] : entries_) {
      if (pred(slot.value)) out.push_back(key);
    }
    std::sort(out.begin(), out.end(), KeyLess{});
    return out;
  }
  std::vector<Key> keys() const {
    return keys_where([](const Value&) { return true; });
  }

  // Inserts or rewrites `key`; a rewrite makes the entry the newest and never
  // evicts. Returns the entry evicted to make room: the one written longest ago.
  Evicted insert(const Key& key, Value value) {
    const std::uint64_t time = Indexer::place(value).second;
    const std::uint64_t seq = next_seq_++;
    Evicted evicted;
    // The table is kept at most half full: a full table evicts on every new
    // key, and an erase leaves a deleted marker wherever the slot's probe
    // group has been full. At three quarters' load those markers build up
    // until the table rehashes all of its entries in place, 2-3 ms at
    // 200,000 entries every hundred thousand or so inserts; at most half
    // full, a group is seldom full, erased slots become empty again and the
    // rehash does not come. It doubles as it fills rather than taking room
    // for its cap at once: a burst lands its entries on every page of
    // whatever room there is, and the room it took stays until the table is
    // found sparse again (release_spare_room).
    if (2 * (entries_.size() + 1) > entries_.capacity()) {
      entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(2 * (entries_.size() + 1), 2 * cap_)));
    }
    auto [it, added] = entries_.try_emplace(key);
    it->second.seq = seq;
    it->second.value = std::move(value);
    const void* slot = &*it;
    peak_ = std::max(peak_, entries_.size());
    if (added && entries_.size() > cap_) {
      // The new key has no record yet, so it cannot be the one evicted.
      evicted = evict_oldest();
      // A full table evicts on every new key: start loading the next
      // victim's slot now, so the next insert does not wait for it.
      if (!writes_.empty()) prefetch_record(writes_.front());
    }
    record(key, seq, time, slot);
    return evicted;
  }

  std::optional<Value> remove(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Value> out(std::move(it->second.value));
    entries_.erase(it);
    return out;
  }

  // Removes every entry whose time satisfies `expired` and returns how many
  // went. The test must hold for a prefix of the times in ascending order.
  template <typename Expired>
  std::size_t take_expired(Expired&& expired) {
    std::size_t removed = 0;
    // A stale record is dropped whatever its time. The first live record
    // that has not expired ends the walk: every in-order record after it is
    // at least as late, and the out-of-order ones wait in the heap.
    while (!writes_.empty()) {
      const Record& front = writes_.front();
      auto it = entries_.find(front.key);
      const bool live = it != entries_.end() && it->second.seq == front.seq;
      if (live && !expired(front.time)) break;
      if (live) {
        entries_.erase(it);
        ++removed;
      }
      writes_.pop_front();
    }
    while (!late_.empty() && (!live(late_.front()) || expired(late_.front().time))) {
      if (live(late_.front())) {
        entries_.erase(late_.front().key);
        ++removed;
      }
      std::pop_heap(late_.begin(), late_.end(), LaterFirst{});
      late_.pop_back();
    }
    return removed;
  }

  // Slots the table has room for.
  std::size_t capacity() const { return entries_.capacity(); }

  // Called now and then, never per write: when the table held no more than
  // an eighth of its room at any time since the last call, it moves into
  // room for twice that peak (it was left at the size of a burst that has
  // passed), and the record queues drop their stale records and spare room
  // likewise. The rehash costs in proportion to the entries that remain.
  void release_spare_room() {
    const std::size_t peak = std::max(peak_, entries_.size());
    peak_ = entries_.size();
    if (peak * 8 <= entries_.capacity() && entries_.capacity() > SPARE_ROOM_KEPT) {
      // A rehash to a size only grows a table: fit it to its entries, then
      // take the room it keeps.
      entries_.rehash(0);
      entries_.reserve(std::max(2 * peak, SPARE_ROOM_KEPT));
      compact();
      writes_.shrink_to_fit();
      late_.shrink_to_fit();
    }
  }

 private:
  // Room a table keeps however empty: below this a rehash would give back
  // less than it costs.
  static constexpr std::size_t SPARE_ROOM_KEPT = 1024;

  struct Slot {
    std::uint64_t seq = 0;
    Value value;
  };
  struct Record {
    std::uint64_t time = 0;
    std::uint64_t seq = 0;
    Key key;
    // Where the entry was written. Only a hint of what to load before the
    // lookup by key: an in-place rehash or a growth moves the slots, and
    // a moved entry is still found by its key.
    const void* slot = nullptr;
  };
  // Orders the heap so that its front is the earliest time.
  struct LaterFirst {
    bool operator()(const Record& a, const Record& b) const { return a.time > b.time; }
  };

  bool live(const Record& r) const {
    auto it = entries_.find(r.key);
    return it != entries_.end() && it->second.seq == r.seq;
  }

  // The table's control bytes for the record's key, and the slot it was
  // written to: the lookup by key reads both, and the slot is seldom at
  // the start of its probe group, which is all a prefetch by key reaches.
  void prefetch_record(const Record& r) const {
    entries_.prefetch(r.key);
    const auto* slot = static_cast<const char*>(r.slot);
    __builtin_prefetch(slot);
    __builtin_prefetch(slot + sizeof(std::pair<const Key, Slot>) - 1);
  }

  void record(const Key& key, std::uint64_t seq, std::uint64_t time, const void* slot) {
    writes_.push_back(Record{time, seq, key, slot});
    if (time < latest_time_) {
      late_.push_back(Record{time, seq, key, slot});
      std::push_heap(late_.begin(), late_.end(), LaterFirst{});
    } else {
      latest_time_ = time;
    }
    // Stale records are dropped when the queues outgrow the table, so the
    // queues stay within a constant factor of it and the cost is amortised.
    if (writes_.size() + late_.size() > 4 * entries_.size() + 1024) compact();
  }

  Evicted evict_oldest() {
    while (!writes_.empty()) {
      const Record oldest = writes_.front();
      writes_.pop_front();
      auto it = entries_.find(oldest.key);
      if (it == entries_.end() || it->second.seq != oldest.seq) continue;
      Evicted out(std::in_place, oldest.key, std::move(it->second.value));
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  void compact() {
    auto stale = [this](const Record& r) { return !live(r); };
    std::erase_if(writes_, stale);
    std::erase_if(late_, stale);
    std::make_heap(late_.begin(), late_.end(), LaterFirst{});
  }

  // Every frame lands on a random slot of megabytes of them: huge pages.
  absl::flat_hash_map<Key, Slot, KeyHash, KeyEqual, HugePageAllocator<std::pair<const Key, Slot>>> entries_;
  std::deque<Record> writes_;
  std::vector<Record> late_;
  std::uint64_t latest_time_ = 0;
  std::uint64_t next_seq_ = 0;
  // The most entries held since release_spare_room last looked.
  std::size_t peak_ = 0;
  std::uint64_t cap_;
};

}  // namespace quonet_core::transport::storage_detail
