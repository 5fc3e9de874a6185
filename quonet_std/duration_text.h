#pragma once
// How durations read in log lines and error texts: the value in the largest
// unit of s, ms, µs and ns that is at most the value, with its fraction and
// no trailing zeros ("120s", "1.5s", "250ms", "1.000001ms", "7ns").

#include <chrono>
#include <string>

namespace quonet_std {

std::string compact_duration_text(std::chrono::nanoseconds duration);

}  // namespace quonet_std
