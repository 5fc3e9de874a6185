#include "quonet_core/transport/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/huge_pages.h"

namespace quonet_core::transport {
namespace {

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

Hash16 dest(std::uint8_t n) {
  Hash16 h{};
  h[0] = n;
  h[15] = 0xa5;
  return h;
}

Hash32 hash32(std::uint32_t n) {
  Hash32 h{};
  h[0] = static_cast<std::uint8_t>(n);
  h[1] = static_cast<std::uint8_t>(n >> 8);
  h[2] = static_cast<std::uint8_t>(n >> 16);
  h[31] = 0x5a;
  return h;
}

StorageCaps caps_of(std::uint64_t each) {
  return StorageCaps{each, each, each, each, each, each, each, each, each};
}

PathEntry path_expiring(std::uint64_t expires, InterfaceId interface = 1) {
  PathEntry e;
  e.expires = expires;
  e.interface = interface;
  return e;
}

Receipt receipt(std::uint64_t sent_at, std::uint64_t timeout, std::uint8_t status, std::uint8_t tag) {
  Receipt r;
  r.packet_hash[0] = tag;
  r.sent_at = sent_at;
  r.timeout = timeout;
  r.status = status;
  return r;
}

// --- Expiry boundaries -----------------------------------------------------

enum class Expiry {
  Paths,
  Reverse,
  PathRequests,
  KnownRatchets,
  LocalClientKnown,
  Discovery,
  PendingReceipt,
  DeliveredReceipt,
  ValidatedLink,
  UnvalidatedLink,
};

// Stores one entry whose time field is `time`, runs the table's expiry at
// `now` with `arg` (the max age, or the link timeout) and tells whether the
// entry went.
bool expires_entry(Expiry table, std::uint64_t time, std::uint64_t now, std::uint64_t arg) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  const Hash16 k = dest(1);
  switch (table) {
    case Expiry::Paths:
      s.insert_path(k, path_expiring(time));
      return s.expire_paths(now) == std::vector<Hash16>{k};
    case Expiry::Reverse:
      s.insert_reverse_entry(k, ReverseEntry{time, 1, 2});
      return s.expire_reverse_entries(now, arg) == 1 && s.get_reverse_entry(k) == nullptr;
    case Expiry::PathRequests:
      s.insert_path_request_time(k, time);
      s.expire_path_requests(now, arg);
      return !s.get_path_request_time(k).has_value();
    case Expiry::KnownRatchets:
      s.insert_known_ratchet(k, Hash32{}, time);
      return s.expire_known_ratchets(now, arg) == 1;
    case Expiry::LocalClientKnown:
      s.insert_local_client_known_dest(k, time);
      return s.expire_local_client_known_dests(now, arg) == 1 && !s.is_local_client_known_dest(k);
    case Expiry::Discovery:
      s.insert_discovery_path_request(k, DiscoveryPathRequest{1, time});
      return s.expire_discovery_path_requests(now) == 1 && s.get_discovery_path_request(k) == nullptr;
    case Expiry::PendingReceipt: {
      s.insert_receipt(k, receipt(time, arg, RECEIPT_PENDING, 1));
      bool reported = s.expire_receipts(now).size() == 1;
      EXPECT_EQ(reported, s.get_receipt(k) == nullptr);
      return reported;
    }
    case Expiry::DeliveredReceipt:
      s.insert_receipt(k, receipt(time, arg, RECEIPT_DELIVERED, 1));
      EXPECT_TRUE(s.expire_receipts(now).empty()) << "a delivered receipt is never reported";
      return s.get_receipt(k) == nullptr;
    case Expiry::ValidatedLink:
    case Expiry::UnvalidatedLink: {
      LinkEntry e;
      e.validated = table == Expiry::ValidatedLink;
      (e.validated ? e.timestamp : e.proof_timeout) = time;
      s.insert_link_entry(k, e);
      auto removed = s.expire_link_entries(now, arg);
      EXPECT_EQ(removed.empty(), s.get_link_entry(k) != nullptr);
      return !removed.empty();
    }
  }
  return false;
}

TEST(StorageExpiry, BoundariesOfEveryTimedTable) {
  struct Case {
    const char* what;
    Expiry table;
    std::uint64_t time;
    std::uint64_t now;
    std::uint64_t arg;
    bool removed;
  };
  const Case cases[] = {
      {"path expiring now stays", Expiry::Paths, 1000, 1000, 0, false},
      {"path expired 1 ms ago goes", Expiry::Paths, 1000, 1001, 0, true},
      {"reverse entry exactly max age stays", Expiry::Reverse, 1000, 1500, 500, false},
      {"reverse entry past max age goes", Expiry::Reverse, 1000, 1501, 500, true},
      {"reverse entry from the future is age 0", Expiry::Reverse, 2000, 1000, 0, false},
      {"path request exactly max age goes", Expiry::PathRequests, 1000, 21000, 20000, true},
      {"path request younger stays", Expiry::PathRequests, 1000, 20999, 20000, false},
      {"path request from the future, max age 0, goes", Expiry::PathRequests, 2000, 1000, 0, true},
      {"known ratchet exactly max age goes", Expiry::KnownRatchets, 5, 2592000005, 2592000000, true},
      {"known ratchet younger stays", Expiry::KnownRatchets, 5, 2592000004, 2592000000, false},
      {"local-client dest exactly max age goes", Expiry::LocalClientKnown, 0, 21600000, 21600000, true},
      {"local-client dest younger stays", Expiry::LocalClientKnown, 1, 21600000, 21600000, false},
      {"discovery request at its timeout goes", Expiry::Discovery, 1000, 1000, 0, true},
      {"discovery request before its timeout stays", Expiry::Discovery, 1000, 999, 0, false},
      {"pending receipt at its timeout stays", Expiry::PendingReceipt, 1000, 1500, 500, false},
      {"pending receipt past its timeout fails", Expiry::PendingReceipt, 1000, 1501, 500, true},
      {"pending receipt sent in the future stays", Expiry::PendingReceipt, 2000, 1000, 0, false},
      {"pending receipt, timeout saturating, stays", Expiry::PendingReceipt, 10, MAX64, MAX64, false},
      {"delivered receipt 30 s past timeout stays", Expiry::DeliveredReceipt, 1000, 31500, 500, false},
      {"delivered receipt later goes", Expiry::DeliveredReceipt, 1000, 31501, 500, true},
      {"delivered receipt, grace saturating, stays", Expiry::DeliveredReceipt, 0, MAX64, MAX64 - 10, false},
      {"validated link exactly link timeout old stays", Expiry::ValidatedLink, 1000, 901000, 900000, false},
      {"validated link older goes", Expiry::ValidatedLink, 1000, 901001, 900000, true},
      {"validated link, timeout at the maximum, stays", Expiry::ValidatedLink, 0, MAX64, MAX64, false},
      {"unvalidated link at its proof timeout stays", Expiry::UnvalidatedLink, 1000, 1000, 900000, false},
      {"unvalidated link past its proof timeout goes", Expiry::UnvalidatedLink, 1000, 1001, 900000, true},
      {"unvalidated link ignores the link timeout", Expiry::UnvalidatedLink, 1000, 1001, MAX64, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expires_entry(c.table, c.time, c.now, c.arg), c.removed) << c.what;
  }
}

TEST(StorageExpiry, EarliestDeadlinesSaturateAndCountOnlyPending) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  EXPECT_EQ(s.earliest_path_expiry(), std::nullopt);
  EXPECT_EQ(s.earliest_receipt_timeout(), std::nullopt);
  EXPECT_EQ(s.earliest_link_deadline(900000), std::nullopt);

