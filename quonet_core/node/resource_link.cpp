// The node's side of resources on links: offers, acceptance, the packets of
// both ends of a transfer, the proof cache and the resource timers.
//
// Link ids are public, so anyone on the path can address packets to a link:
// cancellations are only obeyed when they decrypt under the link key to the
// hash of the resource they name, and an invalid proof leaves the transfer
// running for the proof watchdog to settle.

#include <algorithm>
#include <limits>
#include <string>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/node/link_payload.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/saturating.h"

namespace quonet_core::node {

namespace node_resource_detail {

constexpr std::string_view RES_TARGET = "quonet_core::node::link_management";

// Copies the link's MTU, key and status as they are now. Whoever builds from these parameters
// later works from that moment's state, so the segments-ahead path compares key and MTU again
// before it uses the result.
resource::ResourceLinkParams resource_params(const link::Link& link) {
  resource::ResourceLinkParams params;
  params.mtu = link.mtu;
  params.token_key = link.token_key;
  params.active = link.status == LinkStatus::Active;
  return params;
}

// Unsigned subtraction, so a link with an MTU below 36 gets 0 instead of a huge wrapped value: an
// MTU of 500 gives 464, an MTU of 20 gives 0.
std::uint64_t incoming_part_size(const link::Link& link) { return link.mtu >= 36 ? link.mtu - 36 : 0; }

// The link keeps its inbound time in whole seconds while this code counts milliseconds; the
// division cuts the remainder, so 12999 ms is stored as 12.
void mark_resource_inbound(link::Link& link, std::uint64_t now_ms) {
  link.last_inbound_s = now_ms / 1000;
  link.has_inbound = true;
}

// A segment built ahead serves only a segment the source has still to send,
// of the same source (segments after the first carry its hash), under the
// key and MTU the link has now.
bool segment_ahead_serves(const link::Link& link, const resource::ResourceSource& source,
                          const link::SegmentAhead& ahead) {
  // With next_segment_index 4 and total_segments 6, indexes 4 to 6 pass and 3 is too old. The
  // link's key is tested for presence before it is dereferenced, so a link without a key matches
  // nothing. Every comparison must hold, because the segment was built from a copy of the link's
  // and source's state that may have changed since.
  return ahead.index >= source.next_segment_index && ahead.index <= source.total_segments && ahead.index >= 2 &&
         ahead.resource.segment_index == ahead.index &&
         ahead.resource.first_segment_hash == source.first_segment_hash && link.token_key &&
         *link.token_key == ahead.token_key && ahead.mtu == link.mtu;
}

// ... and is sent when its turn has come on an active link.
bool segment_ahead_fits(const link::Link& link, const resource::ResourceSource& source,
                        const link::SegmentAhead& ahead) {
  // Narrower than segment_ahead_serves: a segment further ahead still serves and stays stored, but
  // only the one whose index is exactly the next may leave.
  return ahead.index == source.next_segment_index && segment_ahead_serves(link, source, ahead) &&
         link.status == LinkStatus::Active;
}

// Segments built ahead for segments already sent, or that no longer fit the
// link, serve nothing.
void drop_unfit_segments_ahead(link::Link& link, const resource::ResourceSource& source) {
  // Removal keeps the order of the segments that remain, and take_segment_ahead needs that order
  // because it looks at the front alone.
  std::erase_if(link.segments_ahead,
                [&](const link::SegmentAhead& s) { return !segment_ahead_serves(link, source, s); });
}

// The segment built ahead for the source's next segment, taken from the
// link, when one fits.
std::optional<link::SegmentAhead> take_segment_ahead(link::Link& link, const resource::ResourceSource& source) {
  // store_segment_ahead keeps the list sorted by index, and this call removes indexes below the
  // next one, so the front is the only candidate. With next 3 and segments 3 and 4 held, 3 is
  // taken and 4 stays; with only 4 held, the result is empty and 4 stays for its turn.
  drop_unfit_segments_ahead(link, source);
  if (link.segments_ahead.empty() || !segment_ahead_fits(link, source, link.segments_ahead.front())) {
    return std::nullopt;
  }
  // The segment is moved out before its slot is erased; the erase destroys or overwrites what the
  // slot held.
  std::optional<link::SegmentAhead> ahead = std::move(link.segments_ahead.front());
  link.segments_ahead.erase(link.segments_ahead.begin());
  return ahead;
}

// The link whose application holds the assembled proof of this resource,
// or nothing: the one state in which a proof can be released or refused.
template <typename Links>
link::Link* holding_proof(Links& links, const LinkId& link_id, const Hash32& resource_hash) {
  auto it = links.find(link_id);
  if (it == links.end()) return nullptr;
  link::Link& link = it->second;
  // A held proof has two stages. accept_resource records the hash with no packet, and
  // complete_incoming_resource adds the packet once the data are assembled. Only the second stage
  // passes here, so a release or refusal that comes while parts are still arriving finds nothing.
  // The returned pointer leads into the link table and is good only while the link stays there.
  if (!link.held_proof || !link.held_proof->packet || link.held_proof->resource_hash != resource_hash) return nullptr;
  return &link;
}

}  // namespace node_resource_detail

using namespace node_resource_detail;

// ---------------------------------------------------------------- offers

std::expected<NodeCore::ResourceOfferSnapshot, ResourceError> NodeCore::prepare_resource_offer(const LinkId& given) {
  // First of three steps: this one copies what a build needs, build_resource_offer works from that
  // copy without touching the link table, and commit_resource_offer installs and sends the result.
  // The link may change between the steps, so install_resource_offer repeats the checks that
  // matter.
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(ResourceError::Kind::InvalidRequest);
  // A link has one outgoing slot. Asking here spares the caller the work of building an offer that
  // could not be installed; the binding check is the one at installation.
  if (it->second.outgoing_resource) return std::unexpected(ResourceError::Kind::TransferInProgress);
  ResourceOfferSnapshot snapshot;
  snapshot.link_id = link_id;
  snapshot.now_ms = transport.clock.now_ms();
  snapshot.mtu = it->second.mtu;
  snapshot.link_mdu = link::link_mdu(it->second.mtu);
  snapshot.token_key = it->second.token_key;
  snapshot.active = it->second.status == LinkStatus::Active;
  return snapshot;
}

std::expected<NodeCore::PreparedResourceOffer, ResourceError> NodeCore::build_resource_offer(
    const ResourceOfferSnapshot& snapshot, Bytes data, std::optional<Bytes> metadata, bool compress,
    RandomSource& random) {
  // Wraps the bytes in shared ownership by moving them, so the source made from them can hold the
  // data without a copy being made here.
  return build_resource_offer(snapshot, std::make_shared<const Bytes>(std::move(data)), std::move(metadata), compress,
                              random);
}

std::expected<NodeCore::PreparedResourceOffer, ResourceError> NodeCore::build_resource_offer(
    const ResourceOfferSnapshot& snapshot, std::shared_ptr<const Bytes> data, std::optional<Bytes> metadata,
    bool compress, RandomSource& random) {
  // The key is tested before the source is made, so a link that has none costs no work on the
  // data.
  if (!snapshot.token_key) return std::unexpected(ResourceError::Kind::LinkNotActive);
  auto source = resource::new_resource_source(std::move(data), std::move(metadata), compress);
  if (!source) return std::unexpected(source.error());
  return build_resource_offer(snapshot, std::move(*source), random);
}

std::expected<NodeCore::PreparedResourceOffer, ResourceError> NodeCore::build_resource_offer(
    const ResourceOfferSnapshot& snapshot, std::shared_ptr<const resource::SegmentReader> reader,
    std::optional<Bytes> metadata, bool compress, RandomSource& random) {
  // Same steps as for data held in memory, but the source draws its bytes from a reader; both ways
  // end in the overload that takes a finished source.
  if (!snapshot.token_key) return std::unexpected(ResourceError::Kind::LinkNotActive);
  auto source = resource::new_resource_source(std::move(reader), std::move(metadata), compress);
  if (!source) return std::unexpected(source.error());
  return build_resource_offer(snapshot, std::move(*source), random);
}

std::expected<NodeCore::PreparedResourceOffer, ResourceError> NodeCore::build_resource_offer(
    const ResourceOfferSnapshot& snapshot, resource::ResourceSource source, RandomSource& random) {
  // Tested again because this overload can be entered directly with a source, and the key is
  // dereferenced further down.
  if (!snapshot.token_key) return std::unexpected(ResourceError::Kind::LinkNotActive);
  resource::ResourceLinkParams params;
  params.mtu = snapshot.mtu;
  params.token_key = snapshot.token_key;
  params.active = snapshot.active;
  // The result has three outcomes: an error, success with no segment, and success with one. An
  // offer needs a first segment, so the empty success is turned into InvalidRequest before the
  // double dereference below.
  auto first = resource::next_outgoing_segment(source, params, random, snapshot.now_ms);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(ResourceError::Kind::InvalidRequest);
  PreparedResourceOffer offer;
  offer.resource = std::move(**first);
  offer.resource_hash = offer.resource.resource_hash;
  // The offer carries the key it was built under, so that install_resource_offer can tell whether
  // the link still has the same one.
  offer.token_key = *snapshot.token_key;
  offer.link_id = snapshot.link_id;
  // The advertisement is encrypted here, outside the link table, from the snapshot's id and key.
  // On the usual path installation then only has to move the finished packet.
  auto packet = link::build_link_data_packet(offer.link_id, offer.token_key, offer.resource.advertisement,
                                             PacketContext::ResourceAdv, random);
  if (!packet) return std::unexpected(ResourceError::Kind::InvalidRequest);
  offer.advertisement_packet = std::move(*packet);
  // The source travels with the offer only when segments remain to be sent after the first. A
  // transfer of one segment leaves it out, and the proof of that segment then ends the transfer.
  if (source.total_segments > 1) offer.source = std::move(source);
  return offer;
}

std::expected<std::pair<Hash32, NodeOutput>, ResourceError> NodeCore::commit_resource_offer(
    PreparedResourceOffer offer) {
  // Installation queues the packet; process_transport_output then collects what the transport has
  // to send. A refused offer returns before that, with no output to pass on.
  auto installed = install_resource_offer(offer);
  if (!installed) return std::unexpected(installed.error());
  return std::pair{*installed, process_transport_output()};
}

// Takes the offer by reference and moves its contents out only when nothing can fail any more, so
// a refusal leaves the caller's offer as it was. On success the resource, its packet and its
// source belong to the link and the transport.
std::expected<Hash32, ResourceError> NodeCore::install_resource_offer(PreparedResourceOffer& offer) {
  const std::uint64_t now = transport.clock.now_ms();
  const LinkId link_id = resolve_link_id(offer.link_id);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(ResourceError::Kind::InvalidRequest);
  link::Link& link = it->second;
  // Repeats the test of prepare_resource_offer, since another transfer may have taken the slot
  // while this offer was being built.
  if (link.outgoing_resource) return std::unexpected(ResourceError::Kind::TransferInProgress);
  // The advertisement was encrypted under the offer's key, so with a different key, or none, on
  // the link the offer is refused as a whole and has to be prepared again.
  if (!link.token_key || *link.token_key != offer.token_key) {
    return std::unexpected(ResourceError::Kind::LinkStateChanged);
  }
  // The key is the one the packet was encrypted under; only an offer made
  // by hand without its packet, or for a link since known by another id,
  // has it built here.
  std::expected<Bytes, LinkError> packet = std::unexpected(LinkError(LinkError::Kind::InvalidState));
  // The packet starts out as an InvalidState error, so a link that is not active falls through to
  // the refusal below without a branch of its own.
  if (link.status == LinkStatus::Active) {
    if (!offer.advertisement_packet.empty() && offer.link_id == link_id) {
      packet = std::move(offer.advertisement_packet);
    } else {
      packet = link::build_link_data_packet(link, offer.resource.advertisement, PacketContext::ResourceAdv, random);
    }
  }
  if (!packet) {
    transport.logger.messagef(RES_TARGET, log::Level::Debug, "Failed to build resource ADV packet: {}",
                              display_text(packet.error()));
    return std::unexpected(ResourceError::Kind::InvalidRequest);
  }
  // The resource was built with the snapshot's time. Its activity time is set to the moment of
  // sending, so that the time spent between preparing and committing is not counted against the
  // transfer.
  offer.resource.last_activity_ms = now;
  link::set_outgoing_resource(link, std::move(offer.resource));
  if (offer.source) link::set_resource_source(link, std::move(offer.source));
  send_or_drop(link_id, std::move(*packet));
  // Read from the offer's own copy of the hash, because offer.resource was moved into the link a
  // few lines above.
  return offer.resource_hash;
}

std::expected<std::pair<Hash32, NodeOutput>, ResourceError> NodeCore::send_response_resource(const LinkId& given,
                                                                                             const Hash16& request_id,
                                                                                             ByteView data) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  const Bytes body = build_response_body(request_id, data);
  // The limit applies to the whole body, not to the data alone. The largest body that passes is
  // 1048575 bytes, which with the 19 bytes of RESPONSE_BODY_OVERHEAD leaves 1048556 for the data.
  if (body.size() >= 1048576) return std::unexpected(ResourceError::Kind::ResourceTooLarge);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(ResourceError::Kind::InvalidRequest);
  link::Link& link = it->second;
  if (link.outgoing_resource) return std::unexpected(ResourceError::Kind::TransferInProgress);
  const std::uint64_t now = transport.clock.now_ms();
  auto made = resource::new_outgoing_message_resource(body, request_id, resource::ResourceMessageKind::Response,
                                                      resource_params(link), random, now);
  if (!made) return std::unexpected(made.error());
  // Hash and advertisement are copied now because the resource is moved into the link next, while
  // both are still needed for the packet and the return value.
  const Hash32 hash = made->resource_hash;
  const Bytes advertisement = made->advertisement;
  link::set_outgoing_resource(link, std::move(*made));
  auto packet = link::build_link_data_packet(link, advertisement, PacketContext::ResourceAdv, random);
  if (!packet) {
    // Here the resource goes into the slot before its packet is built, the reverse of
    // install_resource_offer. A failed build must therefore empty the slot again, or the link
    // would keep refusing new transfers with TransferInProgress.
    link::set_outgoing_resource(link, std::nullopt);
    transport.logger.messagef(RES_TARGET, log::Level::Debug, "Failed to build response resource ADV packet: {}",
                              display_text(packet.error()));
    return std::unexpected(ResourceError::Kind::InvalidRequest);
  }
  send_or_drop(link_id, *packet);
  return std::pair{hash, process_transport_output()};
}

