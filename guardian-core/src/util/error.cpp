/*
 * Builds and reads chains of nested exceptions. os_error turns an errno into an Error carrying the
 * strerror text and the number, and rethrow_with_context wraps the exception being handled in a
 * new Error through std::throw_with_nested. error_chain walks that nesting from the outermost
 * message to the innermost cause. error_text joins the chain with ": ", while format_error_report
 * lays it out as an "Error:" line followed by a "Caused by:" block. is_cancellation picks out
 * Boost.Asio's operation_aborted.
 */
#include "guardian_core/util/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace guardian_core {

Error os_error(int errnum) {
  return Error(fmt::format("{} (os error {})", std::strerror(errnum), errnum));
}

void throw_os_error() { throw os_error(errno); }
void throw_os_error(int errnum) { throw os_error(errnum); }

// Meant to be called inside a catch handler: throw_with_nested stores the exception currently
// being handled as the cause of the new Error.
void rethrow_with_context(std::string_view message) { std::throw_with_nested(Error(std::string(message))); }

std::string error_message(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->message();
  return error.what();
}

namespace {

// Records this level's message first, then recurses into its cause; rethrow_if_nested does nothing
// when there is no nested cause, which ends the recursion. A cause not derived from std::exception
// ends the chain with "unknown error".
void collect(const std::exception& error, std::vector<std::string>& out) {
  out.push_back(error_message(error));
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    collect(cause, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

// Continuation lines get `width` spaces so they line up under the text after the prefix ("Error: "
// is 7 wide). Every line, the last included, ends in a newline: "a\nb" with "Error: " gives
// "Error: a\n       b\n".
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix, size_t width) {
  out += first_prefix;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    out.append(width, ' ');
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> out;
  collect(error, out);
  return out;
}

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_chain(e);
  } catch (...) {
    return {"unknown error"};
  }
}

std::string error_text(const std::exception& error) {
  std::string out;
  for (const auto& message : error_chain(error)) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

std::string format_error_report(const std::vector<std::string>& chain) {
  std::string out;
  if (chain.empty()) return "Error: unknown error\n";
  append_indented(out, chain.front(), "Error: ", 7);
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is shown indented by four spaces and without a number.
  if (chain.size() == 2) {
    append_indented(out, chain[1], "    ", 4);
    return out;
  }
  // Causes are numbered from 0, right-aligned in five columns, so "    0: " keeps the 7-column
  // width used for continuation lines.
  for (size_t i = 1; i < chain.size(); ++i) {
    append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), 7);
  }
  return out;
}

bool is_cancellation(const std::exception& error) noexcept {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

}  // namespace guardian_core