  s.insert_path(dest(1), path_expiring(700));
  s.insert_path(dest(2), path_expiring(300));
  EXPECT_EQ(s.earliest_path_expiry(), 300u);

  s.insert_receipt(dest(1), receipt(MAX64 - 1, 5, RECEIPT_PENDING, 1));
  EXPECT_EQ(s.earliest_receipt_timeout(), MAX64);
  s.insert_receipt(dest(2), receipt(10, 5, RECEIPT_DELIVERED, 2));
  EXPECT_EQ(s.earliest_receipt_timeout(), MAX64) << "delivered receipts are not waited for";
  s.insert_receipt(dest(3), receipt(100, 50, RECEIPT_PENDING, 3));
  EXPECT_EQ(s.earliest_receipt_timeout(), 150u);

  LinkEntry validated;
  validated.validated = true;
  validated.timestamp = 10;
  s.insert_link_entry(dest(1), validated);
  EXPECT_EQ(s.earliest_link_deadline(MAX64), MAX64);
  EXPECT_EQ(s.earliest_link_deadline(100), 110u);
  LinkEntry unvalidated;
  unvalidated.proof_timeout = 50;
  s.insert_link_entry(dest(2), unvalidated);
  EXPECT_EQ(s.earliest_link_deadline(100), 50u);

  // Validating the link in place moves it to the other deadline.
  ASSERT_TRUE(s.get_link_entry_mut(dest(2), [](LinkEntry& e) {
    e.validated = true;
    e.timestamp = 5;
  }));
  EXPECT_EQ(s.earliest_link_deadline(100), 105u);
  EXPECT_FALSE(s.get_link_entry_mut(dest(9), [](LinkEntry&) { ADD_FAILURE() << "called for a missing entry"; }));
}

TEST(StorageExpiry, ResultsComeInKeyOrder) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  // Written and expiring in the opposite order of their keys.
  for (std::uint8_t n : {9, 7, 5, 3}) s.insert_path(dest(n), path_expiring(100 - n));
  EXPECT_EQ(s.expire_paths(1000), (std::vector<Hash16>{dest(3), dest(5), dest(7), dest(9)}));

  for (std::uint8_t n : {8, 2, 6}) s.insert_receipt(dest(n), receipt(100 - n, 0, RECEIPT_PENDING, n));
  std::vector<std::uint8_t> tags;
  for (const Receipt& r : s.expire_receipts(1000)) tags.push_back(r.packet_hash[0]);
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{2, 6, 8}));
}

// Refreshed paths are refiled lazily; what expires and the earliest expiry
// must still be exactly those of the paths' current times.
TEST(StorageExpiry, RefreshedPathsExpireAtTheirNewTimes) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  for (std::uint8_t n = 1; n <= 6; ++n) s.insert_path(dest(n), path_expiring(100 * n));
  ASSERT_TRUE(s.refresh_path_expiry(dest(1), 450));  // later, past others
  ASSERT_TRUE(s.refresh_path_expiry(dest(1), 950));  // and later again
  ASSERT_TRUE(s.refresh_path_expiry(dest(2), 250));  // later, still first among the rest
  ASSERT_TRUE(s.refresh_path_expiry(dest(6), 50));   // earlier: refiled at once
  EXPECT_FALSE(s.refresh_path_expiry(dest(9), 10));
  EXPECT_EQ(s.earliest_path_expiry(), 50u);
  EXPECT_EQ(s.expire_paths(51), (std::vector<Hash16>{dest(6)}));
  EXPECT_EQ(s.earliest_path_expiry(), 250u);
  EXPECT_EQ(s.expire_paths(301), (std::vector<Hash16>{dest(2), dest(3)}));
  EXPECT_EQ(s.expire_paths(900), (std::vector<Hash16>{dest(4), dest(5)}));
  EXPECT_EQ(s.earliest_path_expiry(), 950u);
  ASSERT_TRUE(s.get_path(dest(1)));
  EXPECT_EQ(s.get_path(dest(1))->expires, 950u);
  // A path replaced whole is filed at its new time, whatever it was before.
  s.insert_path(dest(1), path_expiring(120));
  EXPECT_EQ(s.earliest_path_expiry(), 120u);
  EXPECT_EQ(s.expire_paths(121), (std::vector<Hash16>{dest(1)}));
  EXPECT_EQ(s.earliest_path_expiry(), std::nullopt);
}

// --- Bounded tables ----------------------------------------------------------

TEST(StorageBounds, CapZeroActsAsOneAndRewriteMakesNewest) {
  EmbeddedStorage zero = new_embedded_storage(caps_of(0));
  zero.insert_path(dest(1), path_expiring(1));
  zero.insert_path(dest(2), path_expiring(2));
  EXPECT_EQ(zero.get_path(dest(1)), nullptr);
  ASSERT_NE(zero.get_path(dest(2)), nullptr);

  EmbeddedStorage s = new_embedded_storage(caps_of(2));
  s.set_path_state(dest(1), PathState::Responsive);
  s.set_path_state(dest(2), PathState::Unresponsive);
  s.set_path_state(dest(1), PathState::Unresponsive);  // a rewrite: no eviction, and dest 1 is now the newest
  EXPECT_EQ(s.get_path_state(dest(1)), PathState::Unresponsive);
  EXPECT_EQ(s.get_path_state(dest(2)), PathState::Unresponsive);
  s.set_path_state(dest(3), PathState::Responsive);
  EXPECT_EQ(s.get_path_state(dest(2)), std::nullopt);
  EXPECT_EQ(s.get_path_state(dest(1)), PathState::Unresponsive);
  EXPECT_EQ(s.get_path_state(dest(3)), PathState::Responsive);
  EXPECT_EQ(s.get_path_state(dest(4)), std::nullopt);
}

