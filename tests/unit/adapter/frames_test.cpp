// Reading what the gateway sends: bounded parsing, the keep-alive period of a hello, the wait a gateway still
// starting asks for, member readers, and the waits of a session (silence, reconnection).
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "adapter/ws_client.hpp"

namespace {

using nlohmann::json;
using namespace guardian_core::adapter;

// Each hello's policy.tickIntervalMs is read as the keep-alive period. Any value that is not a
// positive integer yields 15000 ms: a negative number, a fraction, a string, zero, a missing
// member, a policy that is not an object, or a null hello. A hello with extra policy members such
// as maxPayload still yields its own period.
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
    // json::parse throws on malformed text, so every case must be valid JSON; only the shape of
    // the hello varies.
    EXPECT_EQ(hello_tick_interval_ms(json::parse(c.hello)), c.ms);
  }
}

// The version comes back as an optional signed 64-bit value. A negative integer such as -1 is kept
// as given. A string, a fraction, null, 18446744073709551615 (the largest unsigned 64-bit value,
// beyond the signed range), a missing member or a hello that is an array all give nullopt.
TEST(HelloProtocol, OnlyAnIntegerNamesTheVersion) {
  struct Case {
    const char* hello;
    std::optional<std::int64_t> protocol;
  };
  const std::vector<Case> cases = {
      {R"({"protocol":3})", 3},
      {R"({"protocol":4,"policy":{"tickIntervalMs":30000}})", 4},
      {R"({"protocol":-1})", -1},
      {R"({"protocol":"4"})", std::nullopt},
      {R"({"protocol":4.5})", std::nullopt},
      {R"({"protocol":null})", std::nullopt},
      {R"({"protocol":18446744073709551615})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([4])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hello);
    EXPECT_EQ(hello_protocol(json::parse(c.hello)), c.protocol);
  }
}

// The requested wait is held between 250 ms and 5000 ms: 100 and -3 become 250, while 60000, 1e300
// and the largest unsigned 64-bit value become 5000. A fractional 1234.6 comes back as 1235. A
// missing, null or string retryAfterMs gives 1000 ms. A retryable flag outside the error object,
// or an error that is a plain string, asks for no wait.
TEST(StartingRetryAfter, OnlyARetryableRejectionAsksForAWaitHeldWithinBounds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* rejection;
    // nullopt marks an ordinary rejection that asks for no wait at all.
    std::optional<milliseconds> wait;
  };
  const std::vector<Case> cases = {
      // As 2026.9.6 refuses while its sidecars start.
      {R"({"type":"res","id":"init-1","ok":false,"error":{"code":"UNAVAILABLE",)"
       R"("message":"gateway starting; retry shortly","retryable":true,"retryAfterMs":500,)"
       R"("details":{"reason":"startup-sidecars"}}})",
       milliseconds(500)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":100}})", milliseconds(250)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":-3}})", milliseconds(250)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":60000}})", milliseconds(5000)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":1e300}})", milliseconds(5000)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":18446744073709551615}})", milliseconds(5000)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":1234.6}})", milliseconds(1235)},
      {R"({"ok":false,"error":{"retryable":true}})", milliseconds(1000)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":"500"}})", milliseconds(1000)},
      {R"({"ok":false,"error":{"retryable":true,"retryAfterMs":null}})", milliseconds(1000)},
      // Anything but JSON true is an ordinary rejection.
      {R"({"ok":false,"error":{"retryable":"true","retryAfterMs":500}})", std::nullopt},
      {R"({"ok":false,"error":{"retryable":1,"retryAfterMs":500}})", std::nullopt},
      {R"({"ok":false,"error":{"retryable":false,"retryAfterMs":500}})", std::nullopt},
      {R"({"ok":false,"error":{"code":"INVALID_REQUEST","message":"protocol mismatch"}})", std::nullopt},
      {R"({"ok":false,"retryable":true,"retryAfterMs":500})", std::nullopt},
      {R"({"ok":false,"error":"gateway starting"})", std::nullopt},
      {R"({"ok":false})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejection);
    EXPECT_EQ(starting_retry_after(json::parse(c.rejection)), c.wait);
  }
}

// event_name takes "event" and falls back to "method" when event is not a string, so event 5 gives
// "x". The payload takes "payload" over "params" even when both are present. With neither member,
// or a frame that is an array, the name is empty and the payload is null.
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
    // dump() gives compact text, so the expected payloads must be written without spaces, in that
    // output's member order.
    EXPECT_EQ(event_payload(frame).dump(), c.payload);
  }
  // The first listed key holding a string wins: "id" holds a number and is skipped, and "agentId"
  // is taken before "agent_id". A frame that is not an object gives nullopt.
  EXPECT_EQ(first_string(json::parse(R"({"id":1,"agentId":"a","agent_id":"b"})"), {"id", "agentId", "agent_id"}),
            "a");
  EXPECT_EQ(first_string(json::parse(R"("x")"), {"id"}), std::nullopt);
  // Only the boolean true counts; the string "true" or a missing member means not ok.
  EXPECT_TRUE(is_ok(json::parse(R"({"ok":true})")));
  EXPECT_FALSE(is_ok(json::parse(R"({"ok":"true"})")));
  EXPECT_FALSE(is_ok(json::parse(R"({})")));
}

