/*
 * Checks how queued actions become calls on interfaces. Each test fills a Fixture with scripted
 * interfaces, passes actions to dispatch_actions through run(), and compares what the interfaces
 * were given with the retries, failures and drops in the returned outcome. The scripted status
 * stands for the interface's answer, which brings about each result without real I/O. Access codes
 * come from a table keyed by interface id; interfaces not in it get the frame unchanged.
 */
#include "quonet_core/transport/egress.h"

#include <gtest/gtest.h>

#include <memory>

#include "quonet_core/packet.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

// An interface that answers every send with a scripted status and records
// what it was given.
class ScriptedInterface final : public Interface {
 public:
  // One recorded call. With except_peer false, via_peer is the peer passed to send_full, if any;
  // with except_peer true, it is the peer to be left out.
  struct Sent {
    Bytes frame;
    std::optional<Hash16> via_peer;
    bool unicast;
    bool except_peer;
  };

  ScriptedInterface(InterfaceId id, SendStatus status) : id_(id), status_(status) {}

  InterfaceId id() const override { return id_; }
  std::string_view name() const override { return "scripted"; }
  std::uint8_t mode() const override { return 1; }
  std::uint8_t kind() const override { return 0; }
  // An interface that refuses a frame for the moment still counts as online; only Closed makes it
  // offline.
  bool is_online() const override { return status_ != SendStatus::Closed; }
  SendStatus send_full(ByteView frame, std::optional<Hash16> via_peer, bool unicast) override {
    // Copies the bytes, since the view need not outlive the call and tests read the record after
    // dispatch has returned. The call is recorded whatever the status, so a refused frame shows up
    // here too.
    sent.push_back({Bytes(frame.begin(), frame.end()), via_peer, unicast, false});
    return status_;
  }
  SendStatus send_except_peer(ByteView frame, const Hash16& peer, bool unicast) override {
    sent.push_back({Bytes(frame.begin(), frame.end()), peer, unicast, true});
    // Answers Queued whatever status_ holds, so a send that leaves out a peer adds no failure in
    // these tests.
    return SendStatus::Queued;
  }
  std::uint64_t airtime_allowance(std::size_t, std::uint64_t now_ms) const override { return now_ms; }

  std::vector<Sent> sent;

 private:
  InterfaceId id_;
  SendStatus status_;
};

// Fixed contents make two calls return equal frames, so tests can build one wherever they need it.
Bytes sample_frame() {
  Packet p;
  p.destination_type = DestinationType::Plain;
  p.destination_hash.fill(0x42);
  p.payload.assign(Bytes(30, 0x17));
  return pack_packet(p).value();
}

Hash16 peer(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// Owns the interfaces behind unique_ptr, so the raw pointers in `list` and the references returned
// by add() stay valid when the vectors grow. Records build up over several run() calls on one
// fixture.
struct Fixture {
  std::vector<std::unique_ptr<ScriptedInterface>> owned;
  std::vector<Interface*> list;

  ScriptedInterface& add(InterfaceId id, SendStatus status = SendStatus::Queued) {
    owned.push_back(std::make_unique<ScriptedInterface>(id, status));
    list.push_back(owned.back().get());
    return *owned.back();
  }
  EgressOutcome run(std::vector<Action> actions, const IfacTable& ifac = {}) {
    return dispatch_actions(list, std::move(actions), ifac);
  }
};

// For a frame of the node's own, NotAcceptedNow gives both a failure and a retry; for a relayed
// one it gives the failure alone. Closed gives a failure with the closed flag and no retry, and an
// unknown target gives a drop.
TEST(Egress, UnicastOutcomes) {
  struct Case {
    const char* name;
    SendStatus status;
    InterfaceId target;
    std::size_t retries, failures, drops;
    bool closed;
    // Another node's announce passed on: sent without a peer, and shed
    // rather than offered again when the interface has no room.
    bool relayed = false;
  } cases[] = {
      {"queued", SendStatus::Queued, 1, 0, 0, 0, false},
      {"not accepted now", SendStatus::NotAcceptedNow, 1, 1, 1, 0, false},
      {"closed", SendStatus::Closed, 1, 0, 1, 0, true},
      {"unknown interface", SendStatus::Queued, 9, 0, 0, 1, false},
      {"relayed, queued", SendStatus::Queued, 1, 0, 0, 0, false, true},
      {"relayed, not accepted now", SendStatus::NotAcceptedNow, 1, 0, 1, 0, false, true},
      {"relayed, closed", SendStatus::Closed, 1, 0, 1, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto& one = f.add(1, c.status);
    const Bytes frame = sample_frame();
    const std::optional<Hash16> via = c.relayed ? std::nullopt : std::optional(peer(7));
    auto outcome = f.run({SendPacketAction{c.target, frame, via, c.relayed}});
    ASSERT_EQ(outcome.retries.size(), c.retries);
    ASSERT_EQ(outcome.failures.size(), c.failures);
    ASSERT_EQ(outcome.drops.size(), c.drops);
    if (c.retries) {
      // The retry keeps the frame, the interface and the peer, which is all that is needed to
      // offer the same send again.
      EXPECT_EQ(outcome.retries[0], (EgressRetry{frame, 1, peer(7)}));
    }
    if (c.failures) {
      EXPECT_EQ(outcome.failures[0], (EgressFailure{1, c.closed}));
    }
    if (c.drops) {
      EXPECT_EQ(outcome.drops[0], (EgressDrop{9, DropReason::NoSuchInterface}));
      // A frame for an unknown interface is not diverted to the one that exists.
      EXPECT_TRUE(one.sent.empty());
    } else {
      ASSERT_EQ(one.sent.size(), 1u);
      EXPECT_TRUE(one.sent[0].unicast);
      EXPECT_EQ(one.sent[0].via_peer, via);
    }
  }
}

TEST(Egress, NoSuchInterfaceWritesPacketDrop) {
  quonet_test::LogCapture logs;
  Fixture f;
  f.add(1);
  const Bytes frame = sample_frame();
  f.run({SendPacketAction{5, frame, std::nullopt}});
  auto drops = logs.events("PKT_DROP");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].target, "quonet_core::pkt");
  // Hash and length are computed from the frame itself, which ties the log line to the bytes that
  // were dropped.
  EXPECT_EQ(drops[0].text, "PKT_DROP ph=" + packet_hash_prefix_hex(packet_hash_prefix(packet_hash(frame))) +
                               " iface_out=5 hops=0 len=" + std::to_string(frame.size()) +
                               " reason=no-such-interface");
}