// A full link table: `table` is written in order (the first number of an
// entry is its timestamp, the time of writing), then `incoming` arrives.
TEST(StorageBounds, LinkTableEvictionSparesProvenLinksAndYoungHandshakes) {
  struct Written {
    std::uint8_t key;
    bool proven;
    std::uint64_t timestamp;
    std::uint64_t proof_timeout;
  };
  struct Case {
    const char* name;
    std::vector<Written> table;
    Written incoming;
    std::uint8_t evicted;
  };
  const Case cases[] = {
      {"among unproven entries the one written longest ago goes, however far its deadline",
       {{1, true, 0, 0}, {2, false, 0, 744'000}, {3, false, 1'000, 25'000}},
       {4, false, 30'000, 54'000},
       2},
      {"a request claiming many hops cannot outlast an honest one written later",
       {{1, false, 0, 744'000}, {2, false, 20'000, 44'000}, {3, true, 21'000, 0}},
       {4, false, 25'000, 49'000},
       1},
      {"while every handshake is still in flight, the proven entry written longest ago goes",
       {{1, true, 0, 0}, {2, true, 50'000, 0}, {3, false, 100'000, 124'000}},
       {4, false, 100'010, 124'010},
       1},
      {"a proven link that just carried traffic is spared even then",
       {{1, true, 99'000, 0}, {2, false, 100'000, 124'000}, {3, false, 100'001, 124'001}},
       {4, false, 100'010, 124'010},
       2},
      {"a handshake just under the in-flight age is spared",
       {{1, true, 0, 0}, {2, false, 76'001, 100'001}, {3, true, 90'000, 0}},
       {4, false, 100'000, 124'000},
       1},
      {"one at the in-flight age is not",
       {{1, true, 0, 0}, {2, false, 76'000, 100'000}, {3, true, 90'000, 0}},
       {4, false, 100'000, 124'000},
       2},
      {"no proven entry: the oldest unproven goes even while young",
       {{1, false, 100'000, 124'000}, {2, false, 100'001, 124'001}, {3, false, 100'002, 124'002}},
       {4, false, 100'003, 124'003},
       1},
      {"only proven entries: the one written longest ago goes",
       {{1, true, 5, 0}, {2, true, 1, 0}, {3, true, 9, 0}},
       {4, true, 10, 0},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddedStorage s = new_embedded_storage(caps_of(3));
    auto entry = [](const Written& w) {
      LinkEntry e;
      e.validated = w.proven;
      e.timestamp = w.timestamp;
      e.proof_timeout = w.proof_timeout;
      return e;
    };
    std::set<Hash16> expected;
    for (const Written& w : c.table) {
      s.insert_link_entry(dest(w.key), entry(w));
      expected.insert(dest(w.key));
    }
    s.insert_link_entry(dest(c.incoming.key), entry(c.incoming));
    expected.insert(dest(c.incoming.key));
    expected.erase(dest(c.evicted));
    const std::vector<Hash16> keys = s.link_table_keys();
    EXPECT_EQ(std::set<Hash16>(keys.begin(), keys.end()), expected);
  }
}

TEST(StorageBounds, LinkTableKeepsLinksThatCarryTraffic) {
  EmbeddedStorage s = new_embedded_storage(caps_of(3));
  auto proven = [](std::uint64_t timestamp) {
    LinkEntry e;
    e.validated = true;
    e.timestamp = timestamp;
    return e;
  };
  s.insert_link_entry(dest(1), proven(1));
  s.insert_link_entry(dest(4), proven(4));
  s.insert_link_entry(dest(5), proven(5));
  ASSERT_TRUE(s.refresh_link_entry(dest(1), 6));
  EXPECT_EQ(s.get_link_entry(dest(1))->timestamp, 6u);
  EXPECT_FALSE(s.refresh_link_entry(dest(9), 6));
  s.insert_link_entry(dest(6), proven(7));
  EXPECT_EQ(s.link_table_keys(), (std::vector<Hash16>{dest(1), dest(5), dest(6)}));
  // The refreshed time moves its expiry too.
  EXPECT_EQ(s.earliest_link_deadline(100), 105u);
}

TEST(StorageBounds, EvictedPendingReceiptsAreReportedFirst) {
  StorageCaps caps = StorageCaps::default_caps();
  caps.receipts = 2;
  EmbeddedStorage s = new_embedded_storage(caps);
  s.insert_receipt(dest(1), receipt(0, 1000000, RECEIPT_PENDING, 1));
  s.insert_receipt(dest(2), receipt(0, 1000000, RECEIPT_DELIVERED, 2));
  s.insert_receipt(dest(3), receipt(0, 1000000, RECEIPT_PENDING, 3));    // evicts 1 (pending): culled
  s.insert_receipt(dest(4), receipt(0, 1000000, RECEIPT_PENDING, 4));    // evicts 2 (delivered): silent
  s.insert_receipt(dest(5), receipt(0, 1000000, RECEIPT_PENDING, 5));    // evicts 3: culled
  s.insert_receipt(dest(6), receipt(0, 1000000, RECEIPT_PENDING, 6));    // evicts 4: the ring drops 1
  s.insert_receipt(dest(7), receipt(0, 1000000, RECEIPT_PENDING, 7));    // evicts 5: the ring drops 3
  s.insert_receipt(dest(0), receipt(0, 10, RECEIPT_PENDING, 0xf0));      // evicts 6: the ring drops 4

  auto sizes = s.storage_table_sizes();
  EXPECT_EQ(sizes[10].name, "culled_receipts");
  EXPECT_EQ(sizes[10].entries, 2u);

  std::vector<std::uint8_t> tags;
  for (const Receipt& r : s.expire_receipts(100)) tags.push_back(r.packet_hash[0]);
  // The culled ring in cull order, then the timed-out receipt of dest 0.
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{5, 6, 0xf0}));
  EXPECT_TRUE(s.expire_receipts(100).empty());
  EXPECT_NE(s.get_receipt(dest(7)), nullptr);
}

TEST(StorageBounds, PathRequestTagsRememberTheNewest32000) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  EXPECT_FALSE(s.insert_path_request_tag(hash32(0)));
  EXPECT_TRUE(s.insert_path_request_tag(hash32(0)));
  for (std::uint32_t n = 1; n <= 32000; ++n) ASSERT_FALSE(s.insert_path_request_tag(hash32(n)));
  auto sizes = s.storage_table_sizes();
  EXPECT_EQ(sizes[12].entries, 32000u);
  EXPECT_EQ(sizes[13].entries, 32000u);
  EXPECT_FALSE(s.insert_path_request_tag(hash32(0))) << "the first of 32001 tags is forgotten";
  EXPECT_TRUE(s.insert_path_request_tag(hash32(2)));
  EXPECT_FALSE(s.insert_path_request_tag(hash32(1))) << "re-adding tag 0 pushed out tag 1";
}

TEST(StorageBounds, AnnounceCacheEvictsFirstUnretainedAmongOldest64) {
  StorageCaps caps = StorageCaps::default_caps();
  caps.destinations = 3;
  EmbeddedStorage s = new_embedded_storage(caps);
  s.insert_cached_announce(dest(1), Bytes{1});
  s.insert_cached_announce(dest(2), Bytes{2});
  s.insert_cached_announce(dest(3), Bytes{3});
  ASSERT_TRUE(s.retain_destination_data(dest(1), 0));
  ASSERT_TRUE(s.mark_destination_used(dest(2), 0));
  s.insert_cached_announce(dest(4), Bytes{4});
  EXPECT_EQ(s.announce_cache_keys(), (std::vector<Hash16>{dest(1), dest(3), dest(4)}));

  // 66 entries, the 64 oldest retained: the window ends before the 65th, so
  // the oldest goes although it is retained.
  caps.destinations = 66;
  EmbeddedStorage full = new_embedded_storage(caps);
  for (std::uint8_t n = 0; n < 66; ++n) {
    full.insert_cached_announce(dest(n), Bytes{n});
    if (n < 64) {
      ASSERT_TRUE(full.retain_destination_data(dest(n), 0));
    }
  }
  full.insert_cached_announce(dest(200), Bytes{});
  EXPECT_EQ(full.get_cached_announce(dest(0)), nullptr);
  EXPECT_NE(full.get_cached_announce(dest(64)), nullptr);

  // With one of the 64 not retained, that one goes instead.
  ASSERT_TRUE(full.unretain_destination_data(dest(40), 0));
  full.insert_cached_announce(dest(201), Bytes{});
  EXPECT_EQ(full.get_cached_announce(dest(40)), nullptr);
  EXPECT_NE(full.get_cached_announce(dest(1)), nullptr);
}

TEST(StorageBounds, SizeReportRowsAndCaps) {
  const std::vector<std::string> names = {
      "packet_cache",      "packet_cache_prev",        "path_table",       "path_states",
      "reverse_table",     "link_table",               "announce_table",   "announce_cache",
      "announce_rate_table", "receipts",               "culled_receipts",  "path_requests",
      "path_request_tags", "path_request_tag_set",     "known_identities", "known_ratchets",
      "local_client_dest_map", "local_client_known_dests", "discovery_path_requests", "dest_ratchet_keys",
      "known_dest_use",
  };
  struct Case {
    const char* profile;
    StorageCaps caps;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"default", StorageCaps::default_caps(),
       {500000, 500000, 32768, 32768, 200000, 8192, 16384, 50000, 50000, 1024, 1024, 32768, 32000, 32000, 50000,
        50000, 4096, 4096, 32768, 4096, 50000}},
      {"compact", StorageCaps::compact_caps(),
       {5000, 5000, 8192, 8192, 16384, 1024, 2048, 4096, 4096, 1024, 1024, 8192, 32000, 32000, 1000, 4096, 1024,
        1024, 8192, 1024, 4096}},
      {"all zero", caps_of(0),
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 32000, 32000, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EmbeddedStorage s = new_embedded_storage(c.caps);
    auto rows = s.storage_table_sizes();
    ASSERT_EQ(rows.size(), names.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].name, names[i]);
      EXPECT_EQ(rows[i].entries, 0u);
      EXPECT_EQ(rows[i].cap, c.expected[i]) << rows[i].name;
    }
  }
}

// --- Announce cache, use records and path states ----------------------------

TEST(StorageDestinations, UseRecordsFollowTheCache) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  EXPECT_FALSE(s.mark_destination_used(dest(1), 5)) << "no announce cached";
  EXPECT_FALSE(s.retain_destination_data(dest(1), 5));
  EXPECT_FALSE(s.destination_use_entry(dest(1)));
  EXPECT_EQ(s.destination_use(dest(1)), std::nullopt);

  s.insert_cached_announce(dest(1), Bytes{1, 2});
  EXPECT_TRUE(s.mark_destination_used(dest(1), 5));
  EXPECT_EQ(s.destination_use(dest(1)), 5u);
  EXPECT_TRUE(s.retain_destination_data(dest(1), 6));
  EXPECT_TRUE(s.destination_use_entry(dest(1)));
  EXPECT_EQ(s.destination_use(dest(1)), std::nullopt);
  EXPECT_FALSE(s.mark_destination_used(dest(1), 7)) << "retained data is not re-marked";
  EXPECT_TRUE(s.destination_use_entry(dest(1)));
  EXPECT_TRUE(s.unretain_destination_data(dest(1), 8));
  EXPECT_EQ(s.destination_use(dest(1)), 8u);
}

TEST(StorageDestinations, CullKeepsPathsKeptAndRecentlyUsed) {
  constexpr std::uint64_t IDLE = 756000000;
  const std::uint64_t now = 2 * IDLE;
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  for (std::uint8_t n = 1; n <= 7; ++n) s.insert_cached_announce(dest(n), Bytes{n});
  s.insert_path(dest(1), path_expiring(MAX64));             // has a path: kept although unused
  ASSERT_TRUE(s.mark_destination_used(dest(2), now - IDLE));      // idle exactly the limit: kept
  ASSERT_TRUE(s.mark_destination_used(dest(3), now - IDLE - 1));  // idle past it: removed
  ASSERT_TRUE(s.retain_destination_data(dest(4), 0));       // retained: kept however old
  // dest 5 has no use record: removed; dest 6 likewise but kept by the caller.
  ASSERT_TRUE(s.mark_destination_used(dest(7), now + 10));  // used "in the future": age 0

  s.cull_announce_cache({dest(6)}, now);
  EXPECT_EQ(s.announce_cache_keys(), (std::vector<Hash16>{dest(1), dest(2), dest(4), dest(6), dest(7)}));
  EXPECT_EQ(s.destination_use(dest(3)), std::nullopt) << "the use record went with its announce";
  EXPECT_EQ(s.storage_table_sizes()[20].entries, 3u);

  // Losing the path makes the announce a candidate at the next cull.
  s.remove_path(dest(1));
  s.cull_announce_cache({}, now);
  EXPECT_EQ(s.announce_cache_keys(), (std::vector<Hash16>{dest(2), dest(4), dest(7)}));
}

TEST(StorageDestinations, EvictedUseRecordLeavesItsAnnounceUnused) {
  StorageCaps caps = StorageCaps::default_caps();
  caps.destinations = 2;
  EmbeddedStorage s = new_embedded_storage(caps);
  s.insert_cached_announce(dest(1), Bytes{1});
  s.insert_cached_announce(dest(2), Bytes{2});
  ASSERT_TRUE(s.mark_destination_used(dest(2), 100));
  ASSERT_TRUE(s.mark_destination_used(dest(1), 100));
  s.insert_cached_announce(dest(3), Bytes{3});  // pushes out the announce of 1; its use record stays
  ASSERT_EQ(s.announce_cache_keys(), (std::vector<Hash16>{dest(2), dest(3)}));
  ASSERT_TRUE(s.mark_destination_used(dest(3), 100));  // the use table is full: 2's record goes
  EXPECT_EQ(s.destination_use(dest(2)), std::nullopt);

  s.cull_announce_cache({}, 200);
  EXPECT_EQ(s.announce_cache_keys(), std::vector<Hash16>{dest(3)});
  EXPECT_EQ(s.destination_use(dest(1)), std::nullopt);
  EXPECT_EQ(s.destination_use(dest(3)), 100u);
}

TEST(StorageDestinations, PrunePathStatesAndRatesWithoutPath) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  s.insert_path(dest(1), path_expiring(MAX64, 4));
  s.insert_path(dest(2), path_expiring(MAX64, 5));
  for (std::uint8_t n = 1; n <= 3; ++n) {
    s.set_path_state(dest(n), PathState::Unresponsive);
    s.insert_announce_rate(dest(n), AnnounceRateEntry{1, 2, 3});
  }
  EXPECT_EQ(s.remove_paths_on_interface(5), std::vector<Hash16>{dest(2)});
  s.prune_path_states();
  EXPECT_EQ(s.get_path_state(dest(1)), PathState::Unresponsive);
  EXPECT_EQ(s.get_path_state(dest(2)), std::nullopt);
  EXPECT_EQ(s.get_path_state(dest(3)), std::nullopt);
  EXPECT_EQ(s.announce_rate_keys(), std::vector<Hash16>{dest(1)});
}

TEST(StorageDestinations, InterfaceRemovals) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  LinkEntry via_next_hop;
  via_next_hop.next_hop_interface = 3;
  via_next_hop.receiving_interface = 1;
  LinkEntry from_receiving = via_next_hop;
  from_receiving.next_hop_interface = 2;
  from_receiving.receiving_interface = 3;
  LinkEntry other = via_next_hop;
  other.next_hop_interface = 2;
  s.insert_link_entry(dest(9), via_next_hop);
  s.insert_link_entry(dest(4), from_receiving);
  s.insert_link_entry(dest(6), other);
  auto removed = s.remove_link_entries_on_interface(3);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].first, dest(4));
  EXPECT_EQ(removed[1].first, dest(9));
  EXPECT_EQ(s.link_table_keys(), std::vector<Hash16>{dest(6)});

  s.insert_reverse_entry(dest(1), ReverseEntry{0, 3, 1});
  s.insert_reverse_entry(dest(2), ReverseEntry{0, 1, 3});
  s.insert_reverse_entry(dest(3), ReverseEntry{0, 1, 2});
  s.remove_reverse_entries_on_interface(3);
  EXPECT_EQ(s.reverse_table_keys(), std::vector<Hash16>{dest(3)});

  s.insert_local_client_dest(7, dest(1));
  s.insert_local_client_dest(8, dest(2));
  s.remove_local_client_dests_on(7);
  EXPECT_EQ(s.storage_table_sizes()[16].entries, 1u);
}

TEST(StorageRecords, PushRandomBlobKeepsTheNewest) {
  auto blob = [](std::uint8_t n) { return RandomBlob{n}; };
  struct Case {
    std::vector<RandomBlob> list;
    std::uint64_t max;
    std::vector<RandomBlob> expected;
  };
  const Case cases[] = {
      {{}, 3, {blob(9)}},
      {{blob(1), blob(2)}, 3, {blob(1), blob(2), blob(9)}},
      {{blob(1), blob(2), blob(3)}, 3, {blob(2), blob(3), blob(9)}},
      {{blob(1), blob(2), blob(3), blob(4), blob(5)}, 2, {blob(5), blob(9)}},
      {{blob(1), blob(2)}, 1, {blob(9)}},
      {{blob(1), blob(2)}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<RandomBlob> list = c.list;
    PathEntry::push_random_blob(list, blob(9), c.max);
    EXPECT_EQ(list, c.expected) << "max " << c.max << ", " << c.list.size() << " blobs";
  }
}

// --- Packet-hash cache ------------------------------------------------------

TEST(StoragePacketHashes, GenerationsRememberAtLeastHalfTheCap) {
  StorageCaps caps = StorageCaps::default_caps();
  caps.packet_cache = 10;
  EmbeddedStorage s = new_embedded_storage(caps);
  constexpr std::uint32_t STREAM = 60;
  // For each hash: how many later insertions it stays known through.
  std::vector<std::uint32_t> remembered(STREAM, 0);
  std::vector<bool> forgotten(STREAM, false);
  for (std::uint32_t n = 0; n < STREAM; ++n) {
    s.add_packet_hash(hash32(n));
    ASSERT_TRUE(s.has_packet_hash(hash32(n)));
    for (std::uint32_t old = 0; old < n; ++old) {
      if (s.has_packet_hash(hash32(old))) {
        ASSERT_FALSE(forgotten[old]) << "hash " << old << " came back";
        remembered[old] = n - old;
      } else {
        forgotten[old] = true;
      }
    }
  }
  for (std::uint32_t n = 0; n + 12 < STREAM; ++n) {
    EXPECT_GE(remembered[n], 5u) << "hash " << n;
    EXPECT_LE(remembered[n], 10u) << "hash " << n << " outlived a full cap of insertions";
  }
  auto rows = s.storage_table_sizes();
  EXPECT_EQ(rows[0].entries + rows[1].entries, 6u + STREAM % 6);
  EXPECT_EQ(rows[0].cap, 5u);
  EXPECT_FALSE(s.has_packet_hash(hash32(STREAM)));
}

TEST(StoragePacketHashes, ChangeCounterListAndRestore) {
  StorageCaps caps = StorageCaps::default_caps();
  caps.packet_cache = 6;
  EmbeddedStorage s = new_embedded_storage(caps);
  EXPECT_FALSE(s.packet_hashes_changed());
  for (std::uint32_t n : {5, 1, 9, 3, 7, 2}) s.add_packet_hash(hash32(n));  // rotates after the fourth
  EXPECT_TRUE(s.packet_hashes_changed());
  EXPECT_EQ(s.packet_hash_generation(), 6u);
  // Current generation first, then the previous one, each in byte order.
  EXPECT_EQ(s.packet_hash_list(),
            (std::vector<Hash32>{hash32(2), hash32(7), hash32(1), hash32(3), hash32(5), hash32(9)}));

  std::uint64_t saved = s.packet_hash_generation();
  s.add_packet_hash(hash32(8));
  s.clear_packet_hashes_changed(saved);
  EXPECT_TRUE(s.packet_hashes_changed()) << "a hash was added after the save";
  s.clear_packet_hashes_changed(s.packet_hash_generation());
  EXPECT_FALSE(s.packet_hashes_changed());

  EmbeddedStorage restored = new_embedded_storage(caps);
  std::vector<Hash32> saved_list = {hash32(1), hash32(2), hash32(3), hash32(4), hash32(5)};
  restored.restore_packet_hashes(saved_list);
  EXPECT_FALSE(restored.packet_hashes_changed());
  EXPECT_EQ(restored.storage_table_sizes()[0].entries, 5u) << "restored as one generation";
  for (const auto& h : saved_list) EXPECT_TRUE(restored.has_packet_hash(h));
  restored.add_packet_hash(hash32(6));
  EXPECT_TRUE(restored.has_packet_hash(hash32(1)));
  EXPECT_EQ(restored.storage_table_sizes()[1].entries, 6u);
}

// The forward's one-lookup check and record decides every packet as the
// check followed by a record of a new hash does, and leaves the same
// generations and change counter behind: repeats seen in the current
// generation, in the previous one and after both forgot them, and the
// all-zero hash.
TEST(StoragePacketHashes, RecordingANewHashAgreesWithCheckThenRecord) {
  StorageCaps caps = StorageCaps::default_caps();
  caps.packet_cache = 10;
  EmbeddedStorage checked = new_embedded_storage(caps);
  EmbeddedStorage recorded = new_embedded_storage(caps);
  Hash32 zero{};
  std::vector<Hash32> stream;
  for (std::uint32_t n = 0; n < 200; ++n) {
    // Mostly new hashes, with repeats 1, 3, 7 and 20 arrivals back.
    const std::uint32_t back = n % 5 == 1 ? 1 : n % 7 == 3 ? 3 : n % 11 == 7 ? 7 : n % 13 == 9 ? 20 : 0;
    stream.push_back(back != 0 && back <= n ? stream[n - back] : n % 37 == 0 ? zero : hash32(1000 + n));
  }
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const Hash32& h = stream[i];
    const bool duplicate = checked.has_packet_hash(h);
    if (!duplicate) checked.add_packet_hash(h);
    ASSERT_EQ(!recorded.record_new_packet_hash(h), duplicate) << "arrival " << i;
    ASSERT_EQ(recorded.packet_hash_list(), checked.packet_hash_list()) << "arrival " << i;
    ASSERT_EQ(recorded.packet_hash_generation(), checked.packet_hash_generation()) << "arrival " << i;
    ASSERT_EQ(recorded.packet_hashes_changed(), checked.packet_hashes_changed()) << "arrival " << i;
  }
}

TEST(StoragePacketHashes, FlatSetHandlesZeroGrowthAndClear) {
  HashSet32 set;
  EXPECT_FALSE(set.contains(Hash32{}));
  EXPECT_TRUE(set.insert(Hash32{}));
  EXPECT_FALSE(set.insert(Hash32{}));
  EXPECT_TRUE(set.contains(Hash32{}));
  // Hashes that share their first 8 bytes all land on one slot.
  Hash32 colliding{};
  colliding[0] = 1;
  colliding[29] = 0xee;
  for (std::uint32_t n = 0; n < 3000; ++n) {
    Hash32 h = hash32(n);
    ASSERT_TRUE(set.insert(h));
    colliding[31] = static_cast<std::uint8_t>(n);
    colliding[30] = static_cast<std::uint8_t>(n >> 8);
    if (n < 200) {
      ASSERT_TRUE(set.insert(colliding));
    }
  }
  EXPECT_EQ(set.size(), 3201u);
  for (std::uint32_t n = 0; n < 3000; ++n) ASSERT_TRUE(set.contains(hash32(n)));
  colliding[30] = 0;
  colliding[31] = 199;
  EXPECT_TRUE(set.contains(colliding));
  colliding[31] = 200;
  EXPECT_FALSE(set.contains(colliding));
  EXPECT_FALSE(set.contains(hash32(3000)));
  std::size_t listed = 0;
  set.for_each([&](const Hash32&) { ++listed; });
  EXPECT_EQ(listed, 3201u);

  std::size_t capacity = set.capacity();
  EXPECT_GE(capacity, 2 * 3200u);
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.capacity(), capacity);
  EXPECT_FALSE(set.contains(hash32(5)));
  EXPECT_FALSE(set.contains(Hash32{}));
}