// The application's answer to a ResourceAdvertised event. It turns the stored advertisement into
// an incoming resource and sends the first request for parts. The release argument decides whether
// the final proof leaves by itself or waits for release_resource_proof.
std::expected<NodeOutput, ResourceError> NodeCore::accept_resource(const LinkId& given, ProofRelease release) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(ResourceError::Kind::InvalidRequest);
  link::Link& link = it->second;
  if (!link.incoming_advertisement) return std::unexpected(ResourceError::Kind::NoPendingResource);
  // Copied, because the next line clears the slot it comes from. The advertisement is used up
  // whatever follows: if starting the transfer fails, a second call finds NoPendingResource until
  // the sender advertises again.
  const resource::ResourceAdvertisement adv = *link.incoming_advertisement;
  link::set_incoming_advertisement(link, std::nullopt);
  auto started = resource::new_incoming_resource(adv, incoming_part_size(link), transport.clock.now_ms(),
                                                 settings.resource_size_limit, settings.window_policy);
  if (!started) return std::unexpected(started.error());
  if (link.status != LinkStatus::Active) return std::unexpected(ResourceError::Kind::InvalidRequest);
  auto packet = link::build_link_data_packet(link, started->request, PacketContext::ResourceReq, random);
  if (!packet) return std::unexpected(ResourceError::Kind::InvalidRequest);
  // The slot is filled only once the request packet exists, so a failed build leaves no transfer
  // behind that never asked for a part.
  link::set_incoming_resource(link, std::move(started->resource));
  if (release == ProofRelease::ByApplication) {
    // Marks the proof of this resource as held, with no packet yet. complete_incoming_resource
    // looks for exactly this state and hash, and puts the packet here instead of sending it.
    link.held_proof = link::Link::HeldProof{adv.resource_hash, std::nullopt};
  } else if (link.held_proof && !link.held_proof->packet) {
    // A mark without a packet belongs to a transfer that never completed, so it is dropped. A held
    // proof that already has its packet stays: the application can still release or refuse it.
    link.held_proof.reset();
  }
  send_or_drop(link_id, *packet);
  // The first field of the resource events tells the direction: false here for a resource being
  // received, true where this side is the sender.
  queue_event(event::ResourceTransferStarted{false, link_id, adv.resource_hash});
  return process_transport_output();
}

