#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/sys/format.h"

namespace sys {

// The one way failures travel through motrek. The text is composed where the failure is
// found, already in its final form, and is passed up unchanged: callers never catch a
// Failure to add to it. The run sequence catches it once and reports it (`Err`), so every
// handle below it is released by its destructor on the way up.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// A failure of a call to the system: beside its text, the errno value and the path it was
// about, so that whoever reports it can word a remedy (a full disk, a read-only directory)
// from the cause rather than from the words.
class SystemFailure : public Failure {
 public:
  SystemFailure(const std::string& text, int err, std::string path)
      : Failure(text), err_(err), path_(std::move(path)) {}
  int err() const { return err_; }
  const std::string& path() const { return path_; }

 private:
  int err_;
  std::string path_;
};

// Formats the message with the log's printf-style verbs and throws it as a Failure.
template <typename... Args>
[[noreturn]] void Fail(std::string_view format, const Args&... args) {
  throw Failure(Sprintf(format, args...));
}

// Throws the system's text for errno value `err`, e.g. "open /x: No such file or directory",
// as a SystemFailure.
[[noreturn]] void FailErrno(std::string_view op, std::string_view path, int err);

}  // namespace sys
