#pragma once
// Answers for callers waiting on the node: a link established, an outgoing
// resource delivered or failed, a request answered or timed out. The
// dispatcher hands the mirror every node event before the application sees
// it; callers on any thread register a waiter and await its reply queue.
// The mirror also keeps the last outcomes and can copy every event to
// subscribers (the event tap).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/link_id.h"
#include "quonet_core/node/node_event.h"
#include "quonet_std/iface/queue_status.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::driver {

using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_core::Hash32;
using quonet_core::link::LinkId;
using quonet_core::node::NodeEvent;

inline constexpr std::size_t LIVE_LINK_CAP = 1024;
inline constexpr std::size_t RECENT_OUTCOME_CAP = 256;

enum class CompletionCause : std::uint8_t { LinkClosed = 0, ResourceFailed = 1, RequestTimedOut = 2, NodeStopped = 4 };

struct CompletionFailure {
  CompletionCause cause = CompletionCause::NodeStopped;
  // The link close reason, or the resource error code; 0 otherwise.
  std::uint8_t reason = 0;
  friend bool operator==(const CompletionFailure&, const CompletionFailure&) = default;
};

struct ResourceDelivered {
  LinkId link_id;
  std::uint32_t segment_index = 0;
  std::uint32_t total_segments = 0;
  friend bool operator==(const ResourceDelivered&, const ResourceDelivered&) = default;
};

using LinkReply = std::expected<std::monostate, CompletionFailure>;
using ResourceReply = std::expected<ResourceDelivered, CompletionFailure>;
using ResponseReply = std::expected<Bytes, CompletionFailure>;

struct LinkEstablishedKey {
  LinkId link_id;
  friend auto operator<=>(const LinkEstablishedKey&, const LinkEstablishedKey&) = default;
};
struct ResourceKey {
  Hash32 resource_hash{};
  friend auto operator<=>(const ResourceKey&, const ResourceKey&) = default;
};
struct RequestKey {
  Hash16 request_id{};
  friend auto operator<=>(const RequestKey&, const RequestKey&) = default;
};
using CompletionKey = std::variant<LinkEstablishedKey, ResourceKey, RequestKey>;

// One waiting caller: the kind of its reply follows the queue it holds.
struct CompletionWaiter {
  LinkId link_id;
  std::variant<std::shared_ptr<BoundedQueue<LinkReply>>, std::shared_ptr<BoundedQueue<ResourceReply>>,
               std::shared_ptr<BoundedQueue<ResponseReply>>>
      reply;
};

enum class OutcomeCategory : std::uint8_t { Link = 0, Resource = 1, Request = 2 };
enum class Outcome : std::uint8_t {
  LinkClosed = 0,
  ResourceCompleted = 1,
  ResourceFailed = 2,
  ResponseReceived = 3,
  RequestTimedOut = 4,
};

struct CompletionRecord {
  OutcomeCategory category = OutcomeCategory::Link;
  Hash16 first_id{};
  Hash16 second_id{};
  Outcome outcome = Outcome::LinkClosed;
  std::uint8_t reason = 0;
  std::optional<ResourceDelivered> delivered;
  friend bool operator==(const CompletionRecord&, const CompletionRecord&) = default;
};

class CompletionMirror {
 public:
  CompletionMirror();

  // The dispatcher's call, for every event of every batch, in order.
  void record_event(const NodeEvent& event);

  // Registers a waiter; once the node has stopped it is answered at once.
  void register_waiter(const CompletionKey& key, CompletionWaiter waiter);
  // The same for a link waiter, answered at once when the link is already
  // live (checked under the same lock, so no establishment is missed).
  void register_link_waiter(CompletionWaiter waiter);

  bool is_link_live(const LinkId& link_id);
  std::vector<CompletionRecord> recent_outcomes();
  std::size_t waiter_count();

  // Remote management sent a reply as a resource on this link.
  void count_reply_resource(const LinkId& link_id);
  std::optional<std::uint32_t> reply_resource_count(const LinkId& link_id);

  // Copies of every later event go to this queue until its receiver goes.
  void add_tap_subscriber(std::shared_ptr<BoundedQueue<NodeEvent>> subscriber);

  void reopen();
  // At node end: every waiter is answered with node stopped and every tap
  // subscriber sees the end of its stream.
  void close();

 private:
  struct State {
    std::set<LinkId> live_links;
    std::deque<LinkId> live_ring;
    std::map<CompletionKey, std::vector<CompletionWaiter>> waiters;
    std::map<LinkId, std::uint32_t> resource_counts;
    std::deque<CompletionRecord> recent;
    std::vector<std::shared_ptr<BoundedQueue<NodeEvent>>> tap;
    bool closed = false;

    std::vector<CompletionWaiter> take(const CompletionKey& key);
    std::vector<CompletionWaiter> take_pending_link_waiters(const LinkId& link_id, bool resources_only);
    void append(CompletionRecord record);
    // True when no reply resource of the link is awaited any more.
    bool settle_resource_count(const LinkId& link_id);
  };

  TrackedMutex<State> state_;
  std::atomic<bool> tap_enabled_{false};
};

// The one-byte code a resource failure is reported by (and qncp prints):
// 0 and 1 for a failed source (unavailable, length changed), then 2 onwards
// for the other kinds in their declared order.
std::uint8_t resource_error_code(const quonet_core::ResourceError& error);

}  // namespace quonet_std::driver
