/*
 * Drives a transport directly, with no network around it, and lets a test look into its queues and
 * tables. A test calls make() first, then seeds paths with add_path(), feeds in packets from
 * request() or raw_request(), and reads the outcome through sends(), broadcasts() and
 * tx_samples(). These views copy and do not consume, so drain() is what separates the output of
 * one step from that of the next.
 */
#pragma once
// A transport with five named interfaces on a manual clock, and the small
// builders the path-request tests share: received requests, announce frames,
// paths, and views of what the transport queued.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"

namespace quonet_test {

inline quonet_core::Hash16 filled_hash(std::uint8_t value) {
  quonet_core::Hash16 h;
  h.fill(value);
  return h;
}

// The modes as plain bytes, cast once here so that tests need not repeat the cast from the enum
// class.
inline constexpr auto MODE_FULL = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
inline constexpr auto MODE_AP = static_cast<std::uint8_t>(quonet_core::InterfaceMode::AccessPoint);
inline constexpr auto MODE_ROAMING = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Roaming);
inline constexpr auto MODE_BOUNDARY = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Boundary);
inline constexpr auto MODE_GATEWAY = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Gateway);

// An announce-shaped frame: what the path-request code keeps, unpacks and
// re-sends never needs a valid signature.
inline quonet_core::Bytes announce_frame(const quonet_core::Hash16& destination, std::uint8_t hops,
                                         bool context_flag = false) {
  quonet_core::Packet p;
  p.packet_type = quonet_core::PacketType::Announce;
  p.destination_type = quonet_core::DestinationType::Single;
  p.context_flag = context_flag;
  p.hops = hops;
  p.destination_hash = destination;
  quonet_core::Bytes payload(150);
  // The pattern starts at the destination's first byte and climbs by 7, wrapping at 256: for
  // filled_hash(0x10) it runs 0x10, 0x17, 0x1e. Destinations that differ in their first byte
  // therefore get different payloads, while the same destination gets the same payload each time.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + destination[0]);
  p.payload.assign(payload);
  return quonet_core::pack_packet(p).value();
}

struct PathRequestFixture : ::testing::Test {
  quonet_core::ManualClock clock{1'000'000};
  quonet_core::SeededRandom random{21};
  // Empty until make() runs. The other members dereference it without a check, so make() has to
  // come first in each test.
  std::optional<quonet_core::transport::Transport> transport;

  // Interfaces 1 to 5, named "if1" to "if5".
  void make(bool enable_transport,
            const quonet_core::transport::StorageCaps& caps = quonet_core::transport::StorageCaps::compact_caps()) {
    quonet_core::transport::TransportConfig config;
    config.enable_transport = enable_transport;
    // A second make() destroys the earlier transport and starts again with new storage. Its
    // identity also differs, because the seeded random source has moved on, while the clock keeps
    // its reading.
    transport.emplace(config, clock, quonet_core::transport::new_embedded_storage(caps),
                      quonet_core::generate_identity(random));
    for (quonet_core::InterfaceId id = 1; id <= 5; ++id) transport->register_interface(id, "if" + std::to_string(id));
  }
  quonet_core::transport::Transport& t() { return *transport; }

  // A request as the inbound front hands it on: payload destination,
  // optional transport id, tag.
  quonet_core::Packet request(const quonet_core::Hash16& destination, const quonet_core::Hash16& tag,
                              std::optional<quonet_core::Hash16> transport_id = std::nullopt,
                              std::uint8_t hops = 1) const {
    quonet_core::Bytes payload(destination.begin(), destination.end());
    // The optional id sits between destination and tag. Without it the tag follows the destination
    // directly and the payload is one hash shorter.
    if (transport_id) payload.insert(payload.end(), transport_id->begin(), transport_id->end());
    payload.insert(payload.end(), tag.begin(), tag.end());
    return raw_request(payload, hops);
  }
  // Takes the payload as it stands, so a test can also send one that request() would not build,
  // such as a payload cut short or without a tag. The destination hash is read from the transport.
  quonet_core::Packet raw_request(const quonet_core::Bytes& payload, std::uint8_t hops = 1) const {
    quonet_core::Packet p;
    p.destination_type = quonet_core::DestinationType::Plain;
    p.packet_type = quonet_core::PacketType::Data;
    p.hops = hops;
    p.destination_hash = transport->path_request_destination;
    p.payload.assign(payload);
    return p;
  }

  // Writes the entry straight into storage without any announce being processed. Leaving out
  // next_hop stores a path that names no next node.
  void add_path(const quonet_core::Hash16& destination, quonet_core::InterfaceId interface, std::uint8_t hops,
                std::optional<quonet_core::Hash16> next_hop = std::nullopt) {
    quonet_core::transport::PathEntry entry;
    entry.interface = interface;
    entry.hops = hops;
    entry.next_hop = next_hop;
    // Expiry counts from the clock's present reading, 100,000,000 ms or about 27.8 hours ahead, so
    // a test has to advance the clock that far before the path runs out.
    entry.expires = clock.now_ms() + 100'000'000;
    transport->storage.insert_path(destination, entry);
  }

  std::vector<quonet_core::transport::SendPacketAction> sends() const {
    std::vector<quonet_core::transport::SendPacketAction> out;
    for (const auto& a : transport->pending_actions) {
      if (auto* s = std::get_if<quonet_core::transport::SendPacketAction>(&a)) out.push_back(*s);
    }
    return out;
  }
  std::vector<quonet_core::transport::BroadcastAction> broadcasts() const {
    std::vector<quonet_core::transport::BroadcastAction> out;
    for (const auto& a : transport->pending_actions) {
      if (auto* b = std::get_if<quonet_core::transport::BroadcastAction>(&a)) out.push_back(*b);
    }
    return out;
  }
  std::size_t tx_samples(quonet_core::InterfaceId interface) const {
    const quonet_core::transport::InterfaceRecord* record = transport->find_interface(interface);
    // An unregistered interface also gives 0, so a zero alone does not show that the interface
    // exists.
    return record == nullptr ? 0 : record->path_request_tx_times.size();
  }
  // Empties the two output queues only. Stored paths, the request times behind tx_samples() and
  // the clock stay as they are.
  void drain() {
    transport->pending_actions.clear();
    transport->events.clear();
  }
};

}  // namespace quonet_test
