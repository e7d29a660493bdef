// Gateway frames against a real event store: which rows each event leaves, the built-in tool-call policy, and
// the storing of sync answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "adapter/frame_handler.hpp"
#include "adapter/frames.hpp"
#include "adapter/mcp_interceptor.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/error.hpp"
#include "log_capture.hpp"
#include "store/store_test_support.hpp"
#include "temp_home.hpp"

namespace {

using nlohmann::json;
using namespace guardian_core;
using namespace guardian_core::adapter;
using store_testing::exec;
using store_testing::query_column;
using store_testing::query_int;
using store_testing::query_text;

class FrameHandling : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  std::shared_ptr<EventStore> store = EventStore::open(home.base_dir());
  GuardianContext context = GuardianContext::create(home.base_dir(), store, GuardianConfig{});

  // All agents as "id|name|workspace|model|status|sessions|config".
  std::vector<std::string> agents() {
    return query_column(*store,
                        "SELECT agent_id || '|' || name || '|' || workspace_path || '|' || IFNULL(model,'-') || '|' || "
                        "status || '|' || session_count || '|' || IFNULL(config_json,'-') FROM agent ORDER BY agent_id");
  }
  std::vector<std::string> sessions() {
    return query_column(*store,
                        "SELECT session_id || '|' || agent_id || '|' || type || '|' || status || '|' || "
                        "(archived_at IS NOT NULL) FROM session ORDER BY session_id");
  }
  std::vector<std::string> approvals() {
    return query_column(*store, "SELECT action_class || '|' || action_desc || '|' || status FROM approval");
  }
};

TEST_F(FrameHandling, EventsBecomeRows) {
  struct Case {
    const char* name;
    std::vector<const char*> frames;
    std::vector<std::string> agents;
    std::vector<std::string> sessions;
  };
  const std::vector<Case> cases = {
      {"agent.created with defaults",
       {R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1"}})"},
       {"a1|unknown||-|online|0|-"}, {}},
      {"agent.created from params",
       {R"({"type":"event","event":"agent.created","params":{"agent_id":"a1","name":"Al","workspace":"/w","model":"m"}})"},
       {"a1|Al|/w|m|online|0|-"}, {}},
      {"agent.created again resets the session count, the sessions stay",
       {R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1","name":"Al"}})",
        R"({"type":"event","event":"session.created","payload":{"session_id":"s1","agent_id":"a1"}})",
        R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1","name":"Al"}})"},
       {"a1|Al||-|online|0|-"}, {"s1|a1|main|active|0"}},
      {"agent.created without an id does nothing",
       {R"({"type":"event","event":"agent.created","payload":{"name":"x"}})"}, {}, {}},
      {"event name only in method goes nowhere",
       {R"({"type":"event","method":"agent.created","payload":{"agent_id":"a1"}})"}, {}, {}},
      {"status changed as received",
       {R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1"}})",
        R"({"type":"event","event":"agent.status_changed","payload":{"agent_id":"a1","status":"busy"}})",
        R"({"type":"event","event":"agent.status_changed","payload":{"agent_id":"ghost","status":"x"}})"},
       {"a1|unknown||-|busy|0|-"}, {}},
      {"session.created twice counts twice, one row",
       {R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1"}})",
        R"({"type":"event","event":"session.created","payload":{"session_id":"s1","agent_id":"a1","type":"sub"}})",
        R"({"type":"event","event":"session.created","payload":{"session_id":"s1","agent_id":"a1"}})"},
       {"a1|unknown||-|online|2|-"}, {"s1|a1|sub|active|0"}},
      {"session.archived keeps the count",
       {R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1"}})",
        R"({"type":"event","event":"session.created","payload":{"session_id":"s1","agent_id":"a1"}})",
        R"({"type":"event","event":"session.archived","payload":{"session_id":"s1"}})",
        R"({"type":"event","event":"session.archived","payload":{"session_id":"nope"}})"},
       {"a1|unknown||-|online|1|-"}, {"s1|a1|main|archived|1"}},
      {"presence marks online",
       {R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1"}})",
        R"({"type":"event","event":"agent.status_changed","payload":{"agent_id":"a1","status":"offline"}})",
        R"({"type":"event","event":"presence.heartbeat","payload":{"agent_id":"a1"}})"},
       {"a1|unknown||-|online|0|-"}, {}},
      {"events a gateway sends that need nothing",
       {R"({"type":"event","event":"health","payload":{"ok":true},"seq":1})",
        R"({"type":"event","event":"tick","payload":{"ts":1},"seq":2})",
        R"({"type":"event","event":"sessions.changed","payload":{}})",
        R"({"type":"event","event":"exec.approval.requested","payload":{"id":"x"}})",
        R"({"type":"event","event":"health.ok"})", R"({"type":"event","event":"cron.run"})",
        R"({"type":"event","event":"connect.challenge","payload":{"nonce":"n"}})",
        R"({"type":"res","id":"sync-agents","ok":true,"payload":[{"id":"late"}]})",
        R"({"type":"req","id":"r","method":"x"})", R"({"kind":"other"})", R"(42)"},
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*store, "DELETE FROM session; DELETE FROM agent;");
    for (const char* frame : c.frames) handle_frame(frame, context);
    EXPECT_EQ(agents(), c.agents);
    EXPECT_EQ(sessions(), c.sessions);
  }
}

