// Reading what the gateway sends: the keep-alive period of a hello, member readers, masks, and the wait
// before a reconnection.
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "adapter/ws_client.hpp"

namespace {

using nlohmann::json;
using namespace guardian_core::adapter;

TEST(HelloTick, OnlyAPositiveIntegerNamesThePeriod) {
  struct Case {
    const char* hello;
    std::uint64_t ms;
  };
  const std::vector<Case> cases = {
      {R"({"policy":{"tickIntervalMs":20000}})", 20000},
      {R"({"policy":{"tickIntervalMs":30000,"maxPayload":26214400}})", 30000},
      {R"({"policy":{"tickIntervalMs":-5}})", 15000},
      {R"({"policy":{"tickIntervalMs":1.5}})", 15000},
      {R"({"policy":{"tickIntervalMs":"20000"}})", 15000},
      {R"({"policy":{}})", 15000},
      {R"({"policy":7})", 15000},
      {R"({})", 15000},
      {R"(null)", 15000},
      // A zero period cannot drive a timer: the default serves.
      {R"({"policy":{"tickIntervalMs":0}})", 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hello);
    EXPECT_EQ(hello_tick_interval_ms(json::parse(c.hello)), c.ms);
  }
}

TEST(FrameMembers, EventNameAndPayloadFallBackToMethodAndParams) {
  struct Case {
    const char* frame;
    const char* name;
    const char* payload;
  };
  const std::vector<Case> cases = {
      {R"({"event":"agent.created","payload":{"a":1},"params":{"b":2}})", "agent.created", R"({"a":1})"},
      {R"({"event":"agent.created","params":{"b":2}})", "agent.created", R"({"b":2})"},
      {R"({"method":"agent.created","params":[1]})", "agent.created", "[1]"},
      {R"({"event":5,"method":"x"})", "x", "null"},
      {R"({"payload":null})", "", "null"},
      {R"([1,2])", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    json frame = json::parse(c.frame);
    EXPECT_EQ(event_name(frame), c.name);
    EXPECT_EQ(event_payload(frame).dump(), c.payload);
  }
  EXPECT_EQ(first_string(json::parse(R"({"id":1,"agentId":"a","agent_id":"b"})"), {"id", "agentId", "agent_id"}),
            "a");
  EXPECT_EQ(first_string(json::parse(R"("x")"), {"id"}), std::nullopt);
  EXPECT_TRUE(is_ok(json::parse(R"({"ok":true})")));
  EXPECT_FALSE(is_ok(json::parse(R"({"ok":"true"})")));
  EXPECT_FALSE(is_ok(json::parse(R"({})")));
}

TEST(FrameText, RequestsAreCompactAndSorted) {
  EXPECT_EQ(request_text("resync-agents-1", "agents.list"),
            R"({"id":"resync-agents-1","method":"agents.list","params":{},"type":"req"})");
}

TEST(MaskSecret, EveryOccurrenceAndNothingForAnEmptySecret) {
  EXPECT_EQ(mask_secret(R"x({"error":"bad token tk1 (tk1)"})x", "tk1"), R"x({"error":"bad token <token> (<token>)"})x");
  EXPECT_EQ(mask_secret("abc", ""), "abc");
  EXPECT_EQ(mask_secret("aaaa", "aa"), "<token><token>");
}

TEST(Backoff, DoublesFromOneSecondUpToAMinute) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}, {31, 60}, {32, 60}, {4294967295u, 60}};
  for (auto [attempt, seconds] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(backoff_delay(attempt), std::chrono::seconds(seconds));
  }
}

}  // namespace