std::expected<NodeOutput, ResourceError> NodeCore::reject_resource(const LinkId& given) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(ResourceError::Kind::InvalidRequest);
  link::Link& link = it->second;
  if (!link.incoming_advertisement) return std::unexpected(ResourceError::Kind::NoPendingResource);
  // Taken by value before the advertisement is cleared, since the refusal sent to the peer has to
  // name the resource by its hash.
  const Hash32 hash = link.incoming_advertisement->resource_hash;
  link::set_incoming_advertisement(link, std::nullopt);
  // On a link that is not active the offer is dropped on this side only, and the call still
  // succeeds. On an active link the peer gets the hash encrypted under the link key, which is what
  // its ResourceRcl handling compares with its outgoing slot.
  if (link.status == LinkStatus::Active) {
    if (auto packet = link::build_link_data_packet(link, hash, PacketContext::ResourceRcl, random)) {
      send_or_drop(link_id, *packet);
    }
  }
  return process_transport_output();
}

std::expected<NodeOutput, ResourceError> NodeCore::release_resource_proof(const LinkId& given,
                                                                          const Hash32& resource_hash) {
  const LinkId link_id = resolve_link_id(given);
  link::Link* held = holding_proof(links, link_id, resource_hash);
  if (held == nullptr) return std::unexpected(ResourceError::Kind::InvalidRequest);
  link::Link& link = *held;
  // The packet is moved out before the mark that owns it is reset. After the reset a second
  // release or refusal of the same resource finds nothing and returns InvalidRequest.
  Bytes packet = std::move(*link.held_proof->packet);
  link.held_proof.reset();
  // Stored under the hash of the whole packet before it is sent. If the proof gets lost, the
  // sender's timer asks with a CacheRequest for that hash, and the packet can be repeated without
  // the resource, which is gone by then.
  link::packet_cache_insert(link, full_hash(packet), packet);
  send_or_drop(link_id, std::move(packet));
  return process_transport_output();
}

std::expected<NodeOutput, ResourceError> NodeCore::refuse_resource_proof(const LinkId& given,
                                                                         const Hash32& resource_hash) {
  const LinkId link_id = resolve_link_id(given);
  link::Link* held = holding_proof(links, link_id, resource_hash);
  if (held == nullptr) return std::unexpected(ResourceError::Kind::InvalidRequest);
  link::Link& link = *held;
  // The proof is thrown away without entering the packet cache, so a later CacheRequest cannot
  // fetch it. On an active link the sender is also told by a ResourceRcl, which ends its transfer
  // as RejectedByRemote while the proved resource is still in its slot.
  link.held_proof.reset();
  if (link.status == LinkStatus::Active) {
    if (auto packet = link::build_link_data_packet(link, resource_hash, PacketContext::ResourceRcl, random)) {
      send_or_drop(link_id, *packet);
    }
  }
  return process_transport_output();
}

// ---------------------------------------------------------------- received packets

