#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "guardian_core/util/file_stamp.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::FileStamp;
using guardian_core::file_stamp;
using guardian_core::StampedValue;
using testing_support::write_text;
using namespace std::chrono_literals;

constexpr std::int64_t kSettleNs = 3'000'000'000;

// The first moment of the clock at or after `ns` since the epoch.
std::chrono::system_clock::time_point at(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::ceil<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}
constexpr std::chrono::system_clock::duration kTick(1);

// Gives the file at `path` the modification time of `stamp` again, as `touch -r` or `cp -p` would.
void put_back_times(const fs::path& path, const FileStamp& stamp) {
  const timespec modified{static_cast<time_t>(stamp.modified_ns / 1'000'000'000),
                          static_cast<long>(stamp.modified_ns % 1'000'000'000)};
  const timespec times[2] = {modified, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A change to the file, whatever it keeps as it was, means the kept value is not found again.
TEST(StampedValue, IsFoundOnlyWhileTheFileKeepsItsStamp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const FileStamp& before)> change;
    bool found;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const FileStamp&) {}, true},
      {"rewritten in place, same length, times put back",
       [](const fs::path& file, const FileStamp& before) {
         std::this_thread::sleep_for(20ms);  // past the kernel's clock tick, so the status change time moves
         write_text(file, "text-two");
         put_back_times(file, before);
       },
       false},
      {"replaced by a rename, same length and times",
       [](const fs::path& file, const FileStamp& before) {
         write_text(file.string() + ".new", "text-two");
         put_back_times(file.string() + ".new", before);
         fs::rename(file.string() + ".new", file);
       },
       false},
      {"grown", [](const fs::path& file, const FileStamp&) { std::ofstream(file, std::ios::app) << "!"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path file = dir.path / "openclaw.json";
    write_text(file, "text-one");
    const std::optional<FileStamp> before = file_stamp(file);
    ASSERT_TRUE(before);

    StampedValue<std::string> known(3s);
    known.keep(file, *before, at(std::max(before->modified_ns, before->changed_ns) + kSettleNs), "one");
    c.change(file, *before);
    const std::optional<FileStamp> now = file_stamp(file);
    ASSERT_TRUE(now);
    EXPECT_EQ(known.find(file, *now), c.found ? std::optional<std::string>("one") : std::nullopt);
    EXPECT_EQ(known.find(dir.path / "other.json", *now), std::nullopt);  // kept for one name only
  }
}

// A file changed too shortly before its read may change again without its stamp showing it: what was read from
// it is not kept, and what was kept before goes. The bound holds to the clock's tick.
TEST(StampedValue, KeepsOnlyWhatWasReadAtLeastTheSettleTimeAfterTheLastChange) {
  testing_support::TempDir dir;
  const fs::path file = dir.path / "openclaw.json";
  write_text(file, "text");
  const FileStamp stamp = file_stamp(file).value();
  const std::int64_t last_change = std::max(stamp.modified_ns, stamp.changed_ns);

  StampedValue<int> known(3s);
  known.keep(file, stamp, at(last_change + kSettleNs), 1);
  EXPECT_EQ(known.find(file, stamp), 1);
  known.keep(file, stamp, at(last_change + kSettleNs) - kTick, 2);
  EXPECT_EQ(known.find(file, stamp), std::nullopt);

  FileStamp modified_later = stamp;  // a data change dated after the status change, as a clock step can give
  modified_later.modified_ns = stamp.changed_ns + 1'000'000'000;
  known.keep(file, modified_later, at(stamp.changed_ns + kSettleNs), 3);
  EXPECT_EQ(known.find(file, modified_later), std::nullopt);
  known.keep(file, modified_later, at(modified_later.modified_ns + kSettleNs), 3);
  EXPECT_EQ(known.find(file, modified_later), 3);

  // Data times put back (touch -r, cp -p, a restore from backup) leave the status change time where it is: the
  // file is as new as that, however old its modification time.
  put_back_times(file, FileStamp{.modified_ns = stamp.modified_ns - 3600'000'000'000});
  const FileStamp put_back = file_stamp(file).value();
  ASSERT_LT(put_back.modified_ns + kSettleNs, put_back.changed_ns);
  known.keep(file, put_back, at(put_back.modified_ns + kSettleNs), 4);
  EXPECT_EQ(known.find(file, put_back), std::nullopt);
  known.keep(file, put_back, at(put_back.changed_ns + kSettleNs) - kTick, 4);
  EXPECT_EQ(known.find(file, put_back), std::nullopt);
  known.keep(file, put_back, at(put_back.changed_ns + kSettleNs), 4);
  EXPECT_EQ(known.find(file, put_back), 4);
}

TEST(FileStamp, IsNothingWhereStatFindsNoFile) {
  testing_support::TempDir dir;
  EXPECT_EQ(file_stamp(dir.path / "missing.json"), std::nullopt);
  fs::create_symlink(dir.path / "missing.json", dir.path / "dangling.json");
  EXPECT_EQ(file_stamp(dir.path / "dangling.json"), std::nullopt);
  write_text(dir.path / "missing.json", "{}");
  EXPECT_EQ(file_stamp(dir.path / "dangling.json"), file_stamp(dir.path / "missing.json"));  // the link followed
}

}  // namespace
