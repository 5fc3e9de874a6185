/*
 * Gives getaddrinfo's return codes an error category of their own.
 */
#include "quonet_std/net/address_lookup.h"

namespace quonet_std {

namespace {

class GetaddrinfoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int value) const override { return ::gai_strerror(value); }
};

}  // namespace

const std::error_category& getaddrinfo_category() {
  // Error categories compare by address, so callers must all get this one instance.
  static const GetaddrinfoCategory category;
  return category;
}

}  // namespace quonet_std
