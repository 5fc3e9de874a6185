/*
 * Drives the BLE session core through scripted events on a clock that the test sets by hand. A
 * Session owns the core with its surroundings: the clock, an io_context, a log sink and an effects
 * object that records calls instead of touching a radio. Each step sets the time, runs one
 * coroutine of the core, and the test then compares log lines, recorded effects and the core's own
 * state. The tests go from scanning and dialling over churn and peer notices to admission,
 * transmit, advertising and the data path without a coroutine. Python code serves as a second
 * opinion on the dial delays and on the form of the log text.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_std/driver/event_loop.h"
#include "quonet_std/event_log.h"
#include "quonet_std/interfaces/ble/session_core.h"
#include "support/run_program.h"

namespace quonet_std::interfaces::ble {
namespace {

using quonet_core::Bytes;
using quonet_core::Hash16;
namespace log = quonet_core::log;

BleAddress addr(std::uint64_t n) { return ble_address_from_number(n); }
// Lies between the two test peers 0x400000000001 and 0x600000000001, so by the lower-address rule
// we wait for the first and dial the second.
const BleAddress OWN_ADDR = addr(0x500000000000);
// Peers whose identity starts with 0x60 or 0x70 rank above this one, which makes our outgoing link
// the one to keep when links of both roles meet.
const Hash16 OWN_ID{0x50};

// Keeps the interface's records as "NAME k=v k=v" lines (messages as
// "MSG text") and passes every event record through the event log's schema
// check.
class BleRecords final : public log::Sink {
 public:
  // Takes over as the current log sink and remembers the one before. With two Sessions in a test
  // the younger receives the records of both, so finish with the older one before making the next.
  BleRecords() : previous_(log::sink()), layer_(std::chrono::steady_clock::now(), [](std::uint64_t, std::string) {}) {
    capture_ = std::make_shared<EventLogCapture>();
    register_event_log_capture(capture_);
    log::set_sink(this);
  }
  ~BleRecords() override {
    // The old sink goes back first, so that no record arrives here while the members are being
    // torn down. Nested objects must end in reverse order of their making, or a dead sink would be
    // restored.
    log::set_sink(previous_);
    unregister_event_log_capture(capture_);
  }
  bool enabled(std::string_view target, log::Level level) const override {
    // Higher levels are the more verbose ones, so Warn as the maximum keeps warnings and drops
    // traces.
    return level <= max_level && target.starts_with(BLE_LOG_TARGET);
  }
  void write(const log::Record& r) override {
    // A record without an event name is a plain message. Fields are appended in the order they
    // were given, so the tests pin that order as well as the values.
    std::string line = r.event.empty() ? "MSG " + std::string(r.message) : std::string(r.event);
    for (const auto& f : r.fields) line += " " + std::string(f.key) + "=" + f.value;
    lines.push_back(line);
    // Plain messages have no event name to check, so they are left out of the schema check.
    if (!r.event.empty()) layer_.on_event(r);
  }
  // Matches by prefix, so a caller can narrow the search with leading fields, as with
  // "BLE_CHURN_LEDGER iface=ble_0 state=held", or widen it with "BLE_TX".
  std::vector<std::string> named(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // What came out of the event log layer, including its complaints about a bad record, in contrast
  // to the raw text in lines.
  std::vector<std::string> event_log_lines() const { return capture_->lines(); }

  std::vector<std::string> lines;
  // Records above this level are neither formatted nor kept.
  log::Level max_level = log::Level::Trace;

 private:
  log::Sink* previous_;
  EventLogLayer layer_;
  std::shared_ptr<EventLogCapture> capture_;
};

// Completes every effect at once and writes it down with the session time.
class RecordingEffects final : public BleEffects {
 public:
  // Both references name the same session clock: the const one stamps the notes, the other lets a
  // sleep move time on.
  explicit RecordingEffects(std::uint64_t& now) : now_(now), clock_(now) {}
  asio::awaitable<void> spawn_central(const BleAddress& a) override {
    note("spawn_central " + fmt_ble_address(a));
    co_return;
  }
  asio::awaitable<void> disconnect_peer(const BleAddress& a) override {
    note("disconnect " + fmt_ble_address(a));
    co_return;
  }
  asio::awaitable<BleAddressClass> read_address_class(const BleAddress& a) override {
    note("read_address_class " + fmt_ble_address(a));
    // With this class, whether an address rotates is judged by its top bits, so the tests steer it
    // by the address alone.
    co_return BleAddressClass::Unreported;
  }
  asio::awaitable<std::expected<void, std::string>> register_advertisement(std::uint8_t free) override {
    note("register_advertisement " + std::to_string(free));
    // The failed case returns error text, which the session is expected to quote in its log
    // message.
    if (fail_register) co_return std::unexpected(std::string("org.bluez.Error.Failed"));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> withdraw_advertisement() override {
    note("withdraw_advertisement");
    co_return;
  }
  asio::awaitable<bool> notify(quonet_core::ByteView value) override {
    note("notify " + quonet_core::to_hex(value));
    co_return true;
  }
  asio::awaitable<void> deliver_inbound(Bytes packet) override {
    note("deliver " + quonet_core::to_hex(packet));
    co_return;
  }
  // Without room set, every packet goes to deliver_inbound.
  bool try_deliver_inbound(Bytes& packet) override {
    // A refusal leaves the packet untouched, so the core still has it for deliver_inbound.
    if (!inbound_room || *inbound_room == 0) return false;
    --*inbound_room;
    note("took " + quonet_core::to_hex(packet));
    // The packet counts as taken once true is returned; emptying it shows a caller that goes on
    // using it.
    packet.clear();
    return true;
  }
  asio::awaitable<void> peer_notice(bool up, const Hash16& peer) override {
    note(std::string(up ? "peer_up " : "peer_lost ") + quonet_core::to_hex(quonet_core::ByteView(peer).first(4)));
    // Without a queue the notice is just written down and the step ends at once.
    if (!notices) co_return;
    // The 7 is an arbitrary interface number that the test looks for on the receiving side.
    driver::PeerEvent event{7, up, peer};
    // This await can suspend while the queue is full. It is the one effect here that can hold the
    // session up.
    co_await notices->send(std::move(event));
  }
  asio::awaitable<void> sleep(std::uint64_t ms) override {
    // Noted before the clock moves, so the entry carries the time at which the sleep began.
    note("sleep " + std::to_string(ms));
    clock_ += ms;
    co_return;
  }

  std::vector<std::string> calls;
  bool fail_register = false;
  std::optional<std::size_t> inbound_room;
  std::shared_ptr<driver::BoundedQueue<driver::PeerEvent>> notices;

 private:
  void note(std::string call) { calls.push_back(std::to_string(now_) + " " + call); }
  const std::uint64_t& now_;
  std::uint64_t& clock_;  // a sleep moves the session clock on
};

// The dialling side alone: without the peripheral role no advertisement
// effects mix into the scenarios.
BleSettings central_only() {
  BleSettings s;
  s.enable_peripheral = false;
  return s;
}

// The core keeps a reference to effects and a callback that holds this pointer, so a Session must
// stay where it was built. The clock is declared before effects, which refers to it, and the core
// comes last so that it is destroyed first.
struct Session {
  explicit Session(BleSettings settings = central_only(), std::uint64_t seed = 0x9E3779B97F4A7C15ull)
      : effects(now) {
    BleSessionSetup setup;
    setup.name = "ble_0";
    setup.settings = std::move(settings);
    setup.identity = OWN_ID;
    setup.adapter_address = OWN_ADDR;
    setup.seed = seed;
    // The counters are shared with the core, so the tests read the same object that the core
    // updates.
    setup.stats = stats;
    core = std::make_unique<BleSessionCore>(std::move(setup), effects, [this] { return now; });
  }

  void run(asio::awaitable<void> step) {
    // A context that has run out of work stays stopped, and without the restart the next run would
    // return without executing the step.
    io.restart();
    asio::co_spawn(io, std::move(step), asio::detached);
    io.run();
  }
  void at(std::uint64_t t, BleEvent e) {
    // The clock moves before the step is made, because the core reads the time through its
    // callback while handling the event.
    now = t;
    run(core->on_event(std::move(e)));
  }
  void tick(std::uint64_t t) {
    now = t;
    run(core->on_tick());
  }
  // Meant for the time that next_dial_deadline gives; an earlier time is allowed and should start
  // nothing.
  void deadline(std::uint64_t t) {
    now = t;
    run(core->on_dial_deadline());
  }

  std::uint64_t now = 0;
  asio::io_context io;
  BleRecords records;
  RecordingEffects effects;
  std::shared_ptr<InterfaceStats> stats = std::make_shared<InterfaceStats>();
  std::unique_ptr<BleSessionCore> core;
};

// An advertisement of a node of ours: the service and a record with a hint
// and a free-slot count.
AdvertSeen advert(std::uint64_t address, std::int16_t rssi = -60, std::optional<std::uint8_t> free = 2,
                  BleAddressClass cls = BleAddressClass::Public, std::uint8_t hint0 = 0xA0) {
  AdvertSeen a;
  a.service_listed = true;
  a.address = addr(address);
  a.address_class = cls;
  a.rssi_present = true;
  a.rssi = rssi;
  // The count sits above bit 0, and bit 3 says that it is present: two free slots give 0x18 | 4 =
  // 0x1c, no count gives 0x10. Keep the count at 3 or below, since 4 would shift into bit 3 and
  // read back as zero.
  const std::uint8_t caps = free ? static_cast<std::uint8_t>(0x18 | (*free << 1)) : 0x10;
  // The last four bytes form the hint, which the log prints in this order as a0010203.
  a.manufacturer_data = Bytes{0x03, caps, hint0, 0x01, 0x02, 0x03};
  return a;
}

const std::uint64_t HIGHER = 0x600000000001;  // we dial it
const std::uint64_t LOWER = 0x400000000001;   // it should dial us

TEST(BleSessionCore, ScanDecisionsAreLoggedOncePerChange) {
  Session s;
  // Five sightings of the same advertisement, a second apart, must leave a single record.
  for (std::uint64_t t = 0; t < 5000; t += 1000) s.at(t, advert(HIGHER, -60, 2));
  auto decisions = s.records.named("BLE_SCAN_DECISION");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0],
            "BLE_SCAN_DECISION addr=600000000001 caps=0x1c caps_record=true free_slots=2 hint=a0010203 initiate=true "
            "rule=initiate_lower_address pref=permitted");
  // Only the slot count differs, but that changes the flag byte from 0x1c to 0x1a and counts as a
  // new decision.
  s.at(5000, advert(HIGHER, -60, 1));
  EXPECT_EQ(s.records.named("BLE_SCAN_DECISION").size(), 2u);

  BleSettings listed = central_only();
  // Neither entry fits: the address is another one, and the identity bytes differ from the hint
  // a0010203. The listed field in the record counts both entries.
  listed.initiate_only = {BlePeerEntry::address(addr(1)), BlePeerEntry::identity({9, 9, 9, 9})};
  Session n(listed);
  for (std::uint64_t t = 0; t < 3000; t += 1000) n.at(t, advert(HIGHER));
  EXPECT_EQ(n.records.named("BLE_DIAL_NOT_ALLOWED"),
            std::vector<std::string>{"BLE_DIAL_NOT_ALLOWED iface=ble_0 addr=600000000001 hint=a0010203 listed=2"});
  EXPECT_TRUE(n.records.named("BLE_SCAN_WINDOW").empty());
}

TEST(BleSessionCore, DialGate) {
  struct Case {
    std::string name;
    AdvertSeen seen;
    bool offered;
  };
  // The signal limit is inclusive, so -85 passes. A peer that states zero free slots is left
  // alone, but one that states no count is still worth a dial.
  const std::vector<Case> cases = {
      {"rssi -86 below -85", advert(HIGHER, -86), false},
      {"rssi -85", advert(HIGHER, -85), true},
      {"no free slot", advert(HIGHER, -60, 0), false},
      {"no slot count", advert(HIGHER, -60, std::nullopt), true},
      {"lower address waits", advert(LOWER), false},
  };
  for (const auto& c : cases) {
    // A fresh session for each case, because a window opened by one case would still be open in
    // the next.
    Session s;
    s.at(0, c.seen);
    EXPECT_EQ(s.core->window.open, c.offered) << c.name;
  }
  // Never while an outgoing link exists.
  Session linked;
  // An outgoing link to some other peer, put into the table directly without going through a
  // handshake.
  ble_admit_link(linked.core->links, Hash16{0x77}, addr(0x600000000099), false, 23, 0);
  linked.at(0, advert(HIGHER));
  EXPECT_FALSE(linked.core->window.open);
  // A hold-off of 5000 ms blocks at 3000, not at 5000.
  Session held;
  // The map goes from address number to the end of the hold-off. The end is exclusive, so a
  // sighting at exactly that time may open the window.
  held.core->hold_off[HIGHER] = 5000;
  held.at(3000, advert(HIGHER));
  EXPECT_FALSE(held.core->window.open);
  held.at(5000, advert(HIGHER));
  EXPECT_TRUE(held.core->window.open);
}

TEST(BleSessionCore, WindowClosesIntoTheQueueAndTheDialStartsWhenDue) {
  Session s;
  s.at(1000, advert(HIGHER));
  // The window opened at 1000 and lasts 3000 ms, so this is its last millisecond.
  s.tick(3999);
  EXPECT_TRUE(s.records.named("BLE_SCAN_WINDOW").empty());
  s.tick(4000);
  const auto window = s.records.named("BLE_SCAN_WINDOW");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0], "BLE_SCAN_WINDOW iface=ble_0 seen=1 chosen=600000000001 rule=initiate_lower_address");
  const auto queue = s.records.named("BLE_DIAL_QUEUE");
  ASSERT_EQ(queue.size(), 1u);
  // The queue line follows the window line.
  EXPECT_EQ(std::find(s.records.lines.begin(), s.records.lines.end(), window[0]) + 1,
            std::find(s.records.lines.begin(), s.records.lines.end(), queue[0]));
  // The delay before a dial is pseudo-random, so the test asks the core for the due time and
  // checks that the logged wait is the same span counted from 4000.
  const auto due = s.core->next_dial_deadline();
  ASSERT_TRUE(due);
  EXPECT_EQ(queue[0], "BLE_DIAL_QUEUE iface=ble_0 depth=1 wait_ms=" + std::to_string(*due - 4000));
  // One millisecond early must start nothing, and the dial has to stay queued for the call that
  // follows.
  s.deadline(*due - 1);
  EXPECT_TRUE(s.effects.calls.empty());
  s.deadline(*due);
  EXPECT_EQ(s.effects.calls, std::vector<std::string>{std::to_string(*due) + " spawn_central 60:00:00:00:00:01"});
  // While a dial is in progress no further deadline is offered; the queue goes on when that dial
  // ends.
  EXPECT_FALSE(s.core->next_dial_deadline());  // one dial at a time
}

TEST(BleSessionCore, QueuedDialNoLongerEligibleIsDropped) {
  Session s;
  // Two windows queue two dials while nothing is dialled yet.
  s.at(0, advert(HIGHER));
  // Any address will do here; its presence keeps the queue from giving its head a deadline.
  s.core->dial.in_progress = addr(0x1);  // hold the queue
  s.tick(3000);
  // The first window closed at 3000, so this sighting opens a second one, which closes at 6000 and
  // queues the other address.
  s.at(3000, advert(HIGHER + 1));
  s.tick(6000);
  ASSERT_EQ(s.core->dial.entries.size(), 2u);
  s.core->dial.in_progress.reset();
  // The dial was cleared by hand rather than by an event, so the head has to be given its deadline
  // explicitly.
  s.core->dial.schedule_head(6000);
  const std::uint64_t due = *s.core->next_dial_deadline();
  // A link to the head's address came up meanwhile (the peer dialled us).
  ble_admit_link(s.core->links, Hash16{0x61}, addr(HIGHER), true, 23, 6000);
  s.deadline(due);
  EXPECT_EQ(s.records.named("MSG "),
            std::vector<std::string>{"MSG BLE ble_0: queued dial to 60:00:00:00:00:01 no longer eligible, dropped"});
  EXPECT_TRUE(s.effects.calls.empty());
  ASSERT_EQ(s.core->dial.entries.size(), 1u);
  // Dropping the head starts the wait of the next entry afresh: its own delay counts from the
  // moment of the drop.
  EXPECT_EQ(s.core->next_dial_deadline(), due + s.core->dial.entries.front().delay);
}

TEST(BleSessionCore, WindowRanking) {
  using D = BleDialDecision;
  // One sighting as the scan window takes it. An empty free means that the peer stated no slot
  // count, which is different from zero slots.
  struct Offer {
    std::uint64_t address;
    D decision;
    std::optional<std::uint8_t> free;
    BleAddressClass cls = BleAddressClass::Public;
  };
  struct Case {
    std::string name;
    std::vector<Offer> offers;
    std::uint64_t chosen;
  };
  const auto rotating = BleAddressClass::ResolvablePrivate;
  std::vector<Offer> full;
  // Sixteen offers fill a window. Their addresses run from 0x100 to 0x10F with one free slot each,
  // so the lowest of them wins when nothing better arrives.
  for (std::uint64_t i = 0; i < 16; ++i) full.push_back({0x100 + i, D::InitiateLowerAddress, 1});
  std::vector<Offer> seventeenth_equal = full, seventeenth_better = full;
  seventeenth_equal.push_back({0x001, D::InitiateLowerAddress, 0});   // worse slots than all: dropped
  seventeenth_better.push_back({0x050, D::InitiateLowerAddress, 3});  // better: replaces the worst
  // Within one decision more free slots win, and ties go to the lower address. Rotating addresses
  // say nothing lasting about a node, so among rotating fallbacks the first one seen wins instead:
  // 0x400000000009 comes before the lower 0x400000000001 because it was offered first. A public
  // fallback goes before both.
  const std::vector<Case> cases = {
      {"peripheral-only with 3 free before lower address",
       {{0x1, D::InitiateLowerAddress, 3}, {0x900, D::InitiatePeerPeripheralOnly, 3}},
       0x900},
      {"more free slots first", {{0x1, D::InitiateLowerAddress, 1}, {0x2, D::InitiateLowerAddress, 2}}, 0x2},
      {"equal slots: lower address", {{0x3, D::InitiateLowerAddress, 2}, {0x2, D::InitiateLowerAddress, 2}}, 0x2},
      {"no slot count ranks like three",
       {{0x1, D::InitiateLowerAddress, 2}, {0x2, D::InitiateLowerAddress, std::nullopt}},
       0x2},
      {"rotating fallbacks in sighting order",
       {{0x400000000009, D::InitiateFallback, 2, rotating}, {0x400000000001, D::InitiateFallback, 2, rotating}},
       0x400000000009},
      {"public fallbacks by address",
       {{0x9, D::InitiateFallback, 2}, {0x1, D::InitiateFallback, 2}},
       0x1},
      {"public fallback before rotating",
       {{0x400000000001, D::InitiateFallback, 2, rotating}, {0x9, D::InitiateFallback, 2}},
       0x9},
      {"worse second offer keeps the decision, takes the slots",
       {{0x5, D::InitiateLowerAddress, 1}, {0x6, D::InitiateLowerAddress, 2}, {0x5, D::InitiateFallback, 3}},
       0x5},
      {"seventeenth equal offer dropped", seventeenth_equal, 0x100},
      {"seventeenth better offer taken", seventeenth_better, 0x050},
  };
  for (const auto& c : cases) {
    BleScanWindow w;
    for (const Offer& o : c.offers) {
      // Presence and value travel separately, so the zero handed over for an absent count must not
      // be read as a full peer.
      ble_window_offer(w, addr(o.address), o.cls, o.decision, o.free.has_value(), o.free.value_or(0), 10);
    }
    BleLinkTable table(4, {}, OWN_ID);
    BleDialQueue queue(1);
    const auto pick = ble_close_scan_window(w, table, queue, {}, 3010);
    ASSERT_TRUE(pick) << c.name;
    EXPECT_EQ(ble_address_number(pick->chosen), c.chosen) << c.name;
    // The extra checks are chosen by the start of the case name, so renaming a case would silently
    // switch them off. In this one 0x5 is offered with 1 slot and later with 3: it keeps its
    // better first decision, takes the 3 slots and so beats 0x6 with 2.
    if (c.name.starts_with("worse second")) {
      EXPECT_EQ(pick->decision, D::InitiateLowerAddress);
    }
    if (c.name.starts_with("seventeenth")) {
      // Whether the seventeenth offer was dropped or took a place, the window still counts
      // sixteen.
      EXPECT_EQ(pick->seen, 16u) << c.name;
    }
  }
}

// Compares twenty delays of the queue with the same generator written in Python. Integers there
// have no fixed width, so the left shifts are masked to 64 bits. The state is the seed with its
// lowest bit set, which keeps it from being zero, a value the generator could not leave. The
// remainder by 1751 is at most 1750, so delays run from 250 to 2000.
TEST(BleSessionCore, DialDelaysFollowTheXorshiftModel) {
  const std::uint64_t seed = 0x0123456789ABCDEFull;
  const auto model = quonet_std_test::run_python_code(R"(
x = 0x0123456789ABCDEF | 1
m = (1 << 64) - 1
for _ in range(20):
    x ^= (x << 13) & m
    x ^= x >> 7
    x ^= (x << 17) & m
    print(x % 1751 + 250)
)");
  ASSERT_EQ(model.status, 0) << model.err;
  BleDialQueue q(seed);
  std::ostringstream ours;
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t d = q.next_delay();
    EXPECT_GE(d, 250u);
    EXPECT_LE(d, 2000u);
    // Written one number per line, the way print does, so the two outputs can be compared as whole
    // strings.
    ours << d << '\n';
  }
  EXPECT_EQ(ours.str(), model.out);
}

TEST(BleSessionCore, FallbackAfterQuietWithoutProgress) {
  Session s;
  // The quiet time counts from the first sighting at 0. The sighting at 30000 therefore switches
  // the fallback on, and the one at 35000 must not report it again.
  for (std::uint64_t t = 0; t <= 35000; t += 5000) s.at(t, advert(LOWER));
  const auto fallback = s.records.named("BLE_SCAN_FALLBACK");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0], "BLE_SCAN_FALLBACK iface=ble_0 after_ms=30000");
  const auto decisions = s.records.named("BLE_SCAN_DECISION");
  // The same advertisement gives two records because the decision about it changed from waiting to
  // dialling.
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_NE(decisions[0].find("rule=wait_peer_lower_address pref=permitted"), std::string::npos);
  EXPECT_NE(decisions[1].find("initiate=true rule=initiate_fallback pref=fallback"), std::string::npos);

  // A pending handshake is progress: the quiet period starts again.
  Session p;
  p.at(0, advert(LOWER));
  // A write from an address without a link leaves a handshake pending, which the sighting at 25000
  // finds and takes as progress.
  ble_peripheral_write(p.core->links, addr(0x42), 23, Bytes(20, 1), 20000);
  p.at(25000, advert(LOWER));
  // Removed so that it stops counting as progress. The quiet time now runs from 25000: at 50000 it
  // is 25000 ms long, at 55000 it reaches the 30000 that the fallback needs.
  p.core->links.pending.clear();
  p.at(50000, advert(LOWER));
  EXPECT_TRUE(p.records.named("BLE_SCAN_FALLBACK").empty());
  p.at(55000, advert(LOWER));
  EXPECT_EQ(p.records.named("BLE_SCAN_FALLBACK"),
            std::vector<std::string>{"BLE_SCAN_FALLBACK iface=ble_0 after_ms=30000"});
}

TEST(BleSessionCore, ChurnLedger) {
  const Hash16 peer{0xC1, 0xC2, 0xC3, 0xC4};
  const BleAddress rotating = addr(0x400000000001), fixed = addr(0xC00000000001);
  Session s;
  s.core->churn_loss(peer, rotating, BleAddressClass::ResolvablePrivate, "replaced", 0);
  s.core->churn_loss(peer, rotating, BleAddressClass::ResolvablePrivate, "replaced", 1000);
  EXPECT_TRUE(s.records.named("BLE_CHURN_LEDGER").empty());
  // The third loss of one identity arms the ledger, just inside the 300000 ms window that began at
  // 0. The class is unreported here, yet the top bits of the address make it count as rotating.
  s.core->churn_loss(peer, rotating, BleAddressClass::Unreported, "expiry_central", 299999);
  EXPECT_EQ(s.records.named("BLE_CHURN_LEDGER"),
            std::vector<std::string>{"BLE_CHURN_LEDGER iface=ble_0 state=armed identity=c1c2c3c4 run=3 "
                                     "reason=expiry_central window_ms=300000 cooldown_ms=120000"});
  // Rotating fallback candidates are held, and the hold is logged once.
  EXPECT_TRUE(s.core->churn_held(rotating, BleAddressClass::ResolvablePrivate, BleDialDecision::InitiateFallback,
                                 300000));
  EXPECT_TRUE(s.core->churn_held(rotating, BleAddressClass::ResolvablePrivate, BleDialDecision::InitiateFallback,
                                 310000));
  // A fixed address is let through even while the ledger is armed, and so is a rotating one whose
  // decision is not the fallback.
  EXPECT_FALSE(s.core->churn_held(fixed, BleAddressClass::RandomStatic, BleDialDecision::InitiateFallback, 310000));
  EXPECT_FALSE(
      s.core->churn_held(rotating, BleAddressClass::ResolvablePrivate, BleDialDecision::InitiateLowerAddress, 310000));
  // The hold ends at 299999 + 120000 = 419999, so at 420000 the same candidate is free again.
  EXPECT_FALSE(s.core->churn_held(rotating, BleAddressClass::ResolvablePrivate, BleDialDecision::InitiateFallback,
                                  419999 + 1));
  EXPECT_EQ(s.records.named("BLE_CHURN_LEDGER iface=ble_0 state=held"),
            std::vector<std::string>{"BLE_CHURN_LEDGER iface=ble_0 state=held run=3 until_ms=419999 now_ms=300000"});

  // Public and random static peers never arm it.
  Session f;
  // Five losses per peer are more than the three that arm the ledger, so the address class is what
  // prevents it.
  for (int i = 0; i < 5; ++i) {
    f.core->churn_loss(peer, addr(0x000000000001), BleAddressClass::Public, "replaced", i);
    f.core->churn_loss(Hash16{2}, fixed, BleAddressClass::RandomStatic, "replaced", i);
  }
  EXPECT_FALSE(f.core->churn.armed);

  // A loss after 300001 ms starts the run again.
  BleChurnLedger ledger;
  // The pair holds the length of the run and whether this loss armed the ledger.
  EXPECT_EQ(ble_churn_record(ledger, peer, 0), std::make_pair(1u, false));
  EXPECT_EQ(ble_churn_record(ledger, peer, 300001), std::make_pair(1u, false));
  // Just 1 ms after the loss that began the new run, so it counts as the second one.
  EXPECT_EQ(ble_churn_record(ledger, peer, 300002), std::make_pair(2u, false));
}

TEST(BleSessionCore, LinkAndPeerEmitters) {
  Session s;
  const Hash16 peer{0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
  // An incoming link is logged as the peripheral role, and the peer appears by its first four
  // identity bytes.
  s.core->emit_link_up(peer, addr(0xAABBCCDDEEFF), true, 185);
  EXPECT_EQ(s.records.named("BLE_LINK_UP"),
            std::vector<std::string>{"BLE_LINK_UP iface=ble_0 peer=0a1b2c3d addr=aabbccddeeff role=peripheral mtu=185"});

  auto [queue, receiver] = driver::make_bounded_queue<driver::PeerEvent>(s.io.get_executor(),
                                                                         driver::PEER_EVENT_CHANNEL_CAPACITY);
  s.effects.notices = queue;
  ble_admit_link(s.core->links, peer, addr(1), true, 23, 0);
  ble_admit_link(s.core->links, peer, addr(2), false, 23, 0);  // refused: only one link per peer
  ASSERT_EQ(s.core->links.links.size(), 1u);
  // Two links to one identity can only exist across a replacement; model the
  // second by a peer-lost call while one link remains.
  s.run(s.core->emit_peer_lost(peer));
  EXPECT_TRUE(s.records.named("BLE_PEER_LOST").empty());
  EXPECT_TRUE(s.effects.calls.empty());
  ble_remove_incoming_link(s.core->links, addr(1));
  // With the last link gone the same call does report the loss. Its notice takes the first of the
  // queue's places, which matters for the count further down.
  s.run(s.core->emit_peer_lost(peer));
  EXPECT_EQ(s.records.named("BLE_PEER_LOST"), std::vector<std::string>{"BLE_PEER_LOST iface=ble_0 peer=0a1b2c3d"});

  // Notices keep their order through a full queue: 20 ups, 16 fit, the
  // session waits until the driver reads.
  std::vector<Hash16> sent;
  s.io.restart();
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        for (std::uint8_t i = 0; i < 20; ++i) {
          const Hash16 peer{i};
          // Recorded before the await, so sent counts the notices begun, including the one that is
          // stuck.
          sent.push_back(peer);
          co_await s.core->emit_peer_up(peer);
        }
      },
      asio::detached);
  // Runs what is ready and returns while the sender is still suspended. The lost notice and 15 ups
  // fill the 16 places, and the sixteenth up waits, which makes 16 begun.
  s.io.poll();
  EXPECT_EQ(sent.size(), 16u);  // the lost notice sits in the queue too
  std::vector<driver::PeerEvent> got;
  // Expects one lost notice and 20 ups. The limit on rounds makes a sender that is not woken fail
  // the test instead of hanging it.
  for (int rounds = 0; got.size() < 21 && rounds < 1000; ++rounds) {
    while (auto e = receiver.try_receive()) got.push_back(*e);
    // Each read makes room, and the sender needs the context to run again to use it.
    s.io.restart();
    s.io.poll();
  }
  ASSERT_EQ(got.size(), 21u);
  EXPECT_FALSE(got[0].up);
  for (std::uint8_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(got[1 + i].up);
    EXPECT_EQ(got[1 + i].peer[0], i);
    EXPECT_EQ(got[1 + i].interface, 7u);
  }
  // A closed queue is ignored.
  receiver.reset();
  s.run(s.core->emit_peer_up(Hash16{0x99}));
  EXPECT_EQ(s.records.named("BLE_PEER_UP").size(), 21u);
}

// The sum of the advertisers the records stand for: each one written plus
// the `suppressed` count it carries.
std::uint64_t told(const std::vector<std::string>& records) {
  std::uint64_t n = 0;
  for (const auto& r : records) {
    ++n;
    // The 12 is the length of " suppressed=", leading space included. The number reader stops at
    // the first character that is not a digit, so fields after the count do no harm.
    if (const auto at = r.find(" suppressed="); at != std::string::npos) n += std::stoull(r.substr(at + 12));
  }
  return n;
}

TEST(BleSessionCore, ScanDecisionsStayBounded) {
  Session s;
  // 10000 new advertisers in 10 s: a record a second, with the count of the
  // others.
  for (std::uint64_t i = 0; i < 10000; ++i) s.at(i, advert(0x600000000000 + i, -100));
  EXPECT_LE(s.core->scan_decisions.size(), BLE_SCAN_DECISIONS_CAP);
  EXPECT_EQ(s.records.named("BLE_SCAN_DECISION").size(), 10u);
  // The 999 held back in the last second are told with the next record.
  EXPECT_EQ(told(s.records.named("BLE_SCAN_DECISION")), 9001u);
  // The last advertisers are remembered; the first was forgotten and logs again.
  s.at(11000, advert(0x600000000000 + 9999, -100));
  EXPECT_EQ(s.records.named("BLE_SCAN_DECISION").size(), 10u);
  s.at(11001, advert(0x600000000000, -100));
  EXPECT_EQ(s.records.named("BLE_SCAN_DECISION").size(), 11u);
  // 9001, the 999 still held back and this one.
  EXPECT_EQ(told(s.records.named("BLE_SCAN_DECISION")), 10001u);
}

// An initiate_only list facing a crowd of unlisted dialable advertisers.
TEST(BleSessionCore, DialNotAllowedRecordsAreThinned) {
  BleSettings listed = central_only();
  listed.initiate_only = {BlePeerEntry::address(addr(1))};
  Session s(listed);
  // Four new advertisers per millisecond fill 5 seconds, so at one record a second about five are
  // written.
  for (std::uint64_t i = 0; i < 20000; ++i) s.at(i / 4, advert(0x600000000000 + i));
  const auto records = s.records.named("BLE_DIAL_NOT_ALLOWED");
  EXPECT_LE(records.size(), 6u);
  // A late sighting brings out the count still held back. Together with it the records must
  // account for all 20000 earlier advertisers.
  s.at(60000, advert(0x700000000000));
  EXPECT_EQ(told(s.records.named("BLE_DIAL_NOT_ALLOWED")), 20001u);
  EXPECT_NE(s.records.named("BLE_DIAL_NOT_ALLOWED").back().find(" suppressed="), std::string::npos);
}

// Calls each kind of emitter once or lets the session reach it, then looks for complaints in the
// event log. A new event needs a call here to be covered.
TEST(BleSessionCore, RecordsPassTheEventLogSchema) {
  Session s;
  s.core->emit_link_up(Hash16{1, 2, 3, 4}, addr(0xAABBCCDDEEFF), false, 23);
  s.core->emit_link_down(Hash16{1, 2, 3, 4}, false, "timeout");
  BleReplacedLink replaced{Hash16{1}, addr(2), true, {20, 182, 5, std::nullopt, BleDupRule::PeloraIdentity}};
  s.core->emit_link_replaced(Hash16{1, 2, 3, 4}, addr(0xAABBCCDDEEFF), false, replaced);
  BleAdmission dup;
  dup.kind = BleAdmissionKind::Duplicate;
  s.core->log_admission(dup, true, Hash16{1, 2, 3, 4}, addr(3));
  BleAdmission self;
  self.kind = BleAdmissionKind::SelfLink;
  s.core->log_admission(self, true, OWN_ID, addr(3));
  s.core->log_not_listed(true, Hash16{1, 2, 3, 4}, addr(3));
  s.core->churn_loss(Hash16{5}, addr(0x400000000001), BleAddressClass::Unreported, "replaced", 0);
  s.core->churn_loss(Hash16{5}, addr(0x400000000001), BleAddressClass::Unreported, "replaced", 1);
  // The third loss arms the ledger, so that the held record can be produced on the next line.
  s.core->churn_loss(Hash16{5}, addr(0x400000000001), BleAddressClass::Unreported, "replaced", 2);
  s.core->churn_held(addr(0x400000000001), BleAddressClass::Unreported, BleDialDecision::InitiateFallback, 3);
  // Lasts past 30000 ms to obtain the fallback record; the sighting and the tick after it produce
  // the window and queue records.
  for (std::uint64_t t = 0; t <= 40000; t += 5000) s.at(t, advert(LOWER));
  s.at(41000, advert(HIGHER));
  s.tick(45000);
  s.run(s.core->emit_peer_up(Hash16{1, 2, 3, 4}));

  const auto lines = s.records.event_log_lines();
  std::string all;
  for (const auto& l : lines) {
    // A record that breaks the schema shows up as a line with one of these two names, so finding
    // none means that all were accepted.
    EXPECT_FALSE(l.starts_with("EVENT_SCHEMA_VIOLATION")) << l;
    EXPECT_FALSE(l.starts_with("EVENT_FIELD_VIOLATION")) << l;
    all += l + "\n";
  }
  EXPECT_GE(lines.size(), 14u);
  // Checks the form of the values in the finished text: peers have 8 lowercase hex digits,
  // addresses 12. The count it prints proves that there were such fields to check.
  const auto check = quonet_std_test::run_python_code(R"(
import re, sys
seen = 0
for line in sys.stdin:
    fields = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
    if "peer" in fields:
        assert re.fullmatch(r"[0-9a-f]{8}", fields["peer"]), line
        seen += 1
    for key in ("addr", "chosen"):
        if key in fields:
            assert re.fullmatch(r"[0-9a-f]{12}", fields[key]), line
            seen += 1
print(seen)
)",
                                                      all);
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_GE(std::stoi(check.out), 10);
}

// ---- received events, transmit and the advertising gate ----

class FakeSubscription final : public NotifySubscription {
 public:
  bool is_stopped() const override { return stopped; }
  bool emit(quonet_core::ByteView) override { return !stopped; }
  bool stopped = false;
};

// The header has five bytes: the type, then the sequence number and the total, each with the high
// byte first. In these tests type 1 begins a packet, or is all of it when the total is 1; 2
// continues it and 3 ends it. frag(1, 0, 3, {0x01}) gives 01 0000 0003 01.
Bytes frag(std::uint8_t type, std::uint16_t seq, std::uint16_t total, const Bytes& payload = {}) {
  Bytes f{type, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The log shows such an identity by its first four bytes, so 0x60 appears as 600b0c0d.
Hash16 ident(int first) { return Hash16{static_cast<std::uint8_t>(first), 0x0B, 0x0C, 0x0D}; }
// The 16 bytes that a connecting central writes first; the session takes them as its handshake.
Bytes id_bytes(int first) {
  const Hash16 id = ident(first);
  return Bytes(id.begin(), id.end());
}

// Our end of a dialled connection. The ready part is moved into the session, while the two
// receivers stay with the test to read what the core sends and decides.
struct Central {
  CentralReady ready;
  BleCommandReceiver commands;
  BleVerdictReceiver verdict;
};

Central central(Session& s, std::uint64_t address, const Hash16& id, std::uint64_t mtu = 185) {
  auto [commands, command_rx] = make_ble_command_channel(s.io.get_executor());
  auto [verdict, verdict_rx] = make_ble_verdict(s.io.get_executor());
  return Central{CentralReady{addr(address), id, mtu, std::move(commands), std::move(verdict)}, std::move(command_rx),
                 std::move(verdict_rx)};
}

// Reads the answer that the core gave while handling CentralReady, so call it after that event has
// been passed in.
bool verdict_of(Session& s, Central& c) {
  bool admitted = false;
  // The references come in as parameters instead of captures, since a coroutine does not keep the
  // captures of its lambda alive.
  s.run([](BleVerdictReceiver& r, bool& out) -> asio::awaitable<void> { out = co_await r.wait(); }(c.verdict, admitted));
  return admitted;
}

std::vector<std::string> effects_named(const Session& s, std::string_view what) {
  std::vector<std::string> out;
  for (const auto& c : s.effects.calls) {
    // Searches anywhere in the text, because each call starts with its time. A caller can include
    // the time to narrow the match, as in "3000 notify".
    if (c.find(what) != std::string::npos) out.push_back(c);
  }
  return out;
}

TEST(BleSessionCore, AdmissionOfCentralConnections) {
  Session s;
  // Incoming link first, then our own dial to the same peer (identity above
  // ours, so the outgoing link stays).
  s.at(100, PeripheralData{addr(0x61), 185, id_bytes(0x60)});
  EXPECT_EQ(s.records.named("BLE_PEER_UP").size(), 1u);
  // Another address with the same identity, so the core has to choose between two links to one
  // peer.
  Central c = central(s, 0x62, ident(0x60));
  s.records.lines.clear();
  s.at(200, std::move(c.ready));
  EXPECT_TRUE(verdict_of(s, c));
  // No peer notice may appear among these lines: the peer stays reachable throughout, and only the
  // link under it changes.
  ASSERT_EQ(s.records.lines.size(), 3u);
  EXPECT_TRUE(s.records.lines[0].starts_with("BLE_LINK_REPLACED iface=ble_0 peer=600b0c0d addr=000000000062 "
                                             "rule=pelora_identity origin=outgoing old_role=peripheral"))
      << s.records.lines[0];
  EXPECT_EQ(s.records.lines[1], "BLE_LINK_DOWN iface=ble_0 peer=600b0c0d role=peripheral reason=displaced");
  EXPECT_EQ(s.records.lines[2], "BLE_LINK_UP iface=ble_0 peer=600b0c0d addr=000000000062 role=central mtu=185");
  EXPECT_EQ(effects_named(s, "disconnect"), std::vector<std::string>{"200 disconnect 00:00:00:00:00:61"});
  EXPECT_EQ(s.core->central_senders.size(), 1u);

  // A second outgoing link: the role limit, held off 5000.
  Central second = central(s, 0x63, ident(0x70));
  // Another peer, but the single outgoing place is taken. The hold-off is short, 300 + 5000, as
  // the place may become free soon.
  s.at(300, std::move(second.ready));
  EXPECT_FALSE(verdict_of(s, second));
  EXPECT_EQ(s.core->hold_off.at(0x63), 5300u);
  EXPECT_EQ(s.records.named("MSG BLE ble_0: link limit reached"),
            std::vector<std::string>{"MSG BLE ble_0: link limit reached, rejecting 000000000063"});
  // The same peer again over another connection: a duplicate, held off 120000.
  Central dup = central(s, 0x64, ident(0x60));
  // This identity already has an outgoing link that was heard from lately, so the old one stays.
  // Trying this address again soon is pointless, hence 400 + 120000.
  s.at(400, std::move(dup.ready));
  EXPECT_FALSE(verdict_of(s, dup));
  EXPECT_EQ(s.core->hold_off.at(0x64), 120400u);
  EXPECT_EQ(s.records.named("BLE_LINK_DUP").size(), 1u);

  // The end of the connection: the longer hold-off stays, the link goes.
  s.core->hold_off[0x62] = 120500;
  s.at(500, CentralClosed{addr(0x62)});
  EXPECT_EQ(s.core->hold_off.at(0x62), 120500u);
  EXPECT_EQ(s.records.named("BLE_LINK_DOWN iface=ble_0 peer=600b0c0d role=central reason=disconnected").size(), 1u);
  EXPECT_EQ(s.records.named("BLE_PEER_LOST").size(), 1u);
  EXPECT_TRUE(s.core->central_senders.empty());
  // No link existed at this address, but a dial that ended without one is still held off for 5000
  // ms.
  s.at(600, CentralClosed{addr(0x65)});
  EXPECT_EQ(s.core->hold_off.at(0x65), 5600u);
}

TEST(BleSessionCore, CentralClosedSchedulesTheNextDial) {
  Session s;
  s.core->dial.in_progress = addr(0x62);
  // The 700 is the entry's delay. It starts to count when the running dial ends at 1000, which
  // gives the deadline 1700.
  s.core->dial.entries.push_back(BleDialEntry{false, 0, 700, addr(0x63), BleDialDecision::InitiateLowerAddress});
  s.at(1000, CentralClosed{addr(0x62)});
  EXPECT_FALSE(s.core->dial.in_progress);
  EXPECT_EQ(s.core->next_dial_deadline(), 1700u);
}

TEST(BleSessionCore, PeripheralSideAdmission) {
  BleSettings settings = central_only();
  settings.max_links = 2;  // one incoming link
  settings.accept_only = {BlePeerEntry::identity({0x60, 0x0B, 0x0C, 0x0D}), BlePeerEntry::identity({1, 2, 3, 4})};
  Session s(settings);
  const Hash16 listed = ident(0x60), other = ident(0x70);
  // The handshake is complete but the identity is on no entry, so the link is refused. The record
  // has the full identity, which can be copied into the list.
  s.at(10, PeripheralData{addr(0x71), 23, Bytes(other.begin(), other.end())});
  EXPECT_EQ(s.records.named("BLE_LINK_NOT_ADMITTED"),
            std::vector<std::string>{"BLE_LINK_NOT_ADMITTED iface=ble_0 peer=700b0c0d identity=" +
                                     quonet_core::to_hex(other) +
                                     " addr=000000000071 role=peripheral listed=2 action=disconnect"});
  EXPECT_EQ(s.core->hold_off.at(0x71), 120010u);
  s.at(20, PeripheralData{addr(0x72), 23, Bytes(listed.begin(), listed.end())});
  EXPECT_EQ(s.records.named("BLE_LINK_UP").size(), 1u);
  // Refused by the full incoming role: disconnected and held off 120000.
  const Hash16 listed2{1, 2, 3, 4, 5};
  s.at(30, PeripheralData{addr(0x73), 23, Bytes(listed2.begin(), listed2.end())});
  EXPECT_EQ(s.core->hold_off.at(0x73), 120030u);
  EXPECT_EQ(effects_named(s, "disconnect"), (std::vector<std::string>{"10 disconnect 00:00:00:00:00:71",
                                                                      "30 disconnect 00:00:00:00:00:73"}));
  // Bad fragments: one line each, nothing delivered.
  s.at(40, PeripheralData{addr(0x72), 23, frag(2, 1, 0)});
  s.at(41, PeripheralData{addr(0x72), 23, frag(7, 0, 2)});
  EXPECT_EQ(s.records.named("MSG BLE ble_0: bad fragment from 00:00:00:00:00:72 dropped").size(), 2u);
  // A good fragment after the bad ones still gets through, so they left no broken state behind.
  s.at(42, PeripheralData{addr(0x72), 23, frag(1, 0, 1, {0xAB})});
  EXPECT_EQ(effects_named(s, "deliver"), std::vector<std::string>{"42 deliver ab"});
  EXPECT_EQ(s.core->settings().accept_only.size(), 2u);
  s.at(50, PeripheralClosed{addr(0x72)});
  EXPECT_EQ(s.records.named("BLE_LINK_DOWN iface=ble_0 peer=600b0c0d role=peripheral reason=disconnected").size(), 1u);
  // The peer dialled us, so the end of its connection is no reason to hold its address off.
  EXPECT_FALSE(s.core->hold_off.contains(0x72));
}

TEST(BleSessionCore, TransmitDispatch) {
  Session s;
  auto sub = std::make_shared<FakeSubscription>();
  // Without a live subscription the incoming peer would get no notifications, and half of this
  // test would see nothing.
  s.at(0, NotifySubscribed{sub});
  s.at(0, PeripheralData{addr(0x71), 23, id_bytes(0x71)});
  Central c = central(s, 0x72, ident(0x72), 23);
  s.at(0, std::move(c.ready));
  s.effects.calls.clear();

  // Two floods 30 ms apart: the second waits 70 ms for its notifications.
  s.now = 1000;
  s.run(s.core->on_outbound(Bytes(20, 1), std::nullopt));
  s.now = 1030;
  s.run(s.core->on_outbound(Bytes(20, 2), std::nullopt));
  // Notifications of separate packets keep 100 ms apart: the first went at 1000, so the one at
  // 1030 sleeps until 1100. The recorded sleep moves the clock, which is why the third note
  // carries 1100.
  EXPECT_EQ(s.records.named("BLE_TX_GAP"),
            std::vector<std::string>{"BLE_TX_GAP iface=ble_0 link=notify waited_ms=70"});
  const auto notes = effects_named(s, "notify");
  // At MTU 23, three bytes of overhead and the five of the header leave 15 for the packet, so 20
  // bytes need two fragments.
  ASSERT_EQ(notes.size(), 4u);  // two fragments each at MTU 23
  EXPECT_TRUE(notes[2].starts_with("1100 notify 0100000002"));
  EXPECT_EQ(s.core->links.links.size(), 2u);
  EXPECT_EQ(s.records.named("BLE_TX_FLOOD iface=ble_0 links=2 len=20").size(), 2u);
  std::size_t batches = 0;
  while (c.commands.try_receive()) ++batches;
  // The command channel takes one batch per packet with all its fragments, so two packets make two
  // batches.
  EXPECT_EQ(batches, 2u);
  EXPECT_EQ(s.stats->tx_bytes, 40u);

  // Routed to the incoming peer: notifications only.
  s.effects.calls.clear();
  s.now = 2000;
  s.run(s.core->on_outbound(Bytes(5, 3), ident(0x71)));
  EXPECT_EQ(effects_named(s, "notify").size(), 1u);
  EXPECT_FALSE(c.commands.try_receive());
  EXPECT_EQ(s.records.named("BLE_TX_ROUTE iface=ble_0 peer=710b0c0d conn=peripheral len=5").size(), 1u);

  // A route miss: counted, logged, nothing sent.
  s.effects.calls.clear();
  // No link has this identity. The packet counts as a drop of 9 bytes, which shows in the sums at
  // the end.
  s.run(s.core->on_outbound(Bytes(9, 4), ident(0x99)));
  EXPECT_EQ(s.records.named("BLE_TX_ROUTE_MISS"),
            std::vector<std::string>{"BLE_TX_ROUTE_MISS iface=ble_0 peer=990b0c0d len=9"});
  EXPECT_TRUE(s.effects.calls.empty());

  // A full command channel drops the packet for that link only.
  for (int i = 0; i < 32; ++i) s.run(s.core->on_outbound(Bytes(1, 5), ident(0x72)));
  s.now = 3000;
  s.run(s.core->on_outbound(Bytes(50, 6), std::nullopt));
  // The depth is the number of fragments that did not fit: 50 bytes at 15 each make 4. The
  // notifications of the same packet still go out.
  EXPECT_EQ(s.records.named("BLE_TX_FANOUT_DROP"),
            std::vector<std::string>{"BLE_TX_FANOUT_DROP iface=ble_0 peer=720b0c0d len=50 depth=4"});
  EXPECT_EQ(effects_named(s, "3000 notify").size(), 4u);
  // Each packet counts once, whatever the number of links that took it:
  // 20 + 20 + 5, 32 single bytes, then 50 that the notifications carried.
  EXPECT_EQ(s.stats->tx_bytes, 127u);
  EXPECT_EQ(s.stats->txq_drops, 2u);
  // The 9 bytes of the route miss and the 50 that the full channel refused.
  EXPECT_EQ(s.stats->txq_drop_bytes, 59u);
  Session empty;
  empty.run(empty.core->on_outbound(Bytes(7, 1), std::nullopt));
  EXPECT_EQ(empty.records.named("BLE_TX_FLOOD"), std::vector<std::string>{"BLE_TX_FLOOD iface=ble_0 links=0 len=7"});
}

// A silent dialled peer: keep-alives every 15000 ms, then at 45000 ms the
// expiry steps in their order; its third expiry arms the churn hold first.
TEST(BleSessionCore, KeepAliveAndExpiry) {
  Session s;
  auto sub = std::make_shared<FakeSubscription>();
  s.at(0, NotifySubscribed{sub});
  // The top bits 01 make this a rotating address, without which the losses would not count towards
  // the churn hold.
  const std::uint64_t rotating = 0x400000000001;
  std::uint64_t start = 0;
  for (int round = 1; round <= 3; ++round) {
    Central c = central(s, rotating, ident(0x60));
    s.at(start, std::move(c.ready));
    ASSERT_TRUE(verdict_of(s, c));
    // A second silent peer on the incoming side, so that keep-alives are seen on the notification
    // path too.
    s.at(start, PeripheralData{addr(0x71), 23, id_bytes(0x71)});
    s.records.lines.clear();
    s.effects.calls.clear();
    // Ticks come every second and nothing is received, so the silence counts from the start of the
    // round.
    for (std::uint64_t t = start + 1000; t <= start + 45000; t += 1000) s.tick(t);
    std::size_t keepalives = 0;
    while (auto batch = c.commands.try_receive()) {
      ASSERT_EQ(batch->size(), 1u);
      // A keep-alive is the single byte 00, without a fragment header.
      EXPECT_EQ(quonet_core::to_hex((*batch)[0]), "00");
      ++keepalives;
    }
    // At 15000, 30000 and 45000: the keep-alive step comes before expiry.
    EXPECT_EQ(keepalives, 3u);
    EXPECT_EQ(effects_named(s, "notify 00").size(), 3u);
    std::vector<std::string> expected;
    // The rounds begin 60000 ms apart, so the expiries fall at 45000, 105000 and 165000, all
    // within the 300000 ms window. The third therefore arms the ledger.
    if (round == 3) {
      expected.push_back("BLE_CHURN_LEDGER iface=ble_0 state=armed identity=600b0c0d run=3 reason=expiry_central "
                         "window_ms=300000 cooldown_ms=120000");
    }
    expected.push_back("BLE_LINK_DOWN iface=ble_0 peer=600b0c0d role=central reason=timeout");
    expected.push_back("BLE_PEER_LOST iface=ble_0 peer=600b0c0d");
    std::vector<std::string> got;
    // The incoming peer expires on the same tick and logs lines of its own, which are left out
    // here.
    for (const auto& l : s.records.lines) {
      if (l.find("600b0c0d") != std::string::npos) got.push_back(l);
    }
    EXPECT_EQ(got, expected) << "round " << round;
    const std::string at = std::to_string(start + 45000);
    // The leading 40 selects the dialled address, since the incoming one starts with 00.
    EXPECT_EQ(effects_named(s, "disconnect 40"), std::vector<std::string>{at + " disconnect 40:00:00:00:00:01"});
    EXPECT_EQ(effects_named(s, "peer_lost 600b0c0d"), std::vector<std::string>{at + " peer_lost 600b0c0d"});
    // The expiry at 45000 plus the short hold-off of 5000.
    EXPECT_EQ(s.core->hold_off.at(rotating), start + 50000);
    EXPECT_TRUE(s.core->central_senders.empty());
    start += 60000;
  }
}

TEST(BleSessionCore, AdvertisingGate) {
  // The defaults have the peripheral role enabled, which the other settings of this test file turn
  // off, and so the gate takes part.
  BleSettings settings;
  settings.max_links = 4;
  Session s(settings);
  s.tick(0);
  EXPECT_EQ(s.records.named("BLE_ADV_GATE"),
            std::vector<std::string>{"BLE_ADV_GATE iface=ble_0 state=on free_slots=3 refresh=false"});
  // Four links leave three incoming places, and the third peer takes the last one.
  for (std::uint8_t i = 1; i <= 3; ++i) s.at(i, PeripheralData{addr(0x70 + i), 23, id_bytes(0x70 + i)});
  auto gate = s.records.named("BLE_ADV_GATE");
  EXPECT_EQ(gate.back(), "BLE_ADV_GATE iface=ble_0 state=off reason=full");
  EXPECT_EQ(s.effects.calls.back(), "3 withdraw_advertisement");
  s.records.lines.clear();
  s.at(10, PeripheralClosed{addr(0x73)});
  // The advertisement had been withdrawn, so this is a new start and not a refresh, though the
  // session has advertised before.
  EXPECT_EQ(s.records.named("BLE_ADV_GATE"),
            std::vector<std::string>{"BLE_ADV_GATE iface=ble_0 state=on free_slots=1 refresh=false"});
  // Unchanged free slots: nothing.
  const std::size_t calls = s.effects.calls.size();
  for (std::uint64_t t = 1000; t < 5000; t += 1000) s.tick(t);
  EXPECT_EQ(s.effects.calls.size(), calls);
  // A failed registration is logged and retried at the next run.
  s.at(5000, PeripheralClosed{addr(0x72)});
  s.effects.fail_register = true;
  s.at(5001, PeripheralClosed{addr(0x71)});
  // The failure is kept as a message and no gate record claims that advertising is on.
  EXPECT_EQ(s.records.named("MSG BLE ble_0: re-registering"),
            std::vector<std::string>{"MSG BLE ble_0: re-registering advertisement failed (org.bluez.Error.Failed); retrying"});
  s.effects.fail_register = false;
  s.tick(6000);
  // The failed attempt left nothing registered, so the retry is again logged as a start and not a
  // refresh.
  EXPECT_EQ(s.records.named("BLE_ADV_GATE").back(), "BLE_ADV_GATE iface=ble_0 state=on free_slots=3 refresh=false");

  Session one(settings);
  one.tick(0);
  one.at(1, PeripheralData{addr(0x71), 23, id_bytes(0x71)});
  one.records.lines.clear();
  one.at(2, PeripheralData{addr(0x72), 23, id_bytes(0x72)});
  // Here an advertisement is on the air and only its slot count changes from 2 to 1, which is what
  // refresh=true marks.
  EXPECT_EQ(one.records.named("BLE_ADV_GATE"),
            std::vector<std::string>{"BLE_ADV_GATE iface=ble_0 state=on free_slots=1 refresh=true"});
}

TEST(BleSessionCore, FragmentsOfALinkTakeTheDataPathWithoutEffects) {
  BleSettings settings;
  settings.max_links = 4;
  Session s(settings);
  const Hash16 peer = ident(0x60);
  // The advertisement fails to register: data events leave it to the next
  // run of the gate, the tick's.
  s.effects.fail_register = true;
  // Admits the link, and the gate makes its first, failing attempt to register on the way.
  s.at(10, PeripheralData{addr(0x72), 23, Bytes(peer.begin(), peer.end())});
  ASSERT_EQ(s.core->links.links.size(), 1u);
  const std::size_t calls = s.effects.calls.size();
  const std::uint64_t rx_before = s.stats->rx_bytes.load();

  BleEvent first = PeripheralData{addr(0x72), 23, frag(1, 0, 3, {0x01})};
  BleEvent second = PeripheralData{addr(0x72), 23, frag(2, 1, 3, {0x02})};
  BleEvent last = PeripheralData{addr(0x72), 23, frag(3, 2, 3, {0x03})};
  // No link has this address. The event is taken all the same: its one byte is counted and there
  // is nothing further to do.
  BleEvent gone = CentralData{addr(0x55), Bytes{0x00}};
  EXPECT_TRUE(s.core->on_data_event(first));
  EXPECT_TRUE(s.core->on_data_event(second));
  EXPECT_TRUE(s.core->on_data_event(gone));
  // The last fragment completes the packet, whose delivery may wait: left
  // whole for on_event.
  EXPECT_FALSE(s.core->on_data_event(last));
  // The declined event must keep its bytes, because it is passed on to on_event and would
  // otherwise arrive empty.
  EXPECT_EQ(std::get<PeripheralData>(last).data, frag(3, 2, 3, {0x03}));
  EXPECT_EQ(s.effects.calls.size(), calls);
  s.at(12, std::move(last));
  EXPECT_EQ(effects_named(s, "deliver"), std::vector<std::string>{"12 deliver 010203"});
  // Still the one attempt from the handshake: the event at 12 did not try again, although the
  // advertisement is missing.
  EXPECT_EQ(effects_named(s, "register_advertisement").size(), 1u);
  // Three fragments of 5 + 1 bytes and the lone byte. The last fragment was offered twice but
  // counts once.
  EXPECT_EQ(s.stats->rx_bytes.load() - rx_before, 6u + 6u + 1u + 6u);

  // Not data of an admitted link: the handshake of another central, and
  // every other event.
  BleEvent handshake = PeripheralData{addr(0x73), 23, Bytes(16, 0x61)};
  BleEvent closed = PeripheralClosed{addr(0x72)};
  EXPECT_FALSE(s.core->on_data_event(handshake));
  EXPECT_FALSE(s.core->on_data_event(closed));
  EXPECT_EQ(std::get<PeripheralData>(handshake).data, Bytes(16, 0x61));

  s.effects.fail_register = false;
  s.tick(1000);
  EXPECT_EQ(effects_named(s, "register_advertisement").size(), 2u);
  EXPECT_EQ(s.core->adv_slot, std::optional<std::uint8_t>(ble_free_slots(s.core->links)));
}

// The transmit path without a coroutine sends what needs no notification,
// with on_outbound's records and counters; a packet with notifications to
// send is left to on_outbound whole. The same at the warning level, where
// only the drop records are written, and the lone dialled link goes the
// path that plans and sends in one step.
TEST(BleSessionCore, TransmitWithoutACoroutine) {
  enum Target { Flood, ToCentral, ToPeripheral, Unknown };
  // One set-up and one packet of 20 bytes. The taken field is what try_outbound should return, and
  // the records are the transmit lines it should write by itself.
  struct Case {
    std::string name;
    bool incoming = false;      // an incoming link of 0x71
    bool subscribed = false;    // a live notification subscription
    bool outgoing = true;       // a dialled link of 0x72
    std::size_t queued = 0;     // batches already in its command channel
    Target target = Flood;
    bool taken = true;
    std::vector<std::string> records;
    std::size_t batches = 0;    // new batches in the command channel
    std::uint64_t drops = 0;
  };
  const std::string flood2 = "BLE_TX_FLOOD iface=ble_0 links=2 len=20";
  // A packet is taken when it needs no notification, even if it then goes nowhere: a flood without
  // links counts no drop, while a route miss and a full channel count one each. In the full
  // channel the depth is 2, as 20 bytes make two fragments. A stopped subscription asks for no
  // notifications, so the incoming link still counts among the links of the flood but sends
  // nothing.
  const std::vector<Case> cases = {
      {"writes only", false, false, true, 0, Flood, true, {"BLE_TX_FLOOD iface=ble_0 links=1 len=20"}, 1, 0},
      {"full command channel", false, false, true, BLE_COMMAND_CAPACITY, Flood, true,
       {"BLE_TX_FLOOD iface=ble_0 links=1 len=20", "BLE_TX_FANOUT_DROP iface=ble_0 peer=720b0c0d len=20 depth=2"}, 0,
       1},
      {"no link", false, false, false, 0, Flood, true, {"BLE_TX_FLOOD iface=ble_0 links=0 len=20"}, 0, 0},
      {"route miss", false, false, true, 0, Unknown, true, {"BLE_TX_ROUTE_MISS iface=ble_0 peer=990b0c0d len=20"}, 0, 1},
      {"routed to the dialled peer beside a subscribed one", true, true, true, 0, ToCentral, true,
       {"BLE_TX_ROUTE iface=ble_0 peer=720b0c0d conn=central len=20"}, 1, 0},
      {"no live subscription", true, false, true, 0, Flood, true, {flood2}, 1, 0},
      {"flood with notifications", true, true, true, 0, Flood, false, {}, 0, 0},
      {"routed to the subscribed peer", true, true, true, 0, ToPeripheral, false, {}, 0, 0},
  };
  // Each case with every record, and at the warning level with the drop
  // records alone.
  std::vector<std::pair<Case, log::Level>> runs;
  for (const Case& c : cases) {
    runs.emplace_back(c, log::Level::Trace);
    Case warned = c;
    // At the warning level the other records are not written, so they are removed from the
    // expectation; counters and batches stay the same.
    std::erase_if(warned.records, [](const std::string& r) {
      return !r.starts_with("BLE_TX_FANOUT_DROP") && !r.starts_with("BLE_TX_ROUTE_MISS");
    });
    runs.emplace_back(std::move(warned), log::Level::Warn);
  }
  for (const auto& [c, level] : runs) {
    SCOPED_TRACE(c.name + (level == log::Level::Warn ? ", warnings only" : ""));
    Session s;
    s.records.max_level = level;
    auto sub = std::make_shared<FakeSubscription>();
    sub->stopped = !c.subscribed;
    s.at(0, NotifySubscribed{sub});
    if (c.incoming) s.at(0, PeripheralData{addr(0x71), 23, id_bytes(0x71)});
    Central central_link = central(s, 0x72, ident(0x72), 23);
    if (c.outgoing) s.at(0, std::move(central_link.ready));
    // Uses the function under test to fill the channel, with packets of one byte that make one
    // batch each.
    for (std::size_t k = 0; k < c.queued; ++k) ASSERT_TRUE(s.core->try_outbound(Bytes(1, 9), ident(0x72)));
    // Clears what the set-up wrote, so that the comparison sees this packet alone. The byte
    // counter cannot be cleared, so its value is kept and subtracted.
    s.records.lines.clear();
    s.effects.calls.clear();
    const std::uint64_t tx_before = s.stats->tx_bytes.load();
    std::optional<Hash16> target;
    if (c.target == ToCentral) target = ident(0x72);
    if (c.target == ToPeripheral) target = ident(0x71);
    if (c.target == Unknown) target = ident(0x99);

    s.now = 1000;
    const Bytes packet(20, 0x42);
    EXPECT_EQ(s.core->try_outbound(packet, target), c.taken);
    std::vector<std::string> tx_records;
    for (const auto& l : s.records.lines) {
      if (l.starts_with("BLE_TX")) tx_records.push_back(l);
    }
    EXPECT_EQ(tx_records, c.records);
    EXPECT_TRUE(s.effects.calls.empty());
    std::size_t batches = 0;
    while (c.outgoing && central_link.commands.try_receive()) ++batches;
    // The queued batches must still be there beside the new ones: a full channel refuses the new
    // batch and does not push out an old one.
    EXPECT_EQ(batches, c.queued + c.batches);
    EXPECT_EQ(s.stats->txq_drops.load(), c.drops);
    EXPECT_EQ(s.stats->txq_drop_bytes.load(), c.drops * packet.size());
    const bool sent = c.batches != 0;
    EXPECT_EQ(s.stats->tx_bytes.load() - tx_before, sent ? packet.size() : 0u);
    if (c.taken) continue;

    // Left whole: on_outbound sends it once, records included.
    s.run(s.core->on_outbound(packet, target));
    // One record in total shows that the declined attempt logged nothing before it gave the packet
    // back.
    EXPECT_EQ(s.records.named("BLE_TX").size(), level == log::Level::Trace ? 1u : 0u);
    EXPECT_EQ(effects_named(s, "1000 notify").size(), 2u);
    EXPECT_EQ(s.stats->tx_bytes.load() - tx_before, packet.size());
  }
}

// A packet that finds the inbound queue full waits in the core, and the
// event that completed it goes to on_event, which delivers it; the next
// events wait their turn meanwhile.
TEST(BleSessionCore, DeliveryWaitsForRoomInOrder) {
  Session s;
  s.at(0, PeripheralData{addr(0x71), 23, id_bytes(0x71)});
  // A whole packet in one fragment: 5 header bytes and the given one, so each adds 6 to the
  // received bytes.
  auto lone = [](std::uint8_t b) -> BleEvent { return PeripheralData{addr(0x71), 23, frag(1, 0, 1, {b})}; };
  // Room for a single packet, so the first is taken on the spot and the second finds the queue
  // full.
  s.effects.inbound_room = 1;
  BleEvent first = lone(1), second = lone(2), third = lone(3), alien = CentralData{addr(0x55), Bytes{0x00}};
  EXPECT_TRUE(s.core->on_data_event(first));
  const std::uint64_t rx = s.stats->rx_bytes.load();
  EXPECT_FALSE(s.core->on_data_event(second));
  EXPECT_EQ(std::get<PeripheralData>(second).data, frag(1, 0, 1, {2}));
  // Held: every event is declined and left as it was, until on_event.
  EXPECT_FALSE(s.core->on_data_event(third));
  EXPECT_FALSE(s.core->on_data_event(alien));
  // The second event was counted when its packet was put together. The two declined after it were
  // not, as they will be offered again.
  EXPECT_EQ(s.stats->rx_bytes.load(), rx + 6u);
  // Delivers the held packet instead of processing the fragment anew, so the packet does not
  // arrive twice and its bytes are not counted twice.
  s.at(5, std::move(second));
  // Nothing is held any more, so the same event that was declined before is now taken.
  EXPECT_TRUE(s.core->on_data_event(alien));
  EXPECT_FALSE(s.core->on_data_event(third));
  s.at(6, std::move(third));
  // Delivered by on_event straight away once there is room again.
  s.effects.inbound_room = 1;
  s.at(7, lone(4));
  EXPECT_EQ(effects_named(s, "deliver"), (std::vector<std::string>{"5 deliver 02", "6 deliver 03"}));
  EXPECT_EQ(effects_named(s, "took"), (std::vector<std::string>{"0 took 01", "7 took 04"}));
  // The second, the foreign byte, the third and the fourth, each counted once whichever way it
  // took.
  EXPECT_EQ(s.stats->rx_bytes.load(), rx + 6u + 1u + 6u + 6u);
}

// A link MTU below 9 carries no byte of a packet: the link is refused at
// its set-up on either side, and the device is left alone for ten minutes
// or until it advertises something else.
TEST(BleSessionCore, LinksBelowTheSmallestMtuAreRefused) {
  // Eight is the largest refused value: the 3 bytes of overhead and the 5 of the fragment header
  // use it up.
  for (const std::uint64_t mtu : {0, 1, 3, 8}) {
    Session s;
    Central c = central(s, HIGHER, ident(0x60), mtu);
    s.at(1000, std::move(c.ready));
    EXPECT_FALSE(verdict_of(s, c)) << mtu;
    EXPECT_EQ(s.records.named("MSG BLE ble_0: 60:00:00:00:00:01 came with a link MTU"),
              std::vector<std::string>{"MSG BLE ble_0: 60:00:00:00:00:01 came with a link MTU of " +
                                       std::to_string(mtu) + ", below the 9 a link needs; not linking it"});
    EXPECT_TRUE(s.records.named("BLE_LINK_UP").empty());
    EXPECT_EQ(s.core->hold_off.at(HIGHER), 1000 + BLE_NARROW_MTU_HOLD_OFF_MS);
    // Its connection ends; the dial brain does not come back to it.
    s.at(1500, CentralClosed{addr(HIGHER)});
    EXPECT_EQ(s.core->hold_off.at(HIGHER), 1000 + BLE_NARROW_MTU_HOLD_OFF_MS);
    // The same advertisement over and over must not open a window before the ten minutes are over.
    for (std::uint64_t t = 2000; t < 1000 + BLE_NARROW_MTU_HOLD_OFF_MS; t += 35000) {
      s.tick(t);
      s.at(t, advert(HIGHER));
      ASSERT_FALSE(s.core->window.open) << t;
    }
    s.tick(1000 + BLE_NARROW_MTU_HOLD_OFF_MS);
    s.at(1000 + BLE_NARROW_MTU_HOLD_OFF_MS, advert(HIGHER));
    EXPECT_TRUE(s.core->window.open) << mtu;
    // The note kept about the device goes away with the hold-off, so such notes do not pile up.
    EXPECT_TRUE(s.core->narrow_mtu.empty());
  }
  // 9 is the smallest that links; so do the common 18 and 512.
  for (const std::uint64_t mtu : {9, 18, 512}) {
    Session s;
    Central c = central(s, HIGHER, ident(0x60), mtu);
    s.at(1000, std::move(c.ready));
    EXPECT_TRUE(verdict_of(s, c)) << mtu;
    EXPECT_EQ(s.records.named("BLE_LINK_UP").size(), 1u) << mtu;
  }

  // A changed advertisement lifts the hold at once; the same one does not.
  Session s;
  Central c = central(s, HIGHER, ident(0x60), 8);
  s.at(1000, std::move(c.ready));
  s.at(1500, CentralClosed{addr(HIGHER)});
  // The first advertisement after the refusal is what later ones are compared with; by itself it
  // does not lift the hold.
  s.at(10000, advert(HIGHER, -60, 2));
  s.at(20000, advert(HIGHER, -60, 2));
  EXPECT_FALSE(s.core->window.open);
  // Three free slots instead of two turn the flag byte from 0x1c into 0x1e, so the device now
  // advertises something else. The window opens at 30000, long before the hold-off would end.
  s.at(30000, advert(HIGHER, -60, 3));
  EXPECT_TRUE(s.core->window.open);
  EXPECT_FALSE(s.core->hold_off.contains(HIGHER));

  // The peripheral side: a central writing with such an MTU is disconnected
  // and held off alike.
  Session p;
  // The handshake itself is complete and valid, so the refusal comes from the MTU of 8 alone.
  p.at(100, PeripheralData{addr(0x61), 8, id_bytes(0x60)});
  EXPECT_EQ(effects_named(p, "disconnect"), std::vector<std::string>{"100 disconnect 00:00:00:00:00:61"});
  EXPECT_EQ(p.core->hold_off.at(0x61), 100 + BLE_NARROW_MTU_HOLD_OFF_MS);
  EXPECT_TRUE(p.records.named("BLE_PEER_UP").empty());
  EXPECT_EQ(p.records.named("MSG BLE ble_0: 00:00:00:00:00:61 came with a link MTU of 8").size(), 1u);
}

}  // namespace
}  // namespace quonet_std::interfaces::ble
