// What qncp reads from its peer: the fetch reply and the metadata a received
// file is named from. Beyond memory errors: a reply that reads as an answer
// is exactly one of the three values written for it, and every name is a
// single visible path component inside the save directory.

#include <cstddef>
#include <cstdint>

#include "quonet_cli/qncp/receive_buffer.h"
#include "quonet_cli/qncp/wire_records.h"
#include "quonet_core/text.h"

namespace {

void qncp_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_cli::qncp;
  const quonet_core::ByteView input(data, size);

  switch (decode_fetch_reply(input)) {
    case FetchReply::FileFollows:
      qncp_fuzz_check(size >= 1 && data[0] == 0xC3);
      break;
    case FetchReply::NotFound:
      qncp_fuzz_check(size >= 1 && data[0] == 0xC2);
      break;
    case FetchReply::NotAllowed:
      qncp_fuzz_check(size >= 2 && data[0] >= 0xCC && data[0] <= 0xCF);
      break;
    case FetchReply::RemoteError:
      break;
  }

  // A path is text, and only the bytes of one string value.
  if (auto path = decode_fetch_path(input)) {
    qncp_fuzz_check(quonet_core::valid_utf8(*path) && path->size() < size);
  }

  const std::string name = received_file_name(input);
  qncp_fuzz_check(!name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
                  name.find('\0') == std::string::npos && quonet_core::valid_utf8(name));

  // The same bytes as one segment of a file on some link: it is taken as a
  // first segment or dropped, never joined to nothing.
  ReceiveBuffers buffers;
  quonet_core::node::event::ResourceCompleted segment;
  segment.data.assign(input.begin(), input.end());
  segment.segment_index = size > 0 ? data[0] % 4 : 0;
  segment.total_segments = size > 1 ? data[1] % 4 : 0;
  const auto outcome = buffers.add(segment).outcome;
  qncp_fuzz_check(segment.segment_index == 1 || outcome == SegmentOutcome::Discarded);
  return 0;
}
