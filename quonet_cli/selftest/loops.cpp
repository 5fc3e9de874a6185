/*
 * Sends one numbered self-test message per call and turns a node's events into counts, stored
 * values and wake-ups in a shared SelftestStats record. A packet gets a single try, while a link
 * message loops through refusals until it is sent, the link closes or a refusal is final. On the
 * receiving side run_event_task hands events one at a time to handle_event, which passes payloads
 * on to check_selftest_message. Senders and event tasks meet in the record, so every counter
 * change here is made under the counters' lock.
 */
#include "quonet_cli/selftest/loops.h"

#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quonet_cli/selftest/message.h"

namespace quonet_cli::selftest {

namespace {

namespace ev = quonet_core::node::event;
using quonet_core::SendError;
using quonet_std::lock_or_recover;

quonet_core::Bytes bytes_of(const std::string& text) { return quonet_core::Bytes(text.begin(), text.end()); }

// The timer runs on the calling coroutine's own executor. A cancelled wait throws out of the
// coroutine, so a send loop sleeping here ends with it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string_view close_reason_name(quonet_core::node::LinkCloseReason reason) {
  using R = quonet_core::node::LinkCloseReason;
  switch (reason) {
    case R::Normal: return "Normal";
    case R::Timeout: return "Timeout";
    case R::InvalidProof: return "InvalidProof";
    case R::PeerClosed: return "PeerClosed";
    case R::Stale: return "Stale";
    case R::ChannelExhausted: return "ChannelExhausted";
    case R::Blackholed: return "Blackholed";
  }
  // Reached for a value outside the enumerators above; with no default label the compiler can warn
  // when a new reason lacks its case.
  return "Normal";
}

// The change runs with the counters locked, so it must stay short and must not take that lock
// again.
void count(SelftestStats& stats, const std::function<void(SelftestCounters&)>& change) {
  auto counters = lock_or_recover(stats.counters);
  change(counters.get());
}

void handle_event(const EventTask& task, quonet_core::node::NodeEvent& event) {
  SelftestStats& stats = *task.stats;
  const auto side = static_cast<std::size_t>(task.side);
  if (auto* announce = std::get_if<ev::AnnounceReceived>(&event)) {
    // Announces of other destinations are passed over, or they would wake the path wait although
    // the peer is still unknown.
    if (announce->announce.destination_hash != task.peer_destination) return;
    if (task.side == Side::A) {
      quonet_core::Ed25519Key signing{};
      // The identity's public key is the X25519 half, then the Ed25519 half.
      std::copy_n(announce->announce.public_key.begin() + quonet_core::X25519_KEY_SIZE, signing.size(),
                  signing.begin());
      // The key is stored before the notification, so whoever wakes on it finds the key in place.
      put(stats.peer_signing_key, signing);
      stats.path_known_a.notify_one();
    } else {
      stats.path_known_b.notify_one();
    }
  } else if (auto* packet = std::get_if<ev::PacketReceived>(&event)) {
    // The temporary guard lives to the end of the full expression, so the lock covers the whole
    // check, which reads and updates several counters together.
    check_selftest_message(lock_or_recover(stats.counters).get(), packet->data, task.side);
  } else if (auto* message = std::get_if<ev::MessageReceived>(&event)) {
    check_selftest_message(lock_or_recover(stats.counters).get(), message->payload, task.side);
  } else if (auto* established = std::get_if<ev::LinkEstablished>(&event)) {
    if (task.side == Side::A) {
      if (task.link_id_a) put(*task.link_id_a, established->link_id);
    } else {
      // As with the announce, the id goes in first and the wake-up follows.
      put(stats.link_id_b, established->link_id);
      stats.link_established_b.notify_one();
    }
  } else if (std::holds_alternative<ev::LinkStale>(event)) {
    count(stats, [](SelftestCounters& c) { ++c.link_stale_events; });
  } else if (std::holds_alternative<ev::LinkRecovered>(event)) {
    count(stats, [](SelftestCounters& c) { ++c.link_recovered_events; });
  } else if (std::holds_alternative<ev::ChannelRetransmit>(event)) {
    count(stats, [side](SelftestCounters& c) { ++c.link_retransmits[side]; });
  } else if (auto* closed = std::get_if<ev::LinkClosed>(&event)) {
    // Whole seconds, rounded down: a link lost at 61,999 ms is reported and recorded as 61.
    const std::uint64_t died_at = elapsed_ms(task.started) / 1000;
    if (task.print) {
      task.print(fmt::format("[selftest]   +{}s:  Link died ({})\n", died_at, close_reason_name(closed->reason)));
    }
    count(stats, [](SelftestCounters& c) { c.link_dead = true; });
    put(stats.link_death, died_at);
  } else if (std::holds_alternative<ev::LinkDeliveryConfirmed>(event)) {
    count(stats, [side](SelftestCounters& c) { ++c.link_confirmed[side]; });
  }
}

}  // namespace

