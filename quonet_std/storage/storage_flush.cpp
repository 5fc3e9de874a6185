/*
 * Moves dirty tables to disk in three stages: copy them under the core lock, write the copy with
 * the lock free, then record the outcome under the lock again. A snapshot is handed to a packaged
 * task, whose future carries either the save result or the exception that ended it. Each begun
 * flush has to be completed with its own future, since only completion clears the flags of what
 * was saved.
 */
#include "quonet_std/storage/storage_flush.h"

#include <exception>
#include <string_view>

#include "quonet_core/log.h"

namespace quonet_std::storage {

StorageFlushJob spawn_storage_save(StorageSnapshot snapshot, const BlockingSpawn& spawn) {
  // std::function needs a copyable callable and a packaged_task can only be moved, so the task
  // lives behind a shared_ptr.
  auto task = std::make_shared<std::packaged_task<StorageSaveResult()>>(
      [snapshot = std::move(snapshot)]() mutable { return save_storage_tables(std::move(snapshot)); });
  // Taken before the spawn, which may run the task at once on this thread.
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

std::optional<StorageFlushJob> begin_storage_flush(const UnderCoreLock& under_lock, const BlockingSpawn& spawn) {
  std::optional<StorageSnapshot> snapshot;
  under_lock([&](FileStorage& files, quonet_core::transport::Storage& tables) {
    snapshot = files.snapshot_dirty_tables(tables, true);
  });
  if (!snapshot) return std::nullopt;
  // The lock is let go between the steps, so frames are forwarded even when
  // every destination announced since the last flush.
  while (!snapshot->complete()) {
    under_lock([&](FileStorage& files, const quonet_core::transport::Storage& tables) {
      files.continue_snapshot(tables, *snapshot);
    });
  }
  return spawn_storage_save(std::move(*snapshot), spawn);
}

std::optional<StorageSaveResult> complete_storage_flush(const UnderCoreLock& under_lock, StorageFlushJob job,
                                                        const BlockingSpawn& release) {
  std::optional<StorageSaveResult> result = storage_flush_outcome(std::move(job));
  if (!result) return std::nullopt;
  std::shared_ptr<const KnownDestinationMap> replaced;
  // The old map is only handed out here; its possibly long destruction waits until the lock is
  // free.
  under_lock([&](FileStorage& files, quonet_core::transport::Storage& tables) {
    replaced = files.clear_after_save(tables, *result);
  });
  if (replaced && release) {
    // Emptied by the job itself: a spawn may keep copies of what it runs.
    auto held = std::make_shared<std::shared_ptr<const KnownDestinationMap>>(std::move(replaced));
    release([held]() { held->reset(); });
  }
  return result;
}

bool flush_storage_now(const UnderCoreLock& under_lock, const BlockingSpawn& spawn) {
  // Runs the save inline, so the future is ready before begin_storage_flush returns.
  const BlockingSpawn here = [](std::function<void()> save) { save(); };
  std::optional<StorageFlushJob> job = begin_storage_flush(under_lock, spawn ? spawn : here);
  if (!job) return true;
  std::optional<StorageSaveResult> result = complete_storage_flush(under_lock, std::move(*job));
  return result && result->all_written();
}

}  // namespace quonet_std::storage
