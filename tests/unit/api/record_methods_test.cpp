// incident.list, incident.resolve, cost.summary and approval.respond against a real event store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "method_test_support.hpp"

namespace {

using nlohmann::json;
using method_testing::MethodTest;

// Each test gets its own fixture. seed() fills the incident table through raw SQL. ids() turns a
// list result into its incident_id values in row order, so a comparison with it also checks the
// order.
class IncidentMethods : public MethodTest {
 protected:
  // 55 incidents a second apart, "inc-01" the oldest; every 20th (inc-20, inc-40) and the newest (inc-55) resolved.
  void seed() {
    // The recursive CTE counts i from 1 to 55. The %02d padding keeps ids and timestamps
    // fixed-width, so sorting them as text matches sorting by number. Worked through: i = 20 and i
    // = 40 are resolved by the modulo, and i = 55 by the second clause. That makes three resolved
    // rows and 52 detected ones.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 55) "
        "INSERT INTO incident (incident_id, type, severity, status, guardian_mode, detected_at) "
        "SELECT printf('inc-%02d', i), 'gateway_down', 'high', "
        "CASE WHEN i % 20 = 0 OR i = 55 THEN 'resolved' ELSE 'detected' END, 'Repair', "
        "printf('2026-01-01T00:00:%02d.000Z', i) FROM n");
  }

  // row.at() throws when a row has no incident_id, so a malformed row fails the test loudly
  // instead of adding an empty id.
  std::vector<std::string> ids(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at("incident_id"));
    return out;
  }
};

TEST_F(IncidentMethods, ListHonoursLimitAndStatusFilter) {
  seed();
  // rows is the expected row count. newest is the expected first incident_id, and it is not read
  // when rows is 0.
  struct Case {
    const char* name;
    json params;
    std::size_t rows;
    std::string newest;
  };
  // Counts traced against seed(): 55 rows in total are capped at 50 by default. Detected has 52
  // rows, also capped at 50, and its newest is inc-54 because inc-55 is resolved. Resolved has 3
  // rows. The largest integer and -1 both return all 55.
  const std::vector<Case> cases = {
      {"no params: the default 50", json::object(), 50, "inc-55"},
      {"params not an object", json::array({1, 2}), 50, "inc-55"},
      {"limit 2", {{"limit", 2}}, 2, "inc-55"},
      {"limit 0", {{"limit", 0}}, 0, ""},
      {"a fraction falls back to 50", {{"limit", 2.5}}, 50, "inc-55"},
      {"a text falls back to 50", {{"limit", "2"}}, 50, "inc-55"},
      {"2^63 does not fit and falls back to 50", json::parse(R"({"limit": 9223372036854775808})"), 50, "inc-55"},
      {"negative means no limit", {{"limit", -1}}, 55, "inc-55"},
      {"the largest integer", json::parse(R"({"limit": 9223372036854775807})"), 55, "inc-55"},
      {"resolved, limit 2", {{"filter", {{"status", "resolved"}}}, {"limit", 2}}, 2, "inc-55"},
      {"resolved", {{"filter", {{"status", "resolved"}}}}, 3, "inc-55"},
      {"detected", {{"filter", {{"status", "detected"}}}}, 50, "inc-54"},
      {"a status nobody holds", {{"filter", {{"status", "Resolved"}}}}, 0, ""},
      {"a status that is no text is no filter", {{"filter", {{"status", 1}}}}, 50, "inc-55"},
      {"a filter that is no object is no filter", {{"filter", "resolved"}}, 50, "inc-55"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    const json rows = call("incident.list", c.params);
    ASSERT_TRUE(rows.is_array());
    // ASSERT_EQ returns from the whole test body on a mismatch, so the cases after a wrong count
    // are not run.
    ASSERT_EQ(rows.size(), c.rows);
    // A zero-row result has no first row, so newest is not checked for it.
    if (c.rows == 0) continue;
    EXPECT_EQ(rows[0]["incident_id"], c.newest);
    // A strict > on the fixed-width timestamp text checks newest-first order and that no two
    // neighbouring rows share a timestamp.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_GT(rows[i - 1]["detected_at"].get<std::string>(), rows[i]["detected_at"].get<std::string>());
    }
  }
  // Beyond the first row, this checks the full order of the resolved rows: newest first, down to
  // inc-20.
  EXPECT_EQ(ids(call("incident.list", {{"filter", {{"status", "resolved"}}}})),
            (std::vector<std::string>{"inc-55", "inc-40", "inc-20"}));

  // A row as the client sees it: every member, absent values as null.
  EXPECT_EQ(call("incident.list", {{"limit", 1}})[0].dump(),
            R"({"actions_taken":null,"closed_at":null,"detected_at":"2026-01-01T00:00:55.000Z","evidence":null,)"
            R"("guardian_mode":"Repair","incident_id":"inc-55","related_agent":null,"resolution":null,)"
            R"("resolved_at":null,"severity":"high","status":"resolved","type":"gateway_down"})");
}

