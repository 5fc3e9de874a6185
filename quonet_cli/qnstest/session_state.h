#pragma once
// What the interactive session's command loop and its event printer share:
// the single-packet target, the destinations heard so far, the link opened
// by /link and whether announce and path notices are shown. One mutex of
// its own guards it, held only for short sections that never wait.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quonet_core/identity.h"
#include "quonet_core/link_id.h"
#include "quonet_std/assembly/client.h"

namespace quonet_cli::qnstest {

struct PeerInfo {
  // Made from the last announce's application data, fit for a terminal.
  std::string app_text;
  // From the last announce. A destination known only from a path notice has
  // none: a link needs the key the destination proves itself with.
  std::optional<quonet_core::IdentityKey> public_key;
  // From the last path notice.
  std::optional<std::uint8_t> hops;
};

struct SessionState {
  std::mutex mutex;
  std::optional<quonet_std::assembly::PacketSender> target;
  // Keyed by the destination hash in lower-case hexadecimal.
  std::map<std::string, PeerInfo> peers;
  std::optional<quonet_core::link::LinkId> active_link;
  bool verbose = false;
};

}  // namespace quonet_cli::qnstest
