#pragma once
// The transport's tables: paths and their states, the reverse and link
// tables, the announce table and cache, announce rates, receipts, path
// requests and their tags, known identities and ratchets, local-client
// destinations, discovery path requests, local ratchet keys, the use records
// of cached announces, and the duplicate-packet cache.
//
// Every table is bounded: a full table evicts the entry written longest ago
// (the announce cache prefers an entry whose data is not retained). Listings
// and expiries run in key order. Expiries and "earliest" queries use time
// indexes kept beside the tables, so the per-tick work is proportional to
// what expires, not to the size of the tables.
//
// The storage is bound statically: the transport is built for this one type.
// The daemon adds persistence through a StorageObserver and the packet-hash
// change counter.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/hash_set.h"
#include "quonet_core/transport/storage_types.h"

namespace quonet_core::transport {

// Told of the storage's rare changes that a persistent store must follow.
// Called after the change took place.
class StorageObserver {
 public:
  virtual ~StorageObserver() = default;
  virtual void known_identity_inserted(const Hash16& destination, const KnownIdentity& record) = 0;
  virtual void known_ratchet_inserted(const Hash16& destination, const Hash32& ratchet, std::uint64_t time) = 0;
  virtual void ratchet_keys_inserted(const Hash16& destination, ByteView keys) = 0;
  // The destinations whose known ratchets expired, in key order.
  virtual void known_ratchets_expired(std::span<const Hash16> destinations) = 0;
  // Rows appended to storage_table_sizes.
  virtual void append_table_sizes(std::vector<StorageTableSize>& rows) const = 0;
  // Lines of the persistence's own tables for the memory diagnostic, each
  // "name: n entries, raw r bytes, estimated e bytes (...)".
  virtual std::string memory_report() const { return {}; }
};

namespace storage_detail {

// Every forwarded packet pushes its path's expiry back: those refreshes
// leave the path filed early until it reaches the front.
struct PathExpiryIndex {
  static constexpr std::size_t INDEXES = 1;
  static constexpr bool LATER_IN_PLACE = true;
  static std::pair<std::size_t, std::uint64_t> place(const PathEntry& e) { return {0, e.expires}; }
};

struct ReverseTimeIndex {
  static constexpr std::size_t INDEXES = 1;
  static std::pair<std::size_t, std::uint64_t> place(const ReverseEntry& e) { return {0, e.timestamp}; }
};

// The link timeout is an argument of the expiry, so validated entries are
// indexed by their timestamp and the deadline is computed at query time.
struct LinkDeadlineIndex {
  static constexpr std::size_t INDEXES = 2;
  // A full table picks its victim by write order within proven and unproven.
  static constexpr bool WRITE_ORDER = true;
  static constexpr std::size_t VALIDATED = 0;
  static constexpr std::size_t UNVALIDATED = 1;
  static std::pair<std::size_t, std::uint64_t> place(const LinkEntry& e) {
    return e.validated ? std::pair{VALIDATED, e.timestamp} : std::pair{UNVALIDATED, e.proof_timeout};
  }
};

// An unproven link entry younger than this is a handshake still in flight:
// the proof allowance of the shortest relayed path (one hop each way).
inline constexpr std::uint64_t LINK_HANDSHAKE_IN_FLIGHT_MS = 24000;

// A delivered receipt lingers 30 s past its timeout before it is dropped.
inline constexpr std::uint64_t DELIVERED_RECEIPT_GRACE_MS = 30000;

struct ReceiptDeadlineIndex {
  static constexpr std::size_t INDEXES = 2;
  static constexpr std::size_t PENDING = 0;
  static constexpr std::size_t FINISHED = 1;
  static std::pair<std::size_t, std::uint64_t> place(const Receipt& r) {
    if (r.status == RECEIPT_PENDING) return {PENDING, saturating_add(r.sent_at, r.timeout)};
    return {FINISHED, saturating_add(r.sent_at, saturating_add(r.timeout, DELIVERED_RECEIPT_GRACE_MS))};
  }
};

struct PlainTimeIndex {
  static constexpr std::size_t INDEXES = 1;
  static std::pair<std::size_t, std::uint64_t> place(std::uint64_t time) { return {0, time}; }
};

struct RatchetTimeIndex {
  static constexpr std::size_t INDEXES = 1;
  static std::pair<std::size_t, std::uint64_t> place(const KnownRatchet& r) { return {0, r.time}; }
};

struct DiscoveryTimeoutIndex {
  static constexpr std::size_t INDEXES = 1;
  static std::pair<std::size_t, std::uint64_t> place(const DiscoveryPathRequest& r) { return {0, r.timeout}; }
};

// The announce table is filed by what its next run does with each entry:
// a finished entry (retries or heard rebroadcasts above 1) leaves at once; an
// entry without a retransmit time only counts heard rebroadcasts and leaves
// once the echo window has passed since its timestamp; a waiting entry is
// due at its retransmit time. An entry without a packet is never emitted and
// waits only to be finished.
struct AnnounceScheduleIndex {
  static constexpr std::size_t INDEXES = 5;
  static constexpr std::size_t WAITING = 0;
  static constexpr std::size_t COUNTING = 1;
  static constexpr std::size_t INERT = 2;
  static constexpr std::size_t FINISHED_TIMED = 3;
  static constexpr std::size_t FINISHED_UNTIMED = 4;
  static std::pair<std::size_t, std::uint64_t> place(const AnnounceEntry& e) {
    const bool emittable = e.retransmit_timeout && !e.packet.empty();
    if (e.retries > 1 || e.local_rebroadcasts > 1) {
      return emittable ? std::pair{FINISHED_TIMED, *e.retransmit_timeout}
                       : std::pair{FINISHED_UNTIMED, std::uint64_t{0}};
    }
    if (!e.retransmit_timeout) return {COUNTING, e.timestamp};
    return emittable ? std::pair{WAITING, *e.retransmit_timeout} : std::pair{INERT, *e.retransmit_timeout};
  }
};

}  // namespace storage_detail

class EmbeddedStorage final {
 public:
  // How many path-request tags are remembered.
  static constexpr std::uint64_t PATH_REQUEST_TAG_CAP = 32000;
  // How long an unused cached announce without a path is kept.
  static constexpr std::uint64_t ANNOUNCE_CACHE_IDLE_MS = 756000000;
  // How many of the oldest cached announces eviction looks at for one whose
  // data is not retained.
  static constexpr std::size_t ANNOUNCE_CACHE_EVICTION_WINDOW = 64;