TEST(Egress, BroadcastExclusionSkipAndFailures) {
  Fixture f;
  auto& a = f.add(1);
  auto& b = f.add(2, SendStatus::NotAcceptedNow);
  auto& c = f.add(3);
  auto& d = f.add(4, SendStatus::Closed);

  // Excluded without a via peer: interface 3 gets nothing; 4 is skipped.
  auto outcome = f.run({BroadcastAction{3, sample_frame(), {4}, std::nullopt}});
  EXPECT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(b.sent.size(), 1u);
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(d.sent.empty());
  EXPECT_FALSE(a.sent[0].unicast);
  EXPECT_TRUE(outcome.retries.empty()) << "broadcast frames are never retried";
  // Interface 4 is closed but also skipped, so it is never offered the frame and adds no failure;
  // 2 was offered it and refused.
  EXPECT_EQ(outcome.failures, (std::vector<EgressFailure>{{2, false}}));

  // Excluded with a via peer: interface 3 gets send_except_peer; closed 4 fails.
  outcome = f.run({BroadcastAction{3, sample_frame(), {}, peer(9)}});
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_TRUE(c.sent[0].except_peer);
  EXPECT_EQ(c.sent[0].via_peer, peer(9));
  // Index 1 is the second run, as the records of the first are still there.
  EXPECT_FALSE(a.sent[1].except_peer);
  EXPECT_EQ(outcome.failures, (std::vector<EgressFailure>{{2, false}, {4, true}}));

  // A skip list holding every interface sends nothing.
  const std::size_t before = a.sent.size() + b.sent.size() + c.sent.size() + d.sent.size();
  f.run({BroadcastAction{std::nullopt, sample_frame(), {1, 2, 3, 4}, std::nullopt}});
  EXPECT_EQ(a.sent.size() + b.sent.size() + c.sent.size() + d.sent.size(), before);

  // No interfaces at all: nothing sent, nothing recorded.
  Fixture empty;
  outcome = empty.run({BroadcastAction{std::nullopt, sample_frame(), {}, std::nullopt}});
  EXPECT_TRUE(outcome.failures.empty());
}

TEST(Egress, AccessCodeOnOneInterfaceOnly) {
  Fixture f;
  auto& plain = f.add(1);
  auto& protected_iface = f.add(2);
  auto& plain_too = f.add(3);
  auto ifac = derive_ifac_identity(as_bytes("mesh"), as_bytes("secret"), 8).value();
  IfacTable table{{2, ifac}};
  const Bytes frame = sample_frame();

  // A broadcast and a unicast in one batch, so interface 2 gets a protected frame by both routes.
  f.run({BroadcastAction{std::nullopt, frame, {}, std::nullopt}, SendPacketAction{2, frame, std::nullopt}}, table);
  ASSERT_EQ(protected_iface.sent.size(), 2u);
  for (const auto& sent : protected_iface.sent) {
    // The frame grows by 8 bytes, the size given when the identity was derived, and verifying it
    // gives back the original.
    EXPECT_EQ(sent.frame.size(), frame.size() + 8);
    EXPECT_EQ(ifac_verify(ifac, sent.frame).value(), frame);
  }
  EXPECT_EQ(plain.sent.at(0).frame, frame);
  // Interface 3 comes after the protected one in the list, so this also shows that applying the
  // code leaves the shared frame unchanged for those that follow.
  EXPECT_EQ(plain_too.sent.at(0).frame, frame);
}

// When the code cannot be applied, the frame is withheld from that interface rather than sent
// without protection. The outcome lists neither a failure nor a drop, so the log line is the trace
// that is left.
TEST(Egress, FailedAccessCodeDropsOnlyThatInterface) {
  quonet_test::LogCapture logs;
  Fixture f;
  auto& plain = f.add(1);
  auto& protected_iface = f.add(2);
  auto ifac = derive_ifac_identity(as_bytes("mesh"), std::nullopt, 8).value();
  // A one-byte frame is too short to protect.
  const Bytes tiny{0x00};
  auto outcome = f.run({BroadcastAction{std::nullopt, tiny, {}, std::nullopt}, SendPacketAction{2, tiny, std::nullopt}},
                       IfacTable{{2, ifac}});
  EXPECT_EQ(plain.sent.size(), 1u);
  EXPECT_TRUE(protected_iface.sent.empty());
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_TRUE(outcome.drops.empty());
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.text == "IFAC apply failed on iface 2: PacketTooShort") ++warnings;
  }
  // One warning for the broadcast and one for the unicast.
  EXPECT_EQ(warnings, 2u);
}

}  // namespace
}  // namespace quonet_core::transport
