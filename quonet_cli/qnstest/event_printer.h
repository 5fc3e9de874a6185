#pragma once
// The interactive session's second task: reads the client node's events,
// keeps the peer table and the active link of the shared state up to date,
// and prints one notice per interesting event over the pending prompt.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quonet_cli/qnstest/session_state.h"
#include "quonet_std/driver/event_receiver.h"

namespace quonet_cli::qnstest {

// "Normal", "Timeout", ... as the closed notice names them.
std::string_view close_reason_name(quonet_core::node::LinkCloseReason reason);

// Applies one event to the state and returns its notice, if it has one.
// Every text a peer chose is made fit for a terminal.
std::optional<std::string> event_notice(SessionState& state, const quonet_std::driver::NodeEvent& event);

// Runs until the node's events end or the task is cancelled. Each notice is
// written as "\r{notice}\n> " and flushed.
asio::awaitable<void> print_events(std::shared_ptr<SessionState> state, quonet_std::driver::EventReceiver events);

}  // namespace quonet_cli::qnstest
