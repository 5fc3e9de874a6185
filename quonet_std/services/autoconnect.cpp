/*
 * Keeps a bounded set of TCP clients open to discovered listeners. autoconnect_job runs
 * autoconnect_pass, which first settles the entries held in AutoconnectState and then fills free
 * slots through connect_discovered_interface; from the pass's count of online entries the job
 * decides whether bootstrap interfaces are dropped or wanted back. Teardowns are only returned as
 * ids, and the caller has to carry them out. Entries, backoff and records are matched by the
 * endpoint key, not by name.
 */
#include "quonet_std/services/autoconnect.h"

#include <algorithm>
#include <utility>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/config/interface_types.h"
#include "quonet_std/text_render.h"

namespace quonet_std::services {

namespace {

namespace log = quonet_core::log;

bool autoconnect_has_key(const std::vector<AutoconnectEntry>& entries, const quonet_core::Hash32& key) {
  return std::any_of(entries.begin(), entries.end(), [&](const AutoconnectEntry& e) { return e.key == key; });
}

// The view points into the caller's string and must not outlive it. An absent text stays absent,
// which the key derivation gets as something other than an empty one.
std::optional<quonet_core::ByteView> autoconnect_text_bytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
}

}  // namespace

std::optional<AutoconnectEndpoint> autoconnect_endpoint(const DiscoveredInterface& record) {
  if (record.type != config::TCP_SERVER_TYPE && record.type != "BackboneInterface") return std::nullopt;
  if (!record.reachable_on || record.reachable_on->empty() || !record.port) return std::nullopt;
  // Port 0 cannot be connected to.
  if (*record.port == 0 || *record.port > 65535) return std::nullopt;
  AutoconnectEndpoint out;
  out.host = *record.reachable_on;
  // The range was checked above because the record's port is wider than 16 bits: 65536 would
  // narrow to 0 here.
  out.port = static_cast<std::uint16_t>(*record.port);
  // No lookup is made, so a host name and the address behind it give two different keys and count
  // as two endpoints.
  out.key = driver::endpoint_hash(out.host, true, out.port);
  return out;
}

// The access code is settled first, so a refused record uses up no interface id and starts no
// client. next_interface_id must be set; the factory, the sender and the raw pointers may be
// absent.
std::optional<InterfaceId> connect_discovered_interface(AutoconnectContext& context, const std::string& name,
                                                        const AutoconnectEndpoint& endpoint,
                                                        const DiscoveredInterface& record) {
  std::optional<quonet_core::IfacIdentity> ifac;
  std::string_view ifac_origin;
  std::optional<std::string_view> refusal;
  // The record's own access-code material comes first, then the identity of the interface that
  // heard the announce. Material that yields no key is a refusal and does not fall back to the
  // second source. With neither source and no other access code on this node, both ifac and
  // refusal stay empty and the client connects without one.
  if (record.ifac_netname || record.ifac_netkey) {
    auto derived = quonet_core::derive_ifac_identity(autoconnect_text_bytes(record.ifac_netname),
                                                     autoconnect_text_bytes(record.ifac_netkey),
                                                     AUTOCONNECT_IFAC_SIZE);
    if (derived) {
      ifac = std::move(*derived);
      ifac_origin = "advertised by the discovered peer";
    } else {
      refusal = "the record advertises IFAC material we cannot derive a key from";
    }
  } else if (const auto* table = context.hearing_ifac;
             table != nullptr && table->find(record.discovery_hash) != table->end()) {
    ifac = table->at(record.discovery_hash);
    ifac_origin = "inherited from the hearing interface";
  } else if (context.other_ifac) {
    refusal = "this node runs IFAC, but the record advertises none and the announce was not heard on an "
              "IFAC-protected interface";
  }
  if (refusal) {
    // An access-code network is never joined in the clear.
    const bool first = context.refusal_logged == nullptr || context.refusal_logged->insert(record.discovery_hash).second;
    // Insertion succeeds only the first time, so a record refused on pass after pass is logged
    // once; without the set it is logged each time.
    if (first) {
      log::messagef(AUTOCONNECT_LOG, log::Level::Warn, "discovery: NOT auto-connecting {} \"{}\" at {}:{}: {} (fail closed)",
                    record.type, record.name, endpoint.host, endpoint.port, *refusal);
    }
    return std::nullopt;
  }

  interfaces::tcp::TcpClientSettings s;
  std::error_code not_literal;
  const asio::ip::address literal = asio::ip::make_address(endpoint.host, not_literal);
  // An error from make_address only means that the host is not an address literal; it is then
  // passed on as "host:port" for the client to resolve.
  if (!not_literal) {
    s.target = asio::ip::tcp::endpoint(literal, endpoint.port);
  } else {
    s.target_host = fmt::format("{}:{}", endpoint.host, endpoint.port);
  }
  // Taking the number also reserves it: an id whose client fails to start is not handed out again.
  const InterfaceId id = context.next_interface_id->fetch_add(1);
  s.name = name;
  s.id = id;
  s.buffer_size = AUTOCONNECT_QUEUE_FRAMES;
  s.reconnect_interval = std::chrono::seconds(5);
  s.connect_timeout = std::chrono::seconds(5);
  s.max_reconnect_delay = std::chrono::seconds(60);
  s.reconnect_notices = context.reconnected_tx;
  s.tunnel_notices = context.tunnel_notice_tx;
  s.socket_hook = context.socket_hook;
  // Entered before the client starts and before the event loop can receive it; both failure paths
  // below take the id out again.
  if (context.auto_ids != nullptr) context.auto_ids->insert(id);
  auto spawned = context.factory ? context.factory->spawn_tcp_client(context.executor, std::move(s))
                                 : driver::real_interface_factory()->spawn_tcp_client(context.executor, std::move(s));
  const auto forget = [&] {
    if (context.auto_ids != nullptr) context.auto_ids->erase(id);
  };
  if (!spawned) {
    log::messagef(AUTOCONNECT_LOG, log::Level::Warn, "discovery: auto-connect \"{}\" could not start: {}", record.name,
                  spawned.error().text());
    forget();
    return std::nullopt;
  }
  if (context.transport_enabled) spawned->mode_byte = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Gateway);
  if (ifac) {
    spawned->ifac = std::move(ifac);
    log::messagef(AUTOCONNECT_LOG, log::Level::Info, "discovery: auto-connect \"{}\" carries IFAC ({})", record.name,
                  ifac_origin);
  }
  // The send does not wait, and any result but Sent gives the interface up. No entry or backoff is
  // made for it, so a later pass may try the record again.
  if (!context.new_interface_tx || context.new_interface_tx->try_send(std::move(*spawned)) != driver::TrySend::Sent) {
    forget();
    return std::nullopt;
  }
  return id;
}

