/*
 * Turns discovery packets into entries of the peer table, and data datagrams into frames on the
 * matching peer's inbound queue. A discovery packet has to carry a token that fits its sender's
 * address; it then refreshes a known peer or has the host make a new one, which stays in the table
 * only if the event loop takes its interface. Data is matched by source address and port, so a
 * peer must have been discovered before its frames are passed on. Both paths change the same
 * AutoPeerState without a lock and therefore have to run in one task.
 */
#include "quonet_std/interfaces/auto/peers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quonet_core/hash.h"
#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/iface/bounded_queue.h"

namespace quonet_std::interfaces::auto_ {

namespace {

namespace qlog = quonet_core::log;

// "[0a, ff, ...]": bytes as a list of two-digit hexadecimal numbers.
std::string peer_byte_list(ByteView bytes) {
  std::vector<std::string> parts;
  parts.reserve(bytes.size());
  for (const std::uint8_t b : bytes) parts.push_back(fmt::format("{:02x}", b));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

// A sender without a queue is valid: try_send answers Closed and the destructor has nothing to
// finish.
PeerInboundSender::PeerInboundSender() = default;
PeerInboundSender::PeerInboundSender(std::shared_ptr<driver::BoundedQueue<Bytes>> queue) : queue_(std::move(queue)) {}
// The moved-from sender is left with a null queue, so only the new holder finishes it. The peer
// table depends on this when it moves its entries to grow.
PeerInboundSender::PeerInboundSender(PeerInboundSender&&) noexcept = default;

// The queue held so far is finished before it is replaced, or its reader would never see its end.
// Without the self check, a self-move would finish a queue that is still in use.
PeerInboundSender& PeerInboundSender::operator=(PeerInboundSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->finish();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// Erasing a peer from the table ends its inbound queue through this destructor; no separate call
// is needed.
PeerInboundSender::~PeerInboundSender() {
  if (queue_) queue_->finish();
}

driver::TrySend PeerInboundSender::try_send(Bytes&& frame) {
  if (!queue_) return driver::TrySend::Closed;
  return queue_->try_send(std::move(frame));
}

// Fills all three log lines at once, because handle_discovery_packet uses them without a null
// check.
AutoPeerState::AutoPeerState() {
  SharedThinnedLines own;
  share_lines(own);
}

void AutoPeerState::share_lines(SharedThinnedLines& lines) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  new_peer_lines = lines.keyed(target, qlog::Level::Info, "AutoInterface: new peer");
  timed_out_lines = lines.keyed(target, qlog::Level::Info, "AutoInterface: peer timed out");
  refusals = lines.swept(target, qlog::Level::Warn, "AutoInterface: new peer refused");
}

// Frames are compared by digest alone, whoever sent them. A hit does not renew the stored time:
// for one frame heard at 0, 500 and 800 ms, the copy at 500 is a duplicate, while the one at 800
// is past the 750 ms window and is recorded as new.
bool RecentFrames::is_duplicate_frame(ByteView frame, std::uint64_t now_ms) {
  const quonet_core::Hash32 digest = quonet_core::full_hash(frame);
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& e = ring_[(oldest_ + i) % AUTO_RECENT_FRAMES];
    // A clock that went backwards counts as no time passed.
    const std::uint64_t age = now_ms >= e.at_ms ? now_ms - e.at_ms : 0;
    if (age < AUTO_DUPLICATE_WINDOW_MS && e.digest == digest) return true;
  }
  // A full ring gives up its oldest entry even if that is still inside the window, so a repeat
  // after 48 other recorded frames passes. The slot after the overwritten one becomes the oldest;
  // 47 wraps to 0.
  if (count_ == AUTO_RECENT_FRAMES) {
    ring_[oldest_] = Entry{now_ms, digest};
    oldest_ = (oldest_ + 1) % AUTO_RECENT_FRAMES;
  } else {
    ring_[(oldest_ + count_) % AUTO_RECENT_FRAMES] = Entry{now_ms, digest};
    ++count_;
  }
  return false;
}

void set_peer_online(const AutoPeer& peer, bool online) {
  if (peer.stats) peer.stats->online.store(online ? 1 : 0, std::memory_order_release);
}

// The token is computed over the text of the address, and the receiver rebuilds that text from the
// datagram's source. Token and packet therefore hold for this address only. The sockets are left
// null for the caller to fill in.
NicState make_nic_state(const std::string& name, const Ipv6Address& address, std::uint32_t index,
                        std::string_view group_id, const InstanceNonce& nonce, std::uint16_t data_port) {
  NicState nic;
  nic.name = name;
  nic.address = address;
  nic.index = index;
  nic.token = discovery_token(quonet_core::as_bytes(group_id), quonet_core::as_bytes(ipv6_text(address)));
  nic.packet = build_discovery_packet(nic.token, nonce, data_port);
  return nic;
}

driver::InterfaceSettings auto_peer_interface_settings(quonet_core::InterfaceId id, std::string name,
                                                       const AutoInterfaceSettings& settings) {
  driver::InterfaceSettings s;
  s.id = id;
  s.name = std::move(name);
  s.buffer_size = AUTO_PEER_QUEUE_CAPACITY;
  s.inbound_capacity = AUTO_PEER_QUEUE_CAPACITY;
  s.hw_mtu = static_cast<std::uint32_t>(AUTO_DATA_MTU);
  s.mode = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
  s.kind = static_cast<std::uint8_t>(quonet_core::InterfaceKind::Auto);
  s.ifac = settings.ifac;
  return s;
}

// False does not mean failure: a refreshed peer and the node's own echo give false as well.
bool handle_discovery_packet(ByteView bytes, const Ipv6SocketAddress& source, NicState& nic, AutoPeerState& state,
                             AutoPeerHost& host, std::uint64_t now_ms) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  const auto packet = parse_discovery_packet(bytes);
  if (!packet) {
    // The level is asked first so that the byte list is not built when nobody will read it.
    if (qlog::enabled(target, qlog::Level::Debug)) {
      qlog::messagef(target, qlog::Level::Debug,
                     "AutoInterface: malformed discovery packet ({} bytes) from {} on {}: {}", bytes.size(),
                     socket_address_text(source), nic.name, peer_byte_list(bytes));
    }
    return false;
  }
  const std::string source_text = ipv6_text(source.address);
  if (!check_discovery_token(packet->token, state.settings.group_id, source_text)) {
    if (qlog::enabled(target, qlog::Level::Debug)) {
      const DiscoveryToken expected =
          discovery_token(quonet_core::as_bytes(state.settings.group_id), quonet_core::as_bytes(source_text));
      qlog::messagef(target, qlog::Level::Debug,
                     "AutoInterface: invalid discovery token from {} on {} (len={}, token={}, expected={}, group={}, "
                     "src_str={})",
                     socket_address_text(source), nic.name, bytes.size(), peer_byte_list(packet->token.first(8)),
                     peer_byte_list(ByteView(expected).first(8)), state.settings.group_id, source_text);
    }
    return false;
  }
  // This has to come before the peer lookup, or the node would take its own announcement for a new
  // peer. A packet without a nonce cannot be recognised here and goes on.
  if (packet->nonce && *packet->nonce == state.nonce) {
    nic.last_echo_ms = now_ms;
    return false;
  }
  // The port is part of the key, so two instances on one host are two peers. A packet that names
  // no port is taken to use this section's own.
  const std::uint16_t data_port = packet->data_port.value_or(state.settings.data_port);
  const PeerKey key{source.address, data_port};
  // The key has no scope, so a known peer heard on another NIC is refreshed too and keeps the NIC
  // it was found on.
  if (const auto it = state.peers.find(key); it != state.peers.end()) {
    it->second.last_heard_ms = now_ms;
    return false;
  }

