/*
 * Tests the periodic work of a transport: run_jobs, expire_blackholes and next_deadline_ms, which
 * says when the next run is due. A test fills the storage, queues or counters directly, sets a
 * manual clock, runs the jobs once or repeatedly, and then reads the outcome from the tables, the
 * events, the pending actions and the captured log. Many cases sit one millisecond either side of
 * a limit, because expiry and deadline must agree on it. The last tests tie both halves together:
 * a kept deadline is compared with a full recomputation, and ticking at each deadline must not
 * loop without progress.
 */
#include "quonet_core/transport/jobs.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/path_request.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

// Far enough from zero for the tests to subtract ages from the unsigned time: the largest, 900001,
// still leaves 99999 instead of wrapping round.
constexpr std::uint64_t START_MS = 1'000'000;
constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

// With one byte repeated, hashes sort by v and are easy to spot in log text: 0x0A prints as 0a
// sixteen times.
Hash16 jobs_hash(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

Hash32 jobs_hash32(std::uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

// Members are built in the order written, and transport takes the clock and the random source, so
// both must stay above it. Each test gets a fresh fixture, with the clock back at START_MS.
struct JobsFixture : ::testing::Test {
  quonet_test::LogCapture logs;
  ManualClock clock{START_MS};
  SeededRandom random{23};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  // A transport of its own, for the cases that need another configuration or caps.
  std::unique_ptr<Transport> make(TransportConfig config, StorageCaps caps = StorageCaps::compact_caps()) {
    // The clock is the fixture's own, so moving it moves time for this transport and for the
    // member one alike.
    return std::make_unique<Transport>(config, clock, new_embedded_storage(caps), generate_identity(random));
  }

  // The expiry is an absolute clock time in milliseconds, not a lifetime. next_hop stays unset
  // unless a test fills it in.
  static PathEntry path(std::uint64_t expires, std::uint8_t hops = 1, InterfaceId interface = 1) {
    PathEntry p;
    p.expires = expires;
    p.hops = hops;
    p.interface = interface;
    return p;
  }

  // Keeps the order of the events, which lets callers check the order of removal as well as the
  // set.
  static std::vector<Hash16> path_lost(const Transport& t) {
    std::vector<Hash16> out;
    for (const auto& e : t.events) {
      if (auto* lost = std::get_if<PathLost>(&e)) out.push_back(lost->destination_hash);
    }
    return out;
  }

  // The destinations of the path requests among the actions.
  static std::vector<Hash16> requested(const Transport& t) {
    std::vector<Hash16> out;
    for (const auto& a : t.pending_actions) {
      const auto* b = std::get_if<BroadcastAction>(&a);
      if (b == nullptr) continue;
      auto p = unpack_packet(b->data);
      // Other broadcasts may be pending too; a path request is recognised by being addressed to
      // the transport's path request destination, and the destination it asks for is read from the
      // payload.
      if (p && p->destination_hash == t.path_request_destination) {
        out.push_back(to_array<16>(p->payload.view()));
      }
    }
    return out;
  }

  std::vector<std::string> texts(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& line : logs.events(event)) out.push_back(line.text);
    return out;
  }
  // Lines without an event name are the free-text ones; texts() covers the named records.
  std::vector<std::string> sentences() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.event.empty()) out.push_back(line.text);
    }
    return out;
  }
};

// Destination 3 is inserted before 1, yet 1 must be reported first, so insertion order can't
// produce the expected list. A path is lost only when its expiry is below now.
TEST_F(JobsFixture, ExpiredPathsAreLostInKeyOrder) {
  const std::uint64_t now = clock.now_ms();
  transport.storage.insert_path(jobs_hash(3), path(now - 1));
  transport.storage.insert_path(jobs_hash(1), path(now - 5000));
  transport.storage.insert_path(jobs_hash(2), path(now));  // expires only once the clock has passed it
  transport.storage.insert_path(jobs_hash(4), path(now + 10));

  run_jobs(transport);

  EXPECT_EQ(path_lost(transport), (std::vector<Hash16>{jobs_hash(1), jobs_hash(3)}));
  EXPECT_EQ(transport.storage.get_path(jobs_hash(1)), nullptr);
  EXPECT_NE(transport.storage.get_path(jobs_hash(2)), nullptr);
  EXPECT_NE(transport.storage.get_path(jobs_hash(4)), nullptr);
}

