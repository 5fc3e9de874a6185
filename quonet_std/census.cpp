/*
 * Composes a text report that sets the node's own memory estimate against what the kernel and the
 * allocator report for the process. memory_census collects the readings, and build_memory_census
 * turns them into text without touching the system. The report grows in one string, and the node's
 * estimate is parsed back out of that string, so the diagnostic has to be in it first. A reading
 * that is missing or cannot be parsed is shown as unknown or n/a, or counts as empty, but without
 * a resident size the report ends after the diagnostic and the event log line.
 */
#include "quonet_std/census.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "quonet_std/event_log.h"

namespace quonet_std {

namespace {

// Turns the page counts of statm into bytes; the figures hold for a kernel with 4 KiB pages.
constexpr std::uint64_t CENSUS_PAGE = 4096;

// Streams to the end instead of asking for a size first, because files under /proc report a size
// of 0.
std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The whole text must be a number: "+12" gives 12, while "12kB", "-1", an empty text and a value
// beyond 64 bits give none.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The pieces are views into `line` and live only as long as its text. Runs of blanks yield no
// empty pieces; a newline is not a separator.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The key must equal everything before the first colon. From "VmSwap:     1024 kB" the result is
// 1024; the unit is dropped, so the caller has to scale it. The first matching line decides, even
// when its value does not parse.
std::optional<std::uint64_t> status_value(std::string_view status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    const auto nl = status.find('\n', pos);
    const std::string_view line = status.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? status.size() : nl + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    const auto tokens = split_blanks(line.substr(colon + 1));
    if (tokens.empty()) return std::nullopt;
    return parse_decimal(tokens[0]);
  }
  return std::nullopt;
}

struct Region {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t size;
  std::string path;
};

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A line such as "7f0000000000-7f0000021000 rw-p 00000000 00:00 0" splits into range, permissions,
// offset, device and inode, then an optional name. This one is kept with 0x21000 = 135168 bytes.
// Lines that do not parse are passed over.
std::vector<Region> anonymous_writable_regions(std::string_view maps) {
  std::vector<Region> out;
  std::size_t pos = 0;
  while (pos < maps.size()) {
    const auto nl = maps.find('\n', pos);
    const std::string_view line = maps.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? maps.size() : nl + 1;
    const auto tokens = split_blanks(line);
    if (tokens.size() < 5) continue;
    const auto dash = tokens[0].find('-');
    if (dash == std::string_view::npos) continue;
    const auto start = parse_hex(tokens[0].substr(0, dash));
    const auto end = parse_hex(tokens[0].substr(dash + 1));
    if (!start || !end) continue;
    // Inode 0 means that no file backs the region, and the second permission letter tells whether
    // it is writable.
    if (tokens[4] != "0" || tokens[1].size() < 2 || tokens[1][1] != 'w') continue;
    std::string path;
    for (std::size_t i = 5; i < tokens.size(); ++i) {
      if (!path.empty()) path += ' ';
      path += tokens[i];
    }
    const bool bracketed = path.size() >= 2 && path.front() == '[' && path.back() == ']';
    // Unnamed regions and bracketed ones such as [heap] and [stack] stay. The three names excluded
    // here are mapped by the kernel and are not the process's own memory.
    if (!path.empty() && (!bracketed || path == "[vvar]" || path == "[vdso]" || path == "[vsyscall]")) continue;
    out.push_back(Region{*start, *end, *end >= *start ? *end - *start : 0, std::move(path)});
  }
  return out;
}

// "=== Total estimated: 5000 bytes ===" gives 5000. The first occurrence of the key counts.
std::optional<std::uint64_t> estimate_in(std::string_view text) {
  constexpr std::string_view key = "=== Total estimated: ";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  const auto stop = rest.find_first_of(" \t\n\r");
  return parse_decimal(rest.substr(0, stop));
}

// Stops at 0, where an unsigned subtraction would wrap round to a huge number.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string event_log_census_line() {
  const EventLogCounters* c = event_log_counters();
  if (c == nullptr) return "event_log_sink: inactive\n";
  // Read before `queued`, so that a line queued and written between the two loads shows up as
  // pending and does not push `written` past `queued`. With 120 queued and 100 written, 20 are
  // pending.
  const std::uint64_t written = c->written.load(std::memory_order_acquire);
  const std::uint64_t queued = c->queued.load(std::memory_order_acquire);
  const std::uint64_t pending = minus(queued, written);
  return fmt::format("event_log_sink: {} pending lines, {} dropped, estimated {} bytes (queue cap {})\n", pending,
                     c->dropped.load(std::memory_order_acquire), pending * EVENT_LOG_LINE_ESTIMATE,
                     EVENT_LOG_QUEUE_CAP);
}

