// Nodes run behind their handles, each on its own "varimesh-node" thread,
// joined by in-memory links: announces, relaying, persistence at stop, the
// start and stop lifecycle and the event loop's observable order.

#include "quonet_std/driver/node_handle.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/assembly/node_assembly.h"
#include "quonet_std/assembly/shared_instance_services.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/clock.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/iface/testing/memory_link.h"
#include "support/loopback.h"
#include "support/record_capture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace quonet_std::driver;
using namespace quonet_std::assembly;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_std_test::RecordCapture;
using quonet_std_test::TempDir;
namespace ev = quonet_core::node::event;
using Clock = std::chrono::steady_clock;

using quonet_std::lock_or_recover;
using quonet_std::TrackedMutex;

struct NodeOptions {
  std::optional<std::filesystem::path> storage;
  bool transport = false;
  NodeHandleSettings settings;
};

NodeOptions stored_at(const std::filesystem::path& dir) {
  NodeOptions o;
  o.storage = dir;
  return o;
}

NodeOptions relaying() {
  NodeOptions o;
  o.transport = true;
  return o;
}

// Every core a test made: a node runtime shut down in the background may
// still be letting go of it, and the process must not end before it has.
std::vector<std::weak_ptr<SharedCore>>& made_cores() {
  static std::vector<std::weak_ptr<SharedCore>> cores;
  return cores;
}

class NodeRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (auto& core : made_cores()) {
      while (!core.expired() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_TRUE(core.expired()) << "a stopped node's runtime still holds its core";
    }
    made_cores().clear();
    // The runtime thread ends just after it let go of the core.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};
class NodeHandle : public NodeRuntimeTest {};
class EventLoop : public NodeRuntimeTest {};

std::unique_ptr<VarimeshNode> make_node(NodeOptions options = {}) {
  auto clock = std::make_shared<quonet_std::SystemClock>();
  std::unique_ptr<quonet_std::storage::FileStorage> persistence;
  std::optional<quonet_core::transport::Storage> tables;
  const auto caps = quonet_core::transport::StorageCaps::compact_caps();
  if (options.storage) {
    auto opened = quonet_std::storage::FileStorage::open(*options.storage, caps);
    EXPECT_TRUE(opened);
    persistence = std::move(opened->persistence);
    tables.emplace(std::move(opened->tables));
  } else {
    tables.emplace(quonet_core::transport::new_embedded_storage(caps));
  }
  quonet_core::transport::TransportConfig config;
  config.enable_transport = options.transport;
  quonet_core::transport::Transport transport(config, *clock, std::move(*tables),
                                              quonet_core::generate_identity(quonet_core::system_random()));
  auto holder = std::make_shared<NodeCoreHolder>(clock, std::move(persistence), std::move(transport),
                                                 quonet_core::node::NodeSettings{}, quonet_core::system_random());
  options.settings.watchdog = false;
  auto node = std::make_unique<VarimeshNode>(holder, std::move(options.settings));
  made_cores().push_back(node->core());
  return node;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Reads both event channels of a node, keeping what it has seen.
struct EventWatch {
  explicit EventWatch(VarimeshNode& n) : node(n) {}
  VarimeshNode& node;
  std::vector<NodeEvent> control;
  std::vector<NodeEvent> data;

  void drain() {
    while (auto e = node.control_events().try_receive()) control.push_back(std::move(*e));
    while (auto e = node.data_events().try_receive()) data.push_back(std::move(*e));
  }
  template <typename T>
  std::optional<T> wait_for(const std::function<bool(const T&)>& match, bool on_control = true,
                            std::chrono::milliseconds bound = 5000ms) {
    std::optional<T> found;
    wait_until(
        [&] {
          drain();
          for (const NodeEvent& e : on_control ? control : data) {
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

InterfaceSettings link_side(VarimeshNode& node, std::string name) {
  InterfaceSettings s;
  s.id = node.next_interface_id()->fetch_add(1);
  s.name = std::move(name);
  s.hw_mtu = 16384;
  return s;
}

// Joins two running nodes; both sides arrive on the new-interface channel.
MemoryLinkControl join(VarimeshNode& a, VarimeshNode& b) {
  MemoryLink link =
      make_memory_link(*a.node_executor(), link_side(a, "to-b"), *b.node_executor(), link_side(b, "to-a"));
  const auto id_a = link.a.interface_id;
  const auto id_b = link.b.interface_id;
  EXPECT_EQ(a.send_new_interface(std::move(link.a)), TrySend::Sent);
  EXPECT_EQ(b.send_new_interface(std::move(link.b)), TrySend::Sent);
  EXPECT_TRUE(wait_until([&] {
    return lock_or_recover(*a.core())->transport.find_interface(id_a) != nullptr &&
           lock_or_recover(*b.core())->transport.find_interface(id_b) != nullptr;
  }));
  return link.control;
}

// Hands a batch made on the test's thread to the node's event loop, as an
// application task does: it waits while the dispatch channel is full.
void hand_over(VarimeshNode& node, NodeOutput out) {
  const auto end = Clock::now() + 5s;
  const auto dispatch = node.dispatch_sender();
  for (;;) {
    const TrySend sent = dispatch->try_send(std::move(out));
    if (sent == TrySend::Sent) return;
    ASSERT_EQ(sent, TrySend::Full) << "the event loop is gone";
    ASSERT_LT(Clock::now(), end) << "the event loop took no batch for 5 s";
    std::this_thread::sleep_for(1ms);
  }
}

struct Announced {
  Hash16 hash;
  quonet_core::Ed25519Key signing_key;
};

// Registers a destination and hands its announce to the node's event loop.
// A served destination takes every resource and answers "/echo".
Announced announce_destination(VarimeshNode& node, std::string aspect, bool served = false) {
  auto identity = quonet_core::generate_identity(quonet_core::system_random());
  const quonet_core::Ed25519Key key = identity.ed25519_public_key();
  auto destination = quonet_core::create_destination(identity, quonet_core::Direction::In,
                                                     quonet_core::DestinationType::Single, "quonet", {aspect})
                         .value();
  if (served) destination.resource_strategy = quonet_core::RESOURCE_ACCEPT_ALL;
  const Hash16 hash = destination.destination_hash;
  NodeOutput out;
  {
    auto core = lock_or_recover(*node.core());
    core->register_destination(std::move(destination));
    if (served) core->register_request_handler(hash, "/echo", quonet_core::node::RequestPolicy::AllowAll);
    out = core->send_announce(hash).value();
  }
  hand_over(node, std::move(out));
  return Announced{hash, key};
}

Hash16 announce_from(VarimeshNode& node, std::string aspect) { return announce_destination(node, aspect).hash; }

std::string python_storage_check(const std::filesystem::path& dir, const std::vector<Hash16>& expected,
                                 bool with_hashes = true) {
  std::string hashes;
  for (const Hash16& h : expected) hashes += quonet_core::to_hex(h) + " ";
  auto result = quonet_std_test::run_python_code(
      "import msgpack, os, sys\n"
      "flag, d, want = sys.stdin.read().split(' ', 2)\n"
      "with_hashes = flag == '1'\n"
      "known = msgpack.unpackb(open(os.path.join(d, 'known_destinations'), 'rb').read(), raw=False,\n"
      "                        strict_map_key=False)\n"
      "for h in want.split():\n"
      "    entry = known[bytes.fromhex(h)]\n"
      "    assert any(isinstance(v, bytes) and len(v) == 64 for v in entry), entry\n"
      "hashes = []\n"
      "if with_hashes:\n"
      "    hashes = msgpack.unpackb(open(os.path.join(d, 'packet_hashlist'), 'rb').read(), raw=False)\n"
      "    assert len(hashes) > 0 and all(len(h) == 32 for h in hashes), hashes\n"
      "print('ok', len(known), len(hashes))\n",
      std::string(with_hashes ? "1 " : "0 ") + dir.string() + " " + hashes);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST_F(NodeHandle, TwoNodesExchangeAnnouncesAndSaveAtStop) {
  TempDir dir_a;
  TempDir dir_b;
  auto a = make_node(stored_at(dir_a.path()));
  auto b = make_node(stored_at(dir_b.path()));
  ASSERT_TRUE(a->start_driver());
  ASSERT_TRUE(b->start_driver());
  MemoryLinkControl link = join(*a, *b);

  const Hash16 from_a = announce_from(*a, "alpha");
  const Hash16 from_b = announce_from(*b, "beta");
  EventWatch watch_a{*a};
  EventWatch watch_b{*b};
  auto found_b = watch_b.wait_for<ev::PathFound>([&](const ev::PathFound& p) { return p.destination_hash == from_a; });
  ASSERT_TRUE(found_b) << "B never learned A's destination";
  EXPECT_EQ(found_b->hops, 1);
  ASSERT_TRUE(watch_a.wait_for<ev::PathFound>([&](const ev::PathFound& p) { return p.destination_hash == from_b; }));
  EXPECT_GT(link.carried_a_to_b(), 0u);

  ASSERT_TRUE(a->stop_node());
  ASSERT_TRUE(b->stop_node());
  EXPECT_FALSE(a->running());
  EXPECT_EQ(python_storage_check(dir_b.path(), {from_a}).substr(0, 2), "ok");
  EXPECT_EQ(python_storage_check(dir_a.path(), {from_b}).substr(0, 2), "ok");
}

TEST_F(NodeHandle, AnnounceCrossesARelayingNode) {
  auto a = make_node();
  auto relay = make_node(relaying());
  auto b = make_node();
  for (auto* n : {a.get(), relay.get(), b.get()}) ASSERT_TRUE(n->start_driver());
  join(*a, *relay);
  join(*relay, *b);
  const Hash16 from_a = announce_from(*a, "far");
  EventWatch watch_b{*b};
  auto found = watch_b.wait_for<ev::PathFound>([&](const ev::PathFound& p) { return p.destination_hash == from_a; },
                                               true, 8000ms);
  ASSERT_TRUE(found) << "the relay did not pass the announce on";
  EXPECT_EQ(found->hops, 2);
  const Hash16 from_b = announce_from(*b, "back");
  EventWatch watch_a{*a};
  ASSERT_TRUE(watch_a.wait_for<ev::PathFound>([&](const ev::PathFound& p) { return p.destination_hash == from_b; },
                                              true, 8000ms));
  for (auto* n : {a.get(), relay.get(), b.get()}) EXPECT_TRUE(n->stop_node());
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Opens a link from `a` to the served destination on `b` and runs over it
// what an application does: 200 channel messages, a 1 MiB resource, and a
// request with its response. Everything an application takes part in goes
// through the node's event loop and its event channels.
void exercise_link(VarimeshNode& a, VarimeshNode& b, const Announced& served) {
  EventWatch watch_a{a};
  EventWatch watch_b{b};
  quonet_core::link::LinkId link;
  {
    NodeOutput out;
    {
      auto core = lock_or_recover(*a.core());
      auto opened = core->initiate_link(served.hash, served.signing_key);
      ASSERT_TRUE(opened) << "no path to the served destination";
      link = opened->link_id;
      out = std::move(opened->output);
    }
    hand_over(a, std::move(out));
  }
  auto up_a = watch_a.wait_for<ev::LinkEstablished>([&](const ev::LinkEstablished& e) { return e.link_id == link; },
                                                    true, 10000ms);
  ASSERT_TRUE(up_a) << "the initiator never saw the link established";
  EXPECT_TRUE(up_a->initiator);
  auto up_b = watch_b.wait_for<ev::LinkEstablished>(
      [&](const ev::LinkEstablished& e) { return e.destination_hash == served.hash; }, true, 10000ms);
  ASSERT_TRUE(up_b) << "the responder never saw the link established";
  EXPECT_FALSE(up_b->initiator);
  EXPECT_TRUE(up_b->link_id == link) << "both ends name the link alike";

  // Channel messages: the window holds the sender back now and then.
  constexpr int MESSAGES = 200;
  for (int i = 0; i < MESSAGES; ++i) {
    const std::string text = "message " + std::to_string(i);
    const Bytes payload(text.begin(), text.end());
    const auto end = Clock::now() + 10s;
    for (;;) {
      auto sent = lock_or_recover(*a.core())->send_on_link(link, payload);
      if (sent) {
        hand_over(a, std::move(*sent));
        break;
      }
      const auto kind = sent.error().kind;
      ASSERT_TRUE(kind == quonet_core::SendError::Kind::Busy || kind == quonet_core::SendError::Kind::PacingDelay)
          << "message " << i << " refused: kind " << static_cast<int>(kind);
      ASSERT_LT(Clock::now(), end) << "the channel window never opened again at message " << i;
      std::this_thread::sleep_for(1ms);
    }
  }
  auto messages_on = [&](const std::vector<NodeEvent>& events) {
    std::vector<std::string> texts;
    for (const NodeEvent& e : events) {
      if (const auto* m = std::get_if<ev::MessageReceived>(&e); m != nullptr && m->link_id == link) {
        texts.push_back(text_of(m->payload));
      }
    }
    return texts;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        watch_b.drain();
        return messages_on(watch_b.data).size() >= MESSAGES;
      },
      20000ms))
      << "B's data channel got " << messages_on(watch_b.data).size() << " of " << MESSAGES << " messages";
  const auto texts = messages_on(watch_b.data);
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(MESSAGES));
  for (int i = 0; i < MESSAGES; ++i) EXPECT_EQ(texts[i], "message " + std::to_string(i));
  EXPECT_TRUE(messages_on(watch_b.control).empty()) << "messages go to the data channel";

  // A 1 MiB resource: one byte more than a segment holds, so it may come
  // in more than one; the application joins them in segment order.
  Bytes data = quonet_core::system_random().bytes(1 << 20);
  {
    auto snapshot = lock_or_recover(*a.core())->prepare_resource_offer(link);
    ASSERT_TRUE(snapshot);
    // The costly part runs without the core lock.
    auto built = quonet_core::node::NodeCore::build_resource_offer(*snapshot, data, std::nullopt, true,
                                                                   quonet_core::system_random());
    ASSERT_TRUE(built);
    auto committed = lock_or_recover(*a.core())->commit_resource_offer(std::move(*built));
    ASSERT_TRUE(committed);
    hand_over(a, std::move(committed->second));
  }
  std::map<std::uint32_t, Bytes> segments;
  std::uint32_t total = 0;
  const bool arrived = wait_until(
      [&] {
        watch_b.drain();
        for (const NodeEvent& e : watch_b.control) {
          const auto* done = std::get_if<ev::ResourceCompleted>(&e);
          if (done == nullptr || done->outgoing || !(done->link_id == link)) continue;
          segments.emplace(done->segment_index, done->data);
          total = done->total_segments;
        }
        return total != 0 && segments.size() == total;
      },
      60000ms);
  ASSERT_TRUE(arrived) << segments.size() << " of " << total << " segments arrived";
  Bytes joined;
  for (const auto& [index, part] : segments) joined.insert(joined.end(), part.begin(), part.end());
  EXPECT_EQ(joined.size(), data.size());
  EXPECT_EQ(quonet_core::to_hex(quonet_core::full_hash(joined)), quonet_core::to_hex(quonet_core::full_hash(data)));
  bool progress = false;
  for (const NodeEvent& e : watch_b.data) {
    if (const auto* p = std::get_if<ev::ResourceProgress>(&e); p != nullptr && !p->outgoing && p->link_id == link) {
      progress = true;
    }
  }
  EXPECT_TRUE(progress) << "no ResourceProgress on B's data channel";
  for (const NodeEvent& e : watch_b.data) {
    EXPECT_FALSE(std::holds_alternative<ev::ResourceCompleted>(e)) << "completion goes to the control channel";
  }
  EXPECT_TRUE(watch_a.wait_for<ev::ResourceCompleted>([&](const ev::ResourceCompleted& e) {
    return e.outgoing && e.link_id == link && e.segment_index == total;
  })) << "the sender never saw its resource proven";

  // A request and its response.
  const Bytes body{0xC4, 3, 'a', 'b', 'c'};
  Hash16 request_id{};
  {
    auto sent = lock_or_recover(*a.core())->send_link_request(link, "/echo", quonet_core::ByteView(body));
    ASSERT_TRUE(sent);
    request_id = sent->first;
    hand_over(a, std::move(sent->second));
  }
  auto request = watch_b.wait_for<ev::RequestReceived>(
      [&](const ev::RequestReceived& r) { return r.request_id == request_id; }, true, 10000ms);
  ASSERT_TRUE(request) << "the request never reached B's control channel";
  EXPECT_EQ(request->path, "/echo");
  EXPECT_EQ(request->data, body);
  const Bytes answer{0xC4, 2, 'o', 'k'};
  {
    auto sent = lock_or_recover(*b.core())->send_response(request->link_id, request_id, answer);
    ASSERT_TRUE(sent);
    hand_over(b, std::move(*sent));
  }
  auto response = watch_a.wait_for<ev::ResponseReceived>(
      [&](const ev::ResponseReceived& r) { return r.request_id == request_id; }, true, 10000ms);
  ASSERT_TRUE(response) << "the response never reached A";
  EXPECT_EQ(response->data, answer);
}

// The name and id of the thread that runs the node's runtime.
std::pair<std::string, std::thread::id> node_thread(VarimeshNode& node) {
  std::promise<std::pair<std::string, std::thread::id>> seen;
  auto future = seen.get_future();
  asio::post(*node.node_executor(), [&seen] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value({name, std::this_thread::get_id()});
  });
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
  return future.get();
}

TEST_F(NodeHandle, LinkCarriesMessagesResourceAndRequest) {
  auto a = make_node();
  auto b = make_node();
  ASSERT_TRUE(a->start_driver());
  ASSERT_TRUE(b->start_driver());
  const auto thread_a = node_thread(*a);
  const auto thread_b = node_thread(*b);
  EXPECT_EQ(thread_a.first, "varimesh-node");
  EXPECT_EQ(thread_b.first, "varimesh-node");
  EXPECT_NE(thread_a.second, thread_b.second) << "each node runs on a thread of its own";
  join(*a, *b);
  const Announced served = announce_destination(*b, "served", true);
  EventWatch watch_a{*a};
  ASSERT_TRUE(
      watch_a.wait_for<ev::PathFound>([&](const ev::PathFound& p) { return p.destination_hash == served.hash; }));
  exercise_link(*a, *b, served);
  ASSERT_TRUE(a->stop_node());
  ASSERT_TRUE(b->stop_node());
}

TEST_F(NodeHandle, LinkThroughARelayingNode) {
  auto a = make_node();
  auto relay = make_node(relaying());
  auto b = make_node();
  for (auto* n : {a.get(), relay.get(), b.get()}) ASSERT_TRUE(n->start_driver());
  join(*a, *relay);
  join(*relay, *b);
  const Announced served = announce_destination(*b, "served", true);
  EventWatch watch_a{*a};
  auto found = watch_a.wait_for<ev::PathFound>(
      [&](const ev::PathFound& p) { return p.destination_hash == served.hash; }, true, 8000ms);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hops, 2);
  exercise_link(*a, *b, served);
  for (auto* n : {a.get(), relay.get(), b.get()}) EXPECT_TRUE(n->stop_node());
}

TEST_F(NodeHandle, Lifecycle) {
  RecordCapture log;
  {
    auto never = make_node();
    EXPECT_EQ(never->send_output(NodeOutput{}), TrySend::Closed) << "nothing runs to take the batch";
    ASSERT_TRUE(never->stop_node());
    EXPECT_FALSE(log.messages_containing("VarimeshNode stopped").empty());
  }
  auto node = make_node();
  bool fail = true;
  node->set_runtime_services(
      [&](ServicesContext&) -> std::expected<std::vector<InterfaceEntry>, quonet_std::RuntimeError> {
        if (fail) return std::unexpected(quonet_std::RuntimeError::configuration("port in use"));
        return std::vector<InterfaceEntry>{};
      });
  auto first = node->start_driver();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "configuration error: port in use");
  EXPECT_FALSE(node->running());
  fail = false;
  ASSERT_TRUE(node->start_driver()) << "a failed start leaves the node startable";
  EXPECT_EQ(node->send_output(NodeOutput{}), TrySend::Sent);
  auto again = node->start_driver();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, quonet_std::RuntimeError::Kind::NodeAlreadyRunning);
  EXPECT_EQ(again.error().text(), "node event loop is already running");
  EXPECT_TRUE(node->running());
  // An event of the first run that the application has not read yet.
  NodeOutput first_run;
  first_run.events.emplace_back(ev::InterfaceDown{61});
  hand_over(*node, std::move(first_run));
  ASSERT_TRUE(node->stop_node());
  ASSERT_TRUE(node->start_driver()) << "a stopped node starts again";
  NodeOutput second_run;
  second_run.events.emplace_back(ev::InterfaceDown{62});
  hand_over(*node, std::move(second_run));
  EventWatch watch{*node};
  ASSERT_TRUE(watch.wait_for<ev::InterfaceDown>([](const ev::InterfaceDown& e) { return e.interface == 62; }))
      << "the application gets no events after a restart";
  ASSERT_EQ(watch.control.size(), 2u);
  EXPECT_EQ(std::get<ev::InterfaceDown>(watch.control[0]).interface, 61u) << "kept across the restart, in order";
  ASSERT_TRUE(node->stop_node());
}

// A node that stops within a count's window still tells the count: its
// tick does not come again.
TEST_F(NodeHandle, AStoppingNodeTellsTheCountsItsLinesHold) {
  RecordCapture log;
  auto node = make_node();
  node->set_runtime_services(
      [](ServicesContext&) -> std::expected<std::vector<InterfaceEntry>, quonet_std::RuntimeError> {
        return std::vector<InterfaceEntry>{};
      });
  ASSERT_TRUE(node->start_driver());
  {
    auto core = lock_or_recover(*node->core());
    const std::uint64_t now = core->transport.clock.now_ms();
    for (int i = 0; i < 3; ++i)
      (void)core->transport.pass_peer_line(quonet_core::transport::PeerLine::DroppedLinkRequest, 5, now);
  }
  ASSERT_TRUE(node->stop_node());
  EXPECT_EQ(log.messages_containing("Dropped link request: 2 more since the last report").size(), 1u);
}

TEST_F(NodeHandle, BuiltNodeStartsAndStops) {
  RecordCapture log;
  TempDir dir;
  NodeBuilder builder;
  builder.storage_dir = dir.path() / "storage";
  builder.config = quonet_std::config::Config{};
  builder.enable_transport = true;
  quonet_std::config::InterfaceConfig off;
  off.name = "spare";
  off.type = "UDPInterface";
  off.enabled = false;
  builder.interfaces.push_back(off);
  auto built = build_driver(std::move(builder));
  ASSERT_TRUE(built) << built.error().text();
  auto node = assemble_node(std::move(*built));
  made_cores().push_back(node->core());
  ASSERT_TRUE(node->start_driver());
  EXPECT_EQ(node->next_interface_id()->load(), 1u) << "ids after start begin above the configured interfaces";
  EXPECT_FALSE(log.messages_containing("Node started with 0 interface(s), transport enabled").empty());
  EXPECT_EQ(node->node_storage_path(), dir.path() / "storage");
  const Hash16 id = node->transport_identity_hash();
  ASSERT_TRUE(node->stop_node());
  std::ifstream file(dir.path() / "storage" / "transport_identity", std::ios::binary);
  const Bytes key((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto identity = quonet_core::identity_from_private_key(key);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->hash(), id);
}

// Two nodes in one process, each built with its own label: what the build,
// the start, each node's interface task and its loop write (through the
// process-wide functions, on the caller's thread and on the node's) carries
// that label.
TEST_F(NodeHandle, BuiltNodesLabelTheirRecords) {
  REQUIRE_LOOPBACK();
  // A listening socket nobody accepts on: each client connects at once.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  RecordCapture log;
  TempDir dir;
  std::vector<std::unique_ptr<VarimeshNode>> nodes;
  for (const std::string label : {"alpha", "beta"}) {
    NodeBuilder builder;
    builder.storage_dir = dir.path() / label;
    builder.config = quonet_std::config::Config{};
    builder.settings.logger.set_label(label);
    quonet_std::config::InterfaceConfig uplink;
    uplink.name = "uplink " + label;
    uplink.type = "TCPClientInterface";
    uplink.target_host = "127.0.0.1";
    uplink.target_port = port;
    builder.interfaces.push_back(uplink);
    auto built = build_driver(std::move(builder));
    ASSERT_TRUE(built) << built.error().text();
    nodes.push_back(assemble_node(std::move(*built)));
    VarimeshNode& node = *nodes.back();
    made_cores().push_back(node.core());
    // The interfaces are built by the runtime's services, as in the daemon.
    node.set_runtime_services(runtime_services({.core = node.core(), .interface_stats = node.interface_stats()}));
    ASSERT_TRUE(node.start_driver());
  }
  const auto labels_of = [&](std::string_view text) {
    std::set<std::string> labels;
    for (const auto& e : log.messages_containing(text)) labels.insert(e.label);
    return labels;
  };
  const std::set<std::string> both{"alpha", "beta"};
  EXPECT_EQ(labels_of("Generated new transport identity"), both) << "the build's";
  EXPECT_EQ(labels_of("Node started with 1 interface(s)"), both) << "the start's";
  const std::string connected = ": connected to 127.0.0.1";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (labels_of(connected) != both && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(labels_of(connected), both) << "each interface task's";
  for (auto& node : nodes) ASSERT_TRUE(node->stop_node());
  EXPECT_EQ(labels_of("Node shutdown requested"), both) << "the loop's";
  ::close(listener);
}

TEST_F(NodeHandle, UnderivableAccessCodeFailsTheStart) {
  RecordCapture log;
  NodeOptions options;
  quonet_std::config::InterfaceConfig c;
  c.name = "radio";
  c.type = "KISSInterface";
  c.passphrase = "do not print me";
  c.ifac_size = 65;
  options.settings.interface_configs.push_back(c);
  auto node = make_node(std::move(options));
  auto started = node->start_driver();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("configuration error: Failed to create IFAC config: "))
      << started.error().text();
  EXPECT_FALSE(node->running());
  for (const auto& r : log.entries()) EXPECT_EQ(r.message.find("do not print me"), std::string::npos);
}

TEST_F(NodeHandle, LoopFailureStillSavesAndReportsIt) {
  TempDir dir;
  auto node = make_node(stored_at(dir.path()));
  node->set_discovery_handler([](SharedCore&, const ev::AnnounceReceived&, const quonet_core::transport::IfacTable&) {
    throw std::runtime_error("discovery exploded");
  });
  ASSERT_TRUE(node->start_driver());
  auto peer = make_node();
  ASSERT_TRUE(peer->start_driver());
  join(*node, *peer);
  // The peer's announce reaches the node, whose discovery handler then fails.
  const Hash16 learned = announce_from(*peer, "doomed");
  ASSERT_TRUE(wait_until([&] {
    return lock_or_recover(*node->core())->transport.storage.get_known_identity(learned) != nullptr;
  })) << "the announce never arrived";
  auto stopped = node->stop_node();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "task error: runner panicked: discovery exploded");
  EXPECT_EQ(python_storage_check(dir.path(), {learned}).substr(0, 2), "ok");
  EXPECT_TRUE(peer->stop_node());
}

// What a test makes the node learn: a destination it knows the identity of
// and a packet it has seen, one in each table the final save writes.
struct Learned {
  Hash16 destination;
  quonet_core::Hash32 packet_hash;
};

Learned learn(VarimeshNode& node, std::uint8_t n) {
  Learned learned{};
  learned.destination.fill(n);
  learned.packet_hash.fill(n);
  quonet_core::transport::KnownIdentity record;
  record.public_key = quonet_core::get_public_key(quonet_core::generate_identity(quonet_core::system_random()));
  auto core = lock_or_recover(*node.core());
  core->transport.storage.insert_known_identity(learned.destination, record);
  core->transport.storage.add_packet_hash(learned.packet_hash);
  return learned;
}

// A node built over the directory loaded each of them.
void expect_loaded(const std::filesystem::path& dir, const std::vector<Learned>& learned) {
  auto node = make_node(stored_at(dir));
  auto core = lock_or_recover(*node->core());
  for (const Learned& l : learned) {
    EXPECT_NE(core->transport.storage.get_known_identity(l.destination), nullptr)
        << quonet_core::to_hex(l.destination) << " lost";
    EXPECT_TRUE(core->transport.storage.has_packet_hash(l.packet_hash))
        << quonet_core::to_hex(l.packet_hash) << " lost";
  }
}

// How many threads or processes wait for the flock of a storage directory's
// lock file, as the kernel lists them ("->" marks a waiter).
std::size_t directory_lock_waiters(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat((dir / quonet_std::DirectoryLock::LOCK_FILE_NAME).c_str(), &st) != 0) return 0;
  const std::string file = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  std::size_t waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) ++waiters;
  }
  return waiters;
}