  std::size_t from_address = 0;
  std::size_t on_nic = 0;
  for (const auto& [other, existing] : state.peers) {
    if (other.address == source.address) ++from_address;
    if (existing.nic_name == nic.name) ++on_nic;
  }
  // The counts leave out the newcomer: with a limit of 4, an address that has 4 peers is refused
  // its fifth.
  if (from_address >= state.max_peers_per_address || on_nic >= state.max_peers_per_nic) {
    if (auto suffix = state.refusals->pass()) {
      const std::string reason = from_address >= state.max_peers_per_address
                                     ? fmt::format("{} peers from that address already", from_address)
                                     : fmt::format("{} holds its limit of {} peers", nic.name, state.max_peers_per_nic);
      qlog::messagef(target, qlog::Level::Warn, "AutoInterface: new peer {}:{} on {} refused: {}{}", source_text,
                     data_port, nic.name, reason, *suffix);
    }
    return false;
  }

  // The id is used up even if the offer below fails, so ids can have gaps. Relaxed order is
  // enough, as only uniqueness matters.
  const quonet_core::InterfaceId id = state.next_interface_id->fetch_add(1, std::memory_order_relaxed);
  std::string name = auto_peer_name(nic.name, source.address, data_port, state.settings.data_port, state.tag);
  const Ipv6SocketAddress peer_address{source.address, data_port, nic.index};
  AutoPeerHost::NewPeer made =
      host.make_peer(auto_peer_interface_settings(id, name, state.settings), peer_address, nic);
  made.entry.log_source = source_text;
  made.entry.accepted_by = quonet_core::transport::AcceptingServer{state.settings.id, state.settings.name};
  AutoPeer peer;
  peer.nic_name = nic.name;
  peer.last_heard_ms = now_ms;
  peer.last_direct_announcement_ms = now_ms;
  peer.inbound = std::move(made.inbound);
  peer.stats = std::move(made.stats);
  peer.scope_id = nic.index;
  // The iterator is used again after the offer, so nothing may be inserted into the table in
  // between; a rehash would invalidate it.
  const auto placed = state.peers.insert_or_assign(key, std::move(peer)).first;
  host.publish_peer_count(state.peers.size());

