#pragma once
// Two session cores joined by an in-memory radio: each one's effects become
// the other's events, on one fake clock, so whole sessions between two nodes
// run without BlueZ. Used by the session tests and the benchmarks.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/log.h"
#include "quonet_core/transport/types.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/peer_event.h"
#include "quonet_std/interfaces/ble/session_core.h"

namespace quonet_std::interfaces::ble::testing {

using quonet_core::Bytes;
using quonet_core::Hash16;
namespace log = quonet_core::log;

// As deep as the driver's peer-event channel.
inline constexpr std::size_t RADIO_NOTICE_CAPACITY = 16;

// One timeline of both cores' records and effects, each line stamped with
// the session time: "T NAME k=v ..." for records, "T iface effect" for calls.
class Timeline final : public log::Sink {
 public:
  explicit Timeline(const std::uint64_t& now) : now_(now), previous_(log::sink()) { log::set_sink(this); }
  ~Timeline() override { log::set_sink(previous_); }
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;
  bool enabled(std::string_view target, log::Level) const override {
    return recording && target.starts_with(BLE_LOG_TARGET);
  }
  void write(const log::Record& r) override {
    std::string line = r.event.empty() ? "MSG " + std::string(r.message) : std::string(r.event);
    for (const auto& f : r.fields) {
      line.append(" ").append(f.key).append("=").append(f.value);
    }
    note(line);
  }
  void note(const std::string& line) { lines.push_back(std::to_string(now_) + " " + line); }
  // The lines that contain every one of `parts`.
  std::vector<std::string> with(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; })) {
        out.push_back(l);
      }
    }
    return out;
  }

  std::vector<std::string> lines;
  // Off, the records are neither formatted nor kept.
  bool recording = true;

 private:
  const std::uint64_t& now_;
  log::Sink* previous_;
};

class Radio;
struct Node;

class RadioEffects final : public BleEffects {
 public:
  RadioEffects(Radio& radio, std::size_t node, Node& self) : radio_(radio), node_(node), self_(self) {}
  asio::awaitable<void> spawn_central(const BleAddress& address) override;
  asio::awaitable<void> disconnect_peer(const BleAddress& address) override;
  asio::awaitable<BleAddressClass> read_address_class(const BleAddress&) override { co_return BleAddressClass::Public; }
  asio::awaitable<std::expected<void, std::string>> register_advertisement(std::uint8_t free_slots) override;
  asio::awaitable<void> withdraw_advertisement() override;
  asio::awaitable<bool> notify(quonet_core::ByteView value) override;
  asio::awaitable<void> deliver_inbound(Bytes packet) override;
  bool try_deliver_inbound(Bytes& packet) override;
  asio::awaitable<void> peer_notice(bool up, const Hash16& peer) override;
  asio::awaitable<void> sleep(std::uint64_t ms) override;

 private:
  Radio& radio_;
  std::size_t node_;
  // This node, for the delivery of every packet.
  Node& self_;
};

struct Node {
  BleAddress address{};
  Hash16 identity{};
  std::string name;
  std::shared_ptr<InterfaceStats> stats = std::make_shared<InterfaceStats>();
  std::unique_ptr<RadioEffects> effects;
  std::unique_ptr<BleSessionCore> core;
  std::deque<BleEvent> inbox;
  // Reused for each fragment handed straight to the data path.
  BleEvent peripheral_scratch = PeripheralData{};
  BleEvent central_scratch = CentralData{};
  std::optional<std::uint8_t> advertising;  // free slots of the registered advertisement
  // What the node took in, in order.
  std::vector<Bytes> delivered;
  // With a bounded inbound queue (limit_inbound), packets wait there until
  // the node reads them; without one, every packet is taken at once.
  std::shared_ptr<driver::BoundedQueue<Bytes>> inbound;
  std::optional<driver::QueueReceiver<Bytes>> inbound_rx;
  std::size_t waited_deliveries = 0;
  std::shared_ptr<driver::BoundedQueue<driver::PeerEvent>> notices;
  std::optional<driver::QueueReceiver<driver::PeerEvent>> notice_rx;
  bool cut = false;  // neither sends nor hears anything
};

// A central connection from node `central` to node `peripheral`, as the
// central's connection task and BlueZ would carry it.
struct Connection {
  std::size_t central = 0;
  std::size_t peripheral = 0;
  std::uint64_t mtu = 0;
  std::optional<BleCommandReceiver> commands;
  // The batch last carried; its buffers go back to the channel with the next.
  BleCommandBatch received;
  std::shared_ptr<driver::BoundedQueue<bool>> verdict;
  bool up = false;  // admitted by the central; the identity was written
  bool closed = false;
};

