#pragma once
// The storage flush as the driver runs it: the periodic flush snapshots the
// dirty tables under the core lock and saves them on the blocking worker;
// the node stop saves once more while holding the core lock.

#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "quonet_core/transport/storage.h"
#include "quonet_std/storage/file_storage.h"

namespace quonet_std::storage {

// The core mutex as the flush takes it.
using CoreMutex = std::mutex;
inline std::unique_lock<CoreMutex> lock_core(CoreMutex& mutex) { return std::unique_lock<CoreMutex>(mutex); }

// Runs a job on the blocking worker. A worker that drops the job without
// running it makes the flush fail as a job that ended abnormally.
using BlockingSpawn = std::function<void(std::function<void()>)>;

// The save in flight; its outcome is an exception when the job failed.
using StorageFlushJob = std::future<StorageSaveResult>;

// Takes the snapshot under the core lock and starts its save; none when
// nothing is dirty.
std::optional<StorageFlushJob> begin_storage_flush(CoreMutex& core, FileStorage& files,
                                                   const quonet_core::transport::Storage& tables,
                                                   const BlockingSpawn& spawn);

// Waits for the job and, when it ran to completion, clears under the core
// lock the flags of what it saved. A failed job leaves both flags set.
void complete_storage_flush(CoreMutex& core, FileStorage& files, quonet_core::transport::Storage& tables,
                            StorageFlushJob job);

// Snapshot, save and clear, all under the core lock.
void flush_storage_now(CoreMutex& core, FileStorage& files, quonet_core::transport::Storage& tables);

}  // namespace quonet_std::storage
