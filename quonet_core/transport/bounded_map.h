#pragma once
// The bounded maps behind the transport's storage: key-ordered maps that,
// when full, evict the entry written longest ago, and a variant that keeps
// time indexes beside the map so that expiring it costs in proportion to
// what expires rather than to the size of the table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quonet_core::transport::storage_detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// How long ago `time` was at `now`; a time in the future has age 0.
inline std::uint64_t age_at(std::uint64_t now, std::uint64_t time) { return time > now ? 0 : now - time; }

// A map ordered by key, bounded by its cap. Every write takes the next write
// sequence number; a new key in a full map first evicts an entry (by default
// the one with the smallest sequence, the one written longest ago).
template <typename Key, typename Value>
class BoundedMap {
 public:
  struct Slot {
    std::uint64_t seq = 0;
    Value value;
  };
  using Entries = std::map<Key, Slot>;
  // Sequence number to key, oldest write first.
  using WriteOrder = std::map<std::uint64_t, Key>;
  using Evicted = std::optional<std::pair<Key, Value>>;

  explicit BoundedMap(std::uint64_t cap) : cap_(std::max<std::uint64_t>(cap, 1)) {}

  std::uint64_t cap() const { return cap_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const Key& key) const { return entries_.contains(key); }

  const Value* find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  Value* find(const Key& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  const Entries& entries() const { return entries_; }
  const WriteOrder& write_order() const { return write_order_; }

  std::vector<Key> keys() const {
    std::vector<Key> out;
    out.reserve(entries_.size());
    for (const auto& [key, slot] : entries_) out.push_back(key);
    return out;
  }

  // Inserts or rewrites `key`; a rewrite makes the entry the newest and never
  // evicts. Returns the entry evicted to make room.
  Evicted insert(const Key& key, Value value) {
    return insert(key, std::move(value), [](const WriteOrder& order) -> const Key& { return order.begin()->second; });
  }

  // As above, with `pick_victim`(write order) naming the key to evict.
  template <typename PickVictim>
  Evicted insert(const Key& key, Value value, PickVictim&& pick_victim) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      write_order_.erase(it->second.seq);
      it->second.seq = next_seq_++;
      it->second.value = std::move(value);
      write_order_.emplace_hint(write_order_.end(), it->second.seq, key);
      return std::nullopt;
    }
    Evicted evicted;
    if (entries_.size() >= cap_) {
      Key victim = pick_victim(std::as_const(write_order_));
      if (auto value_out = remove(victim)) evicted.emplace(victim, std::move(*value_out));
    }
    std::uint64_t seq = next_seq_++;
    entries_.emplace(key, Slot{seq, std::move(value)});
    write_order_.emplace_hint(write_order_.end(), seq, key);
    return evicted;
  }

  std::optional<Value> remove(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    write_order_.erase(it->second.seq);
    std::optional<Value> out(std::move(it->second.value));
    entries_.erase(it);
    return out;
  }

 private:
  Entries entries_;
  WriteOrder write_order_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t cap_;
};

// A bounded map with time indexes. `Indexer::place`(value) gives the index
// (0 .. Indexer::INDEXES - 1) that holds the entry and its time there. Every
// write, removal, eviction and in-place change goes through this class, so
// the indexes always match the values.
template <typename Key, typename Value, typename Indexer>
class IndexedMap {
 public:
  static constexpr std::size_t INDEXES = Indexer::INDEXES;
  using Index = std::set<std::pair<std::uint64_t, Key>>;
  using Map = BoundedMap<Key, Value>;
  using Evicted = typename Map::Evicted;

  explicit IndexedMap(std::uint64_t cap) : map_(cap) {}

  std::uint64_t cap() const { return map_.cap(); }
  std::size_t size() const { return map_.size(); }
  bool contains(const Key& key) const { return map_.contains(key); }
  const Value* find(const Key& key) const { return map_.find(key); }
  const typename Map::Entries& entries() const { return map_.entries(); }
  std::vector<Key> keys() const { return map_.keys(); }

  Evicted insert(const Key& key, Value value) {
    if (const Value* old = map_.find(key)) unindex(key, *old);
    auto [which, time] = Indexer::place(value);
    Evicted evicted = map_.insert(key, std::move(value));
    if (evicted) unindex(evicted->first, evicted->second);
    indexes_[which].emplace(time, key);
    return evicted;
  }

  std::optional<Value> remove(const Key& key) {
    std::optional<Value> out = map_.remove(key);
    if (out) unindex(key, *out);
    return out;
  }

  // Changes the entry in place (its write sequence stays) and re-indexes it.
  template <typename Change>
  bool modify(const Key& key, Change&& change) {
    Value* value = map_.find(key);
    if (value == nullptr) return false;
    unindex(key, *value);
    std::forward<Change>(change)(*value);
    auto [which, time] = Indexer::place(*value);
    indexes_[which].emplace(time, key);
    return true;
  }

  // One index in ascending (time, key) order, for callers that look at its
  // front without removing anything.
  const Index& index(std::size_t which) const { return indexes_[which]; }

  std::optional<std::uint64_t> earliest(std::size_t which) const {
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
    while (!index.empty() && expired(index.begin()->first)) {
      Key key = index.begin()->second;
      index.erase(index.begin());
      if (auto value = map_.remove(key)) out.emplace_back(key, std::move(*value));
    }
  }

 private:
  void unindex(const Key& key, const Value& value) {
    auto [which, time] = Indexer::place(value);
    indexes_[which].erase({time, key});
  }

  Map map_;
  std::array<Index, INDEXES> indexes_;
};

}  // namespace quonet_core::transport::storage_detail
