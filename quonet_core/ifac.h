#pragma once
// Interface access codes: an interface closed to every node that does not know
// its network name and/or passphrase. Each frame carries part of a signature
// under an identity derived from those values, and the rest of the frame is
// masked with a key stream drawn from that code.
//
//   frame: flags | hops | access code (n) | rest of the packed packet
//   flags, hops and the rest are XORed with HKDF-SHA256(code, salt = IFAC key);
//   bit 7 of the flags byte is set on the wire after masking.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_core/crypto/hkdf.h"
#include "quonet_core/identity.h"

namespace quonet_core {

inline constexpr std::size_t IFAC_KEY_SIZE = 64;
inline constexpr std::size_t IFAC_MIN_SIZE = 1;
// The code is cut from a 64-byte Ed25519 signature.
inline constexpr std::size_t IFAC_MAX_SIZE = ED25519_SIGNATURE_SIZE;
// The mask covers the whole frame and HKDF-SHA256 yields no more than this.
inline constexpr std::size_t IFAC_MAX_FRAME_SIZE = crypto::HKDF_SHA256_MAX_OUTPUT;

using IfacKey = std::array<std::uint8_t, IFAC_KEY_SIZE>;

enum class IfacError : std::uint8_t {
  SizeTooSmall,
  PacketTooShort,
  VerificationFailed,
  MissingIfacFlag,
  IdentityError,
  // The protected frame would be longer than the mask can cover.
  FrameTooLong,
  // An access code longer than the signature it is cut from.
  SizeTooLarge,
};

// The variant name.
std::string_view debug_text(IfacError e);

// An interface's access-code state. Kept for the interface's lifetime: the
// identity holds the key objects that every frame is signed with.
struct IfacIdentity {
  std::size_t size = 0;
  IfacKey key{};
  Identity identity;
};

// The identity of every node configured with the same name, passphrase and
// size. Sizes 1 to 64 are accepted.
std::expected<IfacIdentity, IfacError> derive_ifac_identity(std::optional<ByteView> network_name,
                                                            std::optional<ByteView> passphrase, std::size_t size);

// The protected frame of a packed packet: its length plus the code size.
std::expected<Bytes, IfacError> ifac_apply(const IfacIdentity& ifac, ByteView packet);

// The packed packet of a protected frame, code removed and bit 7 clear.
std::expected<Bytes, IfacError> ifac_verify(const IfacIdentity& ifac, ByteView frame);

}  // namespace quonet_core