// The bound is 128 levels, counting each array or object opened. 128 passes and 129 is TooDeep,
// and a 128-deep array inside one object makes 129. Inputs 100000 and 150000 levels deep must also
// come back as TooDeep.
TEST(FrameParse, NestingIsBoundedAsItIsRead) {
  struct Case {
    std::string text;
    std::optional<FrameFault> fault;
  };
  // arrays(3) is "[[[]]]": depth opening brackets followed by as many closing ones.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // objects(3) is {"a":{"a":{}}}: depth-1 wrappers around one empty object, so depth counts every
  // object.
  auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 1; i < depth; ++i) text += R"({"a":)";
    return text + "{}" + std::string(depth - 1, '}');
  };
  const std::vector<Case> cases = {
      {R"({"type":"event"})", std::nullopt},
      {arrays(127), std::nullopt},
      {arrays(128), std::nullopt},
      {objects(128), std::nullopt},
      {R"({"a":)" + arrays(127) + "}", std::nullopt},
      {arrays(129), FrameFault::TooDeep},
      {objects(129), FrameFault::TooDeep},
      {R"({"a":)" + arrays(128) + "}", FrameFault::TooDeep},
      {arrays(100000), FrameFault::TooDeep},
      {objects(150000), FrameFault::TooDeep},
      // Reading stops at the bound: what follows it is never looked at.
      {std::string(129, '[') + "not json", FrameFault::TooDeep},
      // Brackets inside a text are no nesting.
      {R"({"a":")" + std::string(1000, '[') + R"("})", std::nullopt},
      {std::string(128, '[') + "x", FrameFault::NotJson},
      {"{not json", FrameFault::NotJson},
      {R"({"a":1} trailing)", FrameFault::NotJson},
      {"", FrameFault::NotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = parse_frame_text(c.text);
    // For a fault, the variant holds the FrameFault and the throwing form raises some
    // std::exception. Otherwise the result must equal a plain json::parse of the same text. Note
    // that 128 '[' followed by "x" is within the bound, so it reaches the bad token and reports
    // NotJson.
    if (c.fault) {
      ASSERT_TRUE(std::holds_alternative<FrameFault>(parsed));
      EXPECT_EQ(std::get<FrameFault>(parsed), *c.fault);
      EXPECT_THROW(parse_frame_text_or_throw(c.text), std::exception);
    } else {
      ASSERT_TRUE(std::holds_alternative<json>(parsed));
      EXPECT_EQ(std::get<json>(parsed), json::parse(c.text));
    }
  }
  // Depth is reported with a fixed message naming the 128-level bound, while malformed text
  // surfaces as nlohmann's own json::parse_error.
  try {
    parse_frame_text_or_throw(arrays(129));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "frame nested deeper than 128 levels");
  }
  EXPECT_THROW(parse_frame_text_or_throw("{not json"), json::parse_error);
}

