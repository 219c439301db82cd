// Typed errors. Every failure in the program is an Error carrying a kind name,
// so any of them can be shown as its described error: Kind('message').
#pragma once

#include <stdexcept>
#include <string>

namespace tessary {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }
  std::string message() const { return what(); }
  // Kind('message'), the message in its described (quoted) form.
  std::string described() const;

 private:
  std::string kind_;
};

#define TESSARY_ERROR_KIND(Name)                                         \
  class Name : public Error {                                            \
   public:                                                               \
    explicit Name(const std::string& message) : Error(#Name, message) {} \
  }

// The program's own kinds.
TESSARY_ERROR_KIND(ValueError);
TESSARY_ERROR_KIND(OpsToolExecError);
TESSARY_ERROR_KIND(OpsToolRegistryError);
TESSARY_ERROR_KIND(OpsToolSpecError);
TESSARY_ERROR_KIND(SSEProcessingError);
TESSARY_ERROR_KIND(OpsBackendError);
TESSARY_ERROR_KIND(ToolLoopError);

// Platform failures, named after what failed.
TESSARY_ERROR_KIND(UnicodeDecodeError);
TESSARY_ERROR_KIND(JSONDecodeError);
TESSARY_ERROR_KIND(YAMLError);
TESSARY_ERROR_KIND(ProcessError);
TESSARY_ERROR_KIND(NetworkError);

#undef TESSARY_ERROR_KIND

// A failed system call. The kind follows errno (FileNotFoundError,
// PermissionError, IsADirectoryError, NotADirectoryError, FileExistsError,
// TimeoutError, else OSError); the message reads
// "[Errno N] <strerror>" and, with a path, ": '<path>'".
class OSError : public Error {
 public:
  OSError(int err, const std::string& path = "");
  // The errno value this error was raised for.
  int error_number() const noexcept { return errno_; }

 private:
  int errno_;
};

// Raises OSError for the current errno.
[[noreturn]] void raise_os_error(const std::string& path = "");

// The described error of any exception: an Error as Kind('message'), any
// other standard exception under a kind name of its own.
std::string describe_exception(const std::exception& e);

}  // namespace tessary
