// The results block: one section per phase group that ran, each judged.
// A verdict counts attempted sends: sends that all failed are a failure of
// the group, not an empty group.

#include <fmt/format.h>

#include "quonet_cli/selftest/results.h"
#include "quonet_cli/selftest/run_state.h"
#include "quonet_cli/tools/tool_runtime.h"

namespace quonet_cli::selftest {

namespace {

using quonet_std::lock_or_recover;

// Takes a string and not a char because the line-drawing characters passed in are several bytes
// long in UTF-8.
std::string ruler(std::string_view piece) {
  std::string line = "[selftest] ";
  for (int i = 0; i < 50; ++i) line += piece;
  return line + "\n";
}

double percent(std::uint64_t part, std::uint64_t whole) {
  // An empty group gives 0 instead of the NaN of a division by zero.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

// Without any attempt only the warnings decide; with nothing but failed sends the verdict is Fail.
// Otherwise the share received of the messages sent decides: 89 of 100 fails, 95 warns, and 99
// passes unless there is a warning. Failed sends do not lower this share; they count through the
// warning on the failure rate.
Verdict judge_link(const LinkFigures& f, const std::vector<std::string>& warnings) {
  if (f.sent == 0) {
    if (f.failures > 0) return Verdict::Fail;
    return warnings.empty() ? Verdict::Pass : Verdict::Warn;
  }
  const double received = percent(f.received, f.sent);
  if (f.received == 0 || received < 90.0) return Verdict::Fail;
  if (received < 99.0) return Verdict::Warn;
  return warnings.empty() ? Verdict::Pass : Verdict::Warn;
}

// More lenient than the link verdict on loss, but failed sends are part of the whole and late
// arrivals do not count. With 8 sent, 2 failed, 6 received and 1 late, 5 of 10 attempts are in
// time: exactly 50%, which passes without warnings.
Verdict judge_packet(const PacketFigures& f, const std::vector<std::string>& warnings) {
  const std::uint64_t attempts = f.sent + f.failures;
  if (attempts == 0) return warnings.empty() ? Verdict::Pass : Verdict::Warn;
  if (f.sent == 0) return Verdict::Fail;
  const std::uint64_t on_time = f.received > f.late ? f.received - f.late : 0;
  if (f.late < f.received && percent(on_time, attempts) >= 50.0) {
    return warnings.empty() ? Verdict::Pass : Verdict::Warn;
  }
  return Verdict::Fail;
}

LinkFigures link_figures(const SelftestCounters& c) {
  // The values are matched to the fields by position and nearly all are plain integers, so a
  // changed field order in the struct would swap figures without a compile error.
  return LinkFigures{sum(c.link_sent),    sum(c.link_received),  sum(c.link_confirmed),
                     sum(c.link_send_failures), c.link_corrupt, c.link_out_of_order,
                     c.link_duplicates,   c.link_stale_events,   c.link_recovered_events};
}

PacketFigures packet_figures(const SelftestCounters& c) {
  return PacketFigures{sum(c.packet_sent),     sum(c.packet_received), c.late,
                       sum(c.packet_send_failures), c.packet_corrupt, c.packet_out_of_order,
                       c.packet_duplicates};
}

// Judges while it prints, and the order matters: warnings are added first, then the verdict is
// taken, then the section is written. Each call appends to the lists in `run`, so a second call
// would repeat warnings and verdicts.
std::string results_block(RunState& run) {
  SelftestStats& stats = *run.stats;
  std::string out = ruler("═");
  out += fmt::format("[selftest]  Duration:      {:.1f}s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count());
  if (run.options.corrupt_every) out += fmt::format("[selftest]  Fault inject:  ~1 byte per {} bytes\n", *run.options.corrupt_every);

  if (run.modes.link_phase) {
    // The lock is held by a temporary and ends with this statement; the formatting below works on
    // the copy.
    const LinkFigures f = link_figures(lock_or_recover(stats.counters).get());
    // The rate is failures over successful sends, not over attempts: 3 failures beside 50 sent
    // give 6.0% and a warning. With nothing sent it stays 0, and the verdict itself turns the
    // failures into Fail.
    const double failure_rate = f.sent == 0 ? 0.0 : static_cast<double>(f.failures) / static_cast<double>(f.sent);
    if (failure_rate > 0.05) run.link_warnings.push_back(fmt::format("send fail rate {:.1f}%", failure_rate * 100.0));
    // Any warning in the list, from here or from before, lowers a Pass to Warn, so all of them
    // must be in place before the group is judged.
    if (f.recovered < f.stale) run.link_warnings.push_back(fmt::format("stale={} recovered={}", f.stale, f.recovered));
    if (f.corrupt > 0) run.link_warnings.push_back(fmt::format("corrupt={}", f.corrupt));
    if (f.duplicates > 0) run.link_warnings.push_back(fmt::format("duplicates={}", f.duplicates));
    if (f.out_of_order > 0) run.link_warnings.push_back(fmt::format("out_of_order={}", f.out_of_order));
    const Verdict verdict = judge_link(link_figures(lock_or_recover(stats.counters).get()), run.link_warnings);
    run.verdicts.push_back(verdict);
    const Pair retransmits = lock_or_recover(stats.counters)->link_retransmits;
    out += ruler("─");
    out += "[selftest]  RESULTS — Link Phase\n";
    out += fmt::format("[selftest]  Messages:      sent={} recv={} ({:.1f}%) ack={} ({:.1f}%)\n", f.sent, f.received,
                       percent(f.received, f.sent), f.confirmed, percent(f.confirmed, f.sent));
    out += fmt::format("[selftest]  Integrity:     corrupt={} out_of_order={} duplicates={}\n", f.corrupt,
                       f.out_of_order, f.duplicates);
    out += fmt::format("[selftest]  Send fails:    {} Busy\n", f.failures);
    out += fmt::format("[selftest]  Window:        final={} (max={})\n", run.window_final, run.window_max);
    out += fmt::format("[selftest]  Retransmits:   a={} b={} total={}\n", retransmits[0], retransmits[1],
                       sum(retransmits));
    out += fmt::format("[selftest]  Link events:   stale={} recovered={}\n", f.stale, f.recovered);
    // Printed only when a link death was recorded.
    if (auto death = read(stats.link_death)) out += fmt::format("[selftest]  Link death:    +{}s\n", *death);
    for (const std::string& warning : run.link_warnings) out += fmt::format("[selftest]  Warning:       {}\n", warning);
    out += fmt::format("[selftest]  Verdict:       {}\n", display_text(verdict));
  }

  if (run.modes.packet_phase) {
    const PacketFigures f = packet_figures(lock_or_recover(stats.counters).get());
    if (f.corrupt > 0) run.packet_warnings.push_back(fmt::format("corrupt={}", f.corrupt));
    if (f.duplicates > 0) run.packet_warnings.push_back(fmt::format("duplicates={}", f.duplicates));
    if (f.out_of_order > 0) run.packet_warnings.push_back(fmt::format("out_of_order={}", f.out_of_order));
    const Verdict verdict = judge_packet(packet_figures(lock_or_recover(stats.counters).get()), run.packet_warnings);
    run.verdicts.push_back(verdict);
    // Here recv means arrivals in time, set against attempts as in the verdict, while the link
    // section prints everything received against what was sent.
    const std::uint64_t on_time = f.received > f.late ? f.received - f.late : 0;
    out += ruler("─");
    out += "[selftest]  RESULTS — Single-Packet Phase\n";
    out += fmt::format("[selftest]  Messages:      sent={} recv={} ({:.1f}%) late={}\n", f.sent, on_time,
                       percent(on_time, f.sent + f.failures), f.late);
    out += fmt::format("[selftest]  Integrity:     corrupt={} out_of_order={} duplicates={}\n", f.corrupt,
                       f.out_of_order, f.duplicates);
    out += fmt::format("[selftest]  Send fails:    {} NoPath\n", f.failures);
    for (const std::string& warning : run.packet_warnings) {
      out += fmt::format("[selftest]  Warning:       {}\n", warning);
    }
    out += fmt::format("[selftest]  Verdict:       {}\n", display_text(verdict));
  }

  // Depends on a verdict being present and not on the mode. The exchange has already judged
  // itself, so its verdict is passed on unchanged.
  if (run.ratchet_verdict) {
    run.verdicts.push_back(*run.ratchet_verdict);
    out += ruler("─");
    out += fmt::format("[selftest]  RESULTS — Ratchet Phase ({})\n", run.options.mode);
    out += fmt::format("[selftest]  Verdict:       {}\n", display_text(*run.ratchet_verdict));
  }
  out += ruler("═");
  return out;
}

void print_results(RunState& run) { tools::write_stdout(results_block(run)); }

}  // namespace quonet_cli::selftest
