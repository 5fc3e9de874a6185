/*
 * Keeps the transport's tables in memory, each held to a cap, and expires, evicts and reports on
 * their entries. Paths, path states, announce rates, cached announces and destination uses depend
 * on one another, so methods that change which keys they hold call sync_destination, also for a
 * key the insertion pushed out; the cleanup passes then read small derived sets instead of
 * scanning tables. Packet hashes live apart in two generations that replace each other. An
 * optional observer hears of changes to identities and ratchets and adds its own part to the
 * reports.
 */
#include "quonet_core/transport/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quonet_core::transport {

namespace storage_detail {

// Raises a cap of 0 to 1, so that each table can hold at least the entry just inserted.
// insert_ratchet_keys relies on this when it looks its entry up again straight after inserting.
StorageCaps at_least_one(StorageCaps caps) {
  for (std::uint64_t* cap :
       {&caps.packet_cache, &caps.known_identities, &caps.paths, &caps.reverse_table, &caps.link_table,
        &caps.announce_table, &caps.destinations, &caps.local_clients, &caps.receipts}) {
    *cap = std::max<std::uint64_t>(*cap, 1);
  }
  return caps;
}

template <typename Set>
void set_membership(Set& set, const Hash16& key, bool member) {
  if (member) {
    set.insert(key);
  } else {
    set.erase(key);
  }
}

// Gives results an order that depends only on the keys, not on how a table or its deadline index
// happens to walk its entries.
template <typename Value>
void sort_by_key(std::vector<std::pair<Hash16, Value>>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return KeyLess{}(a.first, b.first); });
}

// Sorts the caller's vector in place as well, so keys and pairs line up afterwards.
template <typename Value>
std::vector<Hash16> sorted_keys(std::vector<std::pair<Hash16, Value>>& pairs) {
  sort_by_key(pairs);
  std::vector<Hash16> keys;
  keys.reserve(pairs.size());
  for (const auto& pair : pairs) keys.push_back(pair.first);
  return keys;
}

// Sum of `entry_size`(key, value) over a table.
template <typename Entries, typename Size>
std::uint64_t raw_bytes(const Entries& entries, Size&& entry_size) {
  std::uint64_t total = 0;
  for (const auto& [key, slot] : entries) total += entry_size(key, slot.value);
  return total;
}

}  // namespace storage_detail

// The tables read their sizes from caps_, which therefore has to be declared ahead of them in the
// class. Several tables share one cap: `paths` also bounds path states, path requests and
// discovery requests, `destinations` bounds the announce cache, rates, ratchets and uses, and
// `local_clients` the three tables tied to local clients.
EmbeddedStorage::EmbeddedStorage(const StorageCaps& caps)
    : caps_(storage_detail::at_least_one(caps)),
      path_table_(caps_.paths),
      path_states_(caps_.paths),
      reverse_table_(caps_.reverse_table),
      link_table_(caps_.link_table),
      announce_table_(caps_.announce_table),
      announce_cache_(caps_.destinations),
      announce_rate_table_(caps_.destinations),
      receipts_(caps_.receipts),
      path_requests_(caps_.paths),
      known_identities_(caps_.known_identities),
      known_ratchets_(caps_.destinations),
      local_client_dest_map_(caps_.local_clients),
      local_client_known_dests_(caps_.local_clients),
      discovery_path_requests_(caps_.paths),
      dest_ratchet_keys_(caps_.local_clients),
      known_dest_use_(caps_.destinations) {}

EmbeddedStorage new_embedded_storage(const StorageCaps& caps) { return EmbeddedStorage(caps); }

// Rebuilds one destination's place in the derived sets from what the tables hold now. It does not
// need to know what changed, and calling it twice does no harm. It must run after the table
// change, not before, and for evicted keys too; otherwise a cleanup pass would act on a stale set.
void EmbeddedStorage::sync_destination(const Hash16& destination) {
  bool has_path = path_table_.contains(destination);
  bool cached = announce_cache_.contains(destination);
  const DestinationUse* use = known_dest_use_.find(destination);

  // A state or rate whose destination has no path is what prune_path_states removes; these two
  // sets are its work list.
  storage_detail::set_membership(pathless_path_states_, destination, !has_path && path_states_.contains(destination));
  storage_detail::set_membership(pathless_announce_rates_, destination,
                                 !has_path && announce_rate_table_.contains(destination));
  // Use records that have outlived their cached announce; cull_announce_cache clears them at its
  // end.
  storage_detail::set_membership(uncached_uses_, destination, use != nullptr && !cached);

  cull_unused_.erase(destination);
  // The idle set is ordered by time and then key, so removing an entry needs the time it was filed
  // under. The use record may already hold a newer one, hence the separate map of filed times.
  if (auto it = cull_idle_time_.find(destination); it != cull_idle_time_.end()) {
    cull_idle_.erase({it->second, destination});
    cull_idle_time_.erase(it);
  }
  // An announce with a path is not a candidate for culling, and without a cached announce there is
  // nothing to cull.
  if (!cached || has_path) return;
  if (use == nullptr) {
    // No use on record, so it may go at the next cull without any waiting time.
    cull_unused_.insert(destination);
  } else if (!use->retained) {
    // Ordered by last use for the idle cull. Retained data enters neither set, which is what
    // shields it from culling.
    cull_idle_.emplace(use->time, destination);
    cull_idle_time_.emplace(destination, use->time);
  }
}

