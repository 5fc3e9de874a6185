// Validly signed announces reach the transport's inbound front. Any node can
// sign an announce with a key of its own, so everything after the signature
// check (the path table, relay, rate limits, ingress holds, the announce
// queue, local clients) is open to outside input; random frames almost never
// get past the check. Here the fuzzer chooses the key and every field, and
// the target signs the announce before handing it in.
//
// Input: one set-up byte, then records until the input runs out.
//
//   set-up: bit 0-1  the receiving interface is plain, a local client, the
//                    shared instance, or plain with ingress control off
//           bit 2    transport enabled
//           bit 3-5  the receiving interface's mode (0 none, else 1-6;
//                    7 none)
//           bit 6    paths chosen by hops and loss
//           bit 7    the other interface has an announce queue
//   record: control (1) | hops (1) | time step (1) | [private key (64)]
//           | name hash (10) | random hash (10) | [ratchet key (32)]
//           | [transport id (16)] | app data length (1) | app data
//   control: bit 0  a new key follows (else the last one, first a fixed key)
//            bit 1  a ratchet key follows
//            bit 2  header type 2 with a transport id
//            bit 3  a path response
//            bit 4  arrives on the other interface
//            bit 5  the signature is spoiled after signing
//   time step: the clock moves by the low 7 bits in tenths of a second, or
//              in minutes with bit 7 set, and the periodic jobs run.
//
// Beyond memory errors this checks that a validly signed announce is never
// refused as invalid and that one it accepts leaves a path; that a spoiled one
// is never accepted and leaves the destination's path as it was; that the
// counters add up; and that every frame the transport wants sent parses and
// names only known interfaces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>

#include "quonet_core/announce.h"
#include "quonet_core/clock.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/inbound.h"
#include "quonet_core/transport/jobs.h"
#include "quonet_core/transport/query.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::transport;

constexpr InterfaceId SIGNED_ANNOUNCE_INTERFACE = 1;
constexpr InterfaceId SIGNED_ANNOUNCE_OTHER = 2;
constexpr std::size_t SIGNED_ANNOUNCE_MAX_RECORDS = 48;
constexpr std::uint64_t SIGNED_ANNOUNCE_START_MS = 1000;
constexpr std::uint64_t SIGNED_ANNOUNCE_START_UNIX = 1'800'000'000;

void signed_announce_check(bool ok) {
  if (!ok) __builtin_trap();
}

// Key objects are costly to build; every input shares these two.
const Identity& signed_announce_node_identity() {
  static const Identity identity = [] {
    SeededRandom random(2);
    return generate_identity(random);
  }();
  return identity;
}

const Identity& signed_announce_first_key() {
  static const Identity identity = [] {
    SeededRandom random(3);
    return generate_identity(random);
  }();
  return identity;
}

bool signed_announce_known_interface(InterfaceId interface) {
  return interface == SIGNED_ANNOUNCE_INTERFACE || interface == SIGNED_ANNOUNCE_OTHER;
}

// Reads the input front to back; every read fails once it runs out.
struct SignedAnnounceReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  bool take(std::uint8_t* out, std::size_t n) {
    if (size - pos < n) return false;
    std::memcpy(out, data + pos, n);
    pos += n;
    return true;
  }
  std::optional<std::uint8_t> byte() {
    std::uint8_t b = 0;
    if (!take(&b, 1)) return std::nullopt;
    return b;
  }
};

void signed_announce_set_up(Transport& transport, std::uint8_t setup) {
  transport.register_interface(SIGNED_ANNOUNCE_INTERFACE, "fuzz");
  transport.register_interface(SIGNED_ANNOUNCE_OTHER, "other");
  switch (setup & 3) {
    case 1:
      transport.set_local_client(SIGNED_ANNOUNCE_INTERFACE, true);
      break;
    case 2:
      transport.shared_instance_interface = SIGNED_ANNOUNCE_INTERFACE;
      break;
    case 3:
      set_ingress_control(transport, SIGNED_ANNOUNCE_INTERFACE, false);
      break;
    default:
      break;
  }
  const std::uint8_t mode = (setup >> 3) & 7;
  if (mode >= 1 && mode <= 6) transport.set_interface_mode(SIGNED_ANNOUNCE_INTERFACE, mode);
  if (setup & 0x80) transport.configure_announce_queue(SIGNED_ANNOUNCE_OTHER, 1200);
}

// The frame of one record, signed with `key` (the signature spoiled when
// asked); none when the input ran out.
struct SignedAnnounceFrame {
  Bytes bytes;
  Hash16 destination{};
  InterfaceId interface = SIGNED_ANNOUNCE_INTERFACE;
  bool spoiled = false;
};

