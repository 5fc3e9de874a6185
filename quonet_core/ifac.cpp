#include "quonet_core/ifac.h"

#include <algorithm>

#include "quonet_core/hash.h"

namespace quonet_core {

namespace ifac_detail {

// Salt of the key derivation. Nodes derive the same access-code identity only
// when they use the same salt, so every node of the network must carry exactly
// this value; changing it splits the network. It is the SHA-256 of the ASCII
// label "Quonet IFAC salt", so anyone can recompute it.
constexpr std::array<std::uint8_t, 32> IFAC_SALT = {
    0xce, 0x13, 0x92, 0x7a, 0x0a, 0x2d, 0x0c, 0x64, 0xb3, 0xed, 0xe3, 0xd2, 0xa2, 0x78, 0xf2, 0xb4,
    0x0d, 0x9f, 0xfc, 0xa7, 0xb5, 0xfe, 0xfa, 0x08, 0x5a, 0xae, 0x69, 0xbb, 0xec, 0x17, 0x95, 0x3c,
};

constexpr std::uint8_t IFAC_FLAG = 0x80;

std::optional<IfacError> size_error(std::size_t size) {
  if (size < IFAC_MIN_SIZE) return IfacError::SizeTooSmall;
  if (size > IFAC_MAX_SIZE) return IfacError::SizeTooLarge;
  return std::nullopt;
}

// The code of a packet: the last `size` bytes of its signature.
ByteView code_of(const Signature& signature, std::size_t size) {
  return ByteView(signature.data() + signature.size() - size, size);
}

}  // namespace ifac_detail

std::string_view debug_text(IfacError e) {
  switch (e) {
    case IfacError::SizeTooSmall: return "SizeTooSmall";
    case IfacError::PacketTooShort: return "PacketTooShort";
    case IfacError::VerificationFailed: return "VerificationFailed";
    case IfacError::MissingIfacFlag: return "MissingIfacFlag";
    case IfacError::IdentityError: return "IdentityError";
    case IfacError::FrameTooLong: return "FrameTooLong";
    case IfacError::SizeTooLarge: return "SizeTooLarge";
  }
  return "IfacError";
}

std::expected<IfacIdentity, IfacError> derive_ifac_identity(std::optional<ByteView> network_name,
                                                            std::optional<ByteView> passphrase, std::size_t size) {
  if (auto bad = ifac_detail::size_error(size)) return std::unexpected(*bad);

  std::array<std::uint8_t, 64> collected{};
  std::size_t used = 0;
  for (const auto& part : {network_name, passphrase}) {
    if (!part) continue;
    Hash32 h = full_hash(*part);
    std::copy(h.begin(), h.end(), collected.begin() + static_cast<std::ptrdiff_t>(used));
    used += h.size();
  }
  Hash32 origin = full_hash(ByteView(collected.data(), used));

  IfacKey key{};
  if (!crypto::hkdf_sha256(origin, ByteView(ifac_detail::IFAC_SALT), std::nullopt, key)) {
    return std::unexpected(IfacError::IdentityError);
  }
  auto identity = identity_from_private_key(key);
  if (!identity) return std::unexpected(IfacError::IdentityError);
  return IfacIdentity{size, key, std::move(*identity)};
}

std::expected<Bytes, IfacError> ifac_apply(const IfacIdentity& ifac, ByteView packet) {
  if (auto bad = ifac_detail::size_error(ifac.size)) return std::unexpected(*bad);
  const std::size_t n = ifac.size;
  const std::size_t length = packet.size();
  if (length < 2) return std::unexpected(IfacError::PacketTooShort);
  if (!ifac.identity.has_private_key()) return std::unexpected(IfacError::IdentityError);
  if (length > IFAC_MAX_FRAME_SIZE - n) return std::unexpected(IfacError::FrameTooLong);

  auto signature = identity_sign(ifac.identity, packet);
  if (!signature) return std::unexpected(IfacError::IdentityError);
  ByteView code = ifac_detail::code_of(*signature, n);

  // The key stream is written straight into the frame and the packet XORed
  // over it, so the frame is the only buffer.
  Bytes frame(length + n);
  if (!crypto::hkdf_sha256(code, ByteView(ifac.key), std::nullopt, frame)) {
    return std::unexpected(IfacError::FrameTooLong);
  }
  frame[0] = static_cast<std::uint8_t>((frame[0] ^ (packet[0] | ifac_detail::IFAC_FLAG)) | ifac_detail::IFAC_FLAG);
  frame[1] ^= packet[1];
  std::copy(code.begin(), code.end(), frame.begin() + 2);
  for (std::size_t i = 2; i < length; ++i) frame[i + n] ^= packet[i];
  return frame;
}

std::expected<Bytes, IfacError> ifac_verify(const IfacIdentity& ifac, ByteView frame) {
  if (auto bad = ifac_detail::size_error(ifac.size)) return std::unexpected(*bad);
  const std::size_t n = ifac.size;
  const std::size_t length = frame.size();
  if (length < n + 2) return std::unexpected(IfacError::PacketTooShort);
  if (!(frame[0] & ifac_detail::IFAC_FLAG)) return std::unexpected(IfacError::MissingIfacFlag);
  if (length > IFAC_MAX_FRAME_SIZE) return std::unexpected(IfacError::FrameTooLong);
  if (!ifac.identity.has_private_key()) return std::unexpected(IfacError::IdentityError);

  ByteView code = frame.subspan(2, n);
  Bytes packet(length);
  if (!crypto::hkdf_sha256(code, ByteView(ifac.key), std::nullopt, packet)) {
    return std::unexpected(IfacError::FrameTooLong);
  }
  // Unmasked in place over the key stream: each write lands n bytes behind the
  // key byte read next, so no key byte is overwritten before it is used.
  packet[0] = static_cast<std::uint8_t>((frame[0] ^ packet[0]) & ~ifac_detail::IFAC_FLAG);
  packet[1] ^= frame[1];
  for (std::size_t i = n + 2; i < length; ++i) packet[i - n] = frame[i] ^ packet[i];
  packet.erase(packet.begin() + static_cast<std::ptrdiff_t>(length - n), packet.end());

  auto signature = identity_sign(ifac.identity, packet);
  if (!signature) return std::unexpected(IfacError::IdentityError);
  if (!constant_time_equal(ifac_detail::code_of(*signature, n), code)) {
    return std::unexpected(IfacError::VerificationFailed);
  }
  return packet;
}

}  // namespace quonet_core