TEST_F(NodeHandle, TheFinalSaveWritesWithTheCoreFree) {
  TempDir dir;
  auto node = make_node(stored_at(dir.path()));
  ASSERT_TRUE(node->start_driver());
  const Learned learned = learn(*node, 1);
  // The test holds the storage directory's lock: the final save, once it
  // has its snapshot, waits for it as it would for a slow disk.
  auto held = std::make_optional(quonet_std::DirectoryLock::acquire(dir.path()));
  ASSERT_TRUE(*held);
  auto stopped = std::async(std::launch::async, [&] { return node->stop_node(); });
  const bool saving = wait_until([&] { return directory_lock_waiters(dir.path()) > 0; }, 10000ms);
  // Meanwhile another thread (an RPC handler, the application) takes the
  // core. The save is kept waiting for up to 2 s: an uncontended lock takes
  // microseconds, so only a save that holds the core misses that.
  std::promise<Clock::duration> took;
  std::thread taker([&] {
    const auto start = Clock::now();
    { auto core = lock_or_recover(*node->core()); }
    took.set_value(Clock::now() - start);
  });
  auto taken = took.get_future();
  const bool free = taken.wait_for(2s) == std::future_status::ready;
  const bool still_saving = stopped.wait_for(0s) == std::future_status::timeout;
  held.reset();
  taker.join();
  ASSERT_TRUE(saving) << "the final save never waited for the storage directory";
  EXPECT_TRUE(free) << "the core stayed locked while the save was writing";
  EXPECT_TRUE(still_saving) << "the core was taken only after the save";
  ASSERT_TRUE(stopped.get());
  expect_loaded(dir.path(), {learned});
}