// Addresses are compared, so event_payload and member_or_null must return references into the
// frame itself. A missing member, or a frame that is an array, gives a null value instead.
TEST(FrameMembers, PayloadIsReadInPlace) {
  const json frame = json::parse(R"({"payload":{"big":[1,2,3]},"params":{}})");
  EXPECT_EQ(&event_payload(frame), &frame.at("payload"));
  EXPECT_EQ(&member_or_null(frame, "params"), &frame.at("params"));
  EXPECT_TRUE(member_or_null(frame, "missing").is_null());
  EXPECT_TRUE(member_or_null(json::array(), "payload").is_null());
}

// Keys come in alphabetical order (id, method, params, type), with no spaces and empty params
// written as {}.
TEST(FrameText, RequestsAreCompactAndSorted) {
  EXPECT_EQ(request_text("resync-agents-1", "agents.list"),
            R"({"id":"resync-agents-1","method":"agents.list","params":{},"type":"req"})");
}

// The limit is twice the period plus five seconds: 30000 ms gives 65 s, and 200 ms gives 5400 ms.
// The largest period gives 48 h plus 5 s, so the period is held to at most 24 hours before it is
// doubled.
TEST(Silence, TwoKeepAlivePeriodsAndFiveSeconds) {
  EXPECT_EQ(silence_limit(30000), std::chrono::seconds(65));
  EXPECT_EQ(silence_limit(200), std::chrono::milliseconds(5400));
  // The period is bounded as the keep-alive timer bounds it.
  EXPECT_EQ(silence_limit(std::numeric_limits<std::uint64_t>::max()), std::chrono::hours(48) + std::chrono::seconds(5));
}

// The delay is 2^attempt seconds, starting at 1 s for attempt 0. It is capped at 60 from attempt 6
// on, since 64 is past the cap. Attempts 31, 32 and the largest 32-bit count still give 60, so the
// doubling must not overflow.
TEST(Backoff, DoublesFromOneSecondUpToAMinute) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}, {31, 60}, {32, 60}, {4294967295u, 60}};
  for (auto [attempt, seconds] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(backoff_delay(attempt), std::chrono::seconds(seconds));
  }
}

// What follows a session's end: a normal end starts the count over, a failure steps it, and a gateway still
// starting gets the wait it asked for with the count left as it was.
TEST(NextAttempt, EachEndGivesItsWaitAndCount) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // retry_after matters only for GatewayStarting. backoff marks waits taken from the doubling
  // delay, and next is the count the following session starts from.
  struct Case {
    std::uint32_t attempt;
    SessionEnd end;
    milliseconds retry_after;
    milliseconds wait;
    bool backoff;
    std::uint32_t next;
  };
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Failed at 4 waits backoff_delay(4), 16 s, and steps to 5. Failed at the largest count stays
  // there rather than wrapping to 0. Normal at 9 waits 1 s and moves to 1. GatewayStarting waits
  // exactly the retry_after given, up to 5000 ms in these rows.
  const std::vector<Case> cases = {
      {0, SessionEnd::Failed, {}, seconds(1), true, 1},
      {4, SessionEnd::Failed, {}, seconds(16), true, 5},
      {9, SessionEnd::Failed, {}, seconds(60), true, 10},
      {kMax, SessionEnd::Failed, {}, seconds(60), true, kMax},
      {0, SessionEnd::Normal, {}, seconds(1), true, 1},
      {9, SessionEnd::Normal, {}, seconds(1), true, 1},
      {5, SessionEnd::GatewayStarting, milliseconds(500), milliseconds(500), false, 5},
      {0, SessionEnd::GatewayStarting, milliseconds(5000), milliseconds(5000), false, 0},
      {kMax, SessionEnd::GatewayStarting, milliseconds(250), milliseconds(250), false, kMax},
  };
  for (const Case& c : cases) {
    // The end is cast to int so the trace shows the enum's number.
    SCOPED_TRACE(::testing::Message() << c.attempt << " " << static_cast<int>(c.end));
    const NextAttempt next = next_attempt(c.attempt, c.end, c.retry_after);
    EXPECT_EQ(next.wait, c.wait);
    EXPECT_EQ(next.backoff, c.backoff);
    EXPECT_EQ(next.attempt, c.next);
  }
}

}  // namespace
