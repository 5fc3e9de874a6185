/*
 * Runs an external command as a packet interface: HDLC frames read from its standard output go to
 * the inbound queue, and outbound packets are framed onto its standard input. spawn_pipe_interface
 * creates the interface and starts one coroutine, run_pipe_interface, which starts the child, lets
 * a PipeLoop carry its traffic, then kills, reaps and restarts it after a delay. The queues
 * outlive each child; the pipes and the PipeLoop are new after every restart. The coroutine ends
 * once it finds the inbound queue closed.
 */
#include "quonet_std/interfaces/pipe/interface.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include "quonet_core/framing/hdlc.h"
#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/interfaces/stream/interface_task.h"
#include "quonet_std/interfaces/stream/stream_connection.h"

namespace quonet_std::interfaces::pipe {

namespace {

// Limits one read, not a frame: the deframer lives as long as its PipeLoop, so a frame may span
// several reads.
constexpr std::size_t PIPE_READ_BUFFER = 1024;
// Just the initial reservation; a longer frame makes the buffer grow.
constexpr std::size_t PIPE_OUTPUT_BUFFER = 1000;

// One character of the command: its code point and its bytes as written.
struct PipeChar {
  char32_t code = 0;
  // A view into the decoded text, which must outlive it.
  std::string_view bytes;
};

// UTF-8 into characters; a byte that starts no valid sequence stands for
// itself (and is no white space).
std::vector<PipeChar> pipe_decode(std::string_view text) {
  std::vector<PipeChar> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t code = b;
    // The lead byte gives the length and the top bits of the code. Bytes 80 to C1 and F5 to FF
    // match no branch, keep length 1 and are rejected after the loop.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      code = b & 0x07;
    }
    bool valid = i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      // Each continuation byte adds six bits: E3 80 80 runs through 3, C0 and 3000 (hex), which
      // pipe_is_space accepts.
      code = (code << 6) | (c & 0x3F);
    }
    // Falling back to one byte makes the scan resume at the very next one, so a cut-off sequence
    // does not swallow the character after it. FFFD matches no space, quote or backslash, while
    // the byte itself still reaches the word unchanged.
    if (!valid || (b >= 0x80 && length == 1)) {
      length = 1;
      code = 0xFFFD;
    }
    out.push_back(PipeChar{code, text.substr(i, length)});
    i += length;
  }
  return out;
}

// Takes code points, not bytes: A0 as a character is a space, but the same byte inside a longer
// sequence does not split a word.
bool pipe_is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A write that cannot raise SIGPIPE: the signal is held back on this thread
// for the call, and the one the call raised is taken off again.
ssize_t pipe_write(int fd, const std::uint8_t* data, std::size_t length) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t n = ::write(fd, data, length);
  // Saved because the signal calls below may change errno, and callers read it after the return.
  const int error = errno;
  // The signal must be consumed before the old mask returns, or it would be delivered at that
  // moment. If the caller already had SIGPIPE blocked, it is left pending, as it may not come from
  // this write.
  if (n < 0 && error == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
    // A zero timeout polls for the signal without waiting.
    const timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// Capped at half the clock's range so that adding the wait to the current time cannot overflow; a
// negative wait becomes zero.
std::chrono::steady_clock::duration pipe_wait(std::chrono::nanoseconds d) {
  constexpr auto most =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::duration::max() / 2);
  if (d.count() < 0) return {};
  return d > most ? most : d;
}

}  // namespace

std::vector<std::string> split_pipe_command(std::string_view command) {
  enum class Mode : std::uint8_t { Outside, Single, Double };
  const std::vector<PipeChar> chars = pipe_decode(command);
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the word's text so that an empty pair of quotes still yields an empty
  // argument, while a run of spaces yields none.
  bool started = false;
  Mode mode = Mode::Outside;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const PipeChar& c = chars[i];
    switch (mode) {
      case Mode::Outside:
        if (pipe_is_space(c.code)) {
          if (started) words.push_back(std::move(word));
          word.clear();
          started = false;
        } else if (c.code == '"') {
          mode = Mode::Double;
          started = true;
        } else if (c.code == '\'') {
          mode = Mode::Single;
          started = true;
        } else if (c.code == '\\') {
          started = true;
          // Outside quotes a backslash takes the next character literally, even a space or quote;
          // at the very end it adds nothing.
          if (i + 1 < chars.size()) word += chars[++i].bytes;
        } else {
          word += c.bytes;
          started = true;
        }
        break;
      case Mode::Single:
        if (c.code == '\'') {
          mode = Mode::Outside;
        } else {
          // A backslash has no special meaning in single quotes, so only the closing quote ends
          // this mode.
          word += c.bytes;
        }
        break;
      case Mode::Double:
        if (c.code == '"') {
          mode = Mode::Outside;
        } else if (c.code == '\\') {
          if (i + 1 < chars.size() && (chars[i + 1].code == '"' || chars[i + 1].code == '\\')) {
            word += chars[++i].bytes;
          } else {
            word += '\\';
          }
        } else {
          word += c.bytes;
        }
        break;
    }
  }
  // The last word has no space after it. A quote left open is no error: the text up to the end
  // counts as quoted.
  if (started) words.push_back(std::move(word));
  return words;
}