std::optional<PathEntry> EmbeddedStorage::remove_path(const Hash16& destination) {
  std::optional<PathEntry> removed = path_table_.remove(destination);
  // Losing its path can turn the destination's state, rate and announce into candidates for
  // cleanup.
  if (removed) sync_destination(destination);
  return removed;
}

void EmbeddedStorage::insert_path(const Hash16& destination, PathEntry entry) {
  auto evicted = path_table_.insert(destination, std::move(entry));
  // The pushed-out destination is a different key that has just lost its path, so its derived sets
  // change as well.
  if (evicted) sync_destination(evicted->first);
  sync_destination(destination);
}

bool EmbeddedStorage::refresh_path_expiry(const Hash16& destination, std::uint64_t expires) {
  // The destination keeps its path, so the derived sets stay as they are.
  return path_table_.rewrite(destination, [expires](PathEntry& entry) { entry.expires = expires; });
}

std::vector<Hash16> EmbeddedStorage::expire_paths(std::uint64_t now) {
  std::vector<std::pair<Hash16, PathEntry>> expired;
  // A path lives through its expiry instant: with expires 1000 it is kept at 1000 and removed at
  // 1001.
  path_table_.take_expired(
      0, [now](std::uint64_t expires) { return expires < now; }, expired);
  std::vector<Hash16> keys = storage_detail::sorted_keys(expired);
  for (const auto& key : keys) sync_destination(key);
  return keys;
}

// A snapshot by value in the table's own order, so the caller may change paths while walking the
// result.
std::vector<std::pair<Hash16, PathEntry>> EmbeddedStorage::path_destinations() const {
  std::vector<std::pair<Hash16, PathEntry>> out;
  out.reserve(path_table_.size());
  for (const auto& [key, slot] : path_table_.entries()) out.emplace_back(key, slot.value);
  return out;
}

std::vector<Hash16> EmbeddedStorage::remove_paths_on_interface(InterfaceId interface) {
  std::vector<Hash16> keys;
  // Keys are gathered first, because removing entries while walking the table would disturb the
  // walk.
  for (const auto& [key, slot] : path_table_.entries()) {
    if (slot.value.interface == interface) keys.push_back(key);
  }
  for (const auto& key : keys) {
    path_table_.remove(key);
    sync_destination(key);
  }
  return keys;
}

std::optional<PathState> EmbeddedStorage::get_path_state(const Hash16& destination) const {
  const PathState* state = path_states_.find(destination);
  if (state == nullptr) return std::nullopt;
  return *state;
}

void EmbeddedStorage::set_path_state(const Hash16& destination, PathState state) {
  auto evicted = path_states_.insert(destination, state);
  // Only an insertion that pushed something out needs this; the evicted key may have been listed
  // as a state without a path.
  if (evicted) sync_destination(evicted->first);
  sync_destination(destination);
}

// Rates may be stored for destinations without a path. Such an entry lasts until the next
// prune_path_states, after which the limiter starts afresh for that destination.
void EmbeddedStorage::insert_announce_rate(const Hash16& destination, const AnnounceRateEntry& entry) {
  auto evicted = announce_rate_table_.insert(destination, entry);
  if (evicted) sync_destination(evicted->first);
  sync_destination(destination);
}

void EmbeddedStorage::prune_path_states() {
  // Works on a copy, since sync_destination erases each key from the set being walked.
  std::vector<Hash16> states(pathless_path_states_.begin(), pathless_path_states_.end());
  for (const auto& key : states) {
    path_states_.remove(key);
    sync_destination(key);
  }
  std::vector<Hash16> rates(pathless_announce_rates_.begin(), pathless_announce_rates_.end());
  for (const auto& key : rates) {
    announce_rate_table_.remove(key);
    sync_destination(key);
  }
}

void EmbeddedStorage::insert_receipt(const Hash16& packet_hash, const Receipt& receipt) {
  auto evicted = receipts_.insert(packet_hash, receipt);
  // A pending receipt pushed out by the cap must still end as a failure.
  if (evicted && evicted->second.status == RECEIPT_PENDING) {
    while (culled_receipts_.size() >= caps_.receipts) culled_receipts_.pop_front();
    // Waits here until the next expire_receipts, which hands it out together with the timed-out
    // ones. The queue has the same cap as the receipts table and gives up its oldest first.
    culled_receipts_.push_back(std::move(evicted->second));
  }
}

