#pragma once
// The storage flush as the driver runs it: the dirty tables are snapshot
// under the core lock, saved with no lock held, and what was saved is
// recorded under the lock again. The periodic flush saves on the blocking
// worker; the node stop saves on its own thread, by the same steps, so a
// slow disk never holds the core.
//
// Callers take the core lock their own way (the event loop times its
// holds); a core type that hands out its `FileStorage` and the core tables
// it observes has the lock taken for it.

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

// One step on the storage and the core's tables, run while the core lock
// is held.
using StorageStep = std::function<void(FileStorage&, quonet_core::transport::Storage&)>;
// Takes the core lock, runs the step and lets the lock go.
using UnderCoreLock = std::function<void(const StorageStep&)>;

// Runs a job on the blocking worker. A worker that drops the job without
// running it makes the flush fail as a job that ended abnormally.
using BlockingSpawn = std::function<void(std::function<void()>)>;

// The save in flight; its outcome is an exception when the job failed.
using StorageFlushJob = std::future<StorageSaveResult>;

// Starts the save of a snapshot on the worker.
StorageFlushJob spawn_storage_save(StorageSnapshot snapshot, const BlockingSpawn& spawn);

// The job's result, or none (after the ERROR record) when it failed.
std::optional<StorageSaveResult> storage_flush_outcome(StorageFlushJob job);

// Takes the snapshot under the core lock, in short holds with the lock let
// go between them, and starts its save; none when nothing is dirty.
std::optional<StorageFlushJob> begin_storage_flush(const UnderCoreLock& under_lock, const BlockingSpawn& spawn);

// Waits for the job and, when it ran to completion, clears under the core
// lock the flags of what it saved. A failed job leaves both flags set.
// The job's result, none when it failed. The records the save replaced are
// freed after the lock is let go: by a job on `release` when given (the
// event loop's thread has frames to forward), here otherwise.
std::optional<StorageSaveResult> complete_storage_flush(const UnderCoreLock& under_lock, StorageFlushJob job,
                                                        const BlockingSpawn& release = {});

// The flush once more, now, with the save run while the core lock is free:
// on the calling thread, or by `spawn` when given. False when a table that
// was due was not written, or the save ended without a result; the flags of
// what was not written stay set.
bool flush_storage_now(const UnderCoreLock& under_lock, const BlockingSpawn& spawn = {});

template <PersistentCore Core>
UnderCoreLock under_core_lock(TrackedMutex<Core>& core) {
  return [&core](const StorageStep& step) {
    auto guard = lock_or_recover(core);
    step(guard->file_storage(), guard->storage_tables());
  };
}

template <PersistentCore Core>
std::optional<StorageFlushJob> begin_storage_flush(TrackedMutex<Core>& core, const BlockingSpawn& spawn) {
  return begin_storage_flush(under_core_lock(core), spawn);
}

template <PersistentCore Core>
std::optional<StorageSaveResult> complete_storage_flush(TrackedMutex<Core>& core, StorageFlushJob job,
                                                        const BlockingSpawn& release = {}) {
  return complete_storage_flush(under_core_lock(core), std::move(job), release);
}

template <PersistentCore Core>
bool flush_storage_now(TrackedMutex<Core>& core, const BlockingSpawn& spawn = {}) {
  return flush_storage_now(under_core_lock(core), spawn);
}

}  // namespace quonet_std::storage
