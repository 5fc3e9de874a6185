// Remote management between two running nodes joined in memory: a peer
// links to the management destination, identifies and asks "/status"; the
// reply is decoded by Python's msgpack.

#include "quonet_std/services/remote_management.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/clock.h"
#include "quonet_std/iface/testing/memory_link.h"
#include "quonet_std/driver/node_handle.h"
#include "support/core_holder.h"
#include "support/record_capture.h"
#include "support/run_program.h"

namespace {

using namespace quonet_std::driver;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_std::lock_or_recover;
using quonet_std::services::remote_status_wants_link_count;
namespace ev = quonet_core::node::event;

// The holder is kept beside the node so that a test can lock the core directly while the node
// runs. Members are destroyed in reverse order, so the node goes before this reference to its
// holder.
struct ManagedNode {
  std::shared_ptr<NodeCoreHolder> holder;
  std::unique_ptr<VarimeshNode> node;
};

ManagedNode make_managed_node(std::vector<Hash16> allowed, bool management) {
  quonet_core::node::NodeSettings settings;
  settings.remote_management_enabled = management;
  settings.remote_management_allowed = std::move(allowed);
  ManagedNode out;
  out.holder = quonet_std_test::compact_core_holder({}, std::nullopt, std::move(settings));
  NodeHandleSettings handle;
  handle.watchdog = false;
  out.node = std::make_unique<VarimeshNode>(out.holder, handle);
  // The lock is a temporary and is released at the end of this statement. The management
  // destination that the tests read from the core is looked up only after this call.
  quonet_core::node::create_service_destinations(*lock_or_recover(out.holder->core));
  return out;
}

// Tests done() before it looks at the clock, so the condition runs at least once even with a zero
// bound. The bound is checked only between calls, so a slow condition can overrun it.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every control event a node delivered, kept for lookups.
struct ControlEvents {
  // Both queues are drained into seen and nothing is removed from it, so an event that arrived
  // while find looked for another type is still there later. The price is that an old event can
  // match again: callers match on a link or request id to get their own.
  VarimeshNode& node;
  std::vector<NodeEvent> seen;
  template <typename T>
  std::optional<T> find(const std::function<bool(const T&)>& match, std::chrono::milliseconds bound = 5000ms) {
    std::optional<T> found;
    wait_for(
        [&] {
          while (auto e = node.control_events().try_receive()) seen.push_back(std::move(*e));
          while (auto e = node.data_events().try_receive()) seen.push_back(std::move(*e));
          // Each poll rescans from the oldest event, so the earliest match is returned. On a
          // timeout found stays empty, which is why the result of wait_for is not needed.
          for (const NodeEvent& e : seen) {
            if (const T* t = std::get_if<T>(&e); t != nullptr && match(*t)) {
              found = *t;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }
};

// fetch_add returns the counter's old value and moves it on, so two interfaces of one node get
// different ids.
InterfaceSettings management_link_side(VarimeshNode& node, std::string name) {
  InterfaceSettings s;
  s.id = node.next_interface_id()->fetch_add(1);
  s.name = std::move(name);
  s.hw_mtu = 16384;
  return s;
}

// Sends the reply as hex on stdin, since it is binary. The script insists that the first element
// is a map with "interfaces" in it, then prints the element count, the type names of the rest and
// their values: [stats, 0] gives "2 int 0" and [stats] gives "1".
std::string python_reply_shape(const Bytes& data) {
  auto py = quonet_std_test::run_python_code(
      "import msgpack, sys\n"
      "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False, strict_map_key=False)\n"
      "assert isinstance(v[0], dict) and 'interfaces' in v[0], v\n"
      "print(len(v), *(type(x).__name__ for x in v[1:]), *v[1:])\n",
      quonet_core::to_hex(data));
  EXPECT_EQ(py.status, 0) << py.err;
  return py.out;
}

TEST(RemoteManagement, RequestBodiesThatAskForTheLinkCount) {
  struct Case {
    Bytes body;
    bool want;
  };
  // 2000 one-element arrays inside each other with true at the bottom. The answer must be false,
  // since the first element of the outer array is an array and not true itself.
  Bytes deep(2000, 0x91);
  deep.push_back(0xc3);
  // Only an array whose first element is true asks for the count: 91 c3 is [true], and 92 c3 01 is
  // [true, 1], where the extra element does no harm. The empty array, a bare true, an empty body
  // and cut or invalid bytes all count as no.
  for (const Case& c : {Case{{0x91, 0xc3}, true}, Case{{0x92, 0xc3, 0x01}, true}, Case{{0x91, 0xc2}, false},
                        Case{{0x90}, false}, Case{{}, false}, Case{{0xc3}, false}, Case{{0x91}, false},
                        Case{{0x91, 0xc1}, false}, Case{deep, false}}) {
    EXPECT_EQ(remote_status_wants_link_count(c.body), c.want) << quonet_core::to_hex(c.body);
  }
}

// Admission by the allow list stands only for the management destination: a
// "/status" request that reached another destination (an application's own
// handler, open to all) must not get the node's status.
TEST(RemoteManagement, AnswersOnlyForTheManagementDestination) {
  auto a = make_managed_node({}, true);
  const Hash16 management = *lock_or_recover(a.holder->core)->management_destination;
  quonet_std::services::RemoteManagementContext context;
  context.stats = a.node->interface_stats();
  // Flipping all bits of one byte gives a hash that is certain to differ from the management
  // destination.
  Hash16 other = management;
  other[0] ^= 0xff;
  for (const Hash16& destination : {other, management}) {
    // A new capture for each destination, so that the records of one round are not counted in the
    // next.
    quonet_std_test::RecordCapture capture;
    ev::RequestReceived request;
    request.path = "/status";
    request.destination_hash = destination;
    // The handler returns false in both rounds, so its result cannot tell a refusal from a failed
    // send. The log record below is what separates them.
    EXPECT_FALSE(quonet_std::services::handle_remote_status(context, *a.node->core(), request));
    // The link is unknown: only a reply that was built gets as far as the send.
    const auto tried = capture.messages_containing("remote status: failed to send response");
    EXPECT_EQ(tried.size(), destination == management ? 1u : 0u);
  }
}

TEST(RemoteManagement, AllowedPeerGetsTheStatusOthersNothing) {
  const auto allowed = quonet_core::generate_identity(quonet_core::system_random());
  const auto stranger = quonet_core::generate_identity(quonet_core::system_random());
  // Node a serves the status and lists one identity; node b has management off and is only the
  // asking side.
  auto a = make_managed_node({allowed.hash()}, true);
  auto b = make_managed_node({}, false);
  quonet_std::services::RemoteManagementContext context;
  context.stats = a.node->interface_stats();
  context.mirror = a.node->completion_mirror();
  // Enough servers that the record cannot fit one link packet: the reply
  // must travel as a resource.
  context.registry = std::make_shared<quonet_std::rpc::InterfaceRegistryTable>();
  for (std::uint64_t i = 0; i < 40; ++i) {
    quonet_std::rpc::RegistryServerRecord server;
    server.name = "TCPServerInterface[Hub " + std::to_string(i) + "/127.0.0.1:" + std::to_string(4000 + i) + "]";
    server.short_name = "Hub " + std::to_string(i);
    server.type_name = "TCPServerInterface";
    lock_or_recover(*context.registry)->servers.emplace(1000 + i, std::move(server));
  }
  a.node->set_remote_management_handler(quonet_std::services::remote_management_handler(context));
  ASSERT_TRUE(a.node->start_driver());
  ASSERT_TRUE(b.node->start_driver());
  MemoryLink link = make_memory_link(*a.node->node_executor(), management_link_side(*a.node, "to-b"),
                                     *b.node->node_executor(), management_link_side(*b.node, "to-a"));
  // The ids are copied here because both link ends are moved into their nodes just below.
  const auto id_a = link.a.interface_id;
  const auto id_b = link.b.interface_id;
  ASSERT_EQ(a.node->send_new_interface(std::move(link.a)), TrySend::Sent);
  ASSERT_EQ(b.node->send_new_interface(std::move(link.b)), TrySend::Sent);

  Hash16 management{};
  quonet_core::Ed25519Key signing{};
  // Both nodes must have taken up their interface before the announce is sent, or it would have no
  // link to travel on. Node b's lock is released at the end of its condition, before a's is taken,
  // so the two cores are never locked together here.
  ASSERT_TRUE(wait_for([&] {
    if (lock_or_recover(b.holder->core)->transport.find_interface(id_b) == nullptr) return false;
    auto core = lock_or_recover(a.holder->core);
    if (!core->management_destination || core->transport.find_interface(id_a) == nullptr) return false;
    management = *core->management_destination;
    signing = core->transport.identity.ed25519_public_key();
    return true;
  }));
  {
    // Once b has heard this announce it knows a path to the management destination, which the
    // links below need. The core is locked only while the packets are built, not while they are
    // handed to the driver.
    auto out = lock_or_recover(a.holder->core)->send_announce(management);
    ASSERT_TRUE(out);
    ASSERT_EQ(a.node->send_output(std::move(*out)), TrySend::Sent);
  }
  ControlEvents events_b{*b.node, {}};
  ASSERT_TRUE(events_b.find<ev::PathFound>([&](const ev::PathFound& p) { return p.destination_hash == management; }));

  // One link per identity; each identifies, then asks.
  const auto open_link = [&](const quonet_core::Identity& who) {
    // Declared outside the block so that the core's lock ends before the output is sent and the
    // wait for the link starts.
    quonet_core::node::NodeCore::InitiatedLink initiated;
    {
      auto core = lock_or_recover(b.holder->core);
      auto made = core->initiate_link(management, signing);
      EXPECT_TRUE(made);
      initiated = std::move(*made);
    }
    EXPECT_EQ(b.node->send_output(std::move(initiated.output)), TrySend::Sent);
    const auto id = initiated.link_id;
    EXPECT_TRUE(events_b.find<ev::LinkEstablished>([&](const ev::LinkEstablished& e) { return e.link_id == id; }));
    auto identified = lock_or_recover(b.holder->core)->identify_on_link(id, who);
    EXPECT_TRUE(identified);
    EXPECT_EQ(b.node->send_output(std::move(*identified)), TrySend::Sent);
    // No event is awaited for the identification, so this pause gives node a time to process it
    // before the first request arrives.
    std::this_thread::sleep_for(100ms);
    return id;
  };
  const auto ask = [&](const quonet_core::node::LinkId& id, std::string_view path, Bytes body,
                       std::chrono::milliseconds bound) -> std::optional<Bytes> {
    Hash16 request{};
    {
      auto core = lock_or_recover(b.holder->core);
      auto sent = core->send_link_request(id, path, quonet_core::ByteView(body), 3000);
      EXPECT_TRUE(sent);
      request = sent->first;
      EXPECT_EQ(b.node->send_output(std::move(sent->second)), TrySend::Sent);
    }
    // Matching on the request id keeps a late reply to an earlier request from being taken for
    // this one. No reply within the bound gives an empty result, which the refusal checks rely on.
    auto response =
        events_b.find<ev::ResponseReceived>([&](const ev::ResponseReceived& r) { return r.request_id == request; }, bound);
    if (!response) return std::nullopt;
    return response->data;
  };

  const auto trusted = open_link(allowed);
  auto with_count = ask(trusted, "/status", Bytes{0x91, 0xc3}, 8000ms);
  ASSERT_TRUE(with_count) << "no reply to [true]";
  EXPECT_EQ(python_reply_shape(*with_count), "2 int 0\n");
  EXPECT_GT(with_count->size(), 2000u);
  auto without = ask(trusted, "/status", Bytes{0x90}, 8000ms);
  ASSERT_TRUE(without) << "no reply to []";
  EXPECT_EQ(python_reply_shape(*without), "1\n");
  // A refusal is silence, so a passing check always waits out its whole bound; that is why it is
  // much shorter than for the expected replies.
  EXPECT_FALSE(ask(trusted, "/other", Bytes{0x90}, 700ms)) << "another path was answered";

  // The stranger links and identifies just as the listed peer did, so the allow list is the only
  // difference between the two.
  const auto untrusted = open_link(stranger);
  EXPECT_FALSE(ask(untrusted, "/status", Bytes{0x91, 0xc3}, 700ms)) << "an unlisted identity was answered";

  EXPECT_TRUE(a.node->stop_node());
  EXPECT_TRUE(b.node->stop_node());
  // The runtime threads let go of their OpenSSL state before the process
  // ends, or the leak check reports it.
  EXPECT_TRUE(quonet_std::driver::wait_for_node_threads(5000ms));
}

}  // namespace
