#pragma once
// A provider's own function table for one algorithm. The few hot calls that
// skip EVP's per-call look-ups take their functions from it once; the
// fetched EVP object they came from keeps the provider loaded.

#include <openssl/core.h>
#include <openssl/types.h>

#include <string_view>

namespace quonet_core::crypto {

// The table `provider` offers for `operation` (an OSSL_OP_* value) under
// `name`, matched case aside against each entry's colon-separated names;
// null when it offers none.
const OSSL_DISPATCH* provider_implementation(const OSSL_PROVIDER* provider, int operation, std::string_view name);

}  // namespace quonet_core::crypto
