#pragma once
// A responder's link proof as it crosses the network: the signature over the
// link id, a fixed link key, `named_key` (the destination's Ed25519 key the
// signature claims) and the signalling bytes, then the link key and the
// signalling. `forge` flips one signature bit.

#include "quonet_core/identity.h"
#include "quonet_core/link/link.h"
#include "quonet_core/packet.h"

namespace quonet_test {

inline quonet_core::Packet transit_link_proof(const quonet_core::Identity& signer, const quonet_core::Hash16& link_id,
                                              std::uint8_t link_key_byte, quonet_core::ByteView signalling,
                                              const quonet_core::Ed25519Key& named_key, bool forge = false) {
  using namespace quonet_core;
  X25519Key link_key;
  link_key.fill(link_key_byte);
  const Bytes signed_data = link::link_proof_signed_data(link::LinkId{link_id}, link_key, named_key, signalling);
  Signature signature = identity_sign(signer, signed_data).value();
  if (forge) signature[10] ^= 0x01;
  Bytes payload(signature.begin(), signature.end());
  payload.insert(payload.end(), link_key.begin(), link_key.end());
  payload.insert(payload.end(), signalling.begin(), signalling.end());
  Packet p;
  p.packet_type = PacketType::Proof;
  p.destination_type = DestinationType::Link;
  p.destination_hash = link_id;
  p.context = PacketContext::Lrproof;
  p.payload.assign(payload);
  return p;
}

}  // namespace quonet_test