// A final save that fails says so, keeps what the disk held, and leaves the
// tables it could not write dirty: the next save writes them.
TEST_F(NodeHandle, AFailedFinalSaveIsReportedAndLosesNothing) {
  struct Case {
    const char* name;
    // Replaced by a directory, which no save can open or rename over.
    const char* obstructed;
    bool known_saved;
    bool hashes_saved;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"the directory cannot be locked",
       ".lock",
       false,
       false,
       {"Failed to save known_destinations: storage error: Failed to lock storage dir: ",
        "Failed to save packet_hashlist: storage error: Failed to lock storage dir: "}},
      {"one table cannot be replaced",
       "packet_hashlist",
       true,
       false,
       {"Failed to save packet_hashlist: storage error: Failed to rename temp file: "}},
      {"the known destinations alone cannot be replaced",
       "known_destinations",
       false,
       true,
       {"Failed to save known_destinations: storage error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto node = make_node(stored_at(dir.path()));
    const Learned first = learn(*node, 1);
    ASSERT_TRUE(node->start_driver());
    ASSERT_TRUE(node->stop_node());
    auto bytes = [&](const char* name) { return quonet_std::read_file(dir / name).value().value_or(Bytes{}); };
    const Bytes known_before = bytes("known_destinations");
    ASSERT_FALSE(known_before.empty());
    const Bytes hashes_before = bytes("packet_hashlist");
    const std::filesystem::path obstructed = dir / c.obstructed;
    std::filesystem::remove(obstructed);
    std::filesystem::create_directories(obstructed / "kept");

    const Learned second = learn(*node, 2);
    ASSERT_TRUE(node->start_driver());
    RecordCapture log;
    auto stopped = node->stop_node();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "storage error: the final save of the storage tables failed");
    for (const std::string& error : c.errors) EXPECT_EQ(log.messages_containing(error).size(), 1u) << error;
    {
      auto core = lock_or_recover(*node->core());
      EXPECT_EQ(node->holder()->persistence->known_destinations_dirty(), !c.known_saved);
      EXPECT_EQ(core->transport.storage.packet_hashes_changed(), !c.hashes_saved);
    }
    if (!c.known_saved && std::string_view(c.obstructed) != "known_destinations") {
      EXPECT_EQ(bytes("known_destinations"), known_before);
    }
    if (!c.hashes_saved && std::string_view(c.obstructed) != "packet_hashlist") {
      EXPECT_EQ(bytes("packet_hashlist"), hashes_before);
    }
    EXPECT_TRUE(std::filesystem::is_directory(obstructed / "kept"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }

    std::filesystem::remove_all(obstructed);
    ASSERT_TRUE(node->start_driver());
    ASSERT_TRUE(node->stop_node()) << "the next save writes what the failed one could not";
    expect_loaded(dir.path(), {first, second});
  }
}

// A processor whose first tick holds the node thread for a while.
// The first tick holds the node thread for 3 s, far longer than a dropped
// handle waits, so that a drop that waited for the thread stands out from a
// busy machine's slowness.
struct SlowFirstTick final : CoreProcessor {
  std::shared_ptr<std::atomic<bool>> entered;
  std::shared_ptr<std::atomic<bool>> left = std::make_shared<std::atomic<bool>>(false);
  explicit SlowFirstTick(std::shared_ptr<std::atomic<bool>> flag) : entered(std::move(flag)) {}
  NodeOutput on_event(StdNodeCore&, const NodeEvent&) override { return {}; }
  NodeOutput on_tick(StdNodeCore&, std::uint64_t) override {
    if (!entered->exchange(true)) {
      std::this_thread::sleep_for(3000ms);
      left->store(true);
    }
    return {};
  }
};

TEST_F(NodeHandle, DroppedRunningHandleReturnsSoonAndSavesNothing) {
  TempDir dir;
  auto node = make_node(stored_at(dir.path()));
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto processor = std::make_unique<SlowFirstTick>(entered);
  const auto left = processor->left;
  node->install_core_processor(std::move(processor));
  {
    // Something to save, were anything saved.
    quonet_core::transport::KnownIdentity record;
    record.public_key = quonet_core::get_public_key(quonet_core::generate_identity(quonet_core::system_random()));
    lock_or_recover(*node->core())->transport.storage.insert_known_identity(Hash16{1}, record);
  }
  ASSERT_TRUE(node->start_driver());
  ASSERT_TRUE(wait_until([&] { return entered->load(); }));
  std::weak_ptr<SharedCore> core = node->core();
  const auto start = Clock::now();
  node.reset();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 350ms) << "the drop waits its bound for the thread";
  EXPECT_FALSE(left->load()) << "the drop returned only once the stuck tick was over";
  // The runtime lets go of the core once its thread is free again.
  EXPECT_TRUE(wait_until([&] { return core.expired(); }, 10000ms));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_destinations"));
}

