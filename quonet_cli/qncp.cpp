// qncp: copies files between two hosts over Varimesh links. A listener (-l)
// registers its destination and receives files that identified senders
// offer, and with -F serves files from one directory to fetchers; without
// -l the program sends one file to a listener, or with -f fetches one.
//
// Every message goes to standard error; only the identity print of -p
// writes to standard output.

#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_cli/daemon.h"
#include "quonet_cli/qncp/fetch_jail.h"
#include "quonet_cli/qncp/identity_store.h"
#include "quonet_cli/qncp/progress.h"
#include "quonet_cli/qncp/receive_buffer.h"
#include "quonet_cli/qncp/received_file.h"
#include "quonet_cli/qncp/wire_records.h"
#include "quonet_cli/tools/client_setup.h"
#include "quonet_cli/tools/destination_input.h"
#include "quonet_cli/tools/hex_decode.h"
#include "quonet_core/destination.h"
#include "quonet_core/node/node.h"
#include "quonet_core/resource/outgoing.h"
#include "quonet_core/text.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/config/loader.h"
#include "quonet_std/logging.h"
#include "quonet_std/text_render.h"
#include "quonet_std/thinned_log.h"

namespace {

namespace fs = std::filesystem;
namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;
namespace ev = quonet_core::node::event;
namespace qncp = quonet_cli::qncp;
using quonet_core::Bytes;
using quonet_core::ByteView;
using quonet_core::Hash16;
using quonet_core::Identity;
using quonet_core::link::LinkId;

using Clock = std::chrono::steady_clock;
template <typename T = void>
using Result = std::expected<T, std::string>;

// How a typed destination hash can be wrong, in this tool's words.
constexpr quonet_cli::tools::DestinationHashTexts DESTINATION_HASH_TEXTS{
    .wrong_length = "destination must be 32 hex characters (16 bytes), got {}",
    .not_hex = "{}",
    .decode_first = true,
};

constexpr std::string_view APP_NAME = "vncp";
constexpr std::string_view APP_ASPECT = "receive";
constexpr std::string_view FETCH_PATH = "fetch_file";
constexpr std::size_t RATE_SAMPLES = 32;
constexpr std::chrono::seconds PATH_WAIT{120};
constexpr std::chrono::milliseconds PATH_POLL{200};
constexpr std::chrono::seconds FETCH_RESEND_INTERVAL{2};
constexpr std::int32_t FETCH_RESENDS = 12;
// Fetches sent at once; a further request is answered with nothing.
constexpr std::size_t MAX_SERVED_FETCHES = 16;
// Received files synced and moved into place at once, off the event loop;
// beyond that the loop places them itself.
constexpr std::size_t MAX_PLACING = 16;
// How long a listener that was told to stop goes on finishing the files
// whose data it holds: a sync or a last segment under way takes moments.
constexpr std::chrono::seconds SHUTDOWN_LIMIT{3};
// The longest -w and -b the tool takes: deadlines stay far from overflow.
constexpr double MAX_TIMEOUT_SECONDS = 1e9;
constexpr std::int64_t MAX_ANNOUNCE_INTERVAL = 1'000'000'000;

struct CpArgs {
  std::optional<std::string> file;
  std::optional<std::string> destination;
  std::optional<fs::path> config;
  std::size_t verbose = 0;
  std::size_t quiet = 0;
  bool listen = false;
  std::optional<double> timeout;
  std::optional<fs::path> save;
  bool overwrite = false;
  bool no_auth = false;
  std::int64_t announce_interval = 0;
  bool print_identity = false;
  std::optional<fs::path> identity;
  bool silent = false;
  bool no_compress = false;
  bool fetch = false;
  bool allow_fetch = false;
  std::optional<fs::path> jail;
  bool phy_rates = false;
  std::vector<std::string> allowed;
};

// ---- output ----

// What every mode needs to word its output.
struct Output {
  // -q or -S: no progress and no informational lines.
  bool quiet = false;
  // -v: the extra lines.
  bool verbose = false;
  // -P: physical-layer rates in the progress lines.
  bool phy_rates = false;
  // Progress lines redraw themselves and make sense on a terminal only.
  bool terminal = false;

  bool progress() const { return !quiet && terminal; }
  bool chatty() const { return verbose && !quiet; }
};

// The terminal's state as this program left it: a progress line redraws
// itself in place, so whatever follows it first erases it, or the end of a
// longer progress line would stay behind the new text.
struct Terminal {
  bool progress_shown = false;
  // A closed standard error: writing again would only raise SIGPIPE again.
  // The line of a received file is written from the thread that placed it.
  std::atomic<bool> closed = false;
};
Terminal terminal;

constexpr std::string_view ERASE_LINE = "\r\x1b[K";

// Writes to standard error; a write that fails is given up (what is lost is
// a message), and once the reader is gone nothing more is tried.
void write_out(std::string_view text) {
  while (!text.empty() && !terminal.closed) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      if (written < 0 && errno == EPIPE) terminal.closed = true;
      return;
    }
  }
}

// A stream over write_out for the lines written by the pieces that take a
// FILE*: a failed write there would throw out of a received file's
// placement.
std::FILE* report_stream() {
  static std::FILE* const stream = [] {
    cookie_io_functions_t functions{};
    functions.write = [](void*, const char* data, std::size_t size) -> ssize_t {
      write_out(std::string_view(data, size));
      return static_cast<ssize_t>(size);
    };
    std::FILE* made = ::fopencookie(nullptr, "w", functions);
    if (made == nullptr) return stderr;
    std::setvbuf(made, nullptr, _IONBF, 0);
    return made;
  }();
  return stream;
}

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (terminal.progress_shown) {
    text.insert(0, ERASE_LINE);
    terminal.progress_shown = false;
  }
  write_out(text);
}

// Draws the progress line over the one before, erasing what is left of a
// longer one.
void say_progress(std::string_view text) {
  write_out(fmt::format("\r{}\x1b[K", text));
  terminal.progress_shown = true;
}

std::string hex(const Hash16& hash) { return quonet_core::to_hex(ByteView(hash.data(), hash.size())); }

// The progress line's text for the whole file of `total_size` bytes.
std::string progress_text(qncp::ProgressLine& line, const Output& out, const ev::ResourceProgress& progress,
                          std::uint64_t total_size) {
  return line.text(total_size,
                   qncp::SegmentProgress{.index = progress.segment_index,
                                         .count = progress.total_segments,
                                         .fraction = progress.progress,
                                         .transfer_size = progress.transfer_size},
                   out.phy_rates);
}

// A file that arrived: its progress line, drawn once more, reads the whole
// of it.
void finish_progress(qncp::ProgressLine& line, const Output& out, std::string_view prefix) {
  if (!out.progress() || !line.started()) return;
  say_progress(fmt::format("{}{}", prefix, line.finished_text(out.phy_rates)));
}

std::string resource_failure_text(const quonet_core::ResourceError& error) {
  return fmt::format("{} ({})", quonet_core::debug_text(error), quonet_core::display_text(error));
}

// ---- start-up pieces ----

std::string log_level_name(std::size_t verbose, std::size_t quiet, bool silent) {
  if (silent || quiet >= 2) return "off";
  const auto d = static_cast<long long>(verbose) - static_cast<long long>(quiet);
  if (d < 0) return "error";
  if (d == 0) return "warn";
  if (d == 1) return "info";
  if (d == 2) return "debug";
  return "trace";
}

