// Drives the storage and a deliberately naive model of it with the same long
// seeded streams of random operations and checks that they agree. The model
// keeps every table as a vector of (key, write sequence, value) rows and
// answers every query by scanning them, with the expiry rules written out
// directly, so it shares nothing with the indexes of the real storage.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quonet_core/transport/storage.h"

namespace quonet_core::transport {
namespace {

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();
using u128 = unsigned __int128;

// A time later than now counts as age 0, which keeps the unsigned subtraction from wrapping: now 5
// and time 8 give 0, not a value near 2^64.
std::uint64_t naive_age(std::uint64_t now, std::uint64_t time) { return time > now ? 0 : now - time; }

// Holds at most one row per key and, through put, at most `cap` rows. A row's position in the
// vector says nothing about its age, because rewriting a key updates the row where it stands;
// write order lives in `seq` alone.
template <typename V>
struct NaiveTable {
  struct Row {
    Hash16 key;
    std::uint64_t seq;
    V value;
  };
  std::vector<Row> rows;
  std::uint64_t next_seq = 0;
  std::uint64_t cap = 1;

  // The pointer is good until the next put of a new key or the next erase. Changing the value
  // through it leaves `seq` alone, so an edit in place does not make the row younger for eviction.
  Row* row(const Hash16& key) {
    for (auto& r : rows) {
      if (r.key == key) return &r;
    }
    return nullptr;
  }
  const V* find(const Hash16& key) const {
    for (const auto& r : rows) {
      if (r.key == key) return &r.value;
    }
    return nullptr;
  }
  // Rows from the oldest write to the newest.
  std::vector<const Row*> by_age() const {
    // Holds pointers into `rows`, so the result must be used before the vector changes.
    std::vector<const Row*> out;
    for (const auto& r : rows) out.push_back(&r);
    std::sort(out.begin(), out.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
    return out;
  }
  // `victim` picks the key to evict from the rows in write order.
  template <typename Victim>
  std::optional<Row> put(const Hash16& key, V value, Victim victim) {
    // Writing an existing key evicts nothing, even in a full table, but gives the row a fresh
    // sequence number and so moves it to the young end of the eviction order.
    if (Row* r = row(key)) {
      r->seq = next_seq++;
      r->value = std::move(value);
      return std::nullopt;
    }
    std::optional<Row> evicted;
    // Eviction comes before the insert, so the victim function never sees the new key. It needs at
    // least one row to choose from, hence a cap of 1 or more. With a cap of 7, the eighth distinct
    // key pushes one row out.
    if (rows.size() >= cap) {
      // The victim is taken as a key by value, because the row pointers handed to the function die
      // with the erase below.
      Hash16 gone = victim(by_age());
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == gone; });
      evicted = *it;
      rows.erase(it);
    }
    rows.push_back({key, next_seq++, std::move(value)});
    return evicted;
  }
  // The plain form evicts the row whose last write is oldest; tables with their own rule pass a
  // victim function instead.
  std::optional<Row> put(const Hash16& key, V value) {
    return put(key, std::move(value), [](const std::vector<const Row*>& order) { return order.front()->key; });
  }
  // Hands back the removed value, so that a test can compare it directly with what the storage
  // returns for the same removal.
  std::optional<V> erase(const Hash16& key) {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it->key == key) {
        V v = it->value;
        rows.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }
  // Removes the rows `doomed`(value) picks and returns them in key order.
  template <typename Doomed>
  std::vector<std::pair<Hash16, V>> erase_if(Doomed doomed) {
    // Copies the doomed rows first and erases them by key afterwards, since erasing during the
    // scan would shift the rows under it. The sort matters too: callers compare this list element
    // by element with the storage's, so the order is part of the check.
    std::vector<std::pair<Hash16, V>> out;
    for (const auto& r : rows) {
      if (doomed(r.value)) out.emplace_back(r.key, r.value);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, v] : out) erase(key);
    return out;
  }
  std::vector<Hash16> keys() const {
    std::vector<Hash16> out;
    for (const auto& r : rows) out.push_back(r.key);
    std::sort(out.begin(), out.end());
    return out;
  }
};