void NodeCore::handle_resource_packet(const LinkId& link_id, const Packet& packet, std::uint64_t now_ms) {
  // Handles the resource contexts for both ends: the receiver gets advertisements, parts, hashmap
  // updates and ResourceIcl, the sender gets part requests, ResourceRcl and cache requests. Proofs
  // go to handle_resource_proof instead. Failures are logged and the packet dropped; nothing is
  // reported to the caller.
  auto it = links.find(link_id);
  if (it == links.end()) return;
  link::Link& link = it->second;
  const ByteView payload = packet.payload.view();
  const bool active = link.status == LinkStatus::Active;

  // Traffic of a resource shows that the peer is alive, so the waiting requests of this link get
  // their full time again. Only timers that are running are set; one that was stopped because its
  // response is already arriving stays stopped.
  auto restart_request_timers = [&] {
    for (auto& [id, request] : pending_requests) {
      if (request.link_id == link_id && request.timer_started_at) request.timer_started_at = now_ms;
    }
  };
  // Returns false, after logging, when no packet could be built. The advertisement branch depends
  // on this: it installs the incoming resource only if the first request went to the transport.
  auto send_request_packet = [&](const Bytes& request) -> bool {
    std::expected<Bytes, LinkError> built = std::unexpected(LinkError(LinkError::Kind::InvalidState));
    if (link.status == LinkStatus::Active) {
      built = link::build_link_data_packet(link, request, PacketContext::ResourceReq, random);
    }
    if (!built) {
      transport.logger.messagef(RES_TARGET, log::Level::Debug, "Failed to build REQ packet: {}",
                                display_text(built.error()));
      return false;
    }
    send_or_drop(link_id, *built);
    return true;
  };

  switch (packet.context) {
    case PacketContext::ResourceAdv: {
      if (!active) return;
      mark_resource_inbound(link, now_ms);
      // An advertisement the application has not answered yet keeps its place. Replacing it would
      // let accept_resource start a different resource from the one the application was told
      // about.
      if (link.incoming_advertisement) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource ADV on link with active resource, ignoring");
        return;
      }
      auto plain = open_link_payload(link, payload);
      if (!plain) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource ADV decryption failed");
        return;
      }
      auto adv = resource::unpack_resource_advertisement(*plain);
      if (!adv) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource ADV parse failed");
        return;
      }
      if (link.incoming_resource) {
        // The sender repeats its advertisement when no request reached it. If the hash is that of
        // the running transfer, rerequest_parts can supply a request to send again; otherwise the
        // advertisement is ignored and the running transfer keeps the slot.
        if (auto again = resource::rerequest_parts(*link.incoming_resource, adv->resource_hash, now_ms)) {
          if (send_request_packet(*again)) {
            transport.logger.event(RES_TARGET, log::Level::Debug, "RESOURCE_REQ_AGAIN",
                                   {{"rh", to_hex(adv->resource_hash)}, {"link", link_hex_id(link_id)}});
          }
        } else {
          transport.logger.message(RES_TARGET, log::Level::Debug,
                                   "Resource ADV on link with active resource, ignoring");
        }
        return;
      }
      // Requests and responses must fit in one segment. The split flag, the index and the total
      // are all checked, so an advertisement that contradicts itself, such as no split flag but a
      // total of 2, is dropped too.
      if ((adv->flags.is_request || adv->flags.is_response) &&
          (adv->flags.split || adv->segment_index != 1 || adv->total_segments != 1)) {
        transport.logger.sentence(
            RES_TARGET, log::Level::Debug, "Split request/response Resources are unsupported",
            {{"segment", std::to_string(adv->segment_index)}, {"total", std::to_string(adv->total_segments)}});
        return;
      }
      bool accept = false;
      std::optional<Hash16> response_to;
      if (adv->flags.is_request && adv->request_id) {
        // A request resource is buffered before any handler sees it: take it
        // only from a peer some handler of this destination could admit.
        const auto identity = link.remote_identity ? std::optional<Hash16>(link.remote_identity->hash()) : std::nullopt;
        // The advertisement gives only a request id, while the path stands in the body that has
        // yet to arrive. So one handler of this destination that would admit the peer is enough to
        // start. A peer that has not identified itself can pass only through AllowAll.
        for (const auto& [key, handler] : request_handlers) {
          if (key.first != link.destination_hash) continue;
          if (handler.policy == RequestPolicy::AllowAll ||
              (handler.policy == RequestPolicy::AllowList && identity &&
               std::find(handler.allowed.begin(), handler.allowed.end(), *identity) != handler.allowed.end())) {
            accept = true;
            break;
          }
        }
        if (!accept) {
          transport.logger.message(RES_TARGET, log::Level::Trace, "Resource ADV rejected (strategy=AcceptNone)");
        }
      } else if (adv->flags.is_response) {
        // A response is taken only if its id is 16 bytes long and names a request that is pending
        // on this very link. A request waiting on another link does not count, even with the same
        // id.
        if (adv->request_id && adv->request_id->size() == 16) {
          Hash16 id{};
          std::copy_n(adv->request_id->begin(), 16, id.begin());
          auto pending = pending_requests.find(id);
          if (pending != pending_requests.end() && pending->second.link_id == link_id) {
            accept = true;
            response_to = id;
          }
        }
        if (!accept) {
          transport.logger.sentence(RES_TARGET, log::Level::Trace,
                                    "Response Resource has no matching pending request, ignoring",
                                    {{"link", link_hex_id(link_id)}});
          return;
        }
      } else if (link.resource_strategy == RESOURCE_ACCEPT_ALL) {
        accept = true;
      } else if (link.resource_strategy == RESOURCE_ACCEPT_APP) {
        // The application decides. The advertisement is kept in the link until accept_resource or
        // reject_resource takes it out, and accept stays false so that nothing is requested yet.
        queue_event(event::ResourceAdvertised{adv->resource_hash, link_id, adv->transfer_size, adv->data_size,
                                              adv->segment_index, adv->total_segments});
        link::set_incoming_advertisement(link, *adv);
      } else {
        transport.logger.message(RES_TARGET, log::Level::Trace, "Resource ADV rejected (strategy=AcceptNone)");
      }
      if (accept) {
        auto started = resource::new_incoming_resource(*adv, incoming_part_size(link), now_ms,
                                                       settings.resource_size_limit, settings.window_policy);
        if (!started) {
          transport.logger.messagef(RES_TARGET, log::Level::Debug, "Failed to create IncomingResource: {}",
                                    display_text(started.error()));
        } else if (send_request_packet(started->request)) {
          // As in accept_resource, the transfer is installed only after its first request was
          // built and sent.
          link::set_incoming_resource(link, std::move(started->resource));
          queue_event(event::ResourceTransferStarted{false, link_id, adv->resource_hash});
          if (response_to) {
            incoming_response_resources.insert_or_assign(adv->resource_hash, *response_to);
            // From here the transfer's own timers watch over the response, so the request's timer
            // is stopped; a large response could otherwise outlast it. The entry exists, because
            // response_to is set only when it was found above.
            pending_requests.at(*response_to).timer_started_at.reset();
          }
        }
      }
      restart_request_timers();
      return;
    }
    case PacketContext::ResourceReq: {
      if (!active) {
        transport.logger.event(RES_TARGET, log::Level::Debug, "RESOURCE_REQ_DROP",
                               {{"reason", "link_not_active"},
                                {"link", link_hex_id(link_id)},
                                {"state", std::string(debug_text(link.status))}});
        return;
      }
      mark_resource_inbound(link, now_ms);
      auto plain = open_link_payload(link, payload);
      if (!plain) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource REQ decryption failed");
        return;
      }
      if (!link.outgoing_resource) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource REQ but no outgoing resource");
        return;
      }
      resource::OutgoingResource& res = *link.outgoing_resource;
      // The answer does not hold the parts themselves but their positions in res.parts, plus a
      // hashmap update if the receiver needs more part hashes.
      auto answer = resource::answer_part_request(res, *plain, resource_params(link), random, now_ms);
      if (!answer) {
        transport.logger.messagef(RES_TARGET, log::Level::Debug, "Resource handle_request failed: {}",
                                  display_text(answer.error()));
        return;
      }
      const float progress = resource::outgoing_progress(res);
      // Progress is reported only below 1.0. Once everything has been sent, the next event comes
      // from the proof, which alone shows that the receiver has the data.
      if ((res.status == resource::ResourceStatus::Transferring ||
           res.status == resource::ResourceStatus::AwaitingProof) &&
          progress < 1.0f) {
        queue_event(event::ResourceProgress{true, link_id, res.resource_hash, res.transfer_size, res.payload_length,
                                            progress, res.segment_index, res.total_segments});
      }
      // Each part is framed from where the resource keeps it and the frame
      // moves on to the transport: one copy of the part per packet.
      for (std::size_t k : answer->parts) {
        if (auto framed = link::frame_link_packet(link, res.parts[k], PacketContext::Resource)) {
          send_or_drop(link_id, std::move(*framed));
        }
      }
      if (answer->hashmap_update) {
        // Framed without encryption here, though the receiver decrypts it: answer_part_request was
        // given the key and the random source, so the update comes out of it already encrypted.
        if (auto framed = link::frame_link_packet(link, *answer->hashmap_update, PacketContext::ResourceHmu)) {
          send_or_drop(link_id, std::move(*framed));
        }
      }
      return;
    }
    case PacketContext::ResourceHmu: {
      if (!active) return;
      mark_resource_inbound(link, now_ms);
      auto plain = open_link_payload(link, payload);
      if (!plain) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource HMU decryption failed");
        return;
      }
      if (!link.incoming_resource) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource HMU but no incoming resource");
        return;
      }
      // Applying the new part hashes yields the next request for parts, and sending it keeps the
      // transfer moving.
      auto request = resource::apply_hashmap_update(*link.incoming_resource, now_ms, *plain);
      if (!request) {
        transport.logger.messagef(RES_TARGET, log::Level::Debug, "Resource HMU processing failed: {}",
                                  display_text(request.error()));
        return;
      }
      // The result can be ignored: a failed build is logged inside, and the transfer stays in its
      // slot, where run_resource_timers can ask again.
      send_request_packet(*request);
      return;
    }
    case PacketContext::Resource: {
      if (!active) {
        transport.logger.event(RES_TARGET, log::Level::Debug, "RESOURCE_PART_DROP",
                               {{"reason", "link_not_active"},
                                {"link", link_hex_id(link_id)},
                                {"state", std::string(debug_text(link.status))}});
        return;
      }
      mark_resource_inbound(link, now_ms);
      if (!link.incoming_resource) {
        transport.logger.message(RES_TARGET, log::Level::Debug, "Resource data but no incoming resource");
        return;
      }
      resource::IncomingResource& res = *link.incoming_resource;
      // The payload goes in as it came, without open_link_payload. The resource matches it against
      // the part hashes it knows, and a part that matches none is Rejected.
      auto received = resource::receive_resource_part(res, payload, now_ms);
      // Notes links whose assembly lags behind the parts received, for advance_incoming_assembly
      // to work off in small steps. Each link is listed once. Complete is left out because the
      // whole resource is assembled right below, and Rejected because it brought no new part.
      if (received.outcome != resource::PartOutcome::Rejected && received.outcome != resource::PartOutcome::Complete &&
          resource::resource_assembly_behind(res) &&
          std::find(incoming_assembly_behind.begin(), incoming_assembly_behind.end(), link_id) ==
              incoming_assembly_behind.end()) {
        incoming_assembly_behind.push_back(link_id);
      }
      switch (received.outcome) {
        case resource::PartOutcome::Accepted:
          break;
        case resource::PartOutcome::Request: {
          const float progress = resource::incoming_progress(res);
          queue_event(event::ResourceProgress{false, link_id, res.resource_hash, res.transfer_size, res.data_size,
                                              progress, res.segment_index, res.total_segments});
          // The same steps as send_request_packet, written out so that the log line can name the
          // link. If it fails, the transfer stays and the incoming timer can repeat the request.
          std::expected<Bytes, LinkError> built = std::unexpected(LinkError(LinkError::Kind::InvalidState));
          if (link.status == LinkStatus::Active) {
            built = link::build_link_data_packet(link, received.request, PacketContext::ResourceReq, random);
          }
          if (!built) {
            transport.logger.messagef(RES_TARGET, log::Level::Debug, "Resource REQ packet build failed on link {}: {}",
                                      link_hex_id(link_id), display_text(built.error()));
          } else {
            send_or_drop(link_id, *built);
          }
          break;
        }
        case resource::PartOutcome::Rejected:
          transport.logger.messagef(RES_TARGET, log::Level::Debug,
                                    "Received resource part with no matching hash (rh={}, len={})",
                                    to_hex(res.resource_hash), payload.size());
          break;
        case resource::PartOutcome::Complete:
          // This moves the resource out of the slot, so res must not be used afterwards. It also
          // restarts the request timers itself, which is why the case returns instead of leaving
          // the switch.
          complete_incoming_resource(link_id, now_ms);
          return;
      }
      restart_request_timers();
      return;
    }
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl: {
      const bool sender_cancelled = packet.context == PacketContext::ResourceIcl;
      // The two contexts look at opposite slots: ResourceIcl comes from a sender and concerns what
      // is being received here, ResourceRcl comes from a receiver and concerns what is being sent.
      // An empty slot means there is nothing to cancel.
      const auto* slot_hash = sender_cancelled
                                  ? (link.incoming_resource ? &link.incoming_resource->resource_hash : nullptr)
                                  : (link.outgoing_resource ? &link.outgoing_resource->resource_hash : nullptr);
      if (!slot_hash) return;
      // Obeyed only from the peer, about the resource in the slot.
      auto plain = open_link_payload(link, payload);
      // The comparison takes both ends of both ranges, so the lengths must agree as well: a
      // decrypted text shorter or longer than the hash is no match.
      if (!plain || !std::equal(plain->begin(), plain->end(), slot_hash->begin(), slot_hash->end())) {
        transport.logger.sentence(RES_TARGET, log::Level::Debug, "Resource cancellation for another resource, ignoring",
                                  {{"link", link_hex_id(link_id)}});
        return;
      }
      // Copied, because slot_hash points into the slot that is emptied next, and the event still
      // needs the value.
      const Hash32 hash = *slot_hash;
      if (sender_cancelled) {
        link::set_incoming_resource(link, std::nullopt);
        queue_event(event::ResourceFailed{false, ResourceError(ResourceError::Kind::Cancelled), link_id, hash});
      } else {
        link::set_outgoing_resource(link, std::nullopt);
        queue_event(event::ResourceFailed{true, ResourceError(ResourceError::Kind::RejectedByRemote), link_id, hash});
      }
      return;
    }
    case PacketContext::CacheRequest: {
      mark_resource_inbound(link, now_ms);
      // The payload is the bare 32-byte hash of the wanted packet, not encrypted. The exact length
      // is required before the copy, which reads 32 bytes.
      if (payload.size() != 32) {
        transport.logger.sentence(RES_TARGET, log::Level::Debug, "CacheRequest with invalid length",
                                  {{"link", link_hex_id(link_id)}, {"len", std::to_string(payload.size())}});
        return;
      }
      Hash32 key{};
      std::copy_n(payload.begin(), key.size(), key.begin());
      if (const Bytes* cached = link::packet_cache_lookup(link, key)) {
        transport.logger.sentence(RES_TARGET, log::Level::Debug, "Re-sending cached resource proof",
                                  {{"link", link_hex_id(link_id)}});
        // The lookup returns a pointer into the link's cache; sending works on a copy, so the
        // cached packet stays whole for another request.
        const Bytes copy = *cached;
        send_or_drop(link_id, copy);
      } else {
        transport.logger.sentence(RES_TARGET, log::Level::Debug, "CacheRequest for unknown hash",
                                  {{"link", link_hex_id(link_id)}, {"hash", to_hex(key)}});
      }
      return;
    }
    default:
      return;
  }
}