// The records must come best first, since free slots go to the earliest eligible ones. now has to
// be from the same clock as the times kept in the state.
std::vector<InterfaceId> autoconnect_pass(AutoconnectState& state, const std::vector<DiscoveredInterface>& records,
                                          AutoconnectContext& context, double now) {
  // Filled from records of non-transport nodes too: losing the transport flag stops new
  // connections to an endpoint but does not end an existing one.
  std::set<quonet_core::Hash32> discovered_keys;
  for (const DiscoveredInterface& r : records) {
    if (auto endpoint = autoconnect_endpoint(r)) discovered_keys.insert(endpoint->key);
  }

  std::vector<InterfaceId> teardown;
  // Endpoints given up in this pass are not connected again in the same pass, while their old
  // interface is still waiting for its teardown.
  std::set<quonet_core::Hash32> removed;
  std::vector<AutoconnectEntry> kept;
  for (AutoconnectEntry& entry : state.entries) {
    if (!discovered_keys.contains(entry.key)) {
      teardown.push_back(entry.id);
      removed.insert(entry.key);
      continue;
    }
    const bool online = context.is_online && context.is_online(entry.id);
    if (online) {
      entry.up = true;
      if (!entry.has_been_online) {
        // The first time online wipes the failures of earlier attempts, so a later backoff starts
        // counting from one.
        entry.has_been_online = true;
        state.backoff.erase(entry.key);
      }
    } else if (entry.up) {
      // The down time runs from the pass that notices it. A new entry starts as up, so one made at
      // 100 and first found offline at 105 is kept until a pass at 117 or later; starting it as
      // down since 0 would end it at once.
      entry.up = false;
      entry.down_since = now;
    }
    if (!entry.up && now - entry.down_since >= AUTOCONNECT_DOWN_SECS) {
      // Only an endpoint that never came up is backed off. One that worked and then dropped may be
      // connected again on the next pass.
      if (!entry.has_been_online) {
        AutoconnectBackoff& b = state.backoff[entry.key];
        if (b.failures < UINT32_MAX) ++b.failures;
        b.next_try = now + driver::autoconnect_backoff_secs(b.failures);
      }
      teardown.push_back(entry.id);
      removed.insert(entry.key);
      continue;
    }
    kept.push_back(entry);
  }
  state.entries = std::move(kept);
  // Backoff lasts only while the endpoint is still discovered, which bounds the map; an endpoint
  // that returns later starts without failures.
  std::erase_if(state.backoff, [&](const auto& item) { return !discovered_keys.contains(item.first); });
  // Counted before new clients are opened, so a client started below counts from the next pass at
  // the earliest.
  state.connected = static_cast<std::size_t>(std::count_if(
      state.entries.begin(), state.entries.end(),
      [&](const AutoconnectEntry& e) { return context.is_online && context.is_online(e.id); }));

  for (const DiscoveredInterface& record : records) {
    // Entries that are offline but not yet given up hold their slot as well. With a limit of 0
    // nothing is opened.
    if (state.entries.size() >= state.limit) break;
    if (!record.transport) continue;
    const auto endpoint = autoconnect_endpoint(record);
    if (!endpoint) {
      if (record.type == config::I2P_TYPE && state.i2p_warned.insert(record.discovery_hash).second) {
        log::message(AUTOCONNECT_LOG, log::Level::Warn,
                     "discovery: auto-connecting discovered I2P interfaces is not yet implemented; obtain the config "
                     "entry and add it manually via `qnstatus -D`");
      }
      continue;
    }
    if (removed.contains(endpoint->key)) continue;
    if (auto b = state.backoff.find(endpoint->key); b != state.backoff.end() && b->second.next_try > now) continue;
    // Several records can name one endpoint; the first in the order gets the connection, and its
    // new entry makes the later ones stop here.
    if (autoconnect_has_key(state.entries, endpoint->key)) continue;
    // The record keeps the name as announced (its discovery hash is made
    // over it); the interface's own name, shown and logged everywhere,
    // carries no control character.
    const auto id = connect_discovered_interface(
        context, fmt::format("autoconnect/{}", escape_steering(record.name, Tabs::Replaced)), *endpoint, record);
    if (!id) continue;
    log::messagef(AUTOCONNECT_LOG, log::Level::Info, "discovery: auto-connecting {} \"{}\" at {}:{}", record.type,
                  record.name, endpoint->host, endpoint->port);
    state.entries.push_back(AutoconnectEntry{*id, endpoint->key, true, 0, false});
  }
  return teardown;
}