// Returns the receipts that ended without an answer: first those pushed out by the cap, in the
// order they were evicted, then the timed-out ones in key order. A receipt is still alive at its
// deadline and expires one tick later.
std::vector<Receipt> EmbeddedStorage::expire_receipts(std::uint64_t now) {
  std::vector<Receipt> out(std::make_move_iterator(culled_receipts_.begin()),
                           std::make_move_iterator(culled_receipts_.end()));
  // The elements were moved from above and are empty shells, so the queue must be cleared before
  // it is used again.
  culled_receipts_.clear();
  auto past = [now](std::uint64_t deadline) { return now > deadline; };
  std::vector<std::pair<Hash16, Receipt>> timed_out;
  receipts_.take_expired(storage_detail::ReceiptDeadlineIndex::PENDING, past, timed_out);
  storage_detail::sort_by_key(timed_out);
  for (auto& pair : timed_out) out.push_back(std::move(pair.second));
  std::vector<std::pair<Hash16, Receipt>> stale;
  // Finished receipts past their keeping time are dropped without being returned, as their outcome
  // is no longer open.
  receipts_.take_expired(storage_detail::ReceiptDeadlineIndex::FINISHED, past, stale);
  return out;
}

void EmbeddedStorage::insert_reverse_entry(const Hash16& packet_hash, const ReverseEntry& entry) {
  reverse_table_.insert(packet_hash, entry);
}

std::optional<ReverseEntry> EmbeddedStorage::remove_reverse_entry(const Hash16& packet_hash) {
  return reverse_table_.remove(packet_hash);
}

std::size_t EmbeddedStorage::expire_reverse_entries(std::uint64_t now, std::uint64_t max_age) {
  // An entry exactly max_age old stays: with max_age 1000, one stamped 5000 goes at 6001. A
  // timestamp ahead of `now` gives age 0 and stays too.
  const std::size_t expired =
      reverse_table_.take_expired([&](std::uint64_t timestamp) { return saturating_sub(now, timestamp) > max_age; });
  // The housekeeping pass, not a packet, is where room left by a burst goes back.
  reverse_table_.release_spare_room();
  return expired;
}

void EmbeddedStorage::remove_reverse_entries_on_interface(InterfaceId interface) {
  // An entry is useless once either side is gone, since a reply has to come in on one interface
  // and leave on the other.
  const std::vector<Hash16> keys = reverse_table_.keys_where([interface](const ReverseEntry& entry) {
    return entry.receiving_interface == interface || entry.outbound_interface == interface;
  });
  for (const auto& key : keys) reverse_table_.remove(key);
}

void EmbeddedStorage::insert_link_entry(const Hash16& link_id, const LinkEntry& entry) {
  using Index = storage_detail::LinkDeadlineIndex;
  // A flood of requests then pushes out its own older requests rather than
  // links in use, and honest churn, whose handshakes are all young, gives up
  // the idle links it closed rather than each other's handshakes.
  const std::uint64_t now = entry.timestamp;
  // Runs when room is needed and names the entry to give up. The new entry's own timestamp serves
  // as the present time, so ages are measured without reading a clock.
  link_table_.insert(link_id, entry, [now](const auto& table) {
    auto older_than_a_handshake = [&](const std::optional<Hash16>& key) {
      // The keys come from the table's own index, so the lookup finds them and is dereferenced
      // without a test.
      return key && saturating_sub(now, table.find(*key)->timestamp) >= storage_detail::LINK_HANDSHAKE_IN_FLIGHT_MS;
    };
    const std::optional<Hash16> unproven = table.oldest_written(Index::UNVALIDATED);
    const std::optional<Hash16> proven = table.oldest_written(Index::VALIDATED);
    // Preference order: an unproven link older than a handshake, a proven one idle for that long,
    // then the oldest young handshake, then any proven link.
    if (older_than_a_handshake(unproven)) return *unproven;
    if (older_than_a_handshake(proven)) return *proven;
    // Reached only when nothing is older than a handshake; an unfinished handshake is given up
    // before a link that works.
    if (unproven) return *unproven;
    return proven ? *proven : table.oldest_key();
  });
}

// Moves the idle deadline of a validated link, which expire_link_entries measures from this
// timestamp.
bool EmbeddedStorage::refresh_link_entry(const Hash16& link_id, std::uint64_t now) {
  return link_table_.rewrite(link_id, [now](LinkEntry& e) { e.timestamp = now; });
}

