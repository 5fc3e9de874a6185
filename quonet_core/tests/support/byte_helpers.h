#pragma once
// Byte strings and printed lines as the link tests build and read them.

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"

namespace quonet_test {

inline quonet_core::Bytes repeated(std::uint8_t value, std::size_t n) { return quonet_core::Bytes(n, value); }

inline quonet_core::Bytes concat(std::initializer_list<quonet_core::ByteView> parts) {
  quonet_core::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The lines an oracle printed, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quonet_test
