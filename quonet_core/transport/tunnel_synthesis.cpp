/*
 * Builds, signs, serializes and splits the tunnel synthesis record, and turns link send errors and
 * path update outcomes into text. Signing and to_bytes both take the first 112 bytes from
 * tunnel_signed_data, so the bytes signed are the bytes sent. split_tunnel_synthesis reverses
 * to_bytes and judges by length alone, handing the signature back unverified. The text functions
 * share name_of, which looks an enum value up in a table by its number.
 */
#include "quonet_core/transport/tunnel_synthesis.h"

#include <array>

#include "quonet_core/hash.h"

namespace quonet_core::transport {

std::expected<TunnelSynthesis, IdentityError> sign_tunnel_synthesis(const Identity& identity,
                                                                    const Hash32& interface_hash,
                                                                    const Hash16& random_hash) {
  if (!identity.has_private_key()) return std::unexpected(IdentityError::NoPrivateKey);
  TunnelSynthesis record;
  record.public_key = get_public_key(identity);
  record.interface_hash = interface_hash;
  record.random_hash = random_hash;
  // Signs over the key stored in the record, so a receiver can rebuild the signed bytes from the
  // record alone.
  auto signature = identity_sign(identity, tunnel_signed_data(record.public_key, interface_hash, random_hash));
  if (!signature) return std::unexpected(signature.error());
  record.signature = *signature;
  return record;
}

// No length or separator goes between the parts, so the boundary is fixed only by inputs of fixed
// size, such as a 64-byte key and a 32-byte interface hash.
Hash32 hash_concat(ByteView a, ByteView b) { return full_hash({a, b}); }

namespace tunnel_synthesis_texts {

// Indexed by the enumerator's value: this table and the texts below must keep the order of
// LinkSendError and grow with it.
constexpr std::array<std::string_view, 6> LINK_SEND_ERROR_NAMES = {
    "LinkNotFound", "LinkNotActive", "PayloadTooLarge", "RequestNotFound", "EncryptionFailed", "EncodingFailed"};

constexpr std::array<std::string_view, 6> LINK_SEND_ERROR_TEXTS = {
    "link not found",    "link not active",          "payload exceeds link MDU",
    "request not found", "packet encryption failed", "msgpack encoding failed"};

constexpr std::array<std::string_view, 4> PATH_UPDATE_OUTCOME_NAMES = {"NoEntry", "Unchanged", "Adopted",
                                                                       "HeldForNextHop"};

// A value forced into the enum outside its range gets the fallback.
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& table, E value, std::string_view fallback) {
  // The enums are unsigned, so one upper bound suffices: with six entries, 5 is the last name and
  // 6 gives the fallback.
  const auto index = static_cast<std::size_t>(value);
  return index < N ? table[index] : fallback;
}

}  // namespace tunnel_synthesis_texts

std::string_view display_text(LinkSendError e) {
  return tunnel_synthesis_texts::name_of(tunnel_synthesis_texts::LINK_SEND_ERROR_TEXTS, e, "link send error");
}

std::string_view debug_text(LinkSendError e) {
  return tunnel_synthesis_texts::name_of(tunnel_synthesis_texts::LINK_SEND_ERROR_NAMES, e, "LinkSendError");
}

std::string debug_text(const PathUpdateOutcome& outcome) {
  std::string out(tunnel_synthesis_texts::name_of(tunnel_synthesis_texts::PATH_UPDATE_OUTCOME_NAMES, outcome.kind,
                                                  "PathUpdateOutcome"));
  // The first field opens the brace and later ones add a comma: adopted(3, 2) grows to "Adopted {
  // before: 3, after: 2", and the end of the function closes it.
  auto field = [&out](std::string_view name, std::uint8_t value, bool first) {
    out += first ? " { " : ", ";
    out += name;
    out += ": ";
    out += std::to_string(value);
  };
  switch (outcome.kind) {
    case PathUpdateOutcome::Kind::Unchanged:
      field("hops", outcome.hops, true);
      break;
    case PathUpdateOutcome::Kind::Adopted:
      field("before", outcome.before, true);
      field("after", outcome.after, false);
      break;
    case PathUpdateOutcome::Kind::HeldForNextHop:
      field("hops", outcome.hops, true);
      field("refused", outcome.refused, false);
      break;
    // NoEntry and out-of-range kinds have no fields, so they return before the closing brace is
    // added.
    default:
      return out;
  }
  out += " }";
  return out;
}

std::array<std::uint8_t, TUNNEL_SYNTHESIS_SIZE> TunnelSynthesis::to_bytes() const {
  std::array<std::uint8_t, TUNNEL_SYNTHESIS_SIZE> out{};
  auto signed_data = tunnel_signed_data(public_key, interface_hash, random_hash);
  std::copy(signed_data.begin(), signed_data.end(), out.begin());
  std::copy(signature.begin(), signature.end(), out.begin() + TUNNEL_SIGNED_DATA_SIZE);
  return out;
}

std::array<std::uint8_t, TUNNEL_SIGNED_DATA_SIZE> tunnel_signed_data(const IdentityKey& public_key,
                                                                     const Hash32& interface_hash,
                                                                     const Hash16& random_hash) {
  std::array<std::uint8_t, TUNNEL_SIGNED_DATA_SIZE> out{};
  // Each copy returns where the next field starts: 64, then 96, ending at 112. Reordering the
  // fields would invalidate existing signatures and break split_tunnel_synthesis.
  auto it = std::copy(public_key.begin(), public_key.end(), out.begin());
  it = std::copy(interface_hash.begin(), interface_hash.end(), it);
  std::copy(random_hash.begin(), random_hash.end(), it);
  return out;
}

std::optional<TunnelSynthesis> split_tunnel_synthesis(ByteView bytes) {
  // The exact length keeps every offset below in range.
  if (bytes.size() != TUNNEL_SYNTHESIS_SIZE) return std::nullopt;
  TunnelSynthesis record;
  record.public_key = to_array<64>(bytes);
  record.interface_hash = to_array<32>(bytes.subspan(64));
  record.random_hash = to_array<16>(bytes.subspan(96));
  record.signature = to_array<64>(bytes.subspan(112));
  return record;
}

}  // namespace quonet_core::transport