// A name with a slash is returned unchecked, so a wrong path shows up when the child is started.
std::expected<std::string, std::error_code> find_pipe_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view entry = dirs.substr(0, colon);
    // An empty entry means the current directory: "/a::/b" searches /a, then ., then /b.
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate += '/';
    candidate += program;
    struct stat info {};
    // Directories can pass the execute check too, so the candidate must also be a regular file. An
    // empty name is not looked up and ends in the error below.
    if (!program.empty() && ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<SupervisedChild, SpawnError> start_pipe_child(const std::string& command,
                                                            const asio::any_io_executor& runtime) {
  std::vector<std::string> words = split_pipe_command(command);
  // Empty or all-space commands stop here; a command of just "" has one empty word and fails in
  // the program search instead.
  if (words.empty()) return std::unexpected(SpawnError{{}, "empty command for PipeInterface"});
  // The child may only call execve, so the search happens here.
  auto program = find_pipe_program(words[0]);
  if (!program) return std::unexpected(SpawnError{{}, program.error().message()});
  ChildCommand child;
  child.program = std::move(*program);
  // The arguments start after the command word; the resolved path travels separately in program.
  child.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  child.stdin_mode = ChildStdio::Pipe;
  child.stdout_mode = ChildStdio::Pipe;
  // Diagnostics of the child stay out of the frame stream on its standard output.
  child.stderr_mode = ChildStdio::Inherit;
  child.kill_on_drop = true;
  return spawn_supervised_child(child, runtime);
}

// Named, not anonymous: the loops live in the frames of spawned coroutines.
namespace pipe_detail {

namespace log = quonet_core::log;
using Descriptor = asio::posix::stream_descriptor;

// Nothing means no work was available, Handled that the loop should try again at once, End that
// this child's I/O is over.
enum class PipeStep : std::uint8_t { Nothing, Handled, End };

// One child's I/O: frames from its standard output to the inbound queue,
// packets from the outbound source to its standard input.
class PipeLoop {
 public:
  // Name, descriptors, inbound sender and stats are kept as references, so the caller must keep
  // them alive until the loop is destroyed.
  PipeLoop(const std::string& name, Descriptor& input, Descriptor& output, const stream::InboundSender& inbound,
           const std::shared_ptr<InterfaceStats>& stats, OutboundSource outbound)
      : name_(name),
        input_(input),
        output_(output),
        inbound_(inbound),
        stats_(stats),
        outbound_(std::move(outbound)),
        poller_(output.get_executor()),
        readable_(std::make_shared<ReadinessWatch>()),
        deframer_(PIPE_HW_MTU),
        read_buffer_(PIPE_READ_BUFFER) {
    output_buffer_.reserve(PIPE_OUTPUT_BUFFER);
    // The callback owns its copy of the wakeup handle and does not refer to the loop itself.
    OutboundTakeAccess::set_wake(*outbound_, [wakeup = poller_.wakeup()] { wakeup->wake(); });
  }
  // The outbound source goes on to serve the next child's loop, so this loop's callback must not
  // stay behind in it.
  ~PipeLoop() { OutboundTakeAccess::set_wake(*outbound_, nullptr); }
  PipeLoop(const PipeLoop&) = delete;
  PipeLoop& operator=(const PipeLoop&) = delete;

  // Tries both directions first and sleeps only when neither had work. After a wakeup it simply
  // tries both again, so it need not know which side caused it.
  asio::awaitable<void> run() {
    for (;;) {
      const PipeStep step = co_await iface::poll_two_fair(poller_, *this, &PipeLoop::try_read, &PipeLoop::try_take);
      if (step == PipeStep::End) co_return;
      if (step == PipeStep::Handled) continue;
      // Arming comes before the check below: a packet or output that arrives after the failed
      // tries is then either seen by the check or wakes the wait. Checking first would leave a gap
      // in which an arrival is missed.
      OutboundTakeAccess::arm(outbound_, output_.get_executor());
      arm_readiness(output_, Descriptor::wait_read, readable_, poller_.wakeup());
      if (!OutboundTakeAccess::arrived(*outbound_) && !readable_->ready && !readable_->error) {
        // No deadline: only a wakeup from one of the two sides ends this wait.
        co_await poller_.wait(asio::steady_timer::time_point::max());
      }
      if (readable_->error) {
        log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {}: stdout read error: {}", name_,
                      readable_->error.message());
        co_return;
      }
      // Cleared so that the next round waits for new readiness instead of acting on this one.
      readable_->ready = false;
    }
  }

 private:
  asio::awaitable<PipeStep> try_read() {
    // Needs the non-blocking mode set in run_pipe_io, where an empty pipe gives EAGAIN rather than
    // stopping the thread.
    const ssize_t got = ::read(output_.native_handle(), read_buffer_.data(), read_buffer_.size());
    if (got < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) co_return PipeStep::Nothing;
      log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {}: stdout read error: {}", name_, errno_text(error));
      co_return PipeStep::End;
    }
    if (got == 0) {
      log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {}: stdout EOF", name_);
      co_return PipeStep::End;
    }
    outcomes_.clear();
    quonet_core::framing::hdlc_deframer_push(
        deframer_, quonet_core::ByteView(read_buffer_.data(), static_cast<std::size_t>(got)), outcomes_);
    for (auto& outcome : outcomes_) {
      if (auto* frame = std::get_if<quonet_core::Bytes>(&outcome)) {
        stats_->rx_bytes.fetch_add(frame->size(), std::memory_order_relaxed);
        auto sent = inbound_->try_send(std::move(*frame));
        // A full queue suspends this coroutine, so nothing more is read from the child until there
        // is room. The frame is moved a second time, which relies on try_send leaving it in place
        // when it returns Full.
        if (sent == driver::TrySend::Full) sent = co_await inbound_->send(std::move(*frame));
        if (sent == driver::TrySend::Closed) co_return PipeStep::End;
      } else {
        log::messagef(PIPE_LOG, log::Level::Trace, "Pipe {}: frame exceeds HW_MTU, discarded", name_);
      }
    }
    co_return PipeStep::Handled;
  }

  asio::awaitable<PipeStep> try_take() {
    bool ended = false;
    auto packet = OutboundTakeAccess::take_now(*outbound_, ended);
    if (ended) {
      log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {}: outgoing channel closed", name_);
      co_return PipeStep::End;
    }
    if (!packet) co_return PipeStep::Nothing;
    log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {} TX {} bytes", name_, packet->frame.size());
    // The buffer is reused and not cleared here, so hdlc_frame has to replace its contents.
    quonet_core::framing::hdlc_frame(packet->frame, output_buffer_);
    // Counts the framed size, and does so before the write.
    stats_->tx_bytes.fetch_add(output_buffer_.size(), std::memory_order_relaxed);
    const int error = co_await write_all();
    if (error != 0) {
      log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {}: stdin write error: {}", name_,
                    error < 0 ? std::string("failed to write whole buffer") : errno_text(error));
      co_return PipeStep::End;
    }
    co_return PipeStep::Handled;
  }

  // The errno of a failure, -1 for a write that took nothing, 0 when done.
  asio::awaitable<int> write_all() {
    const std::uint8_t* data = output_buffer_.data();
    std::size_t left = output_buffer_.size();
    // A pipe may take part of the data: if 600 of 1000 bytes go out, the next round offers the
    // remaining 400.
    while (left > 0) {
      const ssize_t n = pipe_write(input_.native_handle(), data, left);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) co_return error;
        std::error_code ec;
        co_await input_.async_wait(Descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        // EIO stands in for an error whose value is 0, which the caller would otherwise read as
        // success.
        if (ec) co_return ec.value() != 0 ? ec.value() : EIO;
        continue;
      }
      // Giving up here prevents an endless loop on writes that make no progress.
      if (n == 0) co_return -1;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    co_return 0;
  }

  const std::string& name_;
  Descriptor& input_;
  Descriptor& output_;
  const stream::InboundSender& inbound_;
  const std::shared_ptr<InterfaceStats>& stats_;
  OutboundSource outbound_;
  iface::SourcePoller poller_;
  SharedReadinessWatch readable_;
  quonet_core::framing::HdlcDeframer deframer_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<quonet_core::framing::HdlcOutcome> outcomes_;
  quonet_core::Bytes output_buffer_;
};

