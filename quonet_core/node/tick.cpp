// The node timer tick and the wake-up time it answers to.
//
// Every link timer lives in the link record itself; the node keeps an index
// of when each link next needs the tick, so that a tick and a wake-up
// question cost what is due, not the number of links. The jobs still run in
// their fixed order over the due links in ascending id order, each job first
// collecting its links and then looking each up again, so no job sees its own
// removals as a changing walk.
//
// Link liveness times count whole seconds of the node clock (now_ms / 1000);
// every other timer counts milliseconds. A deadline is the first time at
// which its job acts: where a job's test is strict ("more than"), the
// deadline lies one unit after the limit, so a wake-up never asks for a tick
// that finds nothing due.

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/node/link_payload.h"
#include "quonet_core/node/node.h"
#include "quonet_core/saturating.h"
#include "quonet_core/transport/internal/discovery.h"
#include "quonet_core/transport/jobs.h"
#include "quonet_core/transport/operations.h"

namespace quonet_core::node {

namespace node_tick_detail {

constexpr std::string_view LINK_MGMT = "quonet_core::node::link_management";
constexpr std::string_view TARGET = NODE_LOG_TARGET;
constexpr std::uint64_t POLL_MS = 1000;
// Base grace in seconds between the stale limit and the close; stale_grace_s() adds time for slow
// links.
constexpr std::uint64_t STALE_GRACE_S = 5;
constexpr std::uint8_t MAX_RTT_PACKETS = 6;

std::uint64_t seconds_to_ms(std::uint64_t seconds) { return saturating_mul(seconds, 1000); }

// When the establishment timer started, while the handshake runs.
std::optional<std::uint64_t> establishment_start(const link::Link& link) {
  // An outgoing link counts from its creation and an incoming one from its proof. Other phases
  // have no establishment timer, which keeps them out of both link_wake() and
  // run_establishment_timeouts().
  switch (link.phase.kind) {
    case LinkPhase::Kind::PendingOutgoing:
      return link.phase.created_at_ms;
    case LinkPhase::Kind::PendingIncoming:
      return link.phase.proof_sent_at_ms;
    default:
      return std::nullopt;
  }
}

// The first RTT packet must already have gone out, so attempts start at 1 here and the limit of 6
// leaves room for five resends. The same test serves the schedule and the job, which keeps the two
// in agreement.
bool rtt_resend_pending(const link::Link& link) {
  return link.initiator && link.status == LinkStatus::Active && !link.rtt_confirmed && link.rtt_attempts >= 1 &&
         link.rtt_attempts < MAX_RTT_PACKETS && link.rtt_sent_at_ms.has_value();
}

// The second keep-alives are counted from; none when the link has neither
// sent one nor recorded when it became active.
std::optional<std::uint64_t> keepalive_reference_s(const link::Link& link) {
  // Zero stands for "no keep-alive sent yet", in which case the time of becoming active is used.
  if (link.last_keepalive_s != 0) return link.last_keepalive_s;
  return link.established_at_s;
}

// Adds four round trips, cut to whole seconds. An RTT of 1500000 microseconds gives 5 + 6 = 11 s;
// one of 200000 gives 5 + 0 = 5 s.
std::uint64_t stale_grace_s(const link::Link& link) {
  if (!link.rtt_us) return STALE_GRACE_S;
  return saturating_add(STALE_GRACE_S, saturating_mul(*link.rtt_us, 4) / 1000000);
}

// An empty value means "no deadline" and must lose to a real one, so it is never compared as if it
// were zero.
std::optional<std::uint64_t> earlier(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The first time any tick job acts on this link, from its state alone.
NodeCore::LinkSchedule link_wake(const link::Link& link) {
  // Two times are produced. The wake field may ask for a tick through next_deadline(); the at
  // field also counts channel retransmissions, so a tick that runs for another reason, or for the
  // poll, picks them up.
  NodeCore::LinkSchedule wake;
  auto consider = [&](std::uint64_t at) { wake.wake = earlier(wake.wake, at); };
  if (auto start = establishment_start(link)) {
    // A start at 10000 with a 5000 ms timeout gives 15001, since the job skips a link whose
    // elapsed time only equals the timeout.
    consider(saturating_add(saturating_add(*start, link::establishment_timeout_ms(link)), 1));
  }
  // No extra millisecond here: run_rtt_resends() acts as soon as the interval is reached.
  if (rtt_resend_pending(link)) consider(saturating_add(*link.rtt_sent_at_ms, link::rtt_resend_interval_ms(link)));
  if (link.status == LinkStatus::Active) {
    if (link.initiator) {
      if (auto reference = keepalive_reference_s(link)) {
        // Keep-alives also act on equality, so nothing is added. Only the initiator sends them.
        consider(seconds_to_ms(saturating_add(*reference, link.keepalive_s)));
      }
    }
    // With the last inbound at second 100 and a stale limit of 20 s, the link turns stale at
    // second 121, filed as 121000 ms.
    if (link.has_inbound) consider(seconds_to_ms(saturating_add(saturating_add(link.last_inbound_s, link.stale_s), 1)));
  } else if (link.status == LinkStatus::Stale) {
    wake.polled = true;
    if (link.has_inbound) {
      // Counted from the last inbound, not from the moment of marking: 100 + 20 + 5 + 1 gives
      // second 126. A stale link without any inbound gets no close time, only the poll.
      consider(seconds_to_ms(
          saturating_add(saturating_add(saturating_add(link.last_inbound_s, link.stale_s), stale_grace_s(link)), 1)));
    }
  }
  const std::uint64_t rtt = link::effective_rtt_ms(link);
  std::optional<std::uint64_t> channel_due;
  if (link.channel) {
    // A channel makes the link polled even when nothing is in flight.
    wake.polled = true;
    for (const link::TxEntry& entry : link.channel->tx_ring) {
      if (entry.state != link::TX_STATE_IN_FLIGHT) continue;
      channel_due = earlier(
          channel_due, saturating_add(entry.sent_at_ms, link::channel_retransmit_timeout_ms(*link.channel, entry, rtt)));
    }
  }
  if (link.outgoing_resource) {
    if (auto at = resource::outgoing_deadline(*link.outgoing_resource, rtt)) consider(*at);
  }
  if (link.incoming_resource) {
    if (auto at = resource::incoming_deadline(*link.incoming_resource, rtt, link.delay_allowance_a,
                                              link.delay_allowance_b)) {
      consider(*at);
    }
  }
  // Because the channel time is merged only here, at is never later than wake.
  // refresh_link_schedule() relies on this when it tests at alone.
  wake.at = earlier(wake.wake, channel_due);
  return wake;
}

// Moves a link's entry in one due-time queue from `from` to `to`, reusing
// its node when it moves.
void move_queue_entry(std::set<std::pair<std::uint64_t, LinkId>>& queue, const LinkId& link_id,
                      std::optional<std::uint64_t> from, std::optional<std::uint64_t> to) {
  if (from == to) return;
  if (from && to) {
    // The elements of a set are constant in place, so the node is taken out, its time changed, and
    // put back without a new allocation.
    auto node = queue.extract({*from, link_id});
    if (!node.empty()) {
      node.value().first = *to;
      queue.insert(std::move(node));
      return;
    }
  }
  // Reached when the entry appears or disappears, or when no entry was found under the old time.
  if (from) queue.erase({*from, link_id});
  if (to) queue.emplace(*to, link_id);
}

}  // namespace node_tick_detail

using namespace node_tick_detail;

// ---------------------------------------------------------------- due-time index

void NodeCore::unschedule_link(const LinkId& link_id) const {
  // The queues are keyed by time and id, so the filed times are needed to find the entries; the
  // record is therefore erased last. Calling this for a link that is not filed does nothing, which
  // callers rely on.
  auto it = link_schedule.find(link_id);
  if (it == link_schedule.end()) return;
  if (it->second.at) link_timer_queue.erase({*it->second.at, link_id});
  if (it->second.wake) link_wake_queue.erase({*it->second.wake, link_id});
  if (it->second.polled) --polled_links;
  link_schedule.erase(it);
}

// Brings the index up to date for the links named since the last call. An id listed twice is
// harmless: the second pass finds its times unchanged. It is const because next_deadline() also
// has to refresh before it reads.
void NodeCore::refresh_link_schedule() const {
  if (links_to_reschedule.empty()) return;
  // A link is refiled after every packet it handles, mostly to the times it
  // already had or to one queue entry moved: entries are changed where they
  // are, and a moved entry keeps its tree node, so a transfer's packets do
  // not pay a map and two set nodes each. Nothing below names more links,
  // so the list is walked where it lies and keeps its capacity.
  for (const LinkId& link_id : links_to_reschedule) {
    auto it = links.find(link_id);
    auto filed = link_schedule.find(link_id);
    if (it == links.end()) {
      unschedule_link(link_id);
      continue;
    }
    const LinkSchedule schedule = link_wake(it->second);
    // Nothing is kept for a link without a time or a poll. A polled link without a time stays in
    // the schedule table alone, so that its count can be taken back later.
    if (!schedule.at && !schedule.polled) {
      unschedule_link(link_id);
      continue;
    }
    if (filed == link_schedule.end()) {
      link_schedule.emplace(link_id, schedule);
      if (schedule.at) link_timer_queue.emplace(*schedule.at, link_id);
      if (schedule.wake) link_wake_queue.emplace(*schedule.wake, link_id);
      if (schedule.polled) ++polled_links;
      continue;
    }
    LinkSchedule& current = filed->second;
    move_queue_entry(link_timer_queue, link_id, current.at, schedule.at);
    move_queue_entry(link_wake_queue, link_id, current.wake, schedule.wake);
    // The counter changes only when the flag flips; counting each refresh would leave
    // next_deadline() polling forever.
    if (current.polled != schedule.polled) {
      if (schedule.polled) {
        ++polled_links;
      } else {
        --polled_links;
      }
    }
    // Overwritten only after the queues have moved, since the old times are the keys under which
    // their entries are found.
    current = schedule;
  }
  links_to_reschedule.clear();
}

// Takes the links whose time has come out of the index. The loop ends only because
// unschedule_link() removes the front entry, so each queue entry must match the time filed for its
// link.
std::vector<LinkId> NodeCore::take_due_links(std::uint64_t now_ms) {
  refresh_link_schedule();
  std::vector<LinkId> due;
  while (!link_timer_queue.empty() && link_timer_queue.begin()->first <= now_ms) {
    due.push_back(link_timer_queue.begin()->second);
    // The id is passed from the vector, not from the queue: unschedule_link() erases the queue
    // node and goes on using the id afterwards.
    unschedule_link(due.back());
  }
  // The jobs walk their links in link-table order.
  std::sort(due.begin(), due.end());
  // Whatever the jobs leave of these links is filed again after the tick.
  links_to_reschedule.insert(links_to_reschedule.end(), due.begin(), due.end());
  return due;
}

std::optional<std::uint64_t> NodeCore::next_deadline() const {
  refresh_link_schedule();
  // The transport's own deadline is the starting point, and each node timer can only bring it
  // forward. An empty result means nothing is waiting.
  std::optional<std::uint64_t> deadline = transport::next_deadline_ms(transport);
  auto consider = [&](std::uint64_t at) { deadline = deadline ? std::min(*deadline, at) : at; };
  if (!link_wake_queue.empty()) consider(link_wake_queue.begin()->first);
  // Stale links and channels are looked at once a second as well; a
  // channel's retransmissions wait for that poll.
  if (polled_links > 0) consider(saturating_add(transport.clock.now_ms(), POLL_MS));
  if (auto at = link::earliest_receipt_deadline(link_receipts)) consider(*at);
  for (const auto& [id, request] : pending_requests) {
    // Only requests whose timer is running count. Started at 1000 with a timeout of 500, a request
    // is due at 1501, matching the strict test in run_request_timeouts().
    if (request.timer_started_at) consider(saturating_add(saturating_add(*request.timer_started_at, request.timeout_ms), 1));
  }
  if (next_management_announce_ms) consider(*next_management_announce_ms);
  return deadline;
}

// ---------------------------------------------------------------- the tick

NodeOutput NodeCore::handle_timeout() {
  // The link jobs share this one reading, so they agree on the time within a tick. The seconds are
  // cut down, never rounded up.
  const std::uint64_t now_ms = transport.clock.now_ms();
  const std::uint64_t now_s = now_ms / 1000;
  transport::run_jobs(transport);
  transport::retry_discovery_path_requests(transport, random);

  // The list is fixed for the whole tick. A link removed by one job is skipped by the later ones
  // when they look it up, and a link retried under a new id is not touched again until a later
  // tick.
  const std::vector<LinkId> due = take_due_links(now_ms);
  run_establishment_timeouts(due, now_ms);
  for (const auto& receipt : link::take_expired_receipts(link_receipts, now_ms)) {
    // A channel receipt lapses silently: the envelope's own timer resends it.
    if (receipt.kind == link::RECEIPT_KIND_DATA) {
      queue_event(event::LinkDeliveryFailed{receipt.full_hash, receipt.link_id});
    }
  }
  run_rtt_resends(due, now_ms);
  // The order of these three jobs matters. An overdue link gets its keep-alive while it is still
  // active, is then marked stale, and may be closed in the same tick: silent for 30 s with a limit
  // of 20 and a grace of 5, it passes through all three.
  run_keepalives(due, now_s);
  run_stale_marking(due, now_s);
  run_stale_close(due, now_s);
  run_channel_timers(due, now_ms);
  run_resource_timers(due, now_ms);
  run_request_timeouts(now_ms);
  run_management_announces(now_ms);
  transport.tell_held_lines(now_ms);
  return process_transport_output();
}

void NodeCore::run_establishment_timeouts(const std::vector<LinkId>& due, std::uint64_t now_ms) {
  for (const LinkId& link_id : due) {
    auto it = links.find(link_id);
    if (it == links.end()) continue;
    const link::Link& link = it->second;
    const auto start = establishment_start(link);
    // The due list names links for any reason, so each job tests its own condition again.
    if (!start) continue;
    const std::uint64_t threshold = link::establishment_timeout_ms(link);
    if (saturating_sub(now_ms, *start) <= threshold) continue;

    auto retry = link_request_retries.find(link_id);
    if (link.initiator && retry != link_request_retries.end() && retry->second.retries_left > 0) {
      const LinkRequestRetry left = retry->second;
      retry_link_request(link_id, left.retries_left, left.attempts);
      // The reference to the link must not be used past this point, as the record has been moved
      // to its new id.
      continue;
    }

    transport.logger.messagef(LINK_MGMT, log::Level::Debug, "Link <{}> establishment timed out (no retries left)",
                              link_hex_id(link_id));
    // Without a retry record the first request was the only one, hence 1.
    const std::uint8_t attempts = retry != link_request_retries.end() ? retry->second.attempts : 1;
    // Guards the building of the activity text, which would be wasted work when the level is off.
    if (transport.logger.enabled(log::LINK, log::Level::Debug)) {
      const std::string since_activity =
          link.has_inbound ? std::to_string(saturating_sub(now_ms, seconds_to_ms(link.last_inbound_s))) : "none";
      transport.logger.messagef(log::LINK, log::Level::Debug,
                                "LINK_DIED link={} reason=other detail=handshake_timeout since_request_ms={} "
                                "elapsed_since_activity_ms={} threshold_ms={} attempts={} rtt_ms={} keepalives_sent={} "
                                "keepalives_acked={}",
                                link_hex_id(link_id), saturating_sub(now_ms, *start), since_activity, threshold,
                                attempts, link::effective_rtt_ms(link), link.keepalives_sent, link.keepalives_acked);
    }
    // Copied out first, so that finish_link_close() does not depend on the record after
    // remove_link().
    const bool initiator = link.initiator;
    const Hash16 destination = link.destination_hash;
    remove_link(link_id);
    finish_link_close(link_id, LinkCloseReason::Timeout, initiator, destination);
  }
}

// Fresh keys give the link a new id, so each table keyed by the old id has to follow. The old id
// must be in the link table, because the extracted node is used without a check, and retries_left
// must be at least 1; run_establishment_timeouts() ensures both.
void NodeCore::retry_link_request(const LinkId& old_id, std::uint8_t retries_left, std::uint8_t attempts) {
  const std::uint64_t retry_ms = transport.clock.now_ms();
  auto taken = links.extract(old_id);
  link::Link& link = taken.mapped();

  const transport::PathEntry* path = transport.storage.get_path(link.destination_hash);
  const std::uint8_t hops = path != nullptr ? path->hops : 1;
  std::optional<Hash16> next_hop;
  // A next hop is named only for paths of two or more hops. Without a path the request assumes one
  // hop.
  if (path != nullptr && path->hops >= 2 && path->next_hop) next_hop = path->next_hop;
  std::optional<std::uint32_t> mtu;
  if (path != nullptr) {
    // When the path's interface cannot be found the MTU stays empty; the builder then gets the
    // default value along with a flag saying that it is not known.
    if (const transport::InterfaceRecord* record = transport.find_interface(path->interface)) mtu = record->mtu;
  }

  link::regenerate_link_keys(link, random);
  link.timeout_jitter_permille = link::draw_timeout_jitter_permille(random);
  auto request =
      link::build_link_request_packet(link, next_hop, hops, mtu.has_value(), mtu.value_or(link::DEFAULT_LINK_MTU));
  if (!request) {
    // Fresh keys always make a request; should one ever fail, the link ends
    // as a handshake that ran out of time rather than lingering unsent.
    const bool initiator = link.initiator;
    const Hash16 destination = link.destination_hash;
    // The record goes back under its old id, so that remove_link() meets a link in the table as it
    // would for any other close.
    links.insert(std::move(taken));
    remove_link(old_id);
    finish_link_close(old_id, LinkCloseReason::Timeout, initiator, destination);
    return;
  }
  link.hops = hops;
  link.request_sent_at_ms = retry_ms;
  // Restarts the establishment timer, so the retry gets a full timeout of its own.
  link.phase = LinkPhase::pending_outgoing(retry_ms);
  // Taken by value because the record is moved from when it is inserted under the new id.
  const LinkId new_id = link.link_id;
  const Hash16 destination = link.destination_hash;
  // With 3 retries left and 1 attempt made, the new record holds 2 and 2. The attempt count stops
  // at 255 instead of wrapping to 0.
  const std::uint8_t left = static_cast<std::uint8_t>(retries_left - 1);
  const std::uint8_t attempt = attempts == 255 ? 255 : static_cast<std::uint8_t>(attempts + 1);
  transport.logger.messagef(LINK_MGMT, log::Level::Debug,
                            "Link <{}> establishment timed out, retrying with fresh keys as <{}> ({} retries left)",
                            link_hex_id(old_id), link_hex_id(new_id), left);

  // Should the new id already be taken, that link is removed properly first; insert_or_assign()
  // alone would overwrite it and leave its other entries behind.
  if (auto replaced = links.find(new_id); replaced != links.end()) remove_link(new_id);
  links.insert_or_assign(new_id, std::move(link));
  unschedule_link(old_id);
  reschedule_link(new_id);
  transport.local_links.erase(old_id.bytes);
  transport.local_links.insert(new_id.bytes);
  link_request_retries.erase(old_id);
  link_request_retries.insert_or_assign(new_id, LinkRequestRetry{left, attempt});
  if (pending_outgoing_links.erase(old_id) > 0) pending_outgoing_links.insert(new_id);
  // Keeps aliases one step long. After A is retried as B and B as C, both A and B point straight
  // to C, so a lookup by an earlier id needs no chain.
  for (auto& [first, current] : link_id_aliases) {
    if (current == old_id) current = new_id;
  }
  link_id_aliases.try_emplace(old_id, new_id);
  // The reverse table keeps the very first id: in the same example C maps to A, and the entry for
  // B is gone.
  LinkId origin = old_id;
  if (auto found = link_id_origins.find(old_id); found != link_id_origins.end()) {
    origin = found->second;
    link_id_origins.erase(found);
  }
  link_id_origins.insert_or_assign(new_id, origin);

  const bool routed = transport.send_to_destination(destination, *request).has_value();
  // Without a usable route the request goes out on all interfaces instead of being given up.
  if (!routed) transport.broadcast(*request);
  transport.logger.messagef(
      log::LINK, log::Level::Debug,
      "LINK_REQUEST_RETX link={} prev={} dest={} t_ms={} hops={} routed={} attempt={} retries_left={}",
      link_hex_id(new_id), link_hex_id(old_id), link::fmt_hash_hex(destination), retry_ms, hops, routed, attempt,
      left);
}

void NodeCore::run_rtt_resends(const std::vector<LinkId>& due, std::uint64_t now_ms) {
  for (const LinkId& link_id : due) {
    auto it = links.find(link_id);
    if (it == links.end()) continue;
    link::Link& link = it->second;
    if (!rtt_resend_pending(link) ||
        saturating_sub(now_ms, *link.rtt_sent_at_ms) < link::rtt_resend_interval_ms(link)) {
      continue;
    }
    // A link without a measured round trip reports half a second.
    const double rtt_s = link.rtt_us ? static_cast<double>(*link.rtt_us) / 1e6 : 0.5;
    auto packet = link::build_rtt_packet(link, random, rtt_s);
    if (!packet) {
      transport.logger.messagef(LINK_MGMT, log::Level::Warn, "RTT retry build failed: {}", debug_text(packet.error()));
      // Neither the send time nor the count has changed, so the link is still due and the next
      // tick tries again.
      continue;
    }
    // Restarts the resend interval, and the count moves towards the limit in rtt_resend_pending().
    link.rtt_sent_at_ms = now_ms;
    ++link.rtt_attempts;
    transport.logger.messagef(LINK_MGMT, log::Level::Debug, "Resending RTT on link <{}> (attempt {}/{})",
                              link_hex_id(link_id), link.rtt_attempts, MAX_RTT_PACKETS);
    send_or_drop(link_id, *packet);
  }
}

void NodeCore::run_keepalives(const std::vector<LinkId>& due, std::uint64_t now_s) {
  for (const LinkId& link_id : due) {
    auto it = links.find(link_id);
    if (it == links.end()) continue;
    link::Link& link = it->second;
    if (!link.initiator || link.status != LinkStatus::Active) continue;
    const auto reference = keepalive_reference_s(link);
    // With the reference at second 100 and an interval of 30 s, the packet goes out from second
    // 130.
    if (!reference || saturating_sub(now_s, *reference) < link.keepalive_s) continue;
    auto packet = link::build_keepalive_packet(link);
    if (!packet) continue;
    transport.logger.messagef(LINK_MGMT, log::Level::Trace, "Sent keepalive on link <{}>", link_hex_id(link_id));
    // Becomes the new reference, so a late tick sends one keep-alive and does not make up for
    // missed ones.
    link.last_keepalive_s = now_s;
    link.keepalives_sent = saturating_add(link.keepalives_sent, 1);
    transport.logger.messagef(log::LINK, log::Level::Debug, "LINK_KEEPALIVE_TX link={} t_ms={} keepalives_sent={}",
                              link_hex_id(link_id), seconds_to_ms(now_s), link.keepalives_sent);
    send_or_drop(link_id, *packet);
  }
}

void NodeCore::run_stale_marking(const std::vector<LinkId>& due, std::uint64_t now_s) {
  for (const LinkId& link_id : due) {
    auto it = links.find(link_id);
    if (it == links.end()) continue;
    link::Link& link = it->second;
    // A link that has never received anything is not marked. At exactly the limit it is still
    // active: 120 - 100 = 20 passes, 121 marks it.
    if (link.status != LinkStatus::Active || !link.has_inbound ||
        saturating_sub(now_s, link.last_inbound_s) <= link.stale_s) {
      continue;
    }
    transport.logger.messagef(LINK_MGMT, log::Level::Debug, "Link <{}> marked stale, no activity", link_hex_id(link_id));
    // Only the status changes; the link stays in the table until run_stale_close() finds the grace
    // used up as well.
    link.status = LinkStatus::Stale;
    queue_event(event::LinkStale{link_id});
  }
}

void NodeCore::run_stale_close(const std::vector<LinkId>& due, std::uint64_t now_s) {
  for (const LinkId& link_id : due) {
    auto it = links.find(link_id);
    if (it == links.end()) continue;
    link::Link& link = it->second;
    const std::uint64_t limit_s = saturating_add(link.stale_s, stale_grace_s(link));
    if (link.status != LinkStatus::Stale || !link.has_inbound || saturating_sub(now_s, link.last_inbound_s) <= limit_s) {
      continue;
    }
    // Affects only the reason in the log line. The close itself is reported as Stale in both
    // cases.
    const bool unanswered = link.initiator && link.keepalives_sent > link.keepalives_acked;
    transport.logger.messagef(log::LINK, log::Level::Debug,
                              "LINK_DIED link={} reason={} elapsed_since_activity_ms={} threshold_ms={} rtt_ms={} "
                              "keepalives_sent={} keepalives_acked={}",
                              link_hex_id(link_id), unanswered ? "keepalive_timeout" : "stale",
                              saturating_sub(seconds_to_ms(now_s), seconds_to_ms(link.last_inbound_s)),
                              seconds_to_ms(limit_s), link::effective_rtt_ms(link), link.keepalives_sent,
                              link.keepalives_acked);
    // Built while the link still has its stale status. If building fails the peer is not told, but
    // the link is removed all the same.
    auto close = link::build_link_close_packet(link, random);
    link.status = LinkStatus::Closed;
    transport.logger.messagef(LINK_MGMT, log::Level::Debug, "Closing stale link <{}>", link_hex_id(link_id));
    if (close) send_or_drop(link_id, *close);
    const bool initiator = link.initiator;
    const Hash16 destination = link.destination_hash;
    remove_link(link_id);
    finish_link_close(link_id, LinkCloseReason::Stale, initiator, destination);
  }
}

void NodeCore::run_request_timeouts(std::uint64_t now_ms) {
  std::vector<Hash16> expired;
  for (const auto& [request_id, request] : pending_requests) {
    // A sum that saturates can never lie below now_ms, so a request with an enormous timeout does
    // not expire.
    if (request.timer_started_at && saturating_add(*request.timer_started_at, request.timeout_ms) < now_ms) {
      expired.push_back(request_id);
    }
  }
  // Handled after the walk, because taking a request out changes the map being walked.
  for (const Hash16& request_id : expired) {
    if (auto taken = take_pending_request(request_id)) {
      queue_event(event::RequestTimedOut{taken->link_id, request_id});
    }
  }
}

void NodeCore::run_management_announces(std::uint64_t now_ms) {
  // An empty time means that no announce is scheduled, and this job never sets the first one
  // itself.
  if (!next_management_announce_ms || now_ms < *next_management_announce_ms) return;
  transport::check_wall_clock(transport, now_ms);
  for (const Hash16& hash : management_destinations) {
    // A filter that returns true holds the announce back.
    if (announce_filter && announce_filter(hash)) continue;
    auto it = destinations.find(hash);
    if (it == destinations.end() || it->second.explicit_hash) continue;
    Destination& destination = it->second;
    auto packed = build_packed_announce(destination, now_ms, std::nullopt);
    if (!packed) {
      if (packed.error().kind == AnnounceError::Kind::Pack) {
        transport.logger.messagef(TARGET, log::Level::Warn, "Management announce pack failed for <{}>", to_hex(hash));
      } else {
        transport.logger.messagef(TARGET, log::Level::Warn, "Management announce failed for <{}>: {}", to_hex(hash),
                                  display_text(packed.error()));
      }
      // One failure does not stop the others. The destination gets its next chance after a full
      // interval, as the time below moves on regardless.
      continue;
    }
    // The same packed bytes are cached, broadcast and handed to the retries, so the copies do not
    // differ.
    transport.storage.insert_cached_announce(hash, *packed);
    transport.broadcast(*packed);
    transport::schedule_own_announce_retries(transport, hash, *packed);
    transport.logger.event(TARGET, log::Level::Info, "MGMT_ANN_TX", {{"dst", to_hex(hash)}, {"iface", "all"}});
    if (destination.ratchets_enabled && !destination.ratchets.empty()) {
      // Stored where send_packet() looks for a ratchet, so packets this node sends to its own
      // destination use it too.
      transport.storage.insert_known_ratchet(hash, destination.ratchets.front().public_key, now_ms);
    }
    if (destination.ratchet_list_changed) {
      if (auto list = sign_ratchet_list(destination)) {
        transport.storage.insert_ratchet_keys(hash, std::move(*list));
        // Cleared only once the signed list has been stored; if signing fails the flag stays set
        // and the next announce tries again.
        destination.ratchet_list_changed = false;
      }
    }
  }
  // Counted from this tick rather than from the missed due time, so a long pause leads to one
  // round of announces and not a burst.
  next_management_announce_ms = saturating_add(now_ms, settings.management_announce_interval_ms);
}

}  // namespace quonet_core::node