TEST_F(JobsFixture, CulledReceiptsTimeOutBeforeTimedOutOnes) {
  StorageCaps caps = StorageCaps::compact_caps();
  // Room for two receipts makes the third insert push one out, which is how a receipt gets culled
  // before its time.
  caps.receipts = 2;
  auto t = make(TransportConfig{}, caps);
  const std::uint64_t now = clock.now_ms();
  // A receipt times out once sent_at + timeout is below now. For 0x20 that is now - 2000 + 1000 =
  // now - 1000, so it is late; for 0x10 it is exactly now, so it stays.
  auto receipt = [&](std::uint8_t tag, std::uint64_t sent_at, std::uint64_t timeout) {
    Receipt r;
    r.packet_hash = jobs_hash32(tag);
    r.packet_hash[31] = 0xEE;  // only the first 16 bytes are reported
    r.sent_at = sent_at;
    r.timeout = timeout;
    return r;
  };
  // 0x30 is written first and pushed out by the third insert: culled, still pending.
  t->storage.insert_receipt(jobs_hash(0x30), receipt(0x30, now, 60000));
  t->storage.insert_receipt(jobs_hash(0x20), receipt(0x20, now - 2000, 1000));  // timed out
  t->storage.insert_receipt(jobs_hash(0x10), receipt(0x10, now - 1000, 1000));  // exactly at its timeout: stays

  run_jobs(*t);

  std::vector<Hash16> timed_out;
  for (const auto& e : t->events) {
    if (auto* r = std::get_if<ReceiptTimedOut>(&e)) timed_out.push_back(r->packet_hash);
  }
  // 0x30 had 60 seconds left but was culled, and its sender still has to hear of it. It comes
  // first although its key is the larger one, so this order is culled before timed out, not key
  // order.
  EXPECT_EQ(timed_out, (std::vector<Hash16>{jobs_hash(0x30), jobs_hash(0x20)}));
  EXPECT_NE(t->storage.get_receipt(jobs_hash(0x10)), nullptr);
}

