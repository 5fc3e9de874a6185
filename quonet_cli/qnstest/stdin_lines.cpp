/*
 * Splits standard input into lines and checks each for valid UTF-8. The constructor settles for
 * good which source is read: a pollable descriptor of its own, or blocking reads on a one-thread
 * pool. next_line() takes bytes from the one shared buffer between begin_ and end_ and calls
 * fill() when the two meet, so a second call may start only after the first has finished.
 */
#include "quonet_cli/qnstest/stdin_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "quonet_core/text.h"
#include "quonet_std/errno_text.h"

namespace quonet_cli::qnstest {

namespace {

constexpr std::size_t READ_BUFFER = 8192;

std::string read_error_text(int error) { return fmt::format("{} (os error {})", quonet_std::errno_text(error), error); }

}  // namespace

StdinLines::StdinLines(asio::any_io_executor executor) : executor_(std::move(executor)), buffer_(READ_BUFFER) {
  struct stat info {};
  const bool regular = ::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode);
  if (!regular) {
    // A fresh open has file status flags of its own, where a dup would share them with standard
    // input. If this or the assign below fails, the pool thread does the reading.
    const int fd = ::open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      asio::posix::stream_descriptor descriptor(executor_);
      std::error_code ec;
      // A failed assign leaves fd with this function, hence the close; a successful one hands it
      // to the descriptor.
      descriptor.assign(fd, ec);
      if (ec) {
        ::close(fd);
      } else {
        polled_.emplace(std::move(descriptor));
      }
    }
  }
  if (!polled_) reader_ = std::make_unique<asio::thread_pool>(1);
}

StdinLines::~StdinLines() {
  // The read on the pool writes into buffer_, so it must have returned before the members are
  // destroyed.
  if (reader_) reader_->join();
}

void StdinLines::cancel() {
  if (!polled_) return;
  std::error_code ec;
  polled_->cancel(ec);
}

asio::awaitable<std::expected<std::size_t, std::string>> StdinLines::fill() {
  if (polled_) {
    auto [ec, n] =
        co_await polled_->async_read_some(asio::buffer(buffer_), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(read_error_text(ec.value()));
    co_return n;
  }
  // A regular file does not block for long, but it is read off the runtime
  // all the same.
  auto [n, error] = co_await asio::co_spawn(
      reader_->get_executor(),
      [this]() -> asio::awaitable<std::pair<ssize_t, int>> {
        ssize_t got = 0;
        do {
          got = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
        } while (got < 0 && errno == EINTR);
        // errno belongs to the thread, so its value is carried back from the one that read.
        co_return std::pair<ssize_t, int>{got, got < 0 ? errno : 0};
      },
      asio::use_awaitable);
  if (n < 0) co_return std::unexpected(read_error_text(error));
  co_return static_cast<std::size_t>(n);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> StdinLines::next_line() {
  std::string line;
  while (true) {
    if (begin_ == end_ && !ended_) {
      auto filled = co_await fill();
      if (!filled) co_return std::unexpected(filled.error());
      begin_ = 0;
      end_ = *filled;
      ended_ = end_ == 0;
    }
    if (begin_ == end_) {
      // A last line without a line feed still counts: "a\nb" gives "a", then "b", then none.
      if (line.empty()) co_return std::optional<std::string>{};
      break;
    }
    const char* start = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    const char* feed = std::find(start, stop, '\n');
    line.append(start, feed);
    begin_ = static_cast<std::size_t>(feed - buffer_.data());
    if (feed != stop) {
      ++begin_;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Checked on the whole line, since one read may end in the middle of a character.
  if (!quonet_core::valid_utf8(line)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
  co_return std::optional<std::string>(std::move(line));
}

}  // namespace quonet_cli::qnstest
