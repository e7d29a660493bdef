// Small helpers shared by the event-store tests: raw SQL against an open store and the message chain of a
// failing call.
#pragma once

#include "chain_of.hpp"
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guardian_core/util/error.hpp"
#include "guardian_core/store/store.hpp"

namespace store_testing {

inline void exec(guardian_core::EventStore& store, std::string_view sql) {
  store.with_connection([&](guardian_core::sqlite::Connection& c) { c.execute_batch(sql); });
}

// The first column of the first row, as text (NULL gives nothing).
inline std::optional<std::string> query_text(guardian_core::EventStore& store, std::string_view sql) {
  return store.with_connection([&](guardian_core::sqlite::Connection& c) -> std::optional<std::string> {
    auto statement = c.prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optional_text(0);
  });
}

inline std::int64_t query_int(guardian_core::EventStore& store, std::string_view sql) {
  return store.with_connection([&](guardian_core::sqlite::Connection& c) {
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement.step()) << sql;
    return statement.integer(0);
  });
}

// Every row's first column as text.
inline std::vector<std::string> query_column(guardian_core::EventStore& store, std::string_view sql) {
  return store.with_connection([&](guardian_core::sqlite::Connection& c) {
    std::vector<std::string> values;
    auto statement = c.prepare(sql);
    while (statement.step()) values.push_back(statement.text(0));
    return values;
  });
}

using testing_support::chain_of;

}  // namespace store_testing
