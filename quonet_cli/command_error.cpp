/*
 * Turns a failed command's cause into the single line the user sees. The cause is a variant, and
 * the rendering picks its form by the alternative held: quoted text, an errno with its kind and
 * system message, or a runtime kind with its detail. Free text goes through quote_text in each
 * form, and the kind names come from two fixed tables, so the functions keep no state.
 */
#include "quonet_cli/command_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "quonet_std/errno_text.h"
#include "quonet_std/text_render.h"

namespace quonet_cli {

namespace {

std::string_view runtime_kind_name(quonet_std::RuntimeError::Kind kind) {
  using K = quonet_std::RuntimeError::Kind;
  // The switch has no default, so a compiler with switch warnings on can point out an enumerator
  // added later. A value outside the enumeration falls through to "Unknown".
  switch (kind) {
    case K::Io: return "Io";
    case K::Storage: return "Storage";
    case K::Announce: return "Announce";
    case K::Serialization: return "Serialization";
    case K::Configuration: return "Configuration";
    case K::Resource: return "Resource";
    case K::Send: return "Send";
    case K::Link: return "Link";
    case K::Request: return "Request";
    case K::NodeNotRunning: return "NodeNotRunning";
    case K::NodeAlreadyRunning: return "NodeAlreadyRunning";
    case K::InstanceNameTaken: return "InstanceNameTaken";
    case K::Task: return "Task";
  }
  return "Unknown";
}

}  // namespace

std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EROFS: return "ReadOnlyFilesystem";
    case EFBIG: return "FileTooLarge";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case EPIPE: return "BrokenPipe";
    case ENOMEM: return "OutOfMemory";
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both and a second
    // label would not compile.
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    default: return "Uncategorized";
  }
}

std::string debug_rendering(const CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error.cause)) return quonet_std::quote_text(*text);
  if (const auto* os = std::get_if<OsError>(&error.cause)) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os->code, os_error_kind(os->code),
                       quonet_std::quote_text(quonet_std::errno_text(os->code)));
  }
  // The two get_if tests above have ruled out the other alternatives, so this get finds the
  // runtime error.
  const auto& runtime = std::get<quonet_std::RuntimeError>(error.cause);
  // These two kinds print as a bare name, even if detail holds text; the other kinds print
  // parentheses even around an empty detail.
  if (runtime.kind == quonet_std::RuntimeError::Kind::NodeNotRunning ||
      runtime.kind == quonet_std::RuntimeError::Kind::NodeAlreadyRunning) {
    return std::string(runtime_kind_name(runtime.kind));
  }
  return fmt::format("{}({})", runtime_kind_name(runtime.kind), quonet_std::quote_text(runtime.detail));
}

}  // namespace quonet_cli