// A grown set moves its old slots over a few at a time, so for a while a
// hash may sit in either array. Against an ordered set as the oracle: every
// insert's answer (repeats of hashes not yet moved included), every lookup,
// the size, and the listing right after each doubling, while the old array
// still drains; then a clear in the middle of a drain, and a second fill of
// the cleared (mapped, handed-back) slots.
TEST(StoragePacketHashes, FlatSetAgreesWithAnOracleThroughIncrementalGrowthAndClears) {
  HashSet32 set;
  std::set<Hash32> oracle;
  std::vector<Hash32> inserted;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto listing = [&set]() {
    std::set<Hash32> out;
    std::size_t calls = 0;
    set.for_each([&](const Hash32& h) {
      out.insert(h);
      ++calls;
    });
    EXPECT_EQ(calls, out.size()) << "a hash listed twice";
    return out;
  };
  std::uint32_t fresh = 1;
  bool cleared_mid_drain = false;
  for (int round = 0; round < 2; ++round) {
    std::size_t capacity = set.capacity();
    for (int i = 0; i < 60000; ++i) {
      const std::uint64_t r = next();
      if (r % 4 == 0 && !inserted.empty()) {
        const Hash32& again = inserted[(r >> 8) % inserted.size()];
        ASSERT_EQ(set.insert(again), oracle.insert(again).second) << "repeat at step " << i;
      } else if (r % 4 == 1) {
        const Hash32 probe = hash32(static_cast<std::uint32_t>((r >> 8) % (fresh + 1000)));
        ASSERT_EQ(set.contains(probe), oracle.contains(probe)) << "lookup at step " << i;
      } else {
        const Hash32 h = hash32(fresh++);
        ASSERT_TRUE(set.insert(h)) << "new hash at step " << i;
        oracle.insert(h);
        inserted.push_back(h);
      }
      ASSERT_EQ(set.size(), oracle.size());
      if (set.capacity() != capacity) {
        capacity = set.capacity();
        ASSERT_EQ(listing(), oracle) << "listing just after growing to " << capacity << " slots";
        if (round == 0 && capacity >= 32768 && !cleared_mid_drain) {
          // Three inserts into the drain: most of the old array is unmoved.
          for (int k = 0; k < 3; ++k) set.insert(hash32(fresh++));
          set.clear();
          oracle.clear();
          inserted.clear();
          cleared_mid_drain = true;
          ASSERT_EQ(set.size(), 0u);
          ASSERT_TRUE(listing().empty());
          ASSERT_FALSE(set.contains(hash32(fresh - 1)));
          ASSERT_FALSE(set.contains(hash32(1)));
        }
      }
    }
    ASSERT_EQ(listing(), oracle);
    for (const Hash32& h : oracle) ASSERT_TRUE(set.contains(h));
    // The second round fills the slots this clear hands back.
    set.clear();
    oracle.clear();
    inserted.clear();
    EXPECT_EQ(set.capacity(), capacity) << "a clear keeps the slots";
    EXPECT_FALSE(set.contains(hash32(fresh - 1)));
  }
  EXPECT_TRUE(cleared_mid_drain);
}