// Two clocks apply. A validated link ends when idle for longer than link_timeout, so with 1000 and
// a timestamp of 5000 it goes at 6001. An unvalidated one has an absolute proof_timeout and goes
// once that lies in the past. Both kinds land in one list in key order.
std::vector<std::pair<Hash16, LinkEntry>> EmbeddedStorage::expire_link_entries(std::uint64_t now,
                                                                               std::uint64_t link_timeout) {
  using Index = storage_detail::LinkDeadlineIndex;
  std::vector<std::pair<Hash16, LinkEntry>> expired;
  link_table_.take_expired(
      Index::VALIDATED, [&](std::uint64_t timestamp) { return saturating_sub(now, timestamp) > link_timeout; },
      expired);
  link_table_.take_expired(
      Index::UNVALIDATED, [now](std::uint64_t proof_timeout) { return proof_timeout < now; }, expired);
  storage_detail::sort_by_key(expired);
  return expired;
}

std::optional<std::uint64_t> EmbeddedStorage::earliest_link_deadline(std::uint64_t link_timeout) const {
  using Index = storage_detail::LinkDeadlineIndex;
  std::optional<std::uint64_t> validated = link_table_.earliest(Index::VALIDATED);
  std::optional<std::uint64_t> unvalidated = link_table_.earliest(Index::UNVALIDATED);
  // The index gives a timestamp for validated links but a finished deadline for unvalidated ones,
  // so only the first needs the timeout added before the two can be compared.
  if (validated) validated = saturating_add(*validated, link_timeout);
  if (validated && unvalidated) return std::min(*validated, *unvalidated);
  // At most one of them is set here; with neither, the result is empty and there is nothing to
  // wait for.
  return validated ? validated : unvalidated;
}

std::vector<std::pair<Hash16, LinkEntry>> EmbeddedStorage::remove_link_entries_on_interface(InterfaceId interface) {
  std::vector<Hash16> keys;
  for (const auto& [key, slot] : link_table_.entries()) {
    if (slot.value.next_hop_interface == interface || slot.value.receiving_interface == interface) {
      keys.push_back(key);
    }
  }
  std::vector<std::pair<Hash16, LinkEntry>> removed;
  removed.reserve(keys.size());
  // Each key was just read from this table and occurs once, so the removal yields a value to move
  // out.
  for (const auto& key : keys) removed.emplace_back(key, std::move(*link_table_.remove(key)));
  return removed;
}

// Returns the key of the entry pushed out, so the caller can tell whose announce lost its place.
// This table feeds none of the derived sets and needs no sync.
std::optional<Hash16> EmbeddedStorage::insert_announce_entry(const Hash16& destination, AnnounceEntry entry) {
  auto evicted = announce_table_.insert(destination, std::move(entry));
  if (!evicted) return std::nullopt;
  return evicted->first;
}

std::optional<AnnounceEntry> EmbeddedStorage::remove_announce_entry(const Hash16& destination) {
  return announce_table_.remove(destination);
}

void EmbeddedStorage::insert_cached_announce(const Hash16& destination, Bytes packet) {
  // Evict the oldest announce whose data nobody retains, looking no further
  // than the window; when all of those are retained the oldest goes anyway,
  // so a cache full of retained data still takes new announces.
  auto pick = [this](const BoundedMap<Hash16, Bytes>& cache) {
    std::optional<Hash16> victim;
    std::size_t looked = 0;
    cache.visit_write_order([&](const Hash16& key) {
      // Returning true ends the walk. The limit bounds the work per insertion when many old
      // entries are retained.
      if (looked++ == ANNOUNCE_CACHE_EVICTION_WINDOW) return true;
      const DestinationUse* use = known_dest_use_.find(key);
      // No use record counts as not retained, so an announce nobody has used can be chosen as
      // well.
      if (use == nullptr || !use->retained) victim = key;
      return victim.has_value();
    });
    return victim.value_or(cache.oldest_key());
  };
  auto evicted = announce_cache_.insert(destination, std::move(packet), pick);
  // The evicted announce leaves the cull sets, and a use record it had becomes one without an
  // announce.
  if (evicted) sync_destination(evicted->first);
  sync_destination(destination);
}

// The one place that writes use records. If the cap pushes another destination's record out, that
// destination counts as unused from then on, so its announce becomes a cull candidate if it has no
// path.
void EmbeddedStorage::write_destination_use(const Hash16& destination, const DestinationUse& use) {
  auto evicted = known_dest_use_.insert(destination, use);
  if (evicted) sync_destination(evicted->first);
  sync_destination(destination);
}

bool EmbeddedStorage::mark_destination_used(const Hash16& destination, std::uint64_t now) {
  if (!announce_cache_.contains(destination)) return false;
  const DestinationUse* use = known_dest_use_.find(destination);
  // A plain use must not downgrade retained data, which would expose it to the idle cull.
  if (use != nullptr && use->retained) return false;
  write_destination_use(destination, DestinationUse{false, now});
  return true;
}