std::string build_memory_census(const CensusInputs& in) {
  std::string out = in.diagnostic;
  out += in.event_log_line;
  const auto statm_fields = in.statm ? split_blanks(*in.statm) : std::vector<std::string_view>{};
  // The second field of statm is the resident page count: 1200 pages give 4915200 bytes.
  const auto pages = statm_fields.size() >= 2 ? parse_decimal(statm_fields[1]) : std::nullopt;
  if (!pages) return out;
  const std::uint64_t rss = *pages * CENSUS_PAGE;
  fmt::format_to(std::back_inserter(out), "=== Process RSS: {} bytes ===\n", rss);
  const auto estimate = estimate_in(out);
  // An estimate above the resident size shows a gap of 0.
  if (estimate) fmt::format_to(std::back_inserter(out), "=== Census gap (RSS - estimated): {} bytes ===\n", minus(rss, *estimate));

  const auto swap_kb = in.status ? status_value(*in.status, "VmSwap") : std::nullopt;
  const auto threads = in.status ? status_value(*in.status, "Threads") : std::nullopt;
  auto regions = in.maps ? anonymous_writable_regions(*in.maps) : std::vector<Region>{};

  if (in.allocator) {
    const AllocatorTotals& a = *in.allocator;
    out += "=== Allocator: glibc mallinfo2 ===\n";
    fmt::format_to(std::back_inserter(out),
                   "allocator: arena={} ordblks={} hblks={} hblkhd={} uordblks={} fordblks={} keepcost={}\n", a.arena,
                   a.ordblks, a.hblks, a.hblkhd, a.uordblks, a.fordblks, a.keepcost);
  } else {
    out += "=== Allocator: no mallinfo2 on this libc ===\n";
    out += "allocator: unavailable (musl mallocng keeps no totals; read the Mappings section)\n";
  }
  out += threads ? fmt::format("threads: {}\n", *threads) : std::string("threads: unknown\n");

  std::uint64_t total = 0;
  for (const auto& r : regions) total += r.size;
  fmt::format_to(std::back_inserter(out), "=== Mappings: {} anonymous writable regions, {} bytes ===\n", regions.size(),
                 total);
  struct SizeClass {
    std::string_view name;
    std::uint64_t below;  // 0: no upper bound
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
  };
  // Must stay in ascending order, because the first class whose bound lies above the size takes
  // the region. A region of exactly 65536 bytes falls into the second class, and the last class
  // takes what is left.
  std::array<SizeClass, 5> classes = {{{"<64KiB", 65536},
                                       {"64KiB-1MiB", 1048576},
                                       {"1MiB-8MiB", 8388608},
                                       {"8MiB-64MiB", 67108864},
                                       {">=64MiB", 0}}};
  for (const auto& r : regions) {
    for (auto& c : classes) {
      if (c.below == 0 || r.size < c.below) {
        ++c.count;
        c.bytes += r.size;
        break;
      }
    }
  }
  for (const auto& c : classes) {
    fmt::format_to(std::back_inserter(out), "maps {}: {} regions, {} bytes\n", c.name, c.count, c.bytes);
  }
  // Regions of equal size keep their order from the maps text. At most ten are listed below.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.size > b.size; });
  for (std::size_t i = 0; i < regions.size() && i < 10; ++i) {
    const Region& r = regions[i];
    fmt::format_to(std::back_inserter(out), "maps largest: {:x}-{:x} {} bytes{}{}\n", r.start, r.end, r.size,
                   r.path.empty() ? "" : " ", r.path);
  }

  // VmSwap is in units of 1024 bytes. When it is missing, the sum uses 0 but the line prints n/a.
  const std::uint64_t swap = swap_kb ? *swap_kb * 1024 : 0;
  std::uint64_t remaining = rss + swap;
  out += fmt::format("gap: rss {} + swap {} = {}", rss, swap_kb ? std::to_string(swap) : std::string("n/a"), remaining);
  // Each term is taken from what the earlier ones left. Starting at 10000, a tracked amount of
  // 6000 prints "; - tracked 6000 = 4000", and the next term starts from 4000. A missing amount
  // changes nothing, and one larger than the rest leaves 0.
  const auto term = [&](std::string_view name, std::optional<std::uint64_t> amount) {
    if (!amount) {
      fmt::format_to(std::back_inserter(out), "; - {} n/a", name);
      return;
    }
    remaining = minus(remaining, *amount);
    fmt::format_to(std::back_inserter(out), "; - {} {} = {}", name, *amount, remaining);
  };
  term("tracked", estimate);
  term("live", std::nullopt);
  term("allocator free",
       in.allocator ? std::optional<std::uint64_t>(in.allocator->fordblks + in.allocator->keepcost) : std::nullopt);
  term("mmapped", in.allocator ? std::optional<std::uint64_t>(in.allocator->hblkhd) : std::nullopt);
  fmt::format_to(std::back_inserter(out), "; unaccounted {}\n", remaining);
  return out;
}

std::string memory_census(const std::function<std::string()>& diagnostic) {
  CensusInputs in;
  // An empty function is allowed and gives an empty diagnostic; calling it would throw. Without an
  // estimate the gap line is left out and the tracked term reads n/a.
  in.diagnostic = diagnostic ? diagnostic() : std::string();
  in.event_log_line = event_log_census_line();
  // The resident size is read last, so that it already holds the pages of
  // the other readings' buffers.
  in.maps = read_text_file("/proc/self/maps");
  in.status = read_text_file("/proc/self/status");
  in.statm = read_text_file("/proc/self/statm");
  const struct mallinfo2 m = ::mallinfo2();
  // Filled on every call here, so the report's branch without totals serves only inputs built
  // elsewhere.
  in.allocator = AllocatorTotals{m.arena, m.ordblks, m.hblks, m.hblkhd, m.uordblks, m.fordblks, m.keepcost};
  return build_memory_census(in);
}

}  // namespace quonet_std