template <typename V>
std::vector<Hash16> keys_of(const std::vector<std::pair<Hash16, V>>& pairs) {
  std::vector<Hash16> out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

// The model of the whole storage: one naive table for each table under test, plus the rules that
// span tables or go beyond evicting the oldest write. Its methods return the same shape of result
// as the storage calls they are compared with.
struct NaiveStorage {
  explicit NaiveStorage(const StorageCaps& c) {
    // Several tables share one configured cap but fill and evict separately; with 13 paths allowed
    // there may also be 13 path states, 13 path requests and 13 discovery requests.
    paths.cap = path_states.cap = path_requests.cap = discovery.cap = c.paths;
    reverse.cap = c.reverse_table;
    links.cap = c.link_table;
    announce_table.cap = c.announce_table;
    cache.cap = rates.cap = ratchets.cap = uses.cap = c.destinations;
    lc_map.cap = lc_known.cap = ratchet_keys.cap = c.local_clients;
    receipts.cap = c.receipts;
    identities.cap = c.known_identities;
  }

  NaiveTable<PathEntry> paths;
  NaiveTable<PathState> path_states;
  NaiveTable<ReverseEntry> reverse;
  NaiveTable<LinkEntry> links;
  NaiveTable<AnnounceEntry> announce_table;
  NaiveTable<Bytes> cache;
  NaiveTable<AnnounceRateEntry> rates;
  NaiveTable<Receipt> receipts;
  // Receipts pushed out of the full table while still pending, oldest eviction first. They wait
  // here until the next expire_receipts reports them, so their loss does not go unnoticed.
  std::vector<Receipt> culled;
  NaiveTable<std::uint64_t> path_requests;
  NaiveTable<KnownIdentity> identities;
  NaiveTable<KnownRatchet> ratchets;
  NaiveTable<InterfaceId> lc_map;
  NaiveTable<std::uint64_t> lc_known;
  NaiveTable<DiscoveryPathRequest> discovery;
  NaiveTable<Bytes> ratchet_keys;
  NaiveTable<DestinationUse> uses;

  void insert_receipt(const Hash16& key, const Receipt& r) {
    auto evicted = receipts.put(key, r);
    // Only an evicted receipt with status 0 is remembered; a finished one has nothing left to
    // report. Overwriting a key evicts nothing, so the replaced receipt is not remembered either.
    if (evicted && evicted->value.status == 0) {
      // The list is bounded by the same cap as the table. With a cap of 7, an eighth culled
      // receipt drops the first one.
      if (culled.size() >= receipts.cap) culled.erase(culled.begin());
      culled.push_back(evicted->value);
    }
  }
  std::vector<Receipt> expire_receipts(std::uint64_t now) {
    // The result is ordered: culled receipts first, in eviction order, then the timed-out ones in
    // key order. The culled list is emptied here, so each of its receipts is reported once.
    std::vector<Receipt> out = culled;
    culled.clear();
    // The comparison is strict: a receipt sent at 100 with timeout 5 is still pending at 105 and
    // fails at 106.
    auto failed = receipts.erase_if([&](const Receipt& r) { return r.status == 0 && naive_age(now, r.sent_at) > r.timeout; });
    for (const auto& [k, r] : failed) out.push_back(r);
    // Finished receipts go without being reported, once their age exceeds the timeout by more than
    // 30000. The sum is done in 128 bits because test timeouts come close to MAX64 and would wrap
    // in 64, making the receipt look long overdue.
    receipts.erase_if([&](const Receipt& r) {
      return r.status != 0 && u128(naive_age(now, r.sent_at)) > u128(r.timeout) + 30000;
    });
    return out;
  }
  std::optional<std::uint64_t> earliest_receipt_timeout() const {
    std::optional<u128> best;
    for (const auto& r : receipts.rows) {
      if (r.value.status != 0) continue;
      // The deadline saturates at MAX64 instead of wrapping: sent at MAX64 - 1 with timeout 5
      // gives MAX64, not 3, which would wrongly win as the earliest.
      u128 t = std::min<u128>(u128(r.value.sent_at) + r.value.timeout, MAX64);
      if (!best || t < *best) best = t;
    }
    if (!best) return std::nullopt;
    return static_cast<std::uint64_t>(*best);
  }
  std::vector<std::pair<Hash16, LinkEntry>> expire_links(std::uint64_t now, std::uint64_t timeout) {
    return links.erase_if([&](const LinkEntry& e) {
      // The two kinds of link expire by different clocks: a validated one by how long it has been
      // idle, an unvalidated one by an absolute proof deadline. Both tests are strict, so a link
      // exactly at its limit stays.
      return e.validated ? naive_age(now, e.timestamp) > timeout : e.proof_timeout < now;
    });
  }
  std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t timeout) const {
    std::optional<u128> best;
    for (const auto& r : links.rows) {
      // Mirrors the two clocks of expire_links, with the idle deadline capped at MAX64. Because
      // expiry is strict, a run at the returned time itself removes nothing; the link goes one
      // unit later.
      u128 t = r.value.validated ? std::min<u128>(u128(r.value.timestamp) + timeout, MAX64) : r.value.proof_timeout;
      if (!best || t < *best) best = t;
    }
    if (!best) return std::nullopt;
    return static_cast<std::uint64_t>(*best);
  }
  // The retransmit times a tick can act on: entries without a packet are
  // never emitted.
  std::optional<std::uint64_t> earliest_announce_retransmit() const {
    std::optional<std::uint64_t> best;
    for (const auto& r : announce_table.rows) {
      const AnnounceEntry& e = r.value;
      // Retry and rebroadcast counts are not looked at here, so a finished entry with a timer and
      // a packet still counts, whereas announce_entries_due tests those counts first.
      if (!e.retransmit_timeout || e.packet.empty()) continue;
      if (!best || *e.retransmit_timeout < *best) best = *e.retransmit_timeout;
    }
    return best;
  }
  // The entries the announce table run finishes, finds past their echo
  // window or finds due, straight from its tests.
  std::vector<Hash16> announce_entries_due(std::uint64_t now, std::uint64_t window) const {
    std::vector<Hash16> out;
    for (const auto& key : announce_table.keys()) {
      const AnnounceEntry& e = *announce_table.find(key);
      // The order of the tests matters. A finished entry is listed whatever its timer says; one
      // without a timer is judged by its age against the window, with age equal to the window
      // counting; one with a timer needs that time reached and a packet to send. An entry with a
      // due timer and an empty packet is therefore left out.
      if (e.retries > 1 || e.local_rebroadcasts > 1) {
        out.push_back(key);
      } else if (!e.retransmit_timeout) {
        if (naive_age(now, e.timestamp) >= window) out.push_back(key);
      } else if (*e.retransmit_timeout <= now && !e.packet.empty()) {
        out.push_back(key);
      }
    }
    return out;
  }
  std::optional<std::uint64_t> earliest_path_expiry() const {
    std::optional<std::uint64_t> best;
    for (const auto& r : paths.rows) {
      if (!best || r.value.expires < *best) best = r.value.expires;
    }
    return best;
  }
  void prune_path_states() {
    // keys() returns a copy, so erasing inside the loop does not disturb it. Announce rates are
    // pruned by the same rule: no path, no row.
    for (const auto& key : path_states.keys()) {
      if (!paths.find(key)) path_states.erase(key);
    }
    for (const auto& key : rates.keys()) {
      if (!paths.find(key)) rates.erase(key);
    }
  }
  void insert_cached_announce(const Hash16& key, Bytes packet) {
    cache.put(key, std::move(packet), [&](const std::vector<const NaiveTable<Bytes>::Row*>& order) {
      // Looks for the oldest write that is not retained, but only among the 64 oldest. If all of
      // those are retained, the oldest goes in spite of it: with 70 rows and the first 64
      // retained, row 0 is evicted even when row 64 is free to go. The victim's use record is left
      // behind until the next cull.
      for (std::size_t i = 0; i < order.size() && i < 64; ++i) {
        const DestinationUse* use = uses.find(order[i]->key);
        if (!use || !use->retained) return order[i]->key;
      }
      return order.front()->key;
    });
  }
  bool mark_used(const Hash16& key, std::uint64_t now) {
    // A use record can only be made for a destination whose announce is cached. Retained data
    // keeps its record untouched, so the return value tells whether one was written.
    if (!cache.find(key)) return false;
    const DestinationUse* use = uses.find(key);
    if (use && use->retained) return false;
    uses.put(key, DestinationUse{false, now});
    return true;
  }
  // Unlike mark_used, this overwrites a record of either kind, which is how retaining and
  // unretaining switch a destination back and forth. It still needs a cached announce.
  bool set_use(const Hash16& key, bool retained, std::uint64_t time) {
    if (!cache.find(key)) return false;
    uses.put(key, DestinationUse{retained, time});
    return true;
  }
  void cull(const std::set<Hash16>& keep, std::uint64_t now) {
    for (const auto& key : cache.keys()) {
      // A path or a place in `keep` protects an entry outright. Otherwise it goes at once if it
      // has no use record, or if its record is not retained and has been idle for more than
      // 756000000; an entry idle for exactly that long stays.
      if (paths.find(key) || keep.contains(key)) continue;
      const DestinationUse* use = uses.find(key);
      if (!use || (!use->retained && naive_age(now, use->time) > 756000000)) cache.erase(key);
    }
    // This pass has to follow the one above, so that use records of announces erased there go in
    // the same cull, along with those orphaned by earlier evictions.
    for (const auto& key : uses.keys()) {
      if (!cache.find(key)) uses.erase(key);
    }
  }
};

