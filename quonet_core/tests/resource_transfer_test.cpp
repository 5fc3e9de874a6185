// Both ends of a resource transfer against each other: the sender's
// segments, parts and hashmap updates go to the receiver, the receiver's
// requests and proofs go back, with loss and timeouts where a case asks.

#include <gtest/gtest.h>

#include <string>

#include "quonet_core/crypto/token.h"
#include "quonet_core/random.h"
#include "quonet_core/resource/incoming.h"
#include "quonet_core/resource/outgoing.h"

namespace quonet_core::resource {
namespace {

constexpr std::uint64_t TRANSFER_SIZE_LIMIT = 1048643;
constexpr std::uint64_t TRANSFER_RTT_MS = 50;

struct TransferCase {
  std::string name;
  std::size_t data_len;
  std::optional<Bytes> metadata;
  bool auto_compress;
  std::uint32_t mtu;
  // Every n-th part the sender sends is lost (0: none).
  std::size_t drop_every;
};

// An xorshift generator, whose state must not start at zero or it would stay there. The
// compressible form picks one of eight letters, about 3 bits of information per byte, so 60000
// bytes cannot shrink much below 22500.
Bytes transfer_data(std::size_t n, bool compressible) {
  Bytes out(n);
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out[i] = compressible ? static_cast<std::uint8_t>("abcdefgh"[s % 8]) : static_cast<std::uint8_t>(s);
  }
  return out;
}

// Collected over all segments of a case: data is appended in segment order, and a segment counts
// only once its proof is accepted.
struct TransferResult {
  Bytes data;
  std::optional<Bytes> metadata;
  std::uint32_t segments = 0;
  std::size_t resends = 0;
};

// Runs one segment from advertisement to accepted proof.
void transfer_segment(OutgoingResource& out, const ResourceLinkParams& link, RandomSource& random, std::uint64_t& now,
                      std::size_t drop_every, TransferResult& result) {
  const ByteView key(*link.token_key);
  const auto adv = unpack_resource_advertisement(out.advertisement);
  ASSERT_TRUE(adv.has_value());
  auto start = new_incoming_resource(*adv, link.mtu - 36, now, TRANSFER_SIZE_LIMIT, ResourceWindowPolicy::Current);
  ASSERT_TRUE(start.has_value()) << display_text(start.error());
  IncomingResource& in = start->resource;
  std::optional<Bytes> request = start->request;
  std::size_t sent = 0;
  // The step limit turns a stalled transfer into a failed status check after the loop instead of a
  // hang.
  for (int step = 0; step < 20000 && in.status == ResourceStatus::Transferring; ++step) {
    // Without a pending request the receiver is waiting for parts that will not come. The clock
    // jumps to its deadline, so no real time passes, and the timeout must answer with a resend.
    if (!request) {
      const auto deadline = incoming_deadline(in, TRANSFER_RTT_MS, 0, 0);
      ASSERT_TRUE(deadline.has_value());
      now = *deadline;
      auto action = check_incoming_timeout(in, now, TRANSFER_RTT_MS, 0, 0);
      ASSERT_TRUE(std::holds_alternative<timer_action::Resend>(action));
      request = std::get<timer_action::Resend>(action).bytes;
      ++result.resends;
    }
    auto packets = handle_part_request(out, *request, link, random, now);
    ASSERT_TRUE(packets.has_value()) << display_text(packets.error());
    // Cleared before delivery: if no packet below leads to a new request, the next step takes the
    // timeout path.
    request.reset();
    for (const auto& packet : *packets) {
      // Time advances for lost packets as well, because this comes before the drop check.
      now += 3;
      if (packet.context == PacketContext::Resource) {
        // Counts parts only, so hashmap updates always arrive. With 5, the parts 5, 10, 15 and so
        // on are lost, and resent parts count too.
        if (drop_every != 0 && ++sent % drop_every == 0) continue;
        auto got = receive_resource_part(in, packet.payload, now);
        if (got.outcome == PartOutcome::Request) request = got.request;
      } else {
        ASSERT_EQ(packet.context, PacketContext::ResourceHmu);
        // Updates travel as tokens and are opened here, whereas parts go to the receiver as they
        // are.
        auto plain = crypto::token_decrypt(key, packet.payload);
        ASSERT_TRUE(plain.has_value());
        auto next = apply_hashmap_update(in, now, *plain);
        ASSERT_TRUE(next.has_value()) << display_text(next.error());
        if (in.status == ResourceStatus::Transferring) request = *next;
      }
    }
  }
  ASSERT_EQ(in.status, ResourceStatus::Assembling);
  auto assembled = assemble_resource(in, key);
  ASSERT_TRUE(assembled.has_value()) << display_text(assembled.error());
  auto proof = resource_proof_data(in);
  ASSERT_TRUE(proof.has_value());
  ASSERT_TRUE(validate_resource_proof(out, *proof).has_value());
  EXPECT_EQ(out.status, ResourceStatus::Complete);
  result.data.insert(result.data.end(), assembled->data.begin(), assembled->data.end());
  // Keeps what an earlier segment delivered when a later one carries no metadata.
  if (assembled->metadata) result.metadata = assembled->metadata;
  ++result.segments;
}

TEST(ResourceTransfer, ReceiverAssemblesEverySegmentAndTheSenderAcceptsItsProofs) {
  const TransferCase cases[] = {
      {"small, one part", 100, std::nullopt, true, 500, 0},
      {"compressible with metadata", 60000, Bytes{'m', 'e', 't', 'a'}, true, 500, 0},
      {"incompressible, past the first hashmap segment, lossy", 80000, std::nullopt, true, 500, 5},
      {"small MTU, many hashmap updates, lossy", 20000, Bytes(300, 7), false, 120, 3},
      {"two segments with metadata", 1100000, Bytes{1, 2, 3}, false, 500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding with the data length gives each case the same key on every run.
    SeededRandom random(c.data_len);
    ResourceLinkParams link;
    link.mtu = c.mtu;
    link.active = true;
    std::array<std::uint8_t, 64> key{};
    random.fill(key);
    link.token_key = key;
    // The case name selects the data, so renaming a case can change what it tests.
    // "incompressible" does not start with the word and gets random bytes.
    const Bytes data = transfer_data(c.data_len, c.name.starts_with("compressible"));

    auto source = new_resource_source(data, c.metadata, c.auto_compress);
    ASSERT_TRUE(source.has_value());
    TransferResult result;
    std::uint64_t now = 10000;
    while (true) {
      auto segment = next_outgoing_segment(*source, link, random, now);
      ASSERT_TRUE(segment.has_value()) << display_text(segment.error());
      // An empty optional marks the end of the source, which is distinct from the error checked
      // above.
      if (!segment->has_value()) break;
      transfer_segment(**segment, link, random, now, c.drop_every, result);
      // A failed ASSERT leaves only transfer_segment, so the test has to stop itself here.
      if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(result.data, data);
    EXPECT_EQ(result.metadata, c.metadata);
    EXPECT_EQ(result.segments, c.data_len > 1000000 ? 2u : 1u);
    // Works both ways: loss must cause at least one resend, and a run without loss must never
    // reach a timeout.
    EXPECT_EQ(result.resends > 0, c.drop_every != 0);
  }
}

}  // namespace
}  // namespace quonet_core::resource