  switch (host.offer_interface(std::move(made.entry))) {
    case driver::TrySend::Sent:
      set_peer_online(placed->second, true);
      if (auto suffix = state.new_peer_lines->pass(source_text)) {
        qlog::messagef(target, qlog::Level::Info, "AutoInterface: new peer {}:{} on {} (id={}, name={}){}", source_text,
                       data_port, nic.name, id, name, *suffix);
      }
      return true;
    case driver::TrySend::Full:
      qlog::messagef(target, qlog::Level::Warn, "AutoInterface: new-interface channel full, cannot register peer {}:{}",
                     source_text, data_port);
      break;
    case driver::TrySend::Closed:
      qlog::message(target, qlog::Level::Warn, "AutoInterface: event loop gone, cannot register peer");
      break;
  }
  // Undoes the insertion, which also finishes the inbound queue. With the key gone, the peer's
  // next announcement tries again under a new id.
  state.peers.erase(key);
  host.publish_peer_count(state.peers.size());
  return false;
}

// The duplicate check looks at content only, so a frame that arrives through two NICs or from two
// peers is delivered once.
void receive_data_frame(ByteView bytes, const Ipv6SocketAddress& source, AutoPeerState& state, std::uint64_t now_ms) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  if (bytes.empty()) return;
  if (state.recent.is_duplicate_frame(bytes, now_ms)) return;
  // The lookup takes the UDP source port, so a peer has to send from the data port it announced.
  const auto it = state.peers.find(PeerKey{source.address, source.port});
  if (it == state.peers.end()) {
    if (qlog::enabled(target, qlog::Level::Debug)) {
      qlog::messagef(target, qlog::Level::Debug,
                     "AutoInterface: data from unknown peer {}, dropping (no discovery yet)",
                     socket_address_text(source));
    }
    return;
  }
  AutoPeer& peer = it->second;
  peer.last_heard_ms = now_ms;
  // Counted before the frame is queued, so bytes dropped on a full queue are included.
  if (peer.stats) peer.stats->rx_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  switch (peer.inbound.try_send(Bytes(bytes.begin(), bytes.end()))) {
    case driver::TrySend::Sent:
      return;
    case driver::TrySend::Full:
      if (qlog::enabled(target, qlog::Level::Debug)) {
        qlog::messagef(target, qlog::Level::Debug, "AutoInterface: incoming channel full for {}, dropping packet",
                       socket_address_text(source));
      }
      return;
    case driver::TrySend::Closed:
      qlog::messagef(target, qlog::Level::Warn, "AutoInterface: incoming channel closed for {}",
                     socket_address_text(source));
      return;
  }
}

}  // namespace quonet_std::interfaces::auto_