// Records what the storage tells a persistent store.
struct RecordingObserver final : StorageObserver {
  void known_identity_inserted(const Hash16&, const KnownIdentity&) override {}
  void known_ratchet_inserted(const Hash16&, const Hash32&, std::uint64_t) override {}
  void ratchet_keys_inserted(const Hash16&, ByteView) override {}
  void known_ratchets_expired(std::span<const Hash16> destinations) override {
    // The keys are copied because the harness reads them after the storage call has returned, when
    // the span may no longer point at anything.
    expired.assign(destinations.begin(), destinations.end());
  }
  void append_table_sizes(std::vector<StorageTableSize>&) const override {}
  std::vector<Hash16> expired;
};

// The operations a test case can mix. A case lists an operation several times to make it more
// likely, since run() picks uniformly from the list.
enum class Op {
  InsertPath, RemovePath, ExpirePaths, RemovePathsOnInterface, SetPathState, PrunePathStates, InsertAnnounceRate,
  InsertCachedAnnounce, MarkUsed, Retain, Unretain, Cull,
  InsertReverse, RemoveReverse, ExpireReverse, RemoveReverseOnInterface,
  InsertLink, ChangeLink, ExpireLinks, RemoveLinksOnInterface,
  InsertReceipt, ExpireReceipts,
  InsertPathRequest, ExpirePathRequests, InsertDiscovery, RemoveDiscovery, ExpireDiscovery,
  InsertRatchet, ExpireRatchets, InsertLocalClientDest, RemoveLocalClientDests, InsertLocalClientKnown,
  ExpireLocalClientKnown, InsertIdentity, InsertRatchetKeys, InsertAnnounceEntry, RemoveAnnounceEntry,
  ChangeAnnounceEntry,
};

// Feeds the storage and the model the same random operations with the same arguments, comparing
// return values at each step where there is one, and the full contents at intervals.
class Harness {
 public:
  Harness(const StorageCaps& caps, std::size_t pool_size, std::uint64_t seed)
      : storage_(new_embedded_storage(caps)), model_(caps), rng_(seed) {
    storage_.set_observer(&observer_);
    // All keys come from this fixed pool. It has to be larger than the caps under test for
    // eviction to happen, yet small enough that removals and rewrites often hit a key that is
    // present: 20 keys against 7 receipts, for example.
    for (std::size_t i = 0; i < pool_size; ++i) {
      Hash16 key;
      for (auto& b : key) b = static_cast<std::uint8_t>(rng_());
      pool_.push_back(key);
    }
  }

