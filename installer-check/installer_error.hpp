#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvanta::installer {

// A problem the check found itself; what() is the user's message, nothing added.
class InstallError : public std::exception {
public:
  explicit InstallError(std::string_view message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

  friend bool operator==(const InstallError& a, const InstallError& b) { return a.message_ == b.message_; }

private:
  std::string message_;
};

// A call of the system that failed (reading a file's attributes or contents, parsing a property
// list, running a tool); what() says which and why.
class PlatformError : public std::exception {
public:
  explicit PlatformError(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }

private:
  std::string description_;
};

// "what: the system's text for the error number".
PlatformError platformErrorFromErrno(std::string_view what, int errorNumber);

}  // namespace corvanta::installer
