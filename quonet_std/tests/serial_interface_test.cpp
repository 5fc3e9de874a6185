// The radio-board serial interface on a real pty, with the test playing the
// board on the pty's master side: the receive path, commands during a media
// exchange, a media profile the board does not store, and the airtime gate
// re-priced by a board running another profile.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "quonet_core/framing/hdlc.h"
#include "quonet_std/interfaces/serial/commands.h"
#include "quonet_std/interfaces/serial/serial_interface.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces::serial;
using namespace std::chrono_literals;
using quonet_core::Bytes;

// The board's end of a pty; the interface opens the other end by name.
class PtyBoard {
 public:
  // The slave is made raw before the interface opens it. With the default line discipline the
  // terminal would echo the board's bytes back to the master and translate some of them, and the
  // frame comparisons would fail.
  PtyBoard() {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // The name is copied at once, because ttyname returns a buffer that a later call may
    // overwrite.
    path_ = ::ttyname(slave);
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    // Kept open so that the master never sees a hang-up between opens.
    slave_ = slave;
  }
  ~PtyBoard() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }

  // Sends bytes without framing, for tests that need stray flags or half a frame. ASSERT_EQ leaves
  // only this function when it fails, so the calling test carries on.
  void write_raw(const Bytes& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send(const Bytes& frame) {
    Bytes framed;
    quonet_core::framing::hdlc_frame(frame, framed);
    write_raw(framed);
  }
  // The next frame the host wrote, within the time.
  std::optional<Bytes> next(std::chrono::milliseconds within = 15s) {
    // One deadline covers the whole call, however many reads it takes to complete a frame.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // A single read may complete several frames. The surplus waits here in arrival order and is
      // handed out before the pty is read again.
      if (!pending_.empty()) {
        Bytes f = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return f;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{master_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[1024];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      // The deframer is a member because a read can end in the middle of a frame, and the rest
      // then arrives in a later read or a later call. Outcomes other than a complete frame are
      // dropped, so a test sees only whole frames.
      for (auto& o : quonet_core::framing::hdlc_deframer_push(
               deframer_, quonet_core::ByteView(buf, static_cast<std::size_t>(n)))) {
        if (auto* f = std::get_if<Bytes>(&o)) pending_.push_back(std::move(*f));
      }
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  quonet_core::framing::HdlcDeframer deframer_{4096};
  std::vector<Bytes> pending_;
};

// Runs the interface's coroutines on a thread of their own while the test thread plays the board.
// The work guard keeps run() from returning before the first work is posted.
class Runtime {
 public:
  Runtime() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  // stop() abandons waits that are still pending, and the join makes sure that no handler is
  // running when the context is destroyed.
  ~Runtime() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Must stay the last member: the thread starts in the initializer list and uses ctx_ at once.
  std::thread thread_;
};

Bytes board_frame(std::uint8_t type, std::initializer_list<std::uint8_t> payload) {
  const Bytes p(payload);
  return build_board_frame(type, p);
}

// Polls, because try_receive does not wait. A returned frame has been taken out of the queue. An
// empty result takes the whole time, which is how a test shows that nothing more arrives.
std::optional<Bytes> inbound_within(quonet_std::driver::InterfaceEntry& entry, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto f = entry.inbound->try_receive()) return f;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// No radio settings are given, so a connection opens with the media query instead of a radio
// config frame. Each test passes its own name because remembered media profiles are looked up by
// name across the process.
SerialInterfaceSettings settings_for(const PtyBoard& board, std::string name) {
  SerialInterfaceSettings s;
  s.name = std::move(name);
  s.port = board.path();
  s.interface_id = 7;
  return s;
}

TEST(SerialInterfacePty, ReceivePath) {
  // Board, runtime and entry are declared in this order so that they are destroyed in reverse: the
  // runtime thread has ended before the pty closes.
  PtyBoard board;
  Runtime runtime;
  auto entry = spawn_serial_interface(runtime.executor(), settings_for(board, "serial_rx"));
  ASSERT_TRUE(entry);
  // The duty-hold query opens every connection.
  ASSERT_EQ(board.next(), media_query_frame());

  // The interface keeps the media report for itself. The radio report that follows is the first
  // frame to reach the node, and rx_bytes counts only its 18 bytes: a five-byte header and 13 of
  // payload.
  board.send(board_frame(BOARD_MEDIA_REPORT, {0, 0}));
  const Bytes report = board_frame(BOARD_RADIO_REPORT, {0x33, 0xD3, 0xE6, 0x08, 0, 1, 0xE8, 0x48, 8, 5, 14, 0, 18});
  board.send(report);
  EXPECT_EQ(inbound_within(*entry, 5s), report);
  EXPECT_EQ(entry->stats->rx_bytes.load(), report.size());

  // Two flags in a row enclose nothing and deliver nothing. The 565-byte frame is too long and is
  // dropped whole, neither cut short nor counted, and the 40-byte frame behind it still arrives.
  board.write_raw({0x7E, 0x7E});
  board.send(Bytes(565, 0x41));
  const Bytes after_oversize(40, 0x42);
  board.send(after_oversize);
  EXPECT_EQ(inbound_within(*entry, 5s), after_oversize);

  // A frame that stalls for 400 ms is given up. Neither its first three bytes nor the two that
  // come late are delivered, and the next whole frame is not joined to them. The final count is 18
  // + 40 + 3 = 61 bytes.
  board.write_raw({0x7E, 0x01, 0x02, 0x03});
  std::this_thread::sleep_for(400ms);
  board.write_raw({0x04, 0x05, 0x7E});
  const Bytes whole{0x10, 0x20, 0x30};
  board.send(whole);
  EXPECT_EQ(inbound_within(*entry, 5s), whole);
  EXPECT_FALSE(inbound_within(*entry, 200ms));
  EXPECT_EQ(entry->stats->rx_bytes.load(), report.size() + after_oversize.size() + whole.size());
}

TEST(SerialInterfacePty, DirectIngressFilterDropsZeroHops) {
  PtyBoard board;
  Runtime runtime;
  auto s = settings_for(board, "serial_hops");
  s.test_drop_direct_ingress = true;
  auto entry = spawn_serial_interface(runtime.executor(), std::move(s));
  ASSERT_TRUE(entry);
  ASSERT_EQ(board.next(), media_query_frame());
  // The second byte is the hop count. The frame with 0 is sent first, so receiving the one with 1
  // proves that the other was already dropped; it raises the drop counter and leaves rx_bytes
  // alone.
  board.send(Bytes{0x00, 0x00, 0xAA, 0xBB});
  const Bytes one_hop{0x00, 0x01, 0xAA, 0xBB};
  board.send(one_hop);
  EXPECT_EQ(inbound_within(*entry, 5s), one_hop);
  EXPECT_EQ(entry->stats->direct_ingress_drops.load(), 1u);
  EXPECT_EQ(entry->stats->rx_bytes.load(), one_hop.size());
}

// Waits until `n` interfaces are subscribed (their wait loops run).
void wait_subscribed(std::size_t n) {
  // Probes sent before a subscription exists reach nobody. The one that succeeds is a real
  // announce, so the interface will write an announce frame that the caller has to read before it
  // expects anything else.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // An unknown code would be carried out; a firmware announce is harmless
    // here only before the board listens, so probe with the count alone.
    if (send_serial_command(SerialCommand::Announce) >= n) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "interfaces did not subscribe";
}

// Starts a media silence on a running interface: the board reports the
// stored profile `stored` and is then sent the profile with both carriers off.
void start_silence(PtyBoard& board, std::uint8_t stored) {
  // The steps follow the order in which the interface writes its frames. A failed ASSERT leaves
  // only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(board.next(), media_query_frame());
  wait_subscribed(1);
  // The probe's announce frame.
  ASSERT_EQ(board.next(), announce_request_frame());
  ASSERT_EQ(command_media_silence(), 1u);
  ASSERT_EQ(board.next(), media_query_frame());
  // The report says that both carriers run (3) and that the board has `stored` in its
  // configuration. The interface asks for it before it switches the carriers off, so that it knows
  // what to restore later.
  board.send(board_frame(BOARD_MEDIA_REPORT, {3, stored}));
  ASSERT_EQ(board.next(), media_profile_frame(false, false));
}

TEST(SerialInterfacePty, CommandsDuringAMediaExchangeWaitAndTheOverflowIsReported) {
  quonet_std_test::RecordCapture capture;
  PtyBoard board;
  Runtime runtime;
  auto entry = spawn_serial_interface(runtime.executor(), settings_for(board, "serial_busy"));
  ASSERT_TRUE(entry);
  ASSERT_NO_FATAL_FAILURE(start_silence(board, 3));
  // No answer: the interface waits 3.5 s, and the commands queue meanwhile.
  // A packet that arrives during the wait still reaches the node.
  const Bytes packet{0x00, 0x01, 0x02};
  board.send(packet);
  EXPECT_EQ(inbound_within(*entry, 5s), packet);
  // Five commands go into a queue that holds four: the oldest is lost, four announce frames follow
  // and one command is reported as missed. The 6 s allowed for each frame outlasts the 3.5 s
  // exchange that holds them back.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(command_announce(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(board.next(6s), announce_request_frame()) << i;
  EXPECT_FALSE(board.next(300ms));
  EXPECT_EQ(capture
                .messages_containing("Serial serial_busy: 1 out-of-band firmware request(s) missed while this port "
                                     "was busy; not guessing which")
                .size(),
            1u);
  EXPECT_EQ(capture.messages_containing("Serial serial_busy: no media report within 3.5s of frame type 0x09").size(),
            1u);
  // No waiting is needed for these log lines: the announce frames read above were sent only after
  // the media exchange had ended.
  const auto outcome = capture.messages_containing("MEDIA_SILENCE iface=serial_busy outcome=unconfirmed");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].level, quonet_core::log::Level::Warn);
  // Without an answer the old profile stays remembered, so that a later restore can still bring
  // both carriers back.
  EXPECT_EQ(lookup_remembered_media("serial_busy"), (MediaProfile{true, true}));
}

TEST(SerialInterfacePty, ProfileAppliedButNotStoredStaysRemembered) {
  quonet_std_test::RecordCapture capture;
  PtyBoard board;
  Runtime runtime;
  auto entry = spawn_serial_interface(runtime.executor(), settings_for(board, "serial_volatile"));
  ASSERT_TRUE(entry);
  // Both carriers run but only LoRa is stored. The remembered profile checked at the end is {true,
  // false}, so it is taken from the stored half of the report and not from the running half.
  ASSERT_NO_FATAL_FAILURE(start_silence(board, 1));
  // This refusal means that the profile was applied but not saved. The interface therefore asks
  // again, and the second report shows nothing running while LoRa is still configured.
  board.send(board_frame(BOARD_REFUSAL, {BOARD_MEDIA_PROFILE, REFUSAL_NOT_STORED}));
  ASSERT_EQ(board.next(), media_query_frame());
  board.send(board_frame(BOARD_MEDIA_REPORT, {0, 1}));
  // The outcome is logged on the runtime thread after the last report and nothing on the wire
  // marks that moment, so the test has to poll for it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (capture.messages_containing("MEDIA_SILENCE").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const auto lines = capture.messages_containing("MEDIA_SILENCE");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "MEDIA_SILENCE iface=serial_volatile outcome=applied remembered_lora=1 remembered_ble=0 running_lora=0 "
            "running_ble=0 configured_lora=1 configured_ble=0 persist=unconfirmed");
  EXPECT_EQ(lines[0].level, quonet_core::log::Level::Warn);
  EXPECT_EQ(capture.messages_containing("board applied the media profile but did not persist it").size(), 1u);
  EXPECT_EQ(lookup_remembered_media("serial_volatile"), (MediaProfile{true, false}));
}

