// Discovery and data datagrams of the IPv6 auto interface come from anyone on
// the link. The first input byte steers: bit 0 picks the data path over the
// discovery path, bit 1 puts the valid token of the source address in place
// (so that the peer paths are reached), bits 2-3 pick the source address
// from a few link-local ones. The rest is the datagram, cut to what a socket
// would deliver. Beyond memory errors this checks that nothing short of a
// valid token changes the peer table and that an own echo never makes a peer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quonet_std/interfaces/auto/peers.h"

namespace {

using namespace quonet_std::interfaces::auto_;

void auto_discovery_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

class AutoFuzzHost final : public AutoPeerHost {
 public:
  NewPeer make_peer(quonet_std::driver::InterfaceSettings, const Ipv6SocketAddress&, const NicState&) override {
    return {};
  }
  quonet_std::driver::TrySend offer_interface(quonet_std::driver::InterfaceEntry&&) override {
    return ++offers % 3 == 0 ? quonet_std::driver::TrySend::Full : quonet_std::driver::TrySend::Sent;
  }
  void publish_peer_count(std::size_t) override {}
  std::uint64_t offers = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AutoFuzzHost host;
  static AutoPeerState state = [] {
    AutoPeerState s;
    s.nonce = {1, 2, 3, 4, 5, 6, 7, 8};
    s.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(1);
    return s;
  }();
  static NicState nic = make_nic_state("eth0", Ipv6Address{0xFE, 0x80}, 2, state.settings.group_id, state.nonce,
                                       state.settings.data_port);
  static std::uint64_t now = 0;
  if (size == 0) return 0;
  if (state.peers.size() > 512) state.peers.clear();

  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  Ipv6SocketAddress source{Ipv6Address{0xFE, 0x80}, 42671, 2};
  source.address[15] = static_cast<std::uint8_t>(1 + ((control >> 2) & 3));
  now += 100;

  if (control & 1) {
    if (datagram.size() > AUTO_DATA_MTU) datagram.resize(AUTO_DATA_MTU);
    receive_data_frame(datagram, source, state, now);
    return 0;
  }
  if (datagram.size() > DISCOVERY_RECEIVE_SIZE) datagram.resize(DISCOVERY_RECEIVE_SIZE);
  const bool valid = (control & 2) != 0 && datagram.size() >= DISCOVERY_TOKEN_SIZE;
  if (valid) {
    const auto token = discovery_token(quonet_core::as_bytes(state.settings.group_id),
                                       quonet_core::as_bytes(ipv6_text(source.address)));
    std::memcpy(datagram.data(), token.data(), token.size());
  }
  const bool own = datagram.size() >= 40 && std::memcmp(datagram.data() + 32, state.nonce.data(), 8) == 0;
  const std::size_t before = state.peers.size();
  const auto ids_before = state.next_interface_id->load();
  handle_discovery_packet(datagram, source, nic, state, host, now);
  const bool token_ok = datagram.size() >= DISCOVERY_TOKEN_SIZE &&
                        check_discovery_token(quonet_core::ByteView(datagram).first(DISCOVERY_TOKEN_SIZE),
                                              state.settings.group_id, ipv6_text(source.address));
  if (!token_ok || own) {
    auto_discovery_fuzz_check(state.peers.size() == before);
    auto_discovery_fuzz_check(state.next_interface_id->load() == ids_before);
  }
  auto_discovery_fuzz_check(state.peers.size() <= before + 1);
  return 0;
}