// An interface whose far end the test holds.
struct TestInterface {
  InterfaceHandle handle;
  InterfaceId id;
};

TestInterface add_test_interface(VarimeshNode& node, InterfaceSettings settings, SharedAirtimeBudget budget = nullptr,
                                 bool via_channel = true, std::vector<InterfaceEntry>* list = nullptr) {
  auto pair =
      make_interface_pair(long_lived_queue_executor(), std::move(settings), std::move(budget), node.holder()->clock);
  const InterfaceId id = pair.entry.interface_id;
  if (list != nullptr) {
    list->push_back(std::move(pair.entry));
  } else if (via_channel) {
    EXPECT_EQ(node.send_new_interface(std::move(pair.entry)), TrySend::Sent);
  }
  return TestInterface{std::move(pair.handle), id};
}

// A running node's new interface, once the core has registered it.
TestInterface add_registered_interface(VarimeshNode& node, InterfaceId id, std::string name,
                                       SharedAirtimeBudget budget = nullptr) {
  InterfaceSettings s;
  s.id = id;
  s.name = std::move(name);
  TestInterface added = add_test_interface(node, s, std::move(budget));
  EXPECT_TRUE(wait_until([&] { return lock_or_recover(*node.core())->transport.find_interface(id) != nullptr; }))
      << "interface " << id << " registered";
  return added;
}

std::vector<std::string> received_order(const RecordCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.entries()) {
    if (r.message.starts_with("driver: received")) out.push_back(r.message.substr(r.message.find("iface")));
  }
  return out;
}

