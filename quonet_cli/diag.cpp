/*
 * Builds a plain-text report on a daemon and its surroundings, and writes it to standard output or
 * a file. The configuration is read once; a redacted copy feeds the printed sections, while the
 * original serves to find the instance name and the RPC key. Sections append to one string in a
 * fixed order and turn their own failures into text, so a stopped daemon or an unreadable log
 * costs a few lines, not the report. The event log is streamed through a UTF-8 check and a bounded
 * tail, so memory does not grow with the log's size. Text from the daemon's replies and the log is
 * escaped before it is printed.
 */
#include "quonet_cli/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_cli/daemon.h"
#include "quonet_cli/daemon_rpc.h"
#include "quonet_cli/version.h"
#include "quonet_core/bytes.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/config/toml_writer.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/rpc/value_json.h"
#include "quonet_std/text_render.h"

namespace quonet_cli {

namespace {

namespace fs = std::filesystem;
namespace cfg = quonet_std::config;
using quonet_std::escape_controls;
using quonet_std::rpc::RpcValue;

constexpr const char* REDACTED = "<redacted>";
// Compared with the name in /proc/<pid>/comm, which Linux cuts to 15 characters; a longer name
// here would never match.
constexpr const char* DAEMON_PROCESS_NAME = "qnsd";

#if defined(__x86_64__)
constexpr const char* TARGET_ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr const char* TARGET_ARCH = "aarch64";
#elif defined(__arm__)
constexpr const char* TARGET_ARCH = "arm";
#elif defined(__i386__)
constexpr const char* TARGET_ARCH = "x86";
#elif defined(__riscv)
constexpr const char* TARGET_ARCH = "riscv64";
#else
constexpr const char* TARGET_ARCH = "unknown";
#endif

#ifdef NDEBUG
// Tells whether assertions were compiled out, and says nothing about the optimisation level.
constexpr const char* BUILD_PROFILE = "release";
#else
constexpr const char* BUILD_PROFILE = "debug";
#endif

void section(std::string& out, std::string_view title) { out += fmt::format("----- {} -----\n", title); }

std::string_view true_false(bool value) { return value ? "true" : "false"; }

// A whole small file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit = 64 * 1024) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  bool failed = false;
  // Reads on until end of file, because files under /proc report no useful size. The limit is
  // tested before each read, so the text can pass it: with a limit of 256 the first read may still
  // bring 4096 bytes.
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // After a read error the part already read is dropped, so callers never take a fragment for the
  // file.
  if (failed) return std::nullopt;
  return text;
}

// The result is a view into the caller's text and must not outlive it. Text made up only of blanks
// gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ---- reply fields ----

const RpcValue* field(const RpcValue& dict, std::string_view key) {
  const auto* items = dict.get_dict();
  // A value that is no dictionary and a key that is missing both give null. The readers below
  // accept null, so lookups can be nested without a check between them. The pointer leads into the
  // reply and lives as long as it does.
  if (items == nullptr) return nullptr;
  const auto found = items->find(key);
  return found == items->end() ? nullptr : &found->second;
}

// A text as JSON would show it: strings as they are, bytes in hex.
std::optional<std::string> text_field(const RpcValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* s = value->get_string()) return *s;
  if (const auto* b = value->get_bytes()) return quonet_core::to_hex(*b);
  return std::nullopt;
}

std::optional<double> number_field(const RpcValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->get_i64()) return static_cast<double>(*i);
  if (const auto* f = value->get_f64()) return *f;
  // An integer that get_i64 does not deliver is read through its decimal digits and rounded to the
  // nearest double, which is exact enough for ages and uptimes.
  if (const auto* big = value->get_int()) {
    double parsed = 0;
    if (std::sscanf(big->decimal_text().c_str(), "%lf", &parsed) == 1) return parsed;
  }
  return std::nullopt;
}

// Stricter than number_field: a floating-point value gives nothing, so a count is never shown from
// a rounded number.
std::optional<std::int64_t> integer_field(const RpcValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->get_i64()) return *i;
  return std::nullopt;
}

// A byte counter as the summary shows it. The daemon's counters are
// unsigned, and the reply decoder keeps one of 2^63 or more in its 64 bits,
// where it reads negative: such a count is beyond the signed range the line
// is written in, and shows 0 like any other value out of range.
std::int64_t byte_count_field(const RpcValue* value) {
  const auto count = integer_field(value);
  return count && *count >= 0 ? *count : 0;
}

