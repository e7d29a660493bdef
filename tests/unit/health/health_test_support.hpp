// Shared by the health-check and scheduler tests: running a coroutine to its end, and a store in a throwaway
// home with the rows the checks count.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "guardian_core/store/store.hpp"
#include "store/store_test_support.hpp"
#include "temp_home.hpp"

namespace health_testing {

// Runs `task` on a fresh io_context until it ends; rethrows what it throws.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

class StoreFixture {
 public:
  StoreFixture() : store_(guardian_core::EventStore::open(home_.base_dir())) {}

  std::shared_ptr<guardian_core::EventStore> store() const { return store_; }
  void exec(const std::string& sql) { store_testing::exec(*store_, sql); }

  void add_agent(const std::string& id, const std::string& status) {
    exec(fmt::format("INSERT INTO agent (agent_id, name, workspace_path, status) VALUES ('{0}', '{0}', '/w', '{1}')",
                     id, status));
  }
  // `last_activity_sql` is an SQL expression (NULL, or a strftime of 'now' with a modifier).
  void add_session(const std::string& id, const std::string& agent_id, const std::string& last_activity_sql) {
    exec(fmt::format("INSERT INTO session (session_id, agent_id, type, status, last_activity) "
                     "VALUES ('{}', '{}', 'chat', 'active', {})",
                     id, agent_id, last_activity_sql));
  }

 private:
  testing_support::TempHome home_;
  std::shared_ptr<guardian_core::EventStore> store_;
};

// The store form of now shifted by an SQLite modifier such as '-10 minutes'.
inline std::string store_time_sql(const std::string& modifier) {
  return fmt::format("strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '{}')", modifier);
}

}  // namespace health_testing
