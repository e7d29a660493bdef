// The method table and the guardian methods against a real event store and guardian.toml in a throwaway base
// folder, and the whole road once through the live server.
#include <gtest/gtest.h>

#include "run_to_completion.hpp"

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "guardian_core/context/context.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/api/methods.hpp"
#include "guardian_core/api/rpc_server.hpp"
#include "guardian_core/util/task.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace guardian_core;
using nlohmann::json;

// Each test gets a throwaway base folder with a config folder, a loaded or created config, and a
// context built on the event store opened in that folder.
class GuardianMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config folder is created first so load_or_create has somewhere to write the file.
    create_dirs(base_ / "config");
    GuardianConfig config = GuardianConfig::load_or_create(base_);
    ctx_ = GuardianContext::create(base_, EventStore::open(base_), config);
  }

  // Runs the handler coroutine to completion on the calling thread. uptime is passed straight
  // through and defaults to zero.
  json call(std::string_view method, const json& params = nullptr,
            std::chrono::steady_clock::duration uptime = 0s) {
    return testing_support::run_to_completion(dispatch_method(uptime, params, method, ctx_));
  }

  // The message the client would get, or "" when the call succeeded.
  std::string error_of(std::string_view method, const json& params) {
    // Any exception counts as a failure. An empty result means the call succeeded.
    try {
      call(method, params);
      return {};
    } catch (const std::exception& e) {
      // error_message gives the text a client would receive for this exception.
      return guardian_core::error_message(e);
    }
  }

  // Reads the raw file text so tests can check byte for byte that nothing was rewritten.
  std::string config_file() const { return read_file(GuardianConfig::file_path(base_)); }

  // A guardian_config row as the database holds it (the program itself never reads the table back).
  std::optional<std::string> config_row(const std::string& key) const {
    // A separate read-only connection to the ledger. EXPECT is used instead of ASSERT because
    // gtest's ASSERT macros only work in functions returning void.
    sqlite3* db = nullptr;
    const std::string path = (base_ / "data" / "ledger.db").string();
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM guardian_config WHERE key = ?1", -1, &statement, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the key, so its lifetime does not matter.
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> value;
    // A missing row gives nullopt, which the tests use to show a key was never written.
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // The text is copied into the string before finalize frees the statement's column memory.
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }

  // home_ is declared before base_, and members are initialised in declaration order, so base_ can
  // read from home_.
  testing_support::TempHome home_;
  fs::path base_ = home_.base_dir();
  // Assigned in SetUp, once the config and store exist.
  GuardianContext ctx_;
};

TEST_F(GuardianMethods, DispatchesExactlyTheTwentyEightNames) {
  const std::vector<std::string_view> expected = {
      "guardian.ping", "guardian.status", "guardian.version", "guardian.set_mode", "fleet.list", "session.tree",
      "incident.list", "incident.resolve", "cost.summary", "apikey.list", "apikey.add", "hatchery.get_packs",
      "hatchery.get_tiers", "hatchery.preview", "hatchery.deploy", "hatchery.list_runs", "children.create",
      "children.begin_init_dialog", "children.update_identity", "children.attach_channel",
      "children.retry_last_step", "children.delete", "resource.hardware", "resource.estimate", "health.status",
      "backup.configure", "privacy.set_local_only", "approval.respond"};
  std::vector<std::string_view> names;
  // Collecting names in table order checks both the set of names and their order.
  for (const auto& entry : method_table()) names.push_back(entry.name);
  EXPECT_EQ(names, expected);

  // Every listed name reaches a handler, whatever that handler makes of empty params.
  for (const auto name : expected) {
    // A handler may still reject empty params, but never with "Method not found".
    EXPECT_EQ(error_of(name, json::object()).find("Method not found"), std::string::npos) << name;
  }
  // Near misses: other case, surrounding spaces, no method part, a cut-off name, the empty name,
  // and a trailing newline. Each must miss, so names match only byte for byte.
  for (const std::string name : {"Guardian.Ping", "guardian.ping ", " guardian.ping", "GUARDIAN.STATUS", "guardian",
                                 "guardian.pin", "", "fleet.list\n"}) {
    // The message echoes the requested name exactly as sent.
    EXPECT_EQ(error_of(name, nullptr), "Method not found: " + name) << name;
  }
}

TEST_F(GuardianMethods, PingAndVersion) {
  // The test and the handler share one process, so the pid must be the test's own.
  EXPECT_EQ(call("guardian.ping"), (json{{"pong", true}, {"pid", ::getpid()}}));
  // Extra params are ignored. The fixed dump checks every key and value.
  EXPECT_EQ(call("guardian.version", json{{"ignored", 1}}).dump(),
            R"({"build_target":"x86_64","name":"Brivane Guardian Daemon","os":"macos","toolchain_version":"","version":"0.1.0"})");
}

