/*
 * Keeps a record for each interface with its settings, budgets, announce queue and tunnel, and
 * answers from these records which interfaces a broadcast skips and how an interface is named in
 * the log. Setters go through interface_record, which creates a missing record, while queries go
 * through find_interface and treat a missing one as having nothing set. Alongside, it thins the
 * log lines that peers can cause: pass_peer_line picks the counters to charge, and the tell
 * functions later write what was held back. register_interface and forget_interface tie the two
 * together by counting how many interfaces share a server's counters.
 */
#include "quonet_core/transport/transport.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/operations.h"

namespace quonet_core::transport {

namespace {

// Destination hash of one of the transport's control destinations: an app
// name with aspects and no identity.
Hash16 control_destination_hash(std::string_view full_name) {
  // The name is hashed in full, then the first 10 bytes of that digest are hashed again. Another
  // prefix length would give both control destinations a different address.
  Hash32 name = full_hash(as_bytes(full_name));
  return truncated_hash(ByteView(name.data(), 10));
}

// A cost as a ratio, so that two costs compare exactly in integers, without division or rounding.
struct Fraction {
  std::uint64_t numerator;
  std::uint64_t denominator;
};

// A cost of kind 1 is (b/a) squared; any other kind is its hop count over 1. With a = 2 and b = 6
// the result is 36/4, which ranks level with 9 hops.
Fraction cost_fraction(const PathCost& cost) {
  if (cost.kind != 1) return {cost.hops, 1};
  // A zero `a` would make the denominator zero, and such a cost could then compare wrongly. It
  // gets 2^32 - 1 instead, the largest numerator that the bound in path_cost_less admits.
  if (cost.a == 0) return {4294967295ULL, 1};
  return {std::uint64_t{cost.b} * cost.b, std::uint64_t{cost.a} * cost.a};
}

// Where each thinned line is written, and the words its held count is told
// with.
struct PeerLineSpec {
  std::string_view target;
  log::Level level;
  std::string_view what;
};
// Rows are found by the numeric value of PeerLine, so their order must follow that enum; otherwise
// a count is told under another line's words.
constexpr std::array<PeerLineSpec, PEER_LINE_COUNT> PEER_LINE_SPECS = {{
    {"quonet_core::node", log::Level::Warn, "Dropped link request"},
    {"quonet_core::node", log::Level::Warn, "Cannot re-send proof: no attached interface"},
    {log::TRANSPORT, log::Level::Warn, "Dropped LRPROOF, malformed proof size"},
    {log::TRANSPORT, log::Level::Warn, "forwarding LRPROOF without signature validation"},
    {log::TRANSPORT, log::Level::Warn, "Dropped LRPROOF, malformed Ed25519 key"},
    {log::TRANSPORT, log::Level::Warn, "Dropped LRPROOF, signature verification failed"},
    {log::TRANSPORT, log::Level::Warn, "LRPROOF hop asymmetry"},
}};

// Writes the held count of each line `take` gives one for; with the name
// of the interface (or server) the lines are about, when they are about one.
template <typename Take>
void tell_held(const Transport& transport, PeerLineLogs& logs, std::optional<std::string_view> label, Take take) {
  for (std::size_t i = 0; i < PEER_LINE_COUNT; ++i) {
    const std::optional<std::uint64_t> held = take(logs[i]);
    // None means the line is not due yet and 0 means nothing was held back; neither is worth a log
    // line.
    if (!held || *held == 0) continue;
    const PeerLineSpec& spec = PEER_LINE_SPECS[i];
    const std::string line = ThinnedLog::held_line(spec.what, *held);
    if (label) {
      transport.logger.sentence(spec.target, spec.level, line, {{"iface", std::string(*label)}});
    } else {
      transport.logger.message(spec.target, spec.level, line);
    }
  }
}

// tell_held_lines asks this before it drops a server's counters, so a single line that is not
// quiet keeps the whole set.
bool all_quiet(const PeerLineLogs& logs, ThinnedLog::TimePoint now) {
  return std::ranges::all_of(logs, [now](const ThinnedLog& log) { return log.quiet(now); });
}

}  // namespace

// The order is strict: equal costs give false both ways. For 3 hops against kind 1 with a = 2 and
// b = 4, the fractions are 3/1 and 16/4, so 3 * 4 = 12 is compared with 1 * 16 = 16 and the 3 hops
// are cheaper.
bool path_cost_less(const PathCost& a, const PathCost& b) {
  // Numerators and denominators are below 2^32, so the cross products fit.
  Fraction x = cost_fraction(a), y = cost_fraction(b);
  return x.numerator * y.denominator < x.denominator * y.numerator;
}

// Defaults fill only the gaps, and only when `enabled` is set. Settings that give just a target of
// 60 come out as 60, 0 and 5 when enabled; otherwise the two gaps stay open.
AnnounceRatePolicy announce_rate_policy(const std::optional<AnnounceRatePolicy>& settings, bool enabled) {
  AnnounceRatePolicy policy = settings.value_or(AnnounceRatePolicy{});
  if (enabled) {
    if (!policy.target_secs) policy.target_secs = 3600;
    if (!policy.penalty_secs) policy.penalty_secs = 0;
    if (!policy.grace) policy.grace = 5;
  }
  return policy;
}

// The transport id is read from the member `identity`, because the parameter has already been
// moved from. This relies on `identity` being declared before `transport_id` in the class.
Transport::Transport(TransportConfig config_, const Clock& clock_, Storage storage_, Identity identity_)
    : config(config_),
      identity(std::move(identity_)),
      transport_id(identity.hash()),
      storage(std::move(storage_)),
      clock(clock_),
      path_request_destination(control_destination_hash("vnstransport.path.request")),
      tunnel_synthesize_destination(control_destination_hash("vnstransport.tunnel.synthesize")) {}

// May be called again for a known interface. The name is replaced, but a setting left empty keeps
// its recorded value, so clearing one takes the matching setter.
void Transport::register_interface(InterfaceId interface, std::string name, InterfaceSettings settings) {
  InterfaceRecord& record = interface_record(interface);
  record.name = std::move(name);
  // Kept on a repeated call, so registered_at stays the time of the first registration.
  if (!record.ingress) record.ingress = IngressState{.registered_at = clock.now_ms()};
  if (settings.mode) record.mode = settings.mode;
  if (settings.kind) record.kind = settings.kind;
  if (settings.mtu) record.mtu = settings.mtu;
  if (settings.ifac) record.ifac = std::move(settings.ifac);
  if (settings.bitrate) record.bitrate = settings.bitrate;
  if (settings.announce_rate) record.announce_rate = settings.announce_rate;
  if (settings.local_client) record.local_client = true;
  // An interface joins a server once. Counting it again on a repeated call would leave the count
  // above zero after forget_interface, and the server's lines would never be dropped.
  if (settings.server && !record.server) {
    ServerPeerLines& lines = server_lines[settings.server->id];
    lines.name = std::move(settings.server->name);
    ++lines.interfaces;
    record.server = settings.server->id;
  }
}

// Clears the ifac alone; the other settings and the held log counts stay until forget_interface.
void Transport::remove_interface_state(InterfaceId interface) {
  if (InterfaceRecord* record = find_interface(interface)) record->ifac.reset();
}

// Call void_interface_tunnel before this if the interface carries a tunnel, since that method
// finds the tunnel through the record erased here. An unknown interface is ignored.
void Transport::forget_interface(InterfaceId interface) {
  if (InterfaceRecord* record = find_interface(interface)) {
    if (record->server) {
      // The server's lines go on counting; their window tells what they hold.
      if (auto it = server_lines.find(*record->server); it != server_lines.end() && it->second.interfaces > 0) {
        --it->second.interfaces;
      }
    } else {
      // Both the counts and the name in the label live in the record, so they must be told before
      // it is erased.
      tell_held(*this, record->peer_lines, interface_label(interface), [](ThinnedLog& log) { return log.take_held(); });
    }
  }
  interfaces.erase(interface);
}

// Charges one occurrence of `line` and passes on what its ThinnedLog answers. None also comes back
// when the logger would not write the line at all.
std::optional<std::string> Transport::pass_peer_line(PeerLine line, InterfaceId interface, std::uint64_t now_ms) {
  const auto index = static_cast<std::size_t>(line);
  const PeerLineSpec& spec = PEER_LINE_SPECS[index];
  // Tested first, so a line that is switched off leaves its counters untouched.
  if (!logger.enabled(spec.target, spec.level)) return std::nullopt;
  InterfaceRecord* record = find_interface(interface);
  // Interfaces of one server share the server's counters, so a line repeated across many of them
  // is thinned as one. An interface without a record falls back to the common set.
  PeerLineLogs* logs = record != nullptr ? &record->peer_lines : &unregistered_peer_lines;
  if (record != nullptr && record->server) {
    if (auto it = server_lines.find(*record->server); it != server_lines.end()) logs = &it->second.lines;
  }
  return (*logs)[index].pass(ThinnedLog::at_ms(now_ms));
}

void Transport::tell_held_lines(std::uint64_t now_ms) {
  const auto now = ThinnedLog::at_ms(now_ms);
  const auto due = [now](ThinnedLog& log) { return log.take_due(now); };
  for (auto& [id, record] : interfaces) {
    // Interfaces with a server are charged to the server's counters, which the next loop tells
    // once instead of once per interface.
    if (!record.server) tell_held(*this, record.peer_lines, interface_label(id), due);
  }
  for (auto it = server_lines.begin(); it != server_lines.end();) {
    tell_held(*this, it->second.lines, it->second.name, due);
    // Forgotten only once forgetting it loses no count and opens no window.
    if (it->second.interfaces == 0 && all_quiet(it->second.lines, now)) {
      it = server_lines.erase(it);
    } else {
      ++it;
    }
  }
  // Not one interface's: told without one.
  tell_held(*this, unregistered_peer_lines, std::nullopt, due);
}

// Unlike tell_held_lines, this does not wait for a line to fall due, and it leaves the server
// entries in place even when no interface uses them.
void Transport::tell_every_held_line() {
  const auto all = [](ThinnedLog& log) { return std::optional<std::uint64_t>(log.take_held()); };
  for (auto& [id, record] : interfaces) {
    if (!record.server) tell_held(*this, record.peer_lines, interface_label(id), all);
  }
  for (auto& [id, lines] : server_lines) tell_held(*this, lines.lines, lines.name, all);
  tell_held(*this, unregistered_peer_lines, std::nullopt, all);
}

// An unknown id gets an empty record, so a setter may run before register_interface, which then
// keeps what was set unless its own settings replace it.
InterfaceRecord& Transport::interface_record(InterfaceId interface) { return interfaces[interface]; }

const InterfaceRecord* Transport::find_interface(InterfaceId interface) const {
  auto it = interfaces.find(interface);
  return it == interfaces.end() ? nullptr : &it->second;
}

InterfaceRecord* Transport::find_interface(InterfaceId interface) {
  auto it = interfaces.find(interface);
  return it == interfaces.end() ? nullptr : &it->second;
}

// An empty value clears the mode, which lifts its limits in mode_allows_announce. The setters for
// kind, MTU, ifac, bitrate and announce rate clear in the same way.
void Transport::set_interface_mode(InterfaceId interface, std::optional<std::uint8_t> mode) {
  interface_record(interface).mode = mode;
}

void Transport::set_interface_kind(InterfaceId interface, std::optional<std::uint8_t> kind) {
  interface_record(interface).kind = kind;
}

void Transport::set_interface_mtu(InterfaceId interface, std::optional<std::uint32_t> mtu) {
  interface_record(interface).mtu = mtu;
}

void Transport::set_interface_ifac(InterfaceId interface, std::optional<IfacIdentity> ifac) {
  interface_record(interface).ifac = std::move(ifac);
}

void Transport::set_interface_bitrate(InterfaceId interface, std::optional<InterfaceBitrate> bitrate) {
  interface_record(interface).bitrate = bitrate;
}

void Transport::set_announce_rate_policy(InterfaceId interface, std::optional<AnnounceRatePolicy> policy) {
  interface_record(interface).announce_rate = policy;
}

void Transport::set_interface_down(InterfaceId interface, bool down) { interface_record(interface).down = down; }

void Transport::set_local_client(InterfaceId interface, bool local_client) {
  interface_record(interface).local_client = local_client;
}

// One interface is remembered, so a second call replaces the first. The change to the
// configuration covers the whole transport, not just this interface.
void attach_to_shared_instance(Transport& transport, InterfaceId interface) {
  transport.shared_instance_interface = interface;
  // Each copy it sent back would reach its daemon as a path into a program
  // that forwards nothing.
  transport.config.enable_transport = false;
}

void Transport::set_interface_peer_count(InterfaceId interface, std::uint64_t peers) {
  interface_record(interface).peer_count = peers;
}

void Transport::set_interface_hash(InterfaceId interface, std::optional<Hash32> hash) {
  interface_record(interface).hash = hash;
}

bool Transport::is_local_client(InterfaceId interface) const {
  const InterfaceRecord* record = find_interface(interface);
  return record != nullptr && record->local_client;
}

bool Transport::has_local_clients() const {
  for (const auto& [id, record] : interfaces) {
    if (record.local_client) return true;
  }
  return false;
}

std::vector<InterfaceId> Transport::local_client_ids() const {
  std::vector<InterfaceId> ids;
  for (const auto& [id, record] : interfaces) {
    if (record.local_client) ids.push_back(id);
  }
  return ids;
}

bool Transport::is_down(InterfaceId interface) const {
  const InterfaceRecord* record = find_interface(interface);
  return record != nullptr && record->down;
}

bool Transport::is_duty_held(InterfaceId interface) const {
  const InterfaceRecord* record = find_interface(interface);
  return record != nullptr && record->duty_hold;
}

// Interfaces without an ifac get no entry, so a failed lookup in the table means that none is set.
IfacTable Transport::ifac_table() const {
  IfacTable table;
  for (const auto& [id, record] : interfaces) {
    if (record.ifac) table.emplace(id, *record.ifac);
  }
  return table;
}

// A bitrate of 0 removes the queue instead of keeping one that could not be paced.
void Transport::configure_announce_queue(InterfaceId interface, std::uint32_t bitrate) {
  if (bitrate == 0) {
    drop_announce_queue(interface);
    return;
  }
  // A new queue is built even where one exists, so changing the bitrate discards the announces
  // still waiting.
  AnnounceQueue& queue = interface_record(interface).announce_queue.emplace();
  queue.items.clear();
  queue.next_tx_at = 0;
  queue.bitrate = bitrate;
  queue.cap_percent = 2;
}

void Transport::drop_announce_queue(InterfaceId interface) {
  if (InterfaceRecord* record = find_interface(interface)) record->announce_queue.reset();
}

// Cuts the link from both ends, the record's tunnel id and the tunnel's interface, but keeps the
// tunnel entry itself.
void Transport::void_interface_tunnel(InterfaceId interface) {
  InterfaceRecord* record = find_interface(interface);
  if (record == nullptr || !record->tunnel) return;
  // Copied out because the reset below destroys the stored id, which the lookup and the log event
  // still need.
  const Hash32 tunnel_id = *record->tunnel;
  record->tunnel.reset();
  auto tunnel = tunnels.find(tunnel_id);
  if (tunnel == tunnels.end()) return;
  tunnel->second.interface.reset();
  logger.event(log::TRANSPORT, log::Level::Debug, "TUNNEL_VOIDED",
               {{"tunnel", to_hex(tunnel_id)}, {"iface", log_safe_text(interface_label(interface))}});
}

// Returns whether a value was there before, and a stored 0 counts as one: setting 0 and then 5 on
// a fresh record returns false, then true.
bool Transport::set_interface_budget(BudgetTable table, InterfaceId interface, std::uint64_t value) {
  InterfaceRecord& record = interface_record(interface);
  auto& target = table == BudgetTable::ReadyAt ? record.ready_at : record.frame_airtime;
  const bool replaced = target.has_value();
  target = value;
  return replaced;
}

// Releasing a hold on an unknown interface does nothing, while setting one creates the record.
void Transport::set_interface_duty_hold(InterfaceId interface, bool held) {
  if (held) {
    interface_record(interface).duty_hold = true;
  } else if (InterfaceRecord* record = find_interface(interface)) {
    record->duty_hold = false;
  }
}

// Decides by interface mode whether an announce for `destination` may go out. Roaming and boundary
// interfaces also look at where the path was learned: a path from a boundary interface may go out
// on another boundary one but not on a roaming one, and a path from a roaming interface on
// neither.
bool Transport::mode_allows_announce(InterfaceId interface, const Hash16& destination, bool local) const {
  auto mode_of = [this](InterfaceId id) -> std::optional<std::uint8_t> {
    const InterfaceRecord* record = find_interface(id);
    if (record == nullptr) return std::nullopt;
    return record->mode;
  };
  auto mode = mode_of(interface);
  // No record and no mode look the same here, and both leave the interface unrestricted.
  if (!mode) return true;
  switch (*mode) {
    case static_cast<std::uint8_t>(InterfaceMode::Full):
    case static_cast<std::uint8_t>(InterfaceMode::PointToPoint):
    case static_cast<std::uint8_t>(InterfaceMode::Gateway):
      return true;
    // A mode of 0 is a set value and refuses, unlike an empty mode. These two refuse local
    // announces as well.
    case 0:
    case static_cast<std::uint8_t>(InterfaceMode::AccessPoint):
      return false;
    case static_cast<std::uint8_t>(InterfaceMode::Roaming):
    case static_cast<std::uint8_t>(InterfaceMode::Boundary): {
      if (local) return true;
      auto path = storage.get_path(destination);
      // Without a path there is no source interface to judge by, so the announce is held back. A
      // path whose interface has no mode is let through below.
      if (!path) return false;
      auto path_mode = mode_of(path->interface);
      if (!path_mode) return true;
      if (*path_mode == static_cast<std::uint8_t>(InterfaceMode::Roaming)) return false;
      // A roaming interface does not carry announces learned on boundary interfaces either.
      return !(*mode == static_cast<std::uint8_t>(InterfaceMode::Roaming) &&
               *path_mode == static_cast<std::uint8_t>(InterfaceMode::Boundary));
    }
    default:
      return true;  // values above 6 are not modes that restrict anything
  }
}

std::vector<InterfaceId> Transport::broadcast_skip_list(const Hash16& destination, bool local) const {
  std::vector<InterfaceId> skipped;
  for (const auto& [id, record] : interfaces) {
    if (!record.mode && !record.duty_hold) continue;
    // A duty hold stops only announces that are not local, whereas the mode rule applies to both
    // kinds.
    if ((!local && record.duty_hold) || !mode_allows_announce(id, destination, local)) skipped.push_back(id);
  }
  return skipped;
}

// An interface without a record or a name is still told apart by its number: 7 becomes "iface:7".
std::string Transport::interface_label(InterfaceId interface) const {
  const InterfaceRecord* record = find_interface(interface);
  if (record != nullptr && record->name) return *record->name;
  return "iface:" + std::to_string(interface);
}

std::string Transport::interface_label(std::optional<InterfaceId> interface) const {
  return interface ? interface_label(*interface) : std::string("None");
}

}  // namespace quonet_core::transport