// Decrypts received parts ahead of completion in bounded steps, so that the last part does not
// bring all the work at once. Returns true when work is left and the caller should call again,
// false when the list is empty.
bool NodeCore::advance_incoming_assembly(std::size_t max_parts) {
  while (!incoming_assembly_behind.empty()) {
    auto it = links.find(incoming_assembly_behind.back());
    // The list holds only link ids, and since an id was noted its link, resource or key may have
    // gone or its assembly caught up. Such an entry fails this test and is removed.
    if (it != links.end() && it->second.incoming_resource && it->second.token_key &&
        resource::resource_assembly_behind(*it->second.incoming_resource)) {
      resource::IncomingResource& res = *it->second.incoming_resource;
      // Progress is measured by the position before and after. With max_parts 8 and a position of
      // 10, a step to 18 that still lags returns true and keeps the link at the back for the next
      // call. A link that catches up is removed, and the loop goes on to the next one with a fresh
      // allowance.
      const std::size_t before = res.ahead ? res.ahead->next_part : 0;
      resource::advance_resource_assembly(res, *it->second.token_key, max_parts);
      // A transfer that took nothing (another key) is left to its assembly.
      const std::size_t after = res.ahead ? res.ahead->next_part : 0;
      if (after != before && resource::resource_assembly_behind(res)) return true;
    }
    incoming_assembly_behind.pop_back();
  }
  return false;
}