TEST_F(FrameHandling, AgentCreatedResetsAConfiguredAgent) {
  exec(*store,
       "INSERT INTO blueprint (blueprint_id, name, pack_type, agent_count, config_snapshot) "
       "VALUES ('bp1', 'B', 'team', 1, '{}');"
       "INSERT INTO agent (agent_id, name, workspace_path, model, model_tier, status, role, blueprint_id, "
       "token_budget, token_used, session_count, last_error, config_json) VALUES ('c1', 'Child', '/w/c1', 'm', "
       "'standard', 'degraded', 'writer', 'bp1', 5000, 70, 3, 'boom', '{\"tier\":\"standard\"}')");
  handle_frame(R"({"type":"event","event":"agent.created","payload":{"agent_id":"c1","name":"Child2"}})", context);
  EXPECT_EQ(query_text(*store,
                       "SELECT name || '|' || workspace_path || '|' || IFNULL(model,'-') || '|' || "
                       "IFNULL(model_tier,'-') || '|' || status || '|' || IFNULL(role,'-') || '|' || "
                       "IFNULL(blueprint_id,'-') || '|' || IFNULL(token_budget,'-') || '|' || token_used || '|' || "
                       "session_count || '|' || IFNULL(last_error,'-') || '|' || IFNULL(config_json,'-') || '|' || "
                       "(last_heartbeat IS NOT NULL) FROM agent WHERE agent_id='c1'"),
            "Child2||-|-|online|-|-|-|0|0|-|-|1");
}

