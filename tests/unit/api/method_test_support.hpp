// A guardian context over a real event store and guardian.toml in a throwaway base folder, for the method
// tests: calls go through the method table as the server makes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guardian_core/api/methods.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "run_to_completion.hpp"
#include "temp_home.hpp"

namespace method_testing {

class MethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian_core::create_dirs(base_ / "config");
    ctx_ = guardian_core::GuardianContext::create(base_, guardian_core::EventStore::open(base_),
                                                  guardian_core::GuardianConfig::load_or_create(base_));
  }

  nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return testing_support::run_to_completion(
        guardian_core::dispatch_method(std::chrono::seconds(0), params, method, ctx_));
  }

  // The message the client would get, or "" when the call succeeded.
  std::string error_of(std::string_view method, const nlohmann::json& params) {
    try {
      call(method, params);
      return {};
    } catch (const std::exception& e) {
      return guardian_core::error_message(e);
    }
  }

  void sql(std::string_view statements) {
    ctx_.store->with_connection([&](guardian_core::sqlite::Connection& c) { c.execute_batch(statements); });
  }

  // Every row's first column as text, NULL as nothing.
  std::vector<std::optional<std::string>> column(std::string_view query) {
    return ctx_.store->with_connection([&](guardian_core::sqlite::Connection& c) {
      std::vector<std::optional<std::string>> values;
      auto statement = c.prepare(query);
      while (statement.step()) values.push_back(statement.optional_text(0));
      return values;
    });
  }

  std::int64_t count(std::string_view table) {
    return ctx_.store->with_connection([&](guardian_core::sqlite::Connection& c) {
      auto statement = c.prepare("SELECT COUNT(*) FROM " + std::string(table));
      statement.step();
      return statement.integer(0);
    });
  }

  testing_support::TempHome home_;
  std::filesystem::path base_ = home_.base_dir();
  guardian_core::GuardianContext ctx_;
};

}  // namespace method_testing