const quonet_std::rpc::RpcItems* array_field(const RpcValue* value) {
  // The kind is tested before the items are asked for, so only a list passes as an array.
  if (value == nullptr || value->kind() != RpcValue::Kind::List) return nullptr;
  return value->get_items();
}

std::string shown(const std::optional<std::string>& text, std::string_view otherwise) {
  // Control characters in a reply could break the line or steer the terminal, so the text is
  // escaped; the placeholder is the caller's own and goes in as it is.
  return text ? escape_controls(*text) : std::string(otherwise);
}

// The number's shortest decimal digits: 12 for 12.0, 12.5 for 12.5.
std::string shortest_number(double value) {
  std::string text = quonet_std::render_float(value);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// ---- sections ----

void versions_section(std::string& out) {
  section(out, "Versions / build");
  // This is the build of the running qnstest; a daemon installed separately may have another.
  out += fmt::format("qnstest version: {}\n", daemon_version_text());
  out += fmt::format("build profile: {}\n", BUILD_PROFILE);
  out += fmt::format("target: {} / {}\n", TARGET_ARCH, "linux");
  out += "daemon version: not exposed by the shared-instance RPC — check the daemon's own startup log if needed\n";
  out += "\n";
}

// Expects `effective` to be redacted already, as it is written out in full. From `daemon` only the
// paths, the load state and the error text are printed.
void config_section(std::string& out, const DaemonConfig& daemon, const cfg::Config& effective) {
  section(out, "Config");
  out += fmt::format("config dir:  {}\n", daemon.dir.string());
  out += fmt::format("config file: {}\n", daemon.file.string());
  if (!daemon.file_present) {
    out += "config file: NOT present — daemon is using built-in defaults\n";
  } else if (!daemon.config) {
    out += fmt::format("config file: present but FAILED to parse: {}\n", daemon.load_error);
  } else {
    out += "config file: present, parsed OK\n";
  }
  out += "\n";
  out += "Effective config (TOML, secrets redacted; the raw file is NOT included because it may contain secrets):\n";
  // A configuration that cannot be serialised leaves its error in the text, and the report goes
  // on.
  auto toml = cfg::write_toml_config(effective);
  out += toml ? *toml : fmt::format("<failed to serialise config: {}>", toml.error());
  out += "\n\n";
}

void interfaces_section(std::string& out, const cfg::Config& effective) {
  section(out, "Interfaces (configured)");
  if (effective.interfaces.empty()) out += "(none configured)\n";
  for (const auto& [name, interface] : effective.interfaces) {
    out += fmt::format("- {}\n", name);
    out += interface_listing(interface);
  }
  out += "\n";
}

// The daemon's four views, each asked in an exchange of its own: a failure
// of one leaves the others.
struct DaemonQuery {
  // Serves both as the heading in the report and as the name sent in the RPC request.
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  std::string (*reply_text)(const RpcValue& reply);
  // Follows directly after the closing ">" of the failure text, so it has to bring its own line
  // break.
  const char* after_failure;
};

const DaemonQuery DAEMON_QUERIES[] = {
    {"interface_stats",
     [](const RpcValue& reply) { return interface_stats_summary(reply) + "\nraw:\n" + render_json(reply) + "\n"; },
     "\n(is qnsd running with `shared_instance = true`, and is this the right --instance-name / -c config dir?)\n"},
    {"path_table",
     [](const RpcValue& reply) {
       // A reply that is no list counts as 0 paths, but the JSON below it still shows what
       // arrived.
       const auto* rows = array_field(&reply);
       return fmt::format("known paths: {}\n{}\n", rows ? rows->size() : 0, render_json(reply));
     },
     "\n"},
    {"link_count", [](const RpcValue& reply) { return fmt::format("relayed links: {}\n", render_json(reply)); }, "\n"},
    {"link_table",
     [](const RpcValue& reply) { return link_table_rows(reply) + "\nraw:\n" + render_json(reply) + "\n"; },
     "  (Quonet-only RPC; daemons without it cannot answer)\n"},
};

void daemon_section(std::string& out, const DaemonConfig& daemon, const DiagOptions& options) {
  section(out, "Daemon view (shared-instance RPC)");
  const std::string instance = resolve_instance_name(options.instance_name, daemon.config);
  out += fmt::format("instance name: {}\n", instance);
  // Prints a backslash and a zero for the NUL byte that starts a Linux abstract socket name; a
  // real NUL would cut or garble the report in many viewers.
  out += fmt::format("RPC socket:    \\0vns/{}/rpc\n", instance);
  // Returns before the key is derived, so this option also keeps the identity files unread.
  if (options.no_rpc) {
    out += "(skipped: --no-rpc)\n\n";
    return;
  }
  auto key = derive_daemon_rpc_key(daemon);
  if (!key) {
    out += fmt::format("cannot derive RPC authkey: {}\n(daemon queries skipped)\n\n", key.error());
    return;
  }
  out += fmt::format("authkey:       derived from {} (not shown)\n\n", key->path.string());

  for (const DaemonQuery& query : DAEMON_QUERIES) {
    out += fmt::format("## {}\n", query.name);
    // Each pass makes a new request with the same key. The error text is escaped as replies are,
    // since it may carry words that came from the other side.
    if (auto reply = query_daemon(instance, query.name, key->key)) {
      out += query.reply_text(*reply);
    } else {
      out += fmt::format("<unavailable: {}>{}", escape_controls(reply.error().text()), query.after_failure);
    }
    out += "\n";
  }
}

// ---- the event log, read as a stream ----

// A UTF-8 check that takes the text in pieces of any size.
class Utf8Stream {
 public:
  bool feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (need_ == 0) {
        // Plain ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
          std::uint64_t word = 0;
          std::memcpy(&word, p + i, 8);
          // The mask tests the top bit of all eight bytes at once. If one is set, the bytes go
          // through step() singly until the next word of pure ASCII. The memcpy allows a start at
          // any address.
          if ((word & 0x8080808080808080ULL) != 0) break;
          i += 8;
        }
        if (i >= n) break;
      }
      if (!step(p[i])) return false;
      ++i;
    }
    return true;
  }
  // A text that stops inside a character is invalid even though each of its bytes was accepted.
  bool finish() const { return need_ == 0; }
  // Between characters: a piece of plain ASCII keeps the text valid.
  bool idle() const { return need_ == 0; }

 private:
  // A lead byte sets how many continuation bytes must follow and the range allowed for the first
  // of them. The narrowed ranges refuse overlong forms (E0 80, F0 80), surrogates (ED A0) and
  // values above U+10FFFF (F4 90). For E2 82 AC, need_ goes 2, 1, 0. A stray continuation byte,
  // C0, C1 and F5 to FF cannot start a character.
  bool step(unsigned char b) {
    if (need_ == 0) {
      if (b < 0x80) return true;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b == 0xE0) {
        need_ = 2;
        lo_ = 0xA0;
      } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need_ = 2;
      } else if (b == 0xED) {
        need_ = 2;
        hi_ = 0x9F;
      } else if (b == 0xF0) {
        need_ = 3;
        lo_ = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        need_ = 3;
      } else if (b == 0xF4) {
        need_ = 3;
        hi_ = 0x8F;
      } else {
        return false;
      }
      return true;
    }
    if (b < lo_ || b > hi_) return false;
    // The narrowed range holds for the first continuation byte alone, so the full range comes back
    // for the rest.
    --need_;
    lo_ = 0x80;
    hi_ = 0xBF;
    return true;
  }

  // Continuation bytes still owed. Together with the range below it carries a character across the
  // border between two pieces.
  int need_ = 0;
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
};