// The follow-up of a link request that was never proven, for each way the
// rules go. The link entry's proof timeout has just passed.
TEST_F(JobsFixture, UnprovenLinkEntriesMarkOrDropThePathAndAskAgain) {
  // requested_ago is the time in milliseconds since the last path request for the destination, or
  // nullopt if none is recorded. The last three fields are what must hold after one run.
  struct Case {
    const char* name;
    bool enable_transport;
    bool has_path;
    std::uint8_t path_hops;
    std::uint8_t entry_hops;
    std::optional<std::uint64_t> requested_ago;
    bool path_kept;
    bool marked_unresponsive;
    bool asked;
  };
  // The rows show these rules. A request made less than 20000 ms ago stops everything: 19999
  // leaves the path alone, 20000 no longer does. Otherwise one hop on either side, a local request
  // (0 hops) or a missing path leads to a new request. An end node then drops the path; a routing
  // node keeps it, marking it unresponsive in the one-hop row but not for a local request.
  const Case cases[] = {
      {"one-hop path, end node", false, true, 1, 1, std::nullopt, false, false, true},
      {"one-hop path, routing node", true, true, 1, 1, std::nullopt, true, true, true},
      {"request arrived one hop away", false, true, 3, 1, std::nullopt, false, false, true},
      {"recent request, path kept", false, true, 1, 1, 19999, true, false, false},
      {"request just old enough", false, true, 1, 1, 20000, false, false, true},
      {"several hops both ways", false, true, 3, 2, std::nullopt, true, false, false},
      {"local request, end node", false, true, 3, 0, std::nullopt, false, false, true},
      {"local request, routing node", true, true, 3, 0, std::nullopt, true, false, true},
      {"no path", false, false, 0, 2, std::nullopt, false, false, true},
      {"no path, routing node", true, false, 0, 2, std::nullopt, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig config;
    config.enable_transport = c.enable_transport;
    auto t = make(config);
    const std::uint64_t now = clock.now_ms();
    const Hash16 dest = jobs_hash(0x44);
    if (c.has_path) t->storage.insert_path(dest, path(now + 100000, c.path_hops));
    if (c.requested_ago) t->storage.insert_path_request_time(dest, now - *c.requested_ago);
    LinkEntry link;
    link.destination_hash = dest;
    // The 7000 ms age plays no part in the expiry of an unvalidated entry; proof_timeout alone
    // decides, and now - 1 is the latest value that counts as past.
    link.timestamp = now - 7000;
    link.proof_timeout = now - 1;
    link.hops = c.entry_hops;
    t->storage.insert_link_entry(jobs_hash(0x99), link);

    run_jobs(*t);

    // The entry goes in every case, even in those where the path is kept and nobody is asked.
    EXPECT_EQ(t->storage.get_link_entry(jobs_hash(0x99)), nullptr);
    EXPECT_EQ(t->storage.get_path(dest) != nullptr, c.path_kept);
    // A PathLost event is due only if there was a path to lose; the rows without one also end with
    // no path but must stay silent.
    const bool lost = c.has_path && !c.path_kept;
    EXPECT_EQ(path_lost(*t), lost ? std::vector<Hash16>{dest} : std::vector<Hash16>{});
    // A path state may exist only where the path was marked; in the other rows nothing is recorded
    // at all.
    EXPECT_EQ(t->storage.get_path_state(dest),
              c.marked_unresponsive ? std::optional(PathState::Unresponsive) : std::nullopt);
    EXPECT_EQ(requested(*t), c.asked ? std::vector<Hash16>{dest} : std::vector<Hash16>{});
  }
}

TEST_F(JobsFixture, LinkEntryExpiryIsLoggedAndAValidatedOneNeedsNothingMore) {
  const std::uint64_t now = clock.now_ms();
  const Hash16 dest = jobs_hash(0x55);
  transport.storage.insert_path(dest, path(now + 100000, 1));
  LinkEntry validated;
  validated.destination_hash = dest;
  // A validated entry lives 900000 ms from its timestamp, so its deadline is now - 900001 + 900000
  // = now - 1, just past. The unproven one below uses its proof_timeout as deadline instead, which
  // is why the log shows now - 3.
  validated.timestamp = now - 900001;
  validated.validated = true;
  validated.hops = 1;
  transport.storage.insert_link_entry(jobs_hash(0x0A), validated);
  LinkEntry unproven;
  unproven.destination_hash = jobs_hash(0x66);
  unproven.timestamp = now + 50;  // later than now: age 0
  unproven.proof_timeout = now - 3;
  transport.storage.insert_link_entry(jobs_hash(0x0B), unproven);

  run_jobs(transport);

  EXPECT_EQ(texts("LINK_ENTRY_EXPIRED"),
            (std::vector<std::string>{
                "LINK_ENTRY_EXPIRED link=0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a validated=true age_ms=900001 deadline_ms=" +
                    std::to_string(now - 1),
                "LINK_ENTRY_EXPIRED link=0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b validated=false age_ms=0 deadline_ms=" +
                    std::to_string(now - 3)}));
  // On an end node an unproven entry with this one-hop path would have cost the path and caused a
  // request. Being validated, it is simply removed.
  EXPECT_NE(transport.storage.get_path(dest), nullptr);
  EXPECT_EQ(requested(transport), std::vector<Hash16>{jobs_hash(0x66)}) << "only the unproven one asks";
}

TEST_F(JobsFixture, StatusRecordsEveryTenSecondsAndThePathDumpOnlyWhenAsked) {
  TransportConfig config;
  config.path_entries_dump = true;
  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "dump on" : "dump off");
    config.path_entries_dump = dump;
    // Both passes share the clock and the first one moves it by 300 seconds, so it has to be put
    // back.
    clock.set_ms(START_MS);
    auto t = make(config);
    // Interface 7 gets a name with a space, which the record must show as radio_one to keep its
    // fields separable. Interface 9 is never registered and appears as iface:9.
    t->register_interface(7, "radio one");
    const std::uint64_t now = clock.now_ms();
    // Both paths must outlive the run at 300 s, where the dump is due again: 400000 ms is the
    // shorter of the two lifetimes.
    PathEntry near = path(now + 400000, 2, 7);
    near.next_hop = jobs_hash(0xAB);
    t->storage.insert_path(jobs_hash(0x01), near);
    t->storage.insert_path(jobs_hash(0x02), path(now + 4000000, 1, 9));
    t->stats.drops.total = 31;
    // Every reason gets a number of its own, 100 for the first up to 120 for the last, so a
    // swapped label shows. The total of 31 is not their sum: the record must print the stored
    // counter, not add it up.
    for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i) t->stats.drops.by_reason[i] = 100 + i;
    t->stats.drops.lr_local_client_redirect = 7;
    t->stats.drops.path_request_pending_suppressed = 8;
    t->stats.drops.path_request_retry_withheld = 9;

    std::vector<std::string> entries;
    if (dump) {
      entries = {
          "PATH_TABLE_ENTRY dst=01010101010101010101010101010101 hops=2 iface=radio_one "
          "next_hop=abababababababababababababababab expires_in_ms=400000",
          "PATH_TABLE_ENTRY dst=02020202020202020202020202020202 hops=1 iface=iface:9 next_hop=None "
          "expires_in_ms=4000000"};
    }
    logs.clear();
    run_jobs(*t);
    EXPECT_EQ(texts("PATH_TABLE"), std::vector<std::string>{"PATH_TABLE size=2"});
    EXPECT_EQ(texts("PATH_TABLE_ENTRY"), entries);
    EXPECT_EQ(texts("PKT_DROP_SUMMARY"),
              std::vector<std::string>{
                  "PKT_DROP_SUMMARY overheard_transport_id=100 invalid_announce=101 plain_group_multihop=102 "
                  "no_path=103 ifac=104 duplicate=105 announce_over_max_hops=106 announce_replay=107 "
                  "announce_rate_limited=108 ingress_burst_announce=109 lrproof_invalid=110 lrproof_no_link=111 "
                  "link_data_no_link=112 link_repeat_echo=113 forward_max_hops=114 blackholed_announce=115 "
                  "single_decrypt_fail=116 group_decrypt_fail=117 unknown_context=118 no_such_interface=119 "
                  "next_hop_is_requestor=120 total=31 lr_local_client_redirect=7 "
                  "path_request_pending_suppressed=8 path_request_retry_withheld=9"});

    logs.clear();
    // One millisecond short of the 10 second interval, so neither record may appear.
    clock.advance_ms(9999);
    run_jobs(*t);
    EXPECT_TRUE(texts("PATH_TABLE").empty());
    EXPECT_TRUE(texts("PKT_DROP_SUMMARY").empty());

    // Every 10 s the summary; the dump waits for 300 s.
    std::size_t summaries = 0;
    std::size_t dumps = 0;
    logs.clear();
    clock.set_ms(now + 10000);
    // The first run is at 10 s and the 29th at 290 s, each exactly one interval after the last.
    // The final advance leaves the clock at 300 s, where the check after the loop takes place.
    for (int i = 0; i < 29; ++i) {
      run_jobs(*t);
      summaries += texts("PKT_DROP_SUMMARY").size();
      // Counts runs that dumped, not lines, so two paths in one run still add one.
      dumps += texts("PATH_TABLE_ENTRY").empty() ? 0 : 1;
      logs.clear();
      clock.advance_ms(10000);
    }
    EXPECT_EQ(summaries, 29u);
    EXPECT_EQ(dumps, 0u) << "the run at 300 s is still ahead";
    clock.set_ms(now + 300000);
    run_jobs(*t);
    // The second dump comes 300 seconds after the first one, again with a line for each of the two
    // paths.
    EXPECT_EQ(texts("PATH_TABLE_ENTRY").size(), dump ? 2u : 0u);
  }
}

