#include "quonet_std/storage/storage_flush.h"

#include <exception>
#include <memory>
#include <string_view>

#include "quonet_core/log.h"

namespace quonet_std::storage {

namespace {
constexpr std::string_view FLUSH_LOG = "quonet_std::storage::storage_flush";
}  // namespace

std::optional<StorageFlushJob> begin_storage_flush(CoreMutex& core, FileStorage& files,
                                                   const quonet_core::transport::Storage& tables,
                                                   const BlockingSpawn& spawn) {
  std::optional<StorageSnapshot> snapshot;
  {
    auto guard = lock_core(core);
    snapshot = files.snapshot_dirty_tables(tables);
  }
  if (!snapshot) return std::nullopt;
  auto task = std::make_shared<std::packaged_task<StorageSaveResult()>>(
      [snapshot = std::move(*snapshot)]() mutable { return save_storage_tables(std::move(snapshot)); });
  StorageFlushJob job = task->get_future();
  spawn([task]() { (*task)(); });
  return job;
}

void complete_storage_flush(CoreMutex& core, FileStorage& files, quonet_core::transport::Storage& tables,
                            StorageFlushJob job) {
  StorageSaveResult result;
  try {
    result = job.get();
  } catch (const std::exception& e) {
    quonet_core::log::messagef(FLUSH_LOG, quonet_core::log::Level::Error, "Storage flush write task failed: {}",
                               e.what());
    return;
  }
  auto guard = lock_core(core);
  files.clear_after_save(tables, result);
}

void flush_storage_now(CoreMutex& core, FileStorage& files, quonet_core::transport::Storage& tables) {
  auto guard = lock_core(core);
  std::optional<StorageSnapshot> snapshot = files.snapshot_dirty_tables(tables);
  if (!snapshot) return;
  StorageSaveResult result = save_storage_tables(std::move(*snapshot));
  files.clear_after_save(tables, result);
}

}  // namespace quonet_std::storage