class Radio {
 public:
  Radio(std::uint64_t mtu, Hash16 id_a, Hash16 id_b) : timeline(now), mtu_(mtu) {
    add(ble_address_from_number(1), id_a, "ble_a", 0x1111);
    add(ble_address_from_number(2), id_b, "ble_b", 0x2222);
  }

  void run(asio::awaitable<void> step) {
    io.restart();
    asio::co_spawn(io, std::move(step), asio::detached);
    io.run();
  }

  // Every registered advertisement is heard by the other node.
  void advertise() {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Node& n = nodes[i];
      if (!n.advertising || n.cut) continue;
      const auto record = ble_advert_record(n.identity, *n.advertising);
      AdvertSeen a;
      a.service_listed = true;
      a.address = n.address;
      a.address_class = BleAddressClass::Public;
      a.rssi_present = true;
      a.rssi = -50;
      a.manufacturer_data = Bytes(record.begin(), record.end());
      send(1 - i, std::move(a));
    }
  }

  // Hands queued events to the cores and carries what the connections
  // carry, until nothing moves.
  void pump() { run(exchange()); }

  // The same inside a caller's coroutine, which only the events that must
  // wait for their effects need.
  asio::awaitable<void> exchange() {
    while (!settle()) {
      Node& n = nodes[*declined_];
      declined_.reset();
      co_await n.core->on_event(std::move(n.inbox.front()));
      n.inbox.pop_front();
    }
  }

  // The same as far as it goes without waiting: in rounds, each node's
  // next event to its data path, then every connection carried. True once
  // nothing moves; false at the first event the data path declines, which
  // exchange hands to on_event before the round goes on.
  //
  // A round whose carrying leaves every inbox empty is the last: the data
  // path sends nothing and answers no verdict, so only on_event (outside a
  // settle) gives a connection something new to carry. A further round
  // would find nothing.
  bool settle() {
    if (declined_) return false;
    for (;;) {
      for (; round_node_ < node_at_.size(); ++round_node_) {
        Node& n = node(round_node_);
        if (n.inbox.empty()) continue;
        if (!n.core->on_data_event(n.inbox.front())) {
          declined_ = round_node_++;
          return false;
        }
        n.inbox.pop_front();
      }
      round_node_ = 0;
      for (Connection* c : connection_at_) carry(*c);
      if (quiet()) return true;
    }
  }

  // Gives node `node` an inbound queue of `capacity` packets. The node reads
  // only while its session waits to deliver: the oldest packet, and as many
  // more as leave half the queue filled.
  void limit_inbound(std::size_t node, std::size_t capacity) {
    auto [queue, receiver] = driver::make_bounded_queue<Bytes>(io.get_executor(), capacity);
    nodes[node].inbound = queue;
    nodes[node].inbound_rx.emplace(std::move(receiver));
  }

  // What is still queued for node `node`, read into its delivered list.
  void read_inbound(std::size_t node) {
    Node& n = nodes[node];
    while (auto packet = n.inbound_rx->try_receive()) n.delivered.push_back(std::move(*packet));
  }

  // Ticks both cores every second and serves due dials, adverts heard every
  // second, until `until`.
  void advance(std::uint64_t until, std::uint64_t step = 50) {
    while (now + step <= until) {
      now += step;
      if (now % 1000 == 0) {
        advertise();
        pump();
        for (Node& n : nodes) run(n.core->on_tick());
        pump();
      }
      for (Node& n : nodes) {
        if (auto due = n.core->next_dial_deadline(); due && *due <= now) run(n.core->on_dial_deadline());
      }
      pump();
    }
  }

  void send(std::size_t node, BleEvent e) {
    if (!nodes[node].cut) nodes[node].inbox.push_back(std::move(e));
  }

  // One fragment as the peer's next event. With nothing queued before it,
  // it goes straight to the peer's data path in a reused event, as a reader
  // with its own buffer would hand it over; queued otherwise.
  void send_central_data(std::size_t to, const BleAddress& from, quonet_core::ByteView data) {
    Node& n = node(to);
    if (n.cut) return;
    auto& e = std::get<CentralData>(n.central_scratch);
    e.address = from;
    e.data.assign(data.begin(), data.end());
    hand<CentralData>(n, n.central_scratch);
  }

  // Node `i` without the deque's index arithmetic, which the data path
  // would pay for every fragment (a Node fills a deque block of its own).
  Node& node(std::size_t i) { return *node_at_[i]; }

  std::size_t index_of(const BleAddress& address) const { return nodes[0].address == address ? 0 : 1; }

  void close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    c.commands.reset();
    nodes[c.central].inbox.push_back(CentralClosed{nodes[c.peripheral].address});
    if (c.up) nodes[c.peripheral].inbox.push_back(PeripheralClosed{nodes[c.central].address});
  }

  void connect(std::size_t central) {
    const std::size_t peripheral = 1 - central;
    auto [commands, command_rx] = make_ble_command_channel(io.get_executor());
    auto verdict = std::make_shared<driver::BoundedQueue<bool>>(io.get_executor(), 1);
    Connection& c = connections.emplace_back();
    connection_at_.push_back(&c);
    c.central = central;
    c.peripheral = peripheral;
    c.mtu = mtu_;
    c.commands.emplace(std::move(command_rx));
    c.verdict = verdict;
    nodes[central].inbox.push_back(CentralReady{nodes[peripheral].address, nodes[peripheral].identity, mtu_,
                                                std::move(commands), BleVerdictSender(verdict)});
  }

  std::vector<std::string> events_of(std::size_t node, std::string_view name) const {
    return timeline.with({name, "iface=" + nodes[node].name});
  }

  std::uint64_t now = 0;
  asio::io_context io;
  Timeline timeline;
  std::deque<Node> nodes;
  std::deque<Connection> connections;
  // Holds dials until both nodes have started one, so they cross.
  bool hold_dials = false;
  std::vector<std::size_t> held_dials;

 private:
  // Every inbox empty.
  bool quiet() const {
    for (const Node* n : node_at_) {
      if (!n->inbox.empty()) return false;
    }
    return true;
  }

  template <typename Data>
  void hand(Node& n, BleEvent& scratch) {
    if (n.inbox.empty() && n.core->on_data_event(scratch)) return;
    n.inbox.push_back(Data(std::get<Data>(scratch)));
  }

  void add(BleAddress address, Hash16 identity, std::string name, std::uint64_t seed) {
    Node& n = nodes.emplace_back();
    node_at_.push_back(&n);
    n.address = address;
    n.identity = identity;
    n.name = name;
    n.effects = std::make_unique<RadioEffects>(*this, nodes.size() - 1, n);
    auto [queue, receiver] = driver::make_bounded_queue<driver::PeerEvent>(io.get_executor(), RADIO_NOTICE_CAPACITY);
    n.notices = queue;
    n.notice_rx.emplace(std::move(receiver));
    BleSessionSetup setup;
    setup.name = std::move(name);
    setup.identity = identity;
    setup.adapter_address = address;
    setup.seed = seed;
    setup.stats = n.stats;
    n.core = std::make_unique<BleSessionCore>(std::move(setup), *n.effects, [this] { return now; });
  }

  // The central's connection task: on admission it writes its identity and
  // subscribes; afterwards each command batch goes out as writes. A dropped
  // command channel ends the connection.
  void carry(Connection& c) {
    if (c.closed) return;
    if (!c.up && !admit(c)) return;
    const Node& central = node(c.central);
    Node& peer = node(c.peripheral);
    // The scratch event holds nothing else: a get without the check.
    auto& e = *std::get_if<PeripheralData>(&peer.peripheral_scratch);
    while (c.commands->try_receive(c.received)) {
      if (central.cut || peer.cut) continue;
      // The writes of one batch share their sender and MTU; only the bytes
      // change from one to the next.
      e.address = central.address;
      e.mtu = c.mtu;
      // A batch of one write is handed over whole, as a reader that owns
      // each write it takes would be given it; the buffer of the write
      // before goes back with the batch. The writes of a longer batch share
      // one buffer and are copied out one by one.
      if (c.received.trade_lone_fragment(e.data)) {
        hand<PeripheralData>(peer, peer.peripheral_scratch);
        continue;
      }
      for (std::size_t k = 0; k < c.received.size(); ++k) {
        const quonet_core::ByteView write = c.received[k];
        e.data.assign(write.begin(), write.end());
        hand<PeripheralData>(peer, peer.peripheral_scratch);
      }
    }
    if (!c.commands->queue().is_open()) close(c);
  }

  // The verdict of a connection not yet up: true once it is admitted, with
  // the central's identity written; false while it waits, or closed on a
  // refusal.
  bool admit(Connection& c) {
    auto verdict = c.verdict->try_receive();
    if (!verdict && c.verdict->is_open()) return false;
    if (!verdict || !*verdict) {
      close(c);
      return false;
    }
    c.up = true;
    const Hash16& id = nodes[c.central].identity;
    send(c.peripheral, PeripheralData{nodes[c.central].address, c.mtu, Bytes(id.begin(), id.end())});
    return true;
  }

  std::uint64_t mtu_;
  // The nodes' and the connections' addresses; a deque never moves what it
  // holds.
  std::vector<Node*> node_at_;
  std::vector<Connection*> connection_at_;
  // Where a round of settle resumes after a declined event, and the node
  // of that event.
  std::size_t round_node_ = 0;
  std::optional<std::size_t> declined_;
};