// Holds the loop's first tick (its first pass, before any frame can be
// ready) until the test has sent its notice: the notice then waits in its
// channel before the loop first looks at the frames, whatever the timing
// of the two threads.
struct FirstTickWaits final : CoreProcessor {
  std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
  NodeOutput on_event(StdNodeCore&, const NodeEvent&) override { return {}; }
  NodeOutput on_tick(StdNodeCore&, std::uint64_t) override {
    const auto end = Clock::now() + 5s;
    while (!go->load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return {};
  }
};

TEST_F(EventLoop, BusyInterfacesAlternateAndNoticeComesFirst) {
  RecordCapture log;
  auto node = make_node();
  auto first_tick = std::make_unique<FirstTickWaits>();
  const auto notice_sent = first_tick->go;
  node->install_core_processor(std::move(first_tick));
  std::deque<TestInterface> far;
  node->set_runtime_services(
      [&](ServicesContext& context) -> std::expected<std::vector<InterfaceEntry>, quonet_std::RuntimeError> {
        std::vector<InterfaceEntry> list;
        for (InterfaceId id : {1, 2, 3}) {
          InterfaceSettings s;
          s.id = id;
          s.name = "busy" + std::to_string(id);
          auto pair = make_interface_pair(context.queue_executor, s);
          // Six frames wait on 1 and 2 before the loop first looks; 3 stays
          // quiet until its gone-notice has been handled, since the loop
          // polls its sources from a random start and could otherwise take
          // 3's frame first.
          if (id != 3) {
            for (int i = 0; i < 6; ++i) pair.handle.inbound->try_send(Bytes(3, static_cast<std::uint8_t>(id)));
          }
          list.push_back(std::move(pair.entry));
          far.push_back(TestInterface{std::move(pair.handle), id});
        }
        return list;
      });
  ASSERT_TRUE(node->start_driver());
  EXPECT_EQ(node->notify_interface_gone(3), TrySend::Sent);
  notice_sent->store(true);
  ASSERT_TRUE(wait_until([&] { return !log.messages_containing("Interface 3 (busy3) disconnected").empty(); }));
  // A frame that still reaches a gone interface's queue is never handled.
  far[2].handle.inbound->try_send(Bytes(3, 3));
  ASSERT_TRUE(wait_until([&] { return received_order(log).size() >= 12; }));
  std::this_thread::sleep_for(50ms);
  auto order = received_order(log);
  ASSERT_EQ(order.size(), 12u);
  for (std::size_t i = 2; i < 12; ++i) EXPECT_EQ(order[i], order[i - 2]) << i;
  EXPECT_NE(order[0], order[1]);
  for (const auto& line : order) EXPECT_EQ(line.find("iface 3"), std::string::npos) << "the gone interface was read";
  ASSERT_TRUE(node->stop_node());
}

// Samples how many frames a queue holds each time the node's runtime gives
// it a turn, until the queue is empty or it has sampled enough.
struct QueueFillSampler {
  std::shared_ptr<BoundedQueue<Bytes>> queue;
  asio::any_io_executor runtime;
  std::shared_ptr<std::vector<std::size_t>> seen;
  std::shared_ptr<std::atomic<bool>> done;
  void operator()() const {
    const std::size_t queued = queue->capacity() - queue->free_slots();
    seen->push_back(queued);
    if (queued == 0 || seen->size() >= 1'000'000) {
      done->store(true);
      return;
    }
    asio::post(runtime, *this);
  }
};

// A burst longer than a turn of the loop: the runtime's other tasks (the
// interfaces' readers and writers, the RPC server) run while the loop works
// through it, not only once every queue is empty.
TEST_F(EventLoop, AQueuedBurstLeavesTheRuntimeItsTurns) {
  static constexpr std::size_t BURST = 20000;
  auto node = make_node();
  std::optional<TestInterface> far;
  QueueFillSampler sampler{
      nullptr, {}, std::make_shared<std::vector<std::size_t>>(), std::make_shared<std::atomic<bool>>(false)};
  node->set_runtime_services(
      [&](ServicesContext& context) -> std::expected<std::vector<InterfaceEntry>, quonet_std::RuntimeError> {
        InterfaceSettings s;
        s.id = 1;
        s.name = "burst";
        s.inbound_capacity = BURST;
        auto pair = make_interface_pair(context.queue_executor, s);
        for (std::size_t i = 0; i < BURST; ++i) EXPECT_EQ(pair.handle.inbound->try_send(Bytes(3, 1)), TrySend::Sent);
        sampler.queue = pair.handle.inbound;
        sampler.runtime = context.executor;
        asio::post(context.executor, sampler);
        std::vector<InterfaceEntry> list;
        list.push_back(std::move(pair.entry));
        far.emplace(TestInterface{std::move(pair.handle), 1});
        return list;
      });
  ASSERT_TRUE(node->start_driver());
  ASSERT_TRUE(wait_until([&] { return sampler.done->load(); }, 30000ms));
  ASSERT_TRUE(node->stop_node());
  // Without turns the sampler sees the full queue until the loop starts and
  // then, at its next turn, an empty one.
  std::set<std::size_t> partly_worked_through;
  for (std::size_t queued : *sampler.seen) {
    if (queued > 0 && queued < BURST - 1) partly_worked_through.insert(queued);
  }
  EXPECT_GE(partly_worked_through.size(), 5u);
}

TEST_F(EventLoop, EarlyGoneAndLocalClient) {
  RecordCapture log;
  auto node = make_node();
  ASSERT_TRUE(node->start_driver());
  announce_from(*node, "local");

  EXPECT_EQ(node->notify_interface_gone(50), TrySend::Sent);
  ASSERT_TRUE(wait_until([&] { return !log.messages_containing("Interface 50 (unknown) disconnected").empty(); }));
  InterfaceSettings s;
  s.id = 50;
  s.name = "late";
  TestInterface dropped = add_test_interface(*node, s);
  // The dropped entry's writer sees the end of its queue.
  ASSERT_TRUE(wait_until([&] { return !dropped.handle.outbound->queue().is_open(); }));
  EXPECT_TRUE(log.messages_containing("New connection: late (50)").empty());
  TestInterface second = add_test_interface(*node, s);
  ASSERT_TRUE(wait_until([&] { return !log.messages_containing("New connection: late (50)").empty(); }));

  InterfaceSettings local;
  local.id = 51;
  local.name = "client";
  local.local_client = true;
  TestInterface client = add_test_interface(*node, local);
  InterfaceSettings plain;
  plain.id = 52;
  plain.name = "plain";
  TestInterface other = add_test_interface(*node, plain);
  ASSERT_TRUE(wait_until([&] { return other.handle.outbound->try_receive().has_value(); }))
      << "a new interface is announced on";
  EXPECT_TRUE(lock_or_recover(*node->core())->transport.is_local_client(51));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(client.handle.outbound->try_receive()) << "a local client gets no interface-up announces";
  ASSERT_TRUE(node->stop_node());
}

// A connection that closes is forgotten by the core for good: nothing the
// loop does while taking it out of its list (the budgets it writes anew)
// brings its record back, or every connection a peer opened and closed
// would leave one for the core to walk on every call.
TEST_F(EventLoop, AGoneInterfaceLeavesNoRecordInTheCore) {
  RecordCapture log;
  auto node = make_node();
  ASSERT_TRUE(node->start_driver());
  for (InterfaceId id = 60; id < 64; ++id) {
    SCOPED_TRACE(id);
    InterfaceSettings s;
    s.id = id;
    s.name = fmt::format("gone{}", id);
    TestInterface gone = add_test_interface(*node, s);
    ASSERT_TRUE(
        wait_until([&] { return !log.messages_containing(fmt::format("New connection: gone{}", id)).empty(); }));
    EXPECT_NE(lock_or_recover(*node->core())->transport.find_interface(id), nullptr);
    EXPECT_EQ(node->notify_interface_gone(id), TrySend::Sent);
    // The loop lets go of the entry last: its writer sees the end.
    ASSERT_TRUE(wait_until([&] { return !gone.handle.outbound->queue().is_open(); }));
    EXPECT_EQ(lock_or_recover(*node->core())->transport.find_interface(id), nullptr);
  }
  ASSERT_TRUE(node->stop_node());
}

struct TickCounter final : CoreProcessor {
  std::shared_ptr<std::vector<Clock::time_point>> ticks;
  std::optional<std::int64_t> wake_in;  // ms after now; none: no wake-up
  NodeOutput on_event(StdNodeCore&, const NodeEvent&) override { return {}; }
  NodeOutput on_tick(StdNodeCore&, std::uint64_t now_ms) override {
    ticks->push_back(Clock::now());
    NodeOutput out;
    if (wake_in) out.next_wake_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms) + *wake_in);
    return out;
  }
};

// Median gap between ticks seen while the node runs for `run`, and the
// median lateness of this thread's own 1 ms sleeps meanwhile: how late a
// busy machine wakes anyone now, allowed for on top of a timer's due time.
struct TickGaps {
  std::int64_t gap_ms = std::numeric_limits<std::int64_t>::max();
  std::int64_t late_ms = 0;
};

TickGaps tick_gap(std::optional<std::int64_t> wake_in, std::chrono::milliseconds run) {
  auto node = make_node();
  auto ticks = std::make_shared<std::vector<Clock::time_point>>();
  auto processor = std::make_unique<TickCounter>();
  processor->ticks = ticks;
  processor->wake_in = wake_in;
  node->install_core_processor(std::move(processor));
  EXPECT_TRUE(node->start_driver());
  std::vector<Clock::duration> late;
  for (const auto until = Clock::now() + run; Clock::now() < until;) {
    const auto asked = Clock::now();
    std::this_thread::sleep_for(1ms);
    late.push_back(Clock::now() - asked - 1ms);
  }
  EXPECT_TRUE(node->stop_node());
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t i = 1; i < ticks->size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>((*ticks)[i] - (*ticks)[i - 1]));
  }
  TickGaps out;
  std::sort(late.begin(), late.end());
  out.late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(late[late.size() / 2]).count();
  if (gaps.empty()) return out;
  std::sort(gaps.begin(), gaps.end());
  out.gap_ms = gaps[gaps.size() / 2].count();
  return out;
}

TEST_F(EventLoop, NodeTimerReArms) {
  // Medians, so that a stall of a loaded machine does not decide.
  const TickGaps thirty = tick_gap(30, 400ms);
  EXPECT_GE(thirty.gap_ms, 29);
  EXPECT_LE(thirty.gap_ms, 45 + 2 * thirty.late_ms) << "sleeps " << thirty.late_ms << " ms late";
  const TickGaps idle = tick_gap(5000, 2200ms);
  EXPECT_GE(idle.gap_ms, 999) << "at least one tick a second, and no more";
  EXPECT_LE(idle.gap_ms, 1100 + 2 * idle.late_ms) << "sleeps " << idle.late_ms << " ms late";
  // A wake-up already due re-arms 1 ms ahead, not at the idle tick. A loop
  // ticking every millisecond is what a busy machine's scheduler holds back
  // most (tens of ms between its turns on two loaded cores), so it is held
  // against the idle tick measured here, not against the millisecond.
  for (const std::int64_t wake_in : {std::int64_t{0}, std::int64_t{-50}}) {
    const TickGaps due = tick_gap(wake_in, 300ms);
    EXPECT_LT(due.gap_ms, std::max<std::int64_t>(3 + 2 * due.late_ms, idle.gap_ms / 4))
        << "wake-up in " << wake_in << " ms; sleeps " << due.late_ms << " ms late";
  }
}