// A large set is cleared page by page as inserts come. Right after the
// clear, and at every step of the refill, none of the hashes from before may
// read as present (a stale one would drop a new packet as a duplicate), and
// each of them goes in again as new; the listing holds only the refill.
TEST(StoragePacketHashes, AClearedLargeSetForgetsEveryHashWhileItsPagesAreStillBeingZeroed) {
  HashSet32 set;
  constexpr std::uint32_t FILL = 100000;
  for (std::uint32_t n = 0; n < FILL; ++n) set.insert(hash32(n));
  const std::size_t capacity = set.capacity();
  set.clear();
  EXPECT_EQ(set.capacity(), capacity);
  for (std::uint32_t n = 0; n < FILL; n += 97) ASSERT_FALSE(set.contains(hash32(n))) << n;
  std::size_t listed = 0;
  set.for_each([&](const Hash32&) { ++listed; });
  EXPECT_EQ(listed, 0u);
  // Refilled in another order than the first fill, so probe runs cross
  // pages that no insert has cleared yet.
  for (std::uint32_t n = 0; n < FILL; ++n) {
    const std::uint32_t h = (n * 7919u) % FILL;
    ASSERT_TRUE(set.insert(hash32(h))) << "refill " << n;
    ASSERT_TRUE(set.contains(hash32(h)));
    if (n % 1000 == 0) {
      ASSERT_FALSE(set.contains(hash32((h + 1) % FILL + FILL))) << n;
    }
  }
  listed = 0;
  set.for_each([&](const Hash32&) { ++listed; });
  EXPECT_EQ(listed, FILL);
  for (std::uint32_t n = 0; n < FILL; ++n) ASSERT_TRUE(set.contains(hash32(n))) << n;
}

