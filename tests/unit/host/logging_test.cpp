/*
 * Tests the daemon's logging pieces together: LevelFilter parsing of comma-separated directives
 * with per-target levels, the JSON and coloured text line formats, and DailyFileWriter. The format
 * tests cover field renaming, control-character escaping and the 1 KiB cut. DailyFileWriter takes
 * lines through push and hands them to its own thread, which appends them to a file named by
 * prefix and UTC date. Its clock, queue capacity, tick callback and wait hook are constructor
 * arguments, so tests can watch rotation and the thread's sleeps without real waiting. The last
 * test installs the process logger and checks that the line given to write_last stays last, after
 * the held-back counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "host/logging.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

using brivane::LevelFilter;
using guardian_core::log::Field;
using guardian_core::log::Level;
using guardian_core::log::Record;
namespace fs = std::filesystem;

// One row of the directive table: the filter text, the level and target of a record, and whether
// enabled should let it through.
struct FilterCase {
  std::string filter;
  Level level;
  std::string target;
  bool passes;
};

// The rows show that a bare level is the default for every target, level names ignore case, and
// "off" lets even errors fail. A path=level directive wins for its own targets, and the deeper
// path wins when two match. A lone module name enables every level for that module only, and with
// no default level only errors pass elsewhere, as with an empty filter.
TEST(LevelFilter, Directives) {
  const FilterCase cases[] = {
      {"info", Level::Info, "brivane_daemon", true},
      {"info", Level::Debug, "brivane_daemon", false},
      {"WARN", Level::Warn, "x", true},
      {"WARN", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      {"trace", Level::Trace, "guardian_core::store", true},
      {"info,brivane_daemon::gateway=debug", Level::Debug, "brivane_daemon::gateway", true},
      {"info,brivane_daemon::gateway=debug", Level::Debug, "brivane_daemon::config", false},
      {"info,brivane_daemon::gateway=debug", Level::Info, "brivane_daemon::config", true},
      {"debug,brivane_daemon=warn,brivane_daemon::gateway=trace", Level::Info, "brivane_daemon::health", false},
      {"debug,brivane_daemon=warn,brivane_daemon::gateway=trace", Level::Trace, "brivane_daemon::gateway", true},
      {"debug,brivane_daemon=warn", Level::Debug, "guardian_core::api", true},
      {"guardian_core", Level::Trace, "guardian_core::api", true},
      {"guardian_core", Level::Error, "brivane_daemon", true},   // no global directive: errors only
      {"guardian_core", Level::Warn, "brivane_daemon", false},
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
  };
  for (const auto& c : cases) {
    // Several rows share a filter, so the trace names the target as well to tell a failing row
    // apart.
    SCOPED_TRACE(c.filter + " " + c.target);
    auto parsed = LevelFilter::parse(c.filter);
    // ASSERT stops the row before the empty filter would be dereferenced, and the parser's error
    // text is printed with the failure.
    ASSERT_TRUE(parsed.filter) << parsed.error;
    EXPECT_EQ(parsed.filter->enabled(c.level, c.target), c.passes);
  }
}

TEST(LevelFilter, BadDirectives) {
  // Strict parsing refuses an unknown level, an empty target, whitespace inside a directive, and a
  // bad directive even among good ones; each gives no filter and a non-empty error.
  for (const char* text : {"brivane_daemon=loud", "=debug", "a b", "info,x=y"}) {
    SCOPED_TRACE(text);
    auto parsed = LevelFilter::parse(text);
    EXPECT_FALSE(parsed.filter);
    EXPECT_FALSE(parsed.error.empty());
  }
  std::vector<std::string> skipped;
  // parse_lenient keeps the directives it understands and lists each one it drops in skipped. Here
  // "debug" survives and "x=loud" is listed, so Debug passes for any target.
  auto lenient = LevelFilter::parse_lenient("debug,x=loud", skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("x=loud"), std::string::npos);
  EXPECT_TRUE(lenient.enabled(Level::Debug, "anything"));
}

// Builds a UTC time from calendar parts plus microseconds, since both formats print six fractional
// digits of the second.
std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
}

// Compared byte for byte: the keys come in the order timestamp, level, fields, target, threadId.
// Inside fields the record's message comes first, then the given fields in order with their JSON
// types kept, and the line ends in a newline.
TEST(LogFormat, JsonLineShape) {
  Field fields[] = {{"path", std::string("/x/brivane.json")}, {"port", 18789}, {"ok", true}, {"ratio", 0.5}};
  Record record{Level::Info, "brivane_daemon::config", "Config loaded", fields};
  std::string line = brivane::format_json_line(record, at(2026, 1, 2, 3, 4, 5, 123456), "ThreadId(1)");
  EXPECT_EQ(line,
            "{\"timestamp\":\"2026-01-02T03:04:05.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"Config "
            "loaded\",\"path\":\"/x/brivane.json\",\"port\":18789,\"ok\":true,\"ratio\":0.5},\"target\":\"brivane_"
            "daemon::config\",\"threadId\":\"ThreadId(1)\"}\n");
}

// A field whose name is message, or a name already written, goes to name_field. If that is taken
// too, it goes to name_field2, name_field3 and so on, so no value is lost from the JSON object.
TEST(LogFormat, FieldsWhoseNameIsTakenKeepTheirTextUnderNamesOfTheirOwn) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected_fields;  // the `fields` object as written
  };
  const Case cases[] = {
      {"field named message",
       {{"level", "L1"}, {"message", "HTTP 503"}},
       R"({"message":"Health probe unhealthy","level":"L1","message_field":"HTTP 503"})"},
      {"a field given twice",
       {{"port", "1"}, {"port", "2"}},
       R"({"message":"Health probe unhealthy","port":"1","port_field":"2"})"},
      {"the distinct name is taken too",
       {{"message_field", "a"}, {"message", "b"}, {"message", "c"}},
       R"({"message":"Health probe unhealthy","message_field":"a","message_field2":"b","message_field3":"c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Field> fields;
    for (const auto& [name, value] : c.fields) fields.push_back(Field{name, value});
    Record record{Level::Warn, "guardian_core::health", "Health probe unhealthy", fields};
    // ordered_json keeps the keys in written order, so dump can be compared as text.
    auto line = nlohmann::ordered_json::parse(brivane::format_json_line(record, at(2026, 1, 2, 3, 4, 5, 6), "ThreadId(1)"));
    EXPECT_EQ(line["fields"].dump(), c.expected_fields);
    // The text copy names each field as it was given.
    std::string text = brivane::format_text_line(record, at(2026, 1, 2, 3, 4, 5, 6));
    // The text line wraps "=" in a dim escape, so the pattern is the name, a reset, dim "=", a
    // reset, then the value.
    for (const auto& [name, value] : c.fields) EXPECT_NE(text.find(name + "\x1b[0m\x1b[2m=\x1b[0m" + value), std::string::npos);
  }
}

TEST(LogFormat, TextLineIsColouredAndEscapesControlCharacters) {
  Field fields[] = {{"error", std::string("bad\n2026-01-01T00:00:00Z ERROR forged \x1b[31mred")}};
  Record record{Level::Warn, "brivane_daemon::gateway", "Probe\rfailed", fields};
  std::string line = brivane::format_text_line(record, at(2026, 1, 2, 3, 4, 5, 7));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // Seven microseconds print as .000007, zero-padded to six digits.
  EXPECT_NE(line.find("2026-01-02T03:04:05.000007Z"), std::string::npos);
  EXPECT_NE(line.find(" WARN"), std::string::npos);
  EXPECT_NE(line.find("\x1b[33m"), std::string::npos);  // colour always on
  EXPECT_NE(line.find("Probe\\rfailed"), std::string::npos);
  EXPECT_NE(line.find("bad\\n2026"), std::string::npos);
  EXPECT_NE(line.find("\\u{1b}[31mred"), std::string::npos);
  // The forged colour sequence must be absent in raw form; only its escaped spelling remains.
  EXPECT_EQ(line.find("\x1b[31mred"), std::string::npos);
}

// A value a peer chose (a tool name, a frame excerpt) is held to 1 KiB in both outputs, the mark of its length
// included; a cut never splits a UTF-8 sequence, and a value cut already is written as it is.
TEST(LogFormat, LongTextIsCutToTheBoundAndMarkedWithItsLength) {
  const std::string a1024(1024, 'a');
  // The ellipsis is three bytes in UTF-8, so the mark's length grows with the digit count of the
  // whole size.
  const auto mark = [](std::size_t whole) { return fmt::format("\u2026[cut, {} bytes]", whole); };
  // A size of four digits leaves 1004 bytes of the text beside its mark.
  ASSERT_EQ(mark(1025).size(), 20U);
  // 1024 minus the 20-byte mark of a four-digit size leaves 1004 bytes of text.
  const std::string a1004(1004, 'a');
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  // A five-digit size (10240) makes a 21-byte mark and keeps 1003 bytes; six digits (102400) keep
  // 1002. With 1003 'a' plus a two-byte letter plus 100 'z' (1105 bytes), a 1004-byte cut would
  // split the letter, so the cut falls back to 1003. The last row is already exactly 1004 + 20 =
  // 1024 bytes, so it is left unchanged.
  const Case cases[] = {
      {"short", "tool", "tool"},
      {"the bound exactly", a1024, a1024},
      {"one byte past", a1024 + "b", a1004 + mark(1025)},
      {"10 KB", std::string(10240, 'x'), std::string(1003, 'x') + mark(10240)},
      {"100 KB: a longer mark keeps less", std::string(102400, 'x'), std::string(1002, 'x') + mark(102400)},
      {"a two-byte letter across the cut", std::string(1003, 'a') + "\u00e9" + std::string(100, 'z'),
       std::string(1003, 'a') + mark(1105)},
      {"a three-byte letter across the cut", std::string(1002, 'a') + "\u20ac" + std::string(100, 'z'),
       std::string(1002, 'a') + mark(1105)},
      {"a value cut already", a1004 + mark(5000), a1004 + mark(5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Field fields[] = {{"tool", c.value}, {"count", 3}};
    // The value is also the message, so the cut is checked on the message and on a field at once.
    Record record{Level::Warn, "guardian_core::adapter", c.value, fields};
    auto line = nlohmann::json::parse(brivane::format_json_line(record, at(2026, 1, 2, 3, 4, 5, 6), "ThreadId(1)"));
    EXPECT_EQ(line["fields"]["tool"], c.written);
    EXPECT_EQ(line["fields"]["message"], c.written);
    // A numeric field beside a long one is written unchanged.
    EXPECT_EQ(line["fields"]["count"], 3);
    std::string text = brivane::format_text_line(record, at(2026, 1, 2, 3, 4, 5, 6));
    EXPECT_NE(text.find("=\x1b[0m" + c.written + " "), std::string::npos);
    // In the text line the message sits between a reset and a space before the italic escape that
    // opens the fields.
    EXPECT_NE(text.find("\x1b[0m " + c.written + " \x1b[3m"), std::string::npos);
    // Two cut values plus the timestamp, level, target and escapes stay well under twice the
    // bound.
    EXPECT_LT(text.size(), 2 * 1024 + 200);
  }
}

TEST(LogFormat, LevelsArePaddedToFive) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}, {Level::Warn, " WARN"},
      {Level::Error, "ERROR"}};
  for (auto [level, text] : cases) {
    Record record{level, "t", "m", {}};
    // Levels are right-aligned to five characters, so INFO and WARN gain a leading space.
    // Anchoring the search on the "m" just before the level checks that space.
    EXPECT_NE(brivane::format_text_line(record, at(2026, 1, 1, 0, 0, 0, 0)).find(std::string("m") + text),
              std::string::npos);
  }
}

// Gives an empty string for a file that cannot be opened, so polling loops treat a missing file as
// not yet written.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The clock reads an atomic that the test thread moves while the writer's thread runs. Starting
// one second before UTC midnight, two writers in turn append to the same day's file, then a
// two-second jump sends the next line to the next day's file.
TEST(DailyFileWriter, RotatesAtUtcMidnightAndKeepsOldFiles) {
  testing_support::TempHome home;
  std::atomic<std::int64_t> now_us{
      std::chrono::duration_cast<std::chrono::microseconds>(at(2026, 3, 1, 23, 59, 59, 0).time_since_epoch()).count()};
  auto clock = [&] { return std::chrono::system_clock::time_point(std::chrono::microseconds(now_us.load())); };
  {
    brivane::DailyFileWriter writer(home.path(), "daemon", clock);
    EXPECT_TRUE(writer.push("before\n"));
    // The file's contents checked at the end show that stop writes out lines still queued before
    // it returns.
    writer.stop();
  }
  {
    brivane::DailyFileWriter writer(home.path(), "daemon", clock);
    EXPECT_TRUE(writer.push("same day, second process\n"));
    // Wait until the line is out before moving the clock.
    for (int i = 0; i < 200 && read_all(home.path() / "daemon.2026-03-01").find("second") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 23:59:59 plus two seconds is 00:00:01 UTC of the next day.
    now_us += 2'000'000;
    EXPECT_TRUE(writer.push("after\n"));
    writer.stop();
    // Once stopped, push refuses lines and returns false.
    EXPECT_FALSE(writer.push("stopped\n"));
  }
  EXPECT_EQ(read_all(home.path() / "daemon.2026-03-01"), "before\nsame day, second process\n");
  EXPECT_EQ(read_all(home.path() / "daemon.2026-03-02"), "after\n");
}

TEST(DailyFileWriter, DropsNewLinesWhenFull) {
  testing_support::TempHome home;
  // A queue capacity of zero leaves no room, so even the first push is refused.
  brivane::DailyFileWriter writer(home.path(), "daemon", {}, 0);
  EXPECT_FALSE(writer.push("x\n"));
}

TEST(DailyFileWriter, FailsWhenTheFolderIsMissing) {
  testing_support::TempHome home;
  // The constructor throws when the folder is absent, instead of failing later on the first line.
  EXPECT_THROW(brivane::DailyFileWriter(home.path() / "missing", "daemon", {}), std::exception);
}

void flood(int lines) {
  // Each line carries its index in field n, and this many lines is enough for the logger to hold
  // some back and count them.
  for (int i = 0; i < lines; ++i) LOG_WARN("test::flood", "MCP tool call BLOCKED", {"n", i});
}

// Lines written whole plus the counts of those held back, once the count of the flood is out.
std::uint64_t flood_accounted_for(const testing_support::LogCapture& logs) {
  // Only the flood's own records count. lines_accounted_for adds the lines that carry n to the
  // counts reported for lines held back.
  std::vector<testing_support::CapturedRecord> flood;
  for (auto& r : logs.records()) {
    if (r.target == "test::flood") flood.push_back(std::move(r));
  }
  return testing_support::lines_accounted_for(flood, "n");
}

// The writer's thread writes the count of a burst that ended, though nothing else is logged after it; releasing
// the guard writes what is still held back.
TEST(DailyFileWriter, WritesTheCountOfLinesHeldBackWhileIdle) {
  constexpr int kFlood = 5000;
  testing_support::TempHome home;
  {
    testing_support::LogCapture logs;
    std::atomic<int> ticks{0};
    // The tick callback counts its runs and calls flush_held, which writes the counts still held
    // back.
    brivane::DailyFileWriter writer(home.path(), "daemon", {}, brivane::DailyFileWriter::kQueueCapacity, [&] {
      ++ticks;
      guardian_core::log::flush_held();
    });
    logs.on_held_back([&] { writer.arm_tick(); });  // as the daemon's logger does
    flood(kFlood);
    // Nothing is logged after the flood, so the counts can only come out through a tick the
    // writer's thread runs by itself.
    EXPECT_TRUE(testing_support::eventually([&] { return flood_accounted_for(logs) == kFlood; }));
    EXPECT_GE(ticks.load(), 1);
    writer.stop();
  }
  {
    testing_support::LogCapture logs;
    {
      // Destroying the guard at the closing brace must write what is held back, so the check that
      // follows needs no waiting.
      brivane::LogGuard guard(std::make_shared<brivane::DailyFileWriter>(home.path(), "daemon", brivane::LogClock{}));
      flood(kFlood);
    }
    EXPECT_EQ(flood_accounted_for(logs), static_cast<std::uint64_t>(kFlood));
  }
}

// What the writer's thread waits for: with no tick armed it sleeps until a line comes, however long; once armed
// it wakes for the tick, runs it once and sleeps as before.
TEST(DailyFileWriter, SleepsUntilALineComesOrATickIsArmed) {
  testing_support::TempHome home;
  std::mutex mutex;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> waits;
  std::atomic<int> ticks{0};
  // The writer's thread appends to waits, so a copy is taken under the same mutex.
  const auto watched = [&] {
    std::lock_guard lock(mutex);
    return waits;
  };
  // True when no recorded wait had a deadline, that is, every sleep was unbounded.
  const auto untimed = [](const auto& list) {
    return std::all_of(list.begin(), list.end(), [](const auto& until) { return !until.has_value(); });
  };
  // The wait hook records each sleep's deadline, with nullopt meaning a sleep until a line
  // arrives.
  brivane::DailyFileWriter writer(
      home.path(), "daemon", {}, brivane::DailyFileWriter::kQueueCapacity, [&] { ++ticks; },
      [&](std::optional<std::chrono::steady_clock::time_point> until) {
        std::lock_guard lock(mutex);
        waits.push_back(until);
      });
  const fs::path file =
      home.path() / fmt::format("daemon.{}", brivane::format_utc_date(std::chrono::system_clock::now()));

  // Waits until the thread has gone to sleep at least once before anything is pushed.
  ASSERT_TRUE(testing_support::eventually([&] { return !watched().empty(); }));
  EXPECT_TRUE(writer.push("one\n"));
  // After writing the line the thread sleeps again, so at least two waits have been recorded by
  // then.
  ASSERT_TRUE(testing_support::eventually([&] { return read_all(file) == "one\n" && watched().size() >= 2; }));
  EXPECT_TRUE(untimed(watched()));
  EXPECT_EQ(ticks.load(), 0);

  const auto armed_at = std::chrono::steady_clock::now();
  writer.arm_tick();
  // The second arm finds a tick already due and leaves its deadline as it is, so only one tick
  // runs.
  writer.arm_tick();  // a tick already due stays as it is
  // Done when the tick has run once and the thread's latest sleep is unbounded again.
  ASSERT_TRUE(testing_support::eventually([&] { return ticks.load() == 1 && !watched().back().has_value(); }));
  const auto seen = watched();
  const auto timed = std::count_if(seen.begin(), seen.end(), [](const auto& until) { return until.has_value(); });
  EXPECT_GE(timed, 1);
  for (const auto& until : seen) {
    if (until) {
      // No timed sleep may end before kTickDelay after the first arm; the second arm did not bring
      // the tick forward.
      EXPECT_GE(*until, armed_at + brivane::DailyFileWriter::kTickDelay);
    }
  }
  writer.stop();
  // Stopping runs no extra tick.
  EXPECT_EQ(ticks.load(), 1);
}

// The process's logger ends with the last line: the counts of what was held back come before it, and nothing of
// another thread after it, in either layer.
TEST(ProcessLogger, TheLastLineFollowsTheHeldBackCountsAndNothingFollowsIt) {
  testing_support::TempHome home;
  auto writer = std::make_shared<brivane::DailyFileWriter>(home.path(), "daemon", brivane::LogClock{});
  auto filter = LevelFilter::parse("info");
  ASSERT_TRUE(filter.filter);
  // The logger writes through the shared writer; the filter "info" lets the flood's warnings and
  // the other thread's lines through.
  std::unique_ptr<guardian_core::log::Logger> logger = brivane::make_process_logger(*filter.filter, writer, {});
  guardian_core::log::install(logger.get());

  // Another thread logs on, the way the adapter's may still be at work with a frame; it is told to log once
  // more after the last line, and says when it has.
  std::atomic<bool> stop{false};
  std::atomic<int> after_last{0};
  std::atomic<int> round{0};
  // Logs without pause, and at each new round logs one more warning and reports the round through
  // after_last.
  std::thread other([&] {
    int told = 0;
    while (!stop.load()) {
      LOG_INFO("test::other", "Frame handled");
      if (round.load() != told) {
        told = round.load();
        LOG_WARN("test::other", "Frame handled at last");
        after_last = told;
      }
    }
  });
  flood(1000);
  // The last line is written, then the other thread is told to log again after it.
  guardian_core::log::write_last(Level::Info, "brivane_daemon", "Daemon stopped cleanly");
  round = 1;
  // Waits until the other thread has logged after the last line.
  ASSERT_TRUE(testing_support::eventually([&] { return after_last.load() == 1; }));
  stop = true;
  other.join();
  guardian_core::log::flush_held();  // what the guard does as logging ends
  writer->stop();
  guardian_core::log::install(nullptr);

  std::vector<nlohmann::json> lines;
  std::istringstream in(read_all(home.path() /
                                 fmt::format("daemon.{}", brivane::format_utc_date(std::chrono::system_clock::now()))));
  // Each line of the file is one JSON object.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(lines.empty());
  // Lines logged after write_last do not reach the file, so its message is the final line.
  EXPECT_EQ(lines.back()["fields"]["message"], "Daemon stopped cleanly");
  std::uint64_t flood_lines = 0;
  for (const auto& line : lines) {
    if (line["target"] != "test::flood") continue;
    // A whole flood line carries n, and a count line carries suppressed. Together they must reach
    // 1000 before the last line.
    flood_lines += line["fields"].contains("n") ? 1 : 0;
    if (line["fields"].contains("suppressed")) flood_lines += line["fields"]["suppressed"].get<std::uint64_t>();
  }
  EXPECT_EQ(flood_lines, 1000u);  // every line of the flood accounted for before the last line
}

}  // namespace