// Ticks are counted from the loop thread and read by the test while the
// node runs; an event in a dispatched batch asks for a wake-up soon.
struct WakeOnEvent final : CoreProcessor {
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
  NodeOutput on_event(StdNodeCore& core, const NodeEvent&) override {
    NodeOutput out;
    out.next_wake_ms = core.transport.clock.now_ms() + 100;
    return out;
  }
  NodeOutput on_tick(StdNodeCore& core, std::uint64_t) override {
    ticks->fetch_add(1);
    NodeOutput out;
    out.next_wake_ms = core.transport.clock.now_ms() + 60'000;
    return out;
  }
};

TEST_F(EventLoop, AnEarlierWakeUpAskedByADispatchWins) {
  auto node = make_node();
  auto processor = std::make_unique<WakeOnEvent>();
  auto ticks = processor->ticks;
  node->install_core_processor(std::move(processor));
  ASSERT_TRUE(node->start_driver());
  ASSERT_TRUE(wait_until([&] { return ticks->load() >= 1; }));
  // Mid-way to the next idle tick, a second away.
  std::this_thread::sleep_for(150ms);
  const int before = ticks->load();
  NodeOutput batch;
  batch.events.emplace_back(quonet_core::node::event::PathFound{});
  const auto sent = Clock::now();
  ASSERT_EQ(node->send_output(std::move(batch)), TrySend::Sent);
  ASSERT_TRUE(wait_until([&] { return ticks->load() > before; }, 2000ms));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 700) << "the batch's 100 ms, not the idle tick about 850 ms away";
  ASSERT_TRUE(node->stop_node());
}

// A peer lost when none was counted leaves the count at zero, so the next
// peer up counts one, not zero after a wrap-around.
TEST_F(EventLoop, PeerLostAtCountZeroStaysAtZero) {
  auto node = make_node();
  ASSERT_TRUE(node->start_driver());
  TestInterface iface = add_registered_interface(*node, 9, "auto");
  auto peer_count = [&]() { return lock_or_recover(*node->core())->transport.find_interface(9)->peer_count; };
  Hash16 peer{};
  peer[0] = 7;
  ASSERT_EQ(node->send_peer_event(PeerEvent{9, false, peer}), TrySend::Sent);
  ASSERT_EQ(node->send_peer_event(PeerEvent{9, true, peer}), TrySend::Sent);
  ASSERT_TRUE(wait_until([&] { return peer_count().has_value(); }));
  EXPECT_EQ(peer_count(), std::optional<std::uint64_t>(1));
  ASSERT_EQ(node->send_peer_event(PeerEvent{9, false, peer}), TrySend::Sent);
  ASSERT_TRUE(wait_until([&] { return !peer_count().has_value(); })) << "no peers: no count";
  ASSERT_TRUE(node->stop_node());
}

TEST_F(EventLoop, RetryTimerFiresWhenTheAirtimeAllows) {
  auto node = make_node();
  ASSERT_TRUE(node->start_driver());
  auto budget = std::make_shared<TrackedMutex<AirtimeBudget>>();
  const std::uint64_t now = node->holder()->clock->now_ms();
  {
    auto b = lock_or_recover(*budget);
    b->bandwidth_hz = 125000;
    b->spreading_factor = 7;
    b->coding_rate = 5;
    b->preamble_symbols = 8;
    b->cap = 1000;
    b->floor = 0;
    // A 10-byte frame needs 42 ms of airtime: 200 ms from now.
    b->credit = -158;
    b->last_update = now;
  }
  TestInterface radio = add_registered_interface(*node, 9, "radio", budget);
  NodeOutput out;
  out.actions.emplace_back(quonet_core::transport::SendPacketAction{9, Bytes(10, 0x42), std::nullopt});
  const auto sent_at = Clock::now();
  const std::uint64_t sent_ms = node->holder()->clock->now_ms();
  ASSERT_EQ(node->send_output(std::move(out)), TrySend::Sent);
  std::optional<OutboundFrame> frame;
  ASSERT_TRUE(wait_until([&] { return (frame = radio.handle.outbound->try_receive()).has_value(); }, 2000ms));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at).count();
  const std::int64_t due = 200 - static_cast<std::int64_t>(sent_ms - now);
  EXPECT_GE(waited, due - 5);
  EXPECT_LT(waited, due + 400) << "the retry timer, not the next second's tick, sent it";
  ASSERT_TRUE(node->stop_node());
}

TEST_F(EventLoop, ShutdownFlushBound) {
  {
    // A shutdown that slept would take the 25 ms settling time more than it
    // must. The quickest of five stops with nothing queued is held against
    // the quickest of five that settle (a frame still queued, taken while
    // they wait), taken in turns on alike nodes: both pay for this machine's
    // load alike.
    RecordCapture log;
    const auto timed_stop = [&](bool frame_queued) {
      RecordCapture stops;
      auto node = make_node();
      EXPECT_TRUE(node->start_driver());
      TestInterface slow = add_registered_interface(*node, 5, "slow");
      std::thread taker;
      if (frame_queued) {
        NodeOutput one;
        one.actions.emplace_back(quonet_core::transport::SendPacketAction{5, Bytes(20, 1), std::nullopt});
        EXPECT_EQ(node->send_output(std::move(one)), TrySend::Sent);
        auto& queue = slow.handle.outbound->queue();
        EXPECT_TRUE(wait_until([&] { return queue.free_slots() < queue.capacity(); }));
        // The far end takes the frame only once the stop has begun.
        taker = std::thread([&] {
          const auto end = Clock::now() + 10s;
          while (stops.messages_containing("Node shutdown requested").empty() && Clock::now() < end) {
            std::this_thread::sleep_for(1ms);
          }
          while (!slow.handle.outbound->try_receive() && Clock::now() < end) std::this_thread::sleep_for(1ms);
        });
      } else {
        std::this_thread::sleep_for(20ms);
      }
      const auto start = Clock::now();
      EXPECT_TRUE(node->stop_node());
      const auto took = Clock::now() - start;
      if (taker.joinable()) taker.join();
      return took;
    };
    auto quickest = std::chrono::steady_clock::duration::max();
    auto settling = quickest;
    for (int i = 0; i < 5; ++i) {
      quickest = std::min(quickest, timed_stop(false));
      settling = std::min(settling, timed_stop(true));
    }
    EXPECT_TRUE(log.messages_containing("shutdown flush bound").empty());
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(quickest + 15ms, settling) << "nothing queued: no sleeping; stops " << ms(quickest) << " ms, settling "
                                         << ms(settling) << " ms";
  }
  RecordCapture log;
  auto node = make_node();
  ASSERT_TRUE(node->start_driver());
  TestInterface stuck = add_registered_interface(*node, 4, "stuck");
  NodeOutput out;
  for (int i = 0; i < 3; ++i) {
    out.actions.emplace_back(quonet_core::transport::SendPacketAction{4, Bytes(20, 1), std::nullopt});
  }
  ASSERT_EQ(node->send_output(std::move(out)), TrySend::Sent);
  const auto start = Clock::now();
  ASSERT_TRUE(node->stop_node());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 600ms);
  auto warnings = log.messages_containing("shutdown flush bound (250 ms) reached with");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.ends_with("packet(s) still queued"));
}