TEST_F(FrameHandling, FailuresComeBackAndWriteNothing) {
  EXPECT_THROW(handle_frame("{not json", context), std::exception);
  try {
    handle_frame(R"({"type":"event","event":"session.created","payload":{"session_id":"s","agent_id":"ghost"}})",
                 context);
    ADD_FAILURE() << "a session of an unknown agent was stored";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(sessions().empty());
  EXPECT_TRUE(agents().empty());
}

// `frame` with `"$DEEP"` replaced by arrays (or objects) nested so that the whole frame is `depth` levels deep;
// the placeholder stands two levels down, in the frame's payload.
std::string nested_frame(std::string frame, size_t depth, bool objects) {
  const size_t inner = depth - 2;
  std::string deep;
  if (objects) {
    for (size_t i = 1; i < inner; ++i) deep += R"({"a":)";
    deep += "{}";
    deep.append(inner - 1, '}');
  } else {
    deep.append(inner, '[');
    deep.append(inner, ']');
  }
  frame.replace(frame.find(R"("$DEEP")"), 7, deep);
  return frame;
}

TEST_F(FrameHandling, FramesNestedPastTheBoundAreNotJsonInEveryKind) {
  struct Kind {
    const char* frame;
    const char* rows;  // counts the rows the frame leaves
  };
  const std::vector<Kind> kinds = {
      {R"({"type":"event","event":"agent.created","payload":{"agent_id":"d1","extra":"$DEEP"}})",
       "SELECT COUNT(*) FROM agent WHERE agent_id='d1'"},
      {R"({"type":"event","event":"agent.status_changed","payload":{"agent_id":"a0","status":"busy","x":"$DEEP"}})",
       "SELECT COUNT(*) FROM agent WHERE status='busy'"},
      {R"({"type":"event","event":"session.created","payload":{"session_id":"s1","agent_id":"a0","x":"$DEEP"}})",
       "SELECT COUNT(*) FROM session"},
      {R"({"type":"event","event":"presence.heartbeat","payload":{"agent_id":"a0","x":"$DEEP"}})",
       "SELECT COUNT(*) FROM agent WHERE status='online'"},
      {R"({"type":"event","event":"mcp.tool_call","payload":{"tool":"file.delete","x":"$DEEP"}})",
       "SELECT COUNT(*) FROM approval"},
      {R"({"type":"event","event":"connect.challenge","payload":{"nonce":"n","x":"$DEEP"}})", "SELECT 0"},
      {R"({"type":"res","id":"init-1","ok":true,"payload":{"policy":{"tickIntervalMs":1},"x":"$DEEP"}})", "SELECT 0"},
  };
  for (const Kind& kind : kinds) {
    for (size_t depth : {size_t{3}, size_t{128}, size_t{129}, size_t{130}, size_t{100000}}) {
      for (bool objects : {false, true}) {
        SCOPED_TRACE(testing::Message() << kind.frame << " depth " << depth << (objects ? " objects" : " arrays"));
        exec(*store, "DELETE FROM approval; DELETE FROM session; DELETE FROM agent;"
                     "INSERT INTO agent (agent_id, name, workspace_path, status) VALUES ('a0', 'A', '', 'offline')");
        const std::string text = nested_frame(kind.frame, depth, objects);
        if (depth <= kMaxFrameDepth) {
          handle_frame(text, context);
          EXPECT_EQ(query_int(*store, kind.rows), std::string_view(kind.rows) == "SELECT 0" ? 0 : 1);
        } else {
          EXPECT_THROW(handle_frame(text, context), Error);
          EXPECT_EQ(query_int(*store, kind.rows), 0);
          EXPECT_EQ(agents(), std::vector<std::string>{"a0|A||-|offline|0|-"});
        }
      }
    }
  }
}

TEST_F(FrameHandling, SyncAnswersNestedPastTheBoundAreNotJson) {
  const std::string answer = R"({"type":"res","id":"sync-agents","ok":true,"payload":{"agents":[{"id":"s1"}],"x":"$DEEP"}})";
  for (size_t depth : {size_t{128}, size_t{129}, size_t{100000}}) {
    SCOPED_TRACE(depth);
    exec(*store, "DELETE FROM agent;");
    auto parsed = parse_frame_text(nested_frame(answer, depth, depth % 2 == 0));
    if (depth <= kMaxFrameDepth) {
      ASSERT_TRUE(std::holds_alternative<json>(parsed));
      store_sync_result("sync-agents", std::get<json>(parsed), context);
      EXPECT_EQ(agents(), std::vector<std::string>{"s1|s1||-|online|0|-"});
    } else {
      ASSERT_TRUE(std::holds_alternative<FrameFault>(parsed));
      EXPECT_EQ(std::get<FrameFault>(parsed), FrameFault::TooDeep);
    }
  }
}

TEST_F(FrameHandling, ToolCallPolicy) {
  struct Case {
    const char* payload;
    const char* line;
    std::vector<std::string> approvals;
  };
  const std::vector<Case> cases = {
      {R"({"tool":"github.delete_repo"})", "MCP tool call BLOCKED", {}},
      {R"({"tool":"github.delete_"})", "MCP tool call BLOCKED", {}},
      {R"({"tool":"postgres.drop_table"})", "MCP tool call BLOCKED", {}},
      {R"({"tool":"wechat.publish"})", "MCP tool call requires approval", {"C|MCP: wechat.publish|pending"}},
      {R"({"tool":"wechat.publish_all"})", "MCP tool call allowed (logged)", {}},
      {R"({"tool":"file.delete"})", "MCP tool call requires approval", {"B|MCP: file.delete|pending"}},
      {R"({"tool":"File.delete"})", "MCP tool call allowed (logged)", {}},
      {R"({"tool":"it's'; DROP TABLE approval;--"})", "MCP tool call allowed (logged)", {}},
      {R"({})", "MCP tool call allowed (logged)", {}},
      {R"({"tool":7})", "MCP tool call allowed (logged)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    exec(*store, "DELETE FROM approval;");
    testing_support::LogCapture logs;
    handle_frame(std::string(R"({"type":"event","event":"mcp.tool_call","payload":)") + c.payload + "}", context);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, c.line);
    EXPECT_EQ(logs.records()[0].target, "guardian_core::adapter::mcp_interceptor");
    EXPECT_EQ(approvals(), c.approvals);
  }
  EXPECT_EQ(policy_rule_for("unknown").action_class, "A");
  EXPECT_EQ(policy_rule_for("github.delete_repo").action_class, "C");
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM effect"), 0);
}

// Tool calls in a burst: every blocked one has its line (the log is its only record); a flood of allowed ones is
// held to a bounded number of lines, and what is held back is counted, also when the flood just stops.
TEST_F(FrameHandling, ToolCallBurstsKeepTheirLinesOrTheirCount) {
  const auto tool_call = [](const std::string& tool) {
    return R"({"type":"event","event":"mcp.tool_call","payload":{"tool":")" + tool + R"("}})";
  };
  testing_support::LogCapture logs;
  for (const char* tool : {"github.delete_repo", "postgres.drop_table", "github.delete_branch"}) {
    handle_frame(tool_call(tool), context);
  }
  std::vector<std::string> blocked;
  for (const auto& r : logs.records()) {
    if (r.message == "MCP tool call BLOCKED") blocked.push_back(r.field("tool"));
  }
  EXPECT_EQ(blocked, (std::vector<std::string>{"github.delete_repo", "postgres.drop_table", "github.delete_branch"}));

  constexpr std::uint64_t kFlood = 10000;
  logs.clear();
  for (std::uint64_t i = 0; i < kFlood; ++i) handle_frame(tool_call("read_file"), context);
  guardian_core::log::flush_held();  // where the daemon's log writer would, a fraction of a second later
  const auto records = logs.records();
  EXPECT_LT(records.size(), kFlood / 10);
  for (const auto& r : records) ASSERT_EQ(r.message, "MCP tool call allowed (logged)");
  EXPECT_EQ(testing_support::lines_accounted_for(records, "tool"), kFlood);
}

TEST_F(FrameHandling, SyncAnswers) {
  struct Case {
    const char* id;
    const char* frame;
    std::vector<std::string> agents;
    std::string line;
    std::string count;
  };
  const std::vector<Case> cases = {
      {"sync-agents", R"({"payload":{"items":[{"agentId":"a1","label":"Alpha","state":"offline","cwd":"/w","sessionCount":2}]}})",
       {"a1|Alpha|/w|-|offline|2|-"}, "Syncing agents from gateway", "1"},
      {"sync-agents", R"({"payload":{"defaultId":"main","agents":[{"id":"main"}],"items":[{"id":"other"}]}})",
       {"main|main||-|online|0|-"}, "Syncing agents from gateway", "1"},
      {"sync-agents", R"({"payload":[{"agent_id":"b","identityName":"B","name":"n","modelId":"m","sessions":3},"x"]})",
       {"b|B||m|online|3|-", "unknown|unknown||-|online|0|-"}, "Syncing agents from gateway", "2"},
      {"sync-agents", R"({"payload":[{"id":"c","sessionCount":"2","sessions":4}]})", {"c|c||-|online|0|-"},
       "Syncing agents from gateway", "1"},
      {"sync-agents", R"({"params":[{"id":"c"}]})", {}, "Syncing agents from gateway", "0"},
      {"sync-sessions", R"({"payload":{"sessions":[{},{},{},{},{}]}})", {}, "Syncing sessions from gateway", "5"},
      {"sync-nodes", R"({"payload":{"ts":1,"nodes":[]}})", {}, "Syncing nodes from gateway", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    exec(*store, "DELETE FROM agent;");
    testing_support::LogCapture logs;
    store_sync_result(c.id, json::parse(c.frame), context);
    EXPECT_EQ(agents(), c.agents);
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records()[0].message, c.line);
    EXPECT_EQ(logs.records()[0].field("count"), c.count);
  }
  store_sync_result("sync-other", json::parse(R"({"payload":[{"id":"z"}]})"), context);
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM agent WHERE agent_id='z'"), 0);
}

// A burst of frames handled in one batch leaves the rows, the errors and the log lines that handling them one
// by one leaves, also when frames fail in the middle: a session of an unknown agent (its first statement fails)
// and one whose count update a trigger refuses (its second statement fails, the session stays).
// Which texts are read ahead as agent or session events; everything else goes the frame's own way.
TEST(ReadMirrorFrame, TakesOnlyAgentAndSessionEvents) {
  const std::string deep = std::string(kMaxFrameDepth, '[') + R"("agent.created")" + std::string(kMaxFrameDepth, ']');
  struct Case {
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {R"({"type":"event","event":"agent.created","payload":{"agent_id":"a1","name":"Al"}})", true},
      {R"({"event":"session.archived","type":"event","params":{"session_id":"s1"}})", true},
      {R"({"type":"event","event":"agent.renamed","payload":{}})", true},  // logged as unhandled there
      {R"({"type":"event","event":"\u0061gent.created","payload":{"agent_id":"a1"}})", false},
      {R"({"type":"event","method":"agent.created","payload":{"agent_id":"a1"}})", false},
      {R"({"type":"event","event":"presence.heartbeat","payload":{"agent_id":"agent.1"}})", false},
      {R"({"type":"res","id":"x","event":"agent.created","payload":{}})", false},
      {R"({"type":"event","event":"agent.created")", false},  // not JSON
      {deep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    MirrorEvent event;
    event.name = "before";
    EXPECT_EQ(read_mirror_frame(c.text, event), c.read);
    if (!c.read) {
      EXPECT_EQ(event.name, "before");
    }
  }
  MirrorEvent event;
  ASSERT_TRUE(read_mirror_frame(
      R"({"type":"event","event":"session.created","payload":{"session_id":"s1","agent_id":"a1","type":7}})", event));
  EXPECT_EQ(event.name, "session.created");
  EXPECT_EQ(event.session_id, "s1");
  EXPECT_EQ(event.agent_id, "a1");
  EXPECT_EQ(event.type, std::nullopt);  // not text: the default applies
  // A second event replaces all of the first.
  ASSERT_TRUE(read_mirror_frame(R"({"type":"event","event":"agent.status_changed","payload":{"status":"busy"}})", event));
  EXPECT_EQ(event.session_id, std::nullopt);
  EXPECT_EQ(event.agent_id, std::nullopt);
  EXPECT_EQ(event.status, "busy");
}

// A clock that stands still: a batch is then bounded by its number of frames alone.
std::chrono::steady_clock::time_point still() noexcept { return {}; }

// Lets the first commit after it is set fail (the hook turns it into a rollback), and every later one through.
int fail_first_commit(void* failed) {
  return std::exchange(*static_cast<bool*>(failed), true) ? 0 : 1;
}

// A burst of frames, one by one and in a batch, against stores that fail in the ways SQLite can: a statement
// undone alone, or the whole transaction cancelled by a full disk or a trigger's RAISE(ROLLBACK), or a commit
// that fails. The batch leaves the rows and warnings that one commit per statement leaves.
TEST_F(FrameHandling, ABatchOfFramesLeavesWhatOneByOneLeaves) {
  // 19 rounds: no place logs more than the 20 lines a second that its limit lets through, so each way's lines
  // are all written however long it takes.
  std::vector<json> burst;
  for (int i = 0; i < 19; ++i) {
    const std::string agent = "a" + std::to_string(i % 5);
    const std::string session = "s" + std::to_string(i);
    burst.push_back({{"type", "event"}, {"event", "agent.created"}, {"payload", {{"agent_id", agent}}}});
    burst.push_back({{"type", "event"}, {"event", "session.created"},
                     {"payload", {{"session_id", session}, {"agent_id", i == 12 ? "ghost" : agent}}}});
    burst.push_back({{"type", "event"}, {"event", "agent.status_changed"},
                     {"payload", {{"agent_id", agent}, {"status", "busy"}}}});
    if (i % 3 == 0) {
      burst.push_back({{"type", "event"}, {"event", "session.archived"}, {"payload", {{"session_id", session}}}});
    }
    if (i == 17) {
      // Larger than the room a full disk leaves.
      burst.push_back({{"type", "event"}, {"event", "agent.status_changed"},
                       {"payload", {{"agent_id", "a2"}, {"status", std::string(1 << 20, 's')}}}});
    }
  }
  burst.push_back({{"type", "event"}, {"event", "mcp.call"}, {"payload", {{"tool", "file.delete"}}}});
  burst.push_back({{"type", "event"}, {"event", "health.tick"}});
  struct Outcome {
    std::vector<std::string> agents, sessions, approvals, errors, log;
    bool operator==(const Outcome&) const = default;
  };
  struct Store {
    const char* name;
    std::function<void(EventStore&, bool& commit_failed)> prepare;
    std::vector<std::string> extra_errors;  // besides the ghost's session and a3's four count updates
    bool lost;                              // the batch's transaction is lost
    std::size_t sessions;
  };
  const std::vector<Store> stores = {
      {"a statement fails alone", [](EventStore&, bool&) {}, {}, false, 18},
      {"a full disk cancels the transaction",
       [](EventStore& s, bool&) {
         const std::int64_t pages = query_int(s, "PRAGMA page_count");
         exec(s, "PRAGMA max_page_count = " + std::to_string(pages + 64));
       },
       {"database or disk is full"}, true, 18},
      {"a trigger cancels the transaction",
       [](EventStore& s, bool&) {
         exec(s, "CREATE TRIGGER cancel_s20 BEFORE INSERT ON session WHEN NEW.session_id = 's16' "
                 "BEGIN SELECT RAISE(ROLLBACK, 'cancelled'); END");
       },
       {"cancelled"}, true, 17},
      {"the commit fails",
       [](EventStore& s, bool& commit_failed) {
         s.with_connection(
             [&](sqlite::Connection& c) { sqlite3_commit_hook(c.handle(), fail_first_commit, &commit_failed); });
       },
       {}, true, 18},
  };
  // One by one; in a batch; in a batch with the mirror's events read from their text first, as the live
  // session reads them on its reading thread.
  enum class Way { OneByOne, Batched, ReadFirst };
  constexpr std::string_view kLost = "Frame batch not committed; its frames are written again one at a time";
  for (const Store& kind : stores) {
    SCOPED_TRACE(kind.name);
    std::size_t lost = 0;
    const auto run = [&](Way way) {
      testing_support::TempHome other;
      auto fresh = EventStore::open(other.base_dir());
      GuardianContext ctx = GuardianContext::create(other.base_dir(), fresh, GuardianConfig{});
      exec(*fresh,
           "CREATE TRIGGER refuse_a3 BEFORE UPDATE OF session_count ON agent WHEN NEW.agent_id = 'a3' AND "
           "NEW.session_count = OLD.session_count + 1 "
           "BEGIN SELECT RAISE(ABORT, 'count refused'); END");
      bool commit_failed = way == Way::OneByOne;  // one by one, no commit fails
      kind.prepare(*fresh, commit_failed);
      Outcome out;
      testing_support::LogCapture logs;
      {
        FrameBatch batch(ctx, still);
        MirrorEvent event;
        for (const json& frame : burst) {
          if (way == Way::OneByOne) {
            try {
              handle_frame_value(frame, ctx);
            } catch (const std::exception& e) {
              // As the live session warned of each frame before its writes were batched.
              LOG_WARN("guardian_core::adapter::ws_client", "frame processing error", {"error", error_text(e)});
            }
          } else if (way == Way::ReadFirst && read_mirror_frame(frame.dump(), event)) {
            batch.handle(event);
          } else {
            batch.handle(frame);
          }
        }
        EXPECT_EQ(batch.open(), way != Way::OneByOne);
      }
      fresh->with_connection([](sqlite::Connection& c) { sqlite3_commit_hook(c.handle(), nullptr, nullptr); });
      std::swap(store, fresh);
      out.agents = agents();
      out.sessions = sessions();
      out.approvals = approvals();
      std::swap(store, fresh);
      for (const auto& record : logs.records()) {
        if (record.message == kLost) {
          ++lost;
          continue;
        }
        out.log.push_back(record.message);
        if (record.message == "frame processing error") out.errors.push_back(record.field("error"));
      }
      return out;
    };
    const Outcome one_by_one = run(Way::OneByOne);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(run(Way::Batched), one_by_one);
    EXPECT_EQ(run(Way::ReadFirst), one_by_one);
    // Each way whose transaction was lost says so once.
    EXPECT_EQ(lost, kind.lost ? 2u : 0u);
    EXPECT_EQ(one_by_one.errors.size(), 5u + kind.extra_errors.size());
    for (const std::string& extra : kind.extra_errors) {
      EXPECT_EQ(std::count(one_by_one.errors.begin(), one_by_one.errors.end(), extra), 1) << extra;
    }
    EXPECT_EQ(one_by_one.sessions.size(), kind.sessions);
    EXPECT_EQ(one_by_one.approvals.size(), 1u);
  }
}

// An agent list is stored in batches: the first failing item ends it with its error, and every item before
// it stays, also those of its own batch, whether SQLite undid the failing statement alone or cancelled the whole
// transaction. A batch whose commit fails is written again item by item.
TEST_F(FrameHandling, ASyncFailingPartWayKeepsTheItemsBeforeIt) {
  json items = json::array();
  for (int i = 0; i < 2500; ++i) items.push_back({{"id", "agent-" + std::to_string(i)}});
  struct Case {
    const char* name;
    const char* refusal;  // how the trigger refuses agent-1699; none: the first commit fails instead
    std::int64_t stored;
  };
  const std::vector<Case> cases = {
      {"the statement is undone alone", "ABORT", 1699},
      {"the transaction is cancelled", "ROLLBACK", 1699},
      {"the first commit fails", nullptr, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*store, "DELETE FROM agent; DROP TRIGGER IF EXISTS refuse_1699");
    bool commit_failed = true;
    if (c.refusal != nullptr) {
      exec(*store, std::string("CREATE TRIGGER refuse_1699 BEFORE INSERT ON agent WHEN NEW.agent_id = 'agent-1699' "
                               "BEGIN SELECT RAISE(") + c.refusal + ", 'agent refused'); END");
    } else {
      commit_failed = false;
      store->with_connection(
          [&](sqlite::Connection& conn) { sqlite3_commit_hook(conn.handle(), fail_first_commit, &commit_failed); });
    }
    try {
      store_sync_result("sync-agents", json{{"payload", items}}, context);
      EXPECT_EQ(c.refusal, nullptr) << "the sync should have failed";
    } catch (const std::exception& e) {
      EXPECT_NE(c.refusal, nullptr) << error_text(e);
      EXPECT_EQ(error_text(e), "agent refused");
    }
    store->with_connection([](sqlite::Connection& conn) { sqlite3_commit_hook(conn.handle(), nullptr, nullptr); });
    EXPECT_TRUE(commit_failed);
    EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM agent"), c.stored);
    EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM agent WHERE agent_id = 'agent-1698'"), 1);
    // The store is not left inside a transaction.
    store->upsert_agent(AgentRecord{.agent_id = "after", .name = "After", .workspace_path = "/w"});
    EXPECT_EQ(std::async(std::launch::async, [&] { return store->count_agents(); }).get(), c.stored + 1);
  }
}

TEST_F(FrameHandling, ASyncUpdateKeepsWhatItDoesNotWrite) {
  exec(*store,
       "INSERT INTO agent (agent_id, name, workspace_path, config_json, role, token_used, last_heartbeat, "
       "created_at) VALUES ('k', 'K', '/k', '{}', 'r', 9, 'hb', 'then')");
  store_sync_result("sync-agents", json::parse(R"({"payload":[{"id":"k","name":"K2","sessionCount":4}]})"),
                    context);
  EXPECT_EQ(query_text(*store,
                       "SELECT name || '|' || workspace_path || '|' || session_count || '|' || config_json || '|' || "
                       "role || '|' || token_used || '|' || last_heartbeat || '|' || created_at FROM agent"),
            "K2|/k|4|{}|r|9|hb|then");
}

// The gateway's list names an agent with little more than its id and its identity: what an item does not carry
// (no value under any of its names) leaves the stored column as it is, a new row gets the defaults, and a listed
// agent is online unless the item says otherwise.
TEST_F(FrameHandling, ASyncItemChangesOnlyWhatItCarries) {
  struct Case {
    const char* name;
    const char* item;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"a bare id", R"({"id":"k"})", "k|K|/k|m1|online|3|{}"},
      {"a name alone", R"({"id":"k","name":"K2"})", "k|K2|/k|m1|online|3|{}"},
      {"every value", R"({"id":"k","identityName":"K3","cwd":"/w","modelId":"m2","state":"busy","sessions":5})",
       "k|K3|/w|m2|busy|5|{}"},
      {"empty texts are values", R"({"id":"k","name":"","workspace":""})", "k|||m1|online|3|{}"},
      {"nulls are no values", R"({"id":"k","name":null,"workspace":null,"model":null,"sessionCount":null})",
       "k|K|/k|m1|online|3|{}"},
      {"a session count of another kind is 0", R"({"id":"k","sessionCount":"2","sessions":4})",
       "k|K|/k|m1|online|0|{}"},
      {"a model object counts as its primary", R"({"id":"k","model":{"primary":"p/m","fallbacks":["f/m"]}})",
       "k|K|/k|p/m|online|3|{}"},
      {"a model object without a primary text is no model", R"({"id":"k","model":{"fallbacks":["f/m"]}})",
       "k|K|/k|m1|online|3|{}"},
      {"modelId after a model object without a primary", R"({"id":"k","model":{"primary":7},"modelId":"mid"})",
       "k|K|/k|mid|online|3|{}"},
      {"the gateway's own shape: the display name at identity.name, the id at name",
       R"({"id":"k","name":"k","identity":{"name":"Info Gathering · Crawler","emoji":"🕷"}})",
       "k|Info Gathering · Crawler|/k|m1|online|3|{}"},
      {"identity.name before identityName, name and label",
       R"({"id":"k","identityName":"N1","name":"N2","label":"N3","identity":{"name":"N0"}})", "k|N0|/k|m1|online|3|{}"},
      {"an identity whose name is no text: identityName", R"({"id":"k","identity":{"name":7},"identityName":"N1"})",
       "k|N1|/k|m1|online|3|{}"},
      {"an identity that is a text is no name", R"({"id":"k","identity":"Crawly","name":"k"})",
       "k|k|/k|m1|online|3|{}"},
      {"an identity that is an array is no name", R"({"id":"k","identity":[{"name":"Crawly"}]})",
       "k|K|/k|m1|online|3|{}"},
      {"an identity without a name keeps the stored name", R"({"id":"k","identity":{"name":null,"emoji":"x"}})",
       "k|K|/k|m1|online|3|{}"},
      {"a new row gets the defaults", R"({"id":"n"})", "n|n||-|online|0|-"},
      {"a new row takes its identity's name", R"({"id":"n","name":"n","identity":{"name":"Nora"}})",
       "n|Nora||-|online|0|-"},
      {"a new row with a model object", R"({"id":"n","model":{"primary":"p/m"}})", "n|n||p/m|online|0|-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*store, "DELETE FROM agent");
    exec(*store,
         "INSERT INTO agent (agent_id, name, workspace_path, model, status, session_count, config_json) "
         "VALUES ('k', 'K', '/k', 'm1', 'offline', 3, '{}')");
    store_sync_result("sync-agents", json{{"payload", json::array({json::parse(c.item)})}}, context);
    const std::vector<std::string> rows = agents();
    EXPECT_NE(std::find(rows.begin(), rows.end(), c.row), rows.end()) << ::testing::PrintToString(rows);
  }
}

// A clock a test moves by hand.
std::chrono::steady_clock::time_point hand_clock_now{};
std::chrono::steady_clock::time_point hand_clock() noexcept { return hand_clock_now; }

// A batch commits itself once it holds kMaxFrames frames, or with the first frame handled kMaxTime or more
// after its first: its writes are then committed, and the next frame begins another batch.
TEST_F(FrameHandling, ABatchCommitsItselfAtItsBounds) {
  const auto created = [](std::size_t i) {
    return json{{"type", "event"}, {"event", "agent.created"}, {"payload", {{"agent_id", "a" + std::to_string(i)}}}};
  };
  const auto committed = [&] { return std::async(std::launch::async, [&] { return store->count_agents(); }).get(); };
  hand_clock_now = {};
  FrameBatch batch(context, hand_clock);
  std::size_t i = 0;
  // The clock stands still: the number of frames bounds the batch.
  for (; i + 1 < FrameBatch::kMaxFrames; ++i) batch.handle(created(i));
  EXPECT_TRUE(batch.open());
  batch.handle(created(i++));
  ASSERT_FALSE(batch.open());
  EXPECT_EQ(committed(), static_cast<std::int64_t>(FrameBatch::kMaxFrames));
  // A few frames, and the time bounds it.
  batch.handle(created(i++));
  hand_clock_now += FrameBatch::kMaxTime - std::chrono::milliseconds(1);
  batch.handle(created(i++));
  EXPECT_TRUE(batch.open());
  hand_clock_now += std::chrono::milliseconds(1);
  batch.handle(created(i++));
  ASSERT_FALSE(batch.open());
  EXPECT_EQ(committed(), static_cast<std::int64_t>(FrameBatch::kMaxFrames + 3));
  batch.handle(created(i++));
  EXPECT_TRUE(batch.open());
}

}  // namespace
