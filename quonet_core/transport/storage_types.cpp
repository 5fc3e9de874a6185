/*
 * Drops the oldest announce hashes before appending, so the list never outgrows its cap and the
 * newest hash stays last.
 */
#include "quonet_core/transport/storage_types.h"

namespace quonet_core::transport {

void PathEntry::push_random_blob(std::vector<RandomBlob>& list, const RandomBlob& blob, std::uint64_t max) {
  if (max == 0) {
    list.clear();
    return;
  }
  std::uint64_t keep = max - 1;
  if (list.size() > keep) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
  list.push_back(blob);
}

}  // namespace quonet_core::transport