// Needs a cached announce to act on and returns false without one. The record replaces any earlier
// use, and sync_destination then takes the destination out of both cull sets.
bool EmbeddedStorage::retain_destination_data(const Hash16& destination, std::uint64_t time) {
  if (!announce_cache_.contains(destination)) return false;
  write_destination_use(destination, DestinationUse{true, time});
  return true;
}

// Puts the destination back among the ordinary used ones; its idle time counts from `time`, so it
// is not culled at once if that is recent.
bool EmbeddedStorage::unretain_destination_data(const Hash16& destination, std::uint64_t time) {
  if (!announce_cache_.contains(destination)) return false;
  write_destination_use(destination, DestinationUse{false, time});
  return true;
}

// Empty in two different cases, no use on record and retained data; destination_use_entry tells
// them apart.
std::optional<std::uint64_t> EmbeddedStorage::destination_use(const Hash16& destination) const {
  const DestinationUse* use = known_dest_use_.find(destination);
  if (use == nullptr || use->retained) return std::nullopt;
  return use->time;
}

bool EmbeddedStorage::destination_use_entry(const Hash16& destination) const {
  const DestinationUse* use = known_dest_use_.find(destination);
  return use != nullptr && use->retained;
}

// Destinations in `keep` are passed over but stay in the derived sets, so a later call without
// them can still remove them.
void EmbeddedStorage::cull_announce_cache(const std::set<Hash16>& keep, std::uint64_t now) {
  // Only announces without a path and without retained data are candidates;
  // the derived sets hold exactly those, the idle ones ordered by their time.
  std::vector<Hash16> doomed;
  for (const auto& key : cull_unused_) {
    if (!keep.contains(key)) doomed.push_back(key);
  }
  for (const auto& [time, key] : cull_idle_) {
    // The set runs from the oldest use to the newest, so the first entry still within the idle
    // time ends the search. Exactly ANNOUNCE_CACHE_IDLE_MS is not yet too long.
    if (saturating_sub(now, time) <= ANNOUNCE_CACHE_IDLE_MS) break;
    if (!keep.contains(key)) doomed.push_back(key);
  }
  // Removal waits until both walks are done, because sync_destination edits the very sets they run
  // over.
  for (const auto& key : doomed) {
    announce_cache_.remove(key);
    sync_destination(key);
  }
  // Gathered only now, since the removals above add the use records of the culled announces to
  // this set.
  std::vector<Hash16> uses(uncached_uses_.begin(), uncached_uses_.end());
  for (const auto& key : uses) {
    known_dest_use_.remove(key);
    sync_destination(key);
  }
}

void EmbeddedStorage::insert_known_identity(const Hash16& destination, const KnownIdentity& record) {
  known_identities_.insert(destination, record);
  // Told after the table has taken the record, and only if an observer is attached.
  if (observer_ != nullptr) observer_->known_identity_inserted(destination, record);
}

void EmbeddedStorage::insert_known_ratchet(const Hash16& destination, const Hash32& ratchet, std::uint64_t time) {
  known_ratchets_.insert(destination, KnownRatchet{ratchet, time});
  if (observer_ != nullptr) observer_->known_ratchet_inserted(destination, ratchet, time);
}

// Here reaching max_age is enough: with max_age 100, a ratchet stamped 50 goes at 150. The
// observer is given the keys in sorted order and is not called when nothing expired.
std::size_t EmbeddedStorage::expire_known_ratchets(std::uint64_t now, std::uint64_t max_age) {
  std::vector<std::pair<Hash16, KnownRatchet>> expired;
  known_ratchets_.take_expired(
      0, [&](std::uint64_t time) { return saturating_sub(now, time) >= max_age; }, expired);
  if (observer_ != nullptr && !expired.empty()) {
    std::vector<Hash16> keys = storage_detail::sorted_keys(expired);
    observer_->known_ratchets_expired(keys);
  }
  return expired.size();
}

void EmbeddedStorage::insert_ratchet_keys(const Hash16& destination, Bytes keys) {
  dest_ratchet_keys_.insert(destination, std::move(keys));
  // The bytes were moved into the table, so the observer is shown the stored ones. The lookup
  // cannot miss, because the cap is at least 1 and the entry was just written.
  if (observer_ != nullptr) observer_->ratchet_keys_inserted(destination, *dest_ratchet_keys_.find(destination));
}

// Hands out a copy, so the caller's bytes stay valid when the table changes.
std::optional<Bytes> EmbeddedStorage::ratchet_key_entries(const Hash16& destination) const {
  const Bytes* keys = dest_ratchet_keys_.find(destination);
  if (keys == nullptr) return std::nullopt;
  return *keys;
}

// Keyed by destination, so the table answers which client interface a destination belongs to;
// going the other way, as the removal below does, takes a walk over the whole table.
void EmbeddedStorage::insert_local_client_dest(InterfaceId interface, const Hash16& destination) {
  local_client_dest_map_.insert(destination, interface);
}