// A grown set drains its old array a few slots per insert and gives the
// moved part's pages back to the kernel as it goes (they read as zero
// afterwards). Through doublings whose old arrays span several such blocks,
// every hash inserted so far is found at every step, a repeat is refused,
// and a hash never inserted is not found.
TEST(StoragePacketHashes, AGrowingSetFindsEveryHashWhileItsOldArrayIsGivenBack) {
  HashSet32 set;
  constexpr std::uint32_t FILL = 300000;
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  for (std::uint32_t n = 0; n < FILL; ++n) {
    ASSERT_TRUE(set.insert(hash32(n))) << n;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto earlier = static_cast<std::uint32_t>(x % (n + 1));
    ASSERT_TRUE(set.contains(hash32(earlier))) << earlier << " after " << n;
    if (n % 7 == 0) {
      ASSERT_FALSE(set.insert(hash32(earlier))) << earlier << " after " << n;
    }
    ASSERT_FALSE(set.contains(hash32(n + 1 + static_cast<std::uint32_t>(x % 1000)))) << n;
  }
  EXPECT_EQ(set.size(), FILL);
  std::size_t listed = 0;
  set.for_each([&](const Hash32&) { ++listed; });
  EXPECT_EQ(listed, FILL);
  for (std::uint32_t n = 0; n < FILL; ++n) ASSERT_TRUE(set.contains(hash32(n))) << n;
}

