// A throwaway home for hatchery tests: the daemon's base folder with a real event store and guardian.toml, an
// OpenClaw state folder of its own (OPENCLAW_STATE_DIR), and the stand-in `openclaw` tool recording into a
// folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/config/guardian_config.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/fs.hpp"
#include "temp_home.hpp"

namespace hatchery_testing {

namespace fs = std::filesystem;

// Sets (or, with nothing, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

inline fs::path fake_openclaw_program() {
  const char* fakes = std::getenv("BRIVANE_FAKES_DIR");
  return fs::path(fakes != nullptr ? fakes : "tests/fakes") / "openclaw" / "openclaw";
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class HatcheryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian_core::create_dirs(base_ / "config");
    guardian_core::GuardianConfig config = guardian_core::GuardianConfig::load_or_create(base_);
    ctx_ = guardian_core::GuardianContext::create(base_, guardian_core::EventStore::open(base_), config);
    fs::create_directories(tool_dir_);
  }

  // Runs an awaitable to completion on an I/O context of its own and returns its result.
  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
  }

  void exec(std::string_view sql) {
    ctx_.store->with_connection([&](guardian_core::sqlite::Connection& c) { c.execute_batch(sql); });
  }

  std::int64_t count_rows(std::string_view sql) {
    return ctx_.store->with_connection([&](guardian_core::sqlite::Connection& c) {
      auto statement = c.prepare(sql);
      EXPECT_TRUE(statement.step()) << sql;
      return statement.integer(0);
    });
  }

  // The stand-in tool's record of each run, oldest first.
  std::vector<nlohmann::json> tool_calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(tool_dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  void set_tool_outcomes(const nlohmann::json& outcomes) { write_text(tool_dir_ / "outcomes.json", outcomes.dump()); }

  void write_openclaw_json(const nlohmann::json& config) { write_text(state_dir_ / "openclaw.json", config.dump()); }

  testing_support::TempHome home_;
  fs::path base_ = home_.base_dir();
  fs::path state_dir_ = home_.path() / "openclaw-state";
  fs::path tool_dir_ = home_.path() / "fake-openclaw";
  guardian_core::GuardianContext ctx_;
  ScopedEnv state_env_{"OPENCLAW_STATE_DIR", state_dir_.string()};
  ScopedEnv config_env_{"OPENCLAW_CONFIG_PATH", std::nullopt};
  ScopedEnv home_env_{"OPENCLAW_HOME", std::nullopt};
  ScopedEnv program_env_{"BRIVANE_OPENCLAW_BIN", fake_openclaw_program().string()};
  ScopedEnv tool_dir_env_{"FAKE_OPENCLAW_DIR", tool_dir_.string()};
};

}  // namespace hatchery_testing