// What one pass over a piece finds: its line feeds, and whether every byte
// is ASCII (then the UTF-8 check has nothing to look at).
struct PieceScan {
  std::size_t newlines = 0;
  bool ascii = true;
};

PieceScan scan_piece(const char* p, std::size_t n) {
  PieceScan scan;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: line feeds counted per byte lane (at most 255
  // steps before the lanes are summed), high bits gathered by OR.
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i high = zero;
  while (i + 16 <= n) {
    __m128i lanes = zero;
    for (int step = 0; step < 255 && i + 16 <= n; ++step, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A matching lane compares to 0xFF, which is -1, so subtracting it adds one. After 255 steps
      // a lane holds at most 255, and one more step could wrap it to 0.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, newline));
      high = _mm_or_si128(high, v);
    }
    // The sum of differences against zero adds up eight lanes into each 64-bit half; the two
    // halves are then added to the count.
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    scan.newlines += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                     static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  // movemask collects the top bit of each lane, so zero means that no byte seen so far was 0x80 or
  // above.
  scan.ascii = _mm_movemask_epi8(high) == 0;
#endif
  // Handles the last bytes, fewer than sixteen, or the whole piece where SSE2 is not available.
  for (; i < n; ++i) {
    scan.newlines += p[i] == '\n' ? 1 : 0;
    scan.ascii = scan.ascii && static_cast<unsigned char>(p[i]) < 0x80;
  }
  return scan;
}

// The last lines of a stream: whole lines up to a kept length each, and the
// count of every line.
class LineTail {
 public:
  // The bytes must stay as they are until the next feed or finish: a piece
  // with more line feeds than the tail keeps is only looked at again when
  // the next piece needs its lines.
  void feed(const char* p, std::size_t n, std::size_t newlines) {
    // `newlines` must be the exact number of line feeds in the piece, because take_deferred()
    // searches for them without a check. With a tail of 3, a piece with 10 line feeds adds 7 to
    // the total now; the other 3 are counted when the piece is split, or when the next such piece
    // replaces it.
    if (newlines > EVENT_LOG_TAIL_LINES) {
      // Every line before the last N of this piece is counted and dropped,
      // and so are the N lines an earlier deferred piece still held.
      total_ += newlines - EVENT_LOG_TAIL_LINES + (deferred_.empty() ? 0 : EVENT_LOG_TAIL_LINES);
      // This piece alone ends more lines than the tail keeps, so older lines and the unfinished
      // one cannot be among the last. The unfinished line is still counted, through the line feed
      // that ends it here.
      lines_.clear();
      reset_partial();
      deferred_ = {p, n};
      return;
    }
    // The deferred piece comes earlier in the stream, so its lines and its unfinished end must be
    // in place before this piece continues them.
    take_deferred();
    split(p, n);
  }

  void finish() {
    take_deferred();
    // A last line without a line feed counts as a line, while a text that ends in a line feed gets
    // no empty line after it.
    if (partial_length_ > 0) push_partial(false);
  }

  std::size_t total() const { return total_; }
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  // The last N lines of the deferred piece: those after its (N+1)-th last
  // line feed.
  void take_deferred() {
    if (deferred_.empty()) return;
    const char* p = deferred_.data();
    const char* cut = p + deferred_.size();
    // Steps back over one line feed more than the tail keeps, and feed() defers a piece only when
    // it has that many, so memrchr finds each one. With a tail of 2 and "a\nb\nc\n" the cut moves
    // to offsets 5, 3 and 1, and splitting starts at "b".
    for (std::size_t k = 0; k <= EVENT_LOG_TAIL_LINES; ++k) {
      cut = static_cast<const char*>(::memrchr(p, '\n', static_cast<std::size_t>(cut - p)));
    }
    const std::size_t skipped = static_cast<std::size_t>(cut + 1 - p);
    const std::string_view rest = deferred_.substr(skipped);
    // `rest` views the caller's buffer, not this member, so it stays usable after the reset.
    deferred_ = {};
    split(rest.data(), rest.size());
  }

  // Line feeds are consumed and not stored. What follows the last one stays in partial_ and is
  // continued by the next piece.
  void split(const char* p, std::size_t n) {
    while (n > 0) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', n));
      const std::size_t piece = newline ? static_cast<std::size_t>(newline - p) : n;
      append(p, piece);
      if (!newline) return;
      push_partial(true);
      p += piece + 1;
      n -= piece + 1;
    }
  }

  void append(const char* p, std::size_t n) {
    if (n == 0) return;
    // The full length and the last byte are tracked even when the bytes are no longer kept, so
    // push_partial() can tell how much was cut and whether the line ended in "\r\n".
    partial_length_ += n;
    last_byte_ = p[n - 1];
    if (partial_.size() < EVENT_LOG_LINE_KEPT) {
      partial_.append(p, std::min(n, EVENT_LOG_LINE_KEPT - partial_.size()));
    }
  }

  void push_partial(bool ended_by_newline) {
    ++total_;
    std::string line = std::move(partial_);
    // "\r\n" ends a line as "\n" does.
    const std::size_t length = partial_length_ - (ended_by_newline && last_byte_ == '\r' ? 1 : 0);
    // Removes the "\r" if it was among the kept bytes: "ab\r" has 3 bytes and a length of 2. If
    // the line filled the limit exactly and only the "\r" fell outside, both sizes are equal and
    // no cut is noted.
    if (line.size() > length) line.resize(length);
    if (length > line.size()) line += fmt::format(" [line cut: {} of {} bytes shown]", line.size(), partial_length_);
    // Lines enter one at a time, so dropping a single old one keeps the queue at its limit.
    if (lines_.size() == EVENT_LOG_TAIL_LINES) lines_.pop_front();
    lines_.push_back(std::move(line));
    reset_partial();
  }

  void reset_partial() {
    partial_.clear();
    partial_length_ = 0;
    last_byte_ = 0;
  }

  std::deque<std::string> lines_;
  // A view into the buffer given to feed(), not a copy; empty when no piece is waiting.
  std::string_view deferred_;
  std::string partial_;
  std::size_t partial_length_ = 0;
  char last_byte_ = 0;
  // Leaves out the last lines of a deferred piece until they are split, so it is complete only
  // after finish().
  std::size_t total_ = 0;
};

// The event-log text checked and tailed as it streams by.
class TailReader {
 public:
  static std::string failed(std::string_view path, std::string_view why) {
    return fmt::format("event log: {} — could not read: {}", path, why);
  }

  // False once the text is known to be no UTF-8: the rest need not be read.
  bool feed(const char* p, std::size_t n) {
    const PieceScan scan = scan_piece(p, n);
    // A pure ASCII piece may skip the check only between characters. If the last piece ended in E2
    // 82 and this one starts with "A", the check must still run to find the broken character.
    if (!scan.ascii || !utf8_.idle()) valid_ = utf8_.feed(reinterpret_cast<const unsigned char*>(p), n);
    if (valid_) tail_.feed(p, n, scan.newlines);
    return valid_;
  }

  std::string finish(std::string_view path, const std::optional<std::string>& read_error) {
    // A read error outranks the encoding check, since a text cut off by the error may end inside a
    // character and would then be blamed on its encoding.
    if (read_error) return failed(path, *read_error);
    if (!valid_ || !utf8_.finish()) return failed(path, "stream did not contain valid UTF-8");
    // Must come before the lines and the total are read: it splits a piece still deferred and adds
    // a last line that has no line feed.
    tail_.finish();
    std::string out =
        fmt::format("event log: {} (last {} of {} lines)\n", path, tail_.lines().size(), tail_.total());
    bool first = true;
    for (const auto& line : tail_.lines()) {
      // Line feeds go between the lines, so the text has none after the last line; the caller adds
      // what follows.
      if (!first) out += '\n';
      first = false;
      // Escaping comes after the cut, so the length limit and the byte counts refer to the log's
      // raw bytes.
      out += escape_controls(line);
    }
    return out;
  }

 private:
  Utf8Stream utf8_;
  LineTail tail_;
  bool valid_ = true;
};

std::string file_error_text(int code) { return fmt::format("{} (os error {})", quonet_std::errno_text(code), code); }

// ---- /proc ----

std::optional<std::uint32_t> pid_of_entry(const char* name) {
  std::uint64_t value = 0;
  // Without this test an empty name would skip the loop and come out as process 0.
  if (*name == '\0') return std::nullopt;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the name is: it
    // stays below 43 billion. "4294967296" is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The only process named qnsd, or nothing when there is none, more than one,
// or /proc cannot be listed.
std::optional<std::uint32_t> find_daemon_pid() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  bool ambiguous = false;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = pid_of_entry(entry->d_name);
    if (!pid) continue;
    const auto comm = read_small_file(fmt::format("/proc/{}/comm", *pid), 256);
    // The kernel ends comm with a line feed, which trim removes before the comparison. A process
    // that ended after it was listed has no readable comm and is passed over.
    if (!comm || trim(*comm) != DAEMON_PROCESS_NAME) continue;
    if (found) {
      // Leaves the loop instead of returning, so the directory is still closed.
      ambiguous = true;
      break;
    }
    found = pid;
  }
  ::closedir(proc);
  if (ambiguous) return std::nullopt;
  return found;
}