TEST(SerialInterfacePty, BoardRunningAnotherProfileRepricesTheGate) {
  quonet_std_test::RecordCapture capture;
  PtyBoard board;
  Runtime runtime;
  auto s = settings_for(board, "serial_sf9");
  // The values are positional: frequency, bandwidth, preamble, airtime limit, spreading factor,
  // coding rate, power and CSMA. This is not the order in which they go over the wire.
  s.radio = SerialRadioConfig{869525000, 125000, 18, 1000, 8, 5, 14, true};
  auto entry = spawn_serial_interface(runtime.executor(), std::move(s));
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->airtime);
  // 564 bytes at SF 8 and at SF 9, 125 kHz, CR 4/5, 18 symbols, from the
  // floating-point time-on-air model (Semtech AN1200.13) worked in Python.
  EXPECT_EQ(quonet_std::lock_or_recover(*entry->airtime)->cap, 2 * 1517);

  // With radio settings present the config frame opens the connection, ahead of the media query.
  const Bytes config = *board.next();
  EXPECT_EQ(config, quonet_core::from_hex("a4a433d3e6080001e8480805"
                                          "0e0012010000"
                                          "0003e8"));
  // The acknowledgement alone does not settle the profile. The interface still asks what the board
  // runs, and the SF 9 in the answer overrides the requested SF 8.
  board.send(Bytes(RADIO_CONFIG_ACK, RADIO_CONFIG_ACK + 3));
  ASSERT_EQ(board.next(), radio_query_frame());
  board.send(board_frame(BOARD_RADIO_REPORT, {0x33, 0xD3, 0xE6, 0x08, 0, 1, 0xE8, 0x48, 9, 5, 14, 0, 18}));
  // Reading this query first makes sure that the report has been handled, so the gate below
  // already has its new price.
  ASSERT_EQ(board.next(), media_query_frame());
  {
    auto gate = quonet_std::lock_or_recover(*entry->airtime);
    EXPECT_EQ(gate->spreading_factor, 9);
    // The cap is two of the longest frames and the floor is minus one. At SF 9 such a frame takes
    // 660.25 symbols of 4.096 ms, 2704.4 ms, rounded up to 2705; at SF 8 it took 740.25 symbols of
    // 2.048 ms, rounded up to 1517.
    EXPECT_EQ(gate->cap, 2 * 2705);
    EXPECT_EQ(gate->floor, -2705);
    EXPECT_EQ(gate->credit, 0);
  }
  const auto warning = capture.messages_containing("outcome=running-differs");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].level, quonet_core::log::Level::Warn);
  EXPECT_EQ(capture.messages_containing("Serial serial_sf9: radio config ACK received").size(), 1u);
}

}  // namespace