// Each case inserts its own incident and resolves it, so no case sees another case's update.
TEST_F(IncidentMethods, ResolveSetsStatusResolutionAndItsStamp) {
  struct Case {
    const char* name;
    json extra;  // params beside incident_id
    std::string status;
    std::string resolution;
    // resolved_stamp says resolved_at should be set and closed_stamp says closed_at should be set.
    // Only the false_positive case sets closed_at instead of resolved_at.
    bool resolved_stamp;
    bool closed_stamp;
  };
  const std::vector<Case> cases = {
      {"default resolution", json::object(), "resolved", "human_confirmed", true, false},
      {"false positive dismisses", {{"resolution", "false_positive"}}, "dismissed", "false_positive", false, true},
      {"any other text resolves", {{"resolution", "False_Positive"}}, "resolved", "False_Positive", true, false},
      {"a resolution that is no text is the default", {{"resolution", 7}}, "resolved", "human_confirmed", true,
       false},
  };
  // n makes the ids inc-1, inc-2 and so on, one per case. seed() is not called here, so they clash
  // with nothing.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("inc-{}", ++n);
    // Only the required columns are given. Status, resolution and both stamps start at the table's
    // defaults.
    sql(fmt::format("INSERT INTO incident (incident_id, type, severity, guardian_mode) "
                    "VALUES ('{}', 'gateway_down', 'high', 'Repair')",
                    id));
    // The capture starts after the insert and before the call, so it holds only what
    // incident.resolve logs. The test expects exactly one record.
    testing_support::LogCapture logs;
    // incident_id is set after copying extra, so the fresh id always wins over anything extra
    // holds.
    json params = c.extra;
    params["incident_id"] = id;
    EXPECT_EQ(call("incident.resolve", params),
              (json{{"ok", true}, {"incident_id", id}, {"resolution", c.resolution}}));

    // If no listed row has the id, row stays null. operator[] then turns it into an object, and
    // the checks below fail instead of crashing.
    json row;
    // A limit of -1 lists every row, so the default cap of 50 cannot hide the row being looked
    // for.
    for (const json& r : call("incident.list", {{"limit", -1}})) {
      if (r["incident_id"] == id) row = r;
    }
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row["resolution"], c.resolution);
    // is_string() tells a written stamp apart from the null an unset column is listed as.
    EXPECT_EQ(row["resolved_at"].is_string(), c.resolved_stamp);
    EXPECT_EQ(row["closed_at"].is_string(), c.closed_stamp);
    if (c.resolved_stamp) {
      // A trailing Z marks the stamp as UTC in the same form as detected_at.
      EXPECT_TRUE(row["resolved_at"].get<std::string>().ends_with("Z"));
    }

    // records() is taken once after the call. The count check guards the [0] reads below it.
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Incident resolved");
    EXPECT_EQ(records[0].target, "guardian_core::api::methods");
    EXPECT_EQ(records[0].field("incident_id"), id);
    EXPECT_EQ(records[0].field("resolution"), c.resolution);
  }
}

// seed() leaves three resolved rows and no row with a resolution, which gives the last two checks
// their baseline.
TEST_F(IncidentMethods, ResolveNeedsAnIdAndShrugsOffAnUnknownOne) {
  seed();
  // An empty object, a numeric id, params with only a resolution, and null params all fail with
  // the same message.
  for (const json& params : {json::object(), json{{"incident_id", 5}}, json{{"resolution", "false_positive"}},
                             json(nullptr)}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(error_of("incident.resolve", params), "Missing 'incident_id'");
  }
  // An id with no row still answers ok and echoes the default resolution.
  EXPECT_EQ(call("incident.resolve", {{"incident_id", "no-such-incident"}}),
            (json{{"ok", true}, {"incident_id", "no-such-incident"}, {"resolution", "human_confirmed"}}));
  // Still three resolved rows, so the unknown id changed no row.
  EXPECT_EQ(call("incident.list", {{"filter", {{"status", "resolved"}}}}).size(), 3u);
  // No row has a resolution, so none of the refused calls and not the unknown id wrote anything.
  EXPECT_EQ(column("SELECT resolution FROM incident WHERE resolution IS NOT NULL").size(), 0u);
}