  explicit EmbeddedStorage(const StorageCaps& caps);

  // Lookups return a pointer into the table, valid until the next call that
  // changes the storage; null when the key is absent.

  const Receipt* get_receipt(const Hash16& packet_hash) const { return receipts_.find(packet_hash); }
  const ReverseEntry* get_reverse_entry(const Hash16& packet_hash) const { return reverse_table_.find(packet_hash); }
  std::optional<PathEntry> remove_path(const Hash16& destination);
  void insert_receipt(const Hash16& packet_hash, const Receipt& receipt);
  void insert_reverse_entry(const Hash16& packet_hash, const ReverseEntry& entry);
  // Removes the paths whose `expires` is before `now`; their destinations in key order.
  std::vector<Hash16> expire_paths(std::uint64_t now);
  const AnnounceEntry* get_announce_entry(const Hash16& destination) const { return announce_table_.find(destination); }
  const KnownIdentity* get_known_identity(const Hash16& destination) const {
    return known_identities_.find(destination);
  }
  // Calls `visit`(destination, record) for every known identity in key order.
  template <typename Visit>
  void for_each_known_identity(Visit&& visit) const {
    for (const auto& [key, slot] : known_identities_.entries()) visit(key, slot.value);
  }
  std::size_t known_identity_count() const { return known_identities_.size(); }
  // The same in no particular order and without the listing's sort.
  template <typename Visit>
  void for_each_known_identity_unordered(Visit&& visit) const {
    known_identities_.for_each_unordered(std::forward<Visit>(visit));
  }
  std::vector<std::pair<Hash16, PathEntry>> path_destinations() const;
  std::size_t path_count() const { return path_table_.size(); }
  std::uint64_t path_cap() const { return path_table_.cap(); }
  // The destination whose entry was evicted to make room, if any.
  std::optional<Hash16> insert_announce_entry(const Hash16& destination, AnnounceEntry entry);
  void insert_known_identity(const Hash16& destination, const KnownIdentity& record);
  std::vector<Hash16> announce_table_keys() const { return announce_table_.keys(); }
  const LinkEntry* get_link_entry(const Hash16& link_id) const { return link_table_.find(link_id); }
  // Nothing when the destination has no state.
  std::optional<PathState> get_path_state(const Hash16& destination) const;
  std::optional<ReverseEntry> remove_reverse_entry(const Hash16& packet_hash);
  // A full table gives up an entry whose link was never proven first, the
  // one written longest ago: anyone can send link requests, and only proven
  // links carry traffic. While every unproven entry is a handshake still in
  // flight, the proven entry idle longest goes instead, if it has been idle
  // for longer than a handshake takes; otherwise the oldest unproven entry.
  void insert_link_entry(const Hash16& link_id, const LinkEntry& entry);
  // Sets the entry's timestamp to `now` and files it as the newest, as a
  // link carrying traffic is the last one a full table should give up.
  // False when there is no such entry.
  bool refresh_link_entry(const Hash16& link_id, std::uint64_t now);
  void set_path_state(const Hash16& destination, PathState state);
  void add_packet_hash(const Hash32& packet_hash);
  // has_packet_hash, then add_packet_hash when it was not there, with one
  // lookup: true when the hash was new (and is now recorded).
  bool record_new_packet_hash(const Hash32& packet_hash);
  std::string storage_memory_report() const;
  // What persistence holds, for the memory diagnostic: the packet-hash
  // generations it saves and the observer's own tables. Empty without one.
  std::string persistence_memory_report() const;
  // First the culled receipts in the order they were culled, then the timed-out
  // pending receipts in key order; all of them are removed. Delivered receipts
  // are dropped silently 30 s after their timeout.
  std::vector<Receipt> expire_receipts(std::uint64_t now);
  // Removes the entries older than `max_age` (an entry exactly max_age old stays).
  std::size_t expire_reverse_entries(std::uint64_t now, std::uint64_t max_age);
  bool has_packet_hash(const Hash32& packet_hash) const;
  std::optional<AnnounceEntry> remove_announce_entry(const Hash16& destination);
  bool mark_destination_used(const Hash16& destination, std::uint64_t now);
  // Calls `change`(AnnounceEntry&) on the entry and keeps the schedule index
  // right whatever it changes. False, without calling it, when there is no
  // such entry.
  template <typename Change>
  bool announce_entry_mut(const Hash16& destination, Change&& change) {
    return announce_table_.modify(destination, std::forward<Change>(change));
  }
  // The smallest retransmit time over the entries that have one and a packet
  // to send (waiting, deferred and finished alike). An entry without a packet
  // is left out: a tick never emits it, so its time would ask for ticks that
  // change nothing.
  std::optional<std::uint64_t> earliest_announce_retransmit() const;
  // The destinations, in key order, whose entries the announce table run at
  // `now` has to look at: the finished ones, those without a retransmit time
  // whose echo window has passed, and the due ones. Every other entry stays
  // as it is in that run.
  std::vector<Hash16> announce_entries_due(std::uint64_t now, std::uint64_t echo_window_ms) const;
  std::vector<StorageTableSize> storage_table_sizes() const;
  const AnnounceRateEntry* get_announce_rate(const Hash16& destination) const {
    return announce_rate_table_.find(destination);
  }
  void insert_announce_rate(const Hash16& destination, const AnnounceRateEntry& entry);
  const Bytes* get_cached_announce(const Hash16& destination) const { return announce_cache_.find(destination); }
  // Calls `change`(LinkEntry&) on the entry and keeps the deadline indexes
  // right whatever it changes (the timestamp and validated flag do change in
  // place). False, without calling it, when there is no such entry.
  template <typename Change>
  bool get_link_entry_mut(const Hash16& link_id, Change&& change) {
    return link_table_.modify(link_id, std::forward<Change>(change));
  }
  void insert_cached_announce(const Hash16& destination, Bytes packet);
  // Removes the unvalidated entries whose proof_timeout is before `now` and the
  // validated ones older than `link_timeout`; the removed pairs in key order.
  std::vector<std::pair<Hash16, LinkEntry>> expire_link_entries(std::uint64_t now, std::uint64_t link_timeout);
  void cull_announce_cache(const std::set<Hash16>& keep, std::uint64_t now);
  // The same with every destination of local_client_known_dests kept as well,
  // without gathering all of them into a set on every call.
  void cull_announce_cache_keeping_local_clients(const std::set<Hash16>& keep, std::uint64_t now);
  std::optional<std::uint64_t> earliest_path_expiry() const { return path_table_.earliest(0); }
  // Grows whenever the path, receipt, link, announce or discovery table
  // changes: the tables whose times decide the transport's wake-up. It
  // never reads the same after such a change, so a time worked out from
  // them holds while it does.
  std::uint64_t timed_table_changes() const {
    return path_table_.changes() + receipts_.changes() + link_table_.changes() + announce_table_.changes() +
           discovery_path_requests_.changes();
  }
  // Removes the path-request times at least `max_age` old.
  void expire_path_requests(std::uint64_t now, std::uint64_t max_age);
  void insert_local_client_dest(InterfaceId interface, const Hash16& destination);
  // Removes the ratchets at least `max_age` old; the number removed.
  std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age);
  std::optional<std::uint64_t> get_path_request_time(const Hash16& destination) const;
  void insert_path_request_time(const Hash16& destination, std::uint64_t time);
  // True when the tag was known already; the newest 32000 tags are remembered.
  bool insert_path_request_tag(const Hash32& tag);
  std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t link_timeout) const;
  void insert_known_ratchet(const Hash16& destination, const Hash32& ratchet, std::uint64_t time);
  const KnownRatchet* get_known_ratchet(const Hash16& destination) const { return known_ratchets_.find(destination); }
  void insert_ratchet_keys(const Hash16& destination, Bytes keys);
  // Removes the path states, then the announce rates, of destinations without a path.
  void prune_path_states();
  std::optional<std::uint64_t> earliest_receipt_timeout() const { return receipts_.earliest(0); }
  void remove_local_client_dests_on(InterfaceId interface);
  const DiscoveryPathRequest* get_discovery_path_request(const Hash16& destination) const {
    return discovery_path_requests_.find(destination);
  }
  // The destinations of the removed paths, in key order.
  std::vector<Hash16> remove_paths_on_interface(InterfaceId interface);
  void insert_discovery_path_request(const Hash16& destination, const DiscoveryPathRequest& request);
  bool is_local_client_known_dest(const Hash16& destination) const {
    return local_client_known_dests_.contains(destination);
  }
  void insert_local_client_known_dest(const Hash16& destination, std::uint64_t time);
  void remove_discovery_path_request(const Hash16& destination);
  // Removes the requests whose timeout is not after `now`; the number removed.
  std::size_t expire_discovery_path_requests(std::uint64_t now);
  std::vector<Hash16> local_client_known_dest_keys() const { return local_client_known_dests_.keys(); }
  // Removes the entries at least `max_age` old; the number removed.
  std::size_t expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age);
  // Entries leading to or coming from the interface; the removed pairs in key order.
  std::vector<std::pair<Hash16, LinkEntry>> remove_link_entries_on_interface(InterfaceId interface);
  std::vector<Hash16> discovery_path_request_keys() const { return discovery_path_requests_.keys(); }
  bool has_discovery_path_requests() const { return discovery_path_requests_.size() != 0; }
  void remove_reverse_entries_on_interface(InterfaceId interface);
  const PathEntry* get_path(const Hash16& destination) const { return path_table_.find(destination); }
  // A relayed packet waits on memory for each table it touches; these start
  // the loads early, so that they overlap each other and the frame's hash.
  // The path index's slot for `destination`, as soon as the header is read.
  void prefetch_path_index(const Hash16& destination) const { path_table_.prefetch_index(destination); }
  // Once the frame is hashed: the duplicate cache's slots in both
  // generations, the reverse table's slot, and the path entry itself.
  void prefetch_for_packet(const Hash32& packet_hash, const Hash16& destination) const;
  void insert_path(const Hash16& destination, PathEntry entry);
  // Sets a known path's expiry in place; the path becomes the newest, as
  // insert_path of the changed entry would make it. False when no path is known.
  bool refresh_path_expiry(const Hash16& destination, std::uint64_t expires);

  // Listings and use records for the query operations and the runtime.
  std::vector<Hash16> link_table_keys() const { return link_table_.keys(); }
  std::vector<Hash16> reverse_table_keys() const { return reverse_table_.keys(); }
  std::vector<Hash16> announce_cache_keys() const { return announce_cache_.keys(); }
  std::vector<Hash16> announce_rate_keys() const { return announce_rate_table_.keys(); }
  // When an announce is cached for the destination: its use record becomes
  // {retained, time} (or {not retained, time}) and true is returned.
  bool retain_destination_data(const Hash16& destination, std::uint64_t time);
  bool unretain_destination_data(const Hash16& destination, std::uint64_t time);
  // The use record's time when there is one and it is not retained.
  std::optional<std::uint64_t> destination_use(const Hash16& destination) const;
  // The use record's retained flag; false without a record.
  bool destination_use_entry(const Hash16& destination) const;
  std::optional<Bytes> ratchet_key_entries(const Hash16& destination) const;

  // Persistence. The observer is not owned; null (the default) for none.
  void set_observer(StorageObserver* observer) { observer_ = observer; }
  // Counts every add_packet_hash, so a store can tell whether the hashes
  // changed while it was saving them.
  std::uint64_t packet_hash_generation() const { return packet_hash_generation_; }
  bool packet_hashes_changed() const { return packet_hashes_changed_; }
  // Clears the changed flag when nothing was added since `saved_generation`.
  void clear_packet_hashes_changed(std::uint64_t saved_generation);
  // Every remembered packet hash: the current generation, then the previous
  // one, each in ascending byte order.
  std::vector<Hash32> packet_hash_list() const;
  // Calls `visit`(hash) for every remembered packet hash, the current
  // generation first, each in set order: a copy without packet_hash_list's sort.
  template <typename Visit>
  void for_each_packet_hash(Visit&& visit) const {
    packet_cache_.for_each(visit);
    packet_cache_prev_.for_each(visit);
  }
  std::size_t packet_hash_count() const { return packet_cache_.size() + packet_cache_prev_.size(); }
  // Puts the duplicate cache's arrays into huge pages now rather than when
  // the kernel's background collapse reaches them; copies them, so only for
  // a moment when nothing waits (a benchmark measures the settled state).
  void collapse_packet_cache_pages() {
    packet_cache_.collapse_huge_pages();
    packet_cache_prev_.collapse_huge_pages();
  }
  // Puts saved hashes into the current generation as they are, without
  // rotating the generations or marking them changed.
  void restore_packet_hashes(std::span<const Hash32> hashes);

 private:
  template <typename K, typename V>
  using BoundedMap = storage_detail::BoundedMap<K, V>;
  template <typename K, typename V, typename I>
  using IndexedMap = storage_detail::IndexedMap<K, V, I>;
  using KeySet = std::set<Hash16, storage_detail::KeyLess>;

  // Keeps the derived sets below right for one destination after any change
  // of its path, path state, announce rate, cached announce or use record.
  void sync_destination(const Hash16& destination);
  void write_destination_use(const Hash16& destination, const DestinationUse& use);
  void take_packet_hash(const Hash32& packet_hash);
  // Ages the generations and counts the change after any recorded hash.
  void packet_hash_added();

  StorageCaps caps_;

  HashSet32 packet_cache_;
  HashSet32 packet_cache_prev_;
  std::uint64_t packet_hash_generation_ = 0;
  bool packet_hashes_changed_ = false;

  IndexedMap<Hash16, PathEntry, storage_detail::PathExpiryIndex> path_table_;
  BoundedMap<Hash16, PathState> path_states_;
  storage_detail::WriteOrderedHashMap<Hash16, ReverseEntry, storage_detail::ReverseTimeIndex> reverse_table_;
  IndexedMap<Hash16, LinkEntry, storage_detail::LinkDeadlineIndex> link_table_;
  IndexedMap<Hash16, AnnounceEntry, storage_detail::AnnounceScheduleIndex> announce_table_;
  BoundedMap<Hash16, Bytes> announce_cache_;
  BoundedMap<Hash16, AnnounceRateEntry> announce_rate_table_;
  IndexedMap<Hash16, Receipt, storage_detail::ReceiptDeadlineIndex> receipts_;
  std::deque<Receipt> culled_receipts_;
  IndexedMap<Hash16, std::uint64_t, storage_detail::PlainTimeIndex> path_requests_;
  std::deque<Hash32> path_request_tags_;
  std::set<Hash32, storage_detail::KeyLess> path_request_tag_set_;
  BoundedMap<Hash16, KnownIdentity> known_identities_;
  IndexedMap<Hash16, KnownRatchet, storage_detail::RatchetTimeIndex> known_ratchets_;
  BoundedMap<Hash16, InterfaceId> local_client_dest_map_;
  IndexedMap<Hash16, std::uint64_t, storage_detail::PlainTimeIndex> local_client_known_dests_;
  IndexedMap<Hash16, DiscoveryPathRequest, storage_detail::DiscoveryTimeoutIndex> discovery_path_requests_;
  BoundedMap<Hash16, Bytes> dest_ratchet_keys_;
  BoundedMap<Hash16, DestinationUse> known_dest_use_;

  // Derived from the tables above, so that the housekeeping of every tick
  // visits only what it removes.
  // Path states and announce rates of destinations without a path.
  KeySet pathless_path_states_;
  KeySet pathless_announce_rates_;
  // Cached announces without a path and without a use record.
  KeySet cull_unused_;
  // Cached announces without a path whose use record is not retained, by the
  // record's time; cull_idle_time_ has the time each is filed under.
  std::set<std::pair<std::uint64_t, Hash16>, storage_detail::KeyLess> cull_idle_;
  std::map<Hash16, std::uint64_t, storage_detail::KeyLess> cull_idle_time_;
  // Use records whose announce is no longer cached.
  KeySet uncached_uses_;

  StorageObserver* observer_ = nullptr;
};

