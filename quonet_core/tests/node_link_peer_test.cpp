// A link between one node and an outside peer written in Python from the wire
// formats alone. The peer runs as a child process; frames pass both ways as
// hex lines, and every frame the peer gets or sends has its hops byte raised
// on the way, as a relay between the two would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/node/node.h"
#include "quonet_core/random.h"
#include "sim/simulator.h"
#include "support/byte_helpers.h"

// The two tests take one link through handshake, identification, a request with its response, and
// close, once from each side, and compare what both ends computed for themselves: link ids, token
// keys and request ids. PythonLinkPeer handles one blocking command at a time, and PeerBench
// carries the frames: node output goes through take() and one() into a peer command, and a frame
// the peer prints goes back through deliver(). The simulation itself is never run; time moves 40
// ms per delivered frame. Events pile up in the bench, so an expectation on an event type covers
// the whole test so far.
extern char** environ;

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

// The peer process: one command line in, answer lines up to "end" out.
class PythonLinkPeer {
 public:
  PythonLinkPeer() {
    // A peer that died must fail the test, not kill it on the next write.
    signal(SIGPIPE, SIG_IGN);
    // Index 0 of a pipe is its read end and index 1 its write end, so the child reads to_child[0]
    // and writes from_child[1].
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The child must not inherit the parent's ends: holding a writer to its own input, it would
    // never see that input end.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script = std::string(QUONET_TEST_PY_DIR) + "/link_peer.py";
    char* argv[] = {const_cast<char*>(QUONET_PYTHON), const_cast<char*>(script.c_str()), nullptr};
    // posix_spawn does not search PATH, so QUONET_PYTHON has to be a path, and it reports failure
    // through its return value, not errno.
    const int rc = posix_spawn(&pid_, QUONET_PYTHON, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    // While the parent kept this write end open, reading from a dead peer would block for ever and
    // ask() could not report it.
    close(from_child[1]);
    if (rc != 0) throw std::runtime_error("cannot start the Python peer");
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~PythonLinkPeer() {
    fclose(in_);  // end of input: the peer leaves its loop
    fclose(out_);
    int status = 0;
    // Waiting before the input is closed would leave both processes waiting for each other. The
    // wait also reaps the child.
    waitpid(pid_, &status, 0);
  }
  // The object owns a process and two streams; a copy would close and reap them a second time.
  PythonLinkPeer(const PythonLinkPeer&) = delete;
  PythonLinkPeer& operator=(const PythonLinkPeer&) = delete;

  // The answer's lines, keyed by their first word (the rest of the line as value).
  std::map<std::string, std::string> ask(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    // A stream on a pipe is buffered in full, so without the flush the command stays here while
    // both sides wait.
    std::fflush(in_);
    std::map<std::string, std::string> answer;
    // An answer line has to fit in 8191 characters with its newline; a 118-byte proof takes 236
    // hex digits.
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, out_) != nullptr) {
      std::string line(buffer);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == "end") return answer;
      const auto space = line.find(' ');
      // A word without a value is stored with an empty one, so callers test it with count(). A
      // repeated first word keeps the last value.
      answer[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    // The failure is recorded without throwing, and the caller goes on with whatever lines had
    // arrived.
    ADD_FAILURE() << "the Python peer ended on: " << command;
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Text that does not parse gives an empty frame, on which relayed() then throws.
Bytes hex_bytes(const std::string& text) { return from_hex(text).value_or(Bytes{}); }

// Byte 1 is the hops count. at() throws on a frame shorter than two bytes.
Bytes relayed(Bytes frame) {
  frame.at(1) = static_cast<std::uint8_t>(frame.at(1) + 1);
  return frame;
}

// Request and response data travel as ready msgpack values, and the events hand them back still
// encoded, so the tests compare encoded bytes.
Bytes encoded_bin(std::string_view text) {
  Bytes out;
  msgpack::write_bin(out, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return out;
}

// One node with a neighbour interface; the test stands between it and the peer.
struct PeerBench {
  // Declared before the node references because members are initialised in this order and both
  // nodes are created from it.
  Simulation sim{7, 50'000};
  SimNode& node;
  SimNode& neighbour;
  InterfaceId interface = 0;
  PythonLinkPeer peer;
  std::vector<NodeEvent> events;

  PeerBench() : node(sim.add_core_node("N")), neighbour(sim.add_core_node("O")) {
    // sim.link returns the interfaces in the order of its arguments, so first is the node's own.
    interface = sim.link(node, neighbour).first;
  }

  // The frames the node sends; its events are kept.
  std::vector<Bytes> take(NodeOutput out) {
    events.insert(events.end(), out.events.begin(), out.events.end());
    std::vector<Bytes> frames;
    // The frame is taken from whatever kind of action holds it; which interface it was meant for
    // is dropped, as the test hands it on itself.
    for (const auto& action : out.actions) std::visit([&](const auto& a) { frames.push_back(a.data); }, action);
    return frames;
  }
  std::vector<Bytes> deliver(const std::string& hex_frame) {
    // The wait comes before the node sees the frame, so a link request answered at once is
    // measured as a 40 ms round trip.
    sim.clock.advance_ms(40);
    return take(node.core->handle_packet(interface, relayed(hex_bytes(hex_frame)), {}));
  }
  Bytes one(std::vector<Bytes> frames) {
    EXPECT_EQ(frames.size(), 1u);
    // An empty result lets the test go on after the failed expectation instead of reading the
    // front of an empty vector.
    return frames.empty() ? Bytes{} : relayed(frames.front());
  }
  template <typename E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
};

TEST(NodeLinkPeer, ThePeerInitiates) {
  PeerBench t;
  auto d =
      create_destination(t.node.transport.identity, Direction::In, DestinationType::Single, "quonet", {"peer"}).value();
  d.proof_strategy = PROVE_ALL;
  const Hash16 destination = d.destination_hash;
  t.node.core->register_destination(std::move(d));
  t.node.core->register_request_handler(destination, "/echo", RequestPolicy::AllowAll);

  auto opened =
      t.peer.ask("initiate " + to_hex(destination) + " " + to_hex(t.node.transport.identity.ed25519_public_key()));
  ASSERT_EQ(hex_bytes(opened["frame"]).size(), 86u);
  LinkId id;
  const Bytes peer_id = hex_bytes(opened["id"]);
  // The id is the peer's own result. The node must file the link under the same one although the
  // hops byte changed on the way.
  std::copy(peer_id.begin(), peer_id.end(), id.bytes.begin());

  const Bytes proof = t.one(t.deliver(opened["frame"]));
  EXPECT_EQ(proof.size(), 118u);
  ASSERT_TRUE(t.node.core->links.contains(id));
  auto verified = t.peer.ask("proof " + to_hex(proof));
  ASSERT_TRUE(verified.contains("key")) << "the peer refused our proof";
  ASSERT_TRUE(t.node.core->links.at(id).token_key.has_value());
  // Neither end sends its token key; equal values show that both derived it alike from the
  // handshake.
  EXPECT_EQ(verified["key"], to_hex(*t.node.core->links.at(id).token_key));

  // The RTT packet gets no answer, but it is what establishes the link on the responder's side.
  EXPECT_TRUE(t.deliver(t.peer.ask("rtt 0.08")["frame"]).empty());
  EXPECT_THAT(t.of<event::LinkEstablished>(), testing::ElementsAre(event::LinkEstablished{false, id, destination}));

  // Data under "prove all": the proof names the hash the peer computed.
  auto data = t.peer.ask("data 68656c6c6f");
  const Bytes data_proof = t.one(t.deliver(data["frame"]));
  EXPECT_EQ(data_proof.size(), 115u);
  EXPECT_EQ(t.peer.ask("data_proof " + to_hex(data_proof)).count("ok"), 1u);

  auto identify = t.peer.ask("identify");
  t.deliver(identify["frame"]);
  Hash16 peer_identity{};
  const Bytes identity_bytes = hex_bytes(identify["identity"]);
  std::copy(identity_bytes.begin(), identity_bytes.end(), peer_identity.begin());
  EXPECT_THAT(t.of<event::LinkIdentified>(), testing::ElementsAre(event::LinkIdentified{id, peer_identity}));

  const Bytes ping = encoded_bin("ping");
  auto request = t.peer.ask("request /echo " + to_hex(ping));
  t.deliver(request["frame"]);
  auto requests = t.of<event::RequestReceived>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(to_hex(requests[0].request_id), request["request_id"]);
  EXPECT_EQ(requests[0].data, ping);

  const Bytes pong = encoded_bin("pong");
  auto sent = t.node.core->send_response(id, requests[0].request_id, pong);
  ASSERT_TRUE(sent.has_value());
  const Bytes response = t.one(t.take(std::move(*sent)));
  EXPECT_EQ(t.peer.ask("response " + to_hex(response))["response"], request["request_id"] + " " + to_hex(pong));

  auto close = t.peer.ask("close");
  EXPECT_EQ(hex_bytes(close["frame"]).size(), 99u);
  t.deliver(close["frame"]);
  EXPECT_THAT(t.of<event::LinkClosed>(),
              testing::ElementsAre(event::LinkClosed{LinkCloseReason::PeerClosed, false, id, destination}));
  EXPECT_FALSE(t.node.core->links.contains(id));
}

TEST(NodeLinkPeer, TheNodeInitiates) {
  PeerBench t;
  Hash16 destination{};
  // The node needs just a hash and a signing key to open a link, so this hash belongs to no
  // announced destination.
  destination.fill(0x5a);
  auto listening = t.peer.ask("listen " + to_hex(destination));
  Ed25519Key signing_key{};
  const Bytes key_bytes = hex_bytes(listening["signing_key"]);
  // Checked first because the copy below writes as many bytes as the peer gave.
  ASSERT_EQ(key_bytes.size(), signing_key.size());
  std::copy(key_bytes.begin(), key_bytes.end(), signing_key.begin());

  auto opened = t.node.core->initiate_link(destination, signing_key);
  ASSERT_TRUE(opened.has_value());
  const LinkId id = opened->link_id;
  auto accepted = t.peer.ask("link_request " + to_hex(t.one(t.take(std::move(opened->output)))));
  ASSERT_EQ(accepted["id"], to_hex(id.bytes));

  const Bytes rtt = t.one(t.deliver(accepted["frame"]));
  EXPECT_THAT(t.of<event::LinkEstablished>(), testing::ElementsAre(event::LinkEstablished{true, id, destination}));
  ASSERT_TRUE(t.node.core->links.at(id).token_key.has_value());
  EXPECT_EQ(accepted["key"], to_hex(*t.node.core->links.at(id).token_key));
  // 40 ms measured; the peer is told half a second.
  EXPECT_EQ(t.peer.ask("rtt_in " + to_hex(rtt))["rtt"], "0.5");

  SeededRandom random(3);
  // A fresh identity, not the node's own: identification proves whichever identity is passed in.
  const Identity me = generate_identity(random);
  auto identified = t.node.core->identify_on_link(id, me);
  ASSERT_TRUE(identified.has_value());
  EXPECT_EQ(t.peer.ask("identify_in " + to_hex(t.one(t.take(std::move(*identified)))))["identity"], to_hex(me.hash()));

  const Bytes question = encoded_bin("question");
  auto sent = t.node.core->send_link_request(id, "/x", ByteView(question));
  ASSERT_TRUE(sent.has_value());
  const Hash16 request_id = sent->first;
  auto request = t.peer.ask("request_in " + to_hex(t.one(t.take(std::move(sent->second)))));
  // The request names its path by truncated hash, so the peer reports the hash of the two bytes
  // "/x" and not the text.
  const std::string path_hash = to_hex(truncated_hash(ByteView(reinterpret_cast<const std::uint8_t*>("/x"), 2)));
  EXPECT_EQ(request["request"], to_hex(request_id) + " " + path_hash + " " + to_hex(question));

  const Bytes answer = encoded_bin("answer");
  t.deliver(t.peer.ask("respond " + to_hex(request_id) + " " + to_hex(answer))["frame"]);
  EXPECT_THAT(t.of<event::ResponseReceived>(), testing::ElementsAre(event::ResponseReceived{answer, id, request_id}));

  // close_link gives the frame and the closing event together, so the node's side is done before
  // the peer has read anything.
  const Bytes close = t.one(t.take(t.node.core->close_link(id)));
  EXPECT_EQ(t.peer.ask("close_in " + to_hex(close)).count("closed"), 1u);
  EXPECT_THAT(t.of<event::LinkClosed>(),
              testing::ElementsAre(event::LinkClosed{LinkCloseReason::Normal, true, id, destination}));
}

}  // namespace
}  // namespace quonet_test
