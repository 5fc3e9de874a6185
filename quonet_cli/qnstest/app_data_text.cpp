#include "quonet_cli/qnstest/app_data_text.h"

#include <string_view>

#include "quonet_core/text.h"

namespace quonet_cli::qnstest {

namespace {

std::size_t be16_at(ByteSpan data, std::size_t pos) {
  return (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
}

// `header` bytes, then `length` more: the bytes after them, if all are there.
std::optional<ByteSpan> skip_sized(ByteSpan data, std::size_t header, std::size_t length) {
  if (data.size() < header || data.size() - header < length) return std::nullopt;
  return data.subspan(header + length);
}

std::string_view as_text(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// One element of an array or value of a map: a candidate text when it is
// one, else passed over. None when the scan must stop.
std::optional<ByteSpan> scan_element(ByteSpan data, std::optional<std::string>& best) {
  if (auto text = msgpack_text_at(data)) {
    if (!text->first.empty() && (!best || text->first.size() > best->size())) best = std::move(text->first);
    return text->second;
  }
  return skip_msgpack_value(data);
}

// The longest run of printable ASCII bytes, when at least 3 long.
std::string longest_printable_run(ByteSpan data) {
  std::size_t best_start = 0;
  std::size_t best_length = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i) {
    const bool printable = i < data.size() && data[i] >= 0x20 && data[i] <= 0x7E;
    if (printable) continue;
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
    start = i + 1;
  }
  if (best_length < 3) return {};
  return std::string(as_text(data.subspan(best_start, best_length)));
}

// A bin 8 or bin 16 wrapper whose declared length fits: its payload.
std::optional<ByteSpan> bin_payload(ByteSpan data) {
  if (data.size() >= 3 && data[0] == 0xC5) {
    const std::size_t length = be16_at(data, 1);
    if (length <= data.size() - 3) return data.subspan(3, length);
  } else if (data.size() >= 2 && data[0] == 0xC4) {
    const std::size_t length = data[1];
    if (length <= data.size() - 2) return data.subspan(2, length);
  }
  return std::nullopt;
}

// The bytes after the header and the content of one value, and how many
// values it holds (arrays and maps); none outside the subset.
struct ValueHead {
  ByteSpan rest;
  std::size_t children = 0;
};

std::optional<ValueHead> skip_value_head(ByteSpan data) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t first = data[0];
  auto sized = [&](std::size_t header, std::size_t length) -> std::optional<ValueHead> {
    auto rest = skip_sized(data, header, length);
    if (!rest) return std::nullopt;
    return ValueHead{*rest, 0};
  };
  if (first <= 0x7F || (first >= 0xC0 && first <= 0xC3) || first >= 0xE0) return sized(1, 0);
  if (first <= 0x8F) return ValueHead{data.subspan(1), 2 * static_cast<std::size_t>(first & 0x0F)};
  if (first <= 0x9F) return ValueHead{data.subspan(1), static_cast<std::size_t>(first & 0x0F)};
  if (first <= 0xBF) return sized(1, first & 0x1F);
  switch (first) {
    case 0xC4:
    case 0xD9:
      if (data.size() < 2) return std::nullopt;
      return sized(2, data[1]);
    case 0xC5:
    case 0xDA:
      if (data.size() < 3) return std::nullopt;
      return sized(3, be16_at(data, 1));
    case 0xCC:
    case 0xD0:
      return sized(2, 0);
    case 0xCD:
    case 0xD1:
      return sized(3, 0);
    case 0xCA:
    case 0xCE:
    case 0xD2:
      return sized(5, 0);
    case 0xCB:
    case 0xCF:
    case 0xD3:
      return sized(9, 0);
    default:
      return std::nullopt;
  }
}

}  // namespace

// Nested arrays and maps are counted, not recursed into: however deep the
// peer nests them, the stack stays flat.
std::optional<ByteSpan> skip_msgpack_value(ByteSpan data) {
  std::size_t pending = 1;
  while (pending > 0) {
    auto head = skip_value_head(data);
    if (!head) return std::nullopt;
    --pending;
    pending += head->children;
    data = head->rest;
  }
  return data;
}

std::optional<std::pair<std::string, ByteSpan>> msgpack_text_at(ByteSpan data) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t first = data[0];
  std::size_t header = 0;
  std::size_t length = 0;
  if (first >= 0xA0 && first <= 0xBF) {
    header = 1;
    length = first & 0x1F;
  } else if ((first == 0xD9 || first == 0xC4) && data.size() >= 2) {
    header = 2;
    length = data[1];
  } else if ((first == 0xDA || first == 0xC5) && data.size() >= 3) {
    header = 3;
    length = be16_at(data, 1);
  } else {
    return std::nullopt;
  }
  if (data.size() - header < length) return std::nullopt;
  const std::string_view content = as_text(data.subspan(header, length));
  if (!quonet_core::valid_utf8(content)) return std::nullopt;
  return std::pair{std::string(content), data.subspan(header + length)};
}

std::optional<std::string> longest_msgpack_text(ByteSpan data) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t first = data[0];
  const std::size_t count = first & 0x0F;
  std::optional<std::string> best;
  if (first >= 0x90 && first <= 0x9F) {
    ByteSpan rest = data.subspan(1);
    for (std::size_t i = 0; i < count && !rest.empty(); ++i) {
      auto next = scan_element(rest, best);
      if (!next) break;
      rest = *next;
    }
  } else if (first >= 0x81 && first <= 0x8F) {
    ByteSpan rest = data.subspan(1);
    for (std::size_t i = 0; i < count && !rest.empty(); ++i) {
      auto after_key = skip_msgpack_value(rest);
      if (!after_key || after_key->empty()) break;
      auto next = scan_element(*after_key, best);
      if (!next) break;
      rest = *next;
    }
  }
  return best;
}

std::string app_data_text(ByteSpan data) {
  if (data.empty()) return {};
  if (auto text = longest_msgpack_text(data)) return *text;
  if (auto text = msgpack_text_at(data)) {
    if (text->first.empty()) {
      // An empty str or bin is no name; the plain readings below decide.
    } else {
      const std::string& found = text->first;
      auto inner = longest_msgpack_text(ByteSpan(reinterpret_cast<const std::uint8_t*>(found.data()), found.size()));
      return inner ? *inner : found;
    }
  } else if (auto payload = bin_payload(data)) {
    if (auto text = longest_msgpack_text(*payload)) return *text;
  }
  if (quonet_core::valid_utf8(as_text(data))) return std::string(as_text(data));
  return longest_printable_run(data);
}

}  // namespace quonet_cli::qnstest