void NodeCore::complete_incoming_resource(const LinkId& link_id, std::uint64_t now_ms) {
  auto it = links.find(link_id);
  if (it == links.end() || !it->second.incoming_resource) return;
  link::Link& link = it->second;
  // The resource is moved to a local and the slot emptied before anything else, so the link is
  // free for a new transfer whether assembly succeeds or fails. Everything below reads res, not
  // the link's slot.
  resource::IncomingResource res = std::move(*link.incoming_resource);
  link::set_incoming_resource(link, std::nullopt);
  auto restart_request_timers = [&] {
    for (auto& [id, request] : pending_requests) {
      if (request.link_id == link_id && request.timer_started_at) request.timer_started_at = now_ms;
    }
  };
  auto assembled = resource::assemble_resource(res, *link.token_key);
  if (!assembled) {
    transport.logger.messagef(RES_TARGET, log::Level::Debug, "Resource assembly failed: {}",
                              display_text(assembled.error()));
    // The proof the application wanted to hold will never exist, so its mark is removed. A held
    // proof that already has a packet belongs to an earlier resource and stays.
    if (link.held_proof && !link.held_proof->packet) link.held_proof.reset();
    queue_event(event::ResourceFailed{false, assembled.error(), link_id, res.resource_hash});
    restart_request_timers();
    return;
  }
  // A proof the application holds leaves when it says so.
  const bool held = link.held_proof && !link.held_proof->packet && link.held_proof->resource_hash == res.resource_hash;
  // The proof is sent or stored before the data are handed on. If it cannot be built, that is only
  // logged, and the data still reach the application.
  if (auto proof = resource::resource_proof_data(res)) {
    if (auto packet = link::frame_link_proof_packet(link, *proof, PacketContext::ResourcePrf)) {
      if (held) {
        // Completes what accept_resource began: from now on holding_proof finds this link. Caching
        // and sending are left to release_resource_proof.
        link.held_proof->packet = std::move(*packet);
      } else {
        link::packet_cache_insert(link, full_hash(*packet), *packet);
        send_or_drop(link_id, *packet);
      }
    }
  } else {
    transport.logger.messagef(RES_TARGET, log::Level::Debug, "Failed to build resource proof: {}",
                              display_text(proof.error()));
  }

  std::optional<Hash16> request_id;
  if (res.request_id && res.request_id->size() == 16) {
    request_id.emplace();
    std::copy_n(res.request_id->begin(), 16, request_id->begin());
  }
  // Decided while the events are queued but carried out at the very end, after the timers are
  // restarted, because the handlers need the assembled data and run on their own from there.
  enum class HandOff { None, Request, Response } hand_off = HandOff::None;
  bool answered = false;
  if (res.flags.is_response && res.total_segments <= 1) {
    std::optional<Hash16> named;
    Bytes data;
    // There are two places for the request id. A response with metadata keeps its data whole and
    // is named by the id from the advertisement; without metadata the data are a response body
    // whose first element is the id.
    if (assembled->metadata) {
      named = request_id;
      data = assembled->data;
    } else if (auto body = parse_response_body(assembled->data)) {
      named = body->request_id;
      data.assign(body->data.begin(), body->data.end());
    }
    // The named request must still be pending and belong to this link. It is taken from the table
    // before the event is queued, so a second response with the same id finds nothing to answer.
    if (named && pending_requests.contains(*named) && pending_requests.at(*named).link_id == link_id) {
      take_pending_request(*named);
      queue_event(event::ResponseReceived{std::move(data), link_id, *named});
      answered = true;
    }
  }
  if (!answered) {
    // A request goes to its handler without a ResourceCompleted event. Everything else that was
    // not matched above produces that event, and a response with an id is given to handle_response
    // as well.
    if (request_id && res.flags.is_request) {
      hand_off = HandOff::Request;
    } else {
      if (request_id && res.flags.is_response) hand_off = HandOff::Response;
      // The data goes with the event unless a response handler still reads
      // it: a segment is megabytes, and copying it was a pass of its own.
      Bytes data = hand_off == HandOff::Response ? assembled->data : std::move(assembled->data);
      queue_event(event::ResourceCompleted{false, link_id, res.resource_hash, std::move(data),
                                           std::move(assembled->metadata), res.segment_index, res.total_segments});
    }
  }
  restart_request_timers();
  if (hand_off == HandOff::Request) {
    // A request that came as a resource is identified by the truncated hash of its assembled data,
    // not by the id from the advertisement.
    handle_request(link_id, truncated_hash(assembled->data), assembled->data);
  } else if (hand_off == HandOff::Response) {
    handle_response(link_id, assembled->data);
  }
}

// The sender's side of the end of a segment. A valid proof either moves the transfer on to its
// next segment, taken from those built ahead or built on the spot, or completes it; if another
// build of that segment is under way, the transfer waits for it.
void NodeCore::handle_resource_proof(const LinkId& link_id, ByteView payload, std::uint64_t now_ms) {
  auto it = links.find(link_id);
  if (it == links.end()) return;
  link::Link& link = it->second;
  if (!link.outgoing_resource) {
    transport.logger.message(RES_TARGET, log::Level::Debug, "Resource proof but no outgoing resource");
    return;
  }
  // A proof repeated while the next segment is still being built: the
  // segment was counted and moved on from already.
  if (link.awaiting_segment) return;
  resource::OutgoingResource& res = *link.outgoing_resource;
  // Validation may change the status of the resource, so the old one is kept to be put back when
  // the proof does not match.
  const resource::ResourceStatus before = res.status;
  if (auto valid = resource::validate_resource_proof(res, payload); !valid) {
    transport.logger.messagef(RES_TARGET, log::Level::Debug, "Resource proof validation failed: {}",
                              display_text(valid.error()));
    if (valid.error().kind == ResourceError::Kind::Cancelled) {
      const Hash32 hash = res.resource_hash;
      link::set_outgoing_resource(link, std::nullopt);
      queue_event(event::ResourceFailed{true, valid.error(), link_id, hash});
      return;
    }
    // Proofs travel in clear: one that does not match may come from anyone,
    // so the transfer goes on and the proof watchdog decides.
    res.status = before;
    return;
  }
  // Placed after validation on purpose: proofs are not encrypted, so only one that matches may
  // revive a stale link or count as a sign of life from the peer.
  recover_stale_link(link_id, now_ms / 1000);
  mark_resource_inbound(link, now_ms);
  link.resource_bytes_sent = saturating_add(link.resource_bytes_sent, res.transfer_size);
  const Hash32 hash = res.resource_hash;
  // next_segment_index is the segment still to be sent. With three segments, the proof of the
  // first finds 2 and that of the second finds 3, so both move on; the proof of the third finds 4,
  // which is past the total, and completes the transfer.
  if (link.resource_source && link.resource_source->next_segment_index <= link.resource_source->total_segments) {
    const std::uint32_t index = link.resource_source->next_segment_index;
    std::optional<link::SegmentAhead> ahead = take_segment_ahead(link, *link.resource_source);
    if (!ahead && std::ranges::find(link.segments_under_way, index) != link.segments_under_way.end()) {
      // Built elsewhere right now: building it here too would hold the core
      // for as long and spend the processor twice. The store of that build
      // sends it; the proved segment stays in the slot until then.
      link.awaiting_segment = true;
      return;
    }
    advance_resource_segment(link_id, link, now_ms, std::move(ahead));
    return;
  }
  // Both values are copied before the slot is emptied, because res refers to what is in it.
  const std::uint32_t segment = res.segment_index;
  const std::uint32_t total = res.total_segments;
  link::set_outgoing_resource(link, std::nullopt);
  queue_event(event::ResourceCompleted{true, link_id, hash, {}, std::nullopt, segment, total});
}

