/*
 * Turns a finished simulation into text and checks that text against a stored digest. transcript()
 * writes the simulation's frames and then each node's events, using transcript_event() for the
 * event part, and expect_transcript() hashes the result. Since the digest covers each byte, the
 * wording, field order and number formats here are part of what is recorded: changing one of them
 * alters the digest of every scenario whose run prints that line, even when the nodes behave the
 * same.
 */
#pragma once
// A transcript of a simulated run: every frame put on a segment (times, ends,
// loss and the whole frame) and every event each node reported, with the
// time it was drained. Two runs of the same seeds behave alike exactly when
// their transcripts are equal byte for byte, which makes the transcript a
// record of behaviour that does not depend on the code's own tests.
//
// The digest of each scenario's transcript is kept under golden/; a run that
// differs fails. With QUONET_TRANSCRIPT_DIR set, the whole transcript is also
// written there, so two builds can be compared line by line.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>

#include "quonet_core/hash.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/events.h"
#include "sim/simulator.h"

namespace quonet_test {

// An absent value prints as "-" so that the field keeps its place in the line and cannot be
// confused with interface 0.
inline std::string transcript_opt(const std::optional<quonet_core::InterfaceId>& v) {
  return v ? std::to_string(*v) : std::string("-");
}
// The same for optional byte arrays of any length, such as hashes and keys, printed as hex.
template <std::size_t N>
std::string transcript_opt(const std::optional<std::array<std::uint8_t, N>>& v) {
  return v ? quonet_core::to_hex(*v) : std::string("-");
}

inline std::string transcript_event(const quonet_core::transport::TransportEvent& event) {
  using namespace quonet_core;
  using namespace quonet_core::transport;
  // The type of the event held picks its branch at compile time, so each branch may name fields
  // that other kinds lack.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AnnounceReceived>) {
          const AnnounceData& a = e.announce;
          return fmt::format("AnnounceReceived if={} dst={} key={} name={} random={} ratchet={} sig={} app={} pr={}",
                             e.interface, to_hex(a.destination_hash), to_hex(a.public_key), to_hex(a.name_hash),
                             to_hex(a.random_hash), transcript_opt(a.ratchet_public_key), to_hex(a.signature),
                             to_hex(a.app_data), a.path_response);
        } else if constexpr (std::is_same_v<T, PacketDelivered>) {
          // The event holds a parsed packet, so it is packed again to get bytes to print. If
          // packing fails the line shows "?" and the transcript goes on.
          auto packed = pack_packet(e.packet);
          return fmt::format("PacketDelivered if={} dst={} hash={} packet={}", e.interface, to_hex(e.destination_hash),
                             transcript_opt(e.packet_hash), packed ? to_hex(*packed) : std::string("?"));
        } else if constexpr (std::is_same_v<T, PathFound>) {
          return fmt::format("PathFound if={} dst={} hops={}", e.interface, to_hex(e.destination_hash), e.hops);
        } else if constexpr (std::is_same_v<T, PathLost>) {
          return fmt::format("PathLost dst={}", to_hex(e.destination_hash));
        } else if constexpr (std::is_same_v<T, PathRequestReceived>) {
          return fmt::format("PathRequestReceived if={} dst={}", e.requesting_interface, to_hex(e.destination_hash));
        } else if constexpr (std::is_same_v<T, InterfaceDownEvent>) {
          return fmt::format("InterfaceDown if={}", e.interface);
        } else if constexpr (std::is_same_v<T, ProofRequested>) {
          return fmt::format("ProofRequested if={} hash={} dst={} via={}", e.interface, to_hex(e.packet_hash),
                             to_hex(e.destination_hash), transcript_opt(e.via_peer));
        } else if constexpr (std::is_same_v<T, ProofReceived>) {
          // The receipt fields after its packet hash carry no labels and are told apart by
          // position: value_a, value_b, sent_at, timeout, status.
          return fmt::format("ProofReceived proof={} receipt={} {} {} {} {} {}", to_hex(e.proof),
                             to_hex(e.receipt.packet_hash), to_hex(e.receipt.value_a), to_hex(e.receipt.value_b),
                             e.receipt.sent_at, e.receipt.timeout, e.receipt.status);
        } else if constexpr (std::is_same_v<T, ReceiptTimedOut>) {
          return fmt::format("ReceiptTimedOut hash={}", to_hex(e.packet_hash));
        } else if constexpr (std::is_same_v<T, AnnounceLearnedNotRelayed>) {
          // Enum values are printed as their numbers, here and in the branches below, so
          // renumbering the enumerators changes recorded digests although renaming them does not.
          return fmt::format("AnnounceLearnedNotRelayed dst={} closed={} discovery={}", to_hex(e.destination_hash),
                             static_cast<int>(e.closed_reason), static_cast<int>(e.discovery_state));
        } else if constexpr (std::is_same_v<T, RelayDecided>) {
          // The hash prefix is padded to 16 hex digits, so 0x2a prints as 000000000000002a and the
          // column width stays fixed.
          return fmt::format("RelayDecided out={} dst={} ph={:016x} decision={} hops={}",
                             transcript_opt(e.outbound_interface), to_hex(e.destination_hash), e.packet_hash_prefix,
                             static_cast<int>(e.decision), e.hops);
        } else if constexpr (std::is_same_v<T, PacketDropped>) {
          return fmt::format("PacketDropped if={} dst={} hops={} reason={} ph={}", e.interface,
                             to_hex(e.destination_hash), e.hops, static_cast<int>(e.reason),
                             e.packet_hash_prefix ? fmt::format("{:016x}", *e.packet_hash_prefix) : "-");
        } else if constexpr (std::is_same_v<T, AnnounceTransmitted>) {
          return fmt::format("AnnounceTransmitted if={} dst={} occasion={} hops={}", transcript_opt(e.interface),
                             to_hex(e.destination_hash), static_cast<int>(e.occasion), e.hops);
        } else {
          // The condition depends on T, so it is evaluated only if some event type reaches this
          // branch. No type has size 0, so adding a kind to the variant stops the build until it
          // gets a line above.
          static_assert(sizeof(T) == 0, "every event kind has its transcript line");
        }
      },
      event);
}

