#pragma once
// Detached operating-system threads of the runtime. A thread's top level
// catches what its body throws, logs it and ends that thread only.

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quonet_std {

// Starts `body` on a detached thread named `name` (cut to Linux's 15
// bytes). Returns the error when the thread cannot be created.
std::error_code spawn_detached_thread(std::string_view name, std::function<void()> body);

// Runs `body`, logging an escaping exception as the end of thread `name`.
void run_thread_top_level(std::string_view name, const std::function<void()>& body);

}  // namespace quonet_std
