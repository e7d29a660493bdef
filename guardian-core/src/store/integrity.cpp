#include <string>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "store/schema.hpp"

namespace guardian_core::integrity {
namespace {
constexpr std::string_view kIntegrityTarget = "guardian_core::store::integrity";
}  // namespace

void check_integrity(sqlite::Connection& connection) {
  with_context("Integrity check failed", [&] {
    // The first row is either "ok" or the first problem found; the rest only lists further problems.
    const std::string result = with_context("Failed to run integrity_check", [&] {
      auto statement = connection.prepare("PRAGMA integrity_check");
      if (!statement.step()) throw Error("PRAGMA integrity_check returned no row");
      return statement.text(0);
    });
    if (result != "ok") {
      LOG_ERROR(kIntegrityTarget, "SQLite integrity check FAILED", {"result", result});
      throw Error(fmt::format("Database integrity check failed: {}", result));
    }
    LOG_INFO(kIntegrityTarget, "SQLite integrity check passed");
  });
}

}  // namespace guardian_core::integrity
