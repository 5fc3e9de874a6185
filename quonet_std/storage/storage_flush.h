#pragma once
// The storage flush as the driver runs it: the periodic flush snapshots the
// dirty tables under the core lock and saves them on the blocking worker;
// the node stop saves once more while holding the core lock.
//
// The core behind the lock is any type that hands out its `FileStorage` and
// the core tables it observes.

#include <concepts>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "quonet_core/transport/storage.h"
#include "quonet_std/storage/file_storage.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::storage {

template <typename Core>
concept PersistentCore = requires(Core& core) {
  { core.file_storage() } -> std::same_as<FileStorage&>;
  { core.storage_tables() } -> std::same_as<quonet_core::transport::Storage&>;
};

// Runs a job on the blocking worker. A worker that drops the job without
// running it makes the flush fail as a job that ended abnormally.
using BlockingSpawn = std::function<void(std::function<void()>)>;

// The save in flight; its outcome is an exception when the job failed.
using StorageFlushJob = std::future<StorageSaveResult>;

// Starts the save of a snapshot on the worker.
StorageFlushJob spawn_storage_save(StorageSnapshot snapshot, const BlockingSpawn& spawn);

// The job's result, or none (after the ERROR record) when it failed.
std::optional<StorageSaveResult> storage_flush_outcome(StorageFlushJob job);

// Takes the snapshot under the core lock and starts its save; none when
// nothing is dirty.
template <PersistentCore Core>
std::optional<StorageFlushJob> begin_storage_flush(TrackedMutex<Core>& core, const BlockingSpawn& spawn) {
  std::optional<StorageSnapshot> snapshot;
  {
    auto guard = lock_or_recover(core);
    snapshot = guard->file_storage().snapshot_dirty_tables(guard->storage_tables());
  }
  if (!snapshot) return std::nullopt;
  return spawn_storage_save(std::move(*snapshot), spawn);
}

// Waits for the job and, when it ran to completion, clears under the core
// lock the flags of what it saved. A failed job leaves both flags set.
template <PersistentCore Core>
void complete_storage_flush(TrackedMutex<Core>& core, StorageFlushJob job) {
  std::optional<StorageSaveResult> result = storage_flush_outcome(std::move(job));
  if (!result) return;
  auto guard = lock_or_recover(core);
  guard->file_storage().clear_after_save(guard->storage_tables(), *result);
}

// Snapshot, save and clear, all under the core lock.
template <PersistentCore Core>
void flush_storage_now(TrackedMutex<Core>& core) {
  auto guard = lock_or_recover(core);
  FileStorage& files = guard->file_storage();
  std::optional<StorageSnapshot> snapshot = files.snapshot_dirty_tables(guard->storage_tables());
  if (!snapshot) return;
  StorageSaveResult result = save_storage_tables(std::move(*snapshot));
  files.clear_after_save(guard->storage_tables(), result);
}

}  // namespace quonet_std::storage