TEST_F(GuardianMethods, StatusShowsTheSharedState) {
  // 61900 ms reports uptime_seconds as 61, so seconds are truncated, not rounded.
  const json before = call("guardian.status", nullptr, 61900ms);
  EXPECT_EQ(before, (json{{"mode", "Repair"},
                          {"lifecycle_phase", "Init"},
                          {"uptime_seconds", 61},
                          {"pid", ::getpid()},
                          {"agent_count", 0},
                          {"gateway_status", "disconnected"},
                          {"gateway_pid", nullptr},
                          {"ws_connected", false},
                          {"read_only", false},
                          {"protocol_version", nullptr}}));

  // Two upserted agents make agent_count 2.
  for (const char* id : {"main", "helper"}) {
    AgentRecord agent;
    agent.agent_id = id;
    agent.name = id;
    agent.workspace_path = "/tmp/" + agent.agent_id;
    ctx_.store->upsert_agent(agent);
  }
  ctx_.phase->set(LifecyclePhase::Guarding);
  // Written through the shared adapter state. gateway_port does not appear in the status reply.
  ctx_.adapter_state->write([](AdapterState& s) {
    s.gateway_pid = 4242;
    s.gateway_port = 18789;
    s.ws_connected = true;
    s.protocol_version = "3";
  });
  const json after = call("guardian.status");
  EXPECT_EQ(after["agent_count"], 2);
  EXPECT_EQ(after["lifecycle_phase"], "Guarding");
  EXPECT_EQ(after["gateway_status"], "connected");
  EXPECT_EQ(after["gateway_pid"], 4242);
  EXPECT_EQ(after["ws_connected"], true);
  EXPECT_EQ(after["protocol_version"], "3");
  // The default uptime of 0s reports 0.
  EXPECT_EQ(after["uptime_seconds"], 0);
}

// ping and status are answered by writers of their own on guardian.sock: what they write must be what their
// handlers give, in every state, texts that need escaping and bytes that are not UTF-8 included. The other
// methods have none, and an unknown name writes nothing.
TEST_F(GuardianMethods, WritersWriteWhatTheHandlersGive) {
  // The "kept:" prefix shows that write_method_result appends to out instead of replacing it.
  const auto written = [&](std::string_view method, std::chrono::steady_clock::duration uptime) {
    std::string out = "kept:";
    EXPECT_TRUE(write_method_result(uptime, nullptr, method, ctx_, out)) << method;
    return out;
  };
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. The writers must
  // produce that same output.
  const auto library = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  // Compares writer and handler for both methods at the same uptime of 61900 ms.
  const auto check_both = [&] {
    for (const char* method : {"guardian.ping", "guardian.status"}) {
      EXPECT_EQ(written(method, 61900ms), "kept:" + library(call(method, nullptr, 61900ms))) << method;
    }
  };
  check_both();
  AgentRecord agent;
  agent.agent_id = "main";
  agent.name = "main";
  agent.workspace_path = "/tmp/main";
  ctx_.store->upsert_agent(agent);
  ctx_.phase->set(LifecyclePhase::Guarding);
  // Covers a plain version, one needing JSON escapes (quote, backslash, tab), and one with the
  // invalid byte 0xFF.
  for (const char* version : {"3", "quote \" \\ and\ttab", "bad \xff byte"}) {
    ctx_.adapter_state->write([&](AdapterState& s) {
      s.gateway_pid = 4242;
      s.ws_connected = true;
      s.read_only = true;
      s.protocol_version = version;
    });
    check_both();
  }
  // Methods with no writer, and unknown names, return false and leave out untouched.
  for (const char* method : {"guardian.version", "health.status", "fleet.list", "no.such", "Guardian.Ping"}) {
    std::string out = "kept";
    EXPECT_FALSE(write_method_result(0s, nullptr, method, ctx_, out)) << method;
    EXPECT_EQ(out, "kept") << method;
  }
}

// A gateway_pid of 0 is reported as 0, not null. Only an unset pid dumps as null, and setting a
// pid alone does not make gateway_connected true.
TEST_F(GuardianMethods, HealthStatus) {
  EXPECT_EQ(call("health.status").dump(), R"({"gateway_connected":false,"gateway_pid":null,"lifecycle":"Init"})");
  ctx_.phase->set(LifecyclePhase::Connecting);
  ctx_.adapter_state->write([](AdapterState& s) { s.gateway_pid = 0; });
  EXPECT_EQ(call("health.status").dump(), R"({"gateway_connected":false,"gateway_pid":0,"lifecycle":"Connecting"})");
}

