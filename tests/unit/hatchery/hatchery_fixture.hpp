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

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/config/guardian_config.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/fs.hpp"
#include "temp_dir.hpp"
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

using testing_support::write_text;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The message of a store write made to fail by HatcheryTest::fail_store_writes.
inline constexpr std::string_view kStoreFailure = "database or disk is full";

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

  nlohmann::json read_openclaw_json() const {
    const fs::path path = state_dir_ / "openclaw.json";
    return fs::exists(path) ? nlohmann::json::parse(read_text(path)) : nlohmann::json::object();
  }

  // The channels the tool binds: those openclaw.json enables, as OpenClaw has them; the rest of the file stays.
  void enable_channels(const std::vector<std::string>& channels) {
    nlohmann::json config = read_openclaw_json();
    nlohmann::json entries = nlohmann::json::object();
    for (const std::string& channel : channels) entries[channel] = {{"enabled", true}};
    config["plugins"]["entries"] = entries;
    write_openclaw_json(config);
  }

  // An agent OpenClaw knows without the hatchery having made it (one mirrored from the gateway, say).
  void add_openclaw_agent(const std::string& id) {
    nlohmann::json config = read_openclaw_json();
    config["agents"]["list"].push_back({{"id", id}});
    write_openclaw_json(config);
  }

  // Makes every `event` (INSERT or UPDATE) on `table`, or those of rows for which the SQL condition `when` holds,
  // fail as a full disk would; the trigger is named fail_{table}_{event}.
  void fail_store_writes(std::string_view table, std::string_view event = "INSERT", std::string_view when = "") {
    exec(fmt::format("CREATE TRIGGER fail_{0}_{1} BEFORE {1} ON {0} {2} BEGIN SELECT RAISE(ABORT, '{3}'); END", table,
                     event, when.empty() ? std::string() : fmt::format("WHEN {}", when), kStoreFailure));
  }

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
