#pragma once
// The one connection loop of the stream interfaces: whole packets between an
// interface's two queues and a connected stream socket, in the HDLC-like
// framing. TCP connections (both ends) and the local shared-instance
// connections run it; they differ in frame limit, log texts and whether
// frames may be corrupted on purpose.

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/iface/outbound_take.h"

namespace quonet_std::interfaces::stream {

using StreamSocket = asio::generic::stream_protocol::socket;
using InboundSender = std::shared_ptr<driver::BoundedQueue<quonet_core::Bytes>>;

// What sets one kind of stream apart.
struct StreamKind {
  std::string_view log_target;
  // "TCP" or "Local": the lines read "{label} interface {name} read error: ...".
  std::string_view label;
  std::size_t frame_limit = 0;
  // Sent bytes count once the whole frame is written (I2P), rather than as
  // the frame goes to the socket (TCP, local), so that a frame lost to a
  // failed write is not counted.
  bool count_sent_after_write = false;
};

struct StreamConnection {
  std::string name;
  InboundSender inbound;
  std::shared_ptr<InterfaceStats> stats;
  // One-in-N corruption of outgoing framed bytes while the switch is on.
  std::optional<std::uint64_t> corrupt_every;
  // The switch that lets the corruption act; none: it never does.
  bool (*fault_enabled)() = nullptr;
  // Links that drop idle streams (I2P tunnels) get two flag bytes, an empty
  // frame the far end skips, every interval; they are not counted as sent.
  std::optional<std::chrono::nanoseconds> keepalive_interval = std::nullopt;
  // A connection that received nothing for this long is ended ("{label}
  // interface {name}: nothing received for ..."), checked every tenth of it
  // (at least 1 ms, at most 1 s).
  std::optional<std::chrono::nanoseconds> silence_timeout = std::nullopt;
};

// Runs until the peer closes, an I/O error, or either queue closes; closes
// the socket (its sending direction shut down first). The outbound source,
// with the packets still queued in it, stays with the caller.
asio::awaitable<void> run_stream_connection(const StreamKind& kind, StreamSocket socket, StreamConnection connection,
                                            OutboundSource outbound);

// The fault injection's generator: a 64-bit xorshift state, never 0.
struct FrameCorruptor {
  std::uint64_t state = 1;

  // Walks the framed bytes, flags included; every byte at which the state
  // hits a multiple of `every` is XORed with a non-zero byte. Returns how
  // many were.
  std::size_t corrupt(std::uint8_t* data, std::size_t length, std::uint64_t every);
};

}  // namespace quonet_std::interfaces::stream