// Runs until the child's output ends, a write fails or a queue closes; the
// child's pipes close with it.
asio::awaitable<void> run_pipe_io(SupervisedChild& child, const std::string& name, const stream::InboundSender& inbound,
                                  const std::shared_ptr<InterfaceStats>& stats, const OutboundSource& outbound) {
  auto executor = co_await asio::this_coro::executor;
  Descriptor input(executor);
  Descriptor output(executor);
  std::error_code ec;
  // release() passes ownership of the pipe ends to these descriptors, which close them from now
  // on.
  input.assign(child.stdin_pipe.release(), ec);
  if (!ec) output.assign(child.stdout_pipe.release(), ec);
  // PipeLoop calls read and write directly, so a blocking descriptor would hold up the executor's
  // thread.
  if (!ec) input.non_blocking(true, ec);
  if (!ec) output.non_blocking(true, ec);
  if (ec) {
    log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {}: stdout read error: {}", name, ec.message());
    co_return;
  }
  {
    // The inner block destroys the loop, and with it the wake callback, before the descriptors it
    // refers to are closed.
    PipeLoop loop(name, input, output, inbound, stats, outbound);
    co_await loop.run();
  }
  input.close(ec);
  output.close(ec);
}

// Parameters are taken by value so that they live in this coroutine's frame; run_pipe_io and
// PipeLoop hold references to them across suspensions.
asio::awaitable<void> run_pipe_interface(PipeSettings s, stream::InboundSender inbound, OutboundSource outbound,
                                         std::shared_ptr<InterfaceStats> stats, std::shared_ptr<InterfaceFlags> flags) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool has_started = false;
  for (;;) {
    auto child = start_pipe_child(s.command, executor);
    if (!child) {
      log::messagef(PIPE_LOG, log::Level::Warn, "Pipe interface {}: failed to spawn '{}': {}", s.name, s.command,
                    child.error().message());
    } else {
      log::messagef(PIPE_LOG, log::Level::Info, "Pipe interface {} online (command: {})", s.name, s.command);
      flags->set_ready();
      stats->online.store(1, std::memory_order_release);
      // The first successful start is no reconnection; notices begin with the second, and failed
      // starts do not count.
      if (has_started) offer_notice(s.reconnect_notices, s.id);
      has_started = true;
      co_await run_pipe_io(*child, s.name, inbound, stats, outbound);
      stats->online.store(0, std::memory_order_release);
      // I/O can end while the process still runs, for example when it merely closed its output;
      // without the kill the wait below could last indefinitely.
      child->kill();
      // Reaped here, whatever its status: no child stays a zombie.
      (void)co_await child->wait();
      log::messagef(PIPE_LOG, log::Level::Warn, "Pipe interface {}: subprocess terminated, will respawn", s.name);
    }
    // Checked after failed starts as well, so a command that cannot be started does not keep the
    // task alive past the queue's closing.
    if (!inbound->is_open()) {
      log::messagef(PIPE_LOG, log::Level::Debug, "Pipe interface {}: event loop shut down", s.name);
      co_return;
    }
    timer.expires_after(pipe_wait(s.respawn_delay));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // The logged delay is cut to whole seconds: 2.5 s appears as 2s.
    log::messagef(PIPE_LOG, log::Level::Info, "Pipe interface {}: respawning after {}s", s.name,
                  std::chrono::duration_cast<std::chrono::seconds>(s.respawn_delay).count());
  }
}

}  // namespace pipe_detail

// The child is started later, inside the task, so a command that cannot run is no error here; it
// is logged and retried.
std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor& runtime,
                                                                 PipeSettings settings) {
  auto made = stream::make_task_interface(settings.id, settings.name, settings.buffer_size,
                                          quonet_core::InterfaceKind::Pipe, PIPE_HW_MTU);
  if (!made) return std::unexpected(made.error());
  // The lambda captures settings by reference and moves them out, so it must be called before this
  // function returns.
  stream::spawn_interface_task(runtime, *made, "Pipe interface " + settings.name + ": task failed", PIPE_LOG,
                               [&](const stream::InterfaceTaskEnds& ends) {
                                 return pipe_detail::run_pipe_interface(std::move(settings), ends.inbound,
                                                                        ends.outbound, ends.stats, ends.flags);
                               });
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::pipe