// No extra setup: each cost test fills token_usage itself or leaves it empty.
class CostMethods : public MethodTest {};

TEST_F(CostMethods, SummaryCountsTheRowsInsideTheWindow) {
  // One agent a little inside each window's edge, one a little outside the day.
  sql("INSERT INTO agent (agent_id, name, workspace_path) VALUES ('a1', 'a1', '/w/a1'), ('a2', 'a2', '/w/a2');"
      "INSERT INTO token_usage (agent_id, model, input_tokens, output_tokens, cost_usd, recorded_at) VALUES "
      "('a1', 'm1', 100, 10, 0.5, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-23 hours')),"
      "('a1', 'm1', 1, 2, 0.25, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 minutes')),"
      "('a1', 'm2', 7, 7, 0.125, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours')),"
      "('a2', 'm1', 1000, 2000, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-25 hours')),"
      "('a2', 'm1', 5, 5, 2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-6 days')),"
      "('a2', 'm1', 9, 9, 4, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-29 days')),"
      "('a2', 'm1', 50, 50, 8, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-31 days'));");
  // pairs is the number of by_agent entries, one per agent and model combination seen in the
  // window.
  struct Case {
    const char* name;
    json params;
    std::string period;
    std::int64_t input;
    std::int64_t output;
    double cost;
    std::size_t pairs;
  };
  // Traced from the inserted rows. The day window holds the rows at -23 h, -1 min and -2 h: input
  // 100+1+7 = 108, output 10+2+7 = 19, cost 0.5+0.25+0.125 = 0.875, over 2 pairs. The week window
  // adds -25 h and -6 d, giving 1113, 2024 and 3.875, plus the (a2, m1) pair. The month window
  // adds -29 d, giving 1122, 2033 and 7.875. The -31 d row falls outside every window. All the
  // costs are binary fractions, so the sums are exact.
  const std::vector<Case> cases = {
      {"default: a day", json::object(), "day", 108, 19, 0.875, 2},
      {"day", {{"period", "day"}}, "day", 108, 19, 0.875, 2},
      {"week", {{"period", "week"}}, "week", 1113, 2024, 3.875, 3},
      {"month", {{"period", "month"}}, "month", 1122, 2033, 7.875, 3},
      {"an unknown period answers for a day and is echoed", {{"period", "year"}}, "year", 108, 19, 0.875, 2},
      {"names are case-sensitive", {{"period", "Week"}}, "Week", 108, 19, 0.875, 2},
      {"a period that is no text is the default", {{"period", 7}}, "day", 108, 19, 0.875, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json summary = call("cost.summary", c.params);
    // The period text is echoed as sent even when it answers for a day. Only a non-text period is
    // replaced by "day".
    EXPECT_EQ(summary["period"], c.period);
    EXPECT_EQ(summary["total_input_tokens"], c.input);
    EXPECT_EQ(summary["total_output_tokens"], c.output);
    // EXPECT_DOUBLE_EQ allows a difference of a few ULPs.
    EXPECT_DOUBLE_EQ(summary["total_cost_usd"].get<double>(), c.cost);
    EXPECT_EQ(summary["by_agent"].size(), c.pairs);
  }

  // Calling with no params answers for the day window.
  json by_agent = call("cost.summary")["by_agent"];
  // Sorting on the dump text makes the check independent of the order the entries come back in.
  // "0.125" sorts before "0.75", so the m2 entry comes first.
  std::sort(by_agent.begin(), by_agent.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  // The m1 entry is the sum of the two day rows: 100+1 = 101, 10+2 = 12, 0.5+0.25 = 0.75.
  EXPECT_EQ(by_agent.dump(),
            R"([{"agent_id":"a1","cost_usd":0.125,"input_tokens":7,"model":"m2","output_tokens":7},)"
            R"({"agent_id":"a1","cost_usd":0.75,"input_tokens":101,"model":"m1","output_tokens":12}])");
}

// With no rows, the totals are zeros and by_agent is an empty array. The cost dumps as 0.0, so it
// stays a floating value.
TEST_F(CostMethods, EmptyTableSumsToZero) {
  EXPECT_EQ(call("cost.summary", {{"period", "month"}}).dump(),
            R"({"by_agent":[],"period":"month","total_cost_usd":0.0,"total_input_tokens":0,"total_output_tokens":0})");
}

// SetUp inserts a single approval for every test. Status and responded_at are left to the table's
// defaults, which the tests expect to be "pending" and null.
class ApprovalMethods : public MethodTest {
 protected:
  void SetUp() override {
    MethodTest::SetUp();
    sql("INSERT INTO approval (approval_id, action_class, action_desc) VALUES ('ap-1', 'exec', 'rm -rf build')");
  }
  // [0] reads the single row. This relies on the table holding exactly one row, which is also
  // checked in the last test.
  std::optional<std::string> status() { return column("SELECT status FROM approval")[0]; }
  std::optional<std::string> responded_at() { return column("SELECT responded_at FROM approval")[0]; }
};

// Each refused call must leave the row exactly as SetUp wrote it.
TEST_F(ApprovalMethods, RefusedParametersWriteNothing) {
  struct Case {
    const char* name;
    json params;
    std::string error;
  };
  // The id is checked before the decision, so an empty object gets the id message. The NUL case
  // expects 21 bytes: the 18 characters of "Invalid decision: " plus the 3 bytes sent, so nothing
  // is cut off at the NUL.
  const std::vector<Case> cases = {
      {"nothing names the id first", json::object(), "Missing 'approval_id'"},
      {"no id", {{"decision", "approve"}}, "Missing 'approval_id'"},
      {"an id that is no text", {{"approval_id", 1}, {"decision", "approve"}}, "Missing 'approval_id'"},
      {"no decision", {{"approval_id", "ap-1"}}, "Missing 'decision'"},
      {"a decision that is no text", {{"approval_id", "ap-1"}, {"decision", true}}, "Missing 'decision'"},
      {"the status word is no decision", {{"approval_id", "ap-1"}, {"decision", "approved"}},
       "Invalid decision: approved"},
      {"decisions are case-sensitive", {{"approval_id", "ap-1"}, {"decision", "Approve"}},
       "Invalid decision: Approve"},
      {"the empty text", {{"approval_id", "ap-1"}, {"decision", ""}}, "Invalid decision: "},
      {"a NUL in the decision is quoted whole", {{"approval_id", "ap-1"}, {"decision", std::string("a\0b", 3)}},
       std::string("Invalid decision: a\0b", 21)},
  };
  // Every case runs against the same row, so a write by any earlier case would show up in a later
  // case's checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of("approval.respond", c.params), c.error);
    EXPECT_EQ(status(), "pending");
    EXPECT_EQ(responded_at(), std::nullopt);
  }
}

// "approve" stores "approved" and "reject" stores "rejected". A second answer overwrites the
// first.
TEST_F(ApprovalMethods, AnswersSetStatusAndTimeAndTheLastOneStands) {
  EXPECT_EQ(call("approval.respond", {{"approval_id", "ap-1"}, {"decision", "approve"}}), (json{{"ok", true}}));
  EXPECT_EQ(status(), "approved");
  // value() throws if responded_at is still null, so a missing stamp fails the test here.
  const std::string first = responded_at().value();
  EXPECT_TRUE(first.ends_with("+00:00")) << first;  // the program's own time form

  EXPECT_EQ(call("approval.respond", {{"approval_id", "ap-1"}, {"decision", "reject"}}), (json{{"ok", true}}));
  EXPECT_EQ(status(), "rejected");
  // GE allows both answers to land on the same stamp. The text comparison relies on both stamps
  // having the same form.
  EXPECT_GE(responded_at().value(), first);

  // An unknown id still answers ok, but it adds no row and leaves ap-1's status as it was.
  EXPECT_EQ(call("approval.respond", {{"approval_id", "no-such-approval"}, {"decision", "approve"}}),
            (json{{"ok", true}}));
  EXPECT_EQ(count("approval"), 1);
  EXPECT_EQ(status(), "rejected");
}

}  // namespace