// ---------------------------------------------------------------- segments ahead

void NodeCore::advance_resource_segment(const LinkId& link_id, link::Link& link, std::uint64_t now_ms,
                                        std::optional<link::SegmentAhead> ahead) {
  // Needs both an outgoing resource and a source on the link; the callers test for them. The hash
  // is that of the segment just proved, and it is the one a failure below reports.
  const Hash32 hash = link.outgoing_resource->resource_hash;
  link.awaiting_segment = false;
  // Called from outside a packet's handling too (a build ahead stored): the
  // new segment's timers must reach the tick's index.
  reschedule_link(link_id);
  const std::uint32_t index = link.resource_source->next_segment_index;
  // The source is moved out while the next segment is made and put back only on success. On
  // failure the transfer is over, so nothing needs it again.
  resource::ResourceSource source = std::move(*link.resource_source);
  std::expected<std::optional<resource::OutgoingResource>, ResourceError> next;
  if (ahead) {
    // The segment may have been built long before its turn, so its activity time starts now rather
    // than at the time of the build.
    ahead->resource.last_activity_ms = now_ms;
    next = std::optional<resource::OutgoingResource>(std::move(ahead->resource));
    // A segment built ahead does not pass through next_outgoing_segment, so the source is moved on
    // by hand: after segment 3 is taken, the next is 4.
    source.next_segment_index = index + 1;
  } else {
    next = resource::next_outgoing_segment(source, resource_params(link), random, now_ms);
  }
  if (!next || !*next) {
    // A failed call brings its own error. A call that succeeded but gave no segment contradicts
    // the check that one was due, and is reported as InvalidRequest.
    const ResourceError error = next ? ResourceError(ResourceError::Kind::InvalidRequest) : next.error();
    transport.logger.messagef(RES_TARGET, log::Level::Debug, "Failed to build resource segment {}: {}", index,
                              display_text(error));
    transport.logger.messagef(RES_TARGET, log::Level::Debug, "Resource segment advance failed: {}",
                              display_text(error));
    link::set_outgoing_resource(link, std::nullopt);
    queue_event(event::ResourceFailed{true, error, link_id, hash});
    return;
  }
  // Copied before the segment is moved into the link, since the packet is built only after the
  // segment is in place.
  const Bytes advertisement = (*next)->advertisement;
  link::set_outgoing_resource(link, std::move(**next));
  link::set_resource_source(link, std::move(source));
  resource_segments_advanced = saturating_add(resource_segments_advanced, 1);
  // On a link that is not active the new segment is installed all the same, only unannounced; the
  // outgoing timer can send the advertisement later.
  if (link.status == LinkStatus::Active) {
    if (auto packet = link::build_link_data_packet(link, advertisement, PacketContext::ResourceAdv, random)) {
      send_or_drop(link_id, *packet);
    }
  }
}

// Builds the next segment here when the transfer waits for a build that will not deliver it. True
// means the transfer was moved on, which includes the case where building failed and ended it;
// false means nothing was waiting or that build is still running.
bool NodeCore::build_awaited_segment(const LinkId& link_id, link::Link& link) {
  if (!link.awaiting_segment || !link.outgoing_resource || !link.resource_source) return false;
  const std::uint32_t index = link.resource_source->next_segment_index;
  if (std::ranges::find(link.segments_under_way, index) != link.segments_under_way.end()) return false;
  advance_resource_segment(link_id, link, transport.clock.now_ms(), take_segment_ahead(link, *link.resource_source));
  return true;
}

// Hands out at most one build at a time, as a self-contained copy that build_segment_ahead can
// work on without the link table. The result must come back through store_segment_ahead or
// segment_ahead_failed.
NodeCore::SegmentAheadQuery NodeCore::segment_ahead_job(const LinkId& given, std::uint32_t depth) {
  SegmentAheadQuery query;
  auto it = links.find(resolve_link_id(given));
  if (it == links.end()) return query;
  link::Link& link = it->second;
  if (!link.outgoing_resource || !link.resource_source) return query;
  const resource::ResourceSource& source = *link.resource_source;
  // Segment 1 is sent with the offer, so building ahead starts at 2. Past the last segment there
  // is nothing left to build.
  if (source.next_segment_index < 2 || source.next_segment_index > source.total_segments) return query;
  // A link without its key now may get it back; the transfer is not over.
  query.state = SegmentAheadState::Wait;
  if (!link.token_key || link.status != LinkStatus::Active) return query;
  drop_unfit_segments_ahead(link, source);
  // Last index that may be built now. With next 3, depth 2 and total 10 it is 3 + 2 - 1 = 4, so 3
  // and 4 qualify; with total 3 only segment 3 does. A depth of 0 counts as 1. The sum is made in
  // 64 bits so that it cannot wrap near the 32-bit maximum.
  const std::uint64_t last = std::min<std::uint64_t>(
      source.total_segments,
      std::uint64_t{source.next_segment_index} +
          std::clamp<std::uint32_t>(depth, 1, static_cast<std::uint32_t>(link::MAX_SEGMENTS_AHEAD)) - 1);
  std::optional<std::uint32_t> wanted;
  // The counter is 64 bits wide for the same reason: a 32-bit one would wrap to 0 after the
  // highest index and never end the loop.
  for (std::uint64_t index = source.next_segment_index; index <= last && !wanted; ++index) {
    const auto candidate = static_cast<std::uint32_t>(index);
    const bool built =
        std::ranges::any_of(link.segments_ahead, [&](const link::SegmentAhead& s) { return s.index == candidate; });
    if (!built && std::ranges::find(link.segments_under_way, candidate) == link.segments_under_way.end()) {
      wanted = candidate;
    }
  }
  // Every segment within the depth is built or being built, so the state stays Wait and the caller
  // can ask again later.
  if (!wanted) return query;
  // This mark keeps a second job for the same segment from being given out, and makes
  // handle_resource_proof wait instead of building it too. It is cleared when the segment is
  // stored or its failure reported; a job that does neither leaves a transfer waiting for it.
  link.segments_under_way.push_back(*wanted);
  SegmentAheadJob job;
  job.link_id = it->first;
  job.source = source;
  // The copy's index names the segment to build; the link's own source is not moved on, since this
  // segment may not be sent for some time.
  job.source.next_segment_index = *wanted;
  // Only segment 1 carries the metadata bytes; the later ones need no copy.
  job.source.metadata.reset();
  job.params = resource_params(link);
  job.now_ms = transport.clock.now_ms();
  query.state = SegmentAheadState::Build;
  query.job = std::move(job);
  return query;
}

std::expected<link::SegmentAhead, ResourceError> NodeCore::build_segment_ahead(const SegmentAheadJob& job,
                                                                               RandomSource& random) {
  if (!job.params.token_key) return std::unexpected(ResourceError::Kind::LinkNotActive);
  const std::uint32_t index = job.source.next_segment_index;
  // Uses only the job and the given random source, no state of the core. The segment is built by
  // explicit index, so neither source advances.
  auto built = resource::new_outgoing_resource(job.source, index, job.params, random, job.now_ms);
  if (!built) return std::unexpected(built.error());
  link::SegmentAhead ahead;
  ahead.index = index;
  // Key and MTU of the build are recorded because segment_ahead_serves later compares them with
  // what the link has by then.
  ahead.token_key = *job.params.token_key;
  ahead.mtu = job.params.mtu;
  ahead.resource = std::move(*built);
  return ahead;
}

