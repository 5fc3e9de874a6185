#pragma once
// The bounded maps behind the transport's storage: key-ordered maps that,
// when full, evict the entry written longest ago, and a variant that keeps
// time indexes beside the map so that expiring it costs in proportion to
// what expires rather than to the size of the table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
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
      make_newest(it->second);
      it->second.value = std::move(value);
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

  // Changes the entry in place and makes it the newest, as a rewrite of the
  // changed value would, without copying the value.
  template <typename Change>
  bool rewrite(const Key& key, Change&& change) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    make_newest(it->second);
    std::forward<Change>(change)(it->second.value);
    return true;
  }

 private:
  // Moves the slot's write-order node to the back rather than freeing it and
  // allocating another.
  void make_newest(Slot& slot) {
    auto node = write_order_.extract(slot.seq);
    slot.seq = next_seq_++;
    node.key() = slot.seq;
    write_order_.insert(write_order_.end(), std::move(node));
  }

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

  // Changes the entry in place and makes it the newest, exactly as insert of
  // the changed value would for a key already present, and re-indexes it.
  template <typename Change>
  bool rewrite(const Key& key, Change&& change) {
    const Value* value = map_.find(key);
    if (value == nullptr) return false;
    auto [old_which, old_time] = Indexer::place(*value);
    auto node = indexes_[old_which].extract({old_time, key});
    map_.rewrite(key, std::forward<Change>(change));
    auto [which, time] = Indexer::place(*map_.find(key));
    node.value().first = time;
    indexes_[which].insert(std::move(node));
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

// A bounded map for a table written once per relayed frame, whose writes
// arrive in (nearly) time order: the same eviction of the oldest write and
// expiry by time as IndexedMap with one index, at hash-table cost. The write
// order and the time order are queues of (sequence, key) records that go
// stale when their key is rewritten or removed; a record is live while the
// key still holds its sequence. Times that arrive out of order wait in a
// min-heap beside the in-order queue. Whatever leaves in key order is sorted
// first: the hash table's own order never reaches an output.
template <typename Key, typename Value, typename Indexer, typename KeyHash>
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

  // The keys whose value satisfies `pred`, in key order.
  template <typename Pred>
  std::vector<Key> keys_where(Pred&& pred) const {
    std::vector<Key> out;
    for (const auto& [key, slot] : entries_) {
      if (pred(slot.value)) out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Key> keys() const {
    return keys_where([](const Value&) { return true; });
  }

  // Inserts or rewrites `key`; a rewrite makes the entry the newest and never
  // evicts. Returns the entry evicted to make room: the one written longest ago.
  Evicted insert(const Key& key, Value value) {
    const std::uint64_t time = Indexer::place(value).second;
    auto it = entries_.find(key);
    Evicted evicted;
    if (it != entries_.end()) {
      it->second.seq = next_seq_++;
      it->second.value = std::move(value);
      record(key, it->second.seq, time);
      return evicted;
    }
    if (entries_.size() >= cap_) evicted = evict_oldest();
    const std::uint64_t seq = next_seq_++;
    entries_.emplace(key, Slot{seq, std::move(value)});
    record(key, seq, time);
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
    while (!in_order_.empty() && (!live(in_order_.front()) || expired(in_order_.front().time))) {
      if (live(in_order_.front())) {
        entries_.erase(in_order_.front().key);
        ++removed;
      }
      in_order_.pop_front();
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

 private:
  struct Slot {
    std::uint64_t seq = 0;
    Value value;
  };
  struct Record {
    std::uint64_t time = 0;
    std::uint64_t seq = 0;
    Key key;
  };
  // Orders the heap so that its front is the earliest time.
  struct LaterFirst {
    bool operator()(const Record& a, const Record& b) const { return a.time > b.time; }
  };

  bool live(const Record& r) const {
    auto it = entries_.find(r.key);
    return it != entries_.end() && it->second.seq == r.seq;
  }

  void record(const Key& key, std::uint64_t seq, std::uint64_t time) {
    writes_.push_back(Record{time, seq, key});
    if (in_order_.empty() || in_order_.back().time <= time) {
      in_order_.push_back(Record{time, seq, key});
    } else {
      late_.push_back(Record{time, seq, key});
      std::push_heap(late_.begin(), late_.end(), LaterFirst{});
    }
    // Stale records are dropped when the queues outgrow the table, so the
    // queues stay within a constant factor of it and the cost is amortised.
    if (writes_.size() + in_order_.size() + late_.size() > 6 * entries_.size() + 1024) compact();
  }

  Evicted evict_oldest() {
    while (!writes_.empty()) {
      const Record oldest = writes_.front();
      writes_.pop_front();
      if (!live(oldest)) continue;
      auto it = entries_.find(oldest.key);
      Evicted out(std::in_place, oldest.key, std::move(it->second.value));
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  void compact() {
    auto stale = [this](const Record& r) { return !live(r); };
    std::erase_if(writes_, stale);
    std::erase_if(in_order_, stale);
    std::erase_if(late_, stale);
    std::make_heap(late_.begin(), late_.end(), LaterFirst{});
  }

  std::unordered_map<Key, Slot, KeyHash> entries_;
  std::deque<Record> writes_;
  std::deque<Record> in_order_;
  std::vector<Record> late_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t cap_;
};

// Hashes a key that is itself a hash: its first eight bytes are already
// evenly spread.
struct HashKeyHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& key) const {
    static_assert(N >= sizeof(std::uint64_t));
    std::uint64_t v = 0;
    std::memcpy(&v, key.data(), sizeof v);
    return static_cast<std::size_t>(v);
  }
};

}  // namespace quonet_core::transport::storage_detail
