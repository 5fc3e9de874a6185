#pragma once
// Supervised child processes: started on one process-wide thread,
// "pdeathsig-spawner", with SIGKILL as their parent-death signal, so that
// every child dies with this process, also when it ends abnormally (the
// signal fires when the forking thread ends, and that thread never ends).
//
// The child runs its program directly (never through a shell) with only
// descriptors 0-2 open. Its exit is awaited through a pidfd on the executor
// the caller passes.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace quonet_std {

// Exit status of a child whose parent ended before it could ask for the
// parent-death signal.
inline constexpr int ORPHANED_CHILD_STATUS = 190;

enum class ChildStdio : std::uint8_t { Inherit, Null, Pipe };

struct ChildCommand {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args{};
  std::optional<std::vector<std::string>> env{};  // "NAME=value"; none: this process's environment
  ChildStdio stdin_mode = ChildStdio::Inherit;
  ChildStdio stdout_mode = ChildStdio::Inherit;
  ChildStdio stderr_mode = ChildStdio::Inherit;
  bool kill_on_drop = false;
};

struct SpawnError {
  std::error_code code;  // empty for errors without a system error
  std::string text;
  std::string message() const { return code ? text + ": " + code.message() : text; }
};

struct ChildExit {
  std::optional<int> code;    // exit status
  std::optional<int> signal;  // terminating signal
};

// A descriptor this object closes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class SupervisedChild {
 public:
  SupervisedChild(pid_t pid, int pidfd, const asio::any_io_executor& executor, bool kill_on_drop);
  SupervisedChild(SupervisedChild&&) noexcept = default;
  SupervisedChild& operator=(SupervisedChild&&) = delete;
  ~SupervisedChild();

  pid_t pid() const { return pid_; }
  // This process's ends of the piped standard streams (empty when not piped).
  OwnedFd stdin_pipe;
  OwnedFd stdout_pipe;
  OwnedFd stderr_pipe;

  // Waits for the child's end on the executor and reaps it.
  asio::awaitable<std::expected<ChildExit, SpawnError>> wait();
  // SIGKILL through the pidfd (no effect once reaped).
  void kill();

 private:
  pid_t pid_;
  std::unique_ptr<asio::posix::stream_descriptor> pidfd_;
  bool kill_on_drop_;
  bool reaped_ = false;
};

// Starts the command on the spawner thread and blocks until it answers. An
// empty executor fails without starting anything.
std::expected<SupervisedChild, SpawnError> spawn_supervised_child(const ChildCommand& command,
                                                                  const asio::any_io_executor& executor);

// The fork and exec itself, on the calling thread, with the parent the
// child checks for. Used by the spawner thread (and by tests of the check).
std::expected<SupervisedChild, SpawnError> fork_supervised_child(const ChildCommand& command,
                                                                 const asio::any_io_executor& executor,
                                                                 pid_t expected_parent);

}  // namespace quonet_std
