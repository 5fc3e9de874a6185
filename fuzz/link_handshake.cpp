// The handshake and close packets of a link arrive from its peer. The first
// byte picks what reads the rest: a link request, a link proof, an RTT
// packet, a close packet or any link token. Beyond memory errors this checks
// that a refused packet leaves the link's status and key as they were, and
// that an accepted RTT lies within what the responder believes.

#include <cstddef>
#include <cstdint>

#include "quonet_core/link/link.h"

namespace {

using namespace quonet_core;

void link_handshake_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// Link id 0x42..., key bytes 0..63: the corpus seals its tokens with these.
link::Link link_handshake_fuzz_link(bool initiator, LinkStatus status) {
  link::Link l;
  l.link_id.bytes.fill(0x42);
  l.initiator = initiator;
  l.status = status;
  link::LinkTokenKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  l.token_key = key;
  return l;
}

// An initiator waiting for its proof, with a fixed destination key.
link::Link link_handshake_fuzz_initiator() {
  link::Link l = link_handshake_fuzz_link(true, LinkStatus::Pending);
  l.token_key.reset();
  SeededRandom random(1);
  link::regenerate_link_keys(l, random);
  l.peer_signing_key = generate_identity(random).ed25519_public_key();
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      SeededRandom random(2);
      auto made = link::validate_link_request(input, link::LinkId{}, Hash16{}, random,
                                              size % 2 == 0 ? std::optional<std::uint32_t>(1064) : std::nullopt);
      if (made) link_handshake_fuzz_check(made->mtu >= LinkError::MTU_FLOOR && made->mtu <= 0x1FFFFF);
      break;
    }
    case 1: {
      static const link::Link waiting = link_handshake_fuzz_initiator();
      link::Link l = waiting;
      if (!link::verify_link_proof(l, input)) {
        link_handshake_fuzz_check(l.status == LinkStatus::Pending && !l.token_key);
      }
      break;
    }
    case 2: {
      link::Link l = link_handshake_fuzz_link(false, LinkStatus::Handshake);
      auto rtt = link::handle_rtt_packet(l, input);
      if (rtt) {
        link_handshake_fuzz_check(*rtt > 0.0 && *rtt <= link::MAX_HANDSHAKE_RTT_S && l.status == LinkStatus::Active);
      } else {
        link_handshake_fuzz_check(l.status == LinkStatus::Handshake && !l.rtt_us);
      }
      break;
    }
    case 3: {
      link::Link l = link_handshake_fuzz_link(true, LinkStatus::Active);
      if (!link::verify_link_close(l, input)) link_handshake_fuzz_check(l.status == LinkStatus::Active);
      break;
    }
    default: {
      const link::Link l = link_handshake_fuzz_link(false, LinkStatus::Active);
      Bytes out(input.size());
      auto len = link::link_decrypt(l, input, out);
      if (len) link_handshake_fuzz_check(*len + 48 < input.size());
      break;
    }
  }
  return 0;
}
