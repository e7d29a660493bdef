/*
 * Checks how nested Error exceptions are read back as a message chain, outermost first. It also
 * checks how the chain is joined into one text and laid out as a report. Messages must survive
 * embedded NUL bytes, and with_context must add an outer message to any thrown error.
 */
#include <gtest/gtest.h>

#include "guardian_core/util/error.hpp"

namespace {

using guardian_core::Error;

// Builds the chain from the innermost message outward, so messages[0] ends up outermost. For {"a",
// "b"}, i=1 throws a plain Error("b"). Then i=0 rethrows it and wraps it with
// throw_with_nested(Error("a")). With no messages the result is a null exception_ptr.
std::exception_ptr nested(const std::vector<std::string>& messages) {
  std::exception_ptr inner;
  for (size_t i = messages.size(); i-- > 0;) {
    try {
      if (inner) {
        try {
          std::rethrow_exception(inner);
        } catch (...) {
          std::throw_with_nested(Error(messages[i]));
        }
      }
      // Reached only on the first pass, when inner is still empty, because throw_with_nested never
      // returns.
      throw Error(messages[i]);
    } catch (...) {
      inner = std::current_exception();
    }
  }
  return inner;
}

TEST(ErrorChain, CollectsOutermostFirst) {
  auto chain = guardian_core::error_chain(nested({"Failed to parse x", "expected value at line 1 column 1"}));
  EXPECT_EQ(chain, (std::vector<std::string>{"Failed to parse x", "expected value at line 1 column 1"}));
}

// A message goes on past a NUL it quotes (what() would end there), in every link and in the joined text; an
// exception that is not ours has only what().
TEST(ErrorChain, CarriesEachMessageWhole) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL inside the std::string; a plain literal would stop at it.
  const std::exception_ptr error = nested({"Unknown guardian mode: x\0Method not found"s, "cause\0tail"s});
  EXPECT_EQ(guardian_core::error_chain(error),
            (std::vector<std::string>{"Unknown guardian mode: x\0Method not found"s, "cause\0tail"s}));
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    EXPECT_EQ(guardian_core::error_message(e), "Unknown guardian mode: x\0Method not found"s);
    // The joined text puts ": " between links and keeps both NULs.
    EXPECT_EQ(guardian_core::error_text(e), "Unknown guardian mode: x\0Method not found: cause\0tail"s);
  }
  // A foreign exception has only what(), which ends at the NUL, so just "theirs" comes back.
  EXPECT_EQ(guardian_core::error_message(std::runtime_error("theirs\0cut"s)), "theirs");
  const Error copy = Error("a\0b"s);
  // Copying an Error must keep the whole message, not a what()-truncated one.
  EXPECT_EQ(Error(copy).message(), "a\0b"s);
}

TEST(ErrorChain, WithContextWrapsAnyError) {
  try {
    guardian_core::with_context("Failed to read /x", [] { guardian_core::throw_os_error(ENOENT); });
    // Reached only if with_context returns instead of rethrowing the wrapped error.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(guardian_core::error_chain(e),
              (std::vector<std::string>{"Failed to read /x", "No such file or directory (os error 2)"}));
    EXPECT_EQ(guardian_core::error_text(e), "Failed to read /x: No such file or directory (os error 2)");
  }
}

struct ReportCase {
  std::vector<std::string> chain;
  std::string report;
};

// The cases fix the report layout. A single cause is printed bare. Several causes are numbered
// from 0. Continuation lines are indented to sit under the text, so "b\nc" after "    1: " puts c
// behind seven spaces.
TEST(ErrorChain, ReportLayout) {
  const ReportCase cases[] = {
      {{"Cannot determine home directory"}, "Error: Cannot determine home directory\n"},
      {{"Failed to parse /b.json", "trailing characters at line 1 column 4"},
       "Error: Failed to parse /b.json\n\nCaused by:\n    trailing characters at line 1 column 4\n"},
      {{"outer", "middle", "inner one", "innermost"},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner one\n    2: innermost\n"},
      {{"outer", "first line\nsecond line"}, "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {{"outer", "a", "b\nc"}, "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guardian_core::format_error_report(guardian_core::error_chain(nested(c.chain))), c.report);
  }
}

}  // namespace