DiscoveryJobResult autoconnect_job(AutoconnectState& state, std::vector<BootstrapInterface>& bootstrap,
                                   const std::vector<DiscoveredInterface>& records, AutoconnectContext& context,
                                   double now) {
  DiscoveryJobResult out;
  for (const InterfaceId id : autoconnect_pass(state, records, context, now)) {
    out.teardowns.push_back({id, "auto-connected"});
    // The id leaves the set now, although the interface itself lives until the caller acts on the
    // teardown.
    if (context.auto_ids != nullptr) context.auto_ids->erase(id);
  }
  if (state.limit == 0) return out;
  const auto attached = static_cast<std::size_t>(std::count_if(
      bootstrap.begin(), bootstrap.end(), [](const BootstrapInterface& b) { return !b.attached.empty(); }));
  // With a limit of 3, three online clients detach the bootstrap interfaces, and none online with
  // none attached asks for them back. One or two online change nothing, which keeps the node from
  // switching to and fro around a single threshold.
  if (attached > 0 && state.connected >= state.limit) {
    for (BootstrapInterface& b : bootstrap) {
      for (const InterfaceId id : b.attached) out.teardowns.push_back({id, "bootstrap-only"});
      b.attached.clear();
    }
  } else if (attached == 0 && state.connected == 0 && !bootstrap.empty()) {
    out.reattach_bootstrap = true;
  }
  return out;
}

std::vector<InterfaceId> reattach_bootstrap_interface(const BootstrapInterface& bootstrap, const BootstrapBuild& build,
                                                      const interfaces::NewInterfaceSender& new_interface_tx) {
  std::vector<InterfaceId> attached;
  auto built = build(bootstrap.index, bootstrap.config);
  if (!built) {
    log::messagef(AUTOCONNECT_LOG, log::Level::Warn, "could not re-attach bootstrap-only interface '{}': {}",
                  bootstrap.name, built.error().text());
    return attached;
  }
  for (driver::InterfaceEntry& entry : *built) {
    // Read before the entry is moved into the send.
    const InterfaceId id = entry.interface_id;
    if (!new_interface_tx || new_interface_tx->try_send(std::move(entry)) != driver::TrySend::Sent) {
      log::messagef(AUTOCONNECT_LOG, log::Level::Warn,
                    "could not re-attach bootstrap-only interface '{}': the event loop is not accepting interfaces",
                    bootstrap.name);
      // The remaining entries are dropped, but those already handed over stay with the event loop,
      // so their ids are still returned.
      break;
    }
    attached.push_back(id);
  }
  if (!attached.empty()) {
    log::messagef(AUTOCONNECT_LOG, log::Level::Info,
                  "discovery: no auto-discovered interface is connected, re-establishing bootstrap-only interface '{}'",
                  bootstrap.name);
  }
  return attached;
}

}  // namespace quonet_std::services
