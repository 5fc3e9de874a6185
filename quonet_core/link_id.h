#pragma once
// The id of a link, taken from the link request that opened it, and what a
// link proof signs: the pieces of a link that the transport checks for links
// it only carries.

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"

namespace quonet_core {

// First 16 bytes of SHA-256 over the packed request's hashable part cut to its
// first 82 bytes, so that the MTU signalling bytes at the end of a link
// request payload, which relays may rewrite, never change the id.
Hash16 link_id_from_request(ByteView packed_request);

}  // namespace quonet_core

namespace quonet_core::link {

inline constexpr std::size_t LINK_SIGNALLING_SIZE = 3;

// A link's id: the truncated hash of the link request that opened it. A type
// of its own so that link ids print as themselves and are not mistaken for
// destination hashes in the tables keyed by either.
struct LinkId {
  Hash16 bytes{};

  friend bool operator==(const LinkId&, const LinkId&) = default;
  // The bytes' own order, as the array's comparison gives it, but by two
  // big-endian words rather than a call to memcmp: a node looks its links up
  // in ordered maps and queues several times for every packet a link carries.
  friend std::strong_ordering operator<=>(const LinkId& a, const LinkId& b) {
    if (const auto high = a.word(0) <=> b.word(0); high != 0) return high;
    return a.word(8) <=> b.word(8);
  }

 private:
  std::uint64_t word(std::size_t at) const {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }
};

// "LinkId(" 32 lower-case hex digits ")".
std::string debug_text(const LinkId& id);

// What a link proof signs: the link id, the responder's X25519 key, the
// destination's Ed25519 key, then the signalling bytes when the proof has them.
Bytes link_proof_signed_data(const LinkId& link_id, const X25519Key& responder_x25519, const Ed25519Key& signing_key,
                             ByteView signalling);

}  // namespace quonet_core::link
