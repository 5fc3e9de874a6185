// Received frames reach the transport's inbound front straight from the
// network. The first byte of the input picks how the receiving interface is
// set up (plain, with an access code, a local client, the shared instance);
// the rest is a run of frames, each a 2-byte big-endian length and its bytes,
// handed to one transport in turn. Beyond memory errors this checks that
// every frame is counted once, that the drop counters add up, that nothing
// fails with an error other than a parse or announce error, and that every
// frame the transport wants sent parses and names only known interfaces.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string_view>

#include "quonet_core/clock.h"
#include "quonet_core/ifac.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/inbound.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::transport;

constexpr InterfaceId FUZZ_INTERFACE = 1;
constexpr InterfaceId FUZZ_OTHER_CLIENT = 2;
constexpr std::size_t FUZZ_MAX_FRAMES = 64;
// The frames of the seed corpus are written for these.
constexpr std::string_view FUZZ_IFAC_NAME = "fuzz-net";
constexpr std::string_view FUZZ_IFAC_PASSPHRASE = "fuzz-pass";
constexpr std::size_t FUZZ_IFAC_SIZE = 8;
constexpr std::uint8_t FUZZ_LOCAL_DESTINATION_BYTE = 0x42;
constexpr std::uint8_t FUZZ_LOCAL_LINK_BYTE = 0x43;

void inbound_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// Key objects are costly to build; every input shares these.
const Identity& inbound_fuzz_identity() {
  static const Identity identity = [] {
    SeededRandom random(1);
    return generate_identity(random);
  }();
  return identity;
}

const IfacIdentity& inbound_fuzz_ifac() {
  static const IfacIdentity ifac =
      derive_ifac_identity(as_bytes(FUZZ_IFAC_NAME), as_bytes(FUZZ_IFAC_PASSPHRASE), FUZZ_IFAC_SIZE).value();
  return ifac;
}

bool inbound_fuzz_known_interface(InterfaceId interface) {
  return interface == FUZZ_INTERFACE || interface == FUZZ_OTHER_CLIENT;
}

Hash16 inbound_fuzz_filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ManualClock clock(1000, 1'800'000'000);
  Transport transport(TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      inbound_fuzz_identity());
  transport.register_interface(FUZZ_INTERFACE, "fuzz");
  transport.register_interface(FUZZ_OTHER_CLIENT, "client");
  transport.local_destinations.insert(inbound_fuzz_filled(FUZZ_LOCAL_DESTINATION_BYTE));
  transport.local_links.insert(inbound_fuzz_filled(FUZZ_LOCAL_LINK_BYTE));
  switch (data[0] & 3) {
    case 1:
      transport.set_interface_ifac(FUZZ_INTERFACE, inbound_fuzz_ifac());
      break;
    case 2:
      transport.set_local_client(FUZZ_INTERFACE, true);
      transport.set_local_client(FUZZ_OTHER_CLIENT, true);
      break;
    case 3:
      transport.shared_instance_interface = FUZZ_INTERFACE;
      break;
    default:
      break;
  }

  std::size_t pos = 1;
  std::size_t frames = 0;
  while (pos < size && frames < FUZZ_MAX_FRAMES) {
    std::size_t length = data[pos];
    if (pos + 1 < size) length = (length << 8) | data[pos + 1];
    pos += 2;
    if (pos > size) pos = size;
    if (length > size - pos) length = size - pos;
    const ByteView frame(data + pos, length);
    pos += length;

    auto result = inbound(transport, FUZZ_INTERFACE, frame);
    ++frames;
    if (!result) {
      inbound_fuzz_check(std::holds_alternative<PacketError>(result.error()) ||
                         std::holds_alternative<AnnounceError>(result.error()));
    }
    clock.advance_ms(50);
  }

  const auto& stats = transport.stats;
  inbound_fuzz_check(stats.packets_received == frames);
  inbound_fuzz_check(std::accumulate(stats.drops.by_reason.begin(), stats.drops.by_reason.end(), std::uint64_t{0}) ==
                     stats.drops.total);
  inbound_fuzz_check(stats.drops.total <= frames);
  inbound_fuzz_check(stats.announces_accepted <= frames);
  // A frame goes out on one known interface or on every interface: a local
  // client's plain broadcast, for one, rightly leaves on all but its own.
  for (const Action& action : transport.pending_actions) {
    if (const auto* send = std::get_if<SendPacketAction>(&action)) {
      inbound_fuzz_check(inbound_fuzz_known_interface(send->interface));
      inbound_fuzz_check(unpack_packet(send->data).has_value());
    } else {
      const auto& broadcast = std::get<BroadcastAction>(action);
      inbound_fuzz_check(!broadcast.exclude || inbound_fuzz_known_interface(*broadcast.exclude));
      for (InterfaceId skipped : broadcast.skip) inbound_fuzz_check(inbound_fuzz_known_interface(skipped));
      inbound_fuzz_check(unpack_packet(broadcast.data).has_value());
    }
  }
  return 0;
}