inline asio::awaitable<void> RadioEffects::spawn_central(const BleAddress& address) {
  radio_.timeline.note(radio_.nodes[node_].name + " spawn_central " + fmt_ble_address(address));
  if (radio_.hold_dials) {
    radio_.held_dials.push_back(node_);
    if (radio_.held_dials.size() == 2) {
      for (std::size_t n : radio_.held_dials) radio_.connect(n);
      radio_.held_dials.clear();
    }
    co_return;
  }
  radio_.connect(node_);
}

inline asio::awaitable<void> RadioEffects::disconnect_peer(const BleAddress& address) {
  radio_.timeline.note(radio_.nodes[node_].name + " disconnect " + fmt_ble_address(address));
  const std::size_t other = radio_.index_of(address);
  for (Connection& c : radio_.connections) {
    if ((c.central == node_ && c.peripheral == other) || (c.central == other && c.peripheral == node_)) {
      radio_.close(c);
    }
  }
  co_return;
}

inline asio::awaitable<std::expected<void, std::string>> RadioEffects::register_advertisement(std::uint8_t free_slots) {
  radio_.nodes[node_].advertising = free_slots;
  co_return std::expected<void, std::string>{};
}

inline asio::awaitable<void> RadioEffects::withdraw_advertisement() {
  radio_.nodes[node_].advertising.reset();
  co_return;
}