// The reverse table at a cap above what its first array holds: it grows into
// a new huge-page array and lets the old one go while its write records
// still point into it, and its evictions and removals leave deleted slots
// that rehashes clear out. And at a small cap, in an array of a few dozen
// slots, where every slot is taken by one key after another, so that the
// slot a record remembers mostly holds some other key by the time the
// record reaches the front. Whatever moved, every eviction is the oldest write
// still present (a rewrite makes its key the newest), as a list in write
// order says, every key present is found with its value, and an expiry
// by time takes exactly the keys last written before its cut.
TEST(StorageBounds, ReverseTableEvictsInWriteOrderThroughGrowthAndRehash) {
  using Map = storage_detail::WriteOrderedHashMap<Hash16, ReverseEntry, storage_detail::ReverseTimeIndex>;
  struct Case {
    std::uint64_t cap;
    std::uint32_t writes;
    // Rewrites and removals reach keys up to this many writes old.
    std::uint32_t reach;
  };
  for (const Case c : {Case{480000, 750000, 500000}, Case{24, 40000, 64}}) {
    SCOPED_TRACE(c.cap);
    Map map(c.cap);
    auto key = [](std::uint32_t n) {
      Hash16 h{};
      std::memcpy(h.data(), &n, sizeof n);
      h[15] = 0x3c;
      return h;
    };
    // The oracle: every write in order with its write number, and each
    // key's latest write number (0 when absent); a write is live while it
    // is its key's latest.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::vector<std::uint32_t> latest(c.writes + 1, 0);
    std::size_t present = 0;
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::uint32_t next = 0;
    for (std::uint32_t step = 1; step <= c.writes; ++step) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const bool rewrite = x % 10 == 0 && next != 0;
      const bool remove = x % 10 == 1 && next != 0;
      // Rewrites and removals reach keys of every age, the oldest included.
      const std::uint32_t n =
          rewrite || remove ? next - 1 - static_cast<std::uint32_t>((x >> 8) % std::min(next, c.reach)) : next++;
      if ((rewrite || remove) && latest[n] == 0) continue;
      if (remove) {
        ASSERT_TRUE(map.remove(key(n)).has_value()) << n;
        latest[n] = 0;
        --present;
        continue;
      }
      const auto evicted = map.insert(key(n), ReverseEntry{step, n, step});
      if (latest[n] == 0) ++present;
      latest[n] = step;
      writes.emplace_back(n, step);
      if (present > c.cap) {
        while (latest[writes.front().first] != writes.front().second) writes.pop_front();
        const std::uint32_t oldest = writes.front().first;
        ASSERT_TRUE(evicted.has_value()) << step;
        ASSERT_EQ(evicted->first, key(oldest)) << step;
        latest[oldest] = 0;
        --present;
      } else {
        ASSERT_FALSE(evicted.has_value()) << step;
      }
      ASSERT_EQ(map.size(), present) << step;
    }
    // Expiry by time takes exactly the keys last written before the cut.
    const std::uint32_t cut = c.writes - static_cast<std::uint32_t>(c.cap / 2);
    std::size_t older = 0;
    for (std::uint32_t n = 0; n < next; ++n) {
      if (latest[n] != 0 && latest[n] < cut) {
        latest[n] = 0;
        ++older;
      }
    }
    ASSERT_EQ(map.take_expired([cut](std::uint64_t time) { return time < cut; }), older);
    ASSERT_EQ(map.size(), present - older);
    for (std::uint32_t n = 0; n < next; ++n) {
      const ReverseEntry* found = map.find(key(n));
      if (latest[n] == 0) {
        ASSERT_EQ(found, nullptr) << n;
        continue;
      }
      ASSERT_NE(found, nullptr) << n;
      ASSERT_EQ(found->timestamp, latest[n]);
    }
  }
}

// The reverse table takes room as it fills, never beyond twice what it holds
// plus one doubling, and gives back what a burst left behind only once it
// stayed sparse for a whole housekeeping interval: the room follows the
// peak since the last look, not the entries that happen to be there, and
// what remains is still found and still leaves oldest first.
TEST(StorageBounds, ReverseTableRoomFollowsItsEntries) {
  using Map = storage_detail::WriteOrderedHashMap<Hash16, ReverseEntry, storage_detail::ReverseTimeIndex>;
  auto key = [](std::uint32_t n) {
    Hash16 h{};
    std::memcpy(h.data(), &n, sizeof n);
    h[15] = 0xa5;
    return h;
  };
  constexpr std::uint32_t BURST = 100000;
  Map map(200000);
  map.insert(key(0), ReverseEntry{0, 0, 0});
  EXPECT_LT(map.capacity(), 64u);
  for (std::uint32_t n = 1; n < BURST; ++n) {
    map.insert(key(n), ReverseEntry{n, 1, 2});
    ASSERT_LE(map.capacity(), 4 * map.size() + 64) << n;
  }
  const std::size_t burst_room = map.capacity();
  EXPECT_GE(burst_room, 2 * static_cast<std::size_t>(BURST));

  // All but the last thousand expire: the burst's peak is still the peak of
  // this interval, so the room stays until the next look.
  constexpr std::uint32_t KEPT = 1000;
  ASSERT_EQ(map.take_expired([](std::uint64_t time) { return time < BURST - KEPT; }), BURST - KEPT);
  map.release_spare_room();
  EXPECT_EQ(map.capacity(), burst_room);
  map.release_spare_room();
  EXPECT_LT(map.capacity(), burst_room / 16);
  EXPECT_GE(map.capacity(), 2u * KEPT);
  // A quiet table keeps its room.
  const std::size_t quiet_room = map.capacity();
  map.release_spare_room();
  EXPECT_EQ(map.capacity(), quiet_room);

  ASSERT_EQ(map.size(), KEPT);
  for (std::uint32_t n = BURST - KEPT; n < BURST; ++n) {
    const ReverseEntry* found = map.find(key(n));
    ASSERT_NE(found, nullptr) << n;
    EXPECT_EQ(found->timestamp, n);
  }
  // Past the cap the oldest survivor goes first, then the next.
  Map small(KEPT);
  for (std::uint32_t n = 0; n < 10 * KEPT; ++n) small.insert(key(n), ReverseEntry{n, 1, 2});
  ASSERT_EQ(small.take_expired([](std::uint64_t time) { return time < 10 * KEPT - 10; }), KEPT - 10);
  small.release_spare_room();
  small.release_spare_room();
  for (std::uint32_t n = 0; n < KEPT - 10; ++n) {
    ASSERT_FALSE(small.insert(key(20 * KEPT + n), ReverseEntry{20 * KEPT, 1, 2}));
  }
  for (std::uint32_t n = 0; n < 10; ++n) {
    const auto evicted = small.insert(key(30 * KEPT + n), ReverseEntry{30 * KEPT, 1, 2});
    ASSERT_TRUE(evicted.has_value());
    EXPECT_EQ(evicted->first, key(10 * KEPT - 10 + n));
  }
}