Result<std::vector<Hash16>> parse_allowed_hashes(const std::vector<std::string>& texts) {
  std::vector<Hash16> hashes;
  for (const std::string& text : texts) {
    auto bytes = quonet_cli::tools::decode_hex(text);
    if (!bytes) return std::unexpected(fmt::format("-a: invalid hex '{}': {}", text, bytes.error()));
    if (bytes->size() != Hash16{}.size()) {
      return std::unexpected(
          fmt::format("-a: identity hash must be 32 hex chars (16 bytes), got {} chars", text.size()));
    }
    Hash16 hash{};
    std::ranges::copy(*bytes, hash.begin());
    hashes.push_back(hash);
  }
  return hashes;
}

fs::path default_identity_path(const std::optional<fs::path>& given, const fs::path& config_dir) {
  return given ? *given : config_dir / "identities" / "qncp";
}

Result<quonet_core::Destination> listener_destination(const Identity& identity) {
  auto made = quonet_core::create_destination(
      identity, quonet_core::Direction::In, quonet_core::DestinationType::Single, APP_NAME, {std::string(APP_ASPECT)});
  if (!made) return std::unexpected(fmt::format("destination error: {}", quonet_core::display_text(made.error())));
  return std::move(*made);
}

Result<> print_identity(const fs::path& config_dir, const std::optional<fs::path>& identity_path) {
  auto identity = qncp::load_or_create_identity(default_identity_path(identity_path, config_dir));
  if (!identity) return std::unexpected(identity.error());
  auto destination = listener_destination(*identity);
  if (!destination) return std::unexpected(destination.error());
  const std::string text =
      fmt::format("{}\nIdentity  : {}\n", hex(destination->destination_hash), hex(identity->hash()));
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return std::unexpected(fmt::format("cannot write to standard output: {}", std::strerror(errno)));
  }
  return {};
}

std::string daemon_unreachable_message(const std::string& instance, const std::optional<std::string>& detail) {
  std::string text =
      fmt::format("Could not connect to a running Varimesh daemon on vns/{}.\nStart qnsd first.", instance);
  if (detail) text += fmt::format("\nDetail: {}", *detail);
  return text;
}

// ---- the modes ----

// What the modes share once the node runs.
struct Session {
  drv::VarimeshNode& node;
  drv::EventReceiver& events;
  Output out;
  // SIGINT, SIGTERM, SIGHUP (the terminal or the session gone) and SIGPIPE
  // (the output closed), caught for the whole run so that each mode ends
  // through its own way out, its temporary files removed.
  asio::signal_set& interrupt;
};

