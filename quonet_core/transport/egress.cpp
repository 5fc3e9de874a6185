/*
 * Carries out a batch of actions in order, as sends on the interfaces given. Unicast and broadcast
 * both pass through protect_for first, so an interface with an access code is never handed the
 * bare frame. Sends that were not queued are noted in one EgressOutcome shared by the whole batch;
 * nothing is sent again here.
 */
#include "quonet_core/transport/egress.h"

#include <algorithm>

#include "quonet_core/log.h"
#include "quonet_core/packet.h"

namespace quonet_core::transport {

namespace {

// Puts the frame protected with the interface's access code into `protected_frame`
// when the interface has one (it stays empty otherwise). False when the code
// cannot be applied; the failure is logged here and the frame is not sent there.
bool protect_for(const log::Logger& logger, const IfacTable& ifac_identities, InterfaceId id, ByteView frame,
                 std::optional<Bytes>& protected_frame) {
  // Cleared first because callers read an empty value as "send the frame as it is", which is also
  // what a true result without an access code means.
  protected_frame.reset();
  auto it = ifac_identities.find(id);
  if (it == ifac_identities.end()) return true;
  auto applied = ifac_apply(it->second, frame);
  if (!applied) {
    logger.messagef(log::TRANSPORT, log::Level::Warn, "IFAC apply failed on iface {}: {}", id,
                    debug_text(applied.error()));
    return false;
  }
  protected_frame = std::move(*applied);
  return true;
}

// Null when no interface has the id. The entries themselves must not be null, as each is
// dereferenced.
Interface* find_interface(std::span<Interface* const> interfaces, InterfaceId id) {
  auto it = std::find_if(interfaces.begin(), interfaces.end(), [id](Interface* i) { return i->id() == id; });
  return it == interfaces.end() ? nullptr : *it;
}

// A frame with fewer than two bytes is logged with hops 0 instead of being read past its end.
void log_no_such_interface(const log::Logger& logger, InterfaceId id, ByteView frame) {
  if (!logger.enabled(log::PKT, log::Level::Debug)) return;
  logger.event(log::PKT, log::Level::Debug, "PKT_DROP",
               {{"ph", packet_hash_prefix_hex(packet_hash_prefix(packet_hash(frame)))},
                {"iface_out", std::to_string(id)},
                {"hops", std::to_string(frame.size() >= 2 ? frame[1] : 0)},
                {"len", std::to_string(frame.size())},
                {"reason", std::string(drop_reason_word(DropReason::NoSuchInterface))}});
}

// A frame that cannot be protected leaves no entry in the outcome, only the warning from
// protect_for.
void send_packet(const log::Logger& logger, std::span<Interface* const> interfaces, SendPacketAction&& action,
                 const IfacTable& ifac_identities, EgressOutcome& outcome) {
  std::optional<Bytes> protected_frame;
  if (!protect_for(logger, ifac_identities, action.interface, action.data, protected_frame)) return;
  // Owned here so that it can move into a retry. A retried frame therefore already carries the
  // access code and must not go through protect_for again.
  Bytes frame = protected_frame ? std::move(*protected_frame) : std::move(action.data);

  Interface* target = find_interface(interfaces, action.interface);
  if (target == nullptr) {
    outcome.drops.push_back({action.interface, DropReason::NoSuchInterface});
    log_no_such_interface(logger, action.interface, frame);
    return;
  }
  const SendStatus status =
      action.relayed ? target->send_relayed(frame) : target->send_full_taking(frame, action.via_peer, true);
  if (status == SendStatus::Queued) return;
  // For a frame that is not relayed, NotAcceptedNow gives the failure {id, false} and a retry,
  // while Closed gives {id, true} and no retry.
  outcome.failures.push_back({action.interface, status == SendStatus::Closed});
  // A refused relay was shed on purpose; offering it again would bring back
  // the backlog the interface refused it to avoid.
  if (status == SendStatus::NotAcceptedNow && !action.relayed) {
    outcome.retries.push_back({std::move(frame), action.interface, action.via_peer});
  }
}

// A refused broadcast is recorded as a failure but not queued for retry, and trouble on one
// interface does not stop the others.
void send_broadcast(const log::Logger& logger, std::span<Interface* const> interfaces, const BroadcastAction& action,
                    const IfacTable& ifac_identities, EgressOutcome& outcome) {
  for (Interface* iface : interfaces) {
    const InterfaceId id = iface->id();
    // With exclude 2 and a via_peer, interface 2 still gets the frame for its other peers, while 1
    // and 3 send normally. Without a via_peer, 2 is passed over. An id in skip is left out in
    // either case.
    const bool excluded = action.exclude && *action.exclude == id;
    if (excluded && !action.via_peer) continue;
    if (std::find(action.skip.begin(), action.skip.end(), id) != action.skip.end()) continue;

    std::optional<Bytes> protected_frame;
    if (!protect_for(logger, ifac_identities, id, action.data, protected_frame)) continue;
    // Only a view, since the action's data serves each interface in turn; the protected copy lives
    // for one pass of the loop.
    ByteView frame = protected_frame ? ByteView(*protected_frame) : ByteView(action.data);

    SendStatus status =
        excluded ? iface->send_except_peer(frame, *action.via_peer, false) : iface->send_with_flag(frame, false);
    if (status != SendStatus::Queued) outcome.failures.push_back({id, status == SendStatus::Closed});
  }
}

}  // namespace

EgressOutcome dispatch_actions(std::span<Interface* const> interfaces, std::vector<Action>&& actions,
                               const IfacTable& ifac_identities, const log::Logger& logger) {
  EgressOutcome outcome;
  for (Action& action : actions) {
    if (auto* unicast = std::get_if<SendPacketAction>(&action)) {
      send_packet(logger, interfaces, std::move(*unicast), ifac_identities, outcome);
    } else {
      // std::get throws if the action is neither kind, so a new kind of action needs its own
      // branch here.
      send_broadcast(logger, interfaces, std::get<BroadcastAction>(action), ifac_identities, outcome);
    }
  }
  // Taking the vector by rvalue reference does not empty it, and its unicast entries may have been
  // moved from, so the caller gets it back empty.
  actions.clear();
  return outcome;
}

}  // namespace quonet_core::transport