  void run(const std::vector<Op>& ops, int steps, int compare_every) {
    for (int i = 0; i < steps; ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // Time moves by 0 to 3 per step, so several operations can share one instant and the clock
      // never runs backwards.
      now_ += pick(4);
      step(ops[pick(ops.size())]);
      // A failed ASSERT only returns from the function it stands in, so step() and compare_all()
      // come back here as if nothing had happened. Without these checks the loop would carry on
      // with two diverged states and bury the first failure.
      if (::testing::Test::HasFatalFailure()) return;
      if (i % compare_every == 0) {
        compare_all();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // The periodic comparison can miss the tail: with 100000 steps and an interval of 97 the last
    // one falls on step 99910, leaving 89 steps for this call to cover.
    compare_all();
  }

 private:
  std::uint64_t pick(std::uint64_t bound) { return bound == 0 ? 0 : rng_() % bound; }
  bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }
  const Hash16& key() { return pool_[pick(pool_.size())]; }
  // Just the ids 1 to 4, so that removing by interface usually hits several rows at once.
  InterfaceId interface() { return 1 + pick(4); }

  // A time near now, so that expiries often meet their boundaries exactly;
  // now and then one at either end of the range, for the saturating sums.
  std::uint64_t time_near() {
    if (chance(3)) return chance(50) ? pick(3) : MAX64 - pick(3);
    // Gives now - 12 to now + 3. The few future times exercise the rule that such entries have age
    // 0.
    return now_ - 12 + pick(16);
  }
  std::uint64_t age() {
    if (chance(3)) return chance(50) ? 0 : MAX64 - pick(3);
    // Limits of 0 to 9 lie within the spread of time_near, so ages fall below, on and above them.
    return pick(10);
  }

  PathEntry path() {
    PathEntry e;
    for (std::uint64_t i = 0, n = pick(3); i < n; ++i) e.random_blobs.push_back(RandomBlob{static_cast<std::uint8_t>(i)});
    e.expires = time_near();
    e.interface = interface();
    if (chance(50)) e.next_hop = key();
    e.hops = static_cast<std::uint8_t>(pick(5));
    return e;
  }
  LinkEntry link() {
    LinkEntry e;
    e.destination_hash = key();
    e.timestamp = time_near();
    e.next_hop_interface = interface();
    e.receiving_interface = interface();
    e.proof_timeout = time_near();
    e.hops = static_cast<std::uint8_t>(pick(3));
    e.validated = chance(50);
    return e;
  }
  Receipt receipt() {
    Receipt r;
    r.packet_hash[0] = static_cast<std::uint8_t>(pick(256));
    // One receipt in five is sent 30000 to 30011 ago. With the usual timeouts of 0 to 9, that puts
    // finished receipts on both sides of the point where they are dropped.
    r.sent_at = chance(20) ? now_ - 30000 - pick(12) : time_near();
    r.timeout = age();
    r.status = chance(60) ? RECEIPT_PENDING : static_cast<std::uint8_t>(1 + pick(2));
    return r;
  }
  // Use-record times straddling the cache's idle limit at the next cull.
  std::uint64_t use_time() { return chance(50) ? now_ - 756000000 - 4 + pick(8) : time_near(); }

  // Applies one operation to both sides. Each case draws its random values into locals first, so
  // that storage and model get the same arguments. It returns void because ASSERT macros require
  // that.
  void step(Op op) {
    auto& s = storage_;
    auto& m = model_;
    switch (op) {
      case Op::InsertPath: {
        Hash16 k = key();
        PathEntry e = path();
        s.insert_path(k, e);
        m.paths.put(k, e);
        break;
      }
      case Op::RemovePath: {
        Hash16 k = key();
        ASSERT_EQ(s.remove_path(k), m.paths.erase(k));
        break;
      }
      case Op::ExpirePaths: {
        std::uint64_t t = time_near();
        // A path expires strictly before t, so one with `expires` equal to t survives. Now and
        // then t lies close to MAX64 and clears nearly the whole table.
        ASSERT_EQ(s.expire_paths(t), keys_of(m.paths.erase_if([&](const PathEntry& e) { return e.expires < t; })));
        break;
      }
      case Op::RemovePathsOnInterface: {
        InterfaceId i = interface();
        ASSERT_EQ(s.remove_paths_on_interface(i),
                  keys_of(m.paths.erase_if([&](const PathEntry& e) { return e.interface == i; })));
        break;
      }
      case Op::SetPathState: {
        Hash16 k = key();
        auto state = static_cast<PathState>(pick(2));
        s.set_path_state(k, state);
        m.path_states.put(k, state);
        break;
      }
      case Op::PrunePathStates:
        s.prune_path_states();
        m.prune_path_states();
        break;
      case Op::InsertAnnounceRate: {
        Hash16 k = key();
        AnnounceRateEntry e{time_near(), time_near(), static_cast<std::uint8_t>(pick(4))};
        s.insert_announce_rate(k, e);
        m.rates.put(k, e);
        break;
      }
      case Op::InsertCachedAnnounce: {
        Hash16 k = key();
        Bytes b(1 + pick(4), static_cast<std::uint8_t>(pick(256)));
        s.insert_cached_announce(k, b);
        m.insert_cached_announce(k, b);
        break;
      }
      case Op::MarkUsed: {
        Hash16 k = key();
        std::uint64_t t = use_time();
        ASSERT_EQ(s.mark_destination_used(k, t), m.mark_used(k, t));
        break;
      }
      case Op::Retain:
      case Op::Unretain: {
        Hash16 k = key();
        std::uint64_t t = use_time();
        bool retained = op == Op::Retain;
        bool got = retained ? s.retain_destination_data(k, t) : s.unretain_destination_data(k, t);
        ASSERT_EQ(got, m.set_use(k, retained, t));
        break;
      }
      case Op::Cull: {
        std::set<Hash16> keep;
        for (int i = 0, n = static_cast<int>(pick(6)); i < n; ++i) keep.insert(key());
        // Now and then a time that puts one use record right at the idle limit.
        std::uint64_t t = now_;
        if (!m.uses.rows.empty() && chance(50)) {
          // Places the chosen record at an age of one below the limit, exactly on it, or one
          // above; only the last may be culled, which catches a comparison that is off by one.
          t = m.uses.rows[pick(m.uses.rows.size())].value.time + 756000000 - 1 + pick(3);
        }
        s.cull_announce_cache(keep, t);
        m.cull(keep, t);
        // A wrong cull can heal itself at the next one: look at once.
        ASSERT_EQ(s.announce_cache_keys(), m.cache.keys());
        // destination_use reports records that are not retained and destination_use_entry the
        // retained ones, so either of them answering means that a record exists.
        for (const auto& k : pool_) ASSERT_EQ(s.destination_use(k).has_value() || s.destination_use_entry(k), m.uses.find(k) != nullptr);
        break;
      }
      case Op::InsertReverse: {
        Hash16 k = key();
        ReverseEntry e{time_near(), interface(), interface()};
        s.insert_reverse_entry(k, e);
        m.reverse.put(k, e);
        break;
      }
      case Op::RemoveReverse: {
        Hash16 k = key();
        ASSERT_EQ(s.remove_reverse_entry(k), m.reverse.erase(k));
        break;
      }
      case Op::ExpireReverse: {
        std::uint64_t t = time_near();
        std::uint64_t a = age();
        ASSERT_EQ(s.expire_reverse_entries(t, a),
                  m.reverse.erase_if([&](const ReverseEntry& e) { return naive_age(t, e.timestamp) > a; }).size());
        break;
      }
      case Op::RemoveReverseOnInterface: {
        InterfaceId i = interface();
        s.remove_reverse_entries_on_interface(i);
        // An entry is dropped if either of its sides used the interface, since it could no longer
        // route a reply.
        m.reverse.erase_if([&](const ReverseEntry& e) { return e.receiving_interface == i || e.outbound_interface == i; });
        break;
      }
      case Op::InsertLink: {
        Hash16 k = key();
        LinkEntry e = link();
        s.insert_link_entry(k, e);
        // Unproven before proven, oldest write first; a handshake still in
        // flight gives way to a proven link idle for longer than that.
        m.links.put(k, e, [&](const std::vector<const NaiveTable<LinkEntry>::Row*>& order) {
          const NaiveTable<LinkEntry>::Row* unproven = nullptr;
          const NaiveTable<LinkEntry>::Row* proven = nullptr;
          // The rows come oldest write first, so the first hit of each kind is the one written
          // longest ago, which need not be the one with the smallest timestamp.
          for (const auto* r : order) {
            if (!r->value.validated && unproven == nullptr) unproven = r;
            if (r->value.validated && proven == nullptr) proven = r;
          }
          auto aged = [&](const NaiveTable<LinkEntry>::Row* r) {
            // Age is measured against the new link's own timestamp, as the insert is given no
            // clock. A row stamped 0 to 2, or a new link stamped near MAX64, is enough to pass the
            // 24000 mark.
            return r != nullptr && naive_age(e.timestamp, r->value.timestamp) >= 24000;
          };
          // An unproven link aged 10 next to a proven one aged 30000 means the proven one goes; if
          // both are aged, or neither is, the unproven one goes. The last line can rely on one of
          // the two existing, because eviction runs only on a full table.
          if (aged(unproven)) return unproven->key;
          if (aged(proven)) return proven->key;
          return unproven != nullptr ? unproven->key : proven->key;
        });
        break;
      }
      case Op::ChangeLink: {
        Hash16 k = key();
        std::uint64_t ts = time_near();
        std::uint64_t proof = time_near();
        bool flip = chance(50);
        // The lambda runs once on each side, so it uses only values drawn beforehand. It rewrites
        // the fields that expiry and eviction depend on without a new insert: the storage has to
        // pick up the new deadline, while the link keeps its place in write order.
        auto change = [&](LinkEntry& e) {
          e.timestamp = ts;
          e.proof_timeout = proof;
          if (flip) e.validated = !e.validated;
          e.remaining_hops = 7;
        };
        LinkEntry* mine = m.links.row(k) ? &m.links.row(k)->value : nullptr;
        if (mine) change(*mine);
        ASSERT_EQ(s.get_link_entry_mut(k, change), mine != nullptr);
        break;
      }
      case Op::ExpireLinks: {
        std::uint64_t t = time_near();
        std::uint64_t timeout = age();
        // The deadline is compared before the expiry with the same timeout, while the links that
        // are about to go are still there to determine it.
        ASSERT_EQ(s.earliest_link_deadline(timeout), m.earliest_link_deadline(timeout));
        ASSERT_EQ(s.expire_link_entries(t, timeout), m.expire_links(t, timeout));
        break;
      }
      case Op::RemoveLinksOnInterface: {
        InterfaceId i = interface();
        ASSERT_EQ(s.remove_link_entries_on_interface(i), m.links.erase_if([&](const LinkEntry& e) {
          return e.next_hop_interface == i || e.receiving_interface == i;
        }));
        break;
      }
      case Op::InsertReceipt: {
        Hash16 k = key();
        Receipt r = receipt();
        s.insert_receipt(k, r);
        m.insert_receipt(k, r);
        break;
      }
      case Op::ExpireReceipts: {
        std::uint64_t t = time_near();
        ASSERT_EQ(s.expire_receipts(t), m.expire_receipts(t));
        break;
      }
      case Op::InsertPathRequest: {
        Hash16 k = key();
        std::uint64_t t = time_near();
        s.insert_path_request_time(k, t);
        m.path_requests.put(k, t);
        break;
      }
      case Op::ExpirePathRequests: {
        std::uint64_t t = time_near();
        std::uint64_t a = age();
        s.expire_path_requests(t, a);
        // The storage call returns nothing, so a difference shows only at the next compare_all.
        // With a limit of 0 the table is emptied, because an age of 0 already meets it.
        m.path_requests.erase_if([&](std::uint64_t time) { return naive_age(t, time) >= a; });
        break;
      }
      case Op::InsertDiscovery: {
        Hash16 k = key();
        DiscoveryPathRequest r{interface(), time_near()};
        s.insert_discovery_path_request(k, r);
        m.discovery.put(k, r);
        break;
      }
      case Op::RemoveDiscovery: {
        Hash16 k = key();
        s.remove_discovery_path_request(k);
        m.discovery.erase(k);
        break;
      }
      case Op::ExpireDiscovery: {
        std::uint64_t t = time_near();
        ASSERT_EQ(s.expire_discovery_path_requests(t),
                  m.discovery.erase_if([&](const DiscoveryPathRequest& r) { return t >= r.timeout; }).size());
        break;
      }
      case Op::InsertRatchet: {
        Hash16 k = key();
        Hash32 ratchet{};
        ratchet[0] = static_cast<std::uint8_t>(pick(256));
        std::uint64_t t = time_near();
        s.insert_known_ratchet(k, ratchet, t);
        m.ratchets.put(k, KnownRatchet{ratchet, t});
        break;
      }
      case Op::ExpireRatchets: {
        std::uint64_t t = time_near();
        std::uint64_t a = age();
        // Cleared first, so that keys from an earlier run cannot pass for this one's if the
        // storage has nothing to report and does not call the observer.
        observer_.expired.clear();
        std::size_t removed = s.expire_known_ratchets(t, a);
        auto expected = keys_of(m.ratchets.erase_if([&](const KnownRatchet& r) { return naive_age(t, r.time) >= a; }));
        ASSERT_EQ(removed, expected.size());
        ASSERT_EQ(observer_.expired, expected);
        break;
      }
      case Op::InsertLocalClientDest: {
        Hash16 k = key();
        InterfaceId i = interface();
        s.insert_local_client_dest(i, k);
        // This map is not compared key by key; a mistake in it shows through its row count in the
        // table sizes.
        m.lc_map.put(k, i);
        break;
      }
      case Op::RemoveLocalClientDests: {
        InterfaceId i = interface();
        s.remove_local_client_dests_on(i);
        m.lc_map.erase_if([&](InterfaceId v) { return v == i; });
        break;
      }
      case Op::InsertLocalClientKnown: {
        Hash16 k = key();
        std::uint64_t t = time_near();
        s.insert_local_client_known_dest(k, t);
        m.lc_known.put(k, t);
        break;
      }
      case Op::ExpireLocalClientKnown: {
        std::uint64_t t = time_near();
        std::uint64_t a = age();
        ASSERT_EQ(s.expire_local_client_known_dests(t, a),
                  m.lc_known.erase_if([&](std::uint64_t time) { return naive_age(t, time) >= a; }).size());
        break;
      }
      case Op::InsertIdentity: {
        Hash16 k = key();
        KnownIdentity id;
        id.public_key[0] = static_cast<std::uint8_t>(pick(256));
        id.app_data = Bytes(pick(3), 0x61);
        id.time = time_near();
        s.insert_known_identity(k, id);
        m.identities.put(k, id);
        break;
      }
      case Op::InsertRatchetKeys: {
        Hash16 k = key();
        Bytes b(1 + pick(3), static_cast<std::uint8_t>(pick(256)));
        s.insert_ratchet_keys(k, b);
        m.ratchet_keys.put(k, b);
        break;
      }
      case Op::InsertAnnounceEntry: {
        Hash16 k = key();
        AnnounceEntry e;
        if (!chance(20)) e.retransmit_timeout = time_near();
        // A quarter of the packets are empty, which gives entries that have a timer but must not
        // count as due.
        e.packet = Bytes(pick(4), 0x33);
        e.timestamp = time_near();
        // Counts run from 0 to 2, and only 2 makes an entry finished, so unfinished and finished
        // entries both turn up.
        e.retries = static_cast<std::uint8_t>(pick(3));
        e.local_rebroadcasts = static_cast<std::uint8_t>(pick(3));
        s.insert_announce_entry(k, e);
        m.announce_table.put(k, e);
        break;
      }
      case Op::RemoveAnnounceEntry: {
        Hash16 k = key();
        ASSERT_EQ(s.remove_announce_entry(k), m.announce_table.erase(k));
        break;
      }
      case Op::ChangeAnnounceEntry: {
        Hash16 k = key();
        AnnounceEntry* mine = m.announce_table.row(k) ? &m.announce_table.row(k)->value : nullptr;
        // Changes that move the entry between the schedule's states.
        const std::size_t how = pick(4);
        const std::uint64_t at = time_near();
        // Of the four changes, the first two push an entry towards finished, the third takes it
        // off the timer and the last sets a new time. The storage's schedule has to follow each of
        // them although nothing is inserted.
        auto change = [&](AnnounceEntry& e) {
          if (how == 0) ++e.retries;
          if (how == 1) ++e.local_rebroadcasts;
          if (how == 2) e.retransmit_timeout.reset();
          if (how == 3) e.retransmit_timeout = at;
        };
        ASSERT_EQ(s.announce_entry_mut(k, change), mine != nullptr);
        if (mine) change(*mine);
        break;
      }
    }
  }

  template <typename V, typename Get>
  void compare_table(const char* what, const NaiveTable<V>& table, Get get) {
    SCOPED_TRACE(what);
    // Asks for each key of the pool, present or not, so a row the storage should have dropped is
    // noticed just as a missing one is. The getters passed in return a pointer that is null when
    // there is no row.
    for (const auto& k : pool_) {
      const V* mine = table.find(k);
      auto theirs = get(k);
      ASSERT_EQ(theirs != nullptr, mine != nullptr);
      if (mine) {
        ASSERT_EQ(*theirs, *mine);
      }
    }
  }

  void compare_all() {
    auto& s = storage_;
    auto& m = model_;
    compare_table("paths", m.paths, [&](const Hash16& k) { return s.get_path(k); });
    compare_table("reverse", m.reverse, [&](const Hash16& k) { return s.get_reverse_entry(k); });
    compare_table("links", m.links, [&](const Hash16& k) { return s.get_link_entry(k); });
    compare_table("announce table", m.announce_table, [&](const Hash16& k) { return s.get_announce_entry(k); });
    compare_table("cache", m.cache, [&](const Hash16& k) { return s.get_cached_announce(k); });
    compare_table("rates", m.rates, [&](const Hash16& k) { return s.get_announce_rate(k); });
    compare_table("receipts", m.receipts, [&](const Hash16& k) { return s.get_receipt(k); });
    compare_table("identities", m.identities, [&](const Hash16& k) { return s.get_known_identity(k); });
    compare_table("discovery", m.discovery, [&](const Hash16& k) { return s.get_discovery_path_request(k); });
    for (const auto& k : pool_) {
      const PathState* state = m.path_states.find(k);
      ASSERT_EQ(s.get_path_state(k), state ? std::optional(*state) : std::nullopt);
      const std::uint64_t* requested = m.path_requests.find(k);
      ASSERT_EQ(s.get_path_request_time(k), requested ? std::optional(*requested) : std::nullopt);
      ASSERT_EQ(s.is_local_client_known_dest(k), m.lc_known.find(k) != nullptr);
      const Bytes* keys = m.ratchet_keys.find(k);
      ASSERT_EQ(s.ratchet_key_entries(k), keys ? std::optional(*keys) : std::nullopt);
      const DestinationUse* use = m.uses.find(k);
      ASSERT_EQ(s.destination_use_entry(k), use && use->retained);
      // A record that is retained must not give out its time here; it is visible only through
      // destination_use_entry.
      ASSERT_EQ(s.destination_use(k), use && !use->retained ? std::optional(use->time) : std::nullopt);
    }
    std::vector<std::pair<Hash16, PathEntry>> paths;
    for (const auto& k : m.paths.keys()) paths.emplace_back(k, *m.paths.find(k));
    ASSERT_EQ(s.path_destinations(), paths);
    ASSERT_EQ(s.announce_table_keys(), m.announce_table.keys());
    ASSERT_EQ(s.link_table_keys(), m.links.keys());
    ASSERT_EQ(s.reverse_table_keys(), m.reverse.keys());
    ASSERT_EQ(s.announce_cache_keys(), m.cache.keys());
    ASSERT_EQ(s.announce_rate_keys(), m.rates.keys());
    ASSERT_EQ(s.local_client_known_dest_keys(), m.lc_known.keys());
    ASSERT_EQ(s.discovery_path_request_keys(), m.discovery.keys());
    ASSERT_EQ(s.earliest_path_expiry(), m.earliest_path_expiry());
    ASSERT_EQ(s.earliest_receipt_timeout(), m.earliest_receipt_timeout());
    ASSERT_EQ(s.earliest_announce_retransmit(), m.earliest_announce_retransmit());
    // The windows cover the extremes: at 0 each unfinished entry without a timer is listed, at
    // MAX64 none is, because no age gets that high at the clock values used here.
    for (std::uint64_t window : {std::uint64_t{0}, std::uint64_t{5}, MAX64}) {
      ASSERT_EQ(s.announce_entries_due(now_, window), m.announce_entries_due(now_, window)) << window;
    }

    std::vector<std::pair<std::string, std::uint64_t>> sizes;
    for (const auto& row : s.storage_table_sizes()) sizes.emplace_back(row.name, row.entries);
    // The rows are compared in order, names included. This is the only check on the size of tables
    // without a key listing, such as ratchets, culled receipts and the local client map. Tables
    // that no operation writes to must stay at 0.
    std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"packet_cache", 0},
        {"packet_cache_prev", 0},
        {"path_table", m.paths.rows.size()},
        {"path_states", m.path_states.rows.size()},
        {"reverse_table", m.reverse.rows.size()},
        {"link_table", m.links.rows.size()},
        {"announce_table", m.announce_table.rows.size()},
        {"announce_cache", m.cache.rows.size()},
        {"announce_rate_table", m.rates.rows.size()},
        {"receipts", m.receipts.rows.size()},
        {"culled_receipts", m.culled.size()},
        {"path_requests", m.path_requests.rows.size()},
        {"path_request_tags", 0},
        {"path_request_tag_set", 0},
        {"known_identities", m.identities.rows.size()},
        {"known_ratchets", m.ratchets.rows.size()},
        {"local_client_dest_map", m.lc_map.rows.size()},
        {"local_client_known_dests", m.lc_known.rows.size()},
        {"discovery_path_requests", m.discovery.rows.size()},
        {"dest_ratchet_keys", m.ratchet_keys.rows.size()},
        {"known_dest_use", m.uses.rows.size()},
    };
    ASSERT_EQ(sizes, expected);
  }

  EmbeddedStorage storage_;
  NaiveStorage model_;
  RecordingObserver observer_;
  std::mt19937_64 rng_;
  std::vector<Hash16> pool_;
  // Starts high enough that use_time can subtract 756000004 and receipt() 30011 without going
  // below zero.
  std::uint64_t now_ = 2000000000;
};