std::optional<std::string> line_value(std::string_view text, std::string_view prefix) {
  std::size_t at = 0;
  // The last line needs no line feed: the search then yields the text's size, and `at` moves one
  // past it, which ends the loop. The first line with the prefix wins.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Works on its own copy, so the caller's configuration keeps the real values. Only fields that
// were set are replaced, which lets the report show that a value exists without showing it.
cfg::Config redacted_config(cfg::Config config) {
  for (auto& [name, interface] : config.interfaces) {
    if (interface.networkname) interface.networkname = REDACTED;
    if (interface.passphrase) interface.passphrase = REDACTED;
  }
  return config;
}

std::string interface_listing(const cfg::InterfaceConfig& i) {
  std::string out = fmt::format("    type:    {}\n    enabled: {}\n", i.type, true_false(i.enabled));
  const auto line = [&out](std::string_view label, const auto& value) {
    out += fmt::format("    {}: {}\n", label, value);
  };
  // An address appears only with its port. A listen port alone has a line of its own below; a
  // target or forward pair with one half missing is left out.
  if (i.listen_ip && i.listen_port) line("listen", fmt::format("{}:{}", *i.listen_ip, *i.listen_port));
  if (!i.listen_ip && i.listen_port) line("listen_port", *i.listen_port);
  if (i.target_host && i.target_port) line("target", fmt::format("{}:{}", *i.target_host, *i.target_port));
  if (i.forward_ip && i.forward_port) line("forward", fmt::format("{}:{}", *i.forward_ip, *i.forward_port));
  if (i.port) line("serial port", *i.port);
  if (i.speed) line("serial speed", *i.speed);
  if (i.group_id) line("group_id", *i.group_id);
  if (i.discovery_scope) line("discovery_scope", *i.discovery_scope);
  if (i.multicast_address_type) line("multicast_address_type", *i.multicast_address_type);
  if (i.devices) line("devices", *i.devices);
  if (i.frequency) line("frequency_hz", *i.frequency);
  if (i.bandwidth) line("bandwidth_hz", *i.bandwidth);
  if (i.spreading_factor) line("spreading_factor", static_cast<unsigned>(*i.spreading_factor));
  if (i.coding_rate) line("coding_rate", static_cast<unsigned>(*i.coding_rate));
  if (i.tx_power) line("tx_power_dbm", static_cast<int>(*i.tx_power));
  if (i.flow_control) line("flow_control", true_false(*i.flow_control));
  if (i.csma_enabled) line("csma_enabled", true_false(*i.csma_enabled));
  // Says only that one of the two values is set, so this line reveals nothing even for a
  // configuration that was not redacted.
  if (i.networkname || i.passphrase) line("ifac", "configured (passphrase/networkname redacted)");
  return out;
}

// NaN, infinity and negative values give "?". Larger values are capped before the cast, because
// converting a double of 2^64 or more to 64 bits is undefined.
std::string uptime_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  // Beyond 2^64 seconds the parts lose their meaning, not their form.
  const std::uint64_t s = seconds >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(seconds);
  const std::uint64_t days = s / 86400;
  const std::uint64_t hours = (s % 86400) / 3600;
  const std::uint64_t minutes = (s % 3600) / 60;
  std::string out;
  // Once a larger unit is shown, the smaller ones follow even when they are zero: 86405 seconds
  // gives "1d 0h 0m 5s", while 65 gives "1m 5s".
  if (days >= 1) out += fmt::format("{}d ", days);
  if (days >= 1 || hours >= 1) out += fmt::format("{}h ", hours);
  if (days >= 1 || hours >= 1 || minutes >= 1) out += fmt::format("{}m ", minutes);
  out += fmt::format("{}s", s % 60);
  return out;
}

