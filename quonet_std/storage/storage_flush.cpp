#include "quonet_std/storage/storage_flush.h"

#include <exception>
#include <string_view>

#include "quonet_core/log.h"

namespace quonet_std::storage {

StorageFlushJob spawn_storage_save(StorageSnapshot snapshot, const BlockingSpawn& spawn) {
  auto task = std::make_shared<std::packaged_task<StorageSaveResult()>>(
      [snapshot = std::move(snapshot)]() mutable { return save_storage_tables(std::move(snapshot)); });
  StorageFlushJob job = task->get_future();
  spawn([task]() { (*task)(); });
  return job;
}

std::optional<StorageSaveResult> storage_flush_outcome(StorageFlushJob job) {
  try {
    return job.get();
  } catch (const std::exception& e) {
    quonet_core::log::messagef("quonet_std::storage::storage_flush", quonet_core::log::Level::Error,
                               "Storage flush write task failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace quonet_std::storage
