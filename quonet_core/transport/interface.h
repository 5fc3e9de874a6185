#pragma once
// The operations the transport's egress needs of a live interface. The
// runtime's interface entry implements them; tests and the simulator have
// their own.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// The answer of a send: the frame was queued (its bytes copied), the interface
// is closed (the frame is lost), or it cannot take the frame now (queue full
// or airtime budget exhausted).
enum class SendStatus : std::uint8_t { NotAcceptedNow = 0, Closed = 1, Queued = 2 };

class Interface {
 public:
  virtual ~Interface() = default;

  virtual InterfaceId id() const = 0;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t mtu() const { return 500; }
  // InterfaceMode value, 0 for none.
  virtual std::uint8_t mode() const = 0;
  // InterfaceKind value.
  virtual std::uint8_t kind() const = 0;
  virtual bool is_online() const = 0;
  virtual SendStatus send(ByteView frame) { return send_full(frame, std::nullopt, false); }
  virtual SendStatus send_with_flag(ByteView frame, bool unicast) { return send_full(frame, std::nullopt, unicast); }
  virtual SendStatus send_full(ByteView frame, std::optional<Hash16> via_peer, bool unicast) = 0;
  // send_full for a frame the caller gives up: an interface that queues its
  // frames may keep these bytes instead of copying them. `frame` keeps its
  // bytes unless the answer is Queued, so a refused one can be retried.
  virtual SendStatus send_full_taking(Bytes& frame, std::optional<Hash16> via_peer, bool unicast) {
    return send_full(frame, via_peer, unicast);
  }
  // Somebody else's announce passed on to a local client. An interface may
  // refuse it to keep room for frames addressed to the client; it is not
  // offered again then.
  virtual SendStatus send_relayed(ByteView frame) { return send_full(frame, std::nullopt, true); }
  // A broadcast relayed back out of the interface it came from, to every
  // peer there but its sender.
  virtual SendStatus send_except_peer(ByteView frame, const Hash16& peer, bool unicast) = 0;
  // The earliest time at which a frame of this length fits the interface's
  // airtime budget; `now` when it has none or the frame fits now.
  virtual std::uint64_t airtime_allowance(std::size_t frame_length, std::uint64_t now_ms) const = 0;
  // Two values of the interface's configuration, 0 when not configured; the
  // runtime copies them into the transport with each budget update.
  virtual std::uint64_t config_value_a() const { return 0; }
  virtual std::uint64_t config_value_b() const { return 0; }
};

}  // namespace quonet_core::transport