std::string interface_stats_summary(const RpcValue& reply) {
  std::string out;
  if (auto id = text_field(field(reply, "transport_id"))) out += fmt::format("transport id: {}\n", escape_controls(*id));
  if (auto uptime = number_field(field(reply, "transport_uptime"))) {
    const std::string whole =
        std::isfinite(*uptime) ? fmt::format("{:.0f}", *uptime) : quonet_std::render_float(*uptime);
    out += fmt::format("daemon uptime: {} ({}s)\n", uptime_text(*uptime), whole);
  }
  const auto* interfaces = array_field(field(reply, "interfaces"));
  // The lines already gathered are kept, so a reply without the array can still show its id and
  // uptime.
  if (interfaces == nullptr) return out + "(no `interfaces` array in response)\n";
  out += fmt::format("interfaces ({}):\n", interfaces->size());
  for (const RpcValue& entry : *interfaces) {
    const RpcValue* status = field(entry, "status");
    // Three outcomes: true is "up", false is "down", and a missing or non-boolean status is "?".
    const bool* up = status ? status->get_bool() : nullptr;
    out += fmt::format("  - {}  type={} status={} rxb={} txb={}", shown(text_field(field(entry, "name")), "?"),
                       shown(text_field(field(entry, "type")), "?"), up ? (*up ? "up" : "down") : "?",
                       byte_count_field(field(entry, "rxb")), byte_count_field(field(entry, "txb")));
    // Peers and clients appear only if the entry has them as integers, so a missing count is not
    // mistaken for zero.
    if (auto peers = integer_field(field(entry, "peers"))) out += fmt::format(" peers={}", *peers);
    if (auto clients = integer_field(field(entry, "clients"))) out += fmt::format(" clients={}", *clients);
    out += "\n";
  }
  return out;
}