void EmbeddedStorage::remove_local_client_dests_on(InterfaceId interface) {
  std::vector<Hash16> keys;
  for (const auto& [key, slot] : local_client_dest_map_.entries()) {
    if (slot.value == interface) keys.push_back(key);
  }
  for (const auto& key : keys) local_client_dest_map_.remove(key);
}

void EmbeddedStorage::insert_local_client_known_dest(const Hash16& destination, std::uint64_t time) {
  local_client_known_dests_.insert(destination, time);
}

// An entry goes as soon as its age reaches max_age, as with the known ratchets.
std::size_t EmbeddedStorage::expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age) {
  std::vector<std::pair<Hash16, std::uint64_t>> expired;
  local_client_known_dests_.take_expired(
      0, [&](std::uint64_t time) { return saturating_sub(now, time) >= max_age; }, expired);
  return expired.size();
}

// Empty means no request is on record, which a time of 0 could not express.
std::optional<std::uint64_t> EmbeddedStorage::get_path_request_time(const Hash16& destination) const {
  const std::uint64_t* time = path_requests_.find(destination);
  if (time == nullptr) return std::nullopt;
  return *time;
}

void EmbeddedStorage::insert_path_request_time(const Hash16& destination, std::uint64_t time) {
  path_requests_.insert(destination, time);
}

void EmbeddedStorage::expire_path_requests(std::uint64_t now, std::uint64_t max_age) {
  // The taken entries are needed only as a place for take_expired to put them and are thrown away.
  std::vector<std::pair<Hash16, std::uint64_t>> expired;
  path_requests_.take_expired(
      0, [&](std::uint64_t time) { return saturating_sub(now, time) >= max_age; }, expired);
}

// Returns true when the tag was already known, the reverse of what an insertion usually reports.
// The set answers the lookup and the queue remembers the order of arrival; they must hold the same
// tags. A repeated tag keeps its old place in the queue.
bool EmbeddedStorage::insert_path_request_tag(const Hash32& tag) {
  if (!path_request_tag_set_.insert(tag).second) return true;
  path_request_tags_.push_back(tag);
  while (path_request_tags_.size() > PATH_REQUEST_TAG_CAP) {
    // The set entry is erased before the queue drops its front, since the front is the key to
    // erase.
    path_request_tag_set_.erase(path_request_tags_.front());
    path_request_tags_.pop_front();
  }
  return false;
}

void EmbeddedStorage::insert_discovery_path_request(const Hash16& destination, const DiscoveryPathRequest& request) {
  discovery_path_requests_.insert(destination, request);
}

void EmbeddedStorage::remove_discovery_path_request(const Hash16& destination) {
  discovery_path_requests_.remove(destination);
}

std::size_t EmbeddedStorage::expire_discovery_path_requests(std::uint64_t now) {
  std::vector<std::pair<Hash16, DiscoveryPathRequest>> expired;
  // Removes a request at its timeout instant, the same boundary at which discovery_state_at starts
  // to call it Expired.
  discovery_path_requests_.take_expired(
      0, [now](std::uint64_t timeout) { return now >= timeout; }, expired);
  return expired.size();
}

// Returns true only for a hash in neither generation. One found in the previous generation is not
// written again, so it is forgotten when that generation is dropped.
bool EmbeddedStorage::record_new_packet_hash(const Hash32& packet_hash) {
  // The insert looks in the current generation itself.
  if (packet_cache_prev_.contains(packet_hash) || !packet_cache_.insert(packet_hash)) return false;
  packet_hash_added();
  return true;
}

// Takes the hash without asking whether it is known. One already in the previous generation is
// then held in the current one too and so is remembered for longer.
void EmbeddedStorage::add_packet_hash(const Hash32& packet_hash) {
  packet_cache_.insert(packet_hash);
  packet_hash_added();
}

void EmbeddedStorage::packet_hash_added() {
  // The current generation ages into the previous one when it passes half
  // the cap, so a hash is remembered for at least half the cap of later
  // insertions while the two together stay within the cap.
  if (packet_cache_.size() > caps_.packet_cache / 2) {
    // The swap leaves the older generation in the current slot, and clearing it is the moment its
    // hashes are forgotten.
    std::swap(packet_cache_, packet_cache_prev_);
    packet_cache_.clear();
  }
  // Advances with each addition, so that a save can tell whether hashes were added after it took
  // its copy.
  ++packet_hash_generation_;
  packet_hashes_changed_ = true;
}

// Only warms the processor's cache for the lookups to come and changes no table, so leaving it out
// would alter speed and not results.
void EmbeddedStorage::prefetch_for_packet(const Hash32& packet_hash, const Hash16& destination) const {
  // A new hash is written into the current generation.
  packet_cache_.prefetch_insert(packet_hash);
  packet_cache_prev_.prefetch(packet_hash);
  // The reverse table is keyed by the first 16 bytes of the packet hash.
  Hash16 truncated;
  std::memcpy(truncated.data(), packet_hash.data(), truncated.size());
  reverse_table_.prefetch(truncated);
  path_table_.prefetch_entry(destination);
}