inline asio::awaitable<bool> RadioEffects::notify(quonet_core::ByteView value) {
  bool taken = false;
  for (Connection& c : radio_.connections) {
    if (c.peripheral != node_ || !c.up || c.closed) continue;
    taken = true;
    if (radio_.nodes[node_].cut) continue;
    radio_.send_central_data(c.central, radio_.nodes[node_].address, value);
  }
  co_return taken;
}

inline bool RadioEffects::try_deliver_inbound(Bytes& packet) {
  Node& n = self_;
  if (!n.inbound) [[likely]] {
    n.delivered.push_back(std::move(packet));
    return true;
  }
  return n.inbound->try_send(std::move(packet)) != driver::TrySend::Full;
}

inline asio::awaitable<void> RadioEffects::deliver_inbound(Bytes packet) {
  Node& n = radio_.nodes[node_];
  if (!n.inbound) {
    n.delivered.push_back(std::move(packet));
    co_return;
  }
  ++n.waited_deliveries;
  radio_.timeline.note(n.name + " deliver waits");
  // The node's reader, woken once this send waits for room.
  auto reader = [](Node& node) -> asio::awaitable<void> {
    auto oldest = co_await node.inbound_rx->receive();
    if (oldest) node.delivered.push_back(std::move(*oldest));
    while (node.inbound->free_slots() < node.inbound->capacity() / 2) {
      auto next = node.inbound_rx->try_receive();
      if (!next) break;
      node.delivered.push_back(std::move(*next));
    }
  };
  asio::co_spawn(radio_.io, reader(n), asio::detached);
  const driver::TrySend sent = co_await n.inbound->send(std::move(packet));
  (void)sent;
}

inline asio::awaitable<void> RadioEffects::peer_notice(bool up, const Hash16& peer) {
  radio_.timeline.note(radio_.nodes[node_].name + (up ? " peer_up " : " peer_lost ") +
                       quonet_core::to_hex(quonet_core::ByteView(peer).first(4)));
  driver::PeerEvent event{static_cast<quonet_core::InterfaceId>(node_), up, peer};
  co_await radio_.nodes[node_].notices->send(std::move(event));
}

inline asio::awaitable<void> RadioEffects::sleep(std::uint64_t ms) {
  radio_.timeline.note(radio_.nodes[node_].name + " sleep " + std::to_string(ms));
  radio_.now += ms;  // nothing else runs meanwhile
  co_return;
}

// The notification subscription a central's connection holds; only its
// stopped state matters, the values go through the notify effect.
class RadioSubscription final : public NotifySubscription {
 public:
  bool is_stopped() const override { return false; }
  bool emit(quonet_core::ByteView) override { return true; }
};

// Brings the two nodes up until each has its one link.
inline void link_up(Radio& r) {
  for (Node& n : r.nodes) r.send(&n == &r.nodes[0] ? 0 : 1, NotifySubscribed{std::make_shared<RadioSubscription>()});
  r.pump();
  for (int i = 0; i < 60 && !(r.nodes[0].core->links.links.size() == 1 && r.nodes[1].core->links.links.size() == 1);
       ++i) {
    r.advance(r.now + 1000);
  }
}

}  // namespace quonet_std::interfaces::ble::testing
