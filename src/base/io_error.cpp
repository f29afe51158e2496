/*
 * Builds IoError values from errno codes, std::error_code values, custom messages or bare kinds,
 * and renders them as text. OS codes are mapped to a kind for callers that branch on it, while the
 * text keeps the system's own message and the number.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/base.h"

namespace vantorix::base {
namespace {

// Only these codes get a kind of their own; every other errno value becomes Other.
IoErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES: case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS: case ENOTSUP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

// strerror is not thread-safe; the GNU strerror_r returns the text it chose.
std::string os_message(int e) {
  char buf[256];
  // The returned pointer may be buf or a static text; copying it into the std::string before
  // returning is what keeps it valid past buf's lifetime.
  const char* text = strerror_r(e, buf, sizeof buf);
  return text;
}

}  // namespace

IoError IoError::from_os(int os_error) {
  IoError err;
  err.kind_ = kind_of_errno(os_error);
  err.os_error_ = os_error;
  return err;
}

IoError IoError::from_errno() { return from_os(errno); }

IoError IoError::from_error_code(const std::error_code& ec) {
  // Only these two categories carry errno-style values here; any other category keeps its message,
  // and its os_error stays 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_os(ec.value());
  }
  return custom(IoErrorKind::Other, ec.message());
}

std::string io_error_text(const std::error_code& ec) { return IoError::from_error_code(ec).text(); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError err;
  err.kind_ = kind;
  err.message_ = std::move(message);
  return err;
}

IoError IoError::of_kind(IoErrorKind kind) {
  IoError err;
  err.kind_ = kind;
  return err;
}

std::string IoError::text() const {
  // The order sets the priority: an OS code wins over a message, and a custom error with an empty
  // message falls back to its kind's description.
  if (os_error_ != 0) return fmt::format("{} (os error {})", os_message(os_error_), os_error_);
  if (!message_.empty()) return message_;
  return std::string(kind_description(kind_));
}

std::string_view kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only for a value outside the enumerators, which then reads as Other.
  return "other error";
}

}  // namespace vantorix::base
