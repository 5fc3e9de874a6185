/*
 * Starts child processes and follows each one through a pidfd. spawn_supervised_child queues a
 * request, wakes the single spawner thread and blocks on a future; that thread runs
 * fork_supervised_child, which prepares strings and descriptors, forks, and learns over a pipe
 * whether the exec worked. The SupervisedChild that comes back owns the pidfd and this process's
 * pipe ends. Its wait reaps the child and sets reaped_, after which kill and the destructor leave
 * the child alone.
 */
#include "quonet_std/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_std/thread.h"

extern char** environ;

namespace quonet_std {

namespace {

SpawnError system_spawn_error(std::string text, int err) {
  return SpawnError{std::error_code(err, std::system_category()), std::move(text)};
}

int pidfd_open_syscall(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// PATH look-up of a bare program name, done before the fork.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  // The search uses this process's PATH, even when the command brings its own environment. An
  // empty entry before a colon means the current directory: ":/bin" tries "./ls" and then
  // "/bin/ls".
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    // Built in one step: g++ 12 -O3 reports a false overlap for assigning
    // "." to a string that was just built from a substring.
    const std::string dir = colon == 0 ? std::string(".") : std::string(dirs.substr(0, colon));
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;
}

// Both stay empty for Inherit, and the child then keeps the descriptor it got from the fork.
struct StdioPlan {
  OwnedFd child_end;   // becomes the child's descriptor
  OwnedFd parent_end;  // kept here for a pipe
};

std::expected<StdioPlan, SpawnError> plan_stdio(ChildStdio mode, bool child_reads) {
  StdioPlan plan;
  if (mode == ChildStdio::Null) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_spawn_error("open /dev/null", errno));
    plan.child_end = OwnedFd(fd);
  } else if (mode == ChildStdio::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_spawn_error("pipe", errno));
    // fds[0] is the read end: the child gets it for stdin, and the write end for stdout and
    // stderr.
    plan.child_end = OwnedFd(child_reads ? fds[0] : fds[1]);
    plan.parent_end = OwnedFd(child_reads ? fds[1] : fds[0]);
  }
  return plan;
}

// The spawner thread's queue of start requests.
struct SpawnRequest {
  // Plain pointers are enough, because the caller that owns these objects blocks until the reply
  // is set.
  const ChildCommand* command;
  const asio::any_io_executor* executor;
  pid_t expected_parent;
  std::promise<std::expected<SupervisedChild, SpawnError>> reply;
};

struct SpawnerChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SpawnRequest*> requests;
};

SpawnerChannel& spawner_channel() {
  static SpawnerChannel* channel = [] {
    auto* c = new SpawnerChannel();  // lives as long as the process, as does its thread
    const std::error_code failed = spawn_detached_thread("pdeathsig-spawner", [c] {
      for (;;) {
        SpawnRequest* request = nullptr;
        {
          std::unique_lock lock(c->mutex);
          c->ready.wait(lock, [c] { return !c->requests.empty(); });
          request = c->requests.front();
          c->requests.pop_front();
        }
        // Runs after the lock is released, so other callers can queue meanwhile. Requests are
        // served one at a time, in order of arrival.
        request->reply.set_value(
            fork_supervised_child(*request->command, *request->executor, request->expected_parent));
      }
    });
    // A throw leaves the static unset, so the next spawn tries again to start the thread.
    if (failed) throw std::system_error(failed, "spawn the pdeathsig forking thread");
    return c;
  }();
  return *channel;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

SupervisedChild::SupervisedChild(pid_t pid, int pidfd, const asio::any_io_executor& executor, bool kill_on_drop)
    : pid_(pid), pidfd_(std::make_unique<asio::posix::stream_descriptor>(executor, pidfd)), kill_on_drop_(kill_on_drop) {}

SupervisedChild::~SupervisedChild() {
  // A moved-from object has a null pidfd_ and nothing to do. Without kill_on_drop the child is
  // left running.
  if (!pidfd_ || reaped_ || !kill_on_drop_) return;
  kill();
  // Blocks until the killed child has ended and reaps it, so that it does not stay behind as a
  // zombie.
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->native_handle()), &info, WEXITED);
}

void SupervisedChild::kill() {
  // The pidfd stands for this one process, so the signal cannot hit another that later received
  // the same pid.
  if (!pidfd_ || reaped_) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_->native_handle(), SIGKILL, nullptr, 0);
}