std::string link_table_rows(const RpcValue& reply) {
  const auto* links = array_field(&reply);
  if (links == nullptr) return "(no link_table array in response)\n";
  std::string out = fmt::format("links ({}):\n", links->size());
  for (const RpcValue& entry : *links) {
    // A missing age reads "n/a", not 0, which would look like a new link; an age of 12.0 reads
    // "12s".
    const auto age = number_field(field(entry, "age"));
    out += fmt::format("  - {}  state={}  peer={}  age={}  iface={}\n", shown(text_field(field(entry, "link_id")), "?"),
                       shown(text_field(field(entry, "state")), "?"),
                       shown(text_field(field(entry, "destination_hash")), "?"),
                       age ? shortest_number(*age) + "s" : std::string("n/a"),
                       shown(text_field(field(entry, "interface")), ""));
  }
  return out;
}

std::string render_json(const RpcValue& reply) {
  // With the replace handler, a string that is not valid UTF-8 gets replacement characters instead
  // of making dump throw. Other exceptions become text, so one odd reply does not end the report.
  try {
    // The writer escapes the C0 controls itself; the other characters that
    // steer a terminal get JSON escapes too, so the raw view still parses.
    return quonet_std::json_terminal_safe(
        quonet_std::rpc::value_to_json(reply).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return fmt::format("<failed to render JSON: {}>", e.what());
  }
}

// Each fact is read on its own: an unknown kernel shows "?", and most others drop their line.
// Whitespace at the end is removed, because the caller adds the spacing between sections.
std::string system_facts() {
  std::string out;
  const auto release = read_small_file("/proc/sys/kernel/osrelease");
  out += fmt::format("os: linux  kernel: {}\n", release ? std::string(trim(*release)) : std::string("?"));
  if (const auto os_release = read_small_file("/etc/os-release")) {
    // The value may stand in quotes, as in PRETTY_NAME="Some Linux", and the quotes at both ends
    // are removed.
    if (auto pretty = line_value(*os_release, "PRETTY_NAME=")) {
      std::string_view value = *pretty;
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      out += fmt::format("distro: {}\n", value);
    }
  }
  const auto pid = find_daemon_pid();
  if (!pid) {
    out += "qnsd pid: not found (no /proc match for an `qnsd` process — daemon down, running under a different "
           "name, or not visible to this user)\n";
  } else {
    out += fmt::format("qnsd pid: {}\n", *pid);
    // The process can end between these lookups, and another user's fd directory may be closed to
    // us. A lookup that fails leaves out its own line only.
    if (const auto status = read_small_file(fmt::format("/proc/{}/status", *pid))) {
      // The kernel pads this value with blanks, so trim turns "\t    5120 kB" into "5120 kB".
      if (auto rss = line_value(*status, "VmRSS:")) out += fmt::format("qnsd VmRSS: {}\n", trim(*rss));
    }
    if (DIR* fds = ::opendir(fmt::format("/proc/{}/fd", *pid).c_str())) {
      std::size_t count = 0;
      while (const dirent* entry = ::readdir(fds)) {
        const std::string_view name = entry->d_name;
        // The directory's own two entries are no descriptors and would raise the count by 2.
        if (name != "." && name != "..") ++count;
      }
      ::closedir(fds);
      out += fmt::format("qnsd open fds: {}\n", count);
    }
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

std::string event_log_tail(const std::optional<fs::path>& path) {
  if (!path) {
    return "No structured event-log file specified (pass --event-log <path> if qnsd was started with "
           "QUONET_EVENT_LOG set). Otherwise attach the daemon's log: under systemd run `journalctl -u qnsd "
           "--since '1 hour ago'`, else the daemon's stderr.";
  }
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TailReader::failed(path->string(), file_error_text(errno));
  // Two buffers in turn: the reader may still need the previous piece.
  constexpr std::size_t piece = 256 * 1024;
  std::vector<char> buffers(2 * piece);
  TailReader reader;
  std::optional<std::string> error;
  // `turn` switches between 0 and 1. Two buffers are enough because each feed() either splits the
  // deferred piece or replaces it, so nothing older than the previous read is still needed.
  for (std::size_t turn = 0;; turn ^= 1) {
    char* buffer = buffers.data() + turn * piece;
    ssize_t n = 0;
    do {
      n = ::read(fd, buffer, piece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) error = file_error_text(errno);
    // Ends at the end of the file, at a read error, or as soon as the text proves not to be UTF-8;
    // a huge binary file is therefore not read to its end.
    if (n <= 0 || !reader.feed(buffer, static_cast<std::size_t>(n))) break;
  }
  ::close(fd);
  // The descriptor is closed by now, but the buffers must still exist, since finish() may split a
  // deferred piece.
  return reader.finish(path->string(), error);
}

std::string event_log_tail_of(std::string_view path_text, std::string_view content, std::size_t piece) {
  TailReader reader;
  // A piece size of 0 would never advance the loop, so it is raised to 1. The result should not
  // depend on the size, as both the check and the tail carry their state across pieces.
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < content.size(); at += piece) {
    if (!reader.feed(content.data() + at, std::min(piece, content.size() - at))) break;
  }
  return reader.finish(path_text, std::nullopt);
}

std::string build_diag_report(const DiagOptions& options) {
  const DaemonConfig daemon = read_daemon_config(options.config_dir);
  cfg::Config effective;
  if (daemon.config) {
    // The secrets are replaced before a section is built, and the sections that print settings get
    // this copy. Code that adds a section should print from it and not from `daemon`.
    effective = redacted_config(*daemon.config);
  } else {
    // Without a loaded configuration the report shows default settings, and the config section
    // says why.
    effective.varimesh = cfg::default_varimesh_config();
  }

  std::string out = "===== Quonet diagnostic bundle =====\n\n";
  versions_section(out);
  config_section(out, daemon, effective);
  interfaces_section(out, effective);
  daemon_section(out, daemon, options);
  section(out, "System");
  out += system_facts() + "\n\n";
  section(out, "Recent events");
  out += event_log_tail(options.event_log) + "\n\n";
  out += "===== end of diagnostic bundle =====\n";
  return out;
}

std::expected<void, CommandError> run_diag(const DiagOptions& options) {
  const std::string report = build_diag_report(options);
  if (!options.output) {
    // fwrite may only fill the stdio buffer, so a full disk or a closed pipe can first show at the
    // flush; both have to succeed.
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
      return std::unexpected(CommandError::os(errno));
    }
    return {};
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(report.data());
  if (auto written = quonet_std::write_file_atomic(*options.output, quonet_core::ByteView(bytes, report.size()));
      !written) {
    return std::unexpected(CommandError::os(written.error().error.code));
  }
  // The notice goes to standard error, so nothing appears on standard output when the report is
  // sent to a file.
  std::fprintf(stderr, "wrote diagnostic bundle to %s (%zu bytes)\n", options.output->c_str(), report.size());
  return {};
}

}  // namespace quonet_cli