// A frame that found its interface's queue full waits for room; a stop that
// comes meanwhile sends it once the far end takes the frames before it (a
// link's close sent while a transfer filled the queue is such a frame).
TEST_F(EventLoop, ShutdownFlushSendsFramesWaitingForRoom) {
  RecordCapture log;
  auto node = make_node();
  ASSERT_TRUE(node->start_driver());
  InterfaceSettings settings;
  settings.id = 6;
  settings.name = "full";
  settings.buffer_size = 4;
  TestInterface full = add_test_interface(*node, settings);
  ASSERT_TRUE(wait_until([&] { return lock_or_recover(*node->core())->transport.find_interface(6) != nullptr; }));
  NodeOutput out;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    out.actions.emplace_back(quonet_core::transport::SendPacketAction{6, Bytes(20, i), std::nullopt});
  }
  ASSERT_EQ(node->send_output(std::move(out)), TrySend::Sent);
  auto& queue = full.handle.outbound->queue();
  ASSERT_TRUE(wait_until([&] { return queue.free_slots() == 0; }));
  // The far end starts taking frames only once the stop has begun.
  std::vector<Bytes> taken;
  std::atomic<bool> stopped = false;
  std::thread taker([&] {
    const auto end = Clock::now() + 10s;
    while (log.messages_containing("Node shutdown requested").empty() && Clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    // Until the stop is over, and what it left in the queue is taken.
    for (;;) {
      const bool over = stopped.load();
      if (auto frame = full.handle.outbound->try_receive()) {
        taken.push_back(std::move(frame->frame));
      } else if (over || Clock::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  EXPECT_TRUE(node->stop_node());
  stopped = true;
  taker.join();
  std::vector<std::uint8_t> order;
  for (const Bytes& frame : taken) order.push_back(frame.empty() ? 0 : frame[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6})) << "the frames that waited for room left last";
  EXPECT_TRUE(log.messages_containing("shutdown flush bound").empty());
}

// A frame handed over right before the stop (a tool's link close) meets the
// stop in the loop's same pass, its writer not yet woken. The writer takes it
// at once given its turn: the frame leaves, and the stop does not sleep the
// settle time that waits for writers still busy. The node thread is held
// while the frame and the stop are handed over, so that the loop always
// finds both together; the quickest of three such stops must beat the
// settle time, which a stop that settles can never do.
TEST_F(EventLoop, ShutdownRightAfterAFrameLetsItsWriterTakeItWithoutSettling) {
  auto b = make_node();
  ASSERT_TRUE(b->start_driver());
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    auto a = make_node();
    ASSERT_TRUE(a->start_driver());
    MemoryLink link =
        make_memory_link(*a->node_executor(), link_side(*a, "to-b"), *b->node_executor(), link_side(*b, "to-a"));
    const InterfaceId id = link.a.interface_id;
    ASSERT_EQ(a->send_new_interface(std::move(link.a)), TrySend::Sent);
    ASSERT_EQ(b->send_new_interface(std::move(link.b)), TrySend::Sent);
    ASSERT_TRUE(wait_until([&] { return lock_or_recover(*a->core())->transport.find_interface(id) != nullptr; }));
    std::atomic<bool> holding = false;
    std::atomic<bool> release = false;
    asio::post(*a->node_executor(), [&] {
      holding = true;
      const auto end = Clock::now() + 10s;
      while (!release && Clock::now() < end) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));
    NodeOutput out;
    out.actions.emplace_back(quonet_core::transport::SendPacketAction{id, Bytes(20, 1), std::nullopt});
    ASSERT_EQ(a->send_output(std::move(out)), TrySend::Sent);
    Clock::time_point stopped;
    std::thread stopper([&] {
      EXPECT_TRUE(a->stop_node());
      stopped = Clock::now();
    });
    // The stop's signal goes out at once; the loop is let go well after it.
    std::this_thread::sleep_for(50ms);
    const auto released = Clock::now();
    release = true;
    stopper.join();
    quickest = std::min(quickest, stopped - released);
    EXPECT_EQ(link.control.carried_a_to_b(), 1u) << "round " << round << ": the frame did not leave";
  }
  ASSERT_TRUE(b->stop_node());
  EXPECT_LT(quickest, SHUTDOWN_FLUSH_SETTLE)
      << "every stop slept the settle time: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(quickest).count() << " ms";
}

// Batches handed over just before a stop all leave, however the stop meets
// the loop (before its first wait, with a batch parked, or mid-pass).
TEST_F(EventLoop, ShutdownDispatchesEveryBatchSentBeforeIt) {
  auto node = make_node();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(node->start_driver());
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    for (InterfaceId i = 0; i < 5; ++i) {
      NodeOutput out;
      out.events.emplace_back(ev::InterfaceDown{100 + i});
      hand_over(*node, std::move(out));
    }
    ASSERT_TRUE(node->stop_node());
    EventWatch watch{*node};
    watch.drain();
    std::vector<InterfaceId> seen;
    for (const NodeEvent& e : watch.control) {
      if (const auto* down = std::get_if<ev::InterfaceDown>(&e)) seen.push_back(down->interface);
    }
    ASSERT_EQ(seen, (std::vector<InterfaceId>{100, 101, 102, 103, 104})) << "round " << round;
  }
}

TEST_F(EventLoop, NoSecondFlushWhileAWriteIsInFlight) {
  RecordCapture log;
  TempDir dir;
  NodeOptions options = stored_at(dir.path());
  options.settings.flush_interval_secs = 1;
  auto node = make_node(std::move(options));
  {
    quonet_core::transport::KnownIdentity record;
    record.public_key = quonet_core::get_public_key(quonet_core::generate_identity(quonet_core::system_random()));
    lock_or_recover(*node->core())->transport.storage.insert_known_identity(Hash16{7}, record);
  }
  // The test holds the storage directory's lock, so the flush that starts
  // after one second waits for it, and is still in flight when the flush
  // timer fires again a second later.
  auto held = std::make_optional(quonet_std::DirectoryLock::acquire(dir.path()));
  ASSERT_TRUE(*held);
  ASSERT_TRUE(node->start_driver());
  std::this_thread::sleep_for(2300ms);
  auto saved = [&] { return log.messages_containing("known destinations to storage").size(); };
  EXPECT_EQ(saved(), 0u);
  held.reset();
  ASSERT_TRUE(wait_until([&] { return saved() > 0; }, 3000ms)) << "the flush never finished";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(saved(), 1u) << "a second write was started while the first was in flight";
  ASSERT_TRUE(node->stop_node());
  EXPECT_EQ(python_storage_check(dir.path(), {Hash16{7}}, false).substr(0, 2), "ok");
}

}  // namespace

namespace {

// A loopback listener the test owns; the port is the kernel's choice.
struct PlainListener {
  int fd = -1;
  std::uint16_t port = 0;
  PlainListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~PlainListener() { ::close(fd); }
};

// The configured TCP interfaces reach the event loop through the node's own
// queues: the client as a start entry, accepted connections over the
// new-interface channel.
TEST_F(EventLoop, BuiltTcpInterfacesRegisterWithTheLoop) {
  REQUIRE_LOOPBACK();
  RecordCapture log;
  PlainListener far_end;
  quonet_std::config::InterfaceConfig client;
  client.name = "out";
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = far_end.port;
  quonet_std::config::InterfaceConfig server;
  server.name = "Hub";
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  server.listen_port = 0;
  NodeOptions options;
  options.settings.interface_configs = {client, server};
  auto node = make_node(std::move(options));
  node->set_runtime_services(
      [&](ServicesContext& services) -> std::expected<std::vector<InterfaceEntry>, quonet_std::RuntimeError> {
        const InterfaceBuildContext context = interface_build_context(services);
        std::vector<InterfaceEntry> list;
        for (std::size_t i = 0; i < services.interface_configs->size(); ++i) {
          auto built = build_interface(i, (*services.interface_configs)[i], context);
          if (!built) return std::unexpected(built.error());
          for (auto& e : *built) list.push_back(std::move(e));
        }
        return list;
      });
  ASSERT_TRUE(node->start_driver());
  // The client reaches the test's listener.
  ASSERT_TRUE(wait_until([&] {
    pollfd p{far_end.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  ASSERT_TRUE(wait_until([&] { return !log.messages_containing("TCP server listening on 127.0.0.1:").empty(); }));
  const std::string line = log.messages_containing("TCP server listening on 127.0.0.1:")[0].message;
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(wait_until([&] { return !log.messages_containing("New connection: tcp_server/127.0.0.1:").empty(); }));
  // The accepted connection took the first id after the two configured ones.
  EXPECT_FALSE(log.messages_containing("New connection: tcp_server/127.0.0.1:").empty());
  const auto accepted = log.messages_containing("New connection: tcp_server/127.0.0.1:")[0].message;
  EXPECT_NE(accepted.find("(2)"), std::string::npos) << accepted;
  ASSERT_TRUE(node->stop_node());
  ::close(peer);
}

}  // namespace
