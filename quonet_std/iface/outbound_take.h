#pragma once
// The reading end of an interface's outbound queue as the interface's
// successive connections (or sessions, or child processes) use it, one after
// the other. Its one pump outlives each of them: a packet it took while no
// connection needed it stays parked for the next, so nothing is lost and the
// order holds.

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/source_poller.h"

namespace quonet_std::interfaces {

using OutboundReceiver = std::unique_ptr<driver::QueueReceiver<driver::OutboundFrame>>;

class OutboundTake {
 public:
  explicit OutboundTake(OutboundReceiver receiver) : receiver_(std::move(receiver)) {}
  // The pump's parked packet is dropped and the pump let go, once the queue
  // ends (the receiver closes it here).
  ~OutboundTake() {
    if (slot_) slot_->stop();
  }
  OutboundTake(const OutboundTake&) = delete;
  OutboundTake& operator=(const OutboundTake&) = delete;

  // The receiving side's close: queued packets are dropped, the pump's
  // pending wait ends.
  void close() {
    if (receiver_ && *receiver_) receiver_->queue().close();
  }

  // False once the event loop has let the interface go (its sender side is
  // released or the queue closed) or the pump has seen the stream end.
  bool open() const {
    if (slot_ && slot_->closed && !slot_->ready()) return false;
    return receiver_ && *receiver_ && receiver_->queue().is_open();
  }

 private:
  friend class OutboundTakeAccess;
  // Forwards the pump's wakes to whichever task uses the source now.
  struct WakeRelay {
    std::function<void()> target;
    void wake() {
      if (target) target();
    }
  };

  OutboundReceiver receiver_;
  // Made with the pump, at the first wait.
  std::shared_ptr<iface::SourceSlot<driver::OutboundFrame>> slot_;
  std::shared_ptr<WakeRelay> relay_ = std::make_shared<WakeRelay>();
};
using OutboundSource = std::shared_ptr<OutboundTake>;

// How a task that reads packets uses an outbound source.
class OutboundTakeAccess {
 public:
  // A packet without waiting: the one the pump holds, else one from the
  // queue before the pump has started. `ended` once the stream has ended.
  static std::optional<driver::OutboundFrame> take_now(OutboundTake& t, bool& ended) {
    ended = false;
    if (t.slot_) {
      if (t.slot_->ready()) return t.slot_->take();
      ended = t.slot_->closed;
      return std::nullopt;
    }
    if (!t.receiver_ || !*t.receiver_) {
      ended = true;
      return std::nullopt;
    }
    return t.receiver_->try_receive();
  }

  // Up to `most` packets without waiting, in order, appended to `out`: the
  // pump's and those queued behind it, taken together. `ended` as take_now.
  static void take_some(OutboundTake& t, std::vector<driver::OutboundFrame>& out, std::size_t most, bool& ended) {
    if (t.slot_ && t.slot_->ready()) {
      ended = false;
      t.slot_->take_some(out, most);
      return;
    }
    if (auto packet = take_now(t, ended)) out.push_back(std::move(*packet));
  }

  // Hands written packets' buffers back to the queue's sender, which fills
  // them with later packets; `spent` is left empty.
  static void recycle(OutboundTake& t, std::vector<driver::OutboundFrame>& spent) {
    std::erase_if(spent, [](const driver::OutboundFrame& f) { return !driver::worth_recycling(f.frame); });
    if (t.receiver_ && *t.receiver_) t.receiver_->queue().recycle_some(spent);
    spent.clear();
  }

  // Whether the pump holds a packet or has seen the end.
  static bool arrived(const OutboundTake& t) { return t.slot_ && (t.slot_->ready() || t.slot_->closed); }

  // Starts the pump unless it runs already.
  static void arm(const OutboundSource& t, const asio::any_io_executor& executor) {
    if (t->slot_ || !t->receiver_ || !*t->receiver_) return;
    t->slot_ = std::make_shared<iface::SourceSlot<driver::OutboundFrame>>(executor, t->receiver_->shared_queue());
    asio::co_spawn(executor, iface::pump_source(t->slot_, t->relay_), asio::detached);
  }

  // Wakes `wake` (on the source's executor) when the pump took something or
  // saw the end; none to stop.
  static void set_wake(OutboundTake& t, std::function<void()> wake) { t.relay_->target = std::move(wake); }
};

}  // namespace quonet_std::interfaces
