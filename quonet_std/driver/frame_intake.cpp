/*
 * Does the costly work on a frame with the core lock held only briefly, on a cache miss.
 * precompute reads the header and picks the work; predecrypt finds or fills the destination's
 * cached keys and tries them on the payload. A failed decryption comes back through evict, and
 * precompute then drops that cache entry.
 */
#include "quonet_std/driver/frame_intake.h"

#include <openssl/crypto.h>

#include <utility>

#include "quonet_core/announce.h"
#include "quonet_core/packet.h"
#include "quonet_std/driver/loop_core_hold.h"

namespace quonet_std::driver {

FrameIntake::DecryptionContext::~DecryptionContext() {
  // OPENSSL_cleanse rather than memset, which the compiler may drop for memory about to be freed.
  for (auto& ratchet : snapshot.ratchets) OPENSSL_cleanse(ratchet.private_key.data(), ratchet.private_key.size());
}

quonet_core::node::ReceiveInfo FrameIntake::precompute(const Bytes& frame, bool ifac) {
  quonet_core::node::ReceiveInfo info;
  if (ifac) return info;
  std::optional<Hash16> evict;
  // The header tells what the frame is; only the two kinds worked on here
  // need the payload copied out. A relayed resource part is neither, and is
  // about 16 KB.
  const auto header = quonet_core::unpack_packet_header(frame);
  if (header) {
    // The hops byte is left out of this hash, so duplicates and proofs
    // still match after a relay.
    info.frame_hash = quonet_core::packet_hash(frame);
    if (header->packet_type == quonet_core::PacketType::Announce) {
      info.announce_verified = quonet_core::is_valid_announce(*quonet_core::unpack_packet(frame));
    } else if (header->packet_type == quonet_core::PacketType::Data &&
               header->header_type == quonet_core::HeaderType::Header1 &&
               header->destination_type == quonet_core::DestinationType::Single &&
               header->context == quonet_core::PacketContext::None) {
      info.precomputed_delivery = predecrypt(*quonet_core::unpack_packet(frame), evict);
    }
  }
  // predecrypt's own reference has gone by now, so the erase destroys the context and wipes its
  // ratchet keys.
  if (evict) decryption_cache_.erase(*evict);
  return info;
}

std::optional<quonet_core::node::PrecomputedDelivery> FrameIntake::predecrypt(const quonet_core::Packet& packet,
                                                                              std::optional<Hash16>& evict) {
  const Hash16& destination = packet.destination_hash;
  std::shared_ptr<DecryptionContext> context;
  if (auto it = decryption_cache_.find(destination); it != decryption_cache_.end()) {
    context = it->second;
  } else {
    std::optional<quonet_core::DestinationSnapshot> snapshot;
    {
      // Held for the lookup and the copy only; the decryption below runs on the copy without the
      // lock.
      LoopCoreHold core(core_);
      auto found = core->destinations.find(destination);
      if (found != core->destinations.end() && found->second.destination_type == quonet_core::DestinationType::Single) {
        snapshot = quonet_core::snapshot_destination(found->second);
      }
    }
    // Nothing is cached for an unknown destination, so one registered later is found on its next
    // frame.
    if (!snapshot) return std::nullopt;
    context = std::make_shared<DecryptionContext>(std::move(*snapshot));
    decryption_cache_[destination] = context;
  }
  auto decrypted = quonet_core::decrypt_with_destination_keys(context->snapshot, quonet_core::packet_payload(packet));
  if (!decrypted) {
    // The copy may be older than the destination's keys. If a ratchet was added since, the first
    // frame that needs it fails here and the next one is tried with a fresh copy.
    evict = destination;
    return std::nullopt;
  }
  return quonet_core::node::PrecomputedDelivery{std::move(decrypted->plaintext), destination, decrypted->ratchet_used};
}

}  // namespace quonet_std::driver