asio::awaitable<Result<LinkId>> connect_to_listener(Session& s, const std::string& text, const Identity& identity) {
  auto hash = quonet_cli::tools::parse_destination_hash(text, DESTINATION_HASH_TEXTS);
  if (!hash) co_return std::unexpected(hash.error());

  if (!assembly::has_path(s.node, *hash)) {
    if (!s.out.quiet) say("Path to {} requested\n", text);
    if (auto asked = co_await assembly::request_path(s.node, *hash); !asked)
      co_return std::unexpected(asked.error().text());
    const auto deadline = Clock::now() + PATH_WAIT;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    bool events_ended = false;
    while (!assembly::has_path(s.node, *hash)) {
      const auto now = Clock::now();
      if (now > deadline) co_return std::unexpected(fmt::format("Could not find a path to {}", text));
      // The answer usually comes within a millisecond: any event (the path
      // found among them) ends the pause early, so a transfer does not idle
      // for the rest of a poll interval; the interval still bounds the pause
      // when no event comes. What arrives before the link exists concerns no
      // link of this run, and the later waits would drop it as well.
      if (!events_ended) {
        auto woke = co_await assembly::wait_event_or_deadline(s.events, std::min(deadline, now + PATH_POLL));
        events_ended = !woke && woke.error() == assembly::WaitEnd::StreamEnded;
        continue;
      }
      pause.expires_after(PATH_POLL);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  auto remote = assembly::recall_identity(s.node, *hash);
  if (!remote) co_return std::unexpected(fmt::format("Identity for {} not found (no announce received)", text));

  if (!s.out.quiet) say("Establishing link with {}...\n", text);
  auto opened = co_await assembly::create_link(s.node, *hash, remote->ed25519_public_key());
  if (!opened) co_return std::unexpected(opened.error().text());
  const LinkId link_id = opened->link_id();
  const assembly::EventFilter link_events{.link_id = link_id, .request_id = std::nullopt};
  for (;;) {
    auto event = co_await assembly::wait_event_or_deadline(s.events, std::nullopt, link_events);
    if (!event) co_return std::unexpected(std::string("Event channel closed"));
    if (std::holds_alternative<ev::LinkEstablished>(*event)) break;
    if (std::holds_alternative<ev::LinkClosed>(*event)) {
      co_return std::unexpected(fmt::format("Could not establish link to {}", text));
    }
  }
  if (auto identified = co_await assembly::identify_link(s.node, link_id, identity); !identified) {
    co_return std::unexpected(fmt::format("identify failed: {}", identified.error().text()));
  }
  if (s.out.chatty()) say("Identity announced to remote\n");
  co_return link_id;
}

std::optional<Clock::time_point> deadline_after(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// The name the file goes by on the other side: its last component.
std::optional<std::string> file_name_of(const std::string& file) {
  const fs::path path(file);
  std::string last;
  for (const fs::path& part : path) {
    if (part.native().empty() || part == ".") continue;
    last = part.native();
  }
  if (last.empty() || last == ".." || last == "/") return std::nullopt;
  return last;
}

asio::awaitable<Result<>> send_file(Session& s, const CpArgs& args, const Identity& identity) {
  const std::string& file = *args.file;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) co_return std::unexpected(fmt::format("file not found: {}", file));
  auto read = quonet_std::read_file(file);
  if (!read) co_return std::unexpected(read.error().message);
  if (!*read) co_return std::unexpected(fmt::format("file not found: {}", file));
  // Shared with the transfer, which reads it without a copy of its own.
  const auto data = std::make_shared<const Bytes>(std::move(**read));
  const auto name = file_name_of(file);
  if (!name) co_return std::unexpected(std::string("cannot extract filename"));
  // A name in another encoding travels as valid UTF-8, which the receiver
  // requires of a name.
  const Bytes metadata =
      qncp::encode_transfer_metadata(quonet_core::as_bytes(quonet_core::replace_invalid_utf8(*name)));

  auto link = co_await connect_to_listener(s, *args.destination, identity);
  if (!link) co_return std::unexpected(link.error());
  if (!s.out.quiet) say("Sending {} ({} bytes)...\n", file, data->size());

  const bool compress = !args.no_compress;
  auto offer = [&]() -> asio::awaitable<Result<>> {
    auto offered = co_await assembly::send_resource_with_metadata(s.node, *link, data, metadata, compress);
    if (!offered) co_return std::unexpected(offered.error().text());
    co_return Result<>{};
  };
  if (auto offered = co_await offer(); !offered) co_return offered;
  const auto deadline = deadline_after(args.timeout);
  bool retry_allowed = true;
  bool seen_progress = false;
  qncp::ProgressLine progress_line(RATE_SAMPLES);
  const assembly::EventFilter link_events{.link_id = *link, .request_id = std::nullopt};
  for (;;) {
    auto event = co_await assembly::wait_event_or_deadline(s.events, deadline, link_events);
    if (!event) {
      if (event.error() == assembly::WaitEnd::TimedOut)
        co_return std::unexpected(std::string("The transfer timed out"));
      co_return std::unexpected(std::string("Event channel closed"));
    }
    if (std::holds_alternative<ev::LinkClosed>(*event)) {
      co_return std::unexpected(std::string("The transfer failed (link closed)"));
    }
    if (const auto* progress = std::get_if<ev::ResourceProgress>(&*event); progress && progress->outgoing) {
      seen_progress = true;
      if (s.out.progress()) {
        say_progress(
            fmt::format("Sending {} ... {}", file, progress_text(progress_line, s.out, *progress, data->size())));
      } else {
        // That the transfer got going is all the retry below asks; with no
        // progress line each further one would only wake this thread.
        s.events.decline<ev::ResourceProgress>();
      }
    } else if (const auto* done = std::get_if<ev::ResourceCompleted>(&*event); done && done->outgoing) {
      finish_progress(progress_line, s.out, fmt::format("Sending {} ... ", file));
      if (!s.out.quiet) say("{} copied to {}\n", file, *args.destination);
      co_return Result<>{};
    } else if (const auto* failed = std::get_if<ev::ResourceFailed>(&*event); failed && failed->outgoing) {
      if (failed->error.kind != quonet_core::ResourceError::Kind::RejectedByRemote) {
        co_return std::unexpected(fmt::format("The transfer failed: {}", resource_failure_text(failed->error)));
      }
      if (!retry_allowed || seen_progress || !assembly::link_is_active(s.node, *link)) {
        co_return std::unexpected(std::string("The transfer failed: the remote rejected the transfer"));
      }
      // A listener with an allow-list may not have seen the identification
      // yet when the offer arrived: prove it again and offer once more.
      retry_allowed = false;
      if (!s.out.quiet) say("The remote rejected the first advertisement, identifying again\n");
      if (auto identified = co_await assembly::identify_link(s.node, *link, identity); !identified) {
        co_return std::unexpected(fmt::format("identify failed: {}", identified.error().text()));
      }
      if (auto offered = co_await offer(); !offered) co_return offered;
    }
  }
}

qncp::SaveOptions save_options(const CpArgs& args, const Output& out) {
  qncp::SaveOptions options;
  options.directory = args.save;
  options.overwrite = args.overwrite;
  options.quiet = out.quiet;
  options.report = report_stream();
  return options;
}

asio::awaitable<Result<>> fetch_remote_file(Session& s, const CpArgs& args, const Identity& identity) {
  const std::string& remote_path = *args.file;
  auto link = co_await connect_to_listener(s, *args.destination, identity);
  if (!link) co_return std::unexpected(link.error());
  // Every offer is looked at before it is taken: a listener must not fill
  // the disk, nor send more than the one file asked for.
  if (auto set = assembly::set_resource_strategy(s.node, *link, quonet_core::RESOURCE_ACCEPT_APP); !set) {
    co_return std::unexpected(set.error().text());
  }
  std::string fetch_path(FETCH_PATH);
  std::optional<Bytes> fetch_body = qncp::encode_fetch_path(remote_path);
  auto request = co_await assembly::send_link_request(s.node, *link, std::move(fetch_path), std::move(fetch_body));
  if (!request) co_return std::unexpected(fmt::format("send_request failed: {}", request.error().text()));
  if (!s.out.quiet) say("Fetch requested: {}\n", remote_path);

  const auto deadline = deadline_after(args.timeout);
  // Progress serves the progress line alone.
  if (!s.out.progress()) s.events.decline<ev::ResourceProgress>();
  bool remote_has_file = false;
  // While a segment comes in, the node's own timeouts end a stalled one.
  // Between segments nothing of the node's waits for the listener; past the
  // listener's own timeouts no further segment can come. The segment taken
  // last, by its hash: its offer may be seen before the completion of the
  // segment before it.
  std::optional<quonet_core::Hash32> receiving;
  std::optional<Clock::time_point> next_segment_by;
  const auto await_next_segment = [&] {
    const std::uint64_t rtt = assembly::link_rtt_ms(s.node, *link).value_or(0);
    next_segment_by = Clock::now() + std::chrono::milliseconds(quonet_core::resource::segment_gap_limit_ms(rtt)) +
                      std::chrono::milliseconds(rtt);
  };
  qncp::IncomingFiles incoming(save_options(args, s.out));
  qncp::ProgressLine progress_line(RATE_SAMPLES);
  const assembly::EventFilter request_events{.link_id = *link, .request_id = *request};
  for (;;) {
    // A segment may take long on a slow link: its partial file is kept
    // fresh meanwhile, so that no listener starting there takes it for a
    // killed one's.
    const auto now = Clock::now();
    incoming.keep_fresh(now);
    std::optional<Clock::time_point> wake = now + qncp::FRESH_INTERVAL;
    if (deadline && *deadline < *wake) wake = deadline;
    if (next_segment_by && *next_segment_by < *wake) wake = next_segment_by;
    auto event = co_await assembly::wait_event_or_deadline(s.events, wake, request_events);
    if (!event) {
      if (event.error() == assembly::WaitEnd::StreamEnded)
        co_return std::unexpected(std::string("Event channel closed"));
      const auto woke = Clock::now();
      if (deadline && woke >= *deadline) co_return std::unexpected(std::string("Fetch transfer timed out"));
      // Woken to keep the file fresh.
      if (!next_segment_by || woke < *next_segment_by) continue;
      co_return std::unexpected(
          fmt::format("Fetch transfer failed: {}",
                      resource_failure_text(quonet_core::ResourceError(quonet_core::ResourceError::Kind::Timeout))));
    }
    if (const auto* failed = std::get_if<ev::ResourceFailed>(&*event)) {
      co_return std::unexpected(fmt::format("Fetch transfer failed: {}", resource_failure_text(failed->error)));
    }
    if (std::holds_alternative<ev::RequestTimedOut>(*event)) {
      co_return std::unexpected(std::string("Fetch request timed out"));
    }
    if (const auto* reply = std::get_if<ev::ResponseReceived>(&*event)) {
      switch (qncp::decode_fetch_reply(reply->data)) {
        case qncp::FetchReply::FileFollows:
          remote_has_file = true;
          if (!receiving && !next_segment_by) await_next_segment();
          if (s.out.chatty()) say("Remote has the file, receiving...\n");
          break;
        case qncp::FetchReply::NotFound:
          co_return std::unexpected(fmt::format("Fetch failed: file not found on remote: {}", remote_path));
        case qncp::FetchReply::NotAllowed:
          co_return std::unexpected(std::string("Fetch failed: not allowed by remote"));
        case qncp::FetchReply::RemoteError:
          co_return std::unexpected(std::string("Fetch failed: remote error"));
      }
    } else if (const auto* progress = std::get_if<ev::ResourceProgress>(&*event); progress && !progress->outgoing) {
      if (s.out.progress()) {
        say_progress(fmt::format("Fetching {} ... {}", remote_path,
                                 progress_text(progress_line, s.out, *progress, progress->data_size)));
      }
    } else if (const auto* offered = std::get_if<ev::ResourceAdvertised>(&*event)) {
      if (auto refused = incoming.admit(*offered)) {
        (void)co_await assembly::reject_resource(s.node, offered->link_id);
        co_return std::unexpected(fmt::format("Fetch transfer refused: {}", refused->text));
      }
      if (auto accepted = co_await assembly::accept_resource(s.node, offered->link_id); !accepted) {
        co_return std::unexpected(fmt::format("Fetch transfer failed: {}", accepted.error().text()));
      }
      receiving = offered->resource_hash;
      next_segment_by.reset();
    } else if (auto* done = std::get_if<ev::ResourceCompleted>(&*event); done && !done->outgoing) {
      const bool last_taken = !receiving || *receiving == done->resource_hash;
      if (last_taken) receiving.reset();
      const std::string segment_line = qncp::segment_received_text(*done);
      // The last segment: the line reads the whole file before the file's
      // own line goes under it.
      if (done->segment_index >= done->total_segments) {
        finish_progress(progress_line, s.out, fmt::format("Fetching {} ... ", remote_path));
      }
      auto joined = incoming.add(std::move(*done));
      if (joined.error) co_return std::unexpected(std::move(*joined.error));
      switch (joined.outcome) {
        case qncp::SegmentOutcome::Complete:
          co_return Result<>{};
        case qncp::SegmentOutcome::MoreToCome:
          if (last_taken) await_next_segment();
          if (s.out.verbose) say("{}", segment_line);
          break;
        case qncp::SegmentOutcome::Discarded:
          co_return std::unexpected(std::string("Fetch transfer failed: a segment arrived out of order"));
      }
    } else if (std::holds_alternative<ev::LinkClosed>(*event)) {
      co_return std::unexpected(
          std::string(remote_has_file ? "Fetch failed: link closed during transfer" : "Fetch failed: link closed"));
    }
  }
}

// ---- the listener ----

// The fetch replies true and false.
Bytes reply_bytes(bool file_follows) { return Bytes(1, file_follows ? 0xC3 : 0xC2); }

// A line a peer can have written as often as it likes: one a second at
// most, the rest counted and told with the next one, or in a line of their
// own from the listener's periodic wake once the second is over, so that
// the count of a flood that stopped is not lost, and by the listener as it
// ends, so that neither is the count of one it stops within.
struct ThinnedLine {
  explicit ThinnedLine(std::string what) : what(std::move(what)) {}

  // Writes the line `text()` makes, with the count held before it, unless
  // this one is counted.
  template <typename Text>
  void say_with(Text&& text) {
    if (auto suffix = log.pass()) say("{}{}\n", text(), *suffix);
  }
  void tell_held(Clock::time_point now) {
    if (auto held = log.take_due(now)) say("{}\n", quonet_core::ThinnedLog::held_line(what, *held));
  }
  // Whatever is held, its window over or not.
  void tell_all_held() {
    if (const auto held = log.take_held(); held != 0) say("{}\n", quonet_core::ThinnedLog::held_line(what, held));
  }

  std::string what;
  quonet_std::ThinnedLog log;
};

struct PendingFetch {
  Hash16 request_id{};
  std::int32_t resends = FETCH_RESENDS;
  bool active = false;
};

class Listener {
 public:
  Listener(Session& s, const CpArgs& args, const asio::any_io_executor& executor, std::vector<Hash16> allowed,
           std::optional<qncp::FetchJail> jail)
      : s_(s),
        args_(args),
        executor_(executor),
        allowed_(std::move(allowed)),
        jail_(std::move(jail)),
        incoming_(save_options(args, s.out)),
        placements_(std::make_shared<Placements>(executor)) {
    incoming_.place_elsewhere();
    std::error_code ec;
    working_directory_ = fs::current_path(ec);
  }
  // However it ends, what its lines hold is told.
  ~Listener() {
    for (ThinnedLine* line : thinned_lines()) line->tell_all_held();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  asio::awaitable<Result<>> run(const Identity& identity);

 private:
  // A fetched file being sent.
  struct Served {
    // The path as the fetcher asked for it, fit for the terminal.
    std::string shown;
    std::shared_ptr<const qncp::ServedFile> file;
  };

  bool allowed(const Hash16& identity_hash) const {
    return allowed_.empty() || std::ranges::find(allowed_, identity_hash) != allowed_.end();
  }
  asio::awaitable<void> on_event(drv::NodeEvent event);
  asio::awaitable<void> serve_fetch(const ev::RequestReceived& request);
  asio::awaitable<Result<>> try_serve_fetch(const ev::RequestReceived& request);
  asio::awaitable<Result<>> respond(const LinkId& link, const Hash16& request_id, Bytes body) {
    auto sent = co_await assembly::respond_to_request(s_.node, link, request_id, std::move(body));
    if (!sent) co_return std::unexpected(sent.error().text());
    co_return Result<>{};
  }
  asio::awaitable<void> resend_replies();
  asio::awaitable<void> take_offer(const ev::ResourceAdvertised& offer);
  asio::awaitable<void> end_unreadable_fetch(const LinkId& link, const Served& served,
                                             const quonet_core::ResourceError& error);
  asio::awaitable<void> take_segment(ev::ResourceCompleted& done);
  // The sender is told a segment arrived only once it is kept: written, and
  // for a file's last segment synced and placed under its name.
  asio::awaitable<void> settle_proof(const LinkId& link, const quonet_core::Hash32& hash, bool kept) {
    // Two awaits, not one in each arm of ?:, which g++ 12 destroys twice.
    std::expected<void, quonet_std::RuntimeError> settled;
    if (kept) {
      settled = co_await assembly::release_resource_proof(s_.node, link, hash);
    } else {
      settled = co_await assembly::refuse_resource_proof(s_.node, link, hash);
    }
    // A link gone meanwhile took its sender's transfer with it.
    if (!settled && s_.out.verbose) say("Cannot settle transfer: {}\n", settled.error().text());
  }

  // A received file placed off the event loop, back on it.
  struct Placed {
    LinkId link;
    quonet_core::Hash32 resource_hash{};
    // Empty when placed.
    std::string error;
  };
  struct Placements {
    explicit Placements(const asio::any_io_executor& executor) : wake(executor, Clock::time_point::max()) {}
    std::vector<Placed> done;
    // Cancelled when one is done, to wake the listener's wait.
    asio::steady_timer wake;
    std::size_t running = 0;
  };
  // Syncing a large file takes a while; meanwhile the loop goes on taking
  // offers and segments, and settles the file's proof when it is placed.
  void place(qncp::IncomingFiles::Finished file, const LinkId& link, const quonet_core::Hash32& hash) {
    std::erase_if(placing_, [](const std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    ++placements_->running;
    auto run = [file = std::move(file), link, hash]() mutable {
      auto placed = file.place();
      return Placed{link, hash, placed ? std::string() : placed.error().text()};
    };
    if (placing_.size() >= MAX_PLACING) {
      placements_->done.push_back(run());
      return;
    }
    placing_.push_back(std::async(std::launch::async, [run = std::move(run), executor = executor_,
                                                       placements = std::weak_ptr(placements_)]() mutable {
      asio::post(executor, [placed = run(), placements]() mutable {
        if (auto shared = placements.lock()) {
          shared->done.push_back(std::move(placed));
          shared->wake.cancel();
        }
      });
    }));
  }
  asio::awaitable<void> settle_placed();
  // Stops taking offers and requests; the files whose data is here are
  // finished within SHUTDOWN_LIMIT.
  void begin_shutdown(int signal_number) {
    if (stop_by_) {
      // A closed output raises its signal at each write: no one is in a
      // hurry for that.
      if (signal_number == SIGPIPE || hurried_) return;
      // Told again: whoever waits for this listener is in a hurry.
      hurried_ = true;
      say("Stopping at once: unfinished files dropped\n");
      return;
    }
    say("Shutting down\n");
    stop_by_ = Clock::now() + SHUTDOWN_LIMIT;
  }
  // Whether a file whose data is here is still being finished: its last
  // segment on its way in, or the file being placed.
  bool finishing() const {
    if (placements_->running != 0) return true;
    return std::ranges::any_of(receiving_, [](const auto& entry) {
      return entry.second.in_flight && entry.second.segment == entry.second.count;
    });
  }
  // A file coming in on the link ended unfinished: told in `line`, with
  // how far it had come.
  void tell_unfinished(const LinkId& link, ThinnedLine& line) {
    const auto found = receiving_.find(link);
    if (found == receiving_.end()) return;
    const Receiving& r = found->second;
    const std::uint32_t received = r.in_flight ? r.segment - 1 : r.segment;
    if (!s_.out.quiet) {
      line.say_with([&] { return fmt::format("{}: {} of {} segments received", line.what, received, r.count); });
    }
    receiving_.erase(found);
    // Its progress line is over; the next file's starts afresh.
    progress_line_.reset();
  }
  // A link that closed with a file coming in: the sender gave up on it, or
  // the link to the sender timed out. A link this listener closed itself
  // (an identity not allowed, a fetch it could not serve), or that the node
  // closed for its own reasons, was no sender's doing.
  void tell_link_end(const ev::LinkClosed& closed) {
    using Reason = quonet_core::node::LinkCloseReason;
    switch (closed.reason) {
      case Reason::PeerClosed:
        tell_unfinished(closed.link_id, cancellations_);
        break;
      case Reason::Timeout:
      case Reason::Stale:
      case Reason::ChannelExhausted:
        tell_unfinished(closed.link_id, timeouts_);
        break;
      case Reason::Normal:
      case Reason::InvalidProof:
      case Reason::Blackholed:
        break;
    }
  }

  // A file coming in on a link, as far as its segments went.
  struct Receiving {
    // The segment accepted last, of how many.
    std::uint32_t segment = 0;
    std::uint32_t count = 0;
    // Its data is still on its way.
    bool in_flight = false;
  };

  Session& s_;
  const CpArgs& args_;
  asio::any_io_executor executor_;
  std::vector<Hash16> allowed_;
  std::optional<qncp::FetchJail> jail_;
  fs::path working_directory_;
  std::map<LinkId, Hash16> identified_links_;
  std::map<LinkId, PendingFetch> pending_fetches_;
  // A fetched file being sent, by its link.
  std::map<LinkId, Served> serving_;
  // Fetches refused while the serving cap is full: a flood of them says
  // nothing new.
  ThinnedLine busy_fetches_{fmt::format("Fetch error: {} fetches are being served already", MAX_SERVED_FETCHES)};
  // Fetches refused by the jail, and of files that are not there.
  ThinnedLine denied_fetches_{"Fetch denied"};
  ThinnedLine missing_fetches_{"Fetch: file not found"};
  qncp::IncomingFiles incoming_;
  // Placements in progress; each is waited for before the listener ends.
  std::vector<std::future<void>> placing_;
  // One line for whichever file is coming in; it starts afresh with each.
  qncp::ProgressLine progress_line_{RATE_SAMPLES};
  std::shared_ptr<Placements> placements_;
  std::map<LinkId, Receiving> receiving_;
  // A sender can give up on transfers as often as it likes, and vanish as
  // often.
  ThinnedLine cancellations_{"Transfer cancelled by the sender"};
  ThinnedLine timeouts_{"Transfer failed: the link to the sender timed out"};
  // Set once told to stop: the time by which it ends whatever is left.
  std::optional<Clock::time_point> stop_by_;
  // Told to stop a second time: it stops at once.
  bool hurried_ = false;
  // A peer can have offers refused as often as it likes.
  ThinnedLine rejections_{"Transfer rejected"};
  ThinnedLine unidentified_offers_{"Transfer offered by an unidentified sender, rejecting"};
  std::array<ThinnedLine*, 7> thinned_lines() {
    return {&busy_fetches_,        &denied_fetches_, &missing_fetches_, &rejections_,
            &unidentified_offers_, &cancellations_,  &timeouts_};
  }
  void tell_held_counts(Clock::time_point now) {
    for (ThinnedLine* line : thinned_lines()) line->tell_held(now);
  }
};

asio::awaitable<Result<>> Listener::run(const Identity& identity) {
  const auto executor = co_await asio::this_coro::executor;
  auto destination = listener_destination(identity);
  if (!destination) co_return std::unexpected(destination.error());
  destination->resource_strategy = quonet_core::RESOURCE_ACCEPT_APP;
  const Hash16 hash = destination->destination_hash;
  {
    auto core = quonet_std::lock_or_recover(*s_.node.core());
    core->register_destination(std::move(*destination));
    if (args_.allow_fetch) {
      if (args_.no_auth) {
        core->register_request_handler(hash, FETCH_PATH, quonet_core::node::RequestPolicy::AllowAll);
      } else {
        core->register_request_handler(hash, FETCH_PATH, quonet_core::node::RequestPolicy::AllowList, allowed_);
      }
    }
  }
  if (args_.allow_fetch && !s_.out.quiet) {
    say("Fetch requests enabled\n");
    say("Fetch jail: {}\n", quonet_std::terminal_text(jail_->path().string()));
  }
  say("qncp listening on {}\n", hex(hash));

  std::optional<Clock::time_point> next_announce;
  if (args_.announce_interval >= 0) {
    if (auto announced = co_await assembly::announce_destination(s_.node, hash); !announced) {
      co_return std::unexpected(announced.error().text());
    }
    if (args_.announce_interval > 0) {
      next_announce = Clock::now() + std::chrono::seconds(std::min(args_.announce_interval, MAX_ANNOUNCE_INTERVAL));
    }
  }
  auto next_resend = Clock::now() + FETCH_RESEND_INTERVAL;
  // Progress serves the progress line alone: without one, each event of a
  // transfer's every round would wake this thread for nothing.
  if (!s_.out.progress()) s_.events.decline<ev::ResourceProgress>();

  for (;;) {
    co_await settle_placed();
    // The loop wakes at least every FETCH_RESEND_INTERVAL, and after every
    // event: a flood that stopped has its count told within that, and the
    // partial files are kept fresh.
    tell_held_counts(Clock::now());
    incoming_.keep_fresh(Clock::now());
    if (stop_by_) {
      if (hurried_ || !finishing()) break;
      if (Clock::now() >= *stop_by_) {
        say("Shutdown limit of {} s reached: unfinished files dropped\n", SHUTDOWN_LIMIT.count());
        break;
      }
    }
    auto wake = next_announce ? std::min(*next_announce, next_resend) : next_resend;
    if (stop_by_) wake = std::min(wake, *stop_by_);
    auto [order, failure, event, signal_error, signal_number, placed_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, assembly::wait_event_or_deadline(s_.events, wake), asio::experimental::deferred),
            s_.interrupt.async_wait(asio::experimental::deferred),
            placements_->wake.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)placed_error;
    // Whichever wait ended first, a signal that came is acted on, and an
    // event taken is handled: the sender's file may be in it.
    if (!signal_error) begin_shutdown(signal_number);
    // A wait cancelled before it took anything lost nothing.
    if (failure && order[0] == 0) std::rethrow_exception(failure);
    if (event) {
      co_await on_event(std::move(*event));
      continue;
    }
    if (order[0] != 0 || failure) continue;
    if (event.error() == assembly::WaitEnd::StreamEnded) break;
    if (stop_by_) continue;
    const auto now = Clock::now();
    if (next_announce && now >= *next_announce) {
      // A missed periodic announce is made up by the next one.
      (void)co_await assembly::announce_destination(s_.node, hash);
      next_announce = now + std::chrono::seconds(std::min(args_.announce_interval, MAX_ANNOUNCE_INTERVAL));
    }
    if (now >= next_resend) {
      co_await resend_replies();
      next_resend = now + FETCH_RESEND_INTERVAL;
    }
  }
  // What is left unfinished goes with the listener (its temporary files
  // with the receive state); its senders learn it from their links closing.
  co_return Result<>{};
}

asio::awaitable<void> Listener::settle_placed() {
  while (!placements_->done.empty()) {
    Placed placed = std::move(placements_->done.front());
    placements_->done.erase(placements_->done.begin());
    --placements_->running;
    if (!placed.error.empty()) say("Error saving file: {}\n", placed.error);
    co_await settle_proof(placed.link, placed.resource_hash, placed.error.empty());
  }
}

asio::awaitable<void> Listener::resend_replies() {
  for (auto& [link, pending] : pending_fetches_) {
    if (!pending.active || pending.resends <= 0) continue;
    --pending.resends;
    Bytes file_follows = reply_bytes(true);
    (void)co_await respond(link, pending.request_id, std::move(file_follows));
  }
}

asio::awaitable<void> Listener::on_event(drv::NodeEvent event) {
  const Output& out = s_.out;
  incoming_.on_event(event);
  if (const auto* up = std::get_if<ev::LinkEstablished>(&event)) {
    if (!up->initiator && out.verbose) say("Link established\n");
  } else if (const auto* who = std::get_if<ev::LinkIdentified>(&event)) {
    if (!args_.no_auth && !allowed_.empty() && !allowed(who->identity_hash)) {
      if (!out.quiet) say("Identity {} not allowed, tearing down link\n", hex(who->identity_hash));
      (void)co_await assembly::close_link(s_.node, who->link_id);
    } else {
      identified_links_[who->link_id] = who->identity_hash;
      if (out.verbose) say("Identity {} authorized\n", hex(who->identity_hash));
    }
  } else if (const auto* closed = std::get_if<ev::LinkClosed>(&event)) {
    pending_fetches_.erase(closed->link_id);
    serving_.erase(closed->link_id);
    identified_links_.erase(closed->link_id);
    tell_link_end(*closed);
    receiving_.erase(closed->link_id);
    if (out.verbose) say("Link closed\n");
  } else if (const auto* offered = std::get_if<ev::ResourceAdvertised>(&event)) {
    const auto sender = identified_links_.find(offered->link_id);
    if (stop_by_) {
      // Nothing new is taken on the way out.
      (void)co_await assembly::reject_resource(s_.node, offered->link_id);
    } else if (args_.no_auth || (sender != identified_links_.end() && allowed(sender->second))) {
      co_await take_offer(*offered);
    } else {
      if (!out.quiet) unidentified_offers_.say_with([&] { return unidentified_offers_.what; });
      if (auto rejected = co_await assembly::reject_resource(s_.node, offered->link_id); !rejected && out.verbose) {
        say("Cannot reject transfer: {}\n", rejected.error().text());
      }
    }
  } else if (const auto* progress = std::get_if<ev::ResourceProgress>(&event)) {
    // Only of a file still coming in: progress queued before its link
    // closed would draw a line for a file already told as ended.
    if (!progress->outgoing && out.progress() && receiving_.contains(progress->link_id)) {
      say_progress(fmt::format("Receiving ... {}", progress_text(progress_line_, out, *progress, progress->data_size)));
    }
  } else if (auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
    if (done->outgoing) {
      serving_.erase(done->link_id);
      if (auto pending = pending_fetches_.find(done->link_id); pending != pending_fetches_.end()) {
        pending->second.active = true;
        Bytes file_follows = reply_bytes(true);
        (void)co_await respond(done->link_id, pending->second.request_id, std::move(file_follows));
      }
      co_return;
    }
    co_await take_segment(*done);
  } else if (const auto* failed = std::get_if<ev::ResourceFailed>(&event)) {
    if (out.verbose) say("Transfer failed: {}\n", resource_failure_text(failed->error));
    if (!failed->outgoing) {
      using Kind = quonet_core::ResourceError::Kind;
      // A link that closes fails its transfer first; its LinkClosed tells who closed it.
      if (failed->error.kind == Kind::Cancelled) {
        tell_unfinished(failed->link_id, cancellations_);
      } else if (failed->error.kind == Kind::Timeout) {
        // A sender that vanished mid-segment: the transfer's own timeouts
        // mostly see it before the link's do.
        tell_unfinished(failed->link_id, timeouts_);
      } else if (failed->error.kind != Kind::LinkClosed) {
        receiving_.erase(failed->link_id);
      }
    }
    if (failed->outgoing) {
      pending_fetches_.erase(failed->link_id);
      if (auto served = serving_.extract(failed->link_id);
          served && failed->error.kind == quonet_core::ResourceError::Kind::SourceFailed) {
        co_await end_unreadable_fetch(failed->link_id, served.mapped(), failed->error);
      }
    }
  } else if (const auto* request = std::get_if<ev::RequestReceived>(&event)) {
    if (request->path == FETCH_PATH && !stop_by_) co_await serve_fetch(*request);
  }
}

asio::awaitable<void> Listener::take_offer(const ev::ResourceAdvertised& offer) {
  if (auto refused = incoming_.admit(offer)) {
    if (!s_.out.quiet) {
      rejections_.say_with([&] { return fmt::format("Transfer rejected: {}", refused->text); });
    }
    if (auto rejected = co_await assembly::reject_resource(s_.node, offer.link_id); !rejected && s_.out.verbose) {
      say("Cannot reject transfer: {}\n", rejected.error().text());
    }
    co_return;
  }
  auto accepted =
      co_await assembly::accept_resource(s_.node, offer.link_id, quonet_core::node::ProofRelease::ByApplication);
  if (!accepted) {
    incoming_.discard(offer.link_id);
    // A link on its way out was closed by its sender between two segments:
    // its LinkClosed tells so.
    if (assembly::link_is_active(s_.node, offer.link_id)) receiving_.erase(offer.link_id);
    if (s_.out.verbose) say("Cannot accept transfer: {}\n", accepted.error().text());
    co_return;
  }
  receiving_.insert_or_assign(offer.link_id, Receiving{offer.segment_index, offer.total_segments, true});
}

asio::awaitable<void> Listener::take_segment(ev::ResourceCompleted& done) {
  const LinkId link = done.link_id;
  const quonet_core::Hash32 hash = done.resource_hash;
  if (auto found = receiving_.find(link); found != receiving_.end()) {
    found->second.segment = done.segment_index;
    found->second.in_flight = false;
  }
  const std::string segment_line = qncp::segment_received_text(done);
  auto joined = incoming_.add(std::move(done));
  // The file's own line goes under its progress line, which reads the whole
  // file by then.
  if (joined.finished) finish_progress(progress_line_, s_.out, "Receiving ... ");
  if (joined.outcome != qncp::SegmentOutcome::MoreToCome) progress_line_.reset();
  if (joined.finished) {
    receiving_.erase(link);
    place(std::move(*joined.finished), link, hash);
    co_return;
  }
  if (joined.error) {
    receiving_.erase(link);
    say("Error saving file: {}\n", *joined.error);
    co_await settle_proof(link, hash, false);
    co_return;
  }
  if (joined.outcome != qncp::SegmentOutcome::MoreToCome) {
    // Out of turn: the file it belonged to is gone.
    receiving_.erase(link);
    co_await settle_proof(link, hash, false);
    co_return;
  }
  if (s_.out.verbose) say("{}", segment_line);
  // On the way out a file with segments still to come cannot be finished:
  // its proof stays held and goes with the link.
  if (!stop_by_) co_await settle_proof(link, hash, true);
}

// A segment of a served file could not be read as promised: the fetcher,
// which has no transfer in progress between segments, learns of it by its
// link closing.
asio::awaitable<void> Listener::end_unreadable_fetch(const LinkId& link, const Served& served,
                                                     const quonet_core::ResourceError& error) {
  if (!s_.out.quiet) {
    std::string reason = served.file->failure_text();
    if (reason.empty()) reason = std::string(quonet_core::display_text(error));
    say("Fetch error: cannot read {}: {}\n", served.shown, reason);
  }
  (void)co_await assembly::close_link(s_.node, link);
}

asio::awaitable<void> Listener::serve_fetch(const ev::RequestReceived& request) {
  if (auto served = co_await try_serve_fetch(request); !served && !s_.out.quiet) {
    say("Fetch error: {}\n", served.error());
  }
}

asio::awaitable<Result<>> Listener::try_serve_fetch(const ev::RequestReceived& request) {
  auto path = qncp::decode_fetch_path(request.data);
  if (!path) co_return std::unexpected(path.error());
  const std::string shown = quonet_std::terminal_text(*path);
  if (s_.out.chatty()) say("Fetch request for: {}\n", shown);

  // Served only from beneath the jail's directory, through its descriptor.
  auto opened = jail_->open_file(*path, working_directory_);
  switch (opened.verdict) {
    case qncp::FetchJail::Verdict::NotAllowed: {
      if (!s_.out.quiet)
        denied_fetches_.say_with([&] { return fmt::format("Fetch denied (outside jail): {}", shown); });
      Bytes denied = qncp::encode_fetch_not_allowed();
      co_return co_await respond(request.link_id, request.request_id, std::move(denied));
    }
    case qncp::FetchJail::Verdict::Missing:
      // A jail of the user's own cannot resolve what is not there; the one
      // implied by -s or the working directory answers as if there were none.
      if (args_.jail) {
        if (!s_.out.quiet) {
          denied_fetches_.say_with([&] { return fmt::format("Fetch denied (not in jail): {}", shown); });
        }
        Bytes denied = qncp::encode_fetch_not_allowed();
        co_return co_await respond(request.link_id, request.request_id, std::move(denied));
      }
      [[fallthrough]];
    case qncp::FetchJail::Verdict::NotFound: {
      if (!s_.out.quiet) missing_fetches_.say_with([&] { return fmt::format("Fetch: file not found: {}", shown); });
      Bytes no_file = reply_bytes(false);
      co_return co_await respond(request.link_id, request.request_id, std::move(no_file));
    }
    case qncp::FetchJail::Verdict::Failed:
      co_return std::unexpected(fmt::format("cannot read {}: {}", shown, opened.error));
    case qncp::FetchJail::Verdict::File:
      break;
  }
  // Each fetch served holds a segment or two in memory while it runs. A
  // fetch refused is told by its link closing, which the fetcher reads.
  if (serving_.size() >= MAX_SERVED_FETCHES && !serving_.contains(request.link_id)) {
    if (!s_.out.quiet) {
      busy_fetches_.say_with(
          [&] { return fmt::format("Fetch error: {} fetches are being served already", serving_.size()); });
    }
    (void)co_await assembly::close_link(s_.node, request.link_id);
    co_return Result<>{};
  }
  // The file is read a segment at a time as the transfer goes.
  auto file = qncp::ServedFile::open(std::move(opened.fd));
  if (!file) co_return std::unexpected(fmt::format("cannot read {}: {}", shown, file.error()));
  const std::string name = file_name_of(*path).value_or("file");
  if (!s_.out.quiet) say("Sending {} ({} bytes)\n", shown, (*file)->size());
  std::optional<Bytes> metadata = qncp::encode_transfer_metadata(quonet_core::as_bytes(name));
  auto offered =
      co_await assembly::send_resource_with_metadata(s_.node, request.link_id, *file, std::move(metadata), true);
  if (!offered) co_return std::unexpected(offered.error().text());
  serving_.insert_or_assign(request.link_id, Served{shown, std::move(*file)});
  Bytes file_follows = reply_bytes(true);
  if (auto replied = co_await respond(request.link_id, request.request_id, std::move(file_follows)); !replied)
    co_return replied;
  pending_fetches_[request.link_id] = PendingFetch{.request_id = request.request_id};
  co_return Result<>{};
}

asio::awaitable<Result<>> run_listener(Session& s, const CpArgs& args, const Identity& identity,
                                       std::vector<Hash16> allowed) {
  if (args.allow_fetch && !args.no_auth && allowed.empty()) {
    co_return std::unexpected(std::string("-F/--allow-fetch needs -a IDENTITY_HASH or -n"));
  }
  // A directory that cannot take the files would lose each one after its
  // sender was told it arrived.
  const fs::path save_to = qncp::save_directory(args.save);
  if (auto ready = qncp::prepare_save_directory(save_to, args.save.has_value()); !ready) {
    co_return std::unexpected(ready.error());
  }
  // A listener that was killed left its files in progress; the next one in
  // the same directory clears them.
  const auto stale = qncp::remove_stale_temporaries(save_to);
  if (!s.out.quiet) {
    for (const std::string& line : stale.lines()) say("{}\n", line);
  }
  std::optional<qncp::FetchJail> jail;
  if (args.allow_fetch) {
    // Fetches are always confined: to -j, else to where received files go,
    // else to the working directory.
    const fs::path root = args.jail ? *args.jail : args.save ? *args.save : fs::path(".");
    auto opened = qncp::FetchJail::open(root);
    if (!opened) co_return std::unexpected(fmt::format("cannot resolve jail path: {}", opened.error()));
    jail = std::move(*opened);
  }
  if (!args.no_auth && allowed.empty()) say("Warning: no -a given: any sender that identifies may send files\n");
  Listener listener(s, args, co_await asio::this_coro::executor, std::move(allowed), std::move(jail));
  co_return co_await listener.run(identity);
}

// ---- start-up and mode selection ----

asio::awaitable<Result<>> run_mode(Session& s, const CpArgs& args, const fs::path& identity_path) {
  if (args.listen) {
    auto identity = qncp::load_or_create_identity(identity_path);
    if (!identity) co_return std::unexpected(identity.error());
    auto allowed = parse_allowed_hashes(args.allowed);
    if (!allowed) co_return std::unexpected(allowed.error());
    if (args.no_auth && !allowed->empty()) say("Warning: -n/--no-auth overrides -a (accepting all identities)\n");
    co_return co_await run_listener(s, args, *identity, std::move(*allowed));
  }
  const bool fetching = args.fetch;
  if (!args.file) {
    co_return std::unexpected(
        std::string(fetching ? "remote file path required in fetch mode" : "file argument required in send mode"));
  }
  if (!args.destination) {
    co_return std::unexpected(std::string(fetching ? "destination hash required in fetch mode"
                                                   : "destination argument required in send mode"));
  }
  auto identity = qncp::load_or_create_identity(identity_path);
  if (!identity) co_return std::unexpected(identity.error());
  if (fetching) co_return co_await fetch_remote_file(s, args, *identity);
  co_return co_await send_file(s, args, *identity);
}

std::string_view signal_name(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "SIGINT";
  }
}

// Runs a mode that has no way of its own to end on an interrupt: the signal
// cancels it, its waits end and its frame unwinds, so what it holds (a
// partial file) is cleaned up as on any failure, and the run fails.
asio::awaitable<Result<>> until_interrupted(asio::signal_set& interrupt, asio::awaitable<Result<>> mode) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, failure, result, signal_error, signal_number] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(mode), asio::experimental::deferred),
          interrupt.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A signal that came with the mode's end still counts, unless the mode
  // had got all it set out for.
  const bool finished = order[0] == 0 && !failure;
  if (!signal_error && !(finished && result)) {
    co_return std::unexpected(fmt::format("Interrupted by {}", signal_name(signal_number)));
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// g++ 12 at -O3 sees this frame's allocation by Asio's operator new and its
// release through free on the same path, and takes them for mismatched.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<>> run_qncp(const CpArgs& args) {
  const fs::path config_dir = args.config ? *args.config : quonet_std::config::resolve_config_dir();
  if (args.print_identity) co_return print_identity(config_dir, args.identity);

  // Caught from here on: a signal while the node starts waits for the mode.
  asio::signal_set interrupt(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
  // A write to a closed output raises it on whichever thread wrote: caught
  // here, it ends the run as the others do instead of killing it.
  interrupt.add(SIGPIPE);
  auto setup = quonet_cli::tools::set_up_client(config_dir, true);
  if (!setup) {
    std::optional<std::string> detail;
    if (args.verbose > 0) detail = setup.error().error.text();
    co_return std::unexpected(daemon_unreachable_message(setup.error().instance_name, detail));
  }
  if (!setup->events) co_return std::unexpected(std::string("no event receiver"));
  if (args.allow_fetch && !args.listen) say("Warning: -F/--allow-fetch only applies in listen mode (-l)\n");
  if (args.jail && !args.allow_fetch) say("Warning: -j/--jail only applies with -F/--allow-fetch\n");

  Session session{*setup->node, *setup->events,
                  Output{.quiet = args.quiet > 0 || args.silent,
                         .verbose = args.verbose > 0,
                         .phy_rates = args.phy_rates,
                         .terminal = ::isatty(STDERR_FILENO) == 1},
                  interrupt};
  // The listener ends on an interrupt by itself, as a run that went well.
  const fs::path identity_path = default_identity_path(args.identity, config_dir);
  auto mode = run_mode(session, args, identity_path);
  Result<> result;
  if (args.listen) {
    result = co_await std::move(mode);
  } else {
    result = co_await until_interrupted(interrupt, std::move(mode));
  }
  // Peers learn at once that this run is over, and let go of what they
  // hold for it, rather than after their timeouts.
  co_await assembly::close_all_links(*setup->node);
  setup->shutdown();
  co_return result;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Parses the command line; on help, version or a usage error the parser's
// message is printed and the exit status comes back instead.
std::expected<CpArgs, int> parse_args(int argc, char** argv) {
  CLI::App app{"Varimesh File Transfer Utility", "qncp"};
  app.set_version_flag("--version", std::string("qncp ") + quonet_cli::daemon_version_text());
  CpArgs args;
  app.add_option("file", args.file, "File to send (send mode)")->option_text("FILE");
  app.add_option("destination", args.destination, "Destination hash, 32 hex characters (send mode)")
      ->option_text("DESTINATION");
  app.add_option("--config", args.config, "Path to alternative Varimesh config directory")->option_text("CONFIG");
  app.add_flag("-v,--verbose", args.verbose, "Increase verbosity");
  app.add_flag("-q,--quiet", args.quiet, "Decrease verbosity");
  app.add_flag("-l,--listen", args.listen, "Listen for incoming transfer requests");
  app.add_option("-w", args.timeout,
                 "Fetch / transfer phase timeout in seconds. Counts after the link is established (link "
                 "establishment has its own internal budget). Default: no timeout — the transfer runs to "
                 "completion or until you interrupt it. Slow transports (LoRa) need no artificial cap; set this "
                 "only if you want a hard wall-clock bound on the transfer")
      ->option_text("TIMEOUT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            double seconds = 0;
            try {
              std::size_t used = 0;
              seconds = std::stod(text, &used);
              if (used != text.size()) return "not a number of seconds: " + text;
            } catch (const std::exception&) {
              return "not a number of seconds: " + text;
            }
            if (!std::isfinite(seconds) || seconds < 0 || seconds > MAX_TIMEOUT_SECONDS) {
              return fmt::format("timeout must be between 0 and {} seconds: {}", MAX_TIMEOUT_SECONDS, text);
            }
            return {};
          },
          "SECONDS"));
  app.add_option("-s,--save", args.save, "Save received files in specified path")->option_text("SAVE");
  app.add_flag("-O,--overwrite", args.overwrite, "Allow overwriting received files");
  app.add_flag("-n,--no-auth", args.no_auth, "Accept requests from anyone");
  app.add_option("-b", args.announce_interval, "Announce interval (-1=none, 0=once at startup, N=every N sec)")
      ->option_text("ANNOUNCE_INTERVAL");
  app.add_flag("-p,--print-identity", args.print_identity, "Print identity and destination info and exit");
  app.add_option("-i", args.identity, "Path to identity file to use")->option_text("IDENTITY");
  app.add_flag("-S,--silent", args.silent,
               "Fully silent: no progress output and no log output at all (equivalent to -qq)");
  app.add_flag("-C,--no-compress", args.no_compress, "Disable automatic compression");
  app.add_flag("-f,--fetch", args.fetch, "Fetch file from remote listener");
  app.add_flag("-F,--allow-fetch", args.allow_fetch, "Allow authenticated clients to fetch files");
  app.add_option("-j,--jail", args.jail, "Restrict fetch requests to specified path")->option_text("JAIL");
  app.add_flag("-P,--phy-rates", args.phy_rates, "Display physical layer transfer rates");
  app.add_option("-a", args.allowed, "Allow identity hash (can be specified multiple times)")
      ->option_text("ALLOWED")
      ->allow_extra_args(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end well; every usage error ends with status 2.
    return std::unexpected(app.exit(e) == 0 ? 0 : 2);
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output is a failed write here, never a kill: the run catches
  // the signal while it lives, and ends through its own way out.
  ::signal(SIGPIPE, SIG_IGN);
  auto args = parse_args(argc, argv);
  if (!args) return args.error();
  quonet_std::build_logging(log_level_name(args->verbose, args->quiet, args->silent));

  asio::io_context program;
  std::optional<Result<>> outcome;
  asio::co_spawn(program, run_qncp(*args), [&](std::exception_ptr failure, Result<> result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
      }
    }
    outcome = std::move(result);
  });
  program.run();
  // The run's handler is gone, and with it the signal's ignoring.
  ::signal(SIGPIPE, SIG_IGN);
  if (!outcome || !*outcome) {
    say("{}\n", outcome ? outcome->error() : std::string("qncp stopped unexpectedly"));
    return 1;
  }
  return 0;
}
