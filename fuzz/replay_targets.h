#pragma once
// The fuzz targets that the replay program holds, by name.

#include <cstddef>
#include <cstdint>
#include <span>

struct ReplayTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

std::span<const ReplayTarget> replay_targets();
