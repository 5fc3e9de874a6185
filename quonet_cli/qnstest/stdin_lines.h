#pragma once
// Standard input, line by line, for a task on the program's runtime. A
// terminal, pipe or socket is read through a descriptor of its own opened
// from /proc, so that the non-blocking mode the runtime needs never reaches
// the standard output sharing the same terminal. What cannot be polled (a
// regular file redirected in) is read on a thread of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>

namespace quonet_cli::qnstest {

class StdinLines {
 public:
  // `executor`: where the reading task runs; its continuations return there.
  explicit StdinLines(asio::any_io_executor executor);
  ~StdinLines();
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

  // The next line without its line feed (and a carriage return before it);
  // none at the end of input. An error is the text to show: a read failure,
  // or "stream did not contain valid UTF-8".
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line();

  // Ends a read in progress on a terminal, pipe or socket with an error;
  // call it on the reading task's executor. A regular file's reads are
  // short and are left to finish.
  void cancel();

 private:
  // Up to one buffer of bytes; 0 at the end of input.
  asio::awaitable<std::expected<std::size_t, std::string>> fill();

  asio::any_io_executor executor_;
  std::optional<asio::posix::stream_descriptor> polled_;
  std::unique_ptr<asio::thread_pool> reader_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace quonet_cli::qnstest
