// g++ 12 destroys twice a temporary of aggregate type with a non-trivial
// destructor when it is built in a statement that holds a co_await: a
// second, bitwise copy of it is destroyed too, so two owners free the same
// buffers. That holds whether the temporary goes to the awaited call (by
// value or by reference) or to a plain call beside it. The runtime's rule is
// to name such a value first and move it in; these cases hold the runtime's
// shapes to it, counting every life of the values.
//
// Define COAWAIT_TEMPORARIES_BUILT_IN_PLACE to build each value inside the
// awaiting statement instead: under g++ 12 every case then fails (a double
// free or a read of freed bytes under ASan, more destructions than
// constructions in the counts).

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quonet_std/iface/bounded_queue.h"

namespace quonet_std::driver {
namespace {

// Counts its constructions and destructions; owns heap bytes, so ASan sees
// a second owner's free at once.
struct Counted {
  static inline int made = 0;
  static inline int ended = 0;

  explicit Counted(std::uint8_t fill) : bytes(64, fill) { ++made; }
  Counted(const Counted& other) : bytes(other.bytes) { ++made; }
  Counted(Counted&& other) noexcept : bytes(std::move(other.bytes)) { ++made; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { ++ended; }

  std::vector<std::uint8_t> bytes;
};

// An aggregate, as most records the runtime hands between tasks are.
struct Parcel {
  std::uint32_t number;
  Counted payload;
};

// What the receiving side saw of a parcel: its number and its fill, or a
// mark that its bytes were gone.
std::uint32_t seen(const Parcel& parcel) {
  const auto& bytes = parcel.payload.bytes;
  if (bytes.size() != 64 || bytes.front() != static_cast<std::uint8_t>(parcel.number)) return 0xffffffff;
  return parcel.number;
}

asio::awaitable<std::uint32_t> take_by_value(Parcel parcel) { co_return seen(parcel); }
asio::awaitable<std::uint32_t> take_by_reference(const Parcel& parcel) { co_return seen(parcel); }

asio::awaitable<std::vector<std::uint32_t>> by_value() {
#ifdef COAWAIT_TEMPORARIES_BUILT_IN_PLACE
  const std::uint32_t got = co_await take_by_value(Parcel{7, Counted(7)});
#else
  Parcel parcel{7, Counted(7)};
  const std::uint32_t got = co_await take_by_value(std::move(parcel));
#endif
  co_return std::vector<std::uint32_t>{got};
}

// The caller's value outlives the awaited call, so a reference is enough.
asio::awaitable<std::vector<std::uint32_t>> by_reference() {
#ifdef COAWAIT_TEMPORARIES_BUILT_IN_PLACE
  const std::uint32_t got = co_await take_by_reference(Parcel{8, Counted(8)});
#else
  const Parcel parcel{8, Counted(8)};
  const std::uint32_t got = co_await take_by_reference(parcel);
#endif
  co_return std::vector<std::uint32_t>{got};
}

// The temporary goes to a plain call; only the statement awaits.
asio::awaitable<std::vector<std::uint32_t>> beside_an_await() {
  std::vector<std::uint32_t> got;
#ifdef COAWAIT_TEMPORARIES_BUILT_IN_PLACE
  got.push_back(seen(Parcel{9, Counted(9)}) + co_await take_by_value(Parcel{1, Counted(1)}));
#else
  const Parcel near{9, Counted(9)};
  Parcel awaited{1, Counted(1)};
  got.push_back(seen(near) + co_await take_by_value(std::move(awaited)));
#endif
  co_return got;
}

// The queue's send waits for room, so the parcel lives in its frame across a
// suspension while the receiver empties the queue on the same context.
constexpr std::uint32_t QUEUED = 40;

asio::awaitable<std::vector<std::uint32_t>> through_the_queue() {
  const auto executor = co_await asio::this_coro::executor;
  auto [queue, receiver] = make_bounded_queue<Parcel>(executor, 2);
  std::vector<std::uint32_t> got;
  asio::co_spawn(
      executor,
      [q = queue]() -> asio::awaitable<void> {
        for (std::uint32_t n = 1; n <= QUEUED; ++n) {
#ifdef COAWAIT_TEMPORARIES_BUILT_IN_PLACE
          if (co_await q->send(Parcel{n, Counted(static_cast<std::uint8_t>(n))}) != TrySend::Sent) break;
#else
          Parcel parcel{n, Counted(static_cast<std::uint8_t>(n))};
          if (co_await q->send(std::move(parcel)) != TrySend::Sent) break;
#endif
        }
      },
      asio::detached);
  while (got.size() < QUEUED) {
    auto parcel = co_await receiver.receive();
    if (!parcel) break;
    got.push_back(seen(*parcel));
  }
  co_return got;
}

std::vector<std::uint32_t> numbers(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

struct Case {
  std::string name;
  std::function<asio::awaitable<std::vector<std::uint32_t>>()> run;
  std::vector<std::uint32_t> expected;
};

// Each shape: the receiving side sees every value whole, and every value
// made is destroyed exactly once.
TEST(CoroutineTemporaries, ValuesNamedBeforeTheAwaitLiveOnce) {
  const std::vector<Case> cases = {
      {"by value into an awaited coroutine", by_value, {7}},
      {"by reference into an awaited coroutine", by_reference, {8}},
      {"to a plain call in an awaiting statement", beside_an_await, {10}},
      {"through the bounded queue's waiting send", through_the_queue, numbers(1, QUEUED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted::made = Counted::ended = 0;
    std::vector<std::uint32_t> got;
    std::exception_ptr failure;
    {
      asio::io_context io;
      asio::co_spawn(io, c.run(), [&](std::exception_ptr e, std::vector<std::uint32_t> values) {
        failure = e;
        got = std::move(values);
      });
      io.run();
    }
    EXPECT_FALSE(failure);
    EXPECT_EQ(got, c.expected);
    EXPECT_GT(Counted::made, 0);
    EXPECT_EQ(Counted::made, Counted::ended);
  }
}

}  // namespace
}  // namespace quonet_std::driver