bool EmbeddedStorage::has_packet_hash(const Hash32& packet_hash) const {
  // A new packet is looked for in both generations: both cache misses at once.
  packet_cache_prev_.prefetch(packet_hash);
  return packet_cache_.contains(packet_hash) || packet_cache_prev_.contains(packet_hash);
}

void EmbeddedStorage::clear_packet_hashes_changed(std::uint64_t saved_generation) {
  // A save that took its copy at generation 7 and finishes after another hash came in finds 8
  // here. The flag then stays set, and the new hash is not lost to the next save.
  if (saved_generation == packet_hash_generation_) packet_hashes_changed_ = false;
}

// Lists the current generation first and then the previous one, each sorted on its own. A hash
// held in both appears twice.
std::vector<Hash32> EmbeddedStorage::packet_hash_list() const {
  std::vector<Hash32> out;
  out.reserve(packet_cache_.size() + packet_cache_prev_.size());
  for (const HashSet32* generation : {&packet_cache_, &packet_cache_prev_}) {
    // Marks where this generation starts, so the sort leaves the part already written alone.
    auto begin = static_cast<std::ptrdiff_t>(out.size());
    generation->for_each([&](const Hash32& hash) { out.push_back(hash); });
    std::sort(out.begin() + begin, out.end());
  }
  return out;
}

// Fills the current generation directly: the changed flag and the generation number stay as they
// are, because what was just loaded needs no saving. The size is not tested here, so a turnover
// waits for the next hash added.
void EmbeddedStorage::restore_packet_hashes(std::span<const Hash32> hashes) {
  for (const auto& hash : hashes) packet_cache_.insert(hash);
}

std::vector<StorageTableSize> EmbeddedStorage::storage_table_sizes() const {
  // Each of the two generations is shown against half of the packet cap, but against at least 1 so
  // that a cap of 1 does not show as 0.
  std::uint64_t generation_cap = std::max<std::uint64_t>(caps_.packet_cache / 2, 1);
  std::vector<StorageTableSize> rows = {
      {"packet_cache", packet_cache_.size(), generation_cap},
      {"packet_cache_prev", packet_cache_prev_.size(), generation_cap},
      {"path_table", path_table_.size(), path_table_.cap()},
      {"path_states", path_states_.size(), path_states_.cap()},
      {"reverse_table", reverse_table_.size(), reverse_table_.cap()},
      {"link_table", link_table_.size(), link_table_.cap()},
      {"announce_table", announce_table_.size(), announce_table_.cap()},
      {"announce_cache", announce_cache_.size(), announce_cache_.cap()},
      {"announce_rate_table", announce_rate_table_.size(), announce_rate_table_.cap()},
      {"receipts", receipts_.size(), receipts_.cap()},
      {"culled_receipts", culled_receipts_.size(), caps_.receipts},
      {"path_requests", path_requests_.size(), path_requests_.cap()},
      {"path_request_tags", path_request_tags_.size(), PATH_REQUEST_TAG_CAP},
      {"path_request_tag_set", path_request_tag_set_.size(), PATH_REQUEST_TAG_CAP},
      {"known_identities", known_identities_.size(), known_identities_.cap()},
      {"known_ratchets", known_ratchets_.size(), known_ratchets_.cap()},
      {"local_client_dest_map", local_client_dest_map_.size(), local_client_dest_map_.cap()},
      {"local_client_known_dests", local_client_known_dests_.size(), local_client_known_dests_.cap()},
      {"discovery_path_requests", discovery_path_requests_.size(), discovery_path_requests_.cap()},
      {"dest_ratchet_keys", dest_ratchet_keys_.size(), dest_ratchet_keys_.cap()},
      {"known_dest_use", known_dest_use_.size(), known_dest_use_.cap()},
  };
  // The observer appends the sizes of its own tables to the same list.
  if (observer_ != nullptr) observer_->append_table_sizes(rows);
  return rows;
}

// Covers the two packet hash sets, which storage_memory_report leaves out, followed by the
// observer's own text. Empty without an observer.
std::string EmbeddedStorage::persistence_memory_report() const {
  if (observer_ == nullptr) return {};
  std::string out;
  for (const auto& [name, set] : {std::pair{"packet_cache", &packet_cache_}, std::pair{"packet_cache_prev", &packet_cache_prev_}}) {
    const std::uint64_t n = set->size();
    // The estimate multiplies before it divides, so no half is lost early: 100 hashes of 32 bytes
    // are 3200 bytes raw and 4800 estimated.
    out += fmt::format("{}: {} entries, raw {} bytes, estimated {} bytes (HashSet 1.5x)\n", name, n, n * sizeof(Hash32),
                       n * sizeof(Hash32) * 3 / 2);
  }
  out += observer_->memory_report();
  return out;
}

