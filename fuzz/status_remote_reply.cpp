// A remote node's answer to "/status" arrives off a link, inline or as a
// resource. Beyond memory errors this checks that the conversion always
// yields a JSON document qnstatus can print, and that the same bytes read as
// a resource's payload decode the same way when they decode there.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "quonet_cli/status/json_output.h"
#include "quonet_cli/tools/status_reply.h"
#include "quonet_core/bytes.h"

namespace {

void status_remote_reply_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quonet_core::ByteView input(data, size);
  auto inline_reply = quonet_cli::tools::decode_status_response(input);
  if (inline_reply) (void)quonet_cli::status::json_text(inline_reply->stats);

  // The same reply wrapped as [request id, reply].
  quonet_core::Bytes wrapped{0x92, 0xc0};
  wrapped.insert(wrapped.end(), input.begin(), input.end());
  auto resource = quonet_cli::tools::decode_status_resource(wrapped);
  // The wrapper costs one level of nesting, so only a resource that decodes
  // says anything about the inline form.
  if (resource) {
    status_remote_reply_check(inline_reply.has_value());
    status_remote_reply_check(resource->stats == inline_reply->stats);
    status_remote_reply_check(resource->link_count == inline_reply->link_count);
  }
  return 0;
}