TEST_F(GuardianMethods, SetModeRefusesBadParametersAndChangesNothing) {
  const std::string file_before = config_file();
  // Null, non-object and non-text modes all give the "Missing" message. Mode names must match
  // exactly. In the NUL case, 23 characters of "Unknown guardian mode: " plus 18 bytes make 41, so
  // the whole text after the NUL is echoed. Autonomous needs confirm to be the boolean true.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "Missing 'mode' parameter"},
      {json::object(), "Missing 'mode' parameter"},
      {json{{"mode", 5}}, "Missing 'mode' parameter"},
      {json::array({"Observe"}), "Missing 'mode' parameter"},
      {json{{"mode", "autonomous"}}, "Unknown guardian mode: autonomous"},
      {json{{"mode", "Repair "}}, "Unknown guardian mode: Repair "},
      {json{{"mode", ""}}, "Unknown guardian mode: "},
      {json{{"mode", std::string("x\0Method not found", 18)}},
       std::string("Unknown guardian mode: x\0Method not found", 41)},
      {json{{"mode", "Autonomous"}}, "Autonomous mode requires confirm=true"},
      {json{{"mode", "Autonomous"}, {"confirm", "true"}}, "Autonomous mode requires confirm=true"},
      {json{{"mode", "Autonomous"}, {"confirm", 1}}, "Autonomous mode requires confirm=true"},
      {json{{"mode", "Autonomous"}, {"confirm", false}}, "Autonomous mode requires confirm=true"},
  };
  // Streaming params into the failure message shows which case failed.
  for (const auto& [params, message] : cases) EXPECT_EQ(error_of("guardian.set_mode", params), message) << params;
  // Memory, file and store must all still hold the starting mode.
  EXPECT_EQ(ctx_.config->get().guardian_mode, GuardianMode::Repair);
  EXPECT_EQ(config_file(), file_before);
  EXPECT_EQ(config_row("guardian_mode"), "Repair");  // as the schema seeds it
}

// One call updates the in-memory config, the file and the store, and logs one record with both
// modes.
TEST_F(GuardianMethods, SetModeChangesMemoryFileAndStore) {
  testing_support::LogCapture logs;
  EXPECT_EQ(call("guardian.set_mode", json{{"mode", "Autonomous"}, {"confirm", true}}).dump(),
            R"({"current_mode":"Autonomous","ok":true,"previous_mode":"Repair"})");
  EXPECT_EQ(ctx_.config->get().guardian_mode, GuardianMode::Autonomous);
  // Loading the file again shows the new mode reached the disk.
  EXPECT_EQ(GuardianConfig::load_or_create(base_).guardian_mode, GuardianMode::Autonomous);
  EXPECT_EQ(config_row("guardian_mode"), "Autonomous");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Guardian mode changed");
  EXPECT_EQ(records[0].target, "guardian_core::api::methods");
  EXPECT_EQ(records[0].field("previous"), "Repair");
  EXPECT_EQ(records[0].field("new"), "Autonomous");

  // confirm is only looked at for Autonomous; the same mode twice goes through all the same.
  EXPECT_EQ(call("guardian.set_mode", json{{"mode", "Observe"}, {"confirm", "whatever"}})["previous_mode"],
            "Autonomous");
  // Setting the same mode again still succeeds and reports previous_mode equal to current_mode.
  EXPECT_EQ(call("guardian.set_mode", json{{"mode", "Observe"}}).dump(),
            R"({"current_mode":"Observe","ok":true,"previous_mode":"Observe"})");
  EXPECT_EQ(config_row("guardian_mode"), "Observe");
  // guardian.status reads the mode from the shared config.
  EXPECT_EQ(call("guardian.status")["mode"], "Observe");
}

TEST_F(GuardianMethods, SaveFailuresAreReportedAndTheNewValuesStayInMemory) {
  // Removing the config folder makes every later config write fail.
  fs::remove_all(base_ / "config");  // the file can no longer be written
  const std::string failed = "Failed to write config to " + GuardianConfig::file_path(base_).string();

  // For set_mode, the new value stays in memory and in the store even though the file write
  // failed.
  EXPECT_EQ(error_of("guardian.set_mode", json{{"mode", "Recover"}}), failed);
  EXPECT_EQ(ctx_.config->get().guardian_mode, GuardianMode::Recover);
  EXPECT_EQ(config_row("guardian_mode"), "Recover");

  // The backup change is kept in memory even though saving it failed.
  EXPECT_EQ(error_of("backup.configure", json{{"snapshot", {{"enabled", true}}}}), failed);
  EXPECT_TRUE(ctx_.config->get().backup.snapshot_enabled);

  // The file comes first here, so the store is not touched after it failed.
  EXPECT_EQ(error_of("privacy.set_local_only", json{{"enabled", true}}), failed);
  EXPECT_TRUE(ctx_.config->get().brain.local_only);
  EXPECT_EQ(config_row("local_only_mode"), "false");  // as the schema seeds it
}

