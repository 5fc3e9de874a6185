#pragma once
// The peer side of the auto interface: the table of discovered peers, the
// handling of discovery packets, the data path into each peer's inbound
// queue, and the suppression of frames heard more than once. All of it runs
// inside the orchestrator's one task and takes the time from its caller;
// what needs the node runtime (queues, send tasks, the new-interface
// channel) sits behind AutoPeerHost.

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/interfaces/auto/addressing.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::auto_ {

using quonet_core::Bytes;
using quonet_core::ByteView;

inline constexpr std::uint64_t AUTO_DUPLICATE_WINDOW_MS = 750;
inline constexpr std::size_t AUTO_RECENT_FRAMES = 48;
inline constexpr std::size_t AUTO_PEER_QUEUE_CAPACITY = 64;
// Peers one link-local address may be (a node announces one data port; a
// few allow for restarts and several instances on one host), and peers on
// one NIC in all. The discovery token is computable by anyone on the link,
// so without them one sender could make a peer interface per port it names.
inline constexpr std::size_t AUTO_MAX_PEERS_PER_ADDRESS = 4;
inline constexpr std::size_t AUTO_MAX_PEERS_PER_NIC = 128;

struct PeerKey {
  Ipv6Address address{};
  std::uint16_t data_port = 0;

  friend bool operator==(const PeerKey&, const PeerKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PeerKey& k) {
    return H::combine(std::move(h), k.address, k.data_port);
  }
};

// The only sending end of a peer interface's inbound queue. Letting it go
// ends the queue after what it holds, which is how the event loop learns
// that the peer is gone.
class PeerInboundSender {
 public:
  PeerInboundSender();
  explicit PeerInboundSender(std::shared_ptr<driver::BoundedQueue<Bytes>> queue);
  PeerInboundSender(PeerInboundSender&&) noexcept;
  PeerInboundSender& operator=(PeerInboundSender&&) noexcept;
  ~PeerInboundSender();

  driver::TrySend try_send(Bytes&& frame);

 private:
  std::shared_ptr<driver::BoundedQueue<Bytes>> queue_;
};

struct AutoPeer {
  std::string nic_name;
  std::uint64_t last_heard_ms = 0;
  std::uint64_t last_direct_announcement_ms = 0;
  PeerInboundSender inbound;
  std::shared_ptr<InterfaceStats> stats;
  std::uint32_t scope_id = 0;
};

using AutoPeerTable = absl::flat_hash_map<PeerKey, AutoPeer>;

// A peer's interface is online from the moment it is handed to the event
// loop until the peer leaves the table (it fell silent, or the orchestrator
// ended), which also ends its inbound queue.
void set_peer_online(const AutoPeer& peer, bool online);

// The digests and arrival times of the last data datagrams, oldest first.
class RecentFrames {
 public:
  // True when the same frame passed within the window; else records it
  // (dropping the oldest entry when full) and answers false.
  bool is_duplicate_frame(ByteView frame, std::uint64_t now_ms);
  std::size_t size() const { return count_; }

 private:
  struct Entry {
    std::uint64_t at_ms = 0;
    quonet_core::Hash32 digest{};
  };
  std::array<Entry, AUTO_RECENT_FRAMES> ring_{};
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

// The NIC sockets live with the orchestrator's I/O; the peer side never
// touches them.
struct NicSockets;

// One usable NIC of a running orchestrator.
struct NicState {
  std::shared_ptr<NicSockets> sockets;
  std::string name;
  Ipv6Address address{};                      // its link-local address, for opening a socket again
  std::optional<std::uint64_t> last_echo_ms;  // own announcement last heard back
  DiscoveryToken token{};
  std::uint32_t index = 0;
  DiscoveryPacketBytes packet{};
  bool carrier_lost = false;
};

// A NIC's state with its token and discovery packet computed.
NicState make_nic_state(const std::string& name, const Ipv6Address& address, std::uint32_t index,
                        std::string_view group_id, const InstanceNonce& nonce, std::uint16_t data_port);

// The peer interface's fixed values: kind AutoInterface, mode Full, MTU
// 1196, queues of 64, and the section's access code.
driver::InterfaceSettings auto_peer_interface_settings(quonet_core::InterfaceId id, std::string name,
                                                       const AutoInterfaceSettings& settings);

// What the peer side needs of the node runtime.
class AutoPeerHost {
 public:
  struct NewPeer {
    driver::InterfaceEntry entry;
    PeerInboundSender inbound;
    std::shared_ptr<InterfaceStats> stats;
  };
  virtual ~AutoPeerHost() = default;
  // Makes the peer interface's queues and starts its send task towards
  // `peer` over the NIC's data socket.
  virtual NewPeer make_peer(driver::InterfaceSettings settings, const Ipv6SocketAddress& peer, const NicState& nic) = 0;
  // Offers the record on the new-interface channel without waiting.
  virtual driver::TrySend offer_interface(driver::InterfaceEntry&& entry) = 0;
  virtual void publish_peer_count(std::size_t count) = 0;
};

// The orchestrator's peer-side state.
struct AutoPeerState {
  AutoInterfaceSettings settings;
  std::optional<std::string> tag;
  InstanceNonce nonce{};
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  AutoPeerTable peers;
  RecentFrames recent;
  std::size_t max_peers_per_address = AUTO_MAX_PEERS_PER_ADDRESS;
  std::size_t max_peers_per_nic = AUTO_MAX_PEERS_PER_NIC;
  // The lines a peer's coming and going writes, one of each for all the
  // node's auto interfaces (share_lines): the token is anyone's
  // to compute, so a host on the link can come and go as many peers at
  // will. New and timed-out peers are told apart by their address, and
  // refusals are told by the sweep once a refusing spell is over.
  std::shared_ptr<KeyedThinnedLog> new_peer_lines;
  std::shared_ptr<KeyedThinnedLog> timed_out_lines;
  std::shared_ptr<SweptThinnedLog> refusals;

  // Lines of its own until share_lines gives it the node's.
  AutoPeerState();
  void share_lines(SharedThinnedLines& lines);
};

// One datagram from a NIC's multicast or unicast discovery socket (at most
// 64 bytes were read). True when it made a new peer and the event loop took
// its interface. A full table refuses new peers (with a warning at most
// once a second) and never drops a live one.
bool handle_discovery_packet(ByteView bytes, const Ipv6SocketAddress& source, NicState& nic, AutoPeerState& state,
                             AutoPeerHost& host, std::uint64_t now_ms);

// One whole datagram from a NIC's data socket.
void receive_data_frame(ByteView bytes, const Ipv6SocketAddress& source, AutoPeerState& state, std::uint64_t now_ms);

}  // namespace quonet_std::interfaces::auto_
