/*
 * Runs one interactive client session from start-up to teardown. run_connect checks the address,
 * probes the relay, loads the identity, builds and starts the node, then blocks while run_session
 * runs as a coroutine on a thread pool. run_session starts the event printer on a strand of its
 * own and feeds input lines to handle_line until the input ends, /quit is typed or a signal
 * arrives. The two tasks share SessionState under its mutex, while the link stream belongs to the
 * command loop alone. Teardown goes in order: printer, link, node, node threads, scratch
 * directory.
 */
#include "quonet_cli/qnstest/session.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "quonet_cli/qnstest/event_printer.h"
#include "quonet_cli/qnstest/identity_file.h"
#include "quonet_cli/qnstest/session_commands.h"
#include "quonet_cli/qnstest/stdin_lines.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_core/destination.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/errno_text.h"

namespace quonet_cli::qnstest {

namespace {

namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;
namespace fs = std::filesystem;
using quonet_core::Bytes;
using quonet_core::Hash16;
using tools::write_stderr;
using tools::write_stdout;
using CommandResult = std::expected<void, CommandError>;

// Sent with the start-up announce and again with each /announce.
constexpr std::string_view APP_DATA = "qnstest-cli";
// How long the session waits on its way out for the node runtime to let go
// of the node.
constexpr std::chrono::seconds NODE_RELEASE_BOUND{5};

CommandResult message_error(std::string text) { return std::unexpected(CommandError::message(std::move(text))); }

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void print_prompt() { write_stdout("> "); }

void print_out(std::string_view line) { write_stdout(fmt::format("{}\n", line)); }

void print_err(std::string_view line) { write_stderr(fmt::format("{}\n", line)); }

// The node's storage: a private directory that lives as long as the
// session. The session's identity is never saved, and the tables of the
// daemon's default directory are none of its business.
class ScratchDirectory {
 public:
  // mkdtemp replaces the X characters in place, so the name has to be a mutable string, and it
  // creates the directory with access for its owner only.
  static std::expected<ScratchDirectory, CommandError> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // With no usable temporary directory from the environment the session still starts, under
    // /tmp.
    if (ec) base = "/tmp";
    std::string name = (base / "qnstest-connect-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(CommandError::os(errno));
    return ScratchDirectory(fs::path(name));
  }
  // The exchange leaves the source with an empty path, which its destructor takes as nothing to
  // remove. Without it the moved-from object could delete the directory still in use.
  ScratchDirectory(ScratchDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDirectory& operator=(ScratchDirectory&&) = delete;
  ~ScratchDirectory() {
    if (path_.empty()) return;
    // A failed removal is dropped: a destructor must not throw, and the session is over by then.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The relay answers: a connection opened and closed again, nothing sent.
CommandResult probe_relay(const asio::ip::tcp::endpoint& relay) {
  // The connect below is synchronous, so this context never has to be run.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect(relay, ec);
  if (ec) {
    return message_error(fmt::format("cannot connect to {}: {} (os error {})", socket_address_text(relay),
                                     quonet_std::errno_text(ec.value()), ec.value()));
  }
  socket.close(ec);
  return {};
}

// The session's identity, twice: one for the node, one for its destination.
struct SessionIdentities {
  quonet_core::Identity node;
  quonet_core::Identity destination;
};

// Takes the identity from the file, or generates one when no path is given, then exports its
// private key and builds two separate objects from it. Both therefore have the same key and hash,
// and either can be handed on without affecting the other.
std::expected<SessionIdentities, CommandError> load_identities(const std::optional<std::string>& path) {
  std::optional<quonet_core::Identity> identity;
  if (path) {
    auto bytes = read_identity_bytes(*path);
    if (!bytes) return std::unexpected(bytes.error());
    auto loaded = quonet_core::identity_from_private_key(*bytes);
    // Wiped before the result is looked at, so the raw key is cleared on failure as well as on
    // success.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!loaded) {
      return std::unexpected(
          CommandError::message(fmt::format("bad identity: {}", quonet_core::display_text(loaded.error()))));
    }
    identity = std::move(*loaded);
  } else {
    identity = quonet_core::generate_identity(quonet_core::system_random());
  }
  auto key = quonet_core::get_private_key(*identity);
  if (!key) {
    return std::unexpected(
        CommandError::message(fmt::format("bad identity: {}", quonet_core::display_text(key.error()))));
  }
  auto node = quonet_core::identity_from_private_key(*key);
  auto destination = quonet_core::identity_from_private_key(*key);
  // Both identities are built by now; the exported key is cleared before either error can return.
  OPENSSL_cleanse(key->data(), key->size());
  if (!node || !destination) {
    // Reports the node's error if that one failed, otherwise the destination's.
    return std::unexpected(CommandError::message(
        fmt::format("bad identity: {}", quonet_core::display_text(node ? destination.error() : node.error()))));
  }
  return SessionIdentities{std::move(*node), std::move(*destination)};
}

// What the command loop owns; the state it shares with the printer.
struct Session {
  drv::VarimeshNode& node;
  // Shared ownership, since the printer coroutine holds the state too.
  std::shared_ptr<SessionState> state;
  // Used by the command loop only, hence without the mutex. It can outlast active_link: when the
  // peer closes, the printer resets active_link and this stays set until a send or /close finds
  // it.
  std::optional<assembly::LinkStream> link_stream;
  std::string identity_hex;
  std::string destination_hex;
  Hash16 destination{};
};

// Picks the route for one text. An active link comes first, then a stream whose link has gone,
// then the single-packet target. With active_link set and a stream present the text goes over the
// link; with active_link empty and a stream present the result is the closed-by-peer error; with
// neither, the target is used if there is one.
asio::awaitable<std::expected<void, std::string>> send_message(Session& s, std::string_view text) {
  bool linked = false;
  bool targeted = false;
  {
    // The flags are copied out and the lock dropped before any co_await. A mutex held across a
    // suspension would block the printer and might be unlocked on another thread.
    std::lock_guard lock(s.state->mutex);
    linked = s.state->active_link.has_value();
    targeted = s.state->target.has_value();
  }
  if (linked) {
    // Possible when a send has already failed with a closed-by-peer error and dropped the stream,
    // but the printer has not yet handled the LinkClosed event.
    if (!s.link_stream) co_return std::unexpected(std::string("no active link, use /link first"));
    // A text of exactly MAX_LINK_MESSAGE bytes still passes. The size counts bytes, not
    // characters.
    if (text.size() > MAX_LINK_MESSAGE) {
      co_return std::unexpected(fmt::format("message too long ({} bytes, max {})", text.size(), MAX_LINK_MESSAGE));
    }
    auto payload = text_bytes(text);
    auto sent = co_await s.link_stream->send(std::move(payload));
    if (!sent) {
      quonet_core::log::sentence("qnstest", quonet_core::log::Level::Debug, "try_send: stream.try_send() failed",
                                 {{"error", sent.error().text()}, {"msg_len", std::to_string(text.size())}});
      co_return std::unexpected(fmt::format("send failed: {}", sent.error().text()));
    }
    co_return std::expected<void, std::string>{};
  }
  // The printer has cleared active_link while the stream is still here, so the link ended from
  // outside the command loop. The wording matters: send_and_report looks for it to drop the
  // stream.
  if (s.link_stream) co_return std::unexpected(std::string("[closed] link closed by peer"));
  if (targeted) {
    std::optional<assembly::PacketSender> sender;
    {
      std::lock_guard lock(s.state->mutex);
      // Copied under the lock so that the send below can suspend without holding it.
      sender = s.state->target;
    }
    if (sender) {
      auto payload = text_bytes(text);
      auto sent = co_await sender->send(std::move(payload));
      if (!sent) co_return std::unexpected(fmt::format("send failed: {}", sent.error().text()));
      co_return std::expected<void, std::string>{};
    }
  }
  co_return std::unexpected(std::string("no active link or target, use /link or /target first"));
}

asio::awaitable<void> send_and_report(Session& s, std::string_view text) {
  auto sent = co_await send_message(s, text);
  if (sent) co_return;
  print_err(sent.error());
  // Once the stream is dropped, the next text is no longer answered with the closed link, and a
  // target can take effect. Other send errors keep the stream for another try.
  if (is_closed_by_peer(sent.error())) s.link_stream.reset();
}

asio::awaitable<void> open_link(Session& s, const std::optional<std::string_view>& argument) {
  // Also rejects a missing argument, which is why *argument can be read further down.
  auto target = check_link_target(*s.state, argument);
  if (!target) {
    print_err(target.error());
    co_return;
  }
  auto opened = co_await assembly::create_link(s.node, target->destination, target->signing_key);
  if (!opened) {
    print_err(fmt::format("connect failed: {}", opened.error().text()));
    co_return;
  }
  {
    std::lock_guard lock(s.state->mutex);
    // Set as soon as the request is out, not when the link is established. From here a second
    // /link is refused, and a LinkClosed event for this id can clear it. The id is read before the
    // stream is moved away.
    s.state->active_link = opened->link_id();
  }
  s.link_stream = std::move(*opened);
  print_out(fmt::format("[linking] request sent for {}", *argument));
}

asio::awaitable<void> close_active_link(Session& s) {
  if (!s.link_stream) {
    print_err("no active link");
    co_return;
  }
  // Moved out and reset before the wait, so the session holds no stream while the close is under
  // way.
  assembly::LinkStream stream = std::move(*s.link_stream);
  s.link_stream.reset();
  // A failed close is reported but not final: active_link is cleared all the same, so that /link
  // can be used again.
  if (auto closed = co_await stream.close_stream(); !closed) {
    print_err(fmt::format("close error: {}", closed.error().text()));
  }
  {
    std::lock_guard lock(s.state->mutex);
    s.state->active_link.reset();
  }
  print_out("[closed] link closed");
}

asio::awaitable<void> announce(Session& s) {
  std::optional<quonet_core::Bytes> app_data = text_bytes(APP_DATA);
  auto announced = co_await assembly::announce_destination(s.node, s.destination, std::move(app_data));
  if (announced) {
    print_out(fmt::format("[announced] {}", s.destination_hex));
  } else {
    print_err(fmt::format("announce failed: {}", announced.error().text()));
  }
}

void set_verbose(Session& s, bool verbose) {
  // event_notice reads the flag under the same mutex from the printer's strand.
  std::lock_guard lock(s.state->mutex);
  s.state->verbose = verbose;
}

void print_lines(const std::vector<std::string>& lines) {
  // Joined into a single write, which leaves no gap between lines where a notice could be printed.
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  write_stdout(out);
}

// One line of input; false when the session is to end.
asio::awaitable<bool> handle_line(Session& s, std::string_view line) {
  const std::string_view trimmed = trim_white(line);
  if (trimmed.empty()) co_return true;
  // Without a leading slash the whole trimmed line is the message, so "hello there" is sent as
  // typed. A text that begins with a slash needs /send.
  if (trimmed.front() != '/') {
    co_await send_and_report(s, trimmed);
    co_return true;
  }
  const CommandLine command = split_command(trimmed);
  const std::string_view word = command.word;
  if (word == "/help") {
    write_stdout(help_text());
  } else if (word == "/peers") {
    print_lines(peers_lines(*s.state));
  } else if (word == "/link") {
    co_await open_link(s, command.argument);
  } else if (word == "/target") {
    // choose_target calls this lambda only once its checks have passed. It also rejects a missing
    // argument, so the dereference in the success branch holds.
    auto chosen = choose_target(*s.state, command.argument,
                                [&s](const Hash16& destination) { return assembly::new_sender(s.node, destination); });
    if (chosen) {
      print_out(fmt::format("[target] sending to {}", *command.argument));
    } else {
      print_err(chosen.error());
    }
  } else if (word == "/untarget") {
    {
      std::lock_guard lock(s.state->mutex);
      s.state->target.reset();
    }
    print_out("[untarget] single-packet target cleared");
  } else if (word == "/send") {
    if (command.argument) {
      co_await send_and_report(s, *command.argument);
    } else {
      print_err("usage: /send <message>");
    }
  } else if (word == "/close") {
    co_await close_active_link(s);
  } else if (word == "/announce") {
    co_await announce(s);
  } else if (word == "/quiet") {
    set_verbose(s, false);
    print_out("Announce/path messages hidden. Use /verbose to restore.");
  } else if (word == "/verbose") {
    set_verbose(s, true);
    print_out("Announce/path messages visible.");
  } else if (word == "/status") {
    const StatusFigures figures{s.identity_hex, s.destination_hex, s.node.path_count(), s.node.transport_enabled()};
    print_lines(status_lines(*s.state, figures));
  } else if (word == "/quit") {
    co_return false;
  } else {
    print_err(fmt::format("unknown command: {} (type /help)", word));
  }
  co_return true;
}

using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

asio::awaitable<CommandResult> run_session(Session& s, asio::thread_pool& pool) {
  // Interrupted, terminated or hung up, the session shuts down as at the
  // end of input: killed outright it would leave its scratch directory, and
  // the node's key in it, behind. Caught from before the banner on; the
  // handler runs on this strand and finds the input once there is one.
  struct Interruption {
    StdinLines* input = nullptr;
    bool requested = false;
  };
  // Shared with the signal handler, which may still run, with an error code, after this
  // coroutine's frame has gone.
  auto interruption = std::make_shared<Interruption>();
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([interruption](const asio::error_code& ec, int) {
    // The wait was cancelled, as happens when the signal set is destroyed; no signal came.
    if (ec) return;
    interruption->requested = true;
    if (interruption->input) interruption->input->cancel();
  });

  std::optional<quonet_core::Bytes> app_data = text_bytes(APP_DATA);
  // A failed announce does not end the session; /announce can repeat it.
  if (auto announced = co_await assembly::announce_destination(s.node, s.destination, std::move(app_data));
      !announced) {
    print_err(fmt::format("announce failed: {}", announced.error().text()));
  }
  write_stdout(fmt::format("Identity: {}\nDestination: {}\nAnnounced as qnstest-cli\nType /help for commands.\n",
                           s.identity_hex, s.destination_hex));
  print_prompt();

  auto events = s.node.take_event_receiver();
  // Returns before the printer is started, so there is nothing to cancel or wait for on this path.
  if (!events) co_return message_error("event receiver already taken");

  // The receiver wants one serial executor: the printer's own strand.
  auto printer_strand = asio::make_strand(pool);
  asio::cancellation_signal abort_printer;
  // Room for one value lets the printer report its end before anyone is waiting for it.
  auto printer_done = std::make_shared<DoneChannel>(pool, 1);
  asio::co_spawn(printer_strand, print_events(s.state, std::move(*events)),
                 asio::bind_cancellation_slot(abort_printer.slot(), [printer_done](std::exception_ptr) {
                   // Sent however the printer ended, by cancellation, by an exception or because
                   // the events ran out. The wait during shutdown depends on it.
                   printer_done->try_send(asio::error_code{}, true);
                 }));

  StdinLines input(co_await asio::this_coro::executor);
  // From now on a signal can cancel a pending read. One that came earlier has only set the flag,
  // which the loop tests before its first read.
  interruption->input = &input;
  while (!interruption->requested) {
    auto line = co_await input.next_line();
    // Tested before the result, so a read cancelled by a signal is not reported as a stdin error.
    if (interruption->requested) break;
    if (!line) {
      print_err(fmt::format("stdin error: {}", line.error()));
      break;
    }
    // A result without a line means the end of input; an empty line does hold a value and goes to
    // handle_line.
    if (!*line) break;
    if (!co_await handle_line(s, **line)) break;
    print_prompt();
  }
  // The input dies with this frame, so the handler must not find it any more.
  interruption->input = nullptr;

  // Emitted on the printer's own strand, because a cancellation signal must not be used while its
  // coroutine is running on another thread.
  asio::post(printer_strand, [&abort_printer] { abort_printer.emit(asio::cancellation_type::terminal); });
  // The printer has to be finished before the link and node are shut down below, so its notices do
  // not mix with the shutdown.
  co_await printer_done->async_receive(asio::use_awaitable);
  if (s.link_stream) {
    assembly::LinkStream stream = std::move(*s.link_stream);
    s.link_stream.reset();
    (void)co_await stream.close_stream();
  }
  // Stopped after the link is closed, since closing still needs a running node.
  if (auto stopped = s.node.stop_node(); !stopped) co_return std::unexpected(CommandError::runtime(stopped.error()));
  co_return CommandResult{};
}

}  // namespace

CommandResult run_connect(std::optional<std::uint64_t> corrupt_every, std::string addr,
                          std::optional<std::string> identity_path) {
  auto relay = parse_socket_address(addr);
  if (!relay) return message_error(fmt::format("invalid address: {}", relay.error()));
  // Comes before the identity and scratch directory, so an unreachable relay leaves nothing to
  // undo.
  if (auto probed = probe_relay(*relay); !probed) return probed;
  auto identities = load_identities(identity_path);
  if (!identities) return std::unexpected(identities.error());
  // Declared before the node, so it is destroyed after it: the directory is removed only when
  // run_connect returns.
  auto scratch = ScratchDirectory::make();
  if (!scratch) return std::unexpected(scratch.error());

  const std::string identity_hex = quonet_core::to_hex(identities->node.hash());
  drv::NodeBuilder builder;
  assembly::with_storage_path(builder, scratch->path());
  assembly::with_identity(builder, identities->node);
  assembly::tcp_client_interface_config(builder, *relay);
  builder.pass_through.corrupt_every = corrupt_every;
  auto built = assembly::build_node(std::move(builder));
  if (!built) return std::unexpected(CommandError::runtime(std::move(built.error())));
  std::unique_ptr<drv::VarimeshNode> node = std::move(*built);
  if (auto started = node->start_driver(); !started) return std::unexpected(CommandError::runtime(started.error()));

  CommandResult result;
  auto destination = quonet_core::create_destination(identities->destination, quonet_core::Direction::In,
                                                     quonet_core::DestinationType::Single, "qnstest", {"cli"});
  if (!destination) {
    result = message_error(fmt::format("destination error: {}", quonet_core::display_text(destination.error())));
  } else {
    // Takes the hash from the destination before the register call below moves it into the node.
    Session session{*node,
                    std::make_shared<SessionState>(),
                    std::nullopt,
                    identity_hex,
                    quonet_core::to_hex(destination->destination_hash),
                    destination->destination_hash};
    node->register_destination(std::move(*destination));
    // Two tasks and the node's client operations share the workers; the
    // node itself runs on its own thread.
    asio::thread_pool pool(std::max(2U, std::thread::hardware_concurrency()));
    try {
      // Blocks this thread until the session ends. The strand keeps the session coroutine and its
      // signal handler from running at once, and get() rethrows what the coroutine threw.
      result = asio::co_spawn(asio::make_strand(pool), run_session(session, pool), asio::use_future).get();
    } catch (const std::exception& e) {
      result = message_error(e.what());
    }
    // Lets handlers still queued finish while the session they may refer to exists.
    pool.join();
  }
  // Stopped by the session itself unless it never ran or failed early.
  if (node->running()) {
    // A stop failure becomes the result only if the session itself succeeded; the first error is
    // kept.
    if (auto stopped = node->stop_node(); !stopped && result)
      result = std::unexpected(CommandError::runtime(stopped.error()));
  }
  node.reset();
  // Waits, for a limited time, until the node's threads are done, before the scratch directory
  // they may be using is removed on return.
  drv::wait_for_node_threads(NODE_RELEASE_BOUND);
  return result;
}

}  // namespace quonet_cli::qnstest
