/*
 * Finds the function table a provider offers for one algorithm by walking the list it returns for
 * an operation and testing each entry's names in turn.
 */
#include "quonet_core/crypto/provider_dispatch.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <algorithm>

namespace quonet_core::crypto {

namespace {

bool names_include(std::string_view names, std::string_view wanted) {
  while (!names.empty()) {
    const std::string_view name = names.substr(0, names.find(':'));
    if (name.size() == wanted.size() && OPENSSL_strncasecmp(name.data(), wanted.data(), wanted.size()) == 0)
      return true;
    // The min covers the last name, which has no colon after it: "AB:C" loses three bytes, then
    // one.
    names.remove_prefix(std::min(name.size() + 1, names.size()));
  }
  return false;
}

}  // namespace

const OSSL_DISPATCH* provider_implementation(const OSSL_PROVIDER* provider, int operation, std::string_view name) {
  if (provider == nullptr) return nullptr;
  int no_store = 0;
  const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, operation, &no_store);
  const OSSL_DISPATCH* found = nullptr;
  for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (names_include(a->algorithm_names, name)) {
      found = a->implementation;
      break;
    }
  }
  // Runs whether or not a name matched; `found` still points at the provider's own table, not at a
  // copy.
  if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(provider, operation, algorithms);
  return found;
}

}  // namespace quonet_core::crypto