// Tables with entries of one size are computed as count times size. Those holding packets, blobs,
// keys or application data are walked entry by entry, so the cost of a report grows with their
// number.
std::string EmbeddedStorage::storage_memory_report() const {
  using storage_detail::raw_bytes;
  constexpr std::uint64_t KEY = sizeof(Hash16);
  struct Line {
    const char* name;
    std::uint64_t entries;
    std::uint64_t raw;
    const char* kind;
  };
  const Line lines[] = {
      {"path_table", path_table_.size(),
       raw_bytes(path_table_.entries(),
                 [](const Hash16&, const PathEntry& e) -> std::uint64_t {
                   // The blobs are counted on top of the struct, as their number differs from path
                   // to path.
                   return KEY + sizeof(PathEntry) + e.random_blobs.size() * sizeof(RandomBlob);
                 }),
       "map"},
      {"path_states", path_states_.size(), path_states_.size() * (KEY + sizeof(PathState)), "map"},
      {"reverse_table", reverse_table_.size(), reverse_table_.size() * (KEY + sizeof(ReverseEntry)), "map"},
      {"link_table", link_table_.size(), link_table_.size() * (KEY + sizeof(LinkEntry)), "map"},
      {"announce_table", announce_table_.size(),
       raw_bytes(announce_table_.entries(),
                 [](const Hash16&, const AnnounceEntry& e) -> std::uint64_t {
                   return KEY + sizeof(AnnounceEntry) + e.packet.size();
                 }),
       "map"},
      {"announce_cache", announce_cache_.size(),
       raw_bytes(announce_cache_.entries(),
                 [](const Hash16&, const Bytes& b) -> std::uint64_t { return KEY + sizeof(Bytes) + b.size(); }),
       "map"},
      {"announce_rate_table", announce_rate_table_.size(),
       announce_rate_table_.size() * (KEY + sizeof(AnnounceRateEntry)), "map"},
      {"receipts", receipts_.size(), receipts_.size() * (KEY + sizeof(Receipt)), "map"},
      {"culled_receipts", culled_receipts_.size(), culled_receipts_.size() * sizeof(Receipt), "ring"},
      {"path_requests", path_requests_.size(), path_requests_.size() * (KEY + sizeof(std::uint64_t)), "map"},
      {"path_request_tags", path_request_tags_.size(), path_request_tags_.size() * sizeof(Hash32), "ring"},
      {"path_request_tag_set", path_request_tag_set_.size(), path_request_tag_set_.size() * sizeof(Hash32), "set"},
      {"known_identities", known_identities_.size(),
       raw_bytes(known_identities_.entries(),
                 [](const Hash16&, const KnownIdentity& e) -> std::uint64_t {
                   return KEY + sizeof(KnownIdentity) + e.app_data.size();
                 }),
       "map"},
      {"known_ratchets", known_ratchets_.size(), known_ratchets_.size() * (KEY + sizeof(KnownRatchet)), "map"},
      {"local_client_dest_map", local_client_dest_map_.size(),
       local_client_dest_map_.size() * (KEY + sizeof(InterfaceId)), "map"},
      {"local_client_known_dests", local_client_known_dests_.size(),
       local_client_known_dests_.size() * (KEY + sizeof(std::uint64_t)), "map"},
      {"discovery_path_requests", discovery_path_requests_.size(),
       discovery_path_requests_.size() * (KEY + sizeof(DiscoveryPathRequest)), "map"},
      {"dest_ratchet_keys", dest_ratchet_keys_.size(),
       raw_bytes(dest_ratchet_keys_.entries(),
                 [](const Hash16&, const Bytes& b) -> std::uint64_t { return KEY + sizeof(Bytes) + b.size(); }),
       "map"},
      {"known_dest_use", known_dest_use_.size(), known_dest_use_.size() * (KEY + sizeof(DestinationUse)), "map"},
  };
  std::string out;
  for (const Line& line : lines) {
    // Maps and sets are put at three times their raw size to allow for overhead, rings at their
    // raw size: 1000 raw bytes show as 3000 or 1000. The comparison goes through string_view
    // because == on two char pointers would compare addresses.
    std::uint64_t factor = std::string_view(line.kind) == "ring" ? 1 : 3;
    std::string_view entries_word = std::string_view(line.name) == "local_client_dest_map" ? "dest entries" : "entries";
    out += fmt::format("{}: {} {}, raw {} bytes, estimated {} bytes ({} {}x)\n", line.name, line.entries, entries_word,
                       line.raw, line.raw * factor, line.kind, factor);
  }
  return out;
}

}  // namespace quonet_core::transport
