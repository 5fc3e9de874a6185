#pragma once
// Everything the node core refers to, kept alive together: the clock its
// transport reads, the storage persistence that observes its tables, and the
// core behind its mutex. Members are destroyed in reverse order, so the core
// goes first and never outlives what it points at. Shared by the node handle,
// the event loop and every other holder of the core through aliasing
// pointers to `core`.

#include <memory>
#include <utility>

#include "quonet_core/clock.h"
#include "quonet_std/driver/node_types.h"
#include "quonet_std/storage/file_storage.h"

namespace quonet_std::driver {

struct NodeCoreHolder {
  std::shared_ptr<const quonet_core::Clock> clock;
  // Absent for a node whose tables live only in memory. Reached only while
  // the core lock is held.
  std::unique_ptr<storage::FileStorage> persistence;
  SharedCore core;

  template <typename... CoreArgs>
  NodeCoreHolder(std::shared_ptr<const quonet_core::Clock> node_clock,
                 std::unique_ptr<storage::FileStorage> storage_persistence, CoreArgs&&... core_args)
      : clock(std::move(node_clock)),
        persistence(std::move(storage_persistence)),
        core(std::forward<CoreArgs>(core_args)...) {}
};

// The core as an owning pointer that keeps the whole holder alive.
inline std::shared_ptr<SharedCore> shared_core(const std::shared_ptr<NodeCoreHolder>& holder) {
  return std::shared_ptr<SharedCore>(holder, &holder->core);
}

}  // namespace quonet_std::driver