TEST_F(JobsFixture, HousekeepingKeepsLocalAnnouncesAndDropsFinishedLocalClientRequests) {
  const std::uint64_t now = clock.now_ms();
  const Hash16 own = jobs_hash(0x01);
  const Hash16 clients = jobs_hash(0x02);
  const Hash16 stray = jobs_hash(0x03);
  transport.local_destinations.insert(own);
  transport.storage.insert_local_client_known_dest(clients, now);
  // Three equal announces differ only in who stands behind them: a local destination, a
  // destination known from a local client, or nobody. Only the last has no reason to stay cached.
  for (const Hash16& d : {own, clients, stray}) transport.storage.insert_cached_announce(d, Bytes(40, 0x11));
  // A request ends as soon as its time is reached: now is removed, now + 1 stays. A path with
  // expiry now would still be kept, so the two limits aren't interchangeable.
  transport.discovery.local_client_requests[jobs_hash(0x10)] = {4, now};
  transport.discovery.local_client_requests[jobs_hash(0x11)] = {4, now + 1};

  run_jobs(transport);

  EXPECT_NE(transport.storage.get_cached_announce(own), nullptr);
  EXPECT_NE(transport.storage.get_cached_announce(clients), nullptr);
  EXPECT_EQ(transport.storage.get_cached_announce(stray), nullptr);
  EXPECT_FALSE(transport.discovery.local_client_requests.contains(jobs_hash(0x10)));
  EXPECT_TRUE(transport.discovery.local_client_requests.contains(jobs_hash(0x11)));
}