std::optional<SignedAnnounceFrame> signed_announce_next(SignedAnnounceReader& in, std::optional<Identity>& key) {
  const auto control = in.byte();
  const auto hops = in.byte();
  if (!control || !hops || !in.byte()) return std::nullopt;  // the time step is read by the caller

  if (*control & 0x01) {
    std::uint8_t private_key[64];
    if (!in.take(private_key, sizeof private_key)) return std::nullopt;
    key = identity_from_private_key(ByteView(private_key, sizeof private_key)).value();
  }
  const Identity& identity = key ? *key : signed_announce_first_key();

  NameHash name_hash{};
  RandomHash random_hash{};
  if (!in.take(name_hash.data(), name_hash.size()) || !in.take(random_hash.data(), random_hash.size())) {
    return std::nullopt;
  }
  std::optional<X25519Key> ratchet;
  if (*control & 0x02) {
    ratchet.emplace();
    if (!in.take(ratchet->data(), ratchet->size())) return std::nullopt;
  }
  std::optional<Hash16> transport_id;
  if (*control & 0x04) {
    transport_id.emplace();
    if (!in.take(transport_id->data(), transport_id->size())) return std::nullopt;
  }
  const auto wanted = in.byte();
  if (!wanted) return std::nullopt;
  // What fits in one frame; the input may hold less.
  const std::size_t budget = MTU - (transport_id ? HEADER2_SIZE : HEADER1_SIZE) -
                             (ratchet ? ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET : ANNOUNCE_MIN_PAYLOAD);
  const std::size_t app_size = std::min({std::size_t{*wanted}, budget, in.size - in.pos});
  const ByteView app_data(in.data + in.pos, app_size);
  in.pos += app_size;

  SignedAnnounceFrame out;
  out.destination = destination_hash_from_name_hash(name_hash, identity.hash());
  out.interface = (*control & 0x10) ? SIGNED_ANNOUNCE_OTHER : SIGNED_ANNOUNCE_INTERFACE;
  out.spoiled = (*control & 0x20) != 0;

  const IdentityKey public_key = get_public_key(identity);
  auto signature = identity_sign(
      identity, announce_signed_data(out.destination, public_key, name_hash, random_hash, ratchet, app_data));
  signed_announce_check(signature.has_value());
  if (out.spoiled) (*signature)[*hops % signature->size()] ^= 0x01;

  Packet packet;
  packet.packet_type = PacketType::Announce;
  packet.destination_type = DestinationType::Single;
  packet.destination_hash = out.destination;
  packet.hops = *hops;
  packet.context_flag = ratchet.has_value();
  packet.context = (*control & 0x08) ? PacketContext::PathResponse : PacketContext::None;
  if (transport_id) {
    packet.header_type = HeaderType::Header2;
    packet.transport_type = TransportType::Routed;
    packet.transport_id = transport_id;
  }
  Bytes payload(public_key.begin(), public_key.end());
  payload.insert(payload.end(), name_hash.begin(), name_hash.end());
  payload.insert(payload.end(), random_hash.begin(), random_hash.end());
  if (ratchet) payload.insert(payload.end(), ratchet->begin(), ratchet->end());
  payload.insert(payload.end(), signature->begin(), signature->end());
  payload.insert(payload.end(), app_data.begin(), app_data.end());
  packet.payload.assign(payload);
  auto packed = pack_packet(packet);
  signed_announce_check(packed.has_value() && packed->size() <= MTU);
  out.bytes = std::move(*packed);
  return out;
}

bool signed_announce_refused_as_invalid(const std::expected<void, TransportError>& result) {
  if (result) return false;
  const auto* error = std::get_if<AnnounceError>(&result.error());
  return error != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t setup = data[0];
  TransportConfig config;
  config.enable_transport = (setup & 0x04) != 0;
  config.path_choice_hops_and_loss = (setup & 0x40) != 0;
  ManualClock clock(SIGNED_ANNOUNCE_START_MS, SIGNED_ANNOUNCE_START_UNIX);
  Transport transport(config, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      signed_announce_node_identity());
  signed_announce_set_up(transport, setup);

  SignedAnnounceReader in{data, size, 1};
  std::optional<Identity> key;
  std::size_t frames = 0;
  while (frames < SIGNED_ANNOUNCE_MAX_RECORDS) {
    const std::size_t start = in.pos;
    auto frame = signed_announce_next(in, key);
    if (!frame) break;
    const std::uint8_t step = data[start + 2];

    const std::optional<PathEntry> path_before = path_entry(transport, frame->destination);
    const std::uint64_t accepted_before = transport.stats.announces_accepted;
    const auto result = inbound(transport, frame->interface, frame->bytes);
    ++frames;
    const bool accepted = transport.stats.announces_accepted > accepted_before;
    if (frame->spoiled) {
      signed_announce_check(!accepted);
      signed_announce_check(path_entry(transport, frame->destination) == path_before);
    } else {
      signed_announce_check(!signed_announce_refused_as_invalid(result));
      signed_announce_check(!accepted || path_entry(transport, frame->destination).has_value());
    }

    const std::uint64_t step_ms = (step & 0x80) ? (step & 0x7F) * 60'000ULL : (step & 0x7F) * 100ULL;
    clock.advance_ms(step_ms);
    clock.set_unix_secs(SIGNED_ANNOUNCE_START_UNIX + (clock.now_ms() - SIGNED_ANNOUNCE_START_MS) / 1000);
    run_jobs(transport);
  }

  const auto& stats = transport.stats;
  signed_announce_check(stats.packets_received == frames);
  signed_announce_check(std::accumulate(stats.drops.by_reason.begin(), stats.drops.by_reason.end(),
                                        std::uint64_t{0}) == stats.drops.total);
  for (const Action& action : transport.pending_actions) {
    if (const auto* send = std::get_if<SendPacketAction>(&action)) {
      signed_announce_check(signed_announce_known_interface(send->interface));
      signed_announce_check(unpack_packet(send->data).has_value());
    } else {
      const auto& broadcast = std::get<BroadcastAction>(action);
      signed_announce_check(!broadcast.exclude || signed_announce_known_interface(*broadcast.exclude));
      for (InterfaceId skipped : broadcast.skip) signed_announce_check(signed_announce_known_interface(skipped));
      signed_announce_check(unpack_packet(broadcast.data).has_value());
    }
  }
  return 0;
}