// Defined here rather than in storage.cpp: they read only the indexes.

inline std::optional<std::uint64_t> EmbeddedStorage::earliest_announce_retransmit() const {
  using Index = storage_detail::AnnounceScheduleIndex;
  std::optional<std::uint64_t> waiting = announce_table_.earliest(Index::WAITING);
  std::optional<std::uint64_t> finished = announce_table_.earliest(Index::FINISHED_TIMED);
  if (waiting && finished) return std::min(*waiting, *finished);
  return waiting ? waiting : finished;
}

inline std::vector<Hash16> EmbeddedStorage::announce_entries_due(std::uint64_t now,
                                                                 std::uint64_t echo_window_ms) const {
  using Index = storage_detail::AnnounceScheduleIndex;
  std::vector<Hash16> due;
  for (std::size_t which : {Index::FINISHED_TIMED, Index::FINISHED_UNTIMED}) {
    for (const auto& [time, key] : announce_table_.index(which)) due.push_back(key);
  }
  for (const auto& [timestamp, key] : announce_table_.index(Index::COUNTING)) {
    if (saturating_sub(now, timestamp) < echo_window_ms) break;
    due.push_back(key);
  }
  for (const auto& [retransmit, key] : announce_table_.index(Index::WAITING)) {
    if (retransmit > now) break;
    due.push_back(key);
  }
  std::sort(due.begin(), due.end());
  return due;
}

inline void EmbeddedStorage::cull_announce_cache_keeping_local_clients(const std::set<Hash16>& keep,
                                                                       std::uint64_t now) {
  // Only the cull's candidates need testing against the local clients' set.
  std::set<Hash16> kept = keep;
  for (const auto& key : cull_unused_) {
    if (local_client_known_dests_.contains(key)) kept.insert(key);
  }
  for (const auto& [time, key] : cull_idle_) {
    if (saturating_sub(now, time) <= ANNOUNCE_CACHE_IDLE_MS) break;
    if (local_client_known_dests_.contains(key)) kept.insert(key);
  }
  cull_announce_cache(kept, now);
}

using Storage = EmbeddedStorage;

EmbeddedStorage new_embedded_storage(const StorageCaps& caps);

}  // namespace quonet_core::transport