// One parameter set: the name becomes part of the test's name, `ops` is the weighted mix and
// `pool` the number of distinct keys.
struct DiffCase {
  const char* name;
  std::vector<Op> ops;
  std::size_t pool;
};

// GoogleTest finds this by its name and signature and prints the case's name in messages instead
// of a dump of the struct's bytes.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

// Small caps, so that eviction is constant; the destination cap is above the
// announce cache's 64-entry eviction window so that the window's edge is met.
StorageCaps small_caps() {
  StorageCaps caps;
  caps.packet_cache = 10;
  caps.known_identities = 9;
  caps.paths = 13;
  caps.reverse_table = 11;
  caps.link_table = 12;
  caps.announce_table = 8;
  caps.destinations = 70;
  caps.local_clients = 10;
  caps.receipts = 7;
  return caps;
}

class StorageDiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(StorageDiffTest, AgreesWithNaiveModel) {
  const DiffCase& c = GetParam();
  // The seed depends only on the pool size, so a failing case repeats with the same stream on the
  // next run. Cases with equal pools also share their keys.
  Harness harness(small_caps(), c.pool, 0x5eed0000 + c.pool);
  harness.run(c.ops, 100000, 97);
}

// Each case limits itself to tables that affect one another, so that its steps are not spread thin
// over unrelated ones. The pools are larger than the caps of the tables they fill, for example 80
// keys for 70 cached announces and 14 for 8 announce entries. The names must be unique and made of
// letters, digits and underscores, as GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Tables, StorageDiffTest,
    ::testing::Values(
        // Paths and everything that depends on whether a destination has one.
        DiffCase{"destinations",
                 {Op::InsertPath, Op::InsertPath, Op::RemovePath, Op::ExpirePaths, Op::RemovePathsOnInterface,
                  Op::SetPathState, Op::PrunePathStates, Op::InsertAnnounceRate, Op::InsertCachedAnnounce,
                  Op::InsertCachedAnnounce, Op::InsertCachedAnnounce, Op::MarkUsed, Op::Retain, Op::Retain,
                  Op::Retain, Op::Unretain, Op::Cull},
                 110},
        // Mostly retained data, so that the eviction window's edge is met.
        DiffCase{"announce_cache",
                 {Op::InsertCachedAnnounce, Op::InsertCachedAnnounce, Op::Unretain, Op::Retain, Op::Retain,
                  Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain,
                  Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain,
                  Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain, Op::Retain},
                 80},
        DiffCase{"reverse_and_links",
                 {Op::InsertReverse, Op::InsertReverse, Op::RemoveReverse, Op::ExpireReverse,
                  Op::RemoveReverseOnInterface, Op::InsertLink, Op::InsertLink, Op::ChangeLink, Op::ChangeLink,
                  Op::ExpireLinks, Op::RemoveLinksOnInterface},
                 30},
        DiffCase{"receipts", {Op::InsertReceipt, Op::InsertReceipt, Op::InsertReceipt, Op::ExpireReceipts}, 20},
        DiffCase{"timed_tables",
                 {Op::InsertPathRequest, Op::ExpirePathRequests, Op::InsertDiscovery, Op::RemoveDiscovery,
                  Op::ExpireDiscovery, Op::InsertRatchet, Op::InsertRatchet, Op::ExpireRatchets,
                  Op::InsertLocalClientDest, Op::RemoveLocalClientDests, Op::InsertLocalClientKnown,
                  Op::ExpireLocalClientKnown},
                 90},
        DiffCase{"announce_table",
                 {Op::InsertAnnounceEntry, Op::InsertAnnounceEntry, Op::RemoveAnnounceEntry,
                  Op::ChangeAnnounceEntry, Op::ChangeAnnounceEntry, Op::ChangeAnnounceEntry},
                 14},
        DiffCase{"plain_tables",
                 {Op::InsertIdentity, Op::InsertRatchetKeys, Op::InsertAnnounceEntry, Op::RemoveAnnounceEntry,
                  Op::ChangeAnnounceEntry},
                 20}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonet_core::transport