TEST_F(JobsFixture, BlackholesExpireStrictlyBeforeNowAndAtMostOnceAMinute) {
  // Blackhole expiry is compared with this time in seconds, passed in by the caller, while the
  // once-a-minute limit uses the millisecond clock. The two move independently here. An entry
  // without an until time never expires.
  const double now = 1'800'000'000.5;
  transport.blackholed_identities[jobs_hash(0x0C)] = {now - 1, {}, "c"};
  transport.blackholed_identities[jobs_hash(0x0A)] = {now - 0.25, {}, "a"};
  transport.blackholed_identities[jobs_hash(0x0B)] = {now, {}, "b"};
  transport.blackholed_identities[jobs_hash(0x0D)] = {std::nullopt, {}, "forever"};
  transport.blackholed_identities[jobs_hash(0x0E)] = {now + 30, {}, "e"};

  clock.set_ms(59999);
  EXPECT_EQ(expire_blackholes(transport, now), 0u) << "the first minute counts from 0";
  clock.set_ms(60000);
  EXPECT_EQ(expire_blackholes(transport, now), 2u);
  // One sentence for each removed entry, then one for the whole pass. Only the texts are compared
  // here; the fields have a test of their own.
  EXPECT_EQ(sentences(), (std::vector<std::string>{"Removed expired blackhole entry", "Removed expired blackhole entry",
                                                   "Removed expired blackholed identities"}));
  EXPECT_FALSE(transport.blackholed_identities.contains(jobs_hash(0x0A)));
  EXPECT_FALSE(transport.blackholed_identities.contains(jobs_hash(0x0C)));
  EXPECT_TRUE(transport.blackholed_identities.contains(jobs_hash(0x0B))) << "until equal to now stays";
  EXPECT_EQ(transport.job_times.blackhole_check_ms, 60000u);

  // At now + 60 entries 0x0B and 0x0E (now + 30) are both past, yet they must survive until the
  // clock reaches 60000 + 60000.
  clock.set_ms(119999);
  EXPECT_EQ(expire_blackholes(transport, now + 60), 0u) << "within a minute of the last look";
  EXPECT_EQ(transport.blackholed_identities.size(), 3u);
  clock.set_ms(120000);
  EXPECT_EQ(expire_blackholes(transport, now + 60), 2u);
  EXPECT_EQ(transport.blackholed_identities.size(), 1u);
  EXPECT_TRUE(transport.blackholed_identities.contains(jobs_hash(0x0D)));
}

// A sentence's fields are not part of its text: check them on the record.
struct FieldSink final : log::Sink {
  // Message first, then the key and value pairs, in the order they were written.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> records;
  // Initialised before the constructor body runs, so it holds the sink that was active before this
  // one. The destructor puts that back, so sinks must be taken down in the reverse order of their
  // creation.
  log::Sink* previous = log::sink();
  FieldSink() { log::set_sink(this); }
  ~FieldSink() override { log::set_sink(previous); }
  bool enabled(std::string_view, log::Level) const override { return true; }
  void write(const log::Record& r) override {
    std::vector<std::pair<std::string, std::string>> fields;
    // Copied into strings so that the entries stay valid after the record passed to write() is
    // gone.
    for (const auto& f : r.fields) fields.emplace_back(std::string(f.key), f.value);
    records.emplace_back(std::string(r.message), std::move(fields));
  }
};