// Events are grouped by node, in the order of `nodes`, and not merged by time. Passing the same
// nodes in another order gives a different transcript.
inline std::string transcript(const quonet_sim::Simulation& sim,
                              const std::vector<std::unique_ptr<quonet_sim::SimNode>>& nodes) {
  std::string out;
  for (const auto& f : sim.frames()) {
    // One line for each frame, for example "frame 100 110 A/1 B/1 ok 00ff". Lost frames are listed
    // too, so a change in what was lost shows up.
    out += fmt::format("frame {} {} {} {} {} {}\n", f.sent_at, f.delivered_at, f.from, f.to, f.lost ? "lost" : "ok",
                       quonet_core::to_hex(f.frame));
  }
  for (const auto& node : nodes) {
    for (std::size_t i = 0; i < node->event_log.size(); ++i) {
      // event_times runs parallel to event_log, one time for each event; at() throws if a time is
      // missing.
      out += fmt::format("event {} {} {}\n", node->name, node->event_times.at(i), transcript_event(node->event_log[i]));
    }
  }
  return out;
}

// Compares the run's transcript digest with the recorded one (and writes the
// transcript where QUONET_TRANSCRIPT_DIR says). QUONET_TRANSCRIPT_RECORD=1
// records the digest instead, for a deliberate change of behaviour.
inline void expect_transcript(const std::string& name, const std::string& text) {
  // Written before the comparison, so the full text is there to inspect when the digest does not
  // match. An unset or empty variable writes nothing.
  if (const char* dir = std::getenv("QUONET_TRANSCRIPT_DIR"); dir != nullptr && *dir != '\0') {
    std::ofstream(std::filesystem::path(dir) / (name + ".txt"), std::ios::binary) << text;
  }
  // The hash is taken over the raw text, and its hex form gets a line end. The golden file must
  // hold that same line end, because the comparison below is exact.
  const std::string digest = quonet_core::to_hex(quonet_core::full_hash(quonet_core::ByteView(
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) +
                             "\n";
  const std::filesystem::path golden = std::filesystem::path(QUONET_TEST_GOLDEN_DIR) / (name + ".sha256");
  // Only the exact value "1" records. The function then returns without comparing, so a recording
  // run says nothing about whether behaviour changed.
  if (const char* record = std::getenv("QUONET_TRANSCRIPT_RECORD"); record != nullptr && std::string(record) == "1") {
    std::ofstream(golden, std::ios::binary) << digest;
    return;
  }
  std::ifstream in(golden, std::ios::binary);
  // A scenario without a golden file fails here and leaves the function, so a new scenario has to
  // be recorded once before it can pass.
  ASSERT_TRUE(in) << "no recorded transcript digest " << golden;
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_EQ(recorded.str(), digest) << "the run of " << name
                                    << " no longer matches its recorded transcript; set QUONET_TRANSCRIPT_DIR to "
                                       "write it out and compare with a build of the previous commit";
}

}  // namespace quonet_test