std::uint64_t elapsed_ms(Instant started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A start that lies ahead of the clock gives 0; the cast to unsigned would turn a negative span
  // into an enormous one.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The refusal is handed on unchanged, because send_link_message chooses between waiting and giving
// up by its kind. The payload is consumed by the call, whatever its outcome.
asio::awaitable<std::expected<void, quonet_std::assembly::LinkStream::SendRefusal>> StreamLinkEnd::send(
    quonet_core::Bytes payload) {
  auto sent = co_await stream_.send_with_refusal(std::move(payload));
  co_return sent;
}

// Takes the core's lock just for this reading. A pacing delay's ready time is told on this clock,
// so the steady clock used elsewhere here can't stand in for it.
std::uint64_t StreamLinkEnd::node_now_ms() { return lock_or_recover(*stream_.core())->transport.clock.now_ms(); }

asio::awaitable<std::optional<std::size_t>> send_packet_message(quonet_std::assembly::PacketSender& sender,
                                                                std::string_view label, std::uint64_t sequence,
                                                                Instant started, Side sender_side,
                                                                SelftestStats& stats) {
  const std::string message = selftest_message(PACKET_KIND, label, sequence, elapsed_ms(started));
  const auto side = static_cast<std::size_t>(sender_side);
  auto data = bytes_of(message);
  auto sent = co_await sender.send(std::move(data));
  if (!sent) {
    // A refused packet is not tried again and its sequence number is not reused, so the receiver
    // sees a gap and no duplicate.
    count(stats, [side](SelftestCounters& c) { ++c.packet_send_failures[side]; });
    co_return std::nullopt;
  }
  count(stats, [side](SelftestCounters& c) { ++c.packet_sent[side]; });
  co_return sent->packed_size;
}

asio::awaitable<void> send_link_message(LinkEnd& end, std::string_view label, std::uint64_t sequence,
                                        Instant started, Side sender_side, SelftestStats& stats) {
  // Built once: a retry resends the same text.
  const std::string message = selftest_message(LINK_KIND, label, sequence, elapsed_ms(started));
  const auto side = static_cast<std::size_t>(sender_side);
  for (;;) {
    // Looked at before every try, so a link that closes during a sleep ends the loop as a failure.
    if (end.closed()) break;
    // send consumes its payload, hence a fresh copy of the text for each try.
    auto data = bytes_of(message);
    auto sent = co_await end.send(std::move(data));
    if (sent) {
      count(stats, [side](SelftestCounters& c) { ++c.link_sent[side]; });
      co_return;
    }
    // Refers into `sent`, which stays alive across the sleeps below until this turn of the loop
    // ends.
    const std::optional<SendError>& refused = sent.error().refused;
    if (refused && refused->kind == SendError::Kind::Busy) {
      co_await sleep_for(FULL_WINDOW_RETRY);
      continue;
    }
    if (refused && refused->kind == SendError::Kind::PacingDelay) {
      const std::uint64_t now = end.node_now_ms();
      // A delay beyond a day is a broken clock, not pacing: it is waited
      // out a day at a time rather than overflowing the timer.
      constexpr std::uint64_t DAY_MS = 86'400'000;
      // With ready_at_ms 12,400 and a clock at 12,150 the wait is 250 ms. A ready time already
      // reached skips the sleep, which also keeps the unsigned subtraction from wrapping.
      if (refused->ready_at_ms > now) {
        co_await sleep_for(std::chrono::milliseconds(std::min(refused->ready_at_ms - now, DAY_MS)));
      }
      continue;
    }
    // Every other refusal, and an error that carries none, is final.
    break;
  }
  // One failure per message, however many tries came before it.
  count(stats, [side](SelftestCounters& c) { ++c.link_send_failures[side]; });
}

// Both arguments are taken by value, so the coroutine frame owns them for as long as the loop is
// suspended.
asio::awaitable<void> run_event_task(EventTask task, quonet_std::driver::EventReceiver receiver) {
  for (;;) {
    std::optional<quonet_core::node::NodeEvent> event = co_await receiver.next_event();
    if (!event) co_return;
    handle_event(task, *event);
  }
}

}  // namespace quonet_cli::selftest
