// The steps of EventStore::open after the pragmas: bringing the schema to its current version and checking the
// file. REQUIRES: the connection is not shared yet (open runs before any other task can reach the store).
#pragma once

#include <string_view>

#include "guardian_core/store/sqlite.hpp"

namespace guardian_core::schema {

inline constexpr int kCurrentVersion = 1;

// Schema version 1, one batch; every statement is idempotent, so a half-migrated file completes on rerun.
extern const std::string_view kSchemaV1;

// Applies kSchemaV1 and sets user_version 1 in one transaction when user_version is below 1; at version 1 makes
// the indexes that version 1 gained later, when missing, and drops those it lost (nothing else changes); leaves
// any other version alone.
// Throws "Schema migration failed" → "Failed to read user_version", "Failed to apply schema v1" or "Failed to
// update user_version" → SQLite error.
void migrate(sqlite::Connection& connection);

}  // namespace guardian_core::schema

namespace guardian_core::integrity {

// Runs PRAGMA integrity_check and looks at its first row only. Throws "Integrity check failed" → "Failed to
// run integrity_check" → SQLite error, or "Integrity check failed" → "Database integrity check failed: {}".
void check_integrity(sqlite::Connection& connection);

}  // namespace guardian_core::integrity
