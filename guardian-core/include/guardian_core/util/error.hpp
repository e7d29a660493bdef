// Errors carry a chain of context messages: the outermost says what failed ("Failed to read …"), each nested
// exception says why. Every fallible operation throws; callers add context with `with_context`.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace guardian_core {

// One link of an error chain. Its text is kept whole: what() is a C string and ends at the first NUL a message
// may carry (a method name or parameter value quoted into it), so readers take message() (or error_message).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}

  const std::string& message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;  // shared, so that copying an Error cannot throw
};

// The text of one link: an Error's whole message, else what() (all another exception has).
std::string error_message(const std::exception& error);

// An operating-system error in the form "No such file or directory (os error 2)".
Error os_error(int errnum);
// Throws os_error(errno) (call right after the failing system call).
[[noreturn]] void throw_os_error();
[[noreturn]] void throw_os_error(int errnum);

// Runs `body`; anything it throws becomes the cause of a new Error(message).
template <typename Body>
decltype(auto) with_context(std::string_view message, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    std::throw_with_nested(Error(std::string(message)));
  }
}

// Wraps the exception being handled (call inside a catch block) under a new message.
[[noreturn]] void rethrow_with_context(std::string_view message);

// The messages of an error and its causes, outermost first.
std::vector<std::string> error_chain(const std::exception& error);
std::vector<std::string> error_chain(const std::exception_ptr& error);

// The whole chain in one line, "outer: cause: cause" (for log fields and JSON-RPC error texts).
std::string error_text(const std::exception& error);

// The report `main` prints: "Error: <outermost>", then, when there are causes, a blank line, "Caused by:" and
// one line per cause (four spaces for a single cause; "{index:>5}: " for several; continuation lines aligned).
// Ends with a newline.
std::string format_error_report(const std::vector<std::string>& chain);

// Whether `error` is the operation_aborted a cancelled coroutine sees: the task is being stopped, which is no
// failure to report.
bool is_cancellation(const std::exception& error) noexcept;
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace guardian_core