// Empty and null params answer ok and leave the file byte for byte unchanged.
TEST_F(GuardianMethods, BackupConfigureSetsOnlyWhatIsGiven) {
  const std::string file_before = config_file();
  EXPECT_EQ(call("backup.configure", json::object()).dump(), R"({"ok":true})");
  EXPECT_EQ(call("backup.configure", nullptr).dump(), R"({"ok":true})");
  EXPECT_EQ(config_file(), file_before);

  // Only the fields given are set. Every other backup field keeps its default in the expected
  // value.
  call("backup.configure",
       json{{"git", {{"enabled", true}, {"remote_url", "git@example.com:me/agents.git"}}}, {"snapshot", {{"enabled", true}}}});
  BackupConfig expected;
  expected.git_enabled = true;
  expected.git_remote_url = "git@example.com:me/agents.git";
  expected.snapshot_enabled = true;
  EXPECT_EQ(ctx_.config->get().backup, expected);
  EXPECT_EQ(GuardianConfig::load_or_create(base_).backup, expected);

  // Other types count as absent: nothing changes, the remote cannot be cleared.
  call("backup.configure", json{{"git", {{"enabled", "no"}, {"remote_url", nullptr}}}, {"snapshot", true}});
  EXPECT_EQ(ctx_.config->get().backup, expected);
  EXPECT_EQ(GuardianConfig::load_or_create(base_).backup, expected);
  // backup.configure writes no git_enabled row to the store.
  EXPECT_EQ(config_row("git_enabled"), std::nullopt);
}

TEST_F(GuardianMethods, PrivacySetLocalOnly) {
  // enabled must be a boolean. Null, an empty object, 1 and "true" are all refused with the same
  // message.
  for (const json& params : {json(nullptr), json::object(), json{{"enabled", 1}}, json{{"enabled", "true"}}}) {
    EXPECT_EQ(error_of("privacy.set_local_only", params), "Missing 'enabled'") << params;
  }
  // The refusals left the setting at its default.
  EXPECT_FALSE(ctx_.config->get().brain.local_only);

  EXPECT_EQ(call("privacy.set_local_only", json{{"enabled", true}}).dump(), R"({"local_only":true,"ok":true})");
  EXPECT_TRUE(ctx_.config->get().brain.local_only);
  EXPECT_TRUE(GuardianConfig::load_or_create(base_).brain.local_only);
  EXPECT_EQ(config_row("local_only_mode"), "true");

  EXPECT_EQ(call("privacy.set_local_only", json{{"enabled", false}}).dump(), R"({"local_only":false,"ok":true})");
  EXPECT_FALSE(GuardianConfig::load_or_create(base_).brain.local_only);
  EXPECT_EQ(config_row("local_only_mode"), "false");
}

// The daemon's road: run_rpc_server on the context, a client of the same user on <base_dir>/guardian.sock.
TEST_F(GuardianMethods, ServedOnTheBaseFolderSocket) {
  // Two threads run io. The work guard keeps run() from returning while there is nothing to do.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  // The server task is spawned on the same io_context and kept in a handle so it can be aborted at
  // the end.
  TaskHandle server = spawn_task(io.get_executor(), run_rpc_server(ctx_), "rpc server");
  const fs::path socket_path = base_ / "guardian.sock";
  // Polls up to 1000 × 5 ms = 5 s for the socket file, then lets connect() report any failure.
  for (int i = 0; i < 1000 && !fs::is_socket(socket_path); ++i) std::this_thread::sleep_for(5ms);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path was zeroed by the {} initialiser and at most size − 1 bytes are copied, so the path
  // stays null-terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"Guardian.Ping"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"guardian.set_mode","params":{"mode":"autonomous"}})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"health.status"})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"guardian\u0000ping"})" "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"guardian.set_mode","params":{"mode":"x\u0000Method not found"}})" "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"children.begin_init_dialog","params":{"agent_id":"web\u0000x"}})" "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  ::shutdown(fd, SHUT_WR);
  // Shutting down the write side signals the end of the requests. The read loop ends when the
  // server closes its side.
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  ::close(fd);

  EXPECT_EQ(received,
            fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{{\"pid\":{},\"pong\":true}}}}\n", ::getpid()) +
                R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: Guardian.Ping"}})" "\n"
                R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Unknown guardian mode: autonomous"}})" "\n"
                R"({"jsonrpc":"2.0","id":4,"result":{"gateway_connected":false,"gateway_pid":null,"lifecycle":"Init"}})" "\n"
                R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: guardian\u0000ping"}})" "\n"
                R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Unknown guardian mode: x\u0000Method not found"}})" "\n"
                R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Agent not found: web\u0000x"}})" "\n");

  // The server is aborted and the work guard dropped, then io is stopped so both run() calls
  // return. The threads are joined before io and ctx_ are destroyed.
  server.abort();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