asio::awaitable<std::expected<ChildExit, SpawnError>> SupervisedChild::wait() {
  if (!pidfd_ || reaped_) co_return std::unexpected(SpawnError{{}, "the child was already reaped"});
  std::error_code ec;
  // A pidfd becomes readable when its process ends, so the waitid below need not block. A
  // cancelled wait returns before the reap, and wait may be called again.
  co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(SpawnError{ec, "wait for the child"});
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->native_handle()), &info, WEXITED) != 0) {
    co_return std::unexpected(system_spawn_error("reap the child", errno));
  }
  reaped_ = true;
  ChildExit exit;
  // si_status is an exit status only for CLD_EXITED; otherwise it is the signal number, so a child
  // ended by SIGKILL gives signal 9 and no code.
  if (info.si_code == CLD_EXITED) {
    exit.code = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  co_return exit;
}

std::expected<SupervisedChild, SpawnError> fork_supervised_child(const ChildCommand& command,
                                                                 const asio::any_io_executor& executor,
                                                                 pid_t expected_parent) {
  if (!executor) {
    return std::unexpected(SpawnError{{}, "a supervised spawn needs an asynchronous runtime: no executor given"});
  }
  // Everything the child needs is built here: between fork and exec it may
  // only make async-signal-safe calls.
  const std::string program = resolve_program(command.program);
  std::vector<std::string> arg_texts;
  // The program sees its name as the caller wrote it, while execve gets the resolved path.
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  // Pointers are taken only once arg_texts is complete, since a growing vector moves its strings.
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (command.env) {
    env_texts = *command.env;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* child_env = command.env ? envp.data() : environ;

  auto in = plan_stdio(command.stdin_mode, true);
  if (!in) return std::unexpected(in.error());
  auto out = plan_stdio(command.stdout_mode, false);
  if (!out) return std::unexpected(out.error());
  auto err = plan_stdio(command.stderr_mode, false);
  if (!err) return std::unexpected(err.error());

  // Tells the parent why the exec failed; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_spawn_error("pipe", errno));
  OwnedFd report_read(report[0]);
  OwnedFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_spawn_error("fork", errno));
  if (pid == 0) {
    // The descriptor sweep below goes around this one: with rfd 7 it closes 3 to 6 and then 8
    // upwards, so a failed exec can still be reported.
    const int rfd = report_write.get();
    const auto fail = [rfd](int e) {
      [[maybe_unused]] const ssize_t n = ::write(rfd, &e, sizeof e);
      ::_exit(127);
    };
    // The signal is requested before the parent is checked. A parent that died earlier would never
    // trigger it, but getppid then no longer gives the expected pid.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != expected_parent) ::_exit(ORPHANED_CHILD_STATUS);
    // A copy made by dup2 does not carry close-on-exec, so it survives the exec. An end of -1
    // means Inherit and is skipped.
    const int ends[3] = {in->child_end.get(), out->child_end.get(), err->child_end.get()};
    for (int target = 0; target < 3; ++target) {
      if (ends[target] >= 0 && ::dup2(ends[target], target) < 0) fail(errno);
    }
    // Only 0-2 reach the program; the report pipe is close-on-exec.
    if (rfd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(rfd - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(rfd + 1), ~0U, 0U);
    ::execve(program.c_str(), argv.data(), child_env);
    fail(errno);
  }
  // Must come before the read: with our own write end open, a successful exec would bring no end
  // of file and the read would block forever. The child's pipe ends go for the same reason, so
  // that readers can see them close.
  report_write = OwnedFd();
  in->child_end = OwnedFd();
  out->child_end = OwnedFd();
  err->child_end = OwnedFd();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // A full errno means the start failed, and the child is reaped here. End of file means the exec
  // worked, or that an orphaned child left without writing; its status 190 then shows up through
  // wait.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(system_spawn_error("start " + command.program, child_errno));
  }
  // An unreaped child keeps its pid, so this finds the right process even if it has already ended.
  const int pidfd = pidfd_open_syscall(pid);
  if (pidfd < 0) {
    // Saved because kill and waitpid may change errno.
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(system_spawn_error("pidfd_open", e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  SupervisedChild child(pid, pidfd, executor, command.kill_on_drop);
  child.stdin_pipe = std::move(in->parent_end);
  child.stdout_pipe = std::move(out->parent_end);
  child.stderr_pipe = std::move(err->parent_end);
  return child;
}

std::expected<SupervisedChild, SpawnError> spawn_supervised_child(const ChildCommand& command,
                                                                  const asio::any_io_executor& executor) {
  // Threads share the process's pid, so a child forked by the spawner thread sees this value in
  // getppid.
  const pid_t parent = ::getpid();
  if (!executor) {
    return std::unexpected(SpawnError{{}, "a supervised spawn needs an asynchronous runtime: no executor given"});
  }
  SpawnRequest request{&command, &executor, parent, {}};
  // Taken before queueing, as the spawner thread may use the promise from then on.
  auto answer = request.reply.get_future();
  SpawnerChannel& channel = spawner_channel();
  {
    std::lock_guard lock(channel.mutex);
    channel.requests.push_back(&request);
  }
  channel.ready.notify_one();
  return answer.get();
}

}  // namespace quonet_std
