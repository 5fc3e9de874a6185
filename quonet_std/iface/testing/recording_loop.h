#pragma once
// A stand-in event loop for testing interfaces on their own: it takes
// interface records (returned by a constructor or sent over the
// new-interface channel), drains their inbound queues, feeds their outbound
// queues and collects the notices, and keeps all of it for the test to read.
// Header-only, so unit tests and helper programs can both use it without a
// library of their own.
//
// Everything that touches the records runs on the runtime's one thread;
// what it saw is kept under a mutex for the test's thread.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/iface/interface_record.h"

namespace quonet_std::testing {

using interfaces::InterfaceId;
using driver::InterfaceEntry;
using quonet_core::Bytes;

// A node runtime of its own: one io_context run by one thread until stopped.
class RuntimeThread {
 public:
  RuntimeThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~RuntimeThread() { stop(); }
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `work` on the runtime's thread and waits for it.
  template <typename F>
  auto call(F work) -> decltype(work()) {
    using R = decltype(work());
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    asio::post(io_, [&] {
      if constexpr (std::is_void_v<R>) {
        work();
      } else {
        result.emplace(work());
      }
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class RecordingLoop {
 public:
  struct Frame {
    InterfaceId id;
    Bytes bytes;
  };
  struct Notice {
    std::string kind;  // "reconnected", "lost" or "tunnel"
    InterfaceId id;
  };
  // Called on the runtime's thread as things happen, after they are kept.
  struct Listener {
    std::function<void(InterfaceId, const std::string&)> attached;
    std::function<void(InterfaceId, const Bytes&)> frame;
    std::function<void(const Notice&)> notice;
    std::function<void(InterfaceId, const std::string&)> disconnected;
  };

  // The loop runs on `runtime`, which it stops when it goes: its tasks must
  // not outlive it.
  explicit RecordingLoop(RuntimeThread& runtime, Listener listener = {}, InterfaceId first_id = 1000)
      : next_interface_id(std::make_shared<std::atomic<std::uint64_t>>(first_id)),
        registry(std::make_shared<driver::InterfaceRegistry>()),
        runtime_(runtime),
        executor_(runtime.executor()),
        listener_(std::move(listener)) {
    const asio::any_io_executor& executor = executor_;
    auto [reconnect, reconnect_rx] =
        driver::make_bounded_queue<InterfaceId>(executor, interfaces::NOTICE_QUEUE_CAPACITY);
    auto [lost, lost_rx] = driver::make_bounded_queue<InterfaceId>(executor, interfaces::NOTICE_QUEUE_CAPACITY);
    auto [tunnel, tunnel_rx] = driver::make_bounded_queue<InterfaceId>(executor, interfaces::NOTICE_QUEUE_CAPACITY);
    reconnect_notices = reconnect;
    lost_notices = lost;
    tunnel_notices = tunnel;
    notice_receivers_.push_back(std::make_shared<driver::QueueReceiver<InterfaceId>>(std::move(reconnect_rx)));
    notice_receivers_.push_back(std::make_shared<driver::QueueReceiver<InterfaceId>>(std::move(lost_rx)));
    notice_receivers_.push_back(std::make_shared<driver::QueueReceiver<InterfaceId>>(std::move(tunnel_rx)));
    const char* kinds[] = {"reconnected", "lost", "tunnel"};
    for (std::size_t i = 0; i < notice_receivers_.size(); ++i) {
      asio::co_spawn(executor_, read_notices(notice_receivers_[i], kinds[i]), asio::detached);
    }
    // On the long-lived queue context, as the node makes it.
    auto [sender, receiver] = driver::make_bounded_queue<InterfaceEntry>(driver::long_lived_queue_executor(),
                                                                         driver::NEW_INTERFACE_CHANNEL_CAPACITY);
    new_interfaces = sender;
    *new_interface_receiver_ = std::move(receiver);
    asio::co_spawn(executor_, read_new_interfaces(new_interface_receiver_), asio::detached);
  }
  // Lets every record go while the runtime still runs, so the interfaces'
  // tasks see their queues end as they would at a node's shutdown, then
  // stops the runtime.
  ~RecordingLoop() {
    stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline && runtime_.call([this] { return !slots_.empty(); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A moment for the tasks to end after their queues did.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runtime_.stop();
  }
  RecordingLoop(const RecordingLoop&) = delete;
  RecordingLoop& operator=(const RecordingLoop&) = delete;

  // What interfaces are given.
  interfaces::NoticeSender reconnect_notices;
  interfaces::NoticeSender lost_notices;
  interfaces::NoticeSender tunnel_notices;
  interfaces::NewInterfaceSender new_interfaces;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  std::shared_ptr<driver::InterfaceRegistry> registry;

  // Takes a record and starts draining its inbound queue; any thread.
  void attach(InterfaceEntry record) {
    auto slot = std::make_shared<Slot>(std::move(record));
    asio::post(executor_, [this, slot] { adopt(slot); });
  }

  // Offers a frame to the interface's outbound queue, as the transport would;
  // the answer is kept with the frame count. Any thread.
  void send(InterfaceId id, Bytes frame) {
    asio::post(executor_, [this, id, frame = std::move(frame)]() mutable {
      auto it = slots_.find(id);
      auto status = quonet_core::transport::SendStatus::Closed;
      if (it != slots_.end()) status = it->second->record.send_full(frame, std::nullopt, true);
      std::lock_guard lock(mutex_);
      send_results_.push_back(status);
    });
  }

  // The event loop's end: the new-interface channel and the notice queues
  // close, and every record is let go. Any thread; returns at once.
  void stop() {
    asio::post(executor_, [this] {
      new_interface_receiver_->queue().close();
      for (auto& receiver : notice_receivers_) receiver->queue().close();
      for (auto& [id, slot] : slots_) slot->record.inbound->queue().close();
    });
  }

  // Lets one interface go as the event loop does when it removes it.
  void release(InterfaceId id) {
    asio::post(executor_, [this, id] {
      if (auto it = slots_.find(id); it != slots_.end()) it->second->record.inbound->queue().close();
    });
  }

  // Waits until `check` holds over what was kept, or the time runs out.
  template <typename Check>
  bool wait_for(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return check(*this); });
  }

  // Read under wait_for, or through the copies below.
  std::vector<Frame> frames_locked() const { return frames_; }
  std::vector<Notice> notices_locked() const { return notices_; }
  std::vector<InterfaceId> attached_locked() const { return attached_; }
  std::vector<InterfaceId> disconnected_locked() const { return disconnected_; }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<InterfaceId> attached() const {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<InterfaceId> disconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
  }
  std::vector<quonet_core::transport::SendStatus> send_results() const {
    std::lock_guard lock(mutex_);
    return send_results_;
  }
  std::map<InterfaceId, std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // The live records' statistics and flag blocks, by id.
  std::map<InterfaceId, std::pair<std::shared_ptr<InterfaceStats>, std::shared_ptr<driver::InterfaceFlags>>>
  blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }

 private:
  struct Slot {
    explicit Slot(InterfaceEntry r) : record(std::move(r)) {}
    InterfaceEntry record;
  };

  void adopt(const std::shared_ptr<Slot>& slot) {
    const InterfaceId id = slot->record.interface_id;
    const std::string name = slot->record.name_text;
    slots_[id] = slot;
    {
      std::lock_guard lock(mutex_);
      attached_.push_back(id);
      names_[id] = name;
      blocks_[id] = {slot->record.stats, slot->record.flags};
    }
    changed_.notify_all();
    if (listener_.attached) listener_.attached(id, name);
    asio::co_spawn(executor_, drain(slot), asio::detached);
  }

  asio::awaitable<void> drain(std::shared_ptr<Slot> slot) {
    const InterfaceId id = slot->record.interface_id;
    auto& inbound = *slot->record.inbound;
    for (;;) {
      auto frame = co_await inbound.receive();
      if (!frame) break;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(Frame{id, *frame});
      }
      changed_.notify_all();
      if (listener_.frame) listener_.frame(id, *frame);
    }
    const std::string name = slot->record.name_text;
    // Dropping the record ends the interface's outbound stream.
    if (auto it = slots_.find(id); it != slots_.end() && it->second == slot) slots_.erase(it);
    {
      std::lock_guard lock(mutex_);
      disconnected_.push_back(id);
      blocks_.erase(id);
    }
    changed_.notify_all();
    if (listener_.disconnected) listener_.disconnected(id, name);
  }

  asio::awaitable<void> read_notices(std::shared_ptr<driver::QueueReceiver<InterfaceId>> receiver, std::string kind) {
    for (;;) {
      auto id = co_await receiver->receive();
      if (!id) co_return;
      Notice notice{kind, *id};
      {
        std::lock_guard lock(mutex_);
        notices_.push_back(notice);
      }
      changed_.notify_all();
      if (listener_.notice) listener_.notice(notice);
    }
  }

  asio::awaitable<void> read_new_interfaces(std::shared_ptr<driver::QueueReceiver<InterfaceEntry>> channel) {
    for (;;) {
      auto record = co_await channel->receive();
      if (!record) co_return;
      adopt(std::make_shared<Slot>(std::move(*record)));
    }
  }

  std::shared_ptr<driver::QueueReceiver<InterfaceEntry>> new_interface_receiver_ =
      std::make_shared<driver::QueueReceiver<InterfaceEntry>>();
  RuntimeThread& runtime_;
  asio::any_io_executor executor_;
  Listener listener_;
  std::vector<std::shared_ptr<driver::QueueReceiver<InterfaceId>>> notice_receivers_;
  std::map<InterfaceId, std::shared_ptr<Slot>> slots_;  // runtime thread only

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<Notice> notices_;
  std::vector<InterfaceId> attached_;
  std::vector<InterfaceId> disconnected_;
  std::vector<quonet_core::transport::SendStatus> send_results_;
  std::map<InterfaceId, std::string> names_;
  std::map<InterfaceId, std::pair<std::shared_ptr<InterfaceStats>, std::shared_ptr<driver::InterfaceFlags>>>
      blocks_;
};

}  // namespace quonet_std::testing