TEST_F(JobsFixture, BlackholeRecordsCarryTheIdentityAndCount) {
  FieldSink sink;
  transport.blackholed_identities[jobs_hash(0x5A)] = {1.0, {}, ""};
  // The earliest time at which the once-a-minute check runs, as it counts from 0.
  clock.set_ms(60000);
  EXPECT_EQ(expire_blackholes(transport, 2.0), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // An ASSERT, because the lines below index into the records and would read past the end if fewer
  // had arrived.
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0].second, (Fields{{"identity", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"}}));
  EXPECT_EQ(sink.records[1].second, (Fields{{"count", "1"}}));
}

// Each term of the next deadline alone, then together.
TEST_F(JobsFixture, NextDeadlineTakesTheEarliestTerm) {
  const std::uint64_t now = clock.now_ms();
  struct Case {
    const char* name;
    bool enable_transport;
    std::function<void(Transport&)> set_up;
    std::optional<std::uint64_t> expected;
  };
  // Shared by several cases, which copy it before changing it. It is captured by reference, so it
  // has to outlive the table.
  AnnounceEntry waiting;
  waiting.retransmit_timeout = now + 700;
  waiting.packet = Bytes(30, 0x01);
  // Things that expire only after their time give that time plus one, the first tick that can
  // remove them: a path expiring at now + 500 gives now + 501. Sends are due at their time itself,
  // so a retransmit at now + 700 gives now + 700. With nothing pending an end node has no
  // deadline, while a routing node still ticks within 60000 ms.
  const Case cases[] = {
      {"nothing, end node", false, [](Transport&) {}, std::nullopt},
      {"nothing, routing node", true, [](Transport&) {}, now + 60000},
      {"path expiry", false, [&](Transport& t) { t.storage.insert_path(jobs_hash(1), path(now + 500)); }, now + 501},
      {"receipt timeout", false,
       [&](Transport& t) {
         // Sent at now - 100 with 400 ms to wait, it ends at now + 300 and can be removed at now +
         // 301.
         Receipt r;
         r.sent_at = now - 100;
         r.timeout = 400;
         t.storage.insert_receipt(jobs_hash(2), r);
       },
       now + 301},
      {"announce retransmit", false, [&](Transport& t) { t.storage.insert_announce_entry(jobs_hash(3), waiting); },
       now + 700},
      {"announce retransmit already past", false,
       [&](Transport& t) {
         // An overdue time is returned as it is, not raised to now; callers treat a deadline at or
         // before now as a request to tick at once.
         AnnounceEntry e = waiting;
         e.retransmit_timeout = now - 50;
         t.storage.insert_announce_entry(jobs_hash(3), e);
       },
       now - 50},
      {"announce that only counts echoes", false,
       [&](Transport& t) {
         // Without a retransmit time there is nothing to send, so the entry must not wake the
         // node.
         AnnounceEntry e = waiting;
         e.retransmit_timeout.reset();
         t.storage.insert_announce_entry(jobs_hash(3), e);
       },
       std::nullopt},
      {"unvalidated link", false,
       [&](Transport& t) {
         LinkEntry l;
         l.timestamp = now;
         l.proof_timeout = now + 2500;
         t.storage.insert_link_entry(jobs_hash(4), l);
       },
       now + 2501},
      {"validated link", false,
       [&](Transport& t) {
         // Validated entries count from the timestamp: now - 1000 + 900000 + 1 = now + 899001. The
         // proof timeout no longer matters.
         LinkEntry l;
         l.timestamp = now - 1000;
         l.validated = true;
         t.storage.insert_link_entry(jobs_hash(4), l);
       },
       now + 899001},
      {"announce queue with an item", false,
       [&](Transport& t) {
         t.configure_announce_queue(5, 1200);
         t.interface_record(5).announce_queue.value().next_tx_at = now + 40;
         t.interface_record(5).announce_queue.value().items.push_back(QueuedAnnounce{Bytes(20, 2), jobs_hash(6), now, 0, std::nullopt, 1});
       },
       now + 40},
      {"announce queue overdue", false,
       [&](Transport& t) {
         t.configure_announce_queue(5, 1200);
         t.interface_record(5).announce_queue.value().next_tx_at = now - 40;
         t.interface_record(5).announce_queue.value().items.push_back(QueuedAnnounce{Bytes(20, 2), jobs_hash(6), now, 0, std::nullopt, 1});
       },
       now - 40},
      {"empty announce queue", false,
       [&](Transport& t) {
         // next_tx_at is set but the queue holds nothing, so no wake-up may result from it.
         t.configure_announce_queue(5, 1200);
         t.interface_record(5).announce_queue.value().next_tx_at = now + 40;
       },
       std::nullopt},
      {"pending discovery", false,
       [&](Transport& t) {
         // The retry comes before the expiry at now + 30000: retries are 5000 ms apart, so the
         // next is at now - 1000 + 5000 = now + 4000.
         t.storage.insert_discovery_path_request(jobs_hash(7), DiscoveryPathRequest{1, now + 30000});
         t.discovery.last_retry_ms = now - 1000;
       },
       now + 4000},
      {"every term, routing node", true,
       [&](Transport& t) {
         // The candidates are now + 90001, now + 700, now + 5000 and the routing tick at now +
         // 60000; the retransmit wins.
         t.storage.insert_path(jobs_hash(1), path(now + 90000));
         t.storage.insert_announce_entry(jobs_hash(3), waiting);
         t.storage.insert_discovery_path_request(jobs_hash(7), DiscoveryPathRequest{1, now + 30000});
         t.discovery.last_retry_ms = now;
       },
       now + 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig config;
    config.enable_transport = c.enable_transport;
    auto t = make(config);
    c.set_up(*t);
    EXPECT_EQ(next_deadline_ms(*t), c.expected);
  }

  TransportConfig routing;
  routing.enable_transport = true;
  auto t = make(routing);
  // Adding 60000 here would wrap round to a small number, a deadline long past that would make the
  // node tick without pause.
  clock.set_ms(MAX64 - 10);
  EXPECT_EQ(next_deadline_ms(*t), MAX64) << "the tick bound saturates";
}

// next_deadline_ms keeps what the timed tables gave while they do not
// change; after every step of a long mixed run of table writes, in-place
// changes, removals, expiries by tick, queue changes and clock moves it
// answers exactly what a recomputation from every table gives.
TEST_F(JobsFixture, KeptDeadlineMatchesTheRecomputationAfterEveryStep) {
  for (bool routing : {false, true}) {
    SCOPED_TRACE(routing ? "routing node" : "endpoint");
    TransportConfig config;
    config.enable_transport = routing;
    auto t = make(config);
    t->register_interface(1, "one");
    t->register_interface(5, "radio");
    t->configure_announce_queue(5, 1200);
    // Fixed seeds replay the same steps, so the step number in a failure message is enough to
    // reproduce it.
    SeededRandom steps(routing ? 41 : 40);
    // Draws a single byte, so it suits bounds up to 256; wide() joins eight bytes for the larger
    // ranges.
    auto draw = [&](std::uint64_t bound) { return std::uint64_t{steps.bytes<1>()[0]} % bound; };
    auto wide = [&](std::uint64_t bound) {
      const auto b = steps.bytes<8>();
      std::uint64_t v = 0;
      for (std::uint8_t x : b) v = (v << 8) | x;
      return v % bound;
    };
    // Only twelve keys exist, so that inserts often replace an entry and refreshes and removals
    // often hit one.
    auto key = [&] { return jobs_hash(static_cast<std::uint8_t>(0x40 + draw(12))); };
    constexpr int STEPS = 3000;
    for (int step = 0; step < STEPS; ++step) {
      const std::uint64_t now = clock.now_ms();
      // Values 0 to 13 each pick a change or a run of the jobs; 14 and 15 fall to the default and
      // only move the clock.
      switch (draw(16)) {
        case 0:
          t->storage.insert_path(key(), path(now + wide(5000)));
          break;
        case 1:
          t->storage.refresh_path_expiry(key(), now + wide(5000));
          break;
        case 2:
          t->storage.remove_path(key());
          break;
        case 3: {
          Receipt r;
          r.sent_at = now;
          r.timeout = now + wide(3000);
          t->storage.insert_receipt(key(), r);
          break;
        }
        case 4: {
          LinkEntry l;
          l.destination_hash = key();
          l.timestamp = now;
          l.proof_timeout = now + wide(4000);
          l.validated = draw(2) == 0;
          t->storage.insert_link_entry(key(), l);
          break;
        }
        case 5:
          // Changes the entry inside the storage without an insert. Flipping validated also
          // switches which rule gives its deadline, so a kept answer must notice this kind of
          // write too.
          t->storage.get_link_entry_mut(key(), [&](LinkEntry& l) {
            l.validated = !l.validated;
            l.proof_timeout = now + wide(4000);
          });
          break;
        case 6:
          t->storage.refresh_link_entry(key(), now);
          break;
        case 7: {
          AnnounceEntry e;
          // One entry in four has no retransmit time and one in four no packet, to mix entries
          // that set a deadline with ones that may not.
          if (draw(4) != 0) e.retransmit_timeout = now + wide(3000);
          if (draw(4) != 0) e.packet = Bytes(30, 0x01);
          t->storage.insert_announce_entry(key(), e);
          break;
        }
        case 8:
          t->storage.announce_entry_mut(key(), [&](AnnounceEntry& e) {
            e.retransmit_timeout = now + wide(3000);
            if (draw(3) == 0) e.packet.clear();
          });
          break;
        case 9:
          t->storage.remove_announce_entry(key());
          break;
        case 10:
          if (draw(2) == 0) {
            t->storage.insert_discovery_path_request(key(), DiscoveryPathRequest{1, now + wide(30000)});
          } else {
            t->storage.remove_discovery_path_request(key());
          }
          // This field belongs to the transport and not to the storage, so a change here can't be
          // seen by watching the tables alone.
          t->discovery.last_retry_ms = now - wide(1000);
          break;
        case 11: {
          // The queue is changed through a reference, with no call that could report it.
          // next_tx_at lands between now - 1000 and now + 999, so overdue queues occur as well.
          AnnounceQueue& queue = t->interface_record(5).announce_queue.value();
          if (draw(2) == 0 || queue.items.empty()) {
            queue.items.push_back(QueuedAnnounce{Bytes(20, 2), key(), now, 0, std::nullopt, 1});
          } else {
            queue.items.pop_front();
          }
          queue.next_tx_at = now + wide(2000) - 1000;
          t->set_interface_duty_hold(5, draw(4) == 0);
          break;
        }
        case 12:
          // Paths made by path() are on interface 1 by default, so this empties the whole path
          // table at once.
          t->storage.remove_paths_on_interface(1);
          break;
        case 13:
          run_jobs(*t);
          // Nobody consumes the output here; without clearing, it would pile up over 3000 steps.
          t->events.clear();
          t->pending_actions.clear();
          break;
        default:
          clock.advance_ms(wide(1500));
          break;
      }
      ASSERT_EQ(next_deadline_ms(*t), next_deadline_recomputed(*t)) << "after step " << step;
      // Asked again with nothing changed in between, the kept answer stands.
      ASSERT_EQ(next_deadline_ms(*t), next_deadline_recomputed(*t)) << "asked twice after step " << step;
    }
    // A storage put in place as a whole is never taken for the one it replaced.
    t->storage.insert_path(jobs_hash(0x7e), path(clock.now_ms() + 10));
    // Asking now makes the old storage's answer the kept one. The empty storage put in next has no
    // such path, so reusing that answer would be wrong.
    ASSERT_EQ(next_deadline_ms(*t), next_deadline_recomputed(*t));
    t->storage = new_embedded_storage(StorageCaps::compact_caps());
    EXPECT_EQ(next_deadline_ms(*t), next_deadline_recomputed(*t)) << "after the storage was replaced";
  }
}

// The node ticks at each deadline the transport gives. A deadline at or
// before now asks for a tick at once; the tick must then make progress, or
// the next deadline must lie ahead, so the node never spins.
TEST_F(JobsFixture, TickingAtEachDeadlineNeverSpins) {
  const std::uint64_t now = clock.now_ms();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "queue in duty hold" : "queue free");
    // The previous pass ran the clock forward, while the entries below are set relative to now.
    clock.set_ms(now);
    auto t = make(TransportConfig{});
    t->register_interface(5, "radio");
    t->configure_announce_queue(5, 1200);
    AnnounceQueue& queue = t->interface_record(5).announce_queue.value();
    for (std::uint8_t i = 0; i < 3; ++i) {
      queue.items.push_back(QueuedAnnounce{Bytes(20, i), jobs_hash(i), now, 0, std::nullopt, 1});
    }
    // Already overdue, so the first deadline asks for a tick at once. In duty hold the items can't
    // leave, and an overdue time returned again and again would spin.
    queue.next_tx_at = now - 1;
    if (held) t->set_interface_duty_hold(5, true);
    t->storage.insert_path(jobs_hash(0x21), path(now + 300));
    t->storage.insert_path(jobs_hash(0x22), path(now + 300));
    Receipt r;
    r.sent_at = now;
    r.timeout = 200;
    t->storage.insert_receipt(jobs_hash(0x23), r);
    LinkEntry l;
    l.destination_hash = jobs_hash(0x24);
    l.proof_timeout = now + 100;
    t->storage.insert_link_entry(jobs_hash(0x25), l);

    // Counts ticks in a row that neither moved the clock nor shortened the queue.
    int immediate = 0;
    int ticks = 0;
    // Ends when no deadline is left, which an idle end node reaches; the limit of 200 only stops a
    // run that would never get there.
    for (auto d = next_deadline_ms(*t); d && ticks < 200; d = next_deadline_ms(*t), ++ticks) {
      if (*d <= clock.now_ms()) {
        // One immediate tick is allowed for overdue work, a second without progress fails. This
        // also catches a deadline given one millisecond early: the tick would remove nothing and
        // the same time would come back.
        ASSERT_LT(++immediate, 2) << "two ticks at once without progress at " << clock.now_ms();
      } else {
        immediate = 0;
        clock.set_ms(*d);
      }
      const auto before = t->interface_record(5).announce_queue.value().items.size();
      run_jobs(*t);
      // A shorter queue counts as progress, so several sends may follow each other without the
      // clock moving.
      if (t->interface_record(5).announce_queue.value().items.size() != before) immediate = 0;
      t->events.clear();
      t->pending_actions.clear();
    }
    // The deadlines alone must have carried the clock past every expiry: the link entry at now +
    // 101, the receipt at now + 201 and the paths at now + 301.
    EXPECT_EQ(t->storage.get_path(jobs_hash(0x21)), nullptr);
    EXPECT_EQ(t->storage.get_receipt(jobs_hash(0x23)), nullptr);
    EXPECT_EQ(t->storage.get_link_entry(jobs_hash(0x25)), nullptr);
    // A held queue keeps its three items and the loop still ends; a free one must be sent out
    // completely.
    EXPECT_EQ(t->interface_record(5).announce_queue.value().items.size(), held ? 3u : 0u);
  }
}

}  // namespace
}  // namespace quonet_core::transport
