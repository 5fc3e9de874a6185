#pragma once
// The pipe interface: a configured program run as a child, packets written
// to its standard input and read from its standard output in the HDLC-like
// framing. A child that ends is started again after a delay for as long as
// the node runs; packets queued meanwhile go to the next child.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/process.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::pipe {

inline constexpr std::string_view PIPE_LOG = "quonet_std::interfaces::pipe";
// Longest frame, after unescaping, that a child may send.
inline constexpr std::size_t PIPE_HW_MTU = 1064;

// What the pipe interface is started with.
struct PipeSettings {
  std::string name;
  std::string command;
  std::chrono::nanoseconds respawn_delay{std::chrono::seconds(5)};
  NoticeSender reconnect_notices;
  std::size_t buffer_size = 64;
  InterfaceId id = 0;
};

// The command's words: blanks (any Unicode white space) separate them,
// single quotes take everything up to the next one literally, double quotes
// let a backslash escape only a double quote or a backslash, and outside
// quotes a backslash takes the next character as it is. No expansion of any
// kind.
std::vector<std::string> split_pipe_command(std::string_view command);

// Where a program name is run from: a name with a slash as it is, any other
// along PATH (an empty entry being the current directory). A name found
// nowhere fails with "No such file or directory".
std::expected<std::string, std::error_code> find_pipe_program(const std::string& program);

// Starts the command's program with its arguments through the supervised
// spawner, standard input and output piped, standard error inherited.
std::expected<SupervisedChild, SpawnError> start_pipe_child(const std::string& command,
                                                            const asio::any_io_executor& runtime);

// Makes the queues and starts the supervisor on `runtime`; the first child
// is started there, so a bad command never fails this call. A buffer size
// of 0 is refused.
std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor& runtime,
                                                                 PipeSettings settings);

}  // namespace quonet_std::interfaces::pipe
