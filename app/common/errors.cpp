/*
 * Turns failures into kind-named errors: errno values map to a kind name and an "[Errno N]
 * <strerror>: 'path'" message, and any std::exception can be rendered as Kind('message') using the
 * described text form from forms.h.
 */
#include "common/errors.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "common/forms.h"

namespace tessary {

namespace {

// Errno values not listed here fall back to the generic kind OSError; EIO is one example.
std::string kind_for_errno(int err) {
  switch (err) {
    case ENOENT:
      return "FileNotFoundError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EEXIST:
      return "FileExistsError";
    case ETIMEDOUT:
      return "TimeoutError";
    default:
      return "OSError";
  }
}

std::string os_message(int err, const std::string& path) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) msg += ": " + describe_text(path);
  return msg;
}

}  // namespace

std::string Error::described() const {
  return kind_ + "(" + describe_text(what()) + ")";
}

OSError::OSError(int err, const std::string& path)
    : Error(kind_for_errno(err), os_message(err, path)), errno_(err) {}

void raise_os_error(const std::string& path) {
  // Reads errno when it throws, so it must be called right after the failing call, before anything
  // else can overwrite errno.
  throw OSError(errno, path);
}

std::string describe_exception(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->described();
  std::string kind = "RuntimeError";
  // Standard exceptions that are not Error get a kind from their type. Anything unmatched stays
  // RuntimeError, and that includes a plain std::runtime_error.
  if (dynamic_cast<const std::bad_alloc*>(&e))
    kind = "MemoryError";
  else if (dynamic_cast<const std::out_of_range*>(&e))
    kind = "IndexError";
  else if (dynamic_cast<const std::invalid_argument*>(&e))
    kind = "ValueError";
  return kind + "(" + describe_text(e.what()) + ")";
}

}  // namespace tessary