// A table's array of several huge pages is a mapping of its own, starting
// on a huge-page boundary and advised for transparent huge pages, as the
// kernel's own account of the mapping (its VmFlags in smaps, "hg") shows;
// it comes zeroed, and giving it back unmaps it. A small array comes from
// the heap.
TEST(StorageBounds, LargeTableArraysAreHugePageMappings) {
  auto mapping_flags = [](const void* p) -> std::optional<std::string> {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
      unsigned long start = 0, end = 0;
      char perms[5] = {};
      // A mapping's first line: "start-end perms offset device inode path".
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3) {
        inside = start <= at && at < end;
        continue;
      }
      if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return std::nullopt;
  };
  HugePageAllocator<std::uint64_t> alloc;
  constexpr std::size_t COUNT = (std::size_t{5} << 20) / sizeof(std::uint64_t);
  std::uint64_t* big = alloc.allocate(COUNT);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % HUGE_PAGE_BYTES, 0u);
  EXPECT_EQ(big[0], 0u);
  EXPECT_EQ(big[COUNT - 1], 0u);
  big[COUNT / 2] = 7;
  const auto flags = mapping_flags(big);
  ASSERT_TRUE(flags.has_value());
  // A kernel built without transparent huge pages refuses the advice and
  // the array stays in small pages, which is all that can be asked there.
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_NE(flags->find(" hg"), std::string::npos) << *flags;
  }
  alloc.deallocate(big, COUNT);
  EXPECT_FALSE(mapping_flags(big).has_value());

  std::uint64_t* small = alloc.allocate(1024);
  small[1023] = 1;
  const auto small_flags = mapping_flags(small);
  if (small_flags) {
    EXPECT_EQ(small_flags->find(" hg"), std::string::npos) << *small_flags;
  }
  alloc.deallocate(small, 1024);
}

// A forwarded packet is checked against the cache and recorded in it, so an
// insert must not do work over the whole set (a regrowth, a copy, a rotation
// or a clear on every call): at a full cache of default-like size that is
// megabytes per packet. The check and record at a full cache of 200,000
// must cost about what they cost at a cache of a few thousand; the bound is
// loose enough for cache misses, and the best of a few rounds rides out a
// rotation's one clear and a busy machine.
TEST(StoragePacketHashes, AnInsertIntoAFullCacheCostsAboutWhatOneIntoASmallCacheCosts) {
  constexpr std::uint32_t ROUND = 500;
  auto best_round_secs = [](std::uint64_t cap) {
    StorageCaps caps = StorageCaps::default_caps();
    caps.packet_cache = cap;
    EmbeddedStorage s = new_embedded_storage(caps);
    std::uint32_t n = 0;
    for (; n < cap; ++n) s.add_packet_hash(hash32(n));  // both generations full
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 5; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (std::uint32_t i = 0; i < ROUND; ++i, ++n) {
        if (!s.has_packet_hash(hash32(n))) s.add_packet_hash(hash32(n));
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
    }
    EXPECT_TRUE(s.has_packet_hash(hash32(n - 1)));
    return best;
  };
  const double small = best_round_secs(8 * ROUND);
  const double full = best_round_secs(200000);
  EXPECT_LE(full, 10 * small + 0.002) << "full " << full << " s, small " << small << " s per " << ROUND;
}

// --- Persistence hooks and reports ------------------------------------------

struct LoggingObserver final : StorageObserver {
  void known_identity_inserted(const Hash16& d, const KnownIdentity& r) override {
    log << "identity " << int(d[0]) << " t" << r.time << ";";
  }
  void known_ratchet_inserted(const Hash16& d, const Hash32& ratchet, std::uint64_t time) override {
    log << "ratchet " << int(d[0]) << " r" << int(ratchet[0]) << " t" << time << ";";
  }
  void ratchet_keys_inserted(const Hash16& d, ByteView keys) override {
    log << "keys " << int(d[0]) << " n" << keys.size() << ";";
  }
  void known_ratchets_expired(std::span<const Hash16> ds) override {
    log << "expired";
    for (const auto& d : ds) log << " " << int(d[0]);
    log << ";";
  }
  void append_table_sizes(std::vector<StorageTableSize>& rows) const override {
    rows.push_back({"known_dest_entries", 42, 0});
  }
  std::ostringstream log;
};

TEST(StorageObserverHooks, PersistentOperationsAreReported) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  s.insert_known_identity(dest(1), KnownIdentity{});  // before any observer: not reported
  LoggingObserver observer;
  s.set_observer(&observer);
  KnownIdentity id;
  id.time = 77;
  s.insert_known_identity(dest(2), id);
  Hash32 ratchet{};
  ratchet[0] = 9;
  s.insert_known_ratchet(dest(5), ratchet, 10);
  s.insert_known_ratchet(dest(3), ratchet, 20);
  s.insert_known_ratchet(dest(4), ratchet, 90);
  s.insert_ratchet_keys(dest(6), Bytes(72, 1));
  EXPECT_EQ(s.ratchet_key_entries(dest(6)), Bytes(72, 1));
  EXPECT_EQ(s.expire_known_ratchets(100, 50), 2u);
  EXPECT_EQ(s.expire_known_ratchets(100, 50), 0u);  // nothing expired: no call
  EXPECT_EQ(observer.log.str(), "identity 2 t77;ratchet 5 r9 t10;ratchet 3 r9 t20;ratchet 4 r9 t90;keys 6 n72;expired 3 5;");
  ASSERT_NE(s.get_known_identity(dest(1)), nullptr);

  auto rows = s.storage_table_sizes();
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows.back(), (StorageTableSize{"known_dest_entries", 42, 0}));
  s.set_observer(nullptr);
  EXPECT_EQ(s.storage_table_sizes().size(), 21u);
}

TEST(StorageReports, MemoryReportLines) {
  EmbeddedStorage s = new_embedded_storage(StorageCaps::default_caps());
  PathEntry path = path_expiring(5);
  path.random_blobs = {RandomBlob{1}, RandomBlob{2}};
  s.insert_path(dest(1), path);
  s.insert_cached_announce(dest(1), Bytes(100, 0));
  s.insert_local_client_dest(3, dest(1));
  s.insert_path_request_tag(hash32(1));
  s.insert_path_request_tag(hash32(2));

  std::vector<std::string> lines;
  std::istringstream in(s.storage_memory_report());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 19u);

  const std::uint64_t path_raw = 16 + sizeof(PathEntry) + 20;
  EXPECT_EQ(lines[0], "path_table: 1 entries, raw " + std::to_string(path_raw) + " bytes, estimated " +
                          std::to_string(3 * path_raw) + " bytes (map 3x)");
  EXPECT_EQ(lines[1], "path_states: 0 entries, raw 0 bytes, estimated 0 bytes (map 3x)");
  const std::uint64_t cache_raw = 16 + sizeof(Bytes) + 100;
  EXPECT_EQ(lines[5], "announce_cache: 1 entries, raw " + std::to_string(cache_raw) + " bytes, estimated " +
                          std::to_string(3 * cache_raw) + " bytes (map 3x)");
  EXPECT_EQ(lines[8], "culled_receipts: 0 entries, raw 0 bytes, estimated 0 bytes (ring 1x)");
  EXPECT_EQ(lines[10], "path_request_tags: 2 entries, raw 64 bytes, estimated 64 bytes (ring 1x)");
  EXPECT_EQ(lines[11], "path_request_tag_set: 2 entries, raw 64 bytes, estimated 192 bytes (set 3x)");
  EXPECT_EQ(lines[14], "local_client_dest_map: 1 dest entries, raw 24 bytes, estimated 72 bytes (map 3x)");
  const std::vector<std::string> names = {
      "path_table", "path_states", "reverse_table", "link_table", "announce_table", "announce_cache",
      "announce_rate_table", "receipts", "culled_receipts", "path_requests", "path_request_tags",
      "path_request_tag_set", "known_identities", "known_ratchets", "local_client_dest_map",
      "local_client_known_dests", "discovery_path_requests", "dest_ratchet_keys", "known_dest_use",
  };
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[i].substr(0, lines[i].find(':')), names[i]);
}

}  // namespace
}  // namespace quonet_core::transport
