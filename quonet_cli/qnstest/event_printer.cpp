/*
 * Turns node events into terminal notices and keeps the shared session state in step with them.
 * print_events awaits one event at a time and passes it to event_notice, which tests the event
 * types in turn, updates the peer table or the active link under the state's mutex, and returns
 * the text to print, if there is one. The command loop reads that same state, so a peer must
 * appear here before it can be linked or targeted.
 */
#include "quonet_cli/qnstest/event_printer.h"

#include <fmt/format.h>

#include "quonet_cli/qnstest/app_data_text.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::qnstest {

namespace {

namespace ev = quonet_core::node::event;
using quonet_core::node::LinkCloseReason;

}  // namespace

std::string_view close_reason_name(LinkCloseReason reason) {
  switch (reason) {
    case LinkCloseReason::Normal:
      return "Normal";
    case LinkCloseReason::Timeout:
      return "Timeout";
    case LinkCloseReason::InvalidProof:
      return "InvalidProof";
    case LinkCloseReason::PeerClosed:
      return "PeerClosed";
    case LinkCloseReason::Stale:
      return "Stale";
    case LinkCloseReason::ChannelExhausted:
      return "ChannelExhausted";
    case LinkCloseReason::Blackholed:
      return "Blackholed";
  }
  // Reached by a value outside the enumerators above, so the closed notice still has a word to
  // print.
  return "Unknown";
}

std::optional<std::string> event_notice(SessionState& state, const quonet_std::driver::NodeEvent& event) {
  if (const auto* e = std::get_if<ev::AnnounceReceived>(&event)) {
    // Rendered for the terminal before it is stored, which lets peers_lines print the saved text
    // as it stands.
    std::string text = quonet_std::terminal_text(app_data_text(e->announce.app_data));
    const std::string key = quonet_core::to_hex(e->announce.destination_hash);
    std::lock_guard lock(state.mutex);
    PeerInfo& peer = state.peers[key];
    peer.app_text = text;
    peer.public_key = e->announce.public_key;
    // Checked after the table is updated: /quiet hides the notice but peers are still discovered.
    if (!state.verbose) return std::nullopt;
    return fmt::format("[announce] {}  app_data: {}", key, text);
  }
  if (const auto* e = std::get_if<ev::PathFound>(&event)) {
    const std::string key = quonet_core::to_hex(e->destination_hash);
    std::lock_guard lock(state.mutex);
    // This may create the entry before an announce has come; it then has hops but no public key,
    // and /link refuses it.
    state.peers[key].hops = e->hops;
    if (!state.verbose) return std::nullopt;
    return fmt::format("[path] {}  {} hops", key, e->hops);
  }
  if (const auto* e = std::get_if<ev::PacketReceived>(&event)) {
    return fmt::format("[packet] {}", quonet_std::terminal_text(e->data));
  }
  if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
    return fmt::format("[connected] link {} ({})", quonet_core::to_hex(e->link_id.bytes),
                       e->initiator ? "initiator" : "incoming, auto-accepted");
  }
  if (const auto* e = std::get_if<ev::MessageReceived>(&event)) {
    return fmt::format("[message type={}] {}", e->message_type, quonet_std::terminal_text(e->payload));
  }
  if (const auto* e = std::get_if<ev::LinkDataReceived>(&event)) {
    return fmt::format("[received] {}", quonet_std::terminal_text(e->data));
  }
  if (const auto* e = std::get_if<ev::LinkStale>(&event)) {
    return fmt::format("[stale] link {}", quonet_core::to_hex(e->link_id.bytes));
  }
  if (const auto* e = std::get_if<ev::LinkRecovered>(&event)) {
    return fmt::format("[recovered] link {}", quonet_core::to_hex(e->link_id.bytes));
  }
  if (const auto* e = std::get_if<ev::LinkClosed>(&event)) {
    {
      std::lock_guard lock(state.mutex);
      // The ids are compared so that the late close of an earlier link leaves a newer one active.
      // The command loop's link_stream is not touched here; send_message notices the mismatch.
      if (state.active_link == e->link_id) state.active_link.reset();
    }
    return fmt::format("[closed] link {}: {}", quonet_core::to_hex(e->link_id.bytes), close_reason_name(e->reason));
  }
  return std::nullopt;
}

asio::awaitable<void> print_events(std::shared_ptr<SessionState> state, quonet_std::driver::EventReceiver events) {
  while (auto event = co_await events.next_event()) {
    // The carriage return puts the notice over the waiting prompt, and the trailing "> " draws a
    // new one.
    if (auto notice = event_notice(*state, *event)) tools::write_stdout(fmt::format("\r{}\n> ", *notice));
  }
}

}  // namespace quonet_cli::qnstest
