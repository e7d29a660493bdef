// fleet.list and session.tree: OpenClaw's own "main" agent is mirrored into the store before each listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "guardian_core/api/methods.hpp"
#include "guardian_core/util/error.hpp"
#include "hatchery/hatchery_fixture.hpp"
#include "run_to_completion.hpp"

namespace {

using nlohmann::json;

class FleetMethods : public hatchery_testing::HatcheryTest {
 protected:
  json call(std::string_view method) {
    return testing_support::run_to_completion(
        guardian_core::dispatch_method(std::chrono::seconds(0), json::object(), method, ctx_));
  }
  std::string error_of(std::string_view method) {
    try {
      call(method);
      return {};
    } catch (const std::exception& e) {
      return guardian_core::error_message(e);
    }
  }
  static std::vector<std::string> names(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at("name"));
    return out;
  }
};

TEST_F(FleetMethods, BothListingsShowTheMirroredMainAgentAmongTheOthers) {
  write_openclaw_json({{"agents", {{"list", json::array({{{"id", "main"}, {"name", "Chief"}}})}}}});
  exec("INSERT INTO blueprint (blueprint_id, name, pack_type, agent_count, config_snapshot) "
       "VALUES ('bp-1', 'Research crew', 'research', 1, '{}');"
       "INSERT INTO agent (agent_id, name, workspace_path, blueprint_id, token_budget, token_used, config_json) "
       "VALUES ('helper', 'Bee', '/w/helper', 'bp-1', 2000, 150, '{\"child\":{}}'),"
       "('zed', 'Zed', '/w/zed', NULL, NULL, 0, NULL);"
       "INSERT INTO incident (incident_id, type, severity, status, guardian_mode, related_agent) VALUES "
       "('i1', 'session_leak', 'high', 'detected', 'Repair', 'helper'),"
       "('i2', 'session_leak', 'high', 'awaiting_approval', 'Repair', 'helper'),"
       "('i3', 'session_leak', 'high', 'dismissed', 'Repair', 'helper'),"
       "('i4', 'session_leak', 'high', 'closed', 'Repair', 'helper');");

  const json fleet = call("fleet.list");
  EXPECT_EQ(names(fleet), (std::vector<std::string>{"Bee", "Chief", "Zed"}));
  EXPECT_EQ(fleet[0]["agent_id"], "helper");
  EXPECT_EQ(fleet[0]["blueprint_name"], "Research crew");
  EXPECT_EQ(fleet[0]["active_incidents"], 2);  // dismissed and closed ones are no longer active
  EXPECT_EQ(fleet[0]["token_budget"], 2000);
  EXPECT_EQ(fleet[1]["agent_id"], "main");
  EXPECT_EQ(fleet[2]["blueprint_name"], nullptr);
  EXPECT_EQ(fleet[2]["token_budget"], nullptr);
  EXPECT_EQ(fleet[2].size(), 13u) << fleet[2].dump();

  const json agents = call("session.tree");
  EXPECT_EQ(names(agents), (std::vector<std::string>{"Bee", "Chief", "Zed"}));
  EXPECT_EQ(agents[0]["config_json"], "{\"child\":{}}");  // the stored text, not parsed
  EXPECT_EQ(agents[0]["status"], "unknown");
  EXPECT_EQ(agents[2]["config_json"], nullptr);
  EXPECT_EQ(agents[0].size(), 16u) << agents[0].dump();
}

TEST_F(FleetMethods, AFreshStoreShowsMainAlone) {
  write_openclaw_json({{"agents", {{"list", json::array({{{"id", "main"}}})}}}});
  for (const char* method : {"fleet.list", "session.tree"}) {
    SCOPED_TRACE(method);
    const json rows = call(method);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["agent_id"], "main");
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM agent"), 1);
}

TEST_F(FleetMethods, AFailingMirrorEndsTheCallBeforeAnyListing) {
  hatchery_testing::write_text(state_dir_ / "openclaw.json", "{broken");
  for (const char* method : {"fleet.list", "session.tree"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(method), "Failed to parse " + (state_dir_ / "openclaw.json").string());
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM agent"), 0);
}

}  // namespace
