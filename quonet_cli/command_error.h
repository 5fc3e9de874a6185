#pragma once
// How a qnstest command fails: a message of its own, an operating-system
// error, or a runtime error of the node below it. The program prints the one
// line "Error: " and the debug rendering, and exits with status 1.

#include <string>
#include <variant>

#include "quonet_std/runtime_error.h"

namespace quonet_cli {

// An errno value as the operating system reported it.
struct OsError {
  int code = 0;
};

struct CommandError {
  std::variant<std::string, OsError, quonet_std::RuntimeError> cause;

  static CommandError message(std::string text) { return {std::move(text)}; }
  static CommandError os(int code) { return {OsError{code}}; }
  static CommandError runtime(quonet_std::RuntimeError error) { return {std::move(error)}; }
};

// The kind of an errno value ("NotFound", "PermissionDenied", ...), or
// "Uncategorized" for one without a kind of its own.
std::string_view os_error_kind(int code);

// One line: a message quoted with escapes; an OS error as
// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`;
// a runtime error as its kind with the quoted cause in parentheses
// (`Storage("...")`), or the kind alone when it has no cause.
std::string debug_rendering(const CommandError& error);

}  // namespace quonet_cli