// Takes back the result of a job. Sent means the transfer was waiting and the segment went out at
// once, Kept that it is stored for its turn, Replaced that it was useless but the awaited segment
// was made here instead, and Refused that it was dropped.
NodeCore::SegmentAheadStore NodeCore::store_segment_ahead(const LinkId& given, link::SegmentAhead&& segment) {
  auto it = links.find(resolve_link_id(given));
  if (it == links.end()) return SegmentAheadStore::Refused;
  const LinkId& link_id = it->first;
  link::Link& link = it->second;
  if (!link.outgoing_resource || !link.resource_source) return SegmentAheadStore::Refused;
  const resource::ResourceSource& source = *link.resource_source;
  // A build of another transfer that once ran on this link is no longer
  // under way for this one.
  if (segment.resource.first_segment_hash == source.first_segment_hash) {
    // The mark must go before the checks below, because build_awaited_segment declines as long as
    // the segment counts as under way.
    std::erase(link.segments_under_way, segment.index);
  }
  // A segment can be useless because the key or MTU changed during its build, because its turn has
  // passed, or because one with the same index is stored already. If the transfer was waiting for
  // this build, nobody else would move it on, so that is done here.
  if (!segment_ahead_serves(link, source, segment) || link.status != LinkStatus::Active ||
      std::ranges::any_of(link.segments_ahead, [&](const link::SegmentAhead& s) { return s.index == segment.index; })) {
    return build_awaited_segment(link_id, link) ? SegmentAheadStore::Replaced : SegmentAheadStore::Refused;
  }
  if (link.awaiting_segment && segment.index == source.next_segment_index) {
    advance_resource_segment(link_id, link, transport.clock.now_ms(), std::move(segment));
    return SegmentAheadStore::Sent;
  }
  if (link.segments_ahead.size() >= link::MAX_SEGMENTS_AHEAD) return SegmentAheadStore::Refused;
  // Inserted in index order, so 4 goes between 3 and 5. take_segment_ahead depends on this, as it
  // looks only at the front.
  const auto at = std::ranges::upper_bound(link.segments_ahead, segment.index, {}, &link::SegmentAhead::index);
  link.segments_ahead.insert(at, std::move(segment));
  return SegmentAheadStore::Kept;
}

bool NodeCore::segment_ahead_failed(const SegmentAheadJob& job) {
  auto it = links.find(resolve_link_id(job.link_id));
  if (it == links.end()) return false;
  link::Link& link = it->second;
  // The first segment's hash identifies the transfer. A failure reported for an earlier transfer
  // must not clear a mark of the one running now.
  if (!link.resource_source || link.resource_source->first_segment_hash != job.source.first_segment_hash) return false;
  // Cleared first, then tried here: build_awaited_segment would decline while the mark stands. The
  // job's next_segment_index is the index it was given to build, not the link's current one.
  std::erase(link.segments_under_way, job.source.next_segment_index);
  return build_awaited_segment(it->first, link);
}

// ---------------------------------------------------------------- timers

void NodeCore::run_resource_timers(const std::vector<LinkId>& due, std::uint64_t now_ms) {
  // Links in the list may have gone or finished their transfers since they were found due, so each
  // is looked up again and skipped if both slots are empty. The two slots are checked one after
  // the other, so a link that sends and receives gets both done in one pass.
  for (const LinkId& link_id : due) {
    auto it = links.find(link_id);
    if (it == links.end() || (!it->second.outgoing_resource && !it->second.incoming_resource)) continue;
    link::Link& link = it->second;
    const std::uint64_t rtt = link::effective_rtt_ms(link);
    // Repeats are also sent on a stale link, where an answer may still revive it; the cancellation
    // further down goes out only on an active one.
    const bool sendable = link.status == LinkStatus::Active || link.status == LinkStatus::Stale;
    if (link.outgoing_resource) {
      auto action = resource::check_outgoing_timeout(*link.outgoing_resource, now_ms, rtt);
      if (auto* resend = std::get_if<resource::timer_action::Resend>(&action)) {
        std::expected<Bytes, LinkError> packet = std::unexpected(LinkError(LinkError::Kind::InvalidState));
        // As elsewhere, the packet begins as an InvalidState error, so a link that cannot send and
        // a failed build end in the same log line.
        if (sendable) packet = link::build_link_data_packet(link, resend->bytes, PacketContext::ResourceAdv, random);
        if (packet) {
          send_or_drop(link_id, *packet);
        } else {
          transport.logger.messagef(
              RES_TARGET, log::Level::Warn,
              "link_mgr: resource ADV retransmit on link <{}> built nothing ({}, state {}); the retry is spent unsent",
              link_hex_id(link_id), debug_text(packet.error()), static_cast<unsigned>(link.status));
        }
      } else if (auto* query = std::get_if<resource::timer_action::QueryProof>(&action)) {
        // All data were sent but no proof came. The sender frames the proof packet it expects,
        // without sending it, and asks for it by its hash: the receiver cached its proof under the
        // same hash of the whole packet.
        if (auto proof = link::frame_link_proof_packet(link, query->proof_payload, PacketContext::ResourcePrf)) {
          const Hash32 key = full_hash(*proof);
          if (auto request = link::frame_link_packet(link, key, PacketContext::CacheRequest)) {
            send_or_drop(link_id, *request);
          }
        }
      } else if (auto* failed = std::get_if<resource::timer_action::Failed>(&action)) {
        // Copied before the slot is emptied; both the cancellation to the peer and the event name
        // the resource by it.
        const Hash32 hash = link.outgoing_resource->resource_hash;
        link::set_outgoing_resource(link, std::nullopt);
        if (link.status == LinkStatus::Active) {
          // The receiver obeys this only if it decrypts to the hash in its incoming slot, so it
          // cannot stop a newer transfer.
          if (auto packet = link::build_link_data_packet(link, hash, PacketContext::ResourceIcl, random)) {
            send_or_drop(link_id, *packet);
          }
        }
        queue_event(event::ResourceFailed{true, failed->error, link_id, hash});
      }
    }
    if (link.incoming_resource) {
      // The receiving side also passes the link's two delay allowances, which the sending side's
      // check does not take.
      auto action = resource::check_incoming_timeout(*link.incoming_resource, now_ms, rtt, link.delay_allowance_a,
                                                     link.delay_allowance_b);
      if (auto* resend = std::get_if<resource::timer_action::Resend>(&action)) {
        std::expected<Bytes, LinkError> packet = std::unexpected(LinkError(LinkError::Kind::InvalidState));
        if (sendable) packet = link::build_link_data_packet(link, resend->bytes, PacketContext::ResourceReq, random);
        if (packet) {
          send_or_drop(link_id, *packet);
        } else {
          transport.logger.messagef(
              RES_TARGET, log::Level::Warn,
              "link_mgr: resource REQ retransmit on link <{}> built nothing ({}, state {}); the retry is spent unsent",
              link_hex_id(link_id), debug_text(packet.error()), static_cast<unsigned>(link.status));
        }
      } else if (std::holds_alternative<resource::timer_action::Failed>(action)) {
        const Hash32 hash = link.incoming_resource->resource_hash;
        link::set_incoming_resource(link, std::nullopt);
        // The receiver gives up with Timeout whatever error the action carries, and sends the peer
        // nothing; the sender's own timers settle its side.
        queue_event(event::ResourceFailed{false, ResourceError(ResourceError::Kind::Timeout), link_id, hash});
      }
    }
  }
}

}  // namespace quonet_core::node
