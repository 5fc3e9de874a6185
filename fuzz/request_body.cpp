// Request and response bodies arrive decrypted from a link peer. Beyond
// memory errors: what the request reader accepts keeps its data inside the
// body, a response body written from what was read reads back the same, and
// the packet reading of a response never accepts what the resource reading
// refuses.

#include <cstddef>
#include <cstdint>

#include "quonet_core/node/request_body.h"

namespace {

void request_body_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_core;
  using namespace quonet_core::node;
  const ByteView input(data, size);

  if (auto request = parse_request_body(input)) request_body_fuzz_check(request->data.size() < size);

  auto read = read_response_body(input);
  auto parsed = parse_response_body(input);
  if (read) {
    request_body_fuzz_check(parsed.has_value() && parsed->request_id == read->request_id);
    const Bytes again = build_response_body(read->request_id, read->data);
    auto reread = read_response_body(again);
    request_body_fuzz_check(reread && reread->request_id == read->request_id &&
                            Bytes(reread->data.begin(), reread->data.end()) ==
                                Bytes(read->data.begin(), read->data.end()));
  }
  return 0;
}
