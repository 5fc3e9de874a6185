#pragma once
// The self-test's traffic: one call of a send loop sends one message (a
// single packet, or a channel message on the test link that waits out a full
// window and a pacing delay), and one event task per client takes every
// event of its node, checks and counts the received messages and reports
// links, link trouble and the peer's announce. All of them count into the
// shared record; none of them paces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quonet_cli/selftest/stats.h"
#include "quonet_std/assembly/client.h"

namespace quonet_cli::selftest {

using Instant = std::chrono::steady_clock::time_point;

// Whole milliseconds since the self-test's start.
std::uint64_t elapsed_ms(Instant started);

// What the link send loop sends on: the stream and the clock of the node it
// belongs to.
class LinkEnd {
 public:
  virtual ~LinkEnd() = default;
  virtual bool closed() const = 0;
  virtual asio::awaitable<std::expected<void, quonet_std::assembly::LinkStream::SendRefusal>> send(
      quonet_core::Bytes payload) = 0;
  // The node's clock, which a pacing delay is told in.
  virtual std::uint64_t node_now_ms() = 0;
};

class StreamLinkEnd final : public LinkEnd {
 public:
  explicit StreamLinkEnd(quonet_std::assembly::LinkStream stream) : stream_(std::move(stream)) {}
  bool closed() const override { return stream_.closed(); }
  asio::awaitable<std::expected<void, quonet_std::assembly::LinkStream::SendRefusal>> send(
      quonet_core::Bytes payload) override;
  std::uint64_t node_now_ms() override;
  quonet_std::assembly::LinkStream& stream() { return stream_; }

 private:
  quonet_std::assembly::LinkStream stream_;
};

inline constexpr std::chrono::milliseconds FULL_WINDOW_RETRY{50};

// One single packet from client `sender_side`: its packed length, or none
// when it did not go (every refusal counts as a failure).
asio::awaitable<std::optional<std::size_t>> send_packet_message(quonet_std::assembly::PacketSender& sender,
                                                                std::string_view label, std::uint64_t sequence,
                                                                Instant started, Side sender_side,
                                                                SelftestStats& stats);

// One channel message from client `sender_side`; the outcome is counted.
// Without a bound of the caller's it retries a full window and a pacing
// delay for as long as they last.
asio::awaitable<void> send_link_message(LinkEnd& end, std::string_view label, std::uint64_t sequence,
                                        Instant started, Side sender_side, SelftestStats& stats);

struct EventTask {
  Side side = Side::A;
  Instant started;
  // The other client's destination, whose announces mean a path.
  quonet_core::Hash16 peer_destination{};
  std::shared_ptr<SelftestStats> stats;
  // A's task fills it with every link it sees established.
  std::shared_ptr<LinkIdSlot> link_id_a;
  // Where the link-death line goes (standard output in the program).
  std::function<void(std::string_view)> print;
};

// Runs until the receiver ends (the node stopped) or the task is cancelled.
// Run it on a strand: the receiver takes one executor.
asio::awaitable<void> run_event_task(EventTask task, quonet_std::driver::EventReceiver receiver);

}  // namespace quonet_cli::selftest
